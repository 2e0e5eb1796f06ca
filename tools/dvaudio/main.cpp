// dvaudio: the audio of DV files, as WAV or FLAC.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "job.h"
#include "output.h"

using namespace dvaudio;

namespace {

extern "C" void on_signal(int sig) {
    remove_all_temporaries();
    std::signal(sig, SIG_DFL);
    _exit(EXIT_INTERRUPTED);
}

// "1,2,5-6" -> {1, 2, 5, 6}
std::vector<unsigned> parse_channels(const std::string &text) {
    std::vector<unsigned> out;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        const size_t dash = item.find('-');
        try {
            size_t used = 0;
            const unsigned a = unsigned(std::stoul(item.substr(0, dash), &used));
            unsigned b = a;
            if (dash != std::string::npos) b = unsigned(std::stoul(item.substr(dash + 1)));
            if (a == 0 || b < a || b > 16) throw std::invalid_argument(item);
            for (unsigned c = a; c <= b; ++c)
                if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
        } catch (const std::exception &) {
            throw CLI::ValidationError("--channels", "'" + item + "' is not a channel number or range (1-16)");
        }
        at = comma + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Runs job(i) for every input on up to `jobs` threads; prints each file's
// messages when it is done, in input order.
template <class Job>
int run_all(const std::vector<std::string> &inputs, unsigned jobs, Job job,
            bool quiet, bool json) {
    std::vector<JobResult> results(inputs.size());
    std::atomic<size_t> nextjob{0};
    auto worker = [&] {
        for (size_t i; (i = nextjob++) < inputs.size();) results[i] = job(inputs[i]);
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < std::min<size_t>(jobs, inputs.size()); ++t) threads.emplace_back(worker);
    worker();
    for (auto &t : threads) t.join();
    int exit = EXIT_OK;
    nlohmann::json all = nlohmann::json::array();
    for (size_t i = 0; i < inputs.size(); ++i) {
        const JobResult &r = results[i];
        exit = std::max(exit, r.exit);
        const bool error = r.exit >= EXIT_INPUT;
        if (json && !r.info.is_null()) all.push_back(r.info);
        if (!json && !r.info.is_null())
            for (const std::string &line : info_text(r.info)) std::printf("%s\n", line.c_str());
        for (const std::string &m : r.messages)
            if (error || !quiet) std::fprintf(stderr, "dvaudio: %s: %s\n", inputs[i].c_str(), m.c_str());
    }
    if (json) std::printf("%s\n", (inputs.size() == 1 && !all.empty() ? all[0] : all).dump(2).c_str());
    return exit;
}

}  // namespace

int main(int argc, char **argv) {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);

    CLI::App app{"dvaudio: the PCM audio of DV files (raw DIF streams, .dv/.dif) as WAV or FLAC.\n"
                 "Exit codes: 0 success; 1 done, but damaged or silent frames were filled with silence\n"
                 "or dropouts concealed; 2 usage or input error; 3 --strict and the input is damaged;\n"
                 "4 output error; 130 interrupted (no partial output is left)."};
    app.require_subcommand(1);
    app.fallthrough();
    unsigned jobs = 1;
    bool quiet = false;

    std::vector<std::string> infiles;
    bool json = false;
    CLI::App *info = app.add_subcommand("info", "Report what the DV files hold");
    info->add_option("files", infiles, "DV files")->required()->check(CLI::ExistingPath);
    info->add_flag("--json", json, "Report as JSON");
    info->add_option("-j,--jobs", jobs, "Files to read in parallel")->check(CLI::Range(1, 256));

    std::vector<std::string> exfiles;
    ExtractOptions o;
    std::string channels;
    bool pairs = false, mono = false;
    CLI::App *ex = app.add_subcommand("extract", "Write the audio of DV files to WAV or FLAC");
    ex->add_option("files", exfiles, "DV files")->required()->check(CLI::ExistingPath);
    ex->add_option("-o,--output", o.output,
                   "Output file (one input) or existing directory (several inputs); default: beside the input");
    ex->add_option("--channels", channels, "Channels to keep, 1-based in output order, e.g. 1,2 or 3-4");
    ex->add_flag("--pairs", pairs, "One stereo file per channel pair (NAME.pair1.wav, ...)");
    ex->add_flag("--mono", mono, "One mono file per channel (NAME.ch1.wav, ...)")->excludes("--pairs");
    ex->add_flag("--drop-silent", o.dropsilent, "Leave out channels that are digital silence in the whole file");
    ex->add_flag("--flac", o.flac, "Write FLAC (also chosen by an output name ending in .flac)");
    ex->add_flag("--rf64", o.rf64, "Write RF64 even when the audio fits a plain WAV");
    ex->add_flag("--raw", o.raw, "Write the library's samples untouched: no dropout concealment");
    ex->add_flag("--strict", o.strict, "Fail on any damaged or silent frame, dropout or skipped data");
    ex->add_flag("-f,--force", o.force, "Overwrite existing output files");
    ex->add_option("-j,--jobs", jobs, "Files to extract in parallel")->check(CLI::Range(1, 256));
    app.add_flag("-q,--quiet", quiet, "No progress and no notes, errors only");

    try {
        app.parse(argc, argv);
        if (!channels.empty()) o.channels = parse_channels(channels);
    } catch (const CLI::ParseError &e) {
        const int rc = app.exit(e);
        return rc == 0 ? EXIT_OK : EXIT_INPUT;
    }
    const bool tty = ::isatty(2) && !quiet;
    if (*info)
        return run_all(infiles, jobs, [&](const std::string &f) { return run_info(f, tty && jobs == 1, jobs); },
                       quiet, json);

    o.split = pairs ? Split::pairs : mono ? Split::mono : Split::none;
    o.inputs = exfiles;
    o.progress = tty && jobs == 1;
    o.jobs = jobs;
    if (!o.output.empty()) {
        struct stat st;
        o.outputisdir = ::stat(o.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (exfiles.size() > 1 && !o.outputisdir) {
            std::fprintf(stderr, "dvaudio: with several inputs, -o must be an existing directory\n");
            return EXIT_INPUT;
        }
    }
    return run_all(exfiles, jobs, [&](const std::string &f) { return run_extract(f, o); }, quiet, false);
}
