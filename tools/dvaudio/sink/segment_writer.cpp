/*
 * Writes one stretch of decoded audio to one or more files that each take some of its channels.
 * The constructor opens the files and builds a chain that samples() feeds frame by frame:
 * de-emphasis, concealment of dropouts (not for container tracks), resampling, then write(), which
 * deals the columns out to the files. Meanwhile cue points, history notes and dropout counts
 * gather in the object. finish() drains the chain, moves the cue points to the output rate and
 * completes each file's metadata; it must run before the OutputSet commits, since commit()
 * destroys the file objects held here by pointer.
 */
#include "sink/segment_writer.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "core/system.h"
#include "core/text.h"
#include "decode/emphasis.h"

namespace dvaudio {

namespace {

// Room in the bext chunk a file opens with for the notes its CodingHistory
// gains by the end (add_history_note): the chunk keeps its size.
constexpr size_t kHistoryRoom = 128;

// A whole chunk made `size` bytes long by zero bytes after its text (the
// CodingHistory string ends at the first); one longer is left as it is.
std::vector<uint8_t> with_room(std::vector<uint8_t> chunk, size_t size) {
    // Sizes here cover the whole chunk, while the field in bytes 4 to 7 covers the payload alone.
    // A chunk of 610 bytes grown to 738 gets 730 written there, little-endian.
    if (chunk.size() >= size) return chunk;
    chunk.resize(size, 0);
    const uint32_t payload = uint32_t(size - 8);
    for (size_t i = 0; i < 4; ++i) chunk[4 + i] = uint8_t(payload >> (8 * i));
    return chunk;
}

}  // namespace

// Prepares columns, files and processing chain. The stages call back through this, so the object
// must stay at one address while they live. For a skipped layout it returns before any of them
// exists, which is why samples(), expect() and finish() test skipped() before they touch the
// chain.
SegmentWriter::SegmentWriter(const Config &config, FileLayout layout, uint64_t first, const Namer &name, Stamp stamp,
                             const SegmentFiles &files, OutputSet &outputs)
    : config_(config), layout_(std::move(layout)), first_(first), last_(first), stamp_(std::move(stamp)),
      files_(files), lock_sync_(files.lock_sync), out_rate_(files.rate ? files.rate : uint32_t(config.rate)) {
    // The first frame's timecode, when it has one, for a header written
    // before the audio (standard output).
    if (stamp_.first.timecode) stamp_.timecode.emplace(first, *stamp_.first.timecode);
    // The stamp carries the rate of the files, which differs from the input's when another rate
    // was asked for.
    stamp_.rate = out_rate_;
    if (!layout_.skip.empty()) return;
    // Every channel that any file takes, once, in file order.
    for (const auto &f : layout_.files)
        for (unsigned k : f)
            if (std::find(columns_.begin(), columns_.end(), k) == columns_.end()) columns_.push_back(k);
    for (size_t i = 0; i < layout_.files.size(); ++i) {
        Group g;
        // Group columns index columns_, not the source channels. With files {0,1} and {1,3},
        // columns_ is 0, 1, 3 and the second file's columns are 1 and 2.
        for (unsigned k : layout_.files[i])
            g.columns.push_back(unsigned(std::find(columns_.begin(), columns_.end(), k) - columns_.begin()));
        g.name = name(layout_.suffixes[i]);
        if (files.source) g.source = files.source(layout_.files[i]);
        const std::vector<std::string> notes = g.source.empty() ? std::vector<std::string>{}
                                                                : std::vector<std::string>{g.source};
        AudioFormat format;
        format.container = files.container;
        format.channels = unsigned(g.columns.size());
        format.rate = out_rate_;
        format.md5 = files.md5;
        format.flac_level = files.flac_level;
        if (files_.bext) {
            const BextFields f = bext_fields(stamp_, files_.text, config_, layout_.files[i], g.name, notes);
            // The metadata is provisional here. The spare bytes let finish() put a longer history
            // in the same space, and bext_size records the size to keep.
            format.extra_chunks = with_room(bext_chunk(f), bext_chunk(f).size() + kHistoryRoom);
            g.bext_size = format.extra_chunks.size();
            format.comments = vorbis_comments(f);
        }
        // The OutputSet owns the file; the group borrows it until finish() clears the pointer. An
        // OutputError from here leaves the files opened so far to the OutputSet.
        g.file = &outputs.open(g.name, format, files.inputs);
        groups_.push_back(std::move(g));
    }
    const unsigned n = unsigned(columns_.size());
    all_columns_ = n == config.channels();
    // True when the columns are exactly the source channels in their order, so samples() can pass
    // its buffer on without a copy. Two channels taken as 1, 0 have the right count but still need
    // picking.
    for (unsigned i = 0; all_columns_ && i < n; ++i) all_columns_ = columns_[i] == i;
    stats_.resize(n);
    // The cadence's samples -> de-emphasis (where asked for) -> concealment
    // -> resampling (--lock-sync, --rate) -> the files.
    resampler_ = std::make_unique<RunResampler>(n, files.lock_sync || out_rate_ != uint32_t(config.rate),
                                                [this](const int16_t *pcm, size_t frames) { write(pcm, frames); });
    // No concealer is made on this path, so concealer_ stays null and the other methods test it
    // before use.
    if (config.container) {
        // A container track's samples are all audio: none is an error code.
        deemphasis_ = std::make_unique<DeEmphasis>(
            config.rate, n, false, [this](const int16_t *pcm, size_t frames) { resampler_->push(pcm, frames); });
        return;
    }
    concealer_ = std::make_unique<Concealer>(n, error_code(config.bits), uint32_t(config.rate), files.conceal,
                                             [this](const int16_t *pcm, size_t frames) {
                                                 resampler_->push(pcm, frames);
                                             });
    // The concealer counts in columns, so the callback turns its index back into a source channel.
    concealer_->set_locator([this](unsigned c, uint64_t at) -> std::optional<uint32_t> {
        return dif_sequence_of(config_, columns_[c], uint32_t(at));
    });
    deemphasis_ = std::make_unique<DeEmphasis>(
        config.rate, n, false, [this](const int16_t *pcm, size_t frames) { concealer_->push(pcm, frames); },
        error_code(config.bits));
}

SegmentWriter::~SegmentWriter() = default;

// Adds one frame's damage to the counts. The decoder's arrays go by source channel and stats_ by
// column, hence the mapping through columns_. A single unlocked frame marks the whole segment as
// unlocked. The first damaged position is set once and kept, so frames have to come in order. For
// a skipped layout stats_ is empty and the loop does nothing.
void SegmentWriter::count_dropouts(uint64_t position, const DecodedFrame &d) {
    unlocked_ |= !d.locked;
    for (size_t i = 0; i < stats_.size(); ++i) {
        const unsigned k = columns_[i];
        ChannelStats &s = stats_[i];
        s.errors += d.errors[k];
        s.damaged += d.damaged[k];
        if ((d.errors[k] || d.damaged[k]) && !s.first_frame) s.first_frame = position;
    }
}

// Takes one frame's samples, real or silence, and sends them down the chain. Last position,
// timecode and emphasis are noted before the skip test, so a skipped segment still has them in its
// stamp.
void SegmentWriter::samples(const Samples &s) {
    last_ = std::max(last_, s.position);
    if (!stamp_.timecode && s.meta && s.meta->timecode) stamp_.timecode.emplace(s.position, *s.meta->timecode);
    if (s.meta) count_emphasis(stamp_, *s.meta);
    if (skipped()) return;
    // Counts positions rather than samples; files_count() derives the nominal length for locked
    // audio from it.
    ++placed_;
    while (!emphasised_.empty() && emphasised_.front() < s.position) emphasised_.pop_front();
    // The queue holds positions in ascending order and earlier ones were just dropped. With 5, 6,
    // 9 queued, position 6 is active; at 7 the 6 is gone, the front is 9 and the filter is off.
    deemphasis_->set_active(!emphasised_.empty() && emphasised_.front() == s.position);
    deemphasis_used_ |= deemphasis_->active();
    // The position is announced before the frame's samples arrive by the push below, so the
    // concealer knows which frame they belong to.
    if (concealer_) concealer_->frame(s.position);
    if (s.silence) {
        // Silent frames join only when their positions follow directly: 10 and 11 make one run, 13
        // begins another.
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
    // Counted after the silence handling, since a new silent run takes samples_ as its start.
    samples_ += s.count;
    deemphasis_->push(all_columns_ ? s.pcm : pick_columns(s.pcm, s.count, config_.channels(), columns_, picked_),
                      s.count);
    take_runs();
}

// Collects the runs the concealer has closed since the last call. Each goes to the spill when a
// conceal map is wanted. The first kRunCues runs get a cue point of their own; later ones are
// gathered into stretches, which keeps the number of cue points down on a badly damaged source.
void SegmentWriter::take_runs() {
    if (!concealer_) return;
    taken_.clear();
    concealer_->take_closed_runs(taken_);
    for (const ConcealedRun &r : taken_) {
        if (files_.conceal_map) {
            if (!spill_) spill_ = std::make_unique<RunSpill>();
            spill_->add(r);
        }
        if (run_cues_ < kRunCues) {
            ++run_cues_;
            // At least one sample long, so that the marker counts as a region.
            add_marker({r.first_sample, std::max<uint64_t>(r.samples, 1), "dropout",
                        fmt::format("{}: {} samples from frame {}{}, {}", channel_name(config_, columns_[r.channel]),
                                    r.samples, r.frame,
                                    r.dif_sequence ? fmt::format(", DIF sequence {}", *r.dif_sequence) : "",
                                    conceal_method_name(r.method))});
            continue;
        }
        // A run in the same or the next frame extends the stretch. Runs in frames 40, 41 and 43
        // give one stretch for 40-41 and a new one from 43.
        if (stretch_ && r.frame > stretch_->last + 1) close_stretch();
        if (!stretch_) stretch_ = DropoutStretch{r.first_sample, r.first_sample, r.frame, r.frame, 0, 0};
        // Runs of different channels can overlap, so the end is the furthest one seen, not that of
        // the latest run.
        stretch_->end = std::max(stretch_->end, r.first_sample + std::max<uint64_t>(r.samples, 1));
        stretch_->last = std::max(stretch_->last, r.frame);
        ++stretch_->runs;
        // Summed over the channels, so the total can exceed the length of the stretch.
        stretch_->samples += r.samples;
    }
}

void SegmentWriter::close_stretch() {
    if (!stretch_) return;
    const DropoutStretch &d = *stretch_;
    add_marker({d.sample, d.end - d.sample, "dropouts",
                fmt::format("{} samples in {} runs from {}, {}", d.samples, d.runs,
                            d.first == d.last ? fmt::format("frame {}", d.first)
                                              : fmt::format("frames {}-{}", d.first, d.last),
                            conceal_method_name(concealer_->method()))});
    stretch_.reset();
}

// Ends the chain from front to back and completes the files. The order matters: the concealer
// closes its last runs, these become markers, and then the resampler settles the final length,
// which the markers need for their conversion. Metadata and markers are handed to each file before
// its own finish().
void SegmentWriter::finish() {
    if (skipped()) return;
    if (concealer_) concealer_->finish();
    take_runs();  // every run has ended: the last ones as cue points
    close_stretch();
    // --lock-sync: unlocked audio to exactly the nominal count of its
    // positions; --rate: to the rate asked for.
    resampler_->finish([this](uint64_t held) {
        uint64_t locked = 0;
        // held is the number of samples that reached the resampler. The value returned here fixes
        // the files' length, and held_ and target_ together give in_files() its ratio.
        std::tie(locked, target_) = files_count(held, placed_, unlocked_);
        held_ = held;
        // A note is added only when the count really changes.
        if (locked != held) resampled_.push_back(lock_history_note(held, locked));
        if (out_rate_ != uint32_t(config_.rate))
            resampled_.push_back(rate_history_note(uint32_t(config_.rate), out_rate_));
        return target_;
    });
    // What was done to the audio, for the CodingHistory.
    uint64_t concealed = 0;
    if (concealer_)
        for (uint64_t c : concealer_->concealed()) concealed += c;
    if (concealer_)
        if (const std::string note = conceal_history_note(concealer_->method(), concealed); !note.empty())
            add_history_note(note);
    if (deemphasis_used_) add_history_note(deemphasis_history_note());
    for (const std::string &r : resampled_) add_history_note(r);
    // A run of silence still open at the end becomes a marker here, before the loop below converts
    // them all.
    close_silent();
    // Every cue point placed in the files' sample frames.
    for (CuePoint &m : markers_) {
        // Both ends are converted and then subtracted, so regions that touch still touch
        // afterwards. From 48000 to 44100 samples, a region of one sample at 6 has both ends land
        // on 6; it is raised to 1 so that it stays a region, while a point keeps length 0.
        const uint64_t first = in_files(m.sample), end = in_files(m.sample + m.length);
        m.sample = first;
        m.length = m.length ? std::max<uint64_t>(end - first, 1) : 0;
    }
    stamp_.last_frame = last_;
    // Markers are added when their run closes, not where it starts, so they are out of order here.
    // The stable sort keeps the order of adding for equal positions.
    std::stable_sort(markers_.begin(), markers_.end(),
                     [](const CuePoint &a, const CuePoint &b) { return a.sample < b.sample; });
    for (size_t i = 0; i < groups_.size(); ++i) {
        Group &g = groups_[i];
        if (files_.bext) {
            // Where a file's audio comes from, then what was done to it.
            std::vector<std::string> notes = history_, source;
            if (!g.source.empty()) notes.insert(notes.begin(), g.source), source.push_back(g.source);
            FileStamp stamp = file_stamp(broadcast_source(stamp_, files_.text, config_, layout_.files[i], g.name,
                                                          notes));
            if (stamp.bext.size() > g.bext_size)  // notes longer than the room: the line without them
                stamp = file_stamp(broadcast_source(stamp_, files_.text, config_, layout_.files[i], g.name, source));
            // Filled up to the size the file was opened with, so the new chunk takes exactly the
            // place of the provisional one.
            g.file->set_metadata(with_room(stamp.bext, g.bext_size), stamp.comments);
            g.file->set_trailer_chunks(std::move(stamp.info));
        }
        g.file->set_markers(markers_);
        g.file->finish();
        // Read before the pointer is cleared; written_notes() needs the count later.
        g.frames = g.file->frames();
        g.file = nullptr;  // owned by the OutputSet
    }
}

// Tells the resampler the input and output lengths ahead of finish(). Both use files_count(), so
// the forecast agrees with the final target when the counts given turn out right.
void SegmentWriter::expect(const RunCount &count) {
    if (skipped()) return;
    resampler_->expect(count.delivered, files_count(count.delivered, count.positions, count.unlocked).second);
}

// Returns the length at the source rate, then the length at the output rate. The first is the
// nominal count only for unlocked audio with lock-sync on. The second is rounded to the nearest
// sample: 1601 samples from 48000 to 44100 Hz are 1470.9, so 1471. At equal rates the rounding
// changes nothing.
std::pair<uint64_t, uint64_t> SegmentWriter::files_count(uint64_t held, uint64_t placed, bool unlocked) const {
    const uint64_t locked =
        lock_sync_ && unlocked ? nominal_samples(config_.dsf, uint64_t(config_.rate), placed) : held;
    return {locked, (locked * out_rate_ + uint64_t(config_.rate) / 2) / uint64_t(config_.rate)};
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

// Adds one line for each file that has damage, summed over that file's channels. A channel shared
// by two files counts in both.
void SegmentWriter::dropout_notes(bool raw, std::vector<std::string> &notes) const {
    for (const Group &g : groups_) {
        uint64_t errors = 0, damaged = 0, runs = 0;
        std::optional<uint64_t> first;
        unsigned firstch = 0;
        for (unsigned c : g.columns) {
            const ChannelStats &s = stats_[c];
            errors += s.errors, damaged += s.damaged;
            if (concealer_) runs += concealer_->runs()[c];
            // The strict comparison lets the earlier column win when two channels are first hit in
            // the same frame.
            if (s.first_frame && (!first || *s.first_frame < *first)) first = s.first_frame, firstch = columns_[c];
        }
        // Past this test some channel has a count, and count_dropouts() sets first_frame with the
        // first one, so first holds a value below.
        if (!errors && !damaged) continue;
        std::string what = errors ? fmt::format("{} error-coded samples (dropouts)", errors) : "";
        if (damaged)
            what += fmt::format("{}{} samples of damaged audio blocks", what.empty() ? "" : " and ", damaged);
        notes.push_back(fmt::format("{}: {}, {}; first in {} at frame {}", g.name, what,
                                    raw ? "left as they are (--raw)"
                                        : fmt::format("concealed in {} runs{}", runs, method_note()),
                                    channel_name(config_, firstch), *first));
    }
}

// Needs finish() to have run, since the frame counts and the resampling notes are filled in there.
void SegmentWriter::written_notes(std::vector<std::string> &notes) const {
    for (const Group &g : groups_)
        notes.push_back(fmt::format("wrote {}: {}, {:.3f} s", g.name,
                                    g.source.empty()
                                        ? config_text(config_.dsf, int32_t(out_rate_), config_.bits,
                                                      unsigned(g.columns.size()))
                                        : fmt::format("{} ({} Hz, {} channel{})", g.source, out_rate_,
                                                      g.columns.size(), g.columns.size() == 1 ? "" : "s"),
                                    double(g.frames) / out_rate_));
    for (const std::string &r : resampled_) notes.push_back(fmt::format("{}: {}", first_name(), r));
}

// Reads the spilled runs once per file, so the rows come out grouped by file. Call it after
// finish(): until then the last runs are not spilled and in_files() lacks the final ratio.
void SegmentWriter::write_conceal_rows(ConcealMapWriter &map) {
    if (!spill_) return;
    for (const Group &g : groups_)
        spill_->each([&](const ConcealedRun &r) {
            // A run's channel is a column index. It is compared with the group's columns as it
            // stands, then mapped to the source channel and counted from 1 for the row.
            if (std::find(g.columns.begin(), g.columns.end(), r.channel) != g.columns.end())
                map.add({g.name, columns_[r.channel] + 1, in_files(r.first_sample),
                         in_files(r.first_sample + r.samples) - in_files(r.first_sample), r.frame, r.dif_sequence,
                         conceal_method_name(r.method)});
        });
}

std::string SegmentWriter::method_note() const {
    const ConcealMethod m = concealer_ ? concealer_->method() : ConcealMethod::interpolate;
    // Interpolation is the default and goes without mention, as does a segment without a
    // concealer.
    return m == ConcealMethod::interpolate ? "" : fmt::format(" (--conceal {})", conceal_method_name(m));
}

// Converts a position in the source's samples to one in the files, rounded to the nearest. With
// 48000 samples held and 44100 as target, 640 becomes 588. Where the length did not change, or
// nothing was held, the position is returned as it is, which also avoids a division by zero.
uint64_t SegmentWriter::in_files(uint64_t sample) const {
    if (held_ == 0 || held_ == target_) return sample;
    return (sample * target_ + held_ / 2) / held_;
}

// The last stage, called by the resampler with all columns interleaved.
void SegmentWriter::write(const int16_t *pcm, size_t frames) {
    const unsigned n = unsigned(columns_.size());
    for (Group &g : groups_) {
        if (g.columns.size() == n) {
            g.file->write(pcm, frames);
            continue;
        }
        // Picks by position within columns_, not by source channel, into the group's own buffer.
        g.file->write(pick_columns(pcm, frames, n, g.columns, g.buffer), frames);
    }
}

}  // namespace dvaudio
