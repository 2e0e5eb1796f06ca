// Shared parts of the container readers.
#include "source/container_io.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/cpus.h"
#include "core/errors.h"
#include "core/system.h"
#include "dv_internal.h"

namespace dvaudio::container {

namespace {
// A read outside the window fills it anew: with a few hundred bytes when
// the walk jumps (a chunk header every frame: a read's cost is mostly the
// call, but a page costs half as much again as 512 bytes), growing to
// kWindow while it goes on where the window ended (headers side by side).
// A header found a little past a jump's fill (an essence element after
// the fill item before it) makes later jumps take it in too, up to
// kJumpMax: headers that stand close together cost one read, and the
// media between headers (a frame's sound) is still not read.
constexpr size_t kWindowMin = 512;
constexpr size_t kWindow = 64 * 1024;
constexpr size_t kJumpMax = 2 * 1024;
// Bytes a search reads at a time.
constexpr size_t kSearchBlock = 1u << 20;
}

Reader::Reader(ByteSource &in, const char *format) : in_(in), format_(format) {
    if (!in.seekable() || !in.size())
        throw InputError(std::string("the input is ") + (format[0] == 'A' || std::strcmp(format, "MXF") == 0 ? "an " : "a ") + format +
                         " file on a pipe: containers must be read from a file");
    // The size is taken once here. Every later bounds check uses it, so a file that shrinks
    // afterwards shows up as a short read, not as the end of the input.
    size_ = *in.size();
}

bool Reader::read(uint64_t offset, void *dst, size_t n) {
    if (available(offset, n) < n) return false;
    if (n == 0) return true;
    // The distance into the window is checked against length_ before it is subtracted from it, so
    // the unsigned subtraction cannot wrap.
    if (offset >= base_ && offset - base_ <= length_ && length_ - (offset - base_) >= n) {
        std::memcpy(dst, window_.data() + (offset - base_), n);
        return true;
    }
    // Large reads bypass the window and leave it as it was. Below this point n is at most half of
    // kWindow.
    if (n > kWindow / 2) return read_direct(offset, dst, n);
    // Also true when the read starts inside the window but runs past its end; the window then
    // restarts at offset and the bytes they share are read again.
    const bool onward = offset >= base_ && offset - base_ <= length_;
    // With the window at 1000 and jump_ at 512, 16 bytes wanted at 1600 end 616 bytes past the
    // base, so jump_ becomes 1024. It never shrinks again.
    if (!onward && offset > base_ && offset - base_ + n <= kJumpMax)
        jump_ = std::max(jump_, (size_t(offset - base_) + n + kWindowMin - 1) / kWindowMin * kWindowMin);
    fill_ = onward ? std::min(2 * fill_, kWindow) : jump_;
    // n can be larger than the planned fill, and the copy below needs all n bytes in the window.
    window_.resize(std::max(fill_, n));
    base_ = offset;
    length_ = in_.read_at(offset, window_.data(), size_t(available(offset, window_.size())));
    // available() has already promised n bytes, so fewer means the file changed. A fill that falls
    // short but still covers n is accepted, with length_ marking what is valid.
    if (length_ < n) fail(offset, "the file ended while it was read");
    std::memcpy(dst, window_.data(), n);
    return true;
}

// Returns false when the range passes the size known at opening, but throws when the input
// delivers less than that size promised. The window is neither used nor changed.
bool Reader::read_direct(uint64_t offset, void *dst, size_t n) {
    if (available(offset, n) < n) return false;
    if (n && in_.read_at(offset, static_cast<uint8_t *>(dst), n) != n) fail(offset, "the file ended while it was read");
    return true;
}

uint64_t Reader::search(uint64_t from, uint64_t end, const FirstBytes &first,
                        const std::function<bool(uint64_t)> &accept) {
    end = std::min(end, size_);
    // One byte that may start a candidate: memchr, else a look at each byte.
    int only = -1;
    // Leaves -1 when no byte is listed, the byte itself when there is exactly one, and -2 when
    // there are several.
    for (int b = 0; b < 256; ++b)
        if (first[size_t(b)]) only = only == -1 ? b : -2;
    if (only == -1) return end;
    scan_.resize(kSearchBlock);
    for (uint64_t at = from; at < end;) {
        const size_t n = size_t(std::min<uint64_t>(end - at, kSearchBlock));
        if (!read_direct(at, scan_.data(), n)) return end;
        const uint8_t *p = scan_.data();
        for (size_t i = 0; i < n; ++i) {
            if (only >= 0) {
                const void *hit = std::memchr(p + i, only, n - i);
                if (!hit) break;
                i = size_t(static_cast<const uint8_t *>(hit) - p);
            } else {
                while (i < n && !first[p[i]]) ++i;
                if (i == n) break;
            }
            // accept gets an offset, not a pointer, so a candidate whose remaining bytes lie in
            // the next block still works. It may call read, but not search on the same Reader,
            // which would overwrite scan_.
            if (accept(at + i)) return at + i;
        }
        at += n;
    }
    return end;
}

Reader::FirstBytes first_bytes(std::initializer_list<uint8_t> bytes) {
    Reader::FirstBytes set{};
    for (uint8_t b : bytes) set[b] = true;
    return set;
}

// The pointer returned points into buf_ and holds only until a later call refills it, so entries
// to be kept must be copied.
const uint8_t *TableCursor::next(Reader &r) {
    if (end_ - begin_ < entry_ || entry_ == 0) {
        if (left_ == 0 || entry_ == 0) return nullptr;
        // Only whole entries are fetched: 12-byte entries come 1365 at a time (16380 bytes), and a
        // partial entry at the end of the input is dropped by the division.
        const uint64_t count = std::min<uint64_t>({left_, std::max<uint32_t>(1, 16384 / entry_),
                                                   r.available(offset_, UINT64_MAX) / entry_});
        buf_.resize(size_t(count * entry_));
        if (count == 0 || !r.read_direct(offset_, buf_.data(), buf_.size())) {
            // Ends the table for good: later calls return nullptr and left() gives 0.
            left_ = 0;
            return nullptr;
        }
        offset_ += buf_.size();
        left_ -= count;
        begin_ = 0;
        end_ = buf_.size();
    }
    const uint8_t *p = buf_.data() + begin_;
    begin_ += entry_;
    return p;
}

std::string Reader::where(uint64_t offset, const std::string &what) const {
    return std::string(format_) + ": " + what + " at offset " + std::to_string(offset);
}

std::string Reader::what(const std::string &what) const { return std::string(format_) + ": " + what; }

void Reader::fail(uint64_t offset, const std::string &what) const {
    throw InputError(where(offset, what));
}

void Reader::lost(uint64_t data, const std::string &what, uint64_t end) const {
    // The default end becomes the file size, and data is held to end below, so the range handed on
    // is never reversed.
    end = std::min(end, size_);
    throw IndexLost(this->what(what), std::min(data, end), end);
}

void Reader::refuse(const std::string &what) const {
    throw InputError(format_ + std::string(": ") + what);
}

bool is_dv_fourcc(const uint8_t *code) {
    static const char *const codes[] = {
        "dvsd", "dvhd", "dvsl", "dv25", "dv50", "dvh1", "dvh2", "dvh3", "dvh4", "dvh5", "dvh6", "dvhq",
        "dvhp", "dvc ", "dvcp", "dvpp", "dv5n", "dv5p", "cdvc", "cdvh", "cdv5", "dvcs", "avdv", "avd1",
        "dvis", "dvrs", "pdvc", "dvnp", "dvpn"};
    char lower[4];
    // The code has no terminator, so exactly four bytes are lowered and compared; the list must
    // therefore stay in lower case, padded with spaces to four.
    for (int i = 0; i < 4; ++i) lower[i] = char(std::tolower(code[i]));
    for (const char *c : codes)
        if (std::memcmp(lower, c, 4) == 0) return true;
    return false;
}

std::string fourcc_text(const uint8_t *code) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += code[i] >= 0x20 && code[i] < 0x7f ? char(code[i]) : '?';
    return s;
}

bool is_dif_header(const uint8_t *p, size_t n) {
    if (n < 8) return false;
    dv_blockid id;
    dv_readblockid(p, &id);
    return id.sct == 0 && id.dseq == 0 && id.dbn == 0 && dv_channelindex(p) == 0;
}

uint32_t dif_frame_bytes(Reader &r, uint64_t offset, uint64_t limit) {
    uint8_t block[8];
    if (limit < 8 || !r.read(offset, block, 8) || !is_dif_header(block, 8)) return 0;
    dv_headerflags h;
    dv_readheaderflags(block, &h);
    const uint32_t channel = dv_channelsize(h.dsf);
    uint32_t count = 1;
    // Another channel counts only if it fits whole: with 120000-byte channels and a limit of
    // 250000, at most two are taken.
    while (count < 4 && uint64_t(count + 1) * channel <= limit) {
        if (!r.read(offset + uint64_t(count) * channel, block, 8)) break;
        dv_blockid id;
        dv_readblockid(block, &id);
        // Each header must carry the channel number expected at its place. The next frame's header
        // has channel 0, so the count stops there.
        if (id.sct != 0 || id.dseq != 0 || id.dbn != 0 || dv_channelindex(block) != count) break;
        ++count;
    }
    // A limit shorter than the first channel gives the limit itself, the length of a frame that is
    // cut short.
    return uint32_t(std::min<uint64_t>(uint64_t(count) * channel, limit));
}

double dif_frame_rate(const uint8_t *header) {
    dv_headerflags h;
    dv_readheaderflags(header, &h);
    return frame_rate(h.dsf);
}

bool Spans::overlaps(uint64_t offset, uint64_t size) const {
    if (size == 0 || offset >= max_end_) return false;
    // The end is held at UINT64_MAX, so a damaged size cannot wrap round to a small end.
    const uint64_t end = offset + std::min(size, UINT64_MAX - offset);
    // The first range starting at or after offset overlaps if it starts before end; the one before
    // it, if it reaches past offset. Ends are exclusive, so ranges that only touch do not overlap.
    auto it = ranges_.lower_bound(offset);
    if (it != ranges_.end() && it->first < end) return true;
    return it != ranges_.begin() && std::prev(it)->second > offset;
}

void Spans::add(uint64_t offset, uint64_t size) {
    if (size == 0) return;
    const uint64_t end = offset + std::min(size, UINT64_MAX - offset);
    if (offset >= max_end_) {
        // After every range: beside the last one, or a new last one.
        if (!ranges_.empty() && std::prev(ranges_.end())->second == offset)
            std::prev(ranges_.end())->second = end;
        else
            ranges_.emplace_hint(ranges_.end(), offset, end);
        max_end_ = end;
        return;
    }
    max_end_ = std::max(max_end_, end);
    // Ranges side by side (frames one after another) are one.
    auto it = ranges_.lower_bound(offset);
    if (it != ranges_.begin() && std::prev(it)->second == offset) {
        std::prev(it)->second = std::max(std::prev(it)->second, end);
        return;
    }
    // A new key starts at 0, so end wins; a range already starting here keeps the longer of the
    // two ends.
    ranges_[offset] = std::max(ranges_[offset], end);
}

unsigned walk_parts(const ByteSource &in, uint64_t bytes, unsigned asked) {
    if (asked) return asked;
    // A part's thread costs tens of microseconds; its walk, a few
    // microseconds a frame. Each part is at least this large.
    constexpr uint64_t kPartBytes = 32u << 20;
    if (!in.reads_in_parallel() || bytes < 2 * kPartBytes) return 1;
    // 200 MiB allows 6 parts by size, but 4 usable CPUs cut that to 4.
    return unsigned(std::min<uint64_t>({bytes / kPartBytes, usable_cpus(), 8}));
}

namespace {
// A badly damaged file lists its first problems, then says there are more.
constexpr size_t kMaxProblems = 10000;
}

void add_problem(ContainerIndex &index, uint64_t offset, uint64_t bytes, std::string message) {
    if (index.problems.size() > kMaxProblems) return;
    // The entry after the last one allowed becomes the closing note, so the list holds at most
    // kMaxProblems + 1.
    if (index.problems.size() == kMaxProblems) message = "more damage after this, not listed";
    // The current frame count ties the problem to the next frame added, so a problem must be
    // recorded before the frame that follows it.
    index.problems.push_back({offset, std::move(message), bytes, index.frames.size()});
}

void append_part(ContainerIndex &index, ContainerIndex &&part) {
    // Taken before the part's frames are inserted, since it shifts the part's own frame numbers to
    // their place in the whole index.
    const uint64_t base = index.frames.size();
    for (ContainerProblem &p : part.problems) {
        if (index.problems.size() > kMaxProblems) break;
        if (index.problems.size() == kMaxProblems) p.message = "more damage after this, not listed";
        p.before_frame += base;
        index.problems.push_back(std::move(p));
    }
    index.frames.insert(index.frames.end(), part.frames.begin(), part.frames.end());
    // Going through add_extent lets a chunk that runs across the seam between two parts merge into
    // one extent.
    for (size_t t = 0; t < part.pcm.size() && t < index.pcm.size(); ++t)
        for (const Extent &e : part.pcm[t].chunks) add_extent(index.pcm[t].chunks, e.offset, e.size);
}

void add_extent(std::vector<Extent> &chunks, uint64_t offset, uint64_t size) {
    if (size == 0) return;
    if (!chunks.empty()) {
        Extent &last = chunks.back();
        // kSilenceOffset is a marker, not a position: silent extents merge by size alone and never
        // with real bytes. Real ones must touch: 200 bytes at 1000, then 300 at 1200, become 500
        // at 1000.
        const bool silence = offset == kSilenceOffset && last.offset == kSilenceOffset;
        if (silence || (last.offset != kSilenceOffset && offset != kSilenceOffset && last.offset + last.size == offset)) {
            last.size += size;
            return;
        }
    }
    chunks.push_back({offset, size});
}

std::string pcm_details(uint32_t rate, uint32_t channels, uint32_t bits, bool is_float) {
    return std::to_string(rate) + " Hz, " + std::to_string(channels) + (channels == 1 ? " channel, " : " channels, ") +
           std::to_string(bits) + "-bit" + (is_float ? " float" : "");
}

std::string frame_rate_details(double fps) {
    // Written as a negation so that NaN, which fails every comparison, also gives the empty text.
    if (!(fps > 0 && fps < 1000)) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", fps);
    std::string s = text;
    while (s.back() == '0') s.pop_back();
    // The point stops the removal of zeros, so "10.00" becomes "10." and then "10", not "1".
    if (s.back() == '.') s.pop_back();
    return s + " frames/s";
}

TrackDescription pcm_description(const PcmTrack &track, const std::string &codec) {
    return {"PCM audio", codec, pcm_details(track.rate, track.channels, track.bits, track.is_float)};
}

size_t pcm_frame_bytes(const PcmTrack &track) {
    // 16-bit stereo gives 4. The minimum of 1 keeps the result usable as a divisor when a track
    // has no channels or fewer than 8 bits.
    return std::max<size_t>(1, size_t(track.channels) * (track.bits / 8));
}

}  // namespace dvaudio::container
