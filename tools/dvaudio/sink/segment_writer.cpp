#include "sink/segment_writer.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace dvaudio {

namespace {

// Room in the bext chunk a file opens with for the notes its CodingHistory
// gains by the end (add_history_note): the chunk keeps its size.
constexpr size_t kHistoryRoom = 128;

// A whole chunk made `size` bytes long by zero bytes after its text (the
// CodingHistory string ends at the first); one longer is left as it is.
std::vector<uint8_t> with_room(std::vector<uint8_t> chunk, size_t size) {
    if (chunk.size() >= size) return chunk;
    chunk.resize(size, 0);
    const uint32_t payload = uint32_t(size - 8);
    for (size_t i = 0; i < 4; ++i) chunk[4 + i] = uint8_t(payload >> (8 * i));
    return chunk;
}

}  // namespace

SegmentWriter::SegmentWriter(const Config &config, FileLayout layout, uint64_t first, const Namer &name, Stamp stamp,
                             const SegmentFiles &files, OutputSet &outputs)
    : config_(config), layout_(std::move(layout)), first_(first), last_(first), stamp_(std::move(stamp)),
      files_(files) {
    // The first frame's timecode, when it has one, for a header written
    // before the audio (standard output).
    if (stamp_.first.timecode) stamp_.timecode.emplace(first, *stamp_.first.timecode);
    if (!layout_.skip.empty()) return;
    // Every channel that any file takes, once, in file order.
    for (const auto &f : layout_.files)
        for (unsigned k : f)
            if (std::find(columns_.begin(), columns_.end(), k) == columns_.end()) columns_.push_back(k);
    for (size_t i = 0; i < layout_.files.size(); ++i) {
        Group g;
        for (unsigned k : layout_.files[i])
            g.columns.push_back(unsigned(std::find(columns_.begin(), columns_.end(), k) - columns_.begin()));
        g.name = name(layout_.suffixes[i]);
        AudioFormat format;
        format.container = files.container;
        format.channels = unsigned(g.columns.size());
        format.rate = uint32_t(config.rate);
        format.md5 = files.md5;
        if (files_.bext) {
            const BextFields f = bext_fields(stamp_, files_.text, config_, layout_.files[i], g.name);
            format.extra_chunks = with_room(bext_chunk(f), bext_chunk(f).size() + kHistoryRoom);
            g.bext_size = format.extra_chunks.size();
            format.comments = vorbis_comments(f);
        }
        g.file = &outputs.open(g.name, format, files.inputs);
        groups_.push_back(std::move(g));
    }
    const unsigned n = unsigned(columns_.size());
    all_columns_ = n == config.channels();
    for (unsigned i = 0; all_columns_ && i < n; ++i) all_columns_ = columns_[i] == i;
    stats_.resize(n);
    concealer_ = std::make_unique<Concealer>(n, error_code(config.bits), uint32_t(config.rate), files.conceal,
                                             [this](const int16_t *pcm, size_t frames) { write(pcm, frames); });
}

SegmentWriter::~SegmentWriter() = default;

void SegmentWriter::count_dropouts(uint64_t position, const DecodedFrame &d) {
    for (size_t i = 0; i < stats_.size(); ++i) {
        const unsigned k = columns_[i];
        ChannelStats &s = stats_[i];
        s.errors += d.errors[k];
        s.damaged += d.damaged[k];
        if ((d.errors[k] || d.damaged[k]) && !s.first_frame) s.first_frame = position;
    }
}

void SegmentWriter::samples(const Samples &s) {
    last_ = std::max(last_, s.position);
    if (!stamp_.timecode && s.meta && s.meta->timecode) stamp_.timecode.emplace(s.position, *s.meta->timecode);
    if (skipped()) return;
    if (s.silence) {
        if (silent_ && silent_->last + 1 == s.position) {
            silent_->last = s.position;
            silent_->length += s.count;
        } else {
            close_silent();
            silent_ = SilentRun{s.position, s.position, samples_, s.count};
        }
    } else {
        close_silent();
    }
    samples_ += s.count;
    concealer_->push(all_columns_ ? s.pcm : pick_columns(s.pcm, s.count, config_.channels(), columns_, picked_),
                     s.count);
}

void SegmentWriter::finish() {
    if (skipped()) return;
    concealer_->finish();
    close_silent();
    stamp_.last_frame = last_;
    std::stable_sort(markers_.begin(), markers_.end(),
                     [](const CuePoint &a, const CuePoint &b) { return a.sample < b.sample; });
    for (size_t i = 0; i < groups_.size(); ++i) {
        Group &g = groups_[i];
        if (files_.bext) {
            FileStamp stamp = file_stamp(broadcast_source(stamp_, files_.text, config_, layout_.files[i], g.name,
                                                          history_));
            if (stamp.bext.size() > g.bext_size)  // notes longer than the room: the line without them
                stamp = file_stamp(broadcast_source(stamp_, files_.text, config_, layout_.files[i], g.name));
            g.file->set_metadata(with_room(stamp.bext, g.bext_size), stamp.comments);
            g.file->set_trailer_chunks(std::move(stamp.info));
        }
        g.file->set_markers(markers_);
        g.file->finish();
        g.frames = g.file->frames();
        g.file = nullptr;  // owned by the OutputSet
    }
}

void SegmentWriter::add_marker(CuePoint marker) { markers_.push_back(std::move(marker)); }

void SegmentWriter::add_history_note(std::string note) { history_.push_back(std::move(note)); }

void SegmentWriter::close_silent() {
    if (!silent_) return;
    const SilentRun &r = *silent_;
    add_marker({r.sample, r.length, "filled with silence",
                fmt::format("{} without usable audio (lost, damaged or without audio): silence of the cadence length",
                            r.first == r.last ? fmt::format("frame {}", r.first)
                                              : fmt::format("frames {}-{}", r.first, r.last))});
    silent_.reset();
}

bool SegmentWriter::dropouts() const {
    for (const ChannelStats &s : stats_)
        if (s.errors || s.damaged) return true;
    return false;
}

void SegmentWriter::dropout_notes(bool raw, std::vector<std::string> &notes) const {
    for (const Group &g : groups_) {
        uint64_t errors = 0, damaged = 0, runs = 0;
        std::optional<uint64_t> first;
        unsigned firstch = 0;
        for (unsigned c : g.columns) {
            const ChannelStats &s = stats_[c];
            errors += s.errors, damaged += s.damaged;
            if (concealer_) runs += concealer_->runs()[c];
            if (s.first_frame && (!first || *s.first_frame < *first)) first = s.first_frame, firstch = columns_[c];
        }
        if (!errors && !damaged) continue;
        std::string what = errors ? fmt::format("{} error-coded samples (dropouts)", errors) : "";
        if (damaged)
            what += fmt::format("{}{} samples of damaged audio blocks", what.empty() ? "" : " and ", damaged);
        notes.push_back(fmt::format("{}: {}, {}; first in {} at frame {}", g.name, what,
                                    raw ? "left as they are (--raw)" : fmt::format("concealed in {} runs", runs),
                                    channel_name(config_, firstch), *first));
    }
}

void SegmentWriter::written_notes(std::vector<std::string> &notes) const {
    for (const Group &g : groups_)
        notes.push_back(fmt::format("wrote {}: {}, {:.3f} s", g.name,
                                    config_text(config_.dsf, config_.rate, config_.bits, unsigned(g.columns.size())),
                                    double(g.frames) / config_.rate));
}

void SegmentWriter::write(const int16_t *pcm, size_t frames) {
    const unsigned n = unsigned(columns_.size());
    for (Group &g : groups_) {
        if (g.columns.size() == n) {
            g.file->write(pcm, frames);
            continue;
        }
        g.file->write(pick_columns(pcm, frames, n, g.columns, g.buffer), frames);
    }
}

}  // namespace dvaudio
