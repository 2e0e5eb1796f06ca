/*
 * Checks the passes and output paths of a merge, then runs a single extraction on the first pass
 * whose frame source is replaced by one that merges every pass. Nothing is opened for writing
 * until the checks are through. The merging source fills shared statistics and per-pass error
 * counts while the extraction pulls frames from it; the report and the closing notes read them
 * back. The log and the DV stream belong to one output set, committed when the extraction succeeds
 * and discarded when it fails.
 */
#include "app/merge.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/report.h"
#include "core/errors.h"
#include "merge/merge.h"
#include "sink/durable.h"
#include "sink/outputs.h"

namespace dvaudio {

namespace {

// The per-pass counts are read by the index of the pass, so `s` must hold one of each for every
// name in `passes`, in the same order.
MergeSummary summary_of(const MergeStats &s, const std::vector<std::string> &passes) {
    MergeSummary m;
    for (size_t p = 0; p < passes.size(); ++p) m.passes.push_back({passes[p], s.frames[p], s.matched[p], s.blocks[p]});
    m.merged = s.merged, m.repaired = s.repaired, m.inserted = s.inserted, m.lost_filled = s.lost_filled;
    m.repeats = s.repeats, m.missing = s.missing, m.disagreements = s.disagreements;
    m.errors_before = s.errors_before, m.errors_after = s.errors_after;
    m.notes = s.notes;
    return m;
}

std::vector<std::string> summary(const MergeSummary &s) {
    std::vector<std::string> lines;
    std::string frames, blocks;
    for (size_t p = 0; p < s.passes.size(); ++p) {
        // The comma goes before every pass but the first: counts 100 and 98 give "NAME 100, NAME
        // 98".
        frames += fmt::format("{}{} {}", p ? ", " : "", input_name(s.passes[p].file), s.passes[p].frames);
        blocks += fmt::format("{}{} {}", p ? ", " : "", input_name(s.passes[p].file), s.passes[p].blocks);
    }
    lines.push_back(fmt::format("merge: frames per pass: {}; merged {} ({} inserted from other passes, {} repeated "
                                "frames used once)",
                                frames, s.merged, s.inserted, s.repeats));
    lines.push_back(fmt::format("merge: audio blocks taken: {}", blocks));
    lines.push_back(fmt::format("merge: {} frames repaired; error-coded samples: {} in the primary alone, {} after "
                                "merging; {} frames missing in every pass; {} frames where the passes disagreed "
                                "(the primary's kept)",
                                s.repaired, s.errors_before, s.errors_after, s.missing, s.disagreements));
    // Told only when there were such frames; the lines above appear even when their counts are 0.
    if (s.lost_filled)
        lines.push_back(fmt::format("merge: {} frames the primary lost (bytes that are not DV, or frames its container "
                                    "dropped) taken from other passes",
                                    s.lost_filled));
    for (const std::string &n : s.notes) lines.push_back("merge: " + n);
    return lines;
}

// Two paths that name one file: the same file where both exist, else the
// same path once made absolute.
bool same_path(const std::string &a, const std::string &b) {
    // An empty path is an option that was not given: it matches nothing, not even another empty
    // path.
    if (a.empty() || b.empty()) return false;
    std::error_code e;
    // This also sees through links to one file. With the error code passed in, a missing file
    // gives false instead of an exception, and the names decide below.
    if (std::filesystem::equivalent(a, b, e)) return true;
    const std::filesystem::path x = std::filesystem::absolute(a, e).lexically_normal();
    // Compares text only, so it works for files not yet created: "out/../a.csv" and "a.csv" come
    // out equal.
    return x == std::filesystem::absolute(b, e).lexically_normal();
}

}  // namespace

// Errors in the command line are told once and returned as the exit code here, before the batch
// starts; later ones become the result of the batch's one input.
int merge_batch(const BatchOptions &b, const MergeOptions &options) {
    const std::vector<std::string> &passes = b.inputs;
    std::vector<OutputTarget> targets;
    try {
        if (passes.size() < 2) throw InputError("merge needs at least two passes of the same tape");
        // "-" is turned away before the check for readability, which is meant for names of files.
        for (const std::string &p : passes) {
            if (p == "-") throw InputError("merge reads its passes side by side from files; standard input cannot be one");
            if (const auto why = unreadable(p)) throw InputError(p + ": " + *why);
        }
        if (options.extract.output == "-" && options.extract.split != FileSplit::none)
            throw InputError("-o - writes one stream; --pairs and --mono need files (-o FOLDER/)");
        if (options.extract.output == "-" && options.extract.rf64)
            throw InputError("-o - writes a WAV stream, which cannot be RF64; for RF64 name a file (-o NAME.wav)");
        if (!options.log.empty() && same_path(options.log, options.dv_out))
            throw InputError("--merge-log and --dv-out name the same file");
        // Only the primary is planned, so the output is named after it and there is one target,
        // whatever the number of passes.
        targets = plan_outputs({passes[0]}, options.extract.output, options.extract.flac,
                               options.extract.split_recordings);
        // The audio is given its name before the log and the DV stream are:
        // one of them on the audio's name would fail after the audio was kept.
        const OutputTarget &t = targets[0];
        // Standard output has no name to clash with, and a target with a name template is not
        // compared here.
        if (!t.to_stdout && t.name_template.empty())
            for (const auto &[flag, path] : {std::pair{"--merge-log", &options.log}, {"--dv-out", &options.dv_out}})
                if (!path->empty() && same_path(*path, t.name()))
                    throw InputError(fmt::format("{} and -o name the same file ({})", flag, *path));
    } catch (const std::exception &e) {
        say(e.what());
        return exit_code_of(e);
    }
    // The batch sees one input, the primary. `passes` refers to the caller's list and not to this
    // copy, so it still names them all after the cut.
    BatchOptions one = b;
    one.inputs = {passes[0]};
    one.jobs = 1;
    NameAllocator names;
    return run_batch(one, [&](size_t, Pool &pool, Console &console) {
        OutputSet outputs(options.extract.force);
        // Shared between the frame source, which fills it, and the summaries, which read it after
        // the frames have gone through.
        auto stats = std::make_shared<MergeStats>();
        ExtractOptions o = options.extract;
        o.names = &names;
        o.inputs = passes;
        o.verbose = b.verbose;
        InputResult result;
        try {
            MergeSettings m;
            m.passes = passes;
            m.window = options.window;
            // Returns a function that waits for the submitted tasks. The wait also runs tasks on
            // the calling thread, so the work gets done even where the pool has no thread of its
            // own; there, nothing runs before the wait.
            m.parallel = [&pool](size_t n, std::function<void(size_t)> task) -> std::function<void()> {
                return [work = pool.submit(n, std::move(task))] { work->wait(); };
            };
            // The log and the merged DV stream, written by the last walk
            // (--drop-silent walks the passes once before) and closed at
            // its end, before the audio is named; like the report's frames.
            std::unique_ptr<FileStream> log, dv;
            if (!options.log.empty())
                log = std::make_unique<FileStream>(outputs.open_text(options.log, passes), options.log);
            if (!options.dv_out.empty())
                dv = std::make_unique<FileStream>(outputs.open_text(options.dv_out, passes), options.dv_out);
            // A queue between the merge and the report: the merge adds the error counts of each
            // pass and the report pops them frame by frame.
            auto errors = std::make_shared<PassErrors>();
            // Held by pointer so that copies of the function below share one count.
            auto walks = std::make_shared<int>(0);
            const int last = o.dropsilent ? 2 : 1;
            // Called once for each walk over the passes. The statistics start afresh each time, or
            // --drop-silent would count its frames twice.
            o.frame_source = [m, stats, errors, walks, last, report = o.report, log = log.get(), dv = dv.get()](ByteSource &) {
                *stats = MergeStats{};
                // A copy for this walk: the captured settings stay without outputs, so an earlier
                // walk writes none.
                MergeSettings settings = m;
                // With --drop-silent `last` is 2: the first call counts to 1 and gets no outputs,
                // the second counts to 2 and gets them. Otherwise the first call is the last.
                if (++*walks == last) {
                    if (report) settings.pass_errors = errors;
                    settings.log = log ? &log->stream() : nullptr;
                    settings.dv_out = dv ? &dv->stream() : nullptr;
                    settings.outputs_written = [log, dv] {
                        if (log) log->close();
                        if (dv) dv->close();
                    };
                }
                return open_merged_source(settings, stats);
            };
            // The extraction holds only a pointer to this, so it has to live until run_extract
            // returns.
            MergeReport merged;
            merged.passes = passes.size();
            merged.next_frame = [errors] { return errors->pop(); };
            merged.summary = [stats, &passes] { return summary_of(*stats, passes); };
            o.merge_report = &merged;
            result = run_extract(passes[0], targets[0], o, pool, console);
            // Codes below EXIT_INPUT, such as that for concealed audio, still keep the log and the
            // DV stream.
            if (result.exit >= EXIT_INPUT) {
                outputs.discard();
                return result;
            }
            outputs.commit();
        } catch (const std::exception &e) {
            outputs.discard();
            return InputResult{exit_code_of(e), {}, {e.what() + std::string("; no output written")}};
        }
        // Read after the extraction, when the counts are those of the last walk.
        const std::vector<std::string> lines = summary(summary_of(*stats, passes));
        result.notes.insert(result.notes.end(), lines.begin(), lines.end());
        if (!options.log.empty()) result.notes.push_back("wrote " + options.log);
        if (!options.dv_out.empty()) result.notes.push_back("wrote " + options.dv_out);
        return result;
    });
}

}  // namespace dvaudio
