#include "app/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/extract.h"
#include "app/info.h"
#include "app/report.h"
#include "core/errors.h"
#include "sink/naming.h"

namespace dvaudio {

namespace {

// Threads that decode frames: shared by every input of the run.
unsigned decode_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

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

std::optional<std::string> unreadable(const std::string &path) {
    if (size_of(path) == uint64_t(0)) return "the file is empty";
    return std::nullopt;
}

int run_batch(const BatchOptions &b, const InputJob &job, const InputDone &done) {
    const std::vector<std::string> &inputs = b.inputs;
    Pool pool(decode_threads());
    std::vector<bool> finished(inputs.size(), false);
    size_t ordered = 0;
    std::mutex lock;
    int exit = EXIT_OK;
    Console console(b.progress);
    for (const std::string &in : inputs) console.plan(size_of(in));
    for_each_input(inputs.size(), b.jobs, [&](size_t i) {
        InputResult r;
        try {
            r = job(i, pool, console);
        } catch (const std::exception &e) {
            r.exit = exit_code_of(e);
            r.errors.push_back(e.what());
        }
        std::lock_guard l(lock);
        const std::string name = input_name(inputs[i]);
        exit = std::max(exit, r.exit);
        if (!b.quiet)
            for (const std::string &m : r.notes) console.line(name + ": " + m);
        for (const std::string &m : r.errors) console.line(name + ": " + m);
        finished[i] = true;
        for (; ordered < inputs.size() && finished[ordered]; ++ordered)
            if (done) done(ordered);
    });
    return exit;
}

int info_batch(const BatchOptions &b, const InfoOptions &options) {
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
            if (options.json) return;
            for (const std::string &line : info_text(reports[i])) out.line(line);
            out.flush();
        });
    if (options.json) {
        nlohmann::json all = nlohmann::json::array();
        for (const InfoReport &r : reports) all.push_back(info_json(r));
        // File names need not be UTF-8: invalid bytes become U+FFFD.
        out.raw(all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    }
    return std::max(exit, out.finish());
}

int extract_batch(const BatchOptions &b, const ExtractOptions &options) {
    std::vector<OutputTarget> targets;
    try {
        if (options.output == "-" && options.split != FileSplit::none)
            throw InputError("-o - writes one stream; --pairs and --mono need files (-o FOLDER/)");
        if (options.output == "-" && options.rf64)
            throw InputError("-o - writes a WAV stream, which cannot be RF64; for RF64 name a file (-o NAME.wav)");
        targets = plan_outputs(b.inputs, options.output, options.flac, options.split_recordings);
    } catch (const std::exception &e) {
        return refuse(e);
    }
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
        const std::string &dir = options.dir;
        targets = plan_outputs(b.inputs, dir.empty() ? "" : (dir.back() == '/' ? dir : dir + "/"), false);
    } catch (const std::exception &e) {
        return refuse(e);
    }
    return run_batch(b, [&](size_t i, Pool &pool, Console &console) {
        if (const auto why = unreadable(b.inputs[i])) return InputResult{EXIT_INPUT, {}, {*why + "; no report written"}};
        return run_report(b.inputs[i], targets[i], options, b.inputs, pool, console);
    });
}

}  // namespace dvaudio
