/*
 * Runs each command over its list of inputs. A command's function plans its targets where it needs
 * them, then hands run_batch a job for one input and, in some commands, a callback for finished
 * inputs. Jobs run in parallel and leave their results in a slot per input; run_batch prints their
 * messages under a lock and calls the callback in input order, which writes the slots to standard
 * output. Exit codes are merged by taking the largest, so one failed input shows in the final code
 * while the others still run.
 */
#include "app/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "app/extract.h"
#include "app/info.h"
#include "app/info_xml.h"
#include "app/report.h"
#include "app/validate.h"
#include "core/errors.h"
#include "sink/naming.h"
#include "sink/verify.h"

namespace dvaudio {

namespace {

// Threads that decode frames, shared by every input of the run: at most
// eight (the pool takes no more than the CPUs the process may use).
constexpr unsigned kDecodeThreads = 8;

// Only a regular file has a size here: standard input, a pipe, a device or a path that stat fails
// on gives nullopt, which the console takes as an unknown size.
std::optional<uint64_t> size_of(const std::string &path) {
    struct stat st;
    if (path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return uint64_t(st.st_size);
    return std::nullopt;
}

// A refusal of the whole run, before any input is read.
int refuse(const std::exception &e) {
    say(e.what());
    return exit_code_of(e);
}

}  // namespace

std::string input_name(const std::string &path) { return path == "-" ? "standard input" : path; }

std::vector<std::string> expand_inputs(const std::vector<std::string> &paths, bool recursive) {
    namespace fs = std::filesystem;
    static const char *const kinds[] = {".dv", ".dif", ".avi", ".mov", ".mp4", ".mkv", ".mxf"};
    auto is_dv = [](const fs::path &p) {
        std::string ext = p.extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return std::find(std::begin(kinds), std::end(kinds), ext) != std::end(kinds);
    };
    std::vector<std::string> out;
    for (const std::string &path : paths) {
        std::error_code ec;
        // A path that does not exist is no directory either, so it is kept as an input instead of
        // stopping the run here.
        if (path == "-" || !fs::is_directory(path, ec)) {
            out.push_back(path);
            continue;
        }
        if (!recursive) throw InputError(path + ": a folder (-r reads the DV files in it)");
        std::vector<std::string> found;
        // Subfolders that may not be opened are skipped; another error while listing ends the loop
        // and is thrown below.
        for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file(ec) && is_dv(it->path())) found.push_back(it->path().string());
        if (ec) throw InputError(path + ": " + ec.message());
        // Directory iteration has no set order. Each folder is sorted on its own, so the order of
        // the command line stays: b/ then a/ gives the files of b/ first.
        std::sort(found.begin(), found.end());
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

std::optional<std::string> unreadable(const std::string &path) {
    // An unknown size compares unequal to 0, so standard input, pipes and missing files pass here
    // and are left to the job.
    if (size_of(path) == uint64_t(0)) return "the file is empty";
    return std::nullopt;
}

int run_batch(const BatchOptions &b, const InputJob &job, const InputDone &done) {
    const std::vector<std::string> &inputs = b.inputs;
    Pool pool(kDecodeThreads);
    // Neighbouring elements of vector<bool> share storage, so even writes for different inputs
    // need the lock.
    std::vector<bool> finished(inputs.size(), false);
    size_t ordered = 0;
    std::mutex lock;
    int exit = EXIT_OK;
    Console console(b.progress);
    // All sizes are added before the first job starts, so the total does not grow while a
    // percentage is shown.
    for (const std::string &in : inputs) console.plan(size_of(in));
    for_each_input(inputs.size(), b.jobs, [&](size_t i) {
        InputResult r;
        try {
            r = job(i, pool, console);
        } catch (const std::exception &e) {
            // Turned into a result here, the failure reaches the messages and the exit code like
            // any other, and the remaining inputs go on.
            r.exit = exit_code_of(e);
            r.errors.push_back(e.what());
        }
        // The job above runs without the lock. From here on one input at a time is handled, so its
        // lines stay together and the callbacks need no lock of their own.
        std::lock_guard l(lock);
        const std::string name = input_name(inputs[i]);
        exit = std::max(exit, r.exit);
        if (!b.quiet)
            for (const std::string &m : r.notes) console.line(name + ": " + m);
        for (const std::string &m : r.errors) console.line(name + ": " + m);
        finished[i] = true;
        // ordered is the first input not yet handed to done. If three inputs finish as 2, 0, 1,
        // the first calls nothing, the second done(0), the third done(1) and done(2).
        for (; ordered < inputs.size() && finished[ordered]; ++ordered)
            if (done) done(ordered);
    });
    return exit;
}

int info_batch(const BatchOptions &b, const InfoOptions &options) {
    // Sized once before the jobs start: each job writes just its own element, so the vector needs
    // no lock but must not be resized.
    std::vector<InfoReport> reports(b.inputs.size());
    StandardOutput out;
    const int exit = run_batch(
        b,
        [&](size_t i, Pool &pool, Console &console) {
            const std::string &path = b.inputs[i];
            InfoReport &r = reports[i];
            if (const auto why = unreadable(path)) {
                r.file = path;
                r.error = *why;
                r.exit = EXIT_INPUT;
            } else {
                r = run_info(path, options, pool, console);
            }
            InputResult result;
            result.exit = r.exit;
            if (!r.error.empty()) result.errors.push_back(r.error);
            return result;
        },
        [&](size_t i) {
            // Reports in input order, each as soon as those before it are done.
            if (options.json || options.xml) return;
            if (options.json_lines)
                out.raw(info_json(reports[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
            else
                for (const std::string &line : info_text(reports[i])) out.line(line);
            out.flush();
        });
    // XML and JSON are one document for the whole run, so they are written only after run_batch
    // has returned.
    if (options.xml) {
        std::ostringstream text;
        InfoXml xml(text, DVAUDIO_VERSION);
        for (const InfoReport &r : reports) xml.add(r);
        xml.finish();
        out.raw(text.str());
    } else if (options.json) {
        nlohmann::json all = nlohmann::json::array();
        for (const InfoReport &r : reports) all.push_back(info_json(r));
        // File names need not be UTF-8: invalid bytes become U+FFFD.
        out.raw(all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    }
    return std::max(exit, out.finish());
}

int extract_batch(const BatchOptions &b, const ExtractOptions &options) {
    std::vector<OutputTarget> targets;
    // These conflicts concern the whole run, so they are settled before any job starts and give
    // one message without an input's name.
    try {
        if (options.output == "-" && options.split != FileSplit::none)
            throw InputError("-o - writes one stream; --pairs and --mono need files (-o FOLDER/)");
        if (!options.framemd5.empty() && b.inputs.size() > 1)
            throw InputError("--framemd5 names one file, for one input (run once per input)");
        if (options.output == "-" && options.rf64)
            throw InputError("-o - writes a WAV stream, which cannot be RF64; for RF64 name a file (-o NAME.wav)");
        targets = plan_outputs(b.inputs, options.output, options.flac, options.split_recordings);
    } catch (const std::exception &e) {
        return refuse(e);
    }
    // One allocator serves all inputs, so parallel jobs take their output names from the same
    // place. o points to this local, which must outlive run_batch.
    NameAllocator names;
    ExtractOptions o = options;
    o.names = &names;
    o.inputs = b.inputs;
    o.verbose = b.verbose;
    return run_batch(b, [&](size_t i, Pool &pool, Console &console) {
        if (const auto why = unreadable(b.inputs[i])) return InputResult{EXIT_INPUT, {}, {*why + "; no output written"}};
        return run_extract(b.inputs[i], targets[i], o, pool, console);
    });
}

int report_batch(const BatchOptions &b, const ReportOptions &options) {
    std::vector<OutputTarget> targets;
    try {
        targets = plan_reports(b.inputs, options.dir);
    } catch (const std::exception &e) {
        return refuse(e);
    }
    // --json-lines: each input's report (or its error) on a line of its
    // own, in input order, as soon as those before it are done.
    std::vector<nlohmann::ordered_json> lines(b.inputs.size());
    StandardOutput out;
    const int exit = run_batch(
        b,
        [&](size_t i, Pool &pool, Console &console) {
            InputResult r;
            if (const auto why = unreadable(b.inputs[i]))
                r = InputResult{EXIT_INPUT, {}, {*why + "; no report written"}};
            else
                r = run_report(b.inputs[i], targets[i], options, b.inputs, pool, console,
                               options.json_lines ? &lines[i] : nullptr);
            // A job that returns without filling its line gets an object with its first error, so
            // the input still has a line.
            if (options.json_lines && lines[i].is_null())
                lines[i] = {{"file", b.inputs[i]}, {"error", r.errors.empty() ? "" : r.errors.front()}};
            return r;
        },
        [&](size_t i) {
            if (!options.json_lines) return;
            out.raw(lines[i].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
            out.flush();
            // Drops the report once it is printed; a long run then holds only those still waiting
            // for an earlier input.
            lines[i] = nullptr;
        });
    return options.json_lines ? std::max(exit, out.finish()) : exit;
}

int validate_batch(const BatchOptions &b, const ValidateOptions &) {
    std::vector<Validation> results(b.inputs.size());
    StandardOutput out;
    InfoOptions info;
    const int exit = run_batch(
        b,
        [&](size_t i, Pool &pool, Console &console) {
            const std::string &path = b.inputs[i];
            if (const auto why = unreadable(path)) {
                results[i] = validate_failure(*why);
            } else {
                const InfoReport r = run_info(path, info, pool, console);
                results[i] = r.error.empty() ? validate_info(r) : validate_failure(r.error);
            }
            InputResult result;
            // An input that cannot be read counts as a failed validation with the same code; the
            // reason goes into its JSON line, not into the errors.
            result.exit = results[i].pass ? EXIT_OK : EXIT_CONCEALED;
            return result;
        },
        [&](size_t i) {
            out.raw(results[i].json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
            out.flush();
        });
    return std::max(exit, out.finish());
}

int verify_batch(const BatchOptions &b, const VerifyOptions &) {
    // Stays empty for an input whose check threw; the callback then prints no line for it.
    std::vector<std::optional<FixityResult>> results(b.inputs.size());
    StandardOutput out;
    const int exit = run_batch(
        b,
        [&](size_t i, Pool &, Console &) {
            InputResult result;
            try {
                results[i] = verify_md5(b.inputs[i]);
            } catch (const std::exception &e) {
                // The message names the file; the batch names it once.
                std::string what = e.what();
                const std::string prefix = b.inputs[i] + ": ";
                // "a.wav: no such file" becomes "no such file", since run_batch puts the name in
                // front again.
                if (what.rfind(prefix, 0) == 0) what.erase(0, prefix.size());
                return InputResult{exit_code_of(e), {}, {what}};
            }
            // Any status but verified gives the same code, so a missing checksum counts like a
            // failed one.
            result.exit = results[i]->status == Fixity::verified ? EXIT_OK : EXIT_CONCEALED;
            return result;
        },
        [&](size_t i) {
            if (!results[i]) return;  // cannot be read: said on standard error
            out.line(input_name(b.inputs[i]) + ": " + results[i]->message);
            out.flush();
        });
    return std::max(exit, out.finish());
}

}  // namespace dvaudio
