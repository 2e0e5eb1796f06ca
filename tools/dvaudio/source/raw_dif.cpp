// Finds the DV frames of a raw DIF stream by the IDs of their DIF blocks.
//
// A frame is 1, 2 or 4 DIF channels numbered 0, 0-1 or 0-3, of one DSF
// (120000 bytes each for 525/60, 144000 for 625/50). A DIF channel is taken
// only where every one of its DIF sequences starts at its place (s * 12000)
// with a header block carrying DIF sequence number s, the channel's number
// and DSF, and where the blocks at a few fixed places of the sequence (the
// subcode and VAUX blocks, audio blocks 0, 4 and 8, video blocks) carry the
// IDs the DIF layout gives them. Up to kBodyTolerance of those blocks may be
// damaged in a sequence; a damaged header block is allowed when every other
// checked block of its sequence is right.
//
// What is not a whole frame (one frame of the input gives one frame or one
// skip, so the frames keep their places):
//  - A frame that starts well but whose DIF sequences stop being in place is
//    one damaged frame (Frame::Kind::damaged) from its start to the next
//    frame start, or to where DIF sequences numbered back begin (the rest of
//    another frame whose start is lost). Bytes put into a frame, with its own
//    DIF sequences going on after them, stay in it. A frame with fewer DIF
//    channels than the frames around it is damaged too.
//  - Where a frame was due but no DIF channel starts, and the next frame
//    starts exactly one frame length on (or the input ends there), that
//    length is a damaged frame.
//  - A frame whose first header block alone is damaged is whole: the header
//    block is rewritten in the batch's buffer from the header block of the
//    next DIF sequence (only the DIF sequence number differs), so the
//    decoder finds the DIF channel's number and DSF there.
//  - DIF sequences without their frame's start are a damaged frame between
//    frames, and the Skipped "partial frame" before the first frame; a frame
//    the input ends inside is the Skipped "partial frame (the stream ends
//    inside it)"; bytes without DIF structure are the Skipped "no DV data".
//
// The search for the next frame tests every byte offset with a first filter
// (header block ID at p, subcode block SCT at p + 80), 16 offsets at a time
// in vector registers, passing over 64 offsets on one test of the bytes at
// p + 80, and makes the full checks only where the filter passes.
#include "source/raw_dif.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/system.h"
#include "dv_internal.h"

namespace dvaudio {

namespace {

constexpr size_t kBlock = DV_BLOCKBYTES;
constexpr size_t kSequence = DV_SEQUENCEBYTES;
constexpr size_t kSequenceBlocks = DV_SEQUENCEBLOCKS;
constexpr size_t kMaxChannel = DV_CHANNELBYTES625;
constexpr size_t kMaxFrame = DV_MAXCHANNELS * kMaxChannel;
static_assert(kRawMinWindow == 3 * kMaxFrame);
// Bytes after a position that judging it may read: two frames' length, and
// a DIF channel more to check a frame start there.
constexpr size_t kHorizon = 2 * kMaxFrame + kMaxChannel;
static_assert(kHorizon + kMaxChannel < kRawMinWindow, "every window reads new bytes");
// Bytes the first filter reads from a candidate position.
constexpr size_t kReach = kBlock + 1;
constexpr size_t kNone = size_t(-1);

// Section type and DIF block number of block i of a DIF sequence.
struct Slot {
    uint8_t sct, dbn;
};
constexpr Slot slot(size_t i) {
    if (i == 0) return {0, 0};
    if (i < 3) return {1, uint8_t(i - 1)};
    if (i < 6) return {2, uint8_t(i - 3)};
    const size_t k = (i - 6) / 16, r = (i - 6) % 16;
    return r == 0 ? Slot{3, uint8_t(k)} : Slot{4, uint8_t(k * 15 + r - 1)};
}

// The blocks checked besides the header block: both subcode blocks, two VAUX
// blocks, audio blocks 0, 4 and 8, the first and the last video block.
constexpr size_t kChecked[] = {1, 2, 3, 5, 6, 7, 70, 134, 149};
constexpr int kBodyTolerance = 2;

struct Id {
    uint8_t sct, dseq, channel, dbn;
};
Id read_id(const uint8_t *block) {
    dv_blockid id;
    dv_readblockid(block, &id);
    return {id.sct, id.dseq, dv_channelindex(block), id.dbn};
}
bool is_slot(const uint8_t *block, Slot s) {
    const Id id = read_id(block);
    return id.sct == s.sct && id.dbn == s.dbn;
}
bool is_block(const uint8_t *block, Slot s, uint8_t dseq, uint8_t channel) {
    const Id id = read_id(block);
    return id.sct == s.sct && id.dbn == s.dbn && id.dseq == dseq && id.channel == channel;
}
uint8_t dsf_of(const uint8_t *header) {
    dv_headerflags flags;
    dv_readheaderflags(header, &flags);
    return flags.dsf;
}

// The first filter at one offset: a header block's SCT and DBN, and the SCT
// of a subcode block 80 bytes on.
bool may_start_sequence(const uint8_t *p) {
    return (p[0] & 0xE0) == 0 && p[2] == 0 && (p[kBlock] & 0xE0) == 0x20;
}

using Lanes = uint8_t __attribute__((vector_size(16)));
using Mask = decltype(Lanes{} == 0);
Lanes lanes(const uint8_t *p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
bool any(const Mask &m) {
    uint64_t words[2];
    std::memcpy(words, &m, sizeof words);
    return (words[0] | words[1]) != 0;
}
// Lanes of the 16 offsets from p whose byte 80 on has SCT 1.
Mask subcode_lanes(const uint8_t *p) { return (lanes(p + kBlock) & 0xE0) == 0x20; }
// Lanes of the 16 offsets from p that pass the first filter.
Mask candidate_lanes(const uint8_t *p) {
    return ((lanes(p) & 0xE0) == 0) & (lanes(p + 2) == 0) & subcode_lanes(p);
}
size_t first_lane(const Mask &m) {
    uint64_t words[2];
    std::memcpy(words, &m, sizeof words);
    if (words[0]) return size_t(std::countr_zero(words[0])) / 8;
    if (words[1]) return 8 + size_t(std::countr_zero(words[1])) / 8;
    return sizeof(Lanes);
}

// First p in [from, to) that passes the first filter, else `to`. Reads the
// bytes up to to - 1 + kReach. Runs of 64 offsets are passed over on one
// test of their subcode bytes (never passed in zeros), then 16 offsets on
// the whole filter.
size_t find_candidate(const uint8_t *data, size_t from, size_t to) {
    constexpr size_t kLanes = sizeof(Lanes), kRun = 4 * kLanes;
    size_t p = from;
    for (; p + kRun <= to; p += kRun) {
        const uint8_t *d = data + p;
        if (!any(subcode_lanes(d) | subcode_lanes(d + kLanes) | subcode_lanes(d + 2 * kLanes) |
                 subcode_lanes(d + 3 * kLanes)))
            continue;
        for (size_t q = 0; q < kRun; q += kLanes) {
            const size_t i = first_lane(candidate_lanes(d + q));
            if (i < kLanes) return p + q + i;
        }
    }
    for (; p + kLanes <= to; p += kLanes) {
        const size_t i = first_lane(candidate_lanes(data + p));
        if (i < kLanes) return p + i;
    }
    for (; p < to; ++p)
        if (may_start_sequence(data + p)) return p;
    return to;
}

enum class Verdict { good, headerless, cut, bad };

enum class ChannelState {
    absent,    // no DIF channel starts here
    complete,  // every DIF sequence in place
    broken,    // starts here, a DIF sequence is missing or out of place
    ends,      // starts here, and the input ends inside it
};
struct ChannelCheck {
    ChannelState state = ChannelState::absent;
    uint8_t dsf = 0;
    uint8_t failed = 0;   // broken: the first DIF sequence out of place
    bool header = false;  // the first DIF sequence is right, its header block too
};

// The bytes being judged: one batch buffer.
struct Window {
    uint8_t *data = nullptr;
    size_t end = 0;
    bool eof = false;  // the input ends at `end`
    bool has(size_t at, size_t n) const { return at <= end && n <= end - at; }
    // The last DIF channel 0 judged without a DSF given: a frame start is
    // judged when the frame before it ends and again when it is read.
    mutable size_t judged_at = kNone;
    mutable ChannelCheck judged;
};

// One DIF sequence at `at` checked for DIF sequence number dseq of DIF
// channel `channel` (and DSF dsf unless negative).
Verdict check_sequence(const Window &w, size_t at, uint8_t dseq, uint8_t channel, int dsf) {
    bool header = false;
    if (w.has(at, kBlock)) {
        const uint8_t *h = w.data + at;
        header = is_block(h, slot(0), dseq, channel) && (dsf < 0 || dsf_of(h) == dsf);
    }
    int bad = 0, checked = 0;
    for (size_t i : kChecked) {
        if (!w.has(at + i * kBlock, kBlock)) break;
        ++checked;
        bad += !is_block(w.data + at + i * kBlock, slot(i), dseq, channel);
    }
    if (w.has(at, kSequence)) {
        if (header && bad <= kBodyTolerance) return Verdict::good;
        return !header && bad == 0 ? Verdict::headerless : Verdict::bad;
    }
    // The input ends inside the sequence.
    return w.eof && header && bad == 0 ? Verdict::cut : Verdict::bad;
}

// The DIF channel numbered `channel` at `at`, of DSF dsf, or when dsf is
// negative of the DSF its header blocks give.
ChannelCheck judge_channel(const Window &w, size_t at, uint8_t channel, int dsf) {
    ChannelCheck c;
    if (dsf < 0) {
        if (w.has(at, kBlock) && is_block(w.data + at, slot(0), 0, channel))
            dsf = dsf_of(w.data + at);
        else if (w.has(at + kSequence, kBlock) && is_block(w.data + at + kSequence, slot(0), 1, channel))
            dsf = dsf_of(w.data + at + kSequence);
        else
            return c;
    }
    c.dsf = uint8_t(dsf);
    const uint32_t sequences = dv_sequencecount(uint8_t(dsf));
    // The checked blocks of every DIF sequence are asked for at once: they
    // lie a DIF sequence apart, where the processor does not look ahead by
    // itself, and are mostly not yet in the cache.
    for (uint32_t s = 0; s < sequences; ++s) {
        const size_t q = at + s * kSequence;
        if (!w.has(q, kSequence)) break;
        __builtin_prefetch(w.data + q);
        for (size_t i : kChecked) __builtin_prefetch(w.data + q + i * kBlock);
    }
    const Verdict first = check_sequence(w, at, 0, channel, dsf);
    c.header = first == Verdict::good || first == Verdict::cut;
    if (first == Verdict::bad) {
        // Its header block alone says that it starts here.
        const bool starts = w.has(at, kBlock) && is_block(w.data + at, slot(0), 0, channel) &&
                            dsf_of(w.data + at) == dsf;
        c.state = starts ? ChannelState::broken : ChannelState::absent;
        return c;
    }
    if (first == Verdict::cut) {
        c.state = ChannelState::ends;
        return c;
    }
    for (uint32_t s = 1; s < sequences; ++s) {
        const size_t q = at + s * kSequence;
        if (w.eof && q >= w.end) {
            c.state = ChannelState::ends;
            return c;
        }
        // A damaged header block is allowed here: the place is known.
        const Verdict v = check_sequence(w, q, uint8_t(s), channel, dsf);
        if (v == Verdict::good || v == Verdict::headerless) continue;
        c.state = v == Verdict::cut ? ChannelState::ends : ChannelState::broken;
        c.failed = uint8_t(s);
        return c;
    }
    c.state = ChannelState::complete;
    return c;
}

// judge_channel, with the window's last judgement of a DIF channel 0 of
// unknown DSF remembered.
ChannelCheck check_channel(const Window &w, size_t at, uint8_t channel, int dsf) {
    const bool remembered = channel == 0 && dsf < 0;
    if (remembered && w.judged_at == at) return w.judged;
    const ChannelCheck c = judge_channel(w, at, channel, dsf);
    if (remembered) {
        w.judged_at = at;
        w.judged = c;
    }
    return c;
}

// True where a frame starts: a DIF channel 0 whose first DIF sequence is
// right, or that is complete but for its first header block.
bool frame_starts(const Window &w, size_t at) {
    const ChannelCheck c = check_channel(w, at, 0, -1);
    return c.state == ChannelState::complete || (c.state != ChannelState::absent && c.header);
}

// Complete DIF channels in number order from `at`.
uint8_t count_channels(const Window &w, size_t at) {
    const ChannelCheck first = check_channel(w, at, 0, -1);
    if (first.state != ChannelState::complete) return 0;
    const size_t length = dv_channelsize(first.dsf);
    uint8_t n = 1;
    while (n < DV_MAXCHANNELS &&
           check_channel(w, at + n * length, n, first.dsf).state == ChannelState::complete)
        ++n;
    return n;
}

// First frame start in [from, to], or kNone. A start whose first header
// block is damaged is found through the header block of a later DIF sequence.
size_t find_frame_start(const Window &w, size_t from, size_t to) {
    if (w.end < kReach || from > to) return kNone;
    const size_t limit = std::min(w.end - kReach + 1, to + (DV_MAXSEQUENCES - 1) * kSequence + 1);
    for (size_t c = from; c < limit; ++c) {
        c = find_candidate(w.data, c, limit);
        if (c >= limit) break;
        const Id id = read_id(w.data + c);
        if (id.channel != 0 || id.dseq >= DV_MAXSEQUENCES) continue;
        const size_t back = id.dseq * kSequence;
        if (c < from + back || c - back > to) continue;
        if (frame_starts(w, c - back)) return c - back;
    }
    return kNone;
}

// A DIF sequence at `at` that is right for the IDs its header block gives.
bool sequence_at(const Window &w, size_t at) {
    if (!w.has(at, kBlock)) return false;
    const Id id = read_id(w.data + at);
    if (id.sct != 0 || id.dbn != 0 || id.dseq >= DV_MAXSEQUENCES) return false;
    const Verdict v = check_sequence(w, at, id.dseq, id.channel, -1);
    return v == Verdict::good || v == Verdict::cut;
}

// First DIF sequence in [from, to), or kNone.
size_t find_sequence(const Window &w, size_t from, size_t to) {
    to = std::min(to, w.end >= kReach ? w.end - kReach + 1 : 0);
    for (size_t c = from; c < to; ++c) {
        c = find_candidate(w.data, c, to);
        if (c < to && sequence_at(w, c)) return c;
    }
    return kNone;
}

// Start of the blocks before the DIF sequence at `at` (back to `floor`) that
// stand where the DIF layout puts the last blocks of a DIF sequence; a piece
// of a block left before them at `floor` goes with them.
size_t extend_back(const Window &w, size_t at, size_t floor) {
    size_t start = at;
    int misses = 0;
    for (size_t j = 1; j < kSequenceBlocks && at >= floor + j * kBlock; ++j) {
        if (is_slot(w.data + at - j * kBlock, slot(kSequenceBlocks - j))) {
            start = at - j * kBlock;
            misses = 0;
        } else if (++misses == 2) {
            break;
        }
    }
    return start > floor && start - floor < kBlock ? floor : start;
}

// Start of DIF sequences without their frame's start whose first header
// block is at `at`: there when a DIF sequence ends there, else where
// extend_back puts it.
size_t rest_start(const Window &w, size_t at, size_t floor) {
    const bool aligned = at >= floor + kSequence && sequence_at(w, at - kSequence);
    return aligned ? at : extend_back(w, at, floor);
}

// Number of the DIF sequence whose header block is at `header`, counted over
// the DIF channels of a frame.
size_t sequence_number(const uint8_t *header) {
    const Id id = read_id(header);
    return id.channel * dv_sequencecount(dsf_of(header)) + id.dseq;
}

std::string describe(uint8_t dsf, uint8_t channels) {
    return system_name(dsf) + ", " + std::to_string(channels) +
           (channels == 1 ? " DIF channel" : " DIF channels");
}

// Rewrites the first header block of a DIF channel from the header block of
// its second DIF sequence.
void repair_header(uint8_t *channel) {
    std::memcpy(channel, channel + kSequence, DV_HEADERBYTES);
    channel[1] &= 0x0F;  // DIF sequence 0
}

class RawDifSource final : public FrameSource {
public:
    RawDifSource(ByteSource &input, size_t window)
        : input_(input), window_(std::max(window, kRawMinWindow)), rereads_(input.seekable()) {
        description_.format = "raw DIF stream";
    }

    bool next_batch(Batch &batch, size_t max_frames) override;
    uint64_t position() const override { return carry_offset_; }
    const InputDescription &description() const override { return description_; }
    void lend_in_place() override { in_place_ = rereads_ && input_.size().value_or(0) > 0; }
    void check_batch(const Batch &batch) const override {
        if (batch.frames.empty()) return;
        const Frame &last = batch.frames.back();
        input_.check_mapped(batch.frames.front().offset, last.offset + last.length);
    }

private:
    // What a frame start at a position gives.
    struct Assembly {
        enum class Kind { none, whole, damaged, ends } kind = Kind::none;
        size_t length = 0;
        uint8_t channels = 0, dsf = 0;
        uint8_t mend = 0;  // bit c: the first header block of DIF channel c is damaged
    };

    bool next_in_place(Batch &batch, size_t max_frames);
    size_t window_bytes(size_t max_frames) const;
    void analyse(Batch &batch, size_t max_frames);
    void step_frame(Batch &batch);
    bool step_resync(Batch &batch);
    void take_sequences(Batch &batch, size_t at);
    Assembly assemble(size_t at) const;
    Assembly damaged(size_t at, uint8_t dsf, uint8_t channels, size_t failed) const;
    void emit_frame(Batch &batch, size_t at, size_t length, Frame::Kind kind);
    void emit_skip(Batch &batch, size_t at, size_t length, const char *why);
    void flush_skip(Batch &batch);

    ByteSource &input_;
    size_t window_;
    // Bytes read and not yet handed on: carried_ of them from carry_offset_
    // (the bytes consumed). An input that can seek gives them again, which
    // costs one copy where keeping them costs two.
    const bool rereads_;
    size_t carried_ = 0;
    std::vector<uint8_t> carry_;  // the carried bytes of an input that cannot seek
    uint64_t carry_offset_ = 0;
    bool ended_ = false;          // the input has no bytes after the carried ones
    uint64_t next_index_ = 0;     // index of the next frame handed on
    uint8_t expected_channels_ = 0;  // DIF channels of the last whole frame
    size_t last_length_ = 0;         // bytes of the last whole frame
    bool expect_frame_ = true;       // a frame may start at pos_
    bool after_frame_ = false;       // pos_ is the end of a frame
    bool in_place_ = false;           // lend_in_place was asked for and the input is a file
    const uint8_t *mapping_ = nullptr;  // the input's byte 0, mapped, once in place
    std::optional<Skipped> pending_;  // the last skip, merged with the next if adjacent
    InputDescription description_;
    // The batch buffer being analysed.
    Window w_;
    uint64_t base_ = 0;  // input offset of w_.data[0]
    size_t pos_ = 0;
};

// Bytes of the next window. While searching bytes without frames, small
// windows stay in the cache between the copy and the search.
size_t RawDifSource::window_bytes(size_t max_frames) const {
    const size_t estimate = last_length_ ? last_length_ : kMaxFrame;
    return expect_frame_ ? std::clamp(max_frames * estimate + kHorizon, kRawMinWindow, window_) : kRawMinWindow;
}

// The windows are views of the mapped file: nothing is copied, the bytes
// carried over are viewed again, and the pages of the frames a batch held
// are let go when it is filled again.
bool RawDifSource::next_in_place(Batch &batch, size_t max_frames) {
    if (mapping_ && !batch.frames.empty()) {
        const Frame &last = batch.frames.back();
        input_.unmap(batch.frames.front().offset, last.offset + last.length);
    }
    batch.frames.clear();
    batch.mended.clear();
    batch.skipped.clear();
    batch.first_index = next_index_;
    max_frames = std::max<size_t>(max_frames, 1);
    const uint64_t size = *input_.size();
    for (;;) {
        if (carry_offset_ >= size) {
            ended_ = true;
            carried_ = 0;
            flush_skip(batch);
            return !batch.skipped.empty();
        }
        const size_t fill = size_t(std::min<uint64_t>(window_bytes(max_frames), size - carry_offset_));
        base_ = carry_offset_;
        pos_ = 0;
        w_ = Window{input_.map(base_, base_ + fill), fill, base_ + fill == size, kNone, {}};
        analyse(batch, max_frames);
        // What was judged was there: the file still holds the window.
        input_.check_mapped(base_, base_ + fill);
        carry_offset_ = base_ + pos_;
        carried_ = fill - pos_;
        if (!batch.frames.empty()) {
            if (w_.eof && carried_ == 0) flush_skip(batch);
            return true;
        }
    }
}

bool RawDifSource::next_batch(Batch &batch, size_t max_frames) {
    if (in_place_ && !mapping_) {
        mapping_ = input_.map(0, 0);
        in_place_ = mapping_ != nullptr;
    }
    if (in_place_) return next_in_place(batch, max_frames);
    batch.frames.clear();
    batch.mended.clear();
    batch.skipped.clear();
    batch.first_index = next_index_;
    max_frames = std::max<size_t>(max_frames, 1);
    // The bytes carried over: read again from an input that can seek, kept
    // in carry_ from one that cannot, or in batch.buffer at w_.data + pos_
    // after a window that handed on no frame.
    bool in_buffer = false;
    size_t carried = carried_;
    for (;;) {
        if (ended_ && carried == 0) {
            flush_skip(batch);
            return !batch.skipped.empty();
        }
        const size_t want = window_bytes(max_frames);
        const size_t fill = std::max(want, carried);
        const size_t kept = in_buffer ? size_t(w_.data + pos_ - batch.buffer.data()) : 0;
        const size_t start = ByteBuffer::place(0, carry_offset_);
        if (!in_buffer) batch.buffer.clear();  // nothing in it is needed
        if (batch.buffer.size() < start + fill) batch.buffer.resize(start + fill);
        uint8_t *data = batch.buffer.data() + start;
        size_t end = 0;
        if (in_buffer) {
            std::memmove(data, batch.buffer.data() + kept, carried);
            end = carried;
        } else if (!rereads_) {
            if (carried) std::memcpy(data, carry_.data(), carried);
            end = carried;
        }
        base_ = carry_offset_;
        pos_ = 0;
        if (end < carried || (!ended_ && end < fill)) {
            // The frames in the first bytes are judged while the rest are read.
            const size_t from = end;
            const size_t got = input_.read_arriving(carry_offset_ + from, data + from, fill - from, [&](size_t k) {
                w_ = Window{data, from + k, false, kNone, {}};
                analyse(batch, max_frames);
            });
            if (from + got < carried)
                throw InputError("the input ended at byte offset " + std::to_string(carry_offset_ + from + got) +
                                 ", before bytes it had given");
            ended_ = ended_ || got < fill - from;
            end = from + got;
        }
        w_ = Window{data, end, ended_, kNone, {}};
        analyse(batch, max_frames);
        carry_offset_ = base_ + pos_;
        carried = carried_ = end - pos_;
        if (!batch.frames.empty()) {
            if (!rereads_) carry_.assign(w_.data + pos_, w_.data + end);
            if (ended_ && carried == 0) flush_skip(batch);
            return true;
        }
        in_buffer = true;
    }
}

void RawDifSource::analyse(Batch &batch, size_t max_frames) {
    while (batch.frames.size() < max_frames && pos_ < w_.end) {
        if (expect_frame_) {
            if (!w_.eof && w_.end - pos_ < kHorizon) return;
            step_frame(batch);
        } else if (!step_resync(batch)) {
            return;
        }
    }
}

// At a place where a frame may start.
void RawDifSource::step_frame(Batch &batch) {
    const Assembly a = assemble(pos_);
    using Kind = Assembly::Kind;
    switch (a.kind) {
    case Kind::none:
        // A frame was due here: when the next one starts a frame length on
        // (or the input ends there), the bytes between are that frame, damaged.
        if (after_frame_ && last_length_ &&
            (frame_starts(w_, pos_ + last_length_) || (w_.eof && pos_ + last_length_ == w_.end))) {
            emit_frame(batch, pos_, last_length_, Frame::Kind::damaged);
        } else {
            expect_frame_ = false;
            after_frame_ = false;
        }
        return;
    case Kind::whole: {
        // In place, the mapped file is never written: a page given back to
        // the system would lose the change. The frame is mended in a copy.
        uint8_t *bytes = w_.data + pos_;
        if (a.mend && mapping_) {
            batch.mended.emplace_back(bytes, bytes + a.length);
            bytes = batch.mended.back().data();
        }
        for (size_t c = 0; c < a.channels; ++c)
            if (a.mend & (1u << c)) repair_header(bytes + c * dv_channelsize(a.dsf));
        if (description_.tracks.empty())
            description_.tracks.push_back({"DV video", "", describe(a.dsf, a.channels)});
        expected_channels_ = a.channels;
        last_length_ = a.length;
        emit_frame(batch, pos_, a.length, Frame::Kind::whole);
        batch.frames.back().data = bytes;
        return;
    }
    case Kind::damaged:
        emit_frame(batch, pos_, a.length, Frame::Kind::damaged);
        return;
    case Kind::ends:
        emit_skip(batch, pos_, a.length, kPartialFrameAtEnd);
        return;
    }
}

RawDifSource::Assembly RawDifSource::assemble(size_t at) const {
    using Kind = Assembly::Kind;
    Assembly a;
    ChannelCheck c = check_channel(w_, at, 0, -1);
    if (c.state == ChannelState::absent) return a;
    a.dsf = c.dsf;
    const size_t channel_length = dv_channelsize(c.dsf);
    uint8_t k = 0;  // complete DIF channels
    while (c.state == ChannelState::complete) {
        if (!c.header) a.mend |= uint8_t(1u << k);
        ++k;
        if (k == DV_MAXCHANNELS || (w_.eof && at + k * channel_length >= w_.end)) break;
        c = check_channel(w_, at + k * channel_length, k, a.dsf);
    }
    const size_t end = at + k * channel_length;
    const uint8_t expected = expected_channels_;
    if (c.state == ChannelState::ends) return {Kind::ends, w_.end - at, k, a.dsf};
    const size_t sequences = dv_sequencecount(a.dsf);
    if (c.state == ChannelState::broken)
        return damaged(at, a.dsf, uint8_t(k + 1), k * sequences + c.failed);
    // k complete DIF channels and no further one. A frame has 1, 2 or 4;
    // fewer than the frames around it means some are missing, unless the
    // next frame has as few (the stream changed).
    const uint8_t least = k == 3 ? DV_MAXCHANNELS : 0;
    if (w_.eof && end >= w_.end) {
        if (k >= std::max(expected, least)) return {Kind::whole, end - at, k, a.dsf, a.mend};
        return {Kind::ends, w_.end - at, k, a.dsf};
    }
    if (frame_starts(w_, end)) {
        if (expected && k >= std::max(expected, least)) return {Kind::whole, end - at, k, a.dsf, a.mend};
        const uint8_t next = count_channels(w_, end);
        const uint8_t target = std::max(expected ? expected : next, least);
        if (k >= target || (next == k && !least)) return {Kind::whole, end - at, k, a.dsf, a.mend};
        return {Kind::damaged, end - at, k, a.dsf};
    }
    // Bytes without a frame start follow: before the first whole frame, the
    // next frame start tells how many DIF channels to expect.
    uint8_t target = std::max(expected, least);
    if (!expected) {
        const size_t next = find_frame_start(w_, end, at + 2 * DV_MAXCHANNELS * channel_length);
        if (next != kNone) target = std::max(target, count_channels(w_, next));
    }
    if (k < target) return damaged(at, a.dsf, target, k * sequences);
    // Whole unless the next frame starts inside it (its last DIF sequence
    // passed with the next frame's blocks in it).
    const size_t inside = find_frame_start(w_, at + 1, end - 1);
    if (inside != kNone) return {Kind::damaged, inside - at, k, a.dsf};
    return {Kind::whole, end - at, k, a.dsf, a.mend};
}

// A frame at `at` whose DIF sequences are in place up to the one numbered
// `failed` (counted over its DIF channels), of at least `channels` DIF
// channels, or as many as the frames before. It ends
//  - where a DIF sequence after `failed` numbers back: the rest of another
//    frame starts there;
//  - else at the next frame start (or the end of the input) within its
//    length, or within two lengths when DIF sequences going on from
//    `failed` lie between (bytes were put into the frame);
//  - else after its length, or after the last DIF sequence going on.
// Before the first whole frame the number of DIF channels is not known: its
// length may be up to 4 DIF channels.
RawDifSource::Assembly RawDifSource::damaged(size_t at, uint8_t dsf, uint8_t channels, size_t failed) const {
    using Kind = Assembly::Kind;
    const size_t sequences = dv_sequencecount(dsf), channel_length = dv_channelsize(dsf);
    const uint8_t expected = expected_channels_;
    const size_t nominal = std::max(expected, channels) * channel_length;
    const size_t reach = expected ? nominal : DV_MAXCHANNELS * channel_length;
    const size_t from = at + failed / sequences * channel_length + failed % sequences * kSequence;
    size_t next = find_frame_start(w_, at + 1, at + 2 * reach);
    const bool at_end = next == kNone && w_.eof && w_.end <= at + 2 * reach;
    if (at_end) next = w_.end;
    const size_t limit = next != kNone ? next : std::min(at + 2 * reach, w_.end);
    size_t lowest = failed;  // the least number the next DIF sequence may have
    size_t last = kNone;     // the last DIF sequence going on
    for (size_t c = find_sequence(w_, from, limit); c != kNone; c = find_sequence(w_, c + kBlock, limit)) {
        const size_t number = sequence_number(w_.data + c);
        if (number < lowest) return {Kind::damaged, rest_start(w_, c, at + kBlock) - at, 0, 0};
        lowest = number + 1;
        last = c;
    }
    if (next != kNone && (next <= at + reach || last != kNone)) {
        if (at_end && w_.end < at + nominal) return {Kind::ends, w_.end - at, 0, 0};
        return {Kind::damaged, next - at, 0, 0};
    }
    const size_t length = std::max(nominal, last != kNone ? last + kSequence - at : 0);
    if (w_.eof && at + length > w_.end) return {Kind::ends, w_.end - at, 0, 0};
    return {Kind::damaged, length, 0, 0};
}

// Where no frame starts: skips to the next frame start or DIF sequence.
// False when it needs more bytes.
bool RawDifSource::step_resync(Batch &batch) {
    const size_t limit = w_.end >= kReach ? w_.end - kReach + 1 : 0;
    // Bytes before `keep` cannot belong to a frame or DIF sequence found
    // later, which may reach back two DIF sequences before its first
    // candidate (extend_back, a frame start with a damaged header block).
    constexpr size_t kBack = 2 * kSequence;
    auto hold = [&](size_t keep) {
        if (keep > pos_) {
            emit_skip(batch, pos_, keep - pos_, kNoDvData);
            pos_ = keep;
        }
        return false;
    };
    for (size_t cursor = pos_;; ++cursor) {
        const size_t c = cursor < limit ? find_candidate(w_.data, cursor, limit) : limit;
        if (c >= limit) {
            if (w_.eof) {
                hold(w_.end);
                return true;
            }
            return hold(limit > kBack ? limit - kBack : 0);
        }
        if (!w_.eof && w_.end - c < kHorizon) return hold(c > kBack ? c - kBack : 0);
        const Id id = read_id(w_.data + c);
        if (id.channel == 0 && id.dseq < DV_MAXSEQUENCES && c >= pos_ + id.dseq * kSequence &&
            frame_starts(w_, c - id.dseq * kSequence)) {
            hold(c - id.dseq * kSequence);
            expect_frame_ = true;
            return true;
        }
        if (sequence_at(w_, c)) {
            take_sequences(batch, c);
            return true;
        }
        cursor = c;
    }
}

// DIF sequences without their frame's start, from the one at `at`, to the
// next frame start, to a DIF sequence of another frame or to bytes without
// DIF structure: a damaged frame, or a skip before the first frame and at
// the end of the input.
void RawDifSource::take_sequences(Batch &batch, size_t at) {
    const size_t start = rest_start(w_, at, pos_);
    const size_t reach = start + 2 * (last_length_ ? last_length_ : kMaxFrame);
    // The DIF sequences that follow within two frames' length (bytes may be
    // missing, damaged or put in between) while their numbers go up; one
    // numbered back is another frame's.
    size_t last = at;  // the last DIF sequence taken
    size_t end = kNone;
    for (;;) {
        const size_t next = find_sequence(w_, last + kBlock, reach);
        if (next == kNone) break;
        if (frame_starts(w_, next)) {
            end = next;
            break;
        }
        if (sequence_number(w_.data + next) <= sequence_number(w_.data + last)) {
            end = rest_start(w_, next, last + kBlock);
            break;
        }
        last = next;
    }
    end = std::min({end, last + kSequence, w_.end});
    const size_t inside = find_frame_start(w_, last + 1, end - 1);
    if (inside != kNone) end = inside;
    emit_skip(batch, pos_, start - pos_, kNoDvData);
    if (w_.eof && end >= w_.end)
        emit_skip(batch, start, end - start, kPartialFrameAtEnd);
    else if (next_index_ == 0)
        emit_skip(batch, start, end - start, kPartialFrame);
    else
        emit_frame(batch, start, end - start, Frame::Kind::damaged);
    pos_ = end;
    expect_frame_ = true;
    after_frame_ = false;
}

void RawDifSource::emit_frame(Batch &batch, size_t at, size_t length, Frame::Kind kind) {
    flush_skip(batch);
    Frame f;
    f.data = w_.data + at;
    f.length = uint32_t(length);
    f.offset = base_ + at;
    f.kind = kind;
    batch.frames.push_back(f);
    ++next_index_;
    pos_ = at + length;
    expect_frame_ = true;
    after_frame_ = true;
}

void RawDifSource::emit_skip(Batch &batch, size_t at, size_t length, const char *why) {
    if (length == 0) return;
    const uint64_t offset = base_ + at;
    if (pending_ && pending_->why == why && pending_->offset + pending_->bytes == offset) {
        pending_->bytes += length;
    } else {
        flush_skip(batch);
        pending_ = Skipped{offset, length, why, 0};
    }
    pos_ = at + length;
}

void RawDifSource::flush_skip(Batch &batch) {
    if (!pending_) return;
    pending_->before_frame = next_index_;
    batch.skipped.push_back(std::move(*pending_));
    pending_.reset();
}

}  // namespace

std::unique_ptr<FrameSource> raw_dif_source(ByteSource &input, size_t window) {
    return std::make_unique<RawDifSource>(input, window);
}

}  // namespace dvaudio
