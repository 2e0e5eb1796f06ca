// `dvaudio extract`: the audio of one input into WAV or FLAC files, one per
// audio configuration (and per pair or channel when asked), in sync with
// the picture: frames without usable audio become silence of their cadence
// length, dropouts are concealed.
#ifndef DVAUDIO_APP_EXTRACT_H
#define DVAUDIO_APP_EXTRACT_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/batch.h"
#include "app/console.h"
#include "app/input_audio.h"
#include "app/pool.h"
#include "sink/names.h"
#include "sink/naming.h"
#include "source/frame_source.h"
#include "timeline/conceal.h"

namespace dvaudio {

struct MergeReport;

enum class FileSplit { none, pairs, mono };

// The settings of `extract` (its options on the command line).
struct ExtractOptions {
    std::string output;              // -o: a file, a folder (ending in /), a name template, or - ("": beside the input)
    bool flac = false;               // --flac
    unsigned flac_level = 5;         // --flac-level: libFLAC's compression level, 0-8
    std::vector<unsigned> channels;  // 1-based, in the order wanted; empty: all
    FileSplit split = FileSplit::none;
    bool dropsilent = false;
    bool rf64 = false;
    bool raw = false;                   // the library's samples untouched (--conceal none)
    ConcealMethod conceal = ConcealMethod::interpolate;  // --conceal
    std::string conceal_map;            // --conceal-map: the CSV of every concealed run ("": none)
    bool de_emphasis = false;           // --de-emphasis: undo 50/15 us emphasis where the frames say so
    bool lock_sync = false;             // --lock-sync: unlocked runs resampled to their nominal count
    uint32_t rate = 0;                  // --rate: the output's sample rate (0: the audio's own)
    bool strict = false;
    bool force = false;
    bool verbose = false;
    bool split_recordings = false;      // one output per recording
    std::optional<double> split_gap;    // also split on recording date/time jumps
    bool bext = true;                   // Broadcast WAV chunk / FLAC comments
    bool origination_now = false;       // stamp the computer's clock when the date is unknown
    std::string description;            // --description: the bext Description (else made up)
    std::string originator;             // --originator (else "dvaudio")
    std::string originator_reference;   // --originator-reference (else unique per file)
    bool md5 = true;                    // the MD5 chunk (--no-md5: none)
    bool report = false;                // the quality report beside the audio, in the same pass
    bool report_xml = false;            // --xml: with the report, the dvrescue XML
    std::string framemd5;               // --framemd5 FILE: an MD5 per frame's audio ("": none)
    bool conform = false;               // the format rules decide, as the library's exports do
    AudioFrom audio_from = AudioFrom::dif;
    std::vector<std::string> inputs;    // every input of the run, never written
    NameAllocator *names = nullptr;     // unique names over the run (shared by the inputs)
    // Makes the frames to extract in place of the input's own (merge: the
    // merged passes); the input's bytes still name and size the run.
    std::function<std::unique_ptr<FrameSource>(ByteSource &)> frame_source;
    const MergeReport *merge_report = nullptr;  // with --report, of a merged result
};

InputResult run_extract(const std::string &path, const OutputTarget &target, const ExtractOptions &options,
                        Pool &pool, Console &console);

// "1,2,5-6" -> {1, 2, 5, 6}, in the order given. Throws
// std::invalid_argument with the offending item.
std::vector<unsigned> parse_channels(const std::string &text);

}  // namespace dvaudio

#endif
