#include "merge/merge.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "core/errors.h"
#include "decode/recording.h"
#include "dv_internal.h"
#include "source/open.h"

namespace dvaudio {

namespace {

constexpr uint32_t kSlotsPerChannel = 12 * DV_AUDIOBLOCKS;  // the most DIF sequences times nine
constexpr uint32_t kSlots = DV_MAXCHANNELS * kSlotsPerChannel;

// One frame of a pass, looked at: where each audio block is sound, the
// configuration of each half, its identity on tape.
struct Look {
    bool whole = false;
    uint8_t dsf = 0;
    uint32_t difchannels = 0, sequences = 0;
    bool placed[kSlots] = {};   // in its place with the right IDs
    uint16_t errors[kSlots] = {};  // error-coded samples among the positions the frame uses
    // AAUX source pack (bytes 4..7) of each half; 0 when none was found.
    uint32_t config[DV_MAXCHANNELS][2] = {};
    std::optional<Timecode> timecode;
    std::optional<RecDate> date;
    std::optional<RecTime> time;
    uint64_t digest[kSlots] = {};  // of each block's data area, where it is in its place
    bool nonzero[kSlots] = {};     // the data area is not all zeros (silence)
    uint64_t video = 0;  // hash of a few video blocks
    uint32_t total_errors = 0, unsound = 0;

    // Slots: DIF channel by DIF channel, DIF sequence by DIF sequence.
    uint32_t per_channel() const { return sequences * DV_AUDIOBLOCKS; }
    uint32_t slots() const { return difchannels * per_channel(); }
    uint32_t slot(uint32_t c, uint32_t s, uint32_t k) const { return c * per_channel() + s * DV_AUDIOBLOCKS + k; }
    uint32_t half_config(uint32_t slot) const {
        const uint32_t c = slot / per_channel(), s = slot % per_channel() / DV_AUDIOBLOCKS;
        return config[c][dv_sequencehalf(dsf, s)];
    }
    bool sound(uint32_t slot) const { return placed[slot] && errors[slot] == 0 && half_config(slot) != 0; }
};

uint32_t block_offset(const Look &l, uint32_t slot) {
    const uint32_t c = slot / l.per_channel(), r = slot % l.per_channel();
    return c * dv_channelsize(l.dsf) + dv_audioblockoffset(r / DV_AUDIOBLOCKS, r % DV_AUDIOBLOCKS);
}

uint64_t fnv(uint64_t h, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}

// The audio position rule as a table for S = 5 and 6 DIF sequences per
// half (every frame's every sample is placed: the rule's divisions cost
// more than the rest of a look).
constexpr uint32_t kPositions = 9 * 6 * 48;
const dv_position *positions(uint32_t S) {
    static const std::vector<std::vector<dv_position>> tables = [] {
        std::vector<std::vector<dv_position>> t(2);
        for (uint32_t s = 5; s <= 6; ++s)
            for (uint32_t n = 0; n < kPositions; ++n) t[s - 5].push_back(dv_audioposition(n, s));
        return t;
    }();
    return S == 5 || S == 6 ? tables[S - 5].data() : nullptr;
}

// A digest of an audio block's data area, found on the reading threads: the
// walk compares two copies of a block by their digests.
uint64_t block_digest(const uint8_t *p) {
    uint64_t h = 0x243f6a8885a308d3ULL;
    uint32_t k = 0;
    for (; k + 8 <= DV_DATABYTES; k += 8) {
        uint64_t w;
        std::memcpy(&w, p + k, 8);
        h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
        h ^= h >> 29;
    }
    for (; k < DV_DATABYTES; ++k) h = (h ^ p[k]) * 0x100000001b3ULL;
    return h ^ (h >> 32);
}

void look_at(const uint8_t *data, uint32_t length, Frame::Kind kind, Look &l) {
    l = Look{};
    if (kind != Frame::Kind::whole || !data || length < DV_CHANNELBYTES525) return;
    dv_headerflags flags;
    dv_readheaderflags(data, &flags);
    l.dsf = flags.dsf;
    const uint32_t channelbytes = dv_channelsize(l.dsf);
    if (length % channelbytes) return;
    l.difchannels = std::min(length / channelbytes, DV_MAXCHANNELS);
    l.sequences = dv_sequencecount(l.dsf);
    l.whole = true;
    // The recording metadata as the decode stage reads it: the packs of the
    // audio blocks from the library's block report of the same bytes.
    dv_audioinfo info{};
    info.size = sizeof info;
    dv_diagnosis diagnosis;
    dv_blockreport blocks;
    dv_probeframe(data, length, &info, DV_POLICY_STRUCTURAL, &diagnosis, &blocks);
    const FrameMeta meta = read_frame_meta(data, length, blocks);
    l.timecode = meta.timecode, l.date = meta.date, l.time = meta.time;
    l.video = 0xcbf29ce484222325ULL;
    for (uint32_t c = 0; c < l.difchannels; ++c) {
        const uint8_t *channel = data + c * channelbytes;
        const uint8_t number = dv_channelindex(channel);
        for (uint32_t s = 0; s < l.sequences; ++s) {
            l.video = fnv(l.video, channel + s * DV_SEQUENCEBYTES + dv_videoblockindex(0, 0) * DV_BLOCKBYTES + 3,
                          DV_BLOCKBYTES - 3);
            for (uint32_t k = 0; k < DV_AUDIOBLOCKS; ++k) {
                const uint8_t *block = channel + dv_audioblockoffset(s, k);
                dv_blockid id;
                dv_readblockid(block, &id);
                l.placed[l.slot(c, s, k)] = id.sct == 3 && id.dseq == s && id.dbn == k && dv_channelindex(block) == number;
                if (l.placed[l.slot(c, s, k)]) {
                    l.digest[l.slot(c, s, k)] = block_digest(block + DV_DATAOFFSET);
                    l.nonzero[l.slot(c, s, k)] =
                        std::any_of(block + DV_DATAOFFSET, block + DV_DATAOFFSET + DV_DATABYTES, [](uint8_t b) { return b != 0; });
                }
                const uint8_t half = dv_sequencehalf(l.dsf, s);
                if (l.placed[l.slot(c, s, k)] && block[3] == 0x50 && !l.config[c][half])
                    l.config[c][half] = uint32_t(block[4]) << 24 | uint32_t(block[5]) << 16 |
                                        uint32_t(block[6]) << 8 | block[7] | 0x1;  // never 0 once found
            }
        }
        // Error-coded samples, at the positions the half's source pack uses.
        for (uint8_t h = 0; h < 2; ++h) {
            if (!l.config[c][h]) continue;
            const uint32_t first = h ? dv_halfsequences(l.dsf) : 0;
            const uint8_t *block0 = nullptr;
            for (uint32_t s = first; s < first + dv_halfsequences(l.dsf) && !block0; ++s)
                for (uint32_t k = 0; k < DV_AUDIOBLOCKS && !block0; ++k)
                    if (l.placed[l.slot(c, s, k)] && channel[dv_audioblockoffset(s, k) + 3] == 0x50)
                        block0 = channel + dv_audioblockoffset(s, k);
            dv_aauxsource pack;
            dv_readsourcepack(block0 + 3, &pack);
            const int32_t rate = dv_samplerate(uint8_t(pack.smp)), bits = dv_quantbits(pack.qu);
            if (!rate || (bits != 16 && bits != 12)) {
                l.config[c][h] = 0;  // nothing of this half is taken or given
                continue;
            }
            const uint32_t count = std::min(dv_samplesperframe(l.dsf, pack.smp, pack.af_size),
                                            dv_heldpositions(l.dsf, bits));
            const uint32_t S = dv_halfsequences(l.dsf);
            const dv_position *table = count <= kPositions ? positions(S) : nullptr;
            for (uint32_t n = 0; n < count; ++n) {
                const dv_position p = table ? table[n] : dv_audioposition(n, S);
                const uint32_t slot = l.slot(c, first + p.sequence, p.block);
                const uint8_t *b = channel + dv_audioblockoffset(first + p.sequence, p.block);
                if (bits == 16) {
                    l.errors[slot] += b[p.offset16] == 0x80 && b[p.offset16 + 1] == 0;
                } else {
                    const uint8_t *g = b + p.offset12;
                    l.errors[slot] += uint16_t((g[0] == 0x80 && (g[2] >> 4) == 0) + (g[1] == 0x80 && (g[2] & 0xF) == 0));
                }
            }
        }
    }
    for (uint32_t i = 0; i < l.slots(); ++i) {
        l.total_errors += l.errors[i];
        l.unsound += !l.sound(i);
    }
}

enum class Content { agree, disagree, unknown };
struct Comparison {
    Content content = Content::unknown;
    bool by_audio = false;  // agreement of clean audio blocks that are not silence
};

Comparison compare(const Look &a, const Look &b) {
    Comparison r;
    if (!a.whole || !b.whole) return r;
    if (a.dsf != b.dsf || a.difchannels != b.difchannels) return {Content::disagree, false};
    uint32_t compared = 0;
    bool informative = false;
    for (uint32_t i = 0; i < a.slots(); ++i) {
        if (!a.sound(i) || !b.sound(i)) continue;
        if (a.digest[i] != b.digest[i]) return {Content::disagree, false};
        ++compared;
        informative = informative || a.nonzero[i];
    }
    if (compared && informative) return {Content::agree, true};
    return {a.video == b.video ? Content::agree : Content::unknown, false};
}

enum class Key { match, mismatch, unknown };
Key key(const Look &a, const Look &b) {
    if (!a.timecode || !b.timecode) return Key::unknown;
    if (!(*a.timecode == *b.timecode)) return Key::mismatch;
    if (a.date && b.date && !(*a.date == *b.date)) return Key::mismatch;
    if (a.time && b.time && !(*a.time == *b.time)) return Key::mismatch;
    return Key::match;
}

// A frame a deck repeated: the same timecode and nothing that differs, or
// the same sound audio.
bool repeat_of(const Look &a, const Look &b) {
    const Comparison c = compare(a, b);
    const Key k = key(a, b);
    return (k == Key::match && c.content != Content::disagree) || (k == Key::unknown && c.by_audio);
}

// What keeps a frame's bytes: the batch of its pass they are lent from (in
// place in the mapped file, or in the batch's buffer), or a frame's mixed copy.
using Owner = std::shared_ptr<const void>;

struct PassFrame {
    Owner owner;  // shared by the copies of the frame the walk keeps
    const uint8_t *bytes = nullptr;
    uint32_t size = 0;
    uint64_t offset = 0;
    double time = -1;
    Frame::Kind kind = Frame::Kind::whole;
    uint64_t number = 0;  // in the pass
    std::shared_ptr<Look> look;
    const uint8_t *data() const { return size ? bytes : nullptr; }
    uint32_t length() const { return size; }
};

// One pass, read on a thread of its own: its frames, each looked at, come
// to the walk in chunks through a bounded queue, so that the passes are
// read side by side and memory stays flat.
class Pass {
public:
    Pass(const std::string &path, size_t index, const Parallel &parallel)
        : path_(path), index_(index), parallel_(parallel) {
        bytes_ = open_input(path);
        source_ = open_frame_source(*bytes_);
        source_->lend_in_place();  // the frames are looked at and handed on in place, from the mapped file
        thread_ = std::thread([this] { run(); });
    }
    ~Pass() {
        {
            std::lock_guard l(lock_);
            stop_ = true;
        }
        space_.notify_all();
        thread_.join();
    }
    const std::string &path() const { return path_; }
    const InputDescription &description() const { return source_->description(); }
    uint64_t position() const { return position_.load(); }
    std::deque<PassFrame> ahead;
    std::vector<Skipped> skipped;  // of the primary, by pass frame number
    std::string stopped;           // why the pass could not be read further
    // Takes frames until `n` are ahead or the pass ends. A pass that cannot
    // be read further ends there: the primary's error is thrown when
    // `rethrow`, another's is kept in `stopped`.
    void fill(size_t n, bool rethrow) {
        while (ahead.size() < n && !ended_) {
            Chunk c = take();
            if (index_ == 0) skipped.insert(skipped.end(), c.skipped.begin(), c.skipped.end());
            for (PassFrame &f : c.frames) ahead.push_back(std::move(f));
            number_ += c.frames.size();
            if (!c.last) continue;
            ended_ = true;
            if (!c.failure) break;
            if (rethrow) std::rethrow_exception(c.failure);
            try {
                std::rethrow_exception(c.failure);
            } catch (const std::exception &e) {
                stopped = fmt::format("cannot be read past frame {}: {}; merged without its later frames", number_,
                                      e.what());
            }
        }
    }
    uint64_t read() const { return number_; }
    // Throws the InputError of a pass file that shrank since the frames at
    // [from, to) of it were read last.
    void check(uint64_t from, uint64_t to) const { bytes_->check_mapped(from, to); }
    size_t index() const { return index_; }
    // The walk's state against the primary.
    bool matched_any = false;
    uint64_t unmatched = 0;  // primary frames since the last match that it lacks
    std::optional<PassFrame> last;  // its last frame used

private:
    static constexpr size_t kChunkFrames = 32, kChunks = 4, kFramesPerTask = 4;
    // A batch of the pass and the looks at its frames.
    struct Lent {
        Batch batch;
        std::vector<Look> looks;  // kept from fill to fill
    };
    // The pass's batches that no frame holds any more, filled again in
    // turn: a batch stays whole while any of its frames is held (on the
    // walk's look-ahead, or handed on), and the source lets the pages of
    // its frames go when it fills it again, so that the memory is bounded
    // by the frames held, whatever the length of the pass.
    struct Spare {
        std::mutex lock;
        std::vector<std::unique_ptr<Lent>> batches;
    };
    std::shared_ptr<Lent> spare_batch() {
        std::unique_ptr<Lent> b;
        {
            std::lock_guard l(spare_->lock);
            if (!spare_->batches.empty()) {
                b = std::move(spare_->batches.back());
                spare_->batches.pop_back();
            }
        }
        if (!b) b = std::make_unique<Lent>();
        return std::shared_ptr<Lent>(b.release(), [spare = spare_](Lent *p) {
            std::lock_guard l(spare->lock);
            spare->batches.emplace_back(p);
        });
    }
    struct Chunk {
        std::vector<PassFrame> frames;
        std::vector<Skipped> skipped;
        bool last = false;
        std::exception_ptr failure;
        std::shared_ptr<Lent> lent;  // the frames lie in its batch
        std::function<void()> looked;  // waits until its frames are looked at; empty: they are
    };

    // On the pass's thread: while the frames of one batch are looked at on
    // the decode threads, the next batch is read; a batch goes to the walk
    // once its frames are looked at and the file still holds them.
    void run() {
        uint64_t number = 0;
        std::optional<Chunk> looking;
        for (;;) {
            Chunk c;
            try {
                c.lent = spare_batch();
                Batch &batch = c.lent->batch;
                if (source_->next_batch(batch, kChunkFrames)) {
                    c.skipped = batch.skipped;
                    c.frames.resize(batch.frames.size());
                    if (c.lent->looks.size() < c.frames.size()) c.lent->looks.resize(c.frames.size());
                    const size_t n = c.frames.size(), tasks = (n + kFramesPerTask - 1) / kFramesPerTask;
                    // Each frame looked at where it lies, a few to a task.
                    auto some = [out = c.frames.data(), in = batch.frames.data(), held = c.lent, n,
                                 first = number](size_t t) {
                        for (size_t i = t * kFramesPerTask; i < std::min(n, (t + 1) * kFramesPerTask); ++i) {
                            const Frame &f = in[i];
                            PassFrame &p = out[i];
                            if (f.data) p.owner = held, p.bytes = f.data, p.size = f.length;
                            p.offset = f.offset, p.time = f.time, p.kind = f.kind, p.number = first + i;
                            p.look = std::shared_ptr<Look>(held, &held->looks[i]);
                            look_at(p.data(), p.length(), p.kind, *p.look);
                        }
                    };
                    number += n;
                    if (parallel_) {
                        c.looked = parallel_(tasks, some);
                    } else {
                        for (size_t t = 0; t < tasks; ++t) some(t);
                    }
                } else {
                    c.last = true;
                }
            } catch (...) {
                c.last = true;
                c.failure = std::current_exception();
            }
            position_.store(source_->position());
            if (looking) {
                looked(*looking);
                const bool ended = looking->last;
                if (!deliver(std::move(*looking)) || ended) {
                    looked(c);
                    return;
                }
                looking.reset();
            }
            if (c.last) {
                looked(c);
                deliver(std::move(c));
                return;
            }
            looking = std::move(c);
        }
    }
    // Waits for the looks at the chunk's frames, then checks that the file
    // held them: a chunk whose bytes the file lost is its last.
    void looked(Chunk &c) {
        if (!c.looked) return;
        c.looked();
        c.looked = nullptr;
        try {
            source_->check_batch(c.lent->batch);
        } catch (...) {
            c.last = true;
            c.failure = std::current_exception();
        }
    }
    bool deliver(Chunk c) {
        std::unique_lock l(lock_);
        space_.wait(l, [&] { return stop_ || chunks_.size() < kChunks; });
        if (stop_) return false;
        chunks_.push_back(std::move(c));
        l.unlock();
        ready_.notify_all();
        return true;
    }
    Chunk take() {
        std::unique_lock l(lock_);
        ready_.wait(l, [&] { return !chunks_.empty(); });
        Chunk c = std::move(chunks_.front());
        chunks_.pop_front();
        l.unlock();
        space_.notify_all();
        return c;
    }

    std::string path_;
    size_t index_;
    Parallel parallel_;
    std::unique_ptr<ByteSource> bytes_;
    std::unique_ptr<FrameSource> source_;
    std::shared_ptr<Spare> spare_ = std::make_shared<Spare>();
    bool ended_ = false;
    uint64_t number_ = 0;  // frames taken
    std::atomic<uint64_t> position_{0};
    std::mutex lock_;
    std::condition_variable ready_, space_;
    std::deque<Chunk> chunks_;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

// The bytes of the passes a merged frame was read from, for the check that
// each pass file still held them after their last read.
struct Read {
    size_t pass;
    uint64_t from, to;
};

struct OutFrame {
    Owner owner;
    const uint8_t *bytes = nullptr;
    uint32_t size = 0;
    std::vector<Read> reads;
    uint64_t offset = 0;
    double time = -1;
    Frame::Kind kind = Frame::Kind::whole;
    std::vector<Skipped> skipped;
    std::vector<int64_t> pass_errors;  // each pass's error-coded samples, -1 where it lacks the frame
};

std::string csv_cell(const std::string &s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

class MergedSource : public FrameSource {
public:
    MergedSource(const MergeSettings &settings, std::shared_ptr<MergeStats> stats)
        : settings_(settings), stats_(std::move(stats)) {
        for (size_t i = 0; i < settings.passes.size(); ++i) {
            try {
                passes_.push_back(std::make_unique<Pass>(settings.passes[i], i, settings.parallel));
            } catch (const std::exception &e) {
                throw InputError(fmt::format("pass {} ({}): {}", i + 1, settings.passes[i], e.what()));
            }
        }
        const size_t n = passes_.size();
        stats_->frames.assign(n, 0);
        stats_->matched.assign(n, 0);
        stats_->blocks.assign(n, 0);
        log_ = settings.log, dv_ = settings.dv_out;
        if (log_) {
            std::string head = "output_frame";
            for (size_t p = 0; p < n; ++p) head += fmt::format(",pass{0}_frame,pass{0}_offset", p + 1);
            head += ",timecode,rec_date,rec_time";
            for (size_t p = 0; p < n; ++p) head += fmt::format(",blocks_pass{}", p + 1);
            for (size_t p = 0; p < n; ++p) head += fmt::format(",errors_pass{}", p + 1);
            head += ",errors_left,status\n";
            put(log_, head);
        }
    }
    bool next_batch(Batch &batch, size_t max_frames) override {
        while (out_.size() < max_frames && !finished_) step();
        batch.frames.clear();
        batch.skipped.clear();
        batch.first_index = handed_;
        if (out_.empty()) {
            batch.buffer.clear();
            std::lock_guard hl(held_lock_);
            held_.erase(&batch);
            return false;
        }
        // The frames are handed on in place, in the bytes the walk holds:
        // the batch keeps them until it is filled again.
        const size_t n = std::min(max_frames, out_.size());
        batch.buffer.clear();
        std::unique_lock hl(held_lock_);
        Held &held = held_[&batch];
        hl.unlock();
        held.owners.clear();
        held.reads.clear();
        for (size_t i = 0; i < n; ++i) {
            OutFrame &o = out_[i];
            Frame f;
            if (o.size) {
                f.data = o.bytes;
                f.length = o.size;
                held.owners.push_back(std::move(o.owner));
            }
            for (const Read &r : o.reads) {
                auto at = std::find_if(held.reads.begin(), held.reads.end(), [&](const Read &h) { return h.pass == r.pass; });
                if (at == held.reads.end()) {
                    held.reads.push_back(r);
                } else {
                    at->from = std::min(at->from, r.from);
                    at->to = std::max(at->to, r.to);
                }
            }
            f.offset = o.offset, f.time = o.time, f.kind = o.kind;
            if (settings_.pass_errors) settings_.pass_errors->push(std::move(o.pass_errors));
            for (Skipped s : o.skipped) {
                s.before_frame = handed_ + i;
                batch.skipped.push_back(s);
            }
            batch.frames.push_back(f);
        }
        out_.erase(out_.begin(), out_.begin() + std::ptrdiff_t(n));
        handed_ += n;
        return true;
    }
    // The frames of the passes are lent in place: each pass file must still
    // hold the bytes the batch's frames were read from after their last read.
    void check_batch(const Batch &batch) const override {
        std::unique_lock hl(held_lock_);
        const auto at = held_.find(&batch);
        if (at == held_.end()) return;
        const std::vector<Read> reads = at->second.reads;
        hl.unlock();
        for (const Read &r : reads) passes_[r.pass]->check(r.from, r.to);
    }
    uint64_t position() const override { return passes_[0]->position(); }
    const InputDescription &description() const override { return passes_[0]->description(); }

private:
    // A failed write is told when the outputs are closed, with its cause.
    static void put(std::ostream *f, const std::string &s) { f->write(s.data(), std::streamsize(s.size())); }
    static void put(std::ostream *f, const uint8_t *p, size_t n) {
        f->write(reinterpret_cast<const char *>(p), std::streamsize(n));
    }

    // Looks for primary frame `p` in pass q's look-ahead: the index of its
    // copy, and whether the two disagree.
    std::optional<size_t> find(Pass &q, const PassFrame &p, bool &disagree) {
        std::optional<size_t> by_content, by_key, by_key_disagree;
        for (size_t j = 0; j < settings_.window; ++j) {
            q.fill(j + 1, false);
            if (j >= q.ahead.size()) break;
            const PassFrame &c = q.ahead[j];
            if (c.kind != Frame::Kind::whole) continue;
            const Comparison cmp = compare(*p.look, *c.look);
            const Key k = key(*p.look, *c.look);
            if (cmp.content == Content::agree && k != Key::mismatch) return j;
            if (cmp.content == Content::agree && !by_content) by_content = j;
            if (k == Key::match && cmp.content == Content::unknown && !by_key) by_key = j;
            if (k == Key::match && cmp.content == Content::disagree && !by_key_disagree) by_key_disagree = j;
        }
        if (by_content) return by_content;
        if (by_key) return by_key;
        if (by_key_disagree) disagree = true;
        return by_key_disagree;
    }

    // Two frames of different passes that are one frame of the tape.
    static bool same_frame(const PassFrame &a, const PassFrame &b) {
        const Comparison c = compare(*a.look, *b.look);
        return c.content == Content::agree && key(*a.look, *b.look) != Key::mismatch;
    }

    // A frame the base lacks that a pass holds: the copy of each pass that
    // holds it, the first such pass's as the base of its blocks.
    struct Insertion {
        size_t from;
        std::vector<std::optional<PassFrame>> copies;
    };

    // The next frame of the base pass (the primary; once it has ended, the
    // next pass with frames left), with the copies the later passes hold
    // and the frames they hold before it that the base lacks.
    void step() {
        Pass &base = *passes_[base_];
        base.fill(1, base_ == 0);
        if (base.ahead.empty()) {
            next_base();
            return;
        }
        PassFrame p = std::move(base.ahead.front());
        base.ahead.pop_front();
        while (!base.skipped.empty() && base.skipped.front().before_frame <= p.number) {
            pending_skipped_.push_back(base.skipped.front());
            base.skipped.erase(base.skipped.begin());
        }
        if (p.kind == Frame::Kind::whole && base.last && repeat_of(*p.look, *base.last->look)) {
            ++stats_->repeats;
            return;
        }
        if (p.kind != Frame::Kind::whole) {
            // A frame its container dropped: the note on it goes with it
            // when another pass holds the frame.
            std::vector<Skipped> notes;
            if (p.kind == Frame::Kind::gap) {
                auto on_it = [&](const Skipped &s) { return !s.bytes && s.before_frame == p.number; };
                std::copy_if(pending_skipped_.begin(), pending_skipped_.end(), std::back_inserter(notes), on_it);
                std::erase_if(pending_skipped_, on_it);
            }
            if (replace()) {
                stats_->lost_filled += p.kind == Frame::Kind::gap;
                return;
            }
            pending_skipped_.insert(pending_skipped_.end(), notes.begin(), notes.end());
        }
        const size_t n = passes_.size();
        std::vector<std::optional<PassFrame>> copies(n);
        bool disagree = false;
        std::vector<Insertion> inserted;  // before this frame, in tape order
        if (p.kind == Frame::Kind::whole) {
            for (size_t qi = base_ + 1; qi < n; ++qi) {
                Pass &q = *passes_[qi];
                bool d = false;
                const std::optional<size_t> j = find(q, p, d);
                if (!j) {
                    if (q.matched_any) ++q.unmatched;
                    continue;
                }
                disagree |= d;
                // The frames before the copy: repeats, copies of base
                // frames it could not be matched with, or frames the base
                // lacks; those another pass holds too are one frame, placed
                // after the one before it in this pass.
                size_t extra = *j > q.unmatched ? *j - q.unmatched : 0;
                if (!q.matched_any && handed_ + out_.size() > 0) extra = 0;
                size_t cursor = 0;
                for (size_t i = 0; i < *j; ++i) {
                    PassFrame f = std::move(q.ahead.front());
                    q.ahead.pop_front();
                    if (i >= extra || f.kind != Frame::Kind::whole) continue;
                    if (q.last && repeat_of(*f.look, *q.last->look)) {
                        ++stats_->repeats;
                        continue;
                    }
                    auto at = std::find_if(inserted.begin() + std::ptrdiff_t(cursor), inserted.end(),
                                           [&](const Insertion &g) { return same_frame(f, *g.copies[g.from]); });
                    if (at == inserted.end()) {
                        Insertion g{qi, std::vector<std::optional<PassFrame>>(n)};
                        g.copies[qi] = f;
                        at = inserted.insert(inserted.begin() + std::ptrdiff_t(cursor), std::move(g));
                    } else if (!at->copies[qi]) {
                        at->copies[qi] = f;
                    }
                    cursor = size_t(at - inserted.begin()) + 1;
                    q.last = std::move(f);
                }
                copies[qi] = std::move(q.ahead.front());
                q.ahead.pop_front();
                q.matched_any = true;
                q.unmatched = 0;
                q.last = copies[qi];
            }
        }
        if (!inserted.empty()) lost_filled(inserted.size(), p.length());
        for (const Insertion &g : inserted) emit(g.from, g.copies, false);
        copies[base_] = std::move(p);
        emit(base_, copies, disagree);
        if (copies[base_]->kind == Frame::Kind::whole) base.last = std::move(copies[base_]);
    }

    // Bytes of the primary that are not DV stand for frames it lost (the
    // timeline fills them with silence); `filled` frames other passes hold
    // are inserted in their place. Spans filled whole are handed on no
    // more (the merged result lost nothing there); a span filled in part
    // stands only for the frames no pass holds.
    void lost_filled(uint64_t filled, uint32_t frame_bytes) {
        uint64_t bytes = 0;
        Skipped *last = nullptr;
        for (Skipped &s : pending_skipped_)
            if (s.bytes) bytes += s.bytes, last = &s;
        if (!last || !frame_bytes) return;
        const uint64_t stood = (bytes + frame_bytes / 2) / frame_bytes;
        const uint64_t left = stood > filled ? stood - filled : 0;
        stats_->lost_filled += stood - left;
        stats_->missing += left;
        if (!left) {
            std::erase_if(pending_skipped_, [](const Skipped &s) { return s.bytes > 0; });
            return;
        }
        for (Skipped &s : pending_skipped_) {
            if (!s.bytes) continue;
            s.why = fmt::format("{} bytes that are not DV: {}", s.bytes, s.why);
            if (&s == last) s.why += fmt::format("; {} frames in their place taken from other passes", stood - left);
            s.bytes = &s == last ? left * frame_bytes : 0;
        }
    }

    // The base has ended: the frames the later passes hold after its last
    // one are walked the same way, the next pass that matched as the base.
    void next_base() {
        while (++base_ < passes_.size()) {
            Pass &q = *passes_[base_];
            if (!q.matched_any) continue;
            // Copies of the last base frames it was not matched with first.
            for (; q.unmatched > 0; --q.unmatched) {
                q.fill(1, false);
                if (q.ahead.empty()) break;
                q.ahead.pop_front();
            }
            q.unmatched = 0;
            return;
        }
        finish();
    }

    // A frame the base holds no whole copy of: the frame of a later pass
    // that stands before the copy of the base's next frame, its blocks
    // chosen from every pass that holds it. Every such pass moves past it.
    // False when none does.
    bool replace() {
        Pass &base = *passes_[base_];
        base.fill(1, base_ == 0);
        const PassFrame *next = base.ahead.empty() ? nullptr : &base.ahead.front();
        std::vector<std::optional<PassFrame>> copies(passes_.size());
        std::optional<size_t> from;
        for (size_t qi = base_ + 1; qi < passes_.size(); ++qi) {
            Pass &q = *passes_[qi];
            if (!q.matched_any) continue;
            q.fill(2, false);
            bool copy = false;
            if (next && q.ahead.size() >= 2 && q.ahead[1].kind == Frame::Kind::whole)
                copy = same_frame(*next, q.ahead[1]);
            if (!copy) {
                ++q.unmatched;
                continue;
            }
            if (q.ahead[0].kind == Frame::Kind::whole) {
                if (!from) from = qi;
                copies[qi] = q.ahead[0];
            }
            q.last = std::move(q.ahead.front());
            q.ahead.pop_front();
            q.unmatched = 0;
        }
        if (from) emit(*from, copies, false);
        return from.has_value();
    }

    // Hands on the frame of pass b (copies[b]), each of its audio blocks
    // from the first pass, b first and then in the order given, whose copy
    // is sound; where none is, the copy with fewest error-coded samples.
    // A frame of a pass other than the primary is one the primary lacks.
    void emit(size_t b, const std::vector<std::optional<PassFrame>> &copies, bool disagree) {
        const size_t n = passes_.size();
        const PassFrame &p = *copies[b];
        const bool inserted = b != 0;
        OutFrame o;
        o.offset = p.offset, o.kind = p.kind;
        if (!inserted) o.time = p.time;
        o.owner = p.owner, o.bytes = p.bytes, o.size = p.size;
        if (p.size) o.reads.push_back({b, p.offset, p.offset + p.size});
        std::shared_ptr<std::vector<uint8_t>> mixed;  // a copy of the base's bytes, once a block is taken
        const Look &lp = *p.look;
        std::vector<uint64_t> taken(n, 0);
        bool problem = inserted || !lp.whole || lp.unsound > 0;
        for (size_t q = 0; q < n; ++q) {
            if (q == b) continue;
            if (copies[q]) {
                ++stats_->matched[q];
                problem |= copies[q]->look->unsound > 0;
            } else {
                problem = true;
            }
        }
        ++stats_->matched[b];
        uint32_t after = lp.total_errors;
        std::string status;
        if (!lp.whole) {
            ++stats_->missing;
            status = "missing";
        } else {
            if (!inserted) stats_->errors_before += lp.total_errors;
            std::vector<uint8_t> from(lp.slots(), uint8_t(b));
            for (uint32_t i = 0; i < lp.slots() && !disagree; ++i) {
                const uint32_t config = lp.half_config(i);
                std::optional<size_t> sound, fewest_at;
                if (lp.sound(i)) sound = b;
                uint32_t fewest = lp.placed[i] && config ? lp.errors[i] : UINT32_MAX;
                for (size_t q = 0; q < n && config; ++q) {
                    if (q == b || !copies[q]) continue;
                    const Look &lq = *copies[q]->look;
                    if (!lq.placed[i] || lq.half_config(i) != config) continue;
                    if (lq.sound(i)) {
                        if (!sound) sound = q;
                        else if (copies[*sound]->look->digest[i] != lq.digest[i])
                            disagree = true;
                    } else if (lq.errors[i] < fewest) {
                        fewest = lq.errors[i];
                        fewest_at = q;
                    }
                }
                const std::optional<size_t> chosen = sound ? sound : fewest_at;
                if (!chosen || *chosen == b) continue;
                from[i] = uint8_t(*chosen);
                if (!mixed) mixed = std::make_shared<std::vector<uint8_t>>(p.data(), p.data() + p.length());
                std::memcpy(mixed->data() + block_offset(lp, i), copies[*chosen]->data() + block_offset(lp, i),
                            DV_BLOCKBYTES);
            }
            if (disagree) {
                mixed.reset();
                std::fill(from.begin(), from.end(), uint8_t(b));
                ++stats_->disagreements;
                problem = true;
            }
            for (uint8_t f : from) ++taken[f];
            for (size_t q = 0; q < n; ++q)
                if (q != b && taken[q]) o.reads.push_back({q, copies[q]->offset, copies[q]->offset + copies[q]->size});
            Look merged = lp;
            if (mixed) {
                look_at(mixed->data(), uint32_t(mixed->size()), o.kind, merged);
                o.bytes = mixed->data(), o.size = uint32_t(mixed->size());
                o.owner = std::move(mixed);
            }
            after = merged.total_errors;
            if (!inserted && after < lp.total_errors) ++stats_->repaired;
            status = disagree                                                 ? "disagreement"
                     : inserted                                               ? "inserted"
                     : lp.total_errors == 0 && lp.unsound == 0                ? "clean"
                     : after == 0 && merged.unsound == 0                      ? "repaired"
                     : after < lp.total_errors || merged.unsound < lp.unsound ? "partly repaired"
                                                                              : "unrepaired";
        }
        if (inserted) ++stats_->inserted;
        stats_->errors_after += after;
        for (size_t q = 0; q < n; ++q) stats_->blocks[q] += taken[q];
        if (problem) log_row(copies, lp, taken, after, status);
        if (settings_.pass_errors)
            for (size_t q = 0; q < n; ++q)
                o.pass_errors.push_back(copies[q] && copies[q]->look->whole ? int64_t(copies[q]->look->total_errors) : -1);
        push(std::move(o));
    }

    void push(OutFrame o) {
        o.skipped = std::move(pending_skipped_);
        pending_skipped_.clear();
        if (dv_ && o.size) put(dv_, o.bytes, o.size);
        out_.push_back(std::move(o));
        ++stats_->merged;
    }

    void log_row(const std::vector<std::optional<PassFrame>> &where, const Look &l, const std::vector<uint64_t> &taken,
                 uint32_t left, const std::string &status) {
        if (!log_) return;
        const size_t n = passes_.size();
        std::string row = std::to_string(handed_ + out_.size());
        for (size_t q = 0; q < n; ++q)
            row += where[q] ? fmt::format(",{},{}", where[q]->number, where[q]->offset) : std::string(",missing,");
        row += "," + (l.timecode ? format_timecode(*l.timecode) : std::string());
        row += "," + (l.date ? format_date(*l.date) : std::string());
        row += "," + (l.time ? format_time(*l.time) : std::string());
        for (size_t q = 0; q < n; ++q)
            row += fmt::format(",{}", taken[q]);
        for (size_t q = 0; q < n; ++q)
            row += where[q] ? fmt::format(",{}", where[q]->look->total_errors) : std::string(",missing");
        row += fmt::format(",{},{}\n", left, csv_cell(status));
        put(log_, row);
    }

    void finish() {
        stats_->frames[0] = passes_[0]->read();
        for (size_t qi = 1; qi < passes_.size(); ++qi) {
            Pass &q = *passes_[qi];
            for (;;) {  // the frames read count covers the whole pass
                q.ahead.clear();
                q.fill(settings_.window, false);
                if (q.ahead.empty()) break;
            }
            stats_->frames[qi] = q.read();
            if (!q.stopped.empty()) stats_->notes.push_back(fmt::format("pass {} ({}) {}", qi + 1, q.path(), q.stopped));
            if (stats_->frames[qi] == 0)
                throw InputError(fmt::format("pass {} ({}) holds no DV frames{}; nothing merged", qi + 1, q.path(),
                                             q.stopped.empty() ? "" : " (" + q.stopped + ")"));
            if (!q.matched_any)
                throw InputError(fmt::format("{} and {} share no frames: no frame of one matches a frame of the "
                                             "other (timecode, recording date/time and audio) within {} frames; "
                                             "they are not captures of the same tape",
                                             passes_[0]->path(), q.path(), settings_.window));
        }
        if (!pending_skipped_.empty() && !out_.empty())
            out_.back().skipped.insert(out_.back().skipped.end(), pending_skipped_.begin(), pending_skipped_.end());
        pending_skipped_.clear();
        if (settings_.outputs_written) settings_.outputs_written();
        finished_ = true;
    }

    MergeSettings settings_;
    std::shared_ptr<MergeStats> stats_;
    std::vector<std::unique_ptr<Pass>> passes_;
    std::deque<OutFrame> out_;
    struct Held {
        std::vector<Owner> owners;  // the bytes of the frames the batch holds
        std::vector<Read> reads;    // where they were read, per pass
    };
    mutable std::mutex held_lock_;  // next_batch and check_batch run on different threads
    std::map<const Batch *, Held> held_;
    std::vector<Skipped> pending_skipped_;
    uint64_t handed_ = 0;
    size_t base_ = 0;  // the pass whose frames are walked: the primary, then those that go on after it
    bool finished_ = false;
    std::ostream *log_ = nullptr;
    std::ostream *dv_ = nullptr;
};

}  // namespace

std::unique_ptr<FrameSource> open_merged_source(const MergeSettings &settings, std::shared_ptr<MergeStats> stats) {
    return std::make_unique<MergedSource>(settings, std::move(stats));
}

}  // namespace dvaudio
