#include "app/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/info.h"
#include "core/errors.h"

namespace dvaudio {

namespace {

// Threads that decode frames: shared by every input of the run.
unsigned decode_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

std::optional<uint64_t> size_of(const std::string &path) {
    struct stat st;
    if (path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return uint64_t(st.st_size);
    return std::nullopt;
}

}  // namespace

int info_batch(const std::vector<std::string> &inputs, const InfoOptions &options, const BatchOptions &b) {
    const bool json = options.json;
    Pool pool(decode_threads());
    std::vector<InfoReport> reports(inputs.size());
    std::vector<bool> done(inputs.size(), false);
    size_t printed = 0;
    std::mutex lock;
    int exit = EXIT_OK;
    {
        Console console(b.progress);
        for (const std::string &in : inputs) console.plan(size_of(in));
        for_each_input(inputs.size(), b.jobs, [&](size_t i) {
            InfoReport r = run_info(inputs[i], options, pool, console);
            std::lock_guard l(lock);
            reports[i] = std::move(r);
            done[i] = true;
            // Reports in input order, each as soon as those before it are done.
            for (; printed < inputs.size() && done[printed]; ++printed) {
                const InfoReport &p = reports[printed];
                exit = std::max(exit, p.exit);
                if (!p.error.empty()) console.line(p.file + ": " + p.error);
                if (!json)
                    for (const std::string &line : info_text(p)) std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            }
        });
    }
    if (json) {
        nlohmann::json all = nlohmann::json::array();
        for (const InfoReport &r : reports) all.push_back(info_json(r));
        // File names need not be UTF-8: invalid bytes become U+FFFD.
        std::printf("%s\n", all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    return exit;
}

int extract_batch(const std::vector<std::string> &inputs, const std::string &output, bool flac,
                  const ExtractOptions &options, const BatchOptions &b) {
    std::vector<OutputTarget> targets;
    try {
        targets = plan_outputs(inputs, output, flac, options.split_recordings);
    } catch (const InputError &e) {
        std::fprintf(stderr, "dvaudio: %s\n", e.what());
        return EXIT_INPUT;
    } catch (const OutputError &e) {
        std::fprintf(stderr, "dvaudio: %s\n", e.what());
        return EXIT_OUTPUT;
    }
    Pool pool(decode_threads());
    NameAllocator names;
    ExtractOptions o = options;
    o.names = &names;
    std::atomic<int> exit{EXIT_OK};
    Console console(b.progress);
    for (const std::string &in : inputs) console.plan(size_of(in));
    for_each_input(inputs.size(), b.jobs, [&](size_t i) {
        const InputResult r = run_extract(inputs[i], targets[i], o, pool, console);
        raise_exit(exit, r.exit);
        const std::string name = inputs[i] == "-" ? "standard input" : inputs[i];
        if (!b.quiet)
            for (const std::string &m : r.notes) console.line(name + ": " + m);
        for (const std::string &m : r.errors) console.line(name + ": " + m);
    });
    return exit;
}

}  // namespace dvaudio
