#include "sink/flac_frames.h"

#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "core/cpus.h"
#include "core/errors.h"

// Part of libFLAC's exported interface, though no installed header
// declares it.
extern "C" FLAC_API FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder *encoder, FLAC__bool value);

namespace dvaudio {

namespace {

// The threads of the pool: the usable CPUs, at most this many (the chunks
// in flight, and so the memory, grow with them).
constexpr unsigned kMaxThreads = 16;
// Chunks a file may have in flight beyond one per thread of the pool (so
// that no thread waits while the first chunk is handed on).
constexpr size_t kInFlightSpare = 2;
constexpr size_t kChunkFrames = 131072;

// The frame header's CRC-8 (x^8 + x^2 + x + 1) and the frame's CRC-16
// (x^16 + x^15 + x^2 + 1), both starting from zero, most significant bit
// first.
constexpr std::array<uint8_t, 256> kCrc8 = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int b = 0; b < 8; ++b) c = (c & 0x80) ? (c << 1) ^ 0x07 : c << 1;
        t[i] = uint8_t(c);
    }
    return t;
}();
// Eight tables: the CRC-16 of a byte followed by k zero bytes in table k,
// so that eight bytes are taken at a time.
constexpr std::array<std::array<uint16_t, 256>, 8> kCrc16 = [] {
    std::array<std::array<uint16_t, 256>, 8> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i << 8;
        for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1;
        t[0][i] = uint16_t(c);
    }
    for (unsigned k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = uint16_t(unsigned(t[k - 1][i]) << 8 ^ t[0][t[k - 1][i] >> 8]);
    return t;
}();

uint8_t crc8(const uint8_t *p, size_t n) {
    uint8_t c = 0;
    for (size_t i = 0; i < n; ++i) c = kCrc8[c ^ p[i]];
    return c;
}

uint16_t crc16(const uint8_t *p, size_t n) {
    unsigned c = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        c = kCrc16[7][(c >> 8) ^ p[i]] ^ kCrc16[6][(c & 0xFF) ^ p[i + 1]] ^ kCrc16[5][p[i + 2]] ^
            kCrc16[4][p[i + 3]] ^ kCrc16[3][p[i + 4]] ^ kCrc16[2][p[i + 5]] ^ kCrc16[1][p[i + 6]] ^
            kCrc16[0][p[i + 7]];
    }
    for (; i < n; ++i) c = (c << 8 & 0xFFFF) ^ kCrc16[0][(c >> 8) ^ p[i]];
    return uint16_t(c);
}

// One chunk of samples and, once encoded, its frames.
struct Chunk {
    const FlacSettings *settings = nullptr;
    const void *owner = nullptr;
    unsigned *running = nullptr;  // the owner's count of its chunks being encoded
    uint32_t first_frame = 0;
    std::vector<int16_t> samples;  // interleaved
    std::vector<uint8_t> bytes;    // the frames, renumbered
    uint32_t min = 0, max = 0;     // the smallest and largest frame
    std::string error;
    bool done = false;
};

// A libFLAC stream encoder that encodes one chunk at a time as a stream of
// its own, keeping its frames and dropping its metadata.
class ChunkEncoder {
public:
    ChunkEncoder() : encoder_(FLAC__stream_encoder_new()) {}
    ~ChunkEncoder() {
        if (encoder_) FLAC__stream_encoder_delete(encoder_);
    }
    ChunkEncoder(const ChunkEncoder &) = delete;
    ChunkEncoder &operator=(const ChunkEncoder &) = delete;

    void encode(Chunk &c) noexcept {
        c.bytes.clear();
        c.error.clear();
        c.min = UINT32_MAX, c.max = 0;
        try {
            run(c);
        } catch (const std::bad_alloc &) {
            c.error = "out of memory";
        }
    }

private:
    void run(Chunk &c) {
        if (!encoder_) {
            c.error = "out of memory";
            return;
        }
        const FlacSettings &s = *c.settings;
        // Finishing a stream sets the encoder's defaults again.
        FLAC__stream_encoder_set_channels(encoder_, s.channels);
        FLAC__stream_encoder_set_bits_per_sample(encoder_, 16);
        FLAC__stream_encoder_set_sample_rate(encoder_, s.rate);
        FLAC__stream_encoder_set_compression_level(encoder_, s.level);
        FLAC__stream_encoder_set_blocksize(encoder_, s.blocksize);
        FLAC__stream_encoder_set_verify(encoder_, false);
        // The chunk's own STREAMINFO is dropped, and with it the MD5 of its
        // samples: the file's MD5 is of all of them, taken as they come in.
        FLAC__stream_encoder_set_do_md5(encoder_, false);
        chunk_ = &c;
        if (FLAC__stream_encoder_init_stream(encoder_, on_write, nullptr, nullptr, nullptr, this) !=
            FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
            c.error = std::string("cannot start the FLAC encoder: ") + state();
            return;
        }
        const size_t n = c.samples.size();
        wide_.resize(n);
        for (size_t i = 0; i < n; ++i) wide_[i] = c.samples[i];
        const bool ok = FLAC__stream_encoder_process_interleaved(encoder_, wide_.data(), unsigned(n / s.channels));
        if (!ok && c.error.empty()) c.error = state();
        if (!FLAC__stream_encoder_finish(encoder_) && c.error.empty()) c.error = "the last frame could not be encoded";
        if (c.bytes.empty()) c.min = 0;
    }
    const char *state() const { return FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder_)]; }

    // libFLAC hands on each frame whole, with the samples it holds (0 for
    // the metadata of the chunk's own stream).
    static FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder *, const FLAC__byte buffer[],
                                                   size_t bytes, uint32_t samples, uint32_t frame, void *self) {
        Chunk &c = *static_cast<ChunkEncoder *>(self)->chunk_;
        if (samples == 0) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
        const size_t at = c.bytes.size();
        if (!renumber_flac_frame(buffer, bytes, c.first_frame + frame, c.bytes)) {
            c.error = "a frame without a valid header";
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        }
        const uint32_t size = uint32_t(c.bytes.size() - at);
        c.min = std::min(c.min, size), c.max = std::max(c.max, size);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }

    FLAC__StreamEncoder *encoder_;
    Chunk *chunk_ = nullptr;
    std::vector<FLAC__int32> wide_;
};

// The threads that encode every file's chunks, each with an encoder of its
// own, started when the first chunk comes.
class Workers {
public:
    static Workers &get() {
        static Workers workers;
        return workers;
    }
    ~Workers() {
        {
            std::lock_guard lock(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto &t : threads_) t.join();
    }
    unsigned threads() const { return count_; }
    std::mutex &lock() { return lock_; }
    std::condition_variable &done() { return done_; }

    void submit(Chunk *c) {
        {
            std::lock_guard lock(lock_);
            if (threads_.empty())
                for (unsigned i = 0; i < count_; ++i) threads_.emplace_back([this] { work(); });
            c->done = false;
            pending_.push_back(c);
        }
        wake_.notify_one();
    }
    // Forgets the owner's chunks not yet started and waits for those being
    // encoded.
    void cancel(const void *owner, const unsigned &running) {
        std::unique_lock lock(lock_);
        std::erase_if(pending_, [owner](const Chunk *c) { return c->owner == owner; });
        done_.wait(lock, [&] { return running == 0; });
    }

private:
    Workers() : count_(std::min(usable_cpus(), kMaxThreads)) {}
    void work() {
        ChunkEncoder encoder;
        std::unique_lock lock(lock_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
            if (stop_) return;
            Chunk *c = pending_.front();
            pending_.pop_front();
            ++*c->running;
            lock.unlock();
            encoder.encode(*c);
            lock.lock();
            c->done = true;
            --*c->running;
            done_.notify_all();
        }
    }

    unsigned count_;
    std::mutex lock_;
    std::condition_variable wake_, done_;
    std::deque<Chunk *> pending_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

size_t flac_chunk_frames(unsigned blocksize) { return std::max<size_t>(1, kChunkFrames / blocksize) * blocksize; }

bool renumber_flac_frame(const uint8_t *f, size_t bytes, uint32_t number, std::vector<uint8_t> &out) {
    // Sync code and the fixed-blocksize flag; block size and sample rate
    // codes (with the bytes they add after the number); channels and bits.
    if (bytes < 6 || f[0] != 0xFF || f[1] != 0xF8 || number >= 0x80000000u) return false;
    const unsigned bs = f[2] >> 4, sr = f[2] & 15;
    if (bs == 0 || sr == 15) return false;
    const size_t extra = size_t(bs == 6 ? 1 : bs == 7 ? 2 : 0) + size_t(sr == 12 ? 1 : sr == 13 || sr == 14 ? 2 : 0);
    // The frame number as UTF-8 codes characters: 1 to 6 bytes.
    const unsigned lead = unsigned(std::countl_one(f[4]));
    const size_t coded = lead == 0 ? 1 : lead >= 2 && lead <= 6 ? lead : 0;
    const size_t header = 4 + coded + extra;
    if (coded == 0 || bytes < header + 3 || crc8(f, header) != f[header]) return false;

    const size_t start = out.size();
    out.insert(out.end(), f, f + 4);
    if (number < 0x80) {
        out.push_back(uint8_t(number));
    } else {
        const size_t n = number < 0x800 ? 2 : number < 0x10000 ? 3 : number < 0x200000 ? 4 : number < 0x4000000 ? 5 : 6;
        out.push_back(uint8_t((0xFF00u >> n) | (number >> (6 * (n - 1)))));
        for (size_t k = n - 1; k-- > 0;) out.push_back(uint8_t(0x80 | ((number >> (6 * k)) & 0x3F)));
    }
    out.insert(out.end(), f + 4 + coded, f + header);
    out.push_back(crc8(out.data() + start, out.size() - start));
    out.insert(out.end(), f + header + 1, f + bytes - 2);
    const uint16_t crc = crc16(out.data() + start, out.size() - start);
    out.push_back(uint8_t(crc >> 8)), out.push_back(uint8_t(crc));
    return true;
}

struct FlacFrames::State {
    FlacSettings settings;
    std::string name;
    Out out;
    size_t chunk_frames = 0;
    uint32_t next_frame = 0;  // the number of the next chunk's first frame
    std::unique_ptr<Chunk> current;
    std::deque<std::unique_ptr<Chunk>> order;  // handed to the pool, in stream order
    std::vector<std::unique_ptr<Chunk>> spare;
    unsigned running = 0;  // guarded by the pool's lock
    uint32_t min = 0, max = 0;
    std::unique_ptr<ChunkEncoder> here;  // one usable CPU: the chunks encoded on the caller's thread

    void take() {
        if (spare.empty()) {
            current = std::make_unique<Chunk>();
            current->samples.reserve(chunk_frames * settings.channels);
        } else {
            current = std::move(spare.back());
            spare.pop_back();
            current->samples.clear();
        }
    }
    void submit() {
        std::unique_ptr<Chunk> c = std::move(current);
        c->settings = &settings;
        c->owner = this;
        c->running = &running;
        c->first_frame = next_frame;
        next_frame += uint32_t(chunk_frames / settings.blocksize);
        if (here) {
            here->encode(*c);
            hand(*c);
            spare.push_back(std::move(c));
            return;
        }
        Workers &pool = Workers::get();
        pool.submit(c.get());
        order.push_back(std::move(c));
        drain(settings.in_flight ? settings.in_flight : pool.threads() + kInFlightSpare);
    }
    // Hands on the chunks that are done, in order, waiting for the first
    // while more than `keep` are in flight.
    void drain(size_t keep) {
        Workers &pool = Workers::get();
        while (!order.empty()) {
            {
                std::unique_lock lock(pool.lock());
                const Chunk &front = *order.front();
                if (!front.done) {
                    if (order.size() <= keep) return;
                    pool.done().wait(lock, [&] { return front.done; });
                }
            }
            std::unique_ptr<Chunk> c = std::move(order.front());
            order.pop_front();
            hand(*c);
            spare.push_back(std::move(c));
        }
    }
    void hand(const Chunk &c) {
        if (!c.error.empty()) throw OutputError(name + ": the FLAC encoder failed: " + c.error);
        if (c.bytes.empty()) return;
        out(c.bytes.data(), c.bytes.size());
        min = min == 0 ? c.min : std::min(min, c.min);
        max = std::max(max, c.max);
    }
};

FlacFrames::FlacFrames(const FlacSettings &settings, std::string name, Out out) : state_(std::make_unique<State>()) {
    State &s = *state_;
    s.settings = settings;
    s.name = std::move(name);
    s.out = std::move(out);
    s.chunk_frames = settings.chunk_frames ? settings.chunk_frames : flac_chunk_frames(settings.blocksize);
    if (Workers::get().threads() <= 1) s.here = std::make_unique<ChunkEncoder>();
}

FlacFrames::~FlacFrames() {
    if (!state_->order.empty()) Workers::get().cancel(state_.get(), state_->running);
}

void FlacFrames::push(const int16_t *samples, size_t frames) {
    State &s = *state_;
    const size_t channels = s.settings.channels;
    while (frames > 0) {
        if (!s.current) s.take();
        const size_t have = s.current->samples.size() / channels;
        const size_t n = std::min(frames, s.chunk_frames - have);
        s.current->samples.insert(s.current->samples.end(), samples, samples + n * channels);
        samples += n * channels, frames -= n;
        if (have + n == s.chunk_frames) s.submit();
    }
}

void FlacFrames::finish() {
    if (state_->current && !state_->current->samples.empty()) state_->submit();
    state_->drain(0);
}

uint32_t FlacFrames::min_frame_bytes() const { return state_->min; }
uint32_t FlacFrames::max_frame_bytes() const { return state_->max; }

}  // namespace dvaudio
