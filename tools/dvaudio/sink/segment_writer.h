// The files of one segment of the timeline (a configuration run, or a
// recording of it): its channels picked per file, dropouts concealed, the
// Broadcast WAV chunk or FLAC comments stamped, and the notes on what was
// written and concealed.
#ifndef DVAUDIO_SINK_SEGMENT_WRITER_H
#define DVAUDIO_SINK_SEGMENT_WRITER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decode/decode.h"
#include "sink/conceal_map.h"
#include "sink/layout.h"
#include "sink/outputs.h"
#include "sink/stamp.h"
#include "timeline/conceal.h"
#include "timeline/deemphasis.h"
#include "timeline/resample.h"
#include "timeline/run_counts.h"
#include "timeline/segmenter.h"

namespace dvaudio {

struct SegmentFiles {
    Container container = Container::wav;
    bool bext = true;     // Broadcast WAV chunk / FLAC comments
    ConcealMethod conceal = ConcealMethod::interpolate;  // how dropouts are filled (--conceal; none: --raw)
    bool lock_sync = false;  // --lock-sync: unlocked audio to exactly its frames' nominal count
    uint32_t rate = 0;       // --rate: the files' sample rate (0: the audio's own)
    bool md5 = true;      // the MD5 chunk (--no-md5: none)
    bool conceal_map = false;  // --conceal-map: every concealed run kept for write_conceal_rows
    unsigned flac_level = 5;  // --flac-level
    StampText text;       // --description, --originator, --originator-reference
    std::vector<std::string> inputs;  // every input of the run, never written
    // What the audio of a file's channels (0-based, of the configuration)
    // is when not the frames' own ("the container's PCM track 2"): named
    // in the notes and the CodingHistory. Empty: the frames' own.
    std::function<std::string(const std::vector<unsigned> &channels)> source;
};

class SegmentWriter {
public:
    using Namer = std::function<std::string(const std::string &suffix)>;
    SegmentWriter(const Config &config, FileLayout layout, uint64_t first, const Namer &name, Stamp stamp,
                  const SegmentFiles &files, OutputSet &outputs);
    ~SegmentWriter();
    bool skipped() const { return !layout_.skip.empty(); }
    const Config &config() const { return config_; }
    const FileLayout &layout() const { return layout_; }
    uint64_t first() const { return first_; }
    uint64_t last() const { return last_; }
    std::string first_name() const { return groups_.empty() ? "" : groups_.front().name; }
    // The place in the segment of the next sample frame handed on (before
    // any resampling: the unit of add_marker).
    uint64_t next_sample() const { return samples_; }

    // A frame with audio of the segment: its dropouts counted per channel,
    // whether it is locked noted.
    void count_dropouts(uint64_t position, const DecodedFrame &d);
    // The position's audio was recorded with 50/15 us emphasis, to be undone
    // (--de-emphasis); called before its samples arrive.
    void de_emphasise(uint64_t position) { emphasised_.push_back(position); }
    // A position's samples, from the timeline's cadence (all channels of
    // the configuration).
    void samples(const Samples &s);
    // The segment's counts from a first reading of the input, before
    // finish: its samples then go through --lock-sync and --rate as they
    // arrive instead of being held to its end (those held until then
    // first).
    void expect(const RunCount &count);
    // True while --lock-sync or --rate waits for the segment's counts (its
    // samples held), and how many sample frames it holds.
    bool awaits_count() const { return !skipped() && resampler_->awaits_count(); }
    uint64_t held_samples() const { return skipped() ? 0 : resampler_->held(); }
    void finish();
    // A place every file of the segment marks (a cue point with its label),
    // its sample counted in the segment's sample frames as they arrive
    // (next_sample), placed in the files (after --lock-sync or --rate) at
    // finish; in any order, before finish.
    void add_marker(CuePoint marker);
    // A text appended to the T= part of the tool's CodingHistory line
    // (commas become semicolons); before finish.
    void add_history_note(std::string note);
    bool dropouts() const;
    // One note per file with dropouts, naming its source channels and input
    // frame numbers.
    void dropout_notes(bool raw, std::vector<std::string> &notes) const;
    void written_notes(std::vector<std::string> &notes) const;
    // The concealment map's rows of this segment's files (after finish;
    // none unless SegmentFiles::conceal_map).
    void write_conceal_rows(ConcealMapWriter &map);

private:
    struct ChannelStats {
        uint64_t errors = 0, damaged = 0;
        std::optional<uint64_t> first_frame;
    };
    struct Group {
        std::vector<unsigned> columns;  // indices into columns_
        std::string name;
        AudioFile *file = nullptr;
        uint64_t frames = 0;
        size_t bext_size = 0;  // of the bext chunk the file opened with
        std::string source;    // SegmentFiles::source of its channels ("": the frames')
        std::vector<int16_t> buffer;
    };
    void write(const int16_t *pcm, size_t frames);
    // A sample frame of the run as it is in the files (after resampling).
    uint64_t in_files(uint64_t sample) const;
    std::string method_note() const;
    // The count a run of `held` sample frames over `placed` positions is
    // locked to (--lock-sync; else held), and then the files' count (--rate).
    std::pair<uint64_t, uint64_t> files_count(uint64_t held, uint64_t placed, bool unlocked) const;
    Config config_;
    FileLayout layout_;
    uint64_t first_, last_;
    std::vector<unsigned> columns_;  // source channels taken, in file order
    bool all_columns_ = false;       // columns_ is every channel in order
    std::vector<Group> groups_;
    std::vector<ChannelStats> stats_;
    std::vector<int16_t> picked_;
    std::unique_ptr<Concealer> concealer_;
    std::unique_ptr<DeEmphasis> deemphasis_;
    std::unique_ptr<RunResampler> resampler_;
    std::deque<uint64_t> emphasised_;  // positions to de-emphasise, in order
    Stamp stamp_;
    SegmentFiles files_;
    bool lock_sync_;
    uint32_t out_rate_;
    bool unlocked_ = false;           // a frame of the segment is unlocked
    bool deemphasis_used_ = false;    // a position was de-emphasised
    uint64_t placed_ = 0;             // positions placed in the segment
    uint64_t held_ = 0, target_ = 0;  // sample frames before and after resampling
    std::vector<std::string> resampled_;  // what resampling did, for the notes
    // Cue points, their samples counted in the run's own sample frames
    // (before any resampling) until finish places them in the files.
    std::vector<CuePoint> markers_;
    std::vector<std::string> history_;
    uint64_t samples_ = 0;  // sample frames handed on, the next one's place in the run
    struct SilentRun {
        uint64_t first = 0, last = 0, sample = 0, length = 0;
    };
    std::optional<SilentRun> silent_;  // the run of frames filled with silence going on
    void close_silent();
    // Concealed runs as they end: a cue point each for the first
    // kRunCues, then one per stretch of frames in a row that have any
    // (so that the cue points of a long, badly damaged input stay few),
    // and every run into the map's spill.
    static constexpr uint64_t kRunCues = 1000;
    struct DropoutStretch {
        uint64_t sample = 0, end = 0;  // sample frames of the run, [sample, end)
        uint64_t first = 0, last = 0;  // frames
        uint64_t runs = 0, samples = 0;
    };
    void take_runs();
    void close_stretch();
    std::vector<ConcealedRun> taken_;
    uint64_t run_cues_ = 0;
    std::optional<DropoutStretch> stretch_;
    std::unique_ptr<RunSpill> spill_;
};

}  // namespace dvaudio

#endif
