/*
 * Turns one DV input into either a JSON description (run_info, printed by info_text) or audio
 * files (run_extract). Both go through scan(), which decodes batches of frames in parallel and
 * hands them to a callback in stream order, so the callbacks need no locks. A change of audio
 * configuration starts a new segment; frames without audio do not. In an extraction the samples
 * pass through a Segment's Cadence and Concealer to files of an OutputSet, committed only after
 * the whole input has gone through. Failures while scanning come back as an exit code and a
 * message in JobResult.
 */
#include "job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "decode.h"
#include "dv_internal.h"
#include "framereader.h"
#include "output.h"
#include "timeline.h"

namespace dvaudio {

namespace {

// The input cannot be used: run_extract turns this into EXIT_INPUT, with the text as the message.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Thrown under the strict option at the first thing that would otherwise only be reported. It has
// a type of its own so that run_extract can return EXIT_STRICT for it.
struct StrictError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Owns the descriptor of the input for the length of one scan(). The FrameReader there borrows it,
// so the Input has to be declared first and destroyed last.
class Input {
public:
    explicit Input(const std::string &path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY);
        if (fd_ < 0) throw InputError(std::strerror(errno));
        struct stat st;
        // A constructor that throws gets no destructor call, so the descriptor is closed by hand
        // before the throw.
        if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd_);
            throw InputError("is a directory");
        }
        // Only a regular file has a size known in advance; anything else counts as 0, for which
        // Progress shows 0 percent and no time left.
        size_ = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~Input() { ::close(fd_); }
    int fd() const { return fd_; }
    uint64_t size() const { return size_; }

private:
    std::string path_;
    int fd_;
    uint64_t size_ = 0;
};

// Progress on stderr: percent, frames, speed, time left.
class Progress {
public:
    Progress(bool on, std::string name, uint64_t total) : on_(on), name_(std::move(name)), total_(total) {
        start_ = last_ = std::chrono::steady_clock::now();
    }
    ~Progress() {
        // Erases the line only if one was drawn. This also runs when an exception leaves scan(),
        // so that an error message starts on a clean line.
        if (on_ && shown_) std::fprintf(stderr, "\r\033[K");
    }
    void update(uint64_t done, uint64_t frames) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        // At most five redraws a second. A file done within the first 200 ms draws nothing at all.
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        shown_ = true;
        const double secs = std::chrono::duration<double>(now - start_).count();
        const double fps = secs > 0 ? double(frames) / secs : 0;
        const double pct = total_ ? 100.0 * double(done) / double(total_) : 0;
        // Assumes that the rest goes at the average speed so far: a quarter done after 10 s leaves
        // 10 * 75 / 25 = 30 s. The test keeps zero bytes done from dividing and a file that grew
        // from wrapping below zero.
        const double left = done && total_ > done ? secs * double(total_ - done) / double(done) : 0;
        std::fprintf(stderr, "\r\033[K%s: %5.1f%%  %llu frames  %.0f frames/s  %d:%02d left",
                     name_.c_str(), pct, (unsigned long long)frames, fps, int(left) / 60,
                     int(left) % 60);
    }

private:
    bool on_, shown_ = false;
    std::string name_;
    uint64_t total_;
    std::chrono::steady_clock::time_point start_, last_;
};

// Elapsed time of a frame number as h:mm:ss.mmm, not the timecode recorded on the tape. At 25
// frames a second frame 93000 is 3720 s, which gives 1:02:00.000.
std::string timecode(uint64_t frame, uint8_t dsf) {
    const double t = double(frame) / frame_rate(dsf);
    const int h = int(t / 3600), m = int(t / 60) % 60;
    return fmt::format("{}:{:02d}:{:06.3f}", h, m, t - 3600.0 * h - 60.0 * m);
}

std::string frames_text(uint64_t first, uint64_t last) {
    return first == last ? fmt::format("frame {}", first) : fmt::format("frames {}-{}", first, last);
}

std::string config_text(const Config &c, unsigned channels) {
    return fmt::format("{} {} Hz {}-bit, {} channel{}", system_name(c.dsf), c.rate, c.bits,
                       channels, channels == 1 ? "" : "s");
}

// Runs of frames that were refused or carried no audio, one reason each.
struct DamageRun {
    // Both ends are included, so a single frame has first equal to last.
    uint64_t first, last;
    FrameKind kind;
    int32_t rc;
    std::string reason;
};

// Extends the last run when this frame follows it directly with the same kind and reason, else
// starts a new one. Frames must come in rising order, since only the last run is looked at; a run
// keeps the rc of its first frame.
void add_damage(std::vector<DamageRun> &runs, uint64_t frame, const DecodedFrame &d) {
    if (!runs.empty() && runs.back().last + 1 == frame && runs.back().kind == d.kind &&
        runs.back().reason == d.reason) {
        runs.back().last = frame;
        return;
    }
    runs.push_back({frame, frame, d.kind, d.rc, d.reason});
}

std::string damage_text(const DamageRun &r) {
    return fmt::format("{}: {}: {}", frames_text(r.first, r.last),
                       r.kind == FrameKind::refused ? "refused" : "no audio", r.reason);
}

// Walks every frame of a file through the library: batches of frames read
// into one buffer are decoded on `threads` threads, then handed to on() one
// by one in stream order.
template <class OnFrame>
void scan(const std::string &path, bool progress, unsigned threads, std::vector<Skipped> &skipped,
          OnFrame on) {
    Input in(path);
    // A 32 MiB window holds about 279 frames of 120000 bytes, so the window and not the limit of
    // 512 usually ends a batch of such frames.
    FrameReader reader(in.fd(), 32u << 20);
    Progress bar(progress, path, in.size());
    std::vector<Frame> frames;
    std::vector<DecodedFrame> decoded;
    uint64_t index = 0;
    for (;;) {
        // The frames point into the reader's window and hold only until the next call, so a batch
        // must be decoded and handed on before the loop comes round.
        reader.next_batch(frames, 512);
        if (frames.empty()) break;
        // Grows but does not shrink, so that the sample buffers are used again from batch to
        // batch. Entries past frames.size() may be left from an earlier batch and must not be
        // read.
        if (decoded.size() < frames.size()) decoded.resize(frames.size());
        std::atomic<size_t> next{0};
        auto work = [&] {
            // Each thread takes the next free index from the shared counter and writes only the
            // decoded entry of that index, so the results need no lock and slow frames do not hold
            // up the other threads.
            for (size_t i; (i = next++) < frames.size();)
                decode_frame(frames[i].data, frames[i].length, decoded[i]);
        };
        std::vector<std::thread> pool;
        // One thread for every eight frames, up to the limit, less the calling thread, which works
        // too. With a limit of 8, 512 frames give min(8, 65) - 1 = 7 helpers and 5 frames give
        // none. threads must be at least 1, or the subtraction wraps.
        const size_t helpers = std::min<size_t>(threads, frames.size() / 8 + 1) - 1;
        for (size_t t = 0; t < helpers; ++t) pool.emplace_back(work);
        work();
        // All helpers have ended before on() is called, so a callback may throw without leaving a
        // running thread behind.
        for (std::thread &t : pool) t.join();
        // The index counts frames over the whole input, damaged ones included; skipped bytes do
        // not advance it.
        for (size_t i = 0; i < frames.size(); ++i) on(index++, frames[i], decoded[i]);
        bar.update(reader.position(), index);
    }
    // Set only at the end of the stream: a callback cannot see the skipped spans yet, and after an
    // exception the caller's list is unchanged.
    skipped = reader.skipped();
}

// Threads that decode the frames of one file.
unsigned decode_threads(unsigned jobs) {
    // hardware_concurrency() may return 0 when the number is unknown. The processors are shared
    // among the jobs: 16 with 4 jobs gives 4 threads each, and 16 with 32 jobs gives 0, raised to
    // 1.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp(hw / std::max(1u, jobs), 1u, 8u);
}

// ---------------------------------------------------------------- info

struct SegmentInfo {
    Config config;
    uint64_t first = 0, last = 0;
    uint32_t difchannels = 0;
    // How many frames had each sample count, keyed by the count.
    std::map<uint32_t, uint64_t> counts;
    std::vector<uint32_t> cadence;  // counts of the first frames
    bool locked[2] = {false, false};
};

}  // namespace

// Gathers everything in one scan and builds the JSON only when it succeeded: after a failure
// result.info is not filled in, and only the exit code and the message count.
JobResult run_info(const std::string &path, bool progress, unsigned jobs) {
    JobResult result;
    std::vector<SegmentInfo> segments;
    std::vector<DamageRun> damage;
    std::vector<Skipped> skipped;
    uint64_t frames = 0, dropouts = 0;
    std::optional<uint8_t> dsf;
    std::optional<uint32_t> difchannels;
    try {
        scan(path, progress, decode_threads(jobs), skipped, [&](uint64_t i, const Frame &f, const DecodedFrame &d) {
            frames = i + 1;
            if (!f.damagedheader) {
                // System and DIF channel count come from the first frame with a good header; the
                // reader gives a frame with a damaged header zeros for both.
                if (!dsf) dsf = f.dsf;
                if (!difchannels) difchannels = f.difchannels;
            }
            if (d.kind != FrameKind::audio) {
                add_damage(damage, i, d);
                return;
            }
            // Only audio frames get here, so a gap does not split a segment when the same
            // configuration returns after it. A configuration that returns after a different one
            // does get a new entry.
            if (segments.empty() || !(segments.back().config == d.config)) {
                segments.push_back({d.config, i, i, d.difchannels, {}, {}, {}});
            }
            SegmentInfo &s = segments.back();
            s.last = i;
            ++s.counts[d.count];
            // Keeps the counts of one cadence period from the start of the segment, which bounds
            // the list however long the segment is.
            if (s.cadence.size() < cadence_period(d.config.dsf, d.config.rate))
                s.cadence.push_back(d.count);
            s.locked[d.locked ? 1 : 0] = true;
            // Dropouts are found by value: a sample equal to the error code of this bit depth
            // counts, in whichever channel it lies.
            const int16_t code = error_code(d.config.bits);
            for (int16_t v : d.pcm) dropouts += v == code;
        });
    } catch (const std::exception &e) {
        result.exit = EXIT_INPUT;
        result.messages.push_back(e.what());
        return result;
    }
    // Input that could be read but held no frame, such as an empty file, raises no exception and
    // is caught here.
    if (frames == 0) {
        result.exit = EXIT_INPUT;
        result.messages.push_back("no DV frames found");
        return result;
    }
    using nlohmann::json;
    json j;
    j["file"] = path;
    j["system"] = system_name(dsf.value_or(0));
    j["dif_channels"] = difchannels.value_or(0);
    j["layout"] = layout_name(difchannels.value_or(0));
    j["frames"] = frames;
    // Frames without audio count towards the duration, skipped bytes do not.
    j["duration_seconds"] = double(frames) / frame_rate(dsf.value_or(0));
    j["skipped"] = json::array();
    for (const Skipped &s : skipped)
        j["skipped"].push_back({{"offset", s.offset}, {"bytes", s.bytes}, {"reason", s.why}});
    j["configurations"] = json::array();
    for (const SegmentInfo &s : segments) {
        json c;
        c["first_frame"] = s.first;
        c["last_frame"] = s.last;
        c["sample_rate"] = s.config.rate;
        c["bits"] = s.config.bits;
        c["channels"] = s.config.channels();
        c["sub_channels"] = json::array();
        for (unsigned k = 0; k < s.config.channels(); ++k) {
            // The sub-channel number packs three fields: number 6 is DIF channel 6 / 4 = 1, half 6
            // / 2 % 2 = 1 and member 6 % 2 = 0, which info_text prints as 1.1.0.
            const unsigned sub = s.config.subchannel(k);
            c["sub_channels"].push_back(
                {{"dif_channel", sub / 4}, {"half", sub / 2 % 2}, {"member", sub % 2}});
        }
        c["locked"] = json::array();
        for (int l = 0; l < 2; ++l)
            if (s.locked[l]) c["locked"].push_back(l);
        c["samples_per_frame"] = json::object();
        // JSON object keys are strings, so the sample count is written out as text.
        for (auto [count, n] : s.counts) c["samples_per_frame"][std::to_string(count)] = n;
        c["cadence"] = s.cadence;
        j["configurations"].push_back(c);
    }
    j["changes"] = json::array();
    // Starts at 1 because the first configuration is not a change. The index stored counts from 0;
    // info_text adds one to match its own numbering.
    for (size_t k = 1; k < segments.size(); ++k)
        j["changes"].push_back({{"frame", segments[k].first}, {"configuration", k}});
    j["damaged"] = json::array();
    for (const DamageRun &r : damage)
        j["damaged"].push_back({{"first_frame", r.first},
                                {"last_frame", r.last},
                                {"kind", r.kind == FrameKind::refused ? "refused" : "no audio"},
                                {"code", r.rc},
                                {"reason", r.reason}});
    j["error_coded_samples"] = dropouts;
    result.info = j;
    return result;
}

// Takes the object that run_info builds and reads its fields by name and type, so a key renamed or
// retyped there has to change here too. Returns one string per line, without line ends; the parts
// on damage, skipped bytes and dropouts appear only when there is something to tell.
std::vector<std::string> info_text(const nlohmann::json &j) {
    std::vector<std::string> out;
    out.push_back(fmt::format("{}: DV {}, {}", j["file"].get<std::string>(),
                              j["system"].get<std::string>(), j["layout"].get<std::string>()));
    out.push_back(fmt::format("  {} frame{}, {:.3f} s", j["frames"].get<uint64_t>(),
                              j["frames"].get<uint64_t>() == 1 ? "" : "s",
                              j["duration_seconds"].get<double>()));
    size_t n = 0;
    for (const auto &c : j["configurations"]) {
        std::string subs;
        for (const auto &s : c["sub_channels"])
            subs += fmt::format("{}{}.{}.{}", subs.empty() ? "" : " ", s["dif_channel"].get<int>(),
                                s["half"].get<int>(), s["member"].get<int>());
        std::string counts;
        for (auto it = c["samples_per_frame"].begin(); it != c["samples_per_frame"].end(); ++it)
            counts += fmt::format("{}{} x{}", counts.empty() ? "" : ", ", it.key(), it.value().get<uint64_t>());
        std::string locked;
        for (const auto &l : c["locked"]) locked += locked.empty() ? "" : "/", locked += l.get<int>() ? "unlocked" : "locked";
        out.push_back(fmt::format("  audio {}: frames {}-{}: {} Hz {}-bit, {} channels (sub-channels {}), "
                                  "samples per frame {}, {}",
                                  ++n, c["first_frame"].get<uint64_t>(), c["last_frame"].get<uint64_t>(),
                                  c["sample_rate"].get<int>(), c["bits"].get<int>(),
                                  c["channels"].get<int>(), subs, counts, locked));
    }
    if (j["configurations"].empty()) out.push_back("  no audio");
    for (const auto &c : j["changes"])
        out.push_back(fmt::format("  frame {}: audio changes to configuration {}",
                                  c["frame"].get<uint64_t>(), c["configuration"].get<int>() + 1));
    for (const auto &d : j["damaged"])
        out.push_back(fmt::format("  {}: {}: {}",
                                  frames_text(d["first_frame"].get<uint64_t>(), d["last_frame"].get<uint64_t>()),
                                  d["kind"].get<std::string>(), d["reason"].get<std::string>()));
    for (const auto &s : j["skipped"])
        out.push_back(fmt::format("  skipped {} bytes at offset {}: {}", s["bytes"].get<uint64_t>(),
                                  s["offset"].get<uint64_t>(), s["reason"].get<std::string>()));
    if (j["error_coded_samples"].get<uint64_t>())
        out.push_back(fmt::format("  {} error-coded samples (dropouts)", j["error_coded_samples"].get<uint64_t>()));
    return out;
}

// ---------------------------------------------------------------- extract

namespace {

// Which output channels (0-based, of a configuration) hold anything but
// zeros, per configuration in the order they occur.
std::vector<std::vector<bool>> find_nonsilent(const std::string &path, unsigned jobs) {
    // One entry per segment, split by the same rule as in run_extract: frames without audio are
    // passed over and a changed configuration starts a new entry. The extraction looks channels up
    // by segment number, so the two rules must stay alike.
    std::vector<std::vector<bool>> segments;
    std::optional<Config> current;
    std::vector<Skipped> skipped;
    scan(path, false, decode_threads(jobs), skipped, [&](uint64_t, const Frame &, const DecodedFrame &d) {
        if (d.kind != FrameKind::audio) return;
        if (!current || !(*current == d.config)) {
            current = d.config;
            segments.emplace_back(d.config.channels(), false);
        }
        auto &nonzero = segments.back();
        const unsigned ch = d.config.channels();
        // The samples are interleaved, so the channel is the index modulo the channel count: of 4
        // channels, sample 6 belongs to channel 2.
        for (size_t i = 0; i < d.pcm.size(); ++i)
            if (d.pcm[i]) nonzero[i % ch] = true;
    });
    return segments;
}

// Removes the last extension of the file name only. A dot in a directory name does not count
// ("a.b/tape" stays), nor does one that begins the name (".tape" stays). Without a slash, npos + 1
// wraps to 0, so the last test then covers a dot at the very start.
std::string strip_extension(const std::string &path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return path;
    return path.substr(0, dot);
}

std::string lower(std::string s) {
    // tolower() is undefined for negative values other than EOF, which a plain char above 127 may
    // be, hence the cast.
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ends_with(const std::string &s, const std::string &e) {
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// One output configuration of one input: its channels, files and timeline.
class Segment {
public:
    // keep holds the channel numbers to write, counted from 0 in the configuration; it must not be
    // empty and must rise, as audio() and write() rely on that order. The callbacks below capture
    // this, so a Segment must stay where it was built, which is why run_extract holds it by
    // unique_ptr.
    Segment(const Config &config, std::vector<unsigned> keep, const std::string &base,
            const ExtractOptions &o, Container container, OutputSet &outputs)
        : config_(config), keep_(std::move(keep)) {
        const unsigned n = unsigned(keep_.size());
        const std::string ext = container == Container::flac ? ".flac" : ".wav";
        // Adds one name and one group together, so names_, groups_ and later written_ share their
        // order. The columns are positions among the kept channels, not channel numbers of the
        // configuration.
        auto open = [&](std::vector<unsigned> columns, const std::string &suffix) {
            Group g{std::move(columns), nullptr, {}};
            const std::string name = base + suffix + ext;
            g.file = &outputs.open(name, container, unsigned(g.columns.size()), uint32_t(config.rate), o.inputs);
            names_.push_back(name);
            groups_.push_back(std::move(g));
        };
        if (o.split == Split::none) {
            std::vector<unsigned> all(n);
            for (unsigned k = 0; k < n; ++k) all[k] = k;
            open(all, "");
        } else if (o.split == Split::pairs) {
            // Pairs are formed and numbered among the kept channels; an odd one at the end gets a
            // file of its own. Five channels give pair1 and pair2 with two each and pair3 with
            // one.
            for (unsigned k = 0; k < n; k += 2) {
                std::vector<unsigned> cols{k};
                if (k + 1 < n) cols.push_back(k + 1);
                open(cols, fmt::format(".pair{}", k / 2 + 1));
            }
        } else {
            // Here the file carries the channel's number in the configuration, from 1: keeping
            // channels 0 and 2 gives .ch1 and .ch3.
            for (unsigned k = 0; k < n; ++k) open({k}, fmt::format(".ch{}", keep_[k] + 1));
        }
        concealer_ = std::make_unique<Concealer>(
            n, error_code(config.bits), uint32_t(config.rate), !o.raw,
            [this](const int16_t *pcm, size_t frames) { write(pcm, frames); });
        // Built after the Concealer because its callback pushes into it: samples go from audio()
        // to the Cadence, then the Concealer, then write().
        cadence_ = std::make_unique<Cadence>(
            config.dsf, config.rate, n,
            [this](const int16_t *pcm, uint32_t count, bool) { concealer_->push(pcm, count); });
    }

    // Passes the frame on as it is when all channels are kept, which is right only because keep_
    // rises without repeats. Otherwise it picks the kept columns: with 4 channels and keep_ {0,
    // 2}, the second sample frame is taken from positions 4 and 6.
    void audio(const DecodedFrame &d) {
        const unsigned all = d.config.channels(), n = unsigned(keep_.size());
        if (n == all) {
            cadence_->audio(d.pcm.data(), d.count);
            return;
        }
        selected_.resize(size_t(d.count) * n);
        for (uint32_t i = 0; i < d.count; ++i)
            for (unsigned k = 0; k < n; ++k) selected_[size_t(i) * n + k] = d.pcm[size_t(i) * all + keep_[k]];
        cadence_->audio(selected_.data(), d.count);
    }
    // Stands for one frame without audio, so that later samples keep their place in time.
    void missing() { cadence_->missing(); }
    // The order follows the samples: the Cadence may still push into the Concealer, and that into
    // the files, so each ends before the one it feeds. Call it once, after the last frame; the
    // file pointers are null afterwards and write() would fail on them.
    void finish() {
        cadence_->finish();
        concealer_->finish();
        for (Group &g : groups_) {
            g.file->finish();
            written_.push_back({unsigned(g.columns.size()), g.file->frames()});
            g.file = nullptr;  // owned by the OutputSet, which may drop it
        }
    }
    // Channels and sample frames of each file, once finished.
    struct Written {
        unsigned channels;
        uint64_t frames;
    };
    const std::vector<Written> &written() const { return written_; }
    const Config &config() const { return config_; }
    const std::vector<std::string> &names() const { return names_; }
    const Concealer &concealer() const { return *concealer_; }

private:
    struct Group {
        std::vector<unsigned> columns;
        // Borrowed from the OutputSet and valid only until finish().
        AudioFile *file;
        std::vector<int16_t> buffer;
    };
    void write(const int16_t *pcm, size_t frames) {
        const unsigned n = unsigned(keep_.size());
        for (Group &g : groups_) {
            // A group as wide as the kept channels holds them all in order, so the samples can be
            // written without a copy.
            if (g.columns.size() == n) {
                g.file->write(pcm, frames);
                continue;
            }
            const size_t w = g.columns.size();
            // Collects this group's columns, interleaved anew. The buffer stays with the group so
            // that it need not be allocated for each call.
            g.buffer.resize(frames * w);
            for (size_t i = 0; i < frames; ++i)
                for (size_t k = 0; k < w; ++k) g.buffer[i * w + k] = pcm[i * n + g.columns[k]];
            g.file->write(g.buffer.data(), frames);
        }
    }
    Config config_;
    std::vector<unsigned> keep_;
    std::vector<Group> groups_;
    std::vector<std::string> names_;
    std::vector<Written> written_;
    std::vector<int16_t> selected_;
    std::unique_ptr<Concealer> concealer_;
    std::unique_ptr<Cadence> cadence_;
};

}  // namespace

// Extracts into one Segment per run of equal configurations and reports what was damaged. An
// output name ending in .flac selects FLAC whatever the option says.
JobResult run_extract(const std::string &path, const ExtractOptions &o) {
    JobResult result;
    // Messages gathered so far stay in the result ahead of the failure, but the list of outputs is
    // emptied.
    auto fail = [&](int code, const std::string &message) {
        result.exit = code;
        result.messages.push_back(message);
        result.outputs.clear();
        return result;
    };
    std::string base;
    Container container = o.flac ? Container::flac : Container::wav;
    if (!o.output.empty() && !o.outputisdir) {
        if (ends_with(lower(o.output), ".flac")) container = Container::flac;
        // Only the two known extensions are removed, in any case of letters, since Segment adds
        // its own. A name such as "take.2" stays whole and becomes "take.2.wav".
        base = ends_with(lower(o.output), ".flac") || ends_with(lower(o.output), ".wav")
                   ? strip_extension(o.output) : o.output;
    } else {
        std::string stem = strip_extension(path);
        if (o.outputisdir) {
            const size_t slash = stem.rfind('/');
            // In a directory the output takes the input's bare name: "tapes/a.dv" into "out" gives
            // "out/a". Without any output name the files go beside the input.
            stem = o.output + "/" + (slash == std::string::npos ? stem : stem.substr(slash + 1));
        }
        base = stem;
    }
    if (container == Container::wav) {
        // RF64 once the audio could pass 4 GiB: an upper bound from the input
        // size (at most 1936 samples of 8 channels per 120000 bytes).
        struct stat st;
        const uint64_t size = ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
        // Each 120000 bytes of input allow 1936 * 8 * 2 = 30976 bytes of audio, and one more such
        // unit covers a remainder. The limit lies 1 MiB under 4 GiB, so RF64 is chosen from about
        // 16.6 GB of input on.
        const uint64_t bound = (size / DV_CHANNELBYTES525 + 1) * 1936 * 8 * 2;
        if (o.rf64 || bound >= 0xFFFFFFFFull - (1u << 20)) container = Container::rf64;
    }

    std::vector<std::vector<bool>> nonsilent;
    // Declared before the segments and so destroyed after them, as their groups point to files
    // that it owns.
    OutputSet outputs(o.force);
    std::vector<std::unique_ptr<Segment>> segments;
    std::vector<DamageRun> damage;
    std::vector<Skipped> skipped;
    uint64_t leading = 0;  // frames without audio before the first configuration
    uint64_t frames = 0;
    try {
        // Silence is known only after the whole input has been heard, so this reads it once more
        // beforehand. The path must give the same bytes both times.
        if (o.dropsilent) nonsilent = find_nonsilent(path, o.jobs);
        scan(path, o.progress, decode_threads(o.jobs), skipped, [&](uint64_t i, const Frame &, const DecodedFrame &d) {
            frames = i + 1;
            if (d.kind != FrameKind::audio) {
                if (o.strict)
                    throw StrictError(fmt::format("frame {}: {}: {}", i,
                                                  d.kind == FrameKind::refused ? "refused" : "no audio",
                                                  d.reason));
                add_damage(damage, i, d);
                // Before the first audio there is no configuration to open a file with, so such
                // frames are only counted. Later ones go to the current segment at once.
                if (segments.empty()) ++leading;
                else segments.back()->missing();
                return;
            }
            if (segments.empty() || !(segments.back()->config() == d.config)) {
                const unsigned all = d.config.channels();
                auto wanted = [&](unsigned k) {
                    return o.channels.empty() ||
                           std::find(o.channels.begin(), o.channels.end(), k + 1) != o.channels.end();
                };
                const size_t seg = segments.size();
                std::vector<unsigned> keep;
                for (unsigned k = 0; k < all; ++k) {
                    // A channel the first pass found no sample in is dropped; a segment that pass
                    // has no entry for loses none.
                    const bool silent = o.dropsilent && seg < nonsilent.size() && !nonsilent[seg][k];
                    if (wanted(k) && !silent) keep.push_back(k);
                }
                // Dropping silence must not leave a segment without channels, so the selected ones
                // all come back. If the list is still empty after that, the selection matches no
                // channel here and the job fails.
                if (keep.empty() && o.dropsilent) {
                    for (unsigned k = 0; k < all; ++k)
                        if (wanted(k)) keep.push_back(k);
                    result.messages.push_back(fmt::format("frame {}: every channel is silent; all are kept", i));
                }
                if (keep.empty())
                    throw InputError(fmt::format("frame {}: the audio has {} channel{}; none of --channels is among them",
                                                 i, all, all == 1 ? "" : "s"));
                // The old segment is completed before the new one opens, so only the last segment
                // is ever unfinished.
                if (!segments.empty()) segments.back()->finish();
                // The first segment has the plain name and later ones their number: "tape", then
                // "tape.2", "tape.3".
                const std::string segbase = segments.empty() ? base : fmt::format("{}.{}", base, segments.size() + 1);
                segments.push_back(std::make_unique<Segment>(d.config, keep, segbase, o, container, outputs));
                if (segments.size() > 1)
                    result.messages.push_back(fmt::format("frame {}: audio changes to {}; new file {}",
                                                          i, config_text(d.config, unsigned(keep.size())),
                                                          segments.back()->names().front()));
                // Gives the first segment the frames that came before any audio, so that its files
                // start with the picture. The count ends at 0, and later segments get none.
                for (; leading > 0; --leading) segments.back()->missing();
            }
            segments.back()->audio(d);
        });
        if (segments.empty())
            return fail(EXIT_INPUT, frames == 0 ? "no DV frames found" : "no audio in any frame");
        segments.back()->finish();
        // The skipped spans are known only once scan() has returned, so strict mode checks them
        // here and not in the callback.
        if (o.strict && !skipped.empty())
            throw StrictError(fmt::format("skipped {} bytes at offset {}: {}", skipped[0].bytes,
                                          skipped[0].offset, skipped[0].why));
        uint64_t concealed = 0;
        // Counted after the last finish(), when each Concealer has seen all of its samples.
        for (const auto &s : segments) concealed += s->concealer().concealed();
        if (o.strict && concealed)
            throw StrictError(fmt::format("{} error-coded samples (dropouts)", concealed));
        // Comes after every strict check, so a job that fails one returns without committing its
        // files.
        outputs.commit();
    } catch (const StrictError &e) {
        // The first handler that matches wins, so the particular types stand before
        // std::exception. That last one takes, among others, the reader's read and mapping errors,
        // and counts them as input failures.
        return fail(EXIT_STRICT, std::string(e.what()) + " (--strict: no output written)");
    } catch (const InputError &e) {
        return fail(EXIT_INPUT, e.what());
    } catch (const OutputError &e) {
        return fail(EXIT_OUTPUT, e.what());
    } catch (const std::exception &e) {
        return fail(EXIT_INPUT, e.what());
    }

    bool damaged = false;
    for (const Skipped &s : skipped) {
        result.messages.push_back(fmt::format("skipped {} bytes at offset {}: {}", s.bytes, s.offset, s.why));
        damaged = true;
    }
    for (const DamageRun &r : damage) {
        result.messages.push_back(damage_text(r) + "; filled with silence");
        damaged = true;
    }
    for (const auto &s : segments) {
        const Concealer &c = s->concealer();
        if (c.concealed()) {
            damaged = true;
            const ConcealedRun &r = c.runs().front();
            // Rounded down to whole samples, hence "about frame" in the message: 48000 Hz at 25
            // frames a second gives 1920, so a run starting at sample 96000 is put at frame 50,
            // 0:00:02.000. The lower limit of 1 keeps the divisions below valid.
            const uint64_t perframe = std::max<uint64_t>(1, uint64_t(s->config().rate / frame_rate(s->config().dsf)));
            result.messages.push_back(fmt::format(
                "{}: concealed {} error-coded samples in {} runs (first: channel {} at {}, about frame {})",
                s->names().front(), c.concealed(), c.runs().size(), r.channel + 1,
                timecode(r.start / perframe, s->config().dsf), r.start / perframe));
        }
        for (size_t k = 0; k < s->names().size(); ++k) {
            // names() and written() have the same order and length once the segment is finished,
            // which it is by now.
            const auto &w = s->written()[k];
            result.outputs.push_back(s->names()[k]);
            result.messages.push_back(fmt::format("wrote {}: {}, {:.3f} s", s->names()[k],
                                                  config_text(s->config(), w.channels),
                                                  double(w.frames) / s->config().rate));
        }
    }
    // The files are written either way; skipped bytes, frames without audio and concealed samples
    // each turn the exit code into EXIT_CONCEALED.
    result.exit = damaged ? EXIT_CONCEALED : EXIT_OK;
    return result;
}

}  // namespace dvaudio
