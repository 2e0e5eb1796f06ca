// Telling the containers apart, handing an input to its reader, and reading
// the PCM tracks that a container holds beside the DV.
#include "source/container.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "source/container_io.h"

namespace dvaudio {

using namespace container;

// Each test first checks that n covers the bytes it compares, so a short or empty head falls
// through to raw instead of being read past its end. Raw is thus the answer for anything
// unrecognised, not a positive match.
ContainerKind detect_container(const uint8_t *head, size_t n) {
    if (n >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0) return ContainerKind::avi;
    if (n >= 4 && be32(head) == 0x1A45DFA3) return ContainerKind::matroska;
    // The partition pack key; byte 7 is the registry version.
    static const uint8_t partition[13] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                          0x0D, 0x01, 0x02, 0x01, 0x01};
    // Byte 7 is left out by comparing 0 to 6 and then 8 to 12, so any version value matches.
    if (n >= 13 && std::memcmp(head, partition, 7) == 0 && std::memcmp(head + 8, partition + 8, 5) == 0)
        return ContainerKind::mxf;
    if (n >= 8) {
        static const char *const atoms[] = {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot"};
        const uint32_t size = be32(head);
        // The first four bytes are the atom's big-endian size. 0 means up to the end of the file
        // and 1 that a 64-bit size follows; any other size must cover the 8-byte header. So 00 00
        // 00 14 "ftyp" (20) matches, while a size of 5 does not.
        for (const char *a : atoms)
            if (std::memcmp(head + 4, a, 4) == 0 && (size == 0 || size == 1 || size >= 8)) return ContainerKind::quicktime;
    }
    return ContainerKind::raw;
}

const char *container_name(ContainerKind kind) {
    switch (kind) {
    case ContainerKind::avi: return "AVI";
    case ContainerKind::quicktime: return "QuickTime";
    case ContainerKind::matroska: return "Matroska";
    case ContainerKind::mxf: return "MXF";
    case ContainerKind::raw: break;
    }
    return "raw DIF stream";
}

ContainerIndex read_container(ContainerKind kind, ByteSource &in) {
    switch (kind) {
    case ContainerKind::avi: return read_avi(in);
    case ContainerKind::quicktime: return read_quicktime(in);
    case ContainerKind::matroska: return read_matroska(in);
    case ContainerKind::mxf: return read_mxf(in);
    case ContainerKind::raw: break;
    }
    // Raw input has no structure to walk, so its index is empty and no error is raised.
    return {};
}

PcmReader::PcmReader(ByteSource &in, const PcmTrack &track)
    : in_(in), track_(track), frame_bytes_(pcm_frame_bytes(track)) {
    // The buffer holds a whole number of sample frames, at least one, so a full buffer never ends
    // inside a frame. With 6-byte frames, 65536 / 6 gives 10922 frames, or 65532 bytes.
    buf_.resize(frame_bytes_ * std::max<size_t>(1, (64 * 1024) / frame_bytes_));
}

// Moves what is left to the front and reads on through the extents.
bool PcmReader::refill() {
    const size_t left = end_ - begin_;
    std::memmove(buf_.data(), buf_.data() + begin_, left);
    begin_ = 0;
    end_ = left;
    const auto size = in_.size();
    bool added = false;
    // Filling continues across extents, so a sample frame split between two chunks becomes
    // contiguous here. An extent of size 0 adds nothing and is stepped over.
    while (end_ < buf_.size() && extent_ < track_.chunks.size()) {
        const Extent &e = track_.chunks[extent_];
        const uint64_t want = std::min<uint64_t>(e.size - extent_done_, buf_.size() - end_);
        size_t got;
        if (e.offset == kSilenceOffset) {
            // Unsigned 8-bit samples rest at 0x80, which read() turns into (128 - 128) * 256 = 0;
            // the other formats are silent at zero bytes.
            const bool unsigned8 = track_.bits == 8 && !track_.signed8 && !track_.is_float;
            std::memset(buf_.data() + end_, unsigned8 ? 0x80 : 0, size_t(want));
            got = size_t(want);
        } else {
            uint64_t can = want;
            // An offset that would wrap past 64 bits counts as lying beyond the input, so nothing
            // is read for it.
            if (e.offset > ~uint64_t(0) - extent_done_) can = 0;
            const uint64_t at = can ? e.offset + extent_done_ : 0;
            if (can && size) can = *size > at ? std::min(can, *size - at) : 0;
            got = can ? in_.read_at(at, buf_.data() + end_, size_t(can)) : 0;
            // Setting the count to e.size - got lets the addition below land exactly on e.size.
            // The extent then counts as finished, and the loop moves on instead of retrying the
            // missing bytes forever.
            if (got < want) extent_done_ = e.size - got;  // the input ends inside this extent
        }
        end_ += got;
        extent_done_ += got;
        added = added || got > 0;
        if (extent_done_ >= e.size) {
            ++extent_;
            extent_done_ = 0;
        }
    }
    return added;
}

namespace {

int16_t float_sample(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    // Only NaN differs from itself; it becomes silence, since clamp would pass it on to lrint.
    if (!(f == f)) return 0;
    // The top is 32767 because full scale does not fit in 16 bits: 1.0 scales to 32768 and is
    // clipped, -1.0 gives -32768 exactly, 0.5 gives 16384.
    const float scaled = std::clamp(f * 32768.0f, -32768.0f, 32767.0f);
    return int16_t(std::lrint(scaled));
}

}  // namespace

size_t PcmReader::read(int16_t *dst, size_t frames) {
    const size_t bytes = track_.bits / 8;
    const bool big = track_.big_endian;
    size_t done = 0;
    while (done < frames) {
        // The size is checked again after refill() because it may add bytes and still leave less
        // than one frame. Such a partial frame at the end of the track is dropped.
        if (end_ - begin_ < frame_bytes_ && (!refill() || end_ - begin_ < frame_bytes_)) break;
        const size_t n = std::min(frames - done, (end_ - begin_) / frame_bytes_);
        const uint8_t *p = buf_.data() + begin_;
        int16_t *out = dst + done * track_.channels;
        for (size_t i = 0; i < n * track_.channels; ++i, p += bytes) {
            if (bytes == 1) {
                // Both forms fill the 16-bit range in steps of 256: unsigned 0 gives -32768 and
                // 255 gives 32512.
                out[i] = int16_t(track_.signed8 ? int16_t(int8_t(p[0])) * 256 : (int(p[0]) - 128) * 256);
            } else if (track_.is_float) {
                out[i] = float_sample(big ? be32(p) : le32(p));
            } else {
                // The top 16 bits: the first two bytes big-endian, the last two little-endian.
                out[i] = int16_t(big ? be16(p) : le16(p + bytes - 2));
            }
        }
        begin_ += n * frame_bytes_;
        done += n;
    }
    return done;
}

TrackMix::TrackMix(ByteSource &in, const std::vector<PcmTrack> &tracks) : tracks_(tracks) {
    // This must come first, as front() is used below and in tracks_text.
    if (tracks_.empty()) throw InputError("the input has no container PCM track");
    rate_ = tracks_.front().rate;
    for (const PcmTrack &t : tracks_) {
        if (t.rate != rate_)
            throw InputError(tracks_text(tracks_) + " are not of one sample rate (" + tracks_.front().name + " " +
                             std::to_string(rate_) + " Hz, " + t.name + " " + std::to_string(t.rate) +
                             " Hz); they cannot be read together");
        channels_ += t.channels;
    }
    if (channels_ > 16)
        throw InputError(tracks_text(tracks_) + " hold " + std::to_string(channels_) +
                         " channels together; at most 16 can be read");
    for (const PcmTrack &t : tracks_) {
        Part p;
        p.reader = std::make_unique<PcmReader>(in, t);
        // A start past what any clock of a file holds is none.
        const double lead = t.start_time * t.rate;
        // The range check precedes llround, whose result must fit its type; a negative or NaN
        // start fails it too and gives 0. A start of 0.5 s at 48000 Hz gives 24000.
        p.lead = lead > 0 && lead < 1e15 ? uint64_t(std::llround(lead)) : 0;
        uint64_t bytes = 0;
        for (const Extent &e : t.chunks) bytes += e.size;
        // This end rests on the extents' stated sizes, silence included. The input may stop
        // sooner, which only reading shows; `ended` records that.
        p.end = p.lead + bytes / pcm_frame_bytes(t);
        parts_.push_back(std::move(p));
    }
}

bool TrackMix::sounding() const {
    for (const Part &p : parts_)
        if (!p.ended && position_ >= p.lead && position_ < p.end) return true;
    return false;
}

// dst must have room for frames * channels() samples, as all of it is written even when fewer
// frames are returned. With two mono tracks starting at 0 and 100, a first read of 256 gives the
// second column 100 zeros and then 156 samples.
size_t TrackMix::read(int16_t *dst, size_t frames) {
    size_t got = 0;  // the longest part read
    size_t column = 0;
    for (size_t i = 0; i < parts_.size(); ++i) {
        Part &p = parts_[i];
        const unsigned ch = tracks_[i].channels;
        // Zeroing the block supplies the silence before a late start and after an early end.
        buf_.assign(frames * ch, 0);
        // Silence before the track's first sample, then the track.
        const uint64_t before = p.lead > position_ ? p.lead - position_ : 0;
        size_t n = size_t(std::min<uint64_t>(before, frames));
        if (n < frames && !p.ended) {
            const size_t r = p.reader->read(buf_.data() + n * ch, frames - n);
            p.ended = r < frames - n;
            n += r;
        }
        // A track that ended counts only if it gave samples in this call, so leading silence
        // before a track without samples does not lengthen the mix.
        if (!p.ended || n > before) got = std::max(got, n);
        for (size_t f = 0; f < frames; ++f)
            for (unsigned c = 0; c < ch; ++c) dst[f * channels_ + column + c] = buf_[f * ch + c];
        column += ch;
    }
    // The position moves by the longest part, keeping all tracks on one clock although shorter
    // ones have stopped.
    position_ += got;
    return got;
}

size_t TrackMix::skip(uint64_t frames) {
    uint64_t done = 0;
    drop_.resize(size_t(4096) * channels_);
    while (done < frames) {
        if (!sounding()) {
            // No track sounds here: on to where the next one starts, at once.
            uint64_t next = ~uint64_t(0);
            // The strict comparison leaves out an empty track starting right here; taking it would
            // give a jump of 0 and an endless loop.
            for (const Part &p : parts_)
                if (!p.ended && p.lead > position_) next = std::min(next, p.lead);
            if (next == ~uint64_t(0)) break;
            const uint64_t jump = std::min(next - position_, frames - done);
            // No reader needs moving: tracks yet to start have not been read, so their first
            // sample still falls on their lead.
            position_ += jump;
            done += jump;
            continue;
        }
        const size_t want = size_t(std::min<uint64_t>(frames - done, 4096));
        const size_t got = read(drop_.data(), want);
        done += got;
        // A short read means that every track has ended, since one still running fills the whole
        // request.
        if (got < want) break;
    }
    return size_t(done);
}

std::string tracks_text(const std::vector<PcmTrack> &tracks) {
    if (tracks.size() == 1) return "the container's PCM " + tracks.front().name;
    // "stream 1", "track 2": the word, then the numbers.
    const std::string &first = tracks.front().name;
    // The word is taken from the first track's name only, and the list must not be empty.
    const std::string word = first.substr(0, first.find(' '));
    std::string numbers;
    for (size_t i = 0; i < tracks.size(); ++i)
        numbers += (i == 0 ? "" : i + 1 == tracks.size() ? " and " : ", ") + std::to_string(tracks[i].number);
    return "the container's PCM " + word + "s " + numbers;
}

}  // namespace dvaudio
