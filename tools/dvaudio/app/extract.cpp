#include "app/extract.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <mutex>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "zr_demux_dv.h"
#include "app/pipeline.h"
#include "app/report.h"
#include "core/errors.h"
#include "core/files.h"
#include "decode/decode.h"
#include "decode/emphasis.h"
#include "sink/conceal_map.h"
#include "sink/outputs.h"
#include "source/container.h"
#include "source/open.h"
#include "timeline/cadence.h"
#include "timeline/conceal.h"
#include "timeline/damage.h"
#include "timeline/deemphasis.h"
#include "timeline/recordings.h"
#include "timeline/resample.h"
#include "sink/bext.h"

namespace dvaudio {

std::vector<unsigned> parse_channels(const std::string &text) {
    if (text.empty()) throw std::invalid_argument("an empty list");
    std::vector<unsigned> out;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        const size_t dash = item.find('-');
        unsigned a = 0, b = 0;
        try {
            size_t used = 0;
            a = unsigned(std::stoul(item.substr(0, dash), &used));
            if (used != (dash == std::string::npos ? item.size() : dash)) throw std::invalid_argument(item);
            b = a;
            if (dash != std::string::npos) {
                const std::string rest = item.substr(dash + 1);
                b = unsigned(std::stoul(rest, &used));
                if (used != rest.size()) throw std::invalid_argument(item);
            }
        } catch (const std::exception &) {
            throw std::invalid_argument("'" + item + "'");
        }
        if (a == 0 || b < a || b > 16) throw std::invalid_argument("'" + item + "'");
        for (unsigned c = a; c <= b; ++c) {
            if (std::find(out.begin(), out.end(), c) != out.end())
                throw std::invalid_argument("channel " + std::to_string(c) + " twice");
            out.push_back(c);
        }
        at = comma + 1;
    }
    return out;
}

namespace {

std::string config_text(const Config &c, unsigned channels) {
    return dvaudio::config_text(c.dsf, c.rate, c.bits, channels);
}

std::string channels_list(const std::vector<unsigned> &ks) {
    std::string s;
    for (unsigned k : ks) s += (s.empty() ? "" : ", ") + std::to_string(k + 1);
    return s;
}

// Which channels of a configuration go into which files.
struct Layout {
    std::vector<std::vector<unsigned>> files;  // source channels (0-based) per file
    std::vector<std::string> suffixes;         // per file
    std::vector<unsigned> dropped;             // silent channels left out
    bool allsilent = false;                    // every channel silent: all kept
    std::string skip;                          // why nothing of it is written
};

Layout plan_layout(const Config &config, const ExtractOptions &o, const std::vector<bool> *nonsilent) {
    Layout l;
    const unsigned n = config.channels();
    std::vector<unsigned> chosen;
    if (o.channels.empty()) {
        for (unsigned k = 0; k < n; ++k) chosen.push_back(k);
    } else {
        for (unsigned c : o.channels) {
            if (c > n) {
                l.skip = fmt::format("the audio has {} channel{}; --channels asks for channel {}", n, n == 1 ? "" : "s", c);
                return l;
            }
            chosen.push_back(c - 1);
        }
    }
    // Files: one for all, one per pair of chosen channels, or one per channel.
    std::vector<std::vector<unsigned>> groups;
    if (o.split == FileSplit::pairs)
        for (size_t i = 0; i < chosen.size(); i += 2)
            groups.push_back(i + 1 < chosen.size() ? std::vector<unsigned>{chosen[i], chosen[i + 1]}
                                                   : std::vector<unsigned>{chosen[i]});
    else if (o.split == FileSplit::mono)
        for (unsigned k : chosen) groups.push_back({k});
    else
        groups.push_back(chosen);
    auto silent = [&](unsigned k) { return nonsilent && k < nonsilent->size() && !(*nonsilent)[k]; };
    std::vector<std::vector<unsigned>> kept;
    std::vector<size_t> keptindex;
    if (o.dropsilent) {
        for (size_t g = 0; g < groups.size(); ++g) {
            if (o.split == FileSplit::none) {
                // One file: leave out each silent channel.
                std::vector<unsigned> live;
                for (unsigned k : groups[g]) (silent(k) ? l.dropped : live).push_back(k);
                if (!live.empty()) kept.push_back(live), keptindex.push_back(g);
            } else if (std::all_of(groups[g].begin(), groups[g].end(), silent)) {
                // A pair (or a mono file) is dropped whole or kept whole.
                l.dropped.insert(l.dropped.end(), groups[g].begin(), groups[g].end());
            } else {
                kept.push_back(groups[g]), keptindex.push_back(g);
            }
        }
        if (kept.empty()) {
            l.allsilent = true;
            l.dropped.clear();
            kept = groups;
            keptindex.clear();
            for (size_t g = 0; g < groups.size(); ++g) keptindex.push_back(g);
        }
    } else {
        kept = groups;
        for (size_t g = 0; g < groups.size(); ++g) keptindex.push_back(g);
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        l.files.push_back(kept[i]);
        if (o.split == FileSplit::pairs) l.suffixes.push_back(fmt::format(".pair{}", keptindex[i] + 1));
        else if (o.split == FileSplit::mono) l.suffixes.push_back(fmt::format(".ch{}", kept[i][0] + 1));
        else l.suffixes.push_back("");
    }
    return l;
}

// The kind of file the outputs are: FLAC by the target's extension, else
// WAV, or RF64 when asked for.
Container file_container(const OutputTarget &target, const ExtractOptions &o) {
    if (target.container == Container::flac) return Container::flac;
    return o.rf64 ? Container::rf64 : Container::wav;
}

// Channels `take` of `frames` interleaved sample frames of `width`
// channels, into `out`.
const int16_t *pick_columns(const int16_t *pcm, size_t frames, size_t width, const std::vector<unsigned> &take,
                            std::vector<int16_t> &out) {
    const size_t w = take.size();
    out.resize(frames * w);
    for (size_t f = 0; f < frames; ++f)
        for (size_t k = 0; k < w; ++k) out[f * w + k] = pcm[f * width + take[k]];
    return out.data();
}

// Per source channel of a segment: what was wrong with its samples.
struct ChannelStats {
    uint64_t errors = 0, damaged = 0;
    std::optional<uint64_t> first_frame;
};

// Where a file's audio comes from, for its Broadcast WAV chunk or FLAC
// comments.
struct Stamp {
    std::string input;
    uint64_t first_frame = 0, last_frame = 0;
    FrameMeta first;  // of the first frame
    std::optional<std::pair<uint64_t, Timecode>> timecode;  // the first known, at its frame
    unsigned part = 0;  // the recording's number, when recordings are split
    std::string now_date, now_time;  // --origination-now
};

BextFields bext_fields(const Stamp &s, const Config &c, unsigned channels) {
    BextFields f;
    std::string when;
    if (s.first.date) when += fmt::format(" {}", format_date(*s.first.date));
    if (s.first.time) when += fmt::format(" {}", format_time(*s.first.time));
    f.description = fmt::format("Audio of {}, DV frames {}-{}{}{}{}", s.input, s.first_frame, s.last_frame,
                                s.part ? fmt::format(", recording {}", s.part) : "",
                                when.empty() ? "" : ", recorded" + when,
                                s.timecode ? ", timecode " + format_timecode(s.timecode->second) : "");
    f.originator_reference = fmt::format("{}#{}", input_stem(s.input).substr(0, 20), s.first_frame);
    f.origination_date = s.first.date ? format_date(*s.first.date) : s.now_date;
    f.origination_time = s.first.time ? format_time(*s.first.time) : s.now_time;
    if (s.timecode) {
        // The first sample's place since midnight: the timecode's, less the
        // frames before the first that carries one.
        const uint64_t at = time_reference_samples(s.timecode->second, c.dsf, uint32_t(c.rate));
        const uint64_t before = uint64_t(std::llround(double(s.timecode->first - s.first_frame) * c.rate /
                                                      frame_rate(c.dsf)));
        f.time_reference = at >= before ? at - before : at;
    }
    f.coding_history = coding_history_line(uint32_t(c.rate), uint32_t(c.bits), channels,
                                           fmt::format("DV {}", system_name(c.dsf))) +
                       "\n" +
                       coding_history_line(uint32_t(c.rate), 16, channels, "dvaudio " DVAUDIO_VERSION);
    return f;
}

// One configuration run (or recording) of the input and the files it
// writes.
class Segment {
public:
    using Namer = std::function<std::string(const std::string &suffix)>;
    Segment(const Config &config, Layout layout, uint64_t first, const Namer &name, Stamp stamp,
            const OutputTarget &target, const ExtractOptions &o, OutputSet &outputs)
        : config_(config), layout_(std::move(layout)), first_(first), last_(first), stamp_(std::move(stamp)),
          bext_(o.bext), lock_sync_(o.lock_sync), out_rate_(o.rate ? o.rate : uint32_t(config.rate)) {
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
            format.container = file_container(target, o);
            format.channels = unsigned(g.columns.size());
            format.rate = out_rate_;
            if (bext_) {
                const BextFields f = bext_fields(stamp_, config_, format.channels);
                format.extra_chunks = bext_chunk(f);
                format.comments = vorbis_comments(f);
            }
            g.file = &outputs.open(g.name, format, o.inputs);
            groups_.push_back(std::move(g));
        }
        const unsigned n = unsigned(columns_.size());
        all_columns_ = n == config.channels();
        for (unsigned i = 0; all_columns_ && i < n; ++i) all_columns_ = columns_[i] == i;
        stats_.resize(n);
        resampler_ = std::make_unique<RunResampler>(n, o.lock_sync || out_rate_ != uint32_t(config.rate),
                                                    [this](const int16_t *pcm, size_t frames) { write(pcm, frames); });
        concealer_ = std::make_unique<Concealer>(n, error_code(config.bits), uint32_t(config.rate), o.conceal,
                                                 [this](const int16_t *pcm, size_t frames) {
                                                     resampler_->push(pcm, frames);
                                                 });
        concealer_->set_locator([this](unsigned c, uint64_t at) -> std::optional<uint32_t> {
            return dif_sequence_of(config_, columns_[c], uint32_t(at));
        });
        deemphasis_ = std::make_unique<DeEmphasis>(
            config.rate, n, false, [this](const int16_t *pcm, size_t frames) { concealer_->push(pcm, frames); },
            error_code(config.bits));
        cadence_ = std::make_unique<Cadence>(config.dsf, config.rate, n,
                                             [this](const int16_t *pcm, uint32_t count, bool) {
                                                 // The frames come out in the order they went in.
                                                 concealer_->frame(order_.front().first);
                                                 deemphasis_->set_active(order_.front().second);
                                                 order_.pop_front();
                                                 deemphasis_->push(pcm, count);
                                             });
    }
    bool skipped() const { return !layout_.skip.empty(); }
    const Config &config() const { return config_; }
    const Layout &layout() const { return layout_; }
    uint64_t first() const { return first_; }
    uint64_t last() const { return last_; }
    std::string first_name() const { return groups_.empty() ? "" : groups_.front().name; }

    // emphasis: the frame's audio was recorded with 50/15 us emphasis, to be
    // undone (--de-emphasis).
    void audio(uint64_t index, const DecodedFrame &d, bool emphasis = false) {
        last_ = index;
        note(index, d.meta);
        if (skipped()) return;
        order_.emplace_back(index, emphasis);
        unlocked_ |= !d.locked;
        ++placed_;
        const unsigned all = d.config.channels(), n = unsigned(columns_.size());
        for (unsigned i = 0; i < n; ++i) {
            const unsigned k = columns_[i];
            ChannelStats &s = stats_[i];
            s.errors += d.errors[k];
            s.damaged += d.damaged[k];
            if ((d.errors[k] || d.damaged[k]) && !s.first_frame) s.first_frame = index;
        }
        cadence_->audio(all_columns_ ? d.pcm.data() : pick_columns(d.pcm.data(), d.count, all, columns_, picked_),
                        d.count);
    }
    void missing(uint64_t index, const FrameMeta *meta) {
        last_ = std::max(last_, index);
        if (meta) note(index, *meta);
        if (skipped()) return;
        order_.emplace_back(index, false);
        ++placed_;
        cadence_->missing();
    }
    void finish() {
        if (skipped()) return;
        cadence_->finish();
        concealer_->finish();
        // --lock-sync: unlocked audio to exactly the nominal count of its
        // frames; --rate: to the rate asked for.
        resampler_->finish([this](uint64_t held) {
            const uint64_t locked = lock_sync_ && unlocked_ ? nominal_samples(config_.dsf, uint64_t(config_.rate), placed_)
                                                           : held;
            const uint64_t target = (locked * out_rate_ + uint64_t(config_.rate) / 2) / uint64_t(config_.rate);
            if (locked != held) resampled_.push_back(lock_history_note(held, locked));
            if (out_rate_ != uint32_t(config_.rate))
                resampled_.push_back(rate_history_note(uint32_t(config_.rate), out_rate_));
            return target;
        });
        stamp_.last_frame = last_;
        for (Group &g : groups_) {
            if (bext_) {
                const BextFields f = bext_fields(stamp_, config_, unsigned(g.columns.size()));
                g.file->set_metadata(bext_chunk(f), vorbis_comments(f));
            }
            g.file->finish();
            g.frames = g.file->frames();
            g.file = nullptr;  // owned by the OutputSet
        }
    }
    bool dropouts() const {
        for (const ChannelStats &s : stats_)
            if (s.errors || s.damaged) return true;
        return false;
    }
    // One note per file with dropouts, naming its source channels and input
    // frame numbers.
    void dropout_notes(bool raw, std::vector<std::string> &notes) const {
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
                                        raw ? "left as they are (--raw)"
                                            : fmt::format("concealed in {} runs{}", runs, method_note()),
                                        channel_name(config_, firstch), *first));
        }
    }
    // The concealment map's rows of this segment's files.
    void conceal_rows(std::vector<ConcealMapRow> &rows) const {
        if (!concealer_) return;
        for (const Group &g : groups_)
            for (const ConcealedRun &r : concealer_->concealed_runs())
                if (std::find(g.columns.begin(), g.columns.end(), r.channel) != g.columns.end())
                    rows.push_back({g.name, columns_[r.channel] + 1, r.first_sample, r.samples, r.frame,
                                    r.dif_sequence, conceal_method_name(r.method)});
    }
    std::string method_note() const {
        const ConcealMethod m = concealer_ ? concealer_->method() : ConcealMethod::interpolate;
        return m == ConcealMethod::interpolate ? "" : fmt::format(" (--conceal {})", conceal_method_name(m));
    }
    void written_notes(std::vector<std::string> &notes) const {
        for (const Group &g : groups_)
            notes.push_back(fmt::format("wrote {}: {}, {:.3f} s", g.name, config_text(config_, unsigned(g.columns.size())),
                                        double(g.frames) / out_rate_));
        for (const std::string &r : resampled_) notes.push_back(fmt::format("{}: {}", first_name(), r));
    }

private:
    void note(uint64_t index, const FrameMeta &meta) {
        if (!stamp_.timecode && meta.timecode) stamp_.timecode.emplace(index, *meta.timecode);
    }
    struct Group {
        std::vector<unsigned> columns;  // indices into columns_
        std::string name;
        AudioFile *file = nullptr;
        uint64_t frames = 0;
        std::vector<int16_t> buffer;
    };
    void write(const int16_t *pcm, size_t frames) {
        const unsigned n = unsigned(columns_.size());
        for (Group &g : groups_) {
            if (g.columns.size() == n) {
                g.file->write(pcm, frames);
                continue;
            }
            g.file->write(pick_columns(pcm, frames, n, g.columns, g.buffer), frames);
        }
    }
    Config config_;
    Layout layout_;
    uint64_t first_, last_;
    std::vector<unsigned> columns_;  // source channels taken, in file order
    bool all_columns_ = false;       // columns_ is every channel in order
    std::vector<Group> groups_;
    std::vector<ChannelStats> stats_;
    std::vector<int16_t> picked_;
    std::unique_ptr<Concealer> concealer_;
    std::unique_ptr<DeEmphasis> deemphasis_;
    std::unique_ptr<Cadence> cadence_;
    std::deque<std::pair<uint64_t, bool>> order_;  // frames in the cadence: index, to be de-emphasised
    Stamp stamp_;
    bool bext_;
    bool lock_sync_;
    uint32_t out_rate_;
    bool unlocked_ = false;  // a frame of the run is unlocked
    uint64_t placed_ = 0;    // frames placed in the run
    std::unique_ptr<RunResampler> resampler_;
    std::vector<std::string> resampled_;  // what resampling did, for the notes
};

// Which channels of each configuration run carry anything but zeros, for
// --drop-silent: a first pass over the input.
std::vector<std::vector<bool>> find_nonsilent(const std::string &path, Pool &pool) {
    std::vector<std::vector<bool>> runs;
    std::optional<Config> current;
    std::unique_ptr<ByteSource> bytes = open_input(path);
    std::unique_ptr<FrameSource> source = open_frame_source(*bytes);
    PipelineEvents events;
    events.frame = [&](uint64_t, const Frame &, const DecodedFrame &d) {
        if (d.kind != FrameKind::audio) return;
        if (!current || !(*current == d.config)) {
            current = d.config;
            runs.emplace_back(d.config.channels(), false);
        }
        auto &nonzero = runs.back();
        const unsigned ch = d.config.channels();
        for (size_t i = 0; i < d.pcm.size(); ++i)
            if (d.pcm[i]) nonzero[i % ch] = true;
    };
    DecodeOptions options;
    options.conceal = false;
    run_pipeline(*source, pool, options, events, nullptr);
    return runs;
}

// Writes a container's PCM track to the target, as 16-bit PCM.
std::string write_track(ByteSource &bytes, const PcmTrack &track, const OutputTarget &target, const ExtractOptions &o,
                        OutputSet &outputs) {
    AudioFormat format;
    format.container = file_container(target, o);
    format.channels = track.channels;
    format.rate = track.rate;
    const std::string name = target.name_template.empty() ? target.name() : target.name(".track");
    AudioFile &file = outputs.open(name, format, o.inputs);
    PcmReader reader(bytes, track);
    std::vector<int16_t> buf(size_t(track.channels) * 65536);
    for (size_t got; (got = reader.read(buf.data(), 65536)) > 0;) file.write(buf.data(), got);
    file.finish();
    return fmt::format("wrote {}: the container's PCM track {} ({} Hz, {} channels), {:.3f} s", name, track.name,
                       track.rate, track.channels, double(file.frames()) / track.rate);
}

// The DV frames' audio against a container track, frame by frame.
class Comparison {
public:
    Comparison(ByteSource &bytes, const PcmTrack &track) : reader_(bytes, track), track_(track) {}
    void frame(uint64_t index, const DecodedFrame &d) {
        if (stopped_) return;
        if (d.kind != FrameKind::audio) {
            stop(index, "a frame without audio; the two cannot be kept in step after it");
            return;
        }
        const unsigned ch = d.config.channels();
        if (ch != track_.channels || uint32_t(d.config.rate) != track_.rate) {
            stop(index, fmt::format("the DV audio is {} Hz, {} channels; the track {} Hz, {} channels", d.config.rate,
                                    ch, track_.rate, track_.channels));
            return;
        }
        buf_.resize(size_t(d.count) * ch);
        const size_t got = reader_.read(buf_.data(), d.count);
        for (size_t i = 0; i < got * ch; ++i)
            if (buf_[i] != d.pcm[i]) {
                if (!first_) first_ = {index, samples_ + i / ch};
                ++differ_;
            }
        samples_ += got;
        compared_ = index + 1;
        if (got < d.count) stop(index, "the track ends here");
    }
    std::string text() const {
        std::string s = differ_ == 0 ? fmt::format("the DV audio and the container's PCM track {} agree sample for sample "
                                                   "over {} sample frames (frames 0-{})",
                                                   track_.name, samples_, compared_ ? compared_ - 1 : 0)
                                     : fmt::format("the DV audio and the container's PCM track {} differ: {} samples "
                                                   "of {} sample frames, the first at sample frame {} (frame {})",
                                                   track_.name, differ_, samples_, first_->second, first_->first);
        if (stopped_) s += fmt::format("; compared up to frame {}: {}", stop_frame_, why_);
        return s;
    }
    bool agree() const { return differ_ == 0 && !stopped_; }

private:
    void stop(uint64_t index, std::string why) {
        stopped_ = true;
        stop_frame_ = index;
        why_ = std::move(why);
    }
    PcmReader reader_;
    PcmTrack track_;
    std::vector<int16_t> buf_;
    uint64_t samples_ = 0, differ_ = 0, compared_ = 0, stop_frame_ = 0;
    std::optional<std::pair<uint64_t, uint64_t>> first_;
    bool stopped_ = false;
    std::string why_;
};

}  // namespace

InputResult run_extract(const std::string &path, const OutputTarget &target, const ExtractOptions &o, Pool &pool,
                        Console &console) {
    InputResult result;
    OutputSet outputs(o.force);
    std::vector<std::unique_ptr<Segment>> segments;
    DamageLog damage(o.verbose);
    NoteRuns nonconformant;
    NoteRuns emphasised;  // frames recorded with emphasis, by its time constant
    std::vector<Skipped> skipped;
    std::vector<std::string> changes;
    // Frames without audio not yet placed: before the first configuration,
    // or of another system than the current one (they go to the next
    // configuration, whose cadence they share).
    struct Pending {
        uint64_t index;
        std::optional<uint8_t> dsf;
        FrameMeta meta;
    };
    std::deque<Pending> pending;
    RecordingLog recordings(o.split_gap);
    std::optional<Config> last_config;
    bool split_pending = false;  // a recording starts at the next frame placed
    uint64_t frames = 0;
    size_t written_segments = 0;
    std::string report_note;
    std::pair<bool, std::string> compare_note{false, ""};
    bool compare_agree = true;
    auto fail = [&](int code, const std::string &message) {
        outputs.discard();
        result.exit = code;
        result.notes.clear();
        result.errors.push_back(message);
        return result;
    };
    try {
        std::vector<std::vector<bool>> nonsilent;
        if (o.dropsilent) {
            if (path == "-") throw InputError("--drop-silent reads the input twice; standard input cannot be");
            nonsilent = find_nonsilent(path, pool);
        }
        std::unique_ptr<ByteSource> bytes = open_input(path);
        // A file is indexed once, for its frames and its PCM tracks; a pipe
        // has no PCM tracks (a container on it is refused when it is read).
        std::vector<PcmTrack> tracks;
        std::unique_ptr<FrameSource> source = bytes->seekable() ? open_frame_source(*bytes, &tracks) : nullptr;
        if (o.audio_from != AudioFrom::dif && tracks.empty())
            throw InputError("the input has no container PCM track (--audio-from)");
        if (o.audio_from == AudioFrom::container) {
            result.notes.push_back(write_track(*bytes, tracks[0], target, o, outputs));
            outputs.commit();
            return result;
        }
        std::unique_ptr<Comparison> comparison;
        if (o.audio_from == AudioFrom::compare) comparison = std::make_unique<Comparison>(*bytes, tracks[0]);
        if (!source) source = open_frame_source(*bytes);
        std::unique_ptr<ReportWriter> report;
        if (o.report) {
            std::string stem = target.stem;
            if (target.to_stdout || stem.empty()) {
                const std::string folder = folder_of(target.name_template);
                stem = folder.empty() || target.to_stdout ? input_stem(path) : join_path(folder, input_stem(path));
            }
            report = std::make_unique<ReportWriter>(path, stem, source->description(), bytes->size(), o.split_gap,
                                                    outputs, o.inputs);
        }
        size_t run = 0;  // configuration runs seen
        auto place_pending = [&](Segment &s, bool all) {
            while (!pending.empty()) {
                const Pending &p = pending.front();
                if (!all && p.dsf && *p.dsf != s.config().dsf) break;
                s.missing(p.index, &p.meta);
                pending.pop_front();
            }
        };
        PipelineEvents events;
        events.skipped = [&](const Skipped &s) {
            if (o.strict)
                throw StrictError(fmt::format("skipped {} bytes at offset {}: {}", s.bytes, s.offset, s.why));
            skipped.push_back(s);
        };
        auto name_of = [&](const std::string &suffix, const FrameMeta &meta,
                           size_t part) -> std::string {
            if (target.name_template.empty())
                return target.name((part > 1 ? fmt::format(".{}", part) : std::string()) + suffix);
            NameFields fields;
            fields.recdate = meta.date;
            fields.rectime = meta.time;
            fields.tc = meta.timecode;
            fields.part = unsigned(part);
            fields.name = input_stem(path);
            const std::string name = expand_name_template(target.name_template, fields) + suffix + target.ext;
            static std::mutex lock;
            std::lock_guard l(lock);
            return o.names ? o.names->allocate(name) : name;
        };
        events.frame = [&](uint64_t i, const Frame &f, const DecodedFrame &d) {
            frames = i + 1;
            if (report) report->frame(i, f, d);
            if (comparison) comparison->frame(i, d);
            const bool audio = d.kind == FrameKind::audio;
            const bool config_changed = audio && last_config && !(*last_config == d.config);
            const Split split = recordings.feed(i, d.meta, d.dsf, config_changed);
            if (o.split_recordings && split.starts && !segments.empty()) split_pending = true;
            if (!audio) {
                const char *kind = d.kind == FrameKind::refused ? "refused" : "no audio";
                if (o.strict) throw StrictError(fmt::format("frame {}: {}: {}", i, kind, d.reason));
                damage.add(i, kind, d.rc, d.reason);
                Segment *s = segments.empty() ? nullptr : segments.back().get();
                if (s && pending.empty() && !split_pending && (!d.dsf_known || d.dsf == s->config().dsf))
                    s->missing(i, &d.meta);
                else
                    pending.push_back({i, d.dsf_known ? std::optional<uint8_t>(d.dsf) : std::nullopt, d.meta});
                return;
            }
            last_config = d.config;
            if (!d.silenced.empty()) {
                if (o.strict) throw StrictError(fmt::format("frame {}: refused: {}", i, d.silenced));
                damage.add(i, "refused", DV_ERR_FORMAT, d.silenced);
            }
            if (!d.nonconformant.empty()) {
                if (o.strict)
                    throw StrictError(fmt::format("frame {}: the audio packs break {}", i, d.nonconformant));
                nonconformant.add(i, d.nonconformant);
            }
            if (o.strict && d.dropouts())
                throw StrictError(fmt::format("frame {}: error-coded samples (dropouts) or damaged audio blocks", i));
            const bool newconfig = segments.empty() || !(segments.back()->config() == d.config);
            if (newconfig || split_pending) {
                split_pending = false;
                Layout layout;
                if (newconfig) {
                    layout = plan_layout(d.config, o, o.dropsilent && run < nonsilent.size() ? &nonsilent[run] : nullptr);
                    ++run;
                } else {
                    layout = segments.back()->layout();
                }
                if (!segments.empty()) segments.back()->finish();
                const bool writes = layout.skip.empty();
                if (writes && target.to_stdout && written_segments > 0)
                    throw OutputError(fmt::format("frame {}: the audio changes to {}; standard output holds one "
                                                  "configuration (write to files instead)",
                                                  i, config_text(d.config, d.config.channels())));
                const uint64_t first = pending.empty() ? i : pending.front().index;
                const FrameMeta &firstmeta = pending.empty() ? d.meta : pending.front().meta;
                Stamp stamp;
                stamp.input = path;
                stamp.first_frame = first;
                stamp.first = firstmeta;
                stamp.part = o.split_recordings ? unsigned(written_segments + 1) : 0;
                if (o.origination_now) {
                    const std::time_t now = std::time(nullptr);
                    std::tm tm{};
                    ::localtime_r(&now, &tm);
                    stamp.now_date = fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
                    stamp.now_time = fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
                }
                const size_t part = written_segments + 1;
                segments.push_back(std::make_unique<Segment>(
                    d.config, std::move(layout), first,
                    [&](const std::string &suffix) { return name_of(suffix, firstmeta, part); }, std::move(stamp),
                    target, o, outputs));
                Segment &s = *segments.back();
                if (writes) {
                    if (written_segments > 0) {
                        if (newconfig)
                            changes.push_back(fmt::format("frame {}: audio changes to {}; new file {}", first,
                                                          config_text(d.config, d.config.channels()), s.first_name()));
                        else
                            changes.push_back(fmt::format("frame {}: a new recording starts ({}); new file {}", first,
                                                          split_reason_name(recordings.recordings().back().reason),
                                                          s.first_name()));
                    }
                    ++written_segments;
                }
                place_pending(s, true);
            }
            if (!pending.empty()) place_pending(*segments.back(), true);
            const std::optional<Emphasis> emphasis = read_emphasis(f.data, f.length);
            if (emphasis && emphasis->on) emphasised.add(i, emphasis_text(*emphasis));
            segments.back()->audio(i, d, o.de_emphasis && emphasis && emphasis->on && emphasis->fifty_fifteen);
        };
        run_reading(console, *bytes, *source, pool, DecodeOptions{!o.raw, o.report, o.conform}, events);
        if (!segments.empty()) {
            place_pending(*segments.back(), true);
            segments.back()->finish();
        }
        if (written_segments == 0 && !tracks.empty() && frames > 0) {
            // The DV frames carry no audio (an edited movie keeps its sound
            // in a track of its own): the container's track instead.
            bool none = true;
            for (const DamageRun &r : damage.runs())
                for (const DamageReason &x : r.reasons) none &= x.kind == "no audio";
            if (none) {
                result.notes.push_back("the DV frames carry no audio; " + write_track(*bytes, tracks[0], target, o, outputs));
                outputs.commit();
                return result;
            }
        }
        if (written_segments == 0) {
            if (frames == 0) return fail(EXIT_INPUT, "no DV frames found");
            for (const auto &s : segments)
                if (s->skipped()) return fail(EXIT_INPUT, s->layout().skip);
            bool refused = damage.frames() == frames;
            for (const DamageRun &r : damage.runs())
                for (const DamageReason &x : r.reasons) refused &= x.kind == "refused";
            if (refused && !damage.runs().empty())
                return fail(EXIT_INPUT, fmt::format("every frame was refused ({})", damage_text(damage.runs().front())));
            return fail(EXIT_INPUT, "no audio in any frame");
        }
        if (!o.conceal_map.empty()) {
            std::vector<ConcealMapRow> rows;
            for (const auto &s : segments) s->conceal_rows(rows);
            write_conceal_map(outputs, o.conceal_map, o.inputs, rows);
        }
        if (report) report->finish();
        if (comparison) {
            compare_note = {true, comparison->text()};
            compare_agree = comparison->agree();
        }
        outputs.commit();
        if (report)
            report_note = fmt::format("report: {}; wrote {}, {}, {}", report->report().verdict, report->files()[0],
                                      report->files()[1], report->files()[2]);
    } catch (const std::exception &e) {
        const int code = exit_code_of(e);
        return fail(code, e.what() + std::string(code == EXIT_STRICT ? " (--strict: no output written)"
                                                                     : "; no output written"));
    }

    bool damaged = !skipped.empty() || damage.frames() > 0;
    for (const Skipped &s : skipped)
        result.notes.push_back(fmt::format("skipped {} bytes at offset {}: {}", s.bytes, s.offset, s.why));
    for (const DamageRun &r : damage.runs()) result.notes.push_back(damage_text(r) + "; filled with silence");
    for (const std::string &line : damage.frame_lines()) result.notes.push_back(line);
    for (const NoteRun &r : nonconformant.runs())
        result.notes.push_back(fmt::format("{}: decoded although the audio packs break {} (--conform: refuse them)",
                                           frames_text(r.first, r.last), r.text));
    for (const NoteRun &r : emphasised.runs())
        result.notes.push_back(fmt::format("{}: recorded with emphasis {}; {}", frames_text(r.first, r.last), r.text,
                                           !o.de_emphasis ? "left as it is (--de-emphasis undoes it)"
                                           : r.text.find("50/15") != std::string::npos
                                               ? "de-emphasised (--de-emphasis)"
                                               : "left as it is (no de-emphasis for this time constant)"));
    result.notes.insert(result.notes.end(), changes.begin(), changes.end());
    for (const auto &s : segments) {
        const std::string where = fmt::format("{} ({})", frames_text(s->first(), s->last()),
                                              config_text(s->config(), s->config().channels()));
        if (s->skipped()) {
            result.notes.push_back(fmt::format("{}: not written: {}", where, s->layout().skip));
            continue;
        }
        if (s->layout().allsilent)
            result.notes.push_back(fmt::format("{}: every channel is silent; all are kept", where));
        else if (!s->layout().dropped.empty())
            result.notes.push_back(fmt::format("{}: left out silent channel{} {} (--drop-silent)", where,
                                               s->layout().dropped.size() == 1 ? "" : "s",
                                               channels_list(s->layout().dropped)));
        s->dropout_notes(o.raw, result.notes);
        damaged |= s->dropouts();
        s->written_notes(result.notes);
    }
    if (!report_note.empty()) result.notes.push_back(report_note);
    if (compare_note.first) {
        result.notes.push_back(compare_note.second);
        damaged |= !compare_agree;
    }
    result.exit = damaged ? EXIT_CONCEALED : EXIT_OK;
    return result;
}

}  // namespace dvaudio
