// dvaudio: the audio of DV files as WAV or FLAC. This file reads the
// command line; the commands live in app/.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <CLI/CLI.hpp>

#include "app/batch.h"
#include "app/info.h"
#include "app/report.h"
#include "app/console.h"
#include "core/errors.h"
#include "sink/outputs.h"

using namespace dvaudio;

namespace {

extern "C" void on_signal(int sig) {
    remove_all_temporaries();
    Console::interrupted();
    std::signal(sig, SIG_DFL);
    _exit(EXIT_INTERRUPTED);
}

constexpr const char *kCommands[] = {"info", "extract", "report"};

}  // namespace

int main(int argc, char **argv) {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);

    CLI::App app{"dvaudio " DVAUDIO_VERSION
                 ": the PCM audio of DV files (raw DIF streams, AVI, QuickTime, Matroska, MXF) as WAV or FLAC.\n"
                 "Exit codes (over several inputs, the largest): 0 success; 1 done, but damaged or silent\n"
                 "frames were filled with silence or dropouts concealed; 2 usage or input error; 3 --strict\n"
                 "and the input is damaged; 4 output error; 130 interrupted (no partial output is left)."};
    app.set_version_flag("--version", "dvaudio " DVAUDIO_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    app.get_formatter()->column_width(28);
    unsigned jobs = 1;
    bool quiet = false, verbose = false;
    app.add_flag("-q,--quiet", quiet, "No progress and no notes, errors only");
    app.add_flag("-v,--verbose", verbose, "A line for every damaged frame");

    std::vector<std::string> infiles;
    bool json = false;
    CLI::App *info = app.add_subcommand("info", "Report what the DV files hold");
    info->add_option("files", infiles, "DV files (- for standard input)")->required()->type_name("FILE...");
    info->add_flag("--json", json, "Report as JSON (an array with one object per file)");
    info->add_option("-j,--jobs", jobs, "Files to read in parallel")->check(CLI::Range(1, 256))->type_name("N");
    InfoOptions io;
    double infogap = 0;
    info->add_flag("--frames", io.frames, "With --json: every frame's timecode, recording date/time and marks");
    CLI::Option *infogapopt = info->add_option("--split-gap", infogap, "Also start a recording where the recording "
                                               "date/time jumps by more than this")
                                  ->check(CLI::PositiveNumber)->type_name("SECONDS");

    std::vector<std::string> exfiles;
    ExtractOptions o;
    std::string output, channels;
    bool pairs = false, mono = false, flac = false;
    CLI::App *ex = app.add_subcommand("extract", "Write the audio of DV files to WAV or FLAC");
    ex->add_option("files", exfiles, "DV files (- for standard input)")->required()->type_name("FILE...");
    ex->add_option("-o,--output", output,
                   "Output file (.wav or .flac), folder (ending in /; created if missing) or - for "
                   "standard output (a WAV stream); default: beside each input")
        ->type_name("PATH");
    ex->add_option("--channels", channels, "Channels to keep, 1-based, in the order given, e.g. 2,1 or 3-4")
        ->type_name("LIST");
    ex->add_flag("--pairs", pairs, "One stereo file per channel pair (NAME.pair1.wav, ...)");
    ex->add_flag("--mono", mono, "One mono file per channel (NAME.ch1.wav, ...)")->excludes("--pairs");
    ex->add_flag("--drop-silent", o.dropsilent, "Leave out channels (or pairs) that are digital silence throughout");
    ex->add_flag("--flac", flac, "Write FLAC (also chosen by an output name ending in .flac)");
    ex->add_flag("--rf64", o.rf64, "Write RF64 even when the audio fits a plain WAV");
    ex->add_flag("--raw", o.raw, "Write the library's samples untouched: no dropout concealment");
    ex->add_flag("--strict", o.strict, "Fail on any damaged or silent frame, dropout, skipped data or audio packs "
                                       "that break the format rules");
    ex->add_flag("--conform", o.conform, "Let the format rules decide, as the library's exports do: frames whose "
                                         "audio packs break them become silence");
    ex->add_flag("-f,--force", o.force, "Overwrite existing output files");
    ex->add_option("-j,--jobs", jobs, "Files to extract in parallel")->check(CLI::Range(1, 256))->type_name("N");
    double gap = 0;
    ex->add_flag("--split-recordings", o.split_recordings,
                 "One output per recording (at REC START marks and timecode jumps); -o may then be a name "
                 "template with {recdate} {rectime} {tc} {part} {name}, e.g. 'tape_{recdate}_{rectime}.wav'");
    CLI::Option *exgap = ex->add_option("--split-gap", gap, "Also split where the recording date/time jumps by more than this")
                             ->check(CLI::PositiveNumber)->type_name("SECONDS");
    ex->add_flag("--report", o.report, "Also write the audio quality report (NAME.report.json, .csv, .html) "
                                       "beside the audio, in the same pass");
    std::string audiofrom = "dif";
    ex->add_option("--audio-from", audiofrom,
                   "dif: the DV frames' own audio (the container's PCM track when the frames carry none); "
                   "container: the container's PCM track; compare: the frames' audio, checked sample for sample "
                   "against the track")
        ->check(CLI::IsMember({"dif", "container", "compare"}))
        ->type_name("SOURCE");
    bool nobext = false;
    ex->add_flag("--no-bext", nobext, "No Broadcast WAV chunk (bext) in WAV/RF64, no comments in FLAC");
    ex->add_flag("--origination-now", o.origination_now,
                 "Stamp the computer's clock as the origination date/time when the recording date is unknown");

    std::vector<std::string> repfiles;
    std::string repdir;
    bool repforce = false;
    double repgap = 0;
    CLI::App *rep = app.add_subcommand("report", "Write an audio quality report per file: JSON, CSV (one row per "
                                                 "frame) and an HTML page");
    rep->add_option("files", repfiles, "DV files (- for standard input)")->required()->type_name("FILE...");
    rep->add_option("-o,--output", repdir, "Folder for the reports (created if missing); default: beside each input")
        ->type_name("DIR");
    rep->add_flag("-f,--force", repforce, "Overwrite existing reports");
    CLI::Option *repgapopt = rep->add_option("--split-gap", repgap, "Mark recording date/time jumps above this")
                                 ->check(CLI::PositiveNumber)->type_name("SECONDS");
    rep->add_option("-j,--jobs", jobs, "Files to read in parallel")->check(CLI::Range(1, 256))->type_name("N");

    // An unknown command gets its own message rather than the parser's.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            if (!std::strcmp(argv[i], "-q") || !std::strcmp(argv[i], "--quiet") || !std::strcmp(argv[i], "-v") ||
                !std::strcmp(argv[i], "--verbose"))
                continue;
            break;
        }
        bool known = false;
        for (const char *c : kCommands) known |= !std::strcmp(argv[i], c);
        if (!known) {
            std::fprintf(stderr, "dvaudio: unknown command '%s' (commands: info, extract, report; see dvaudio --help)\n",
                         argv[i]);
            return EXIT_INPUT;
        }
        break;
    }
    try {
        app.parse(argc, argv);
        if (*ex && ex->count("--channels")) o.channels = parse_channels(channels);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::fprintf(stderr, "dvaudio: %s\n", e.what());
        std::fprintf(stderr, "Run with --help for more information.\n");
        return EXIT_INPUT;
    } catch (const std::invalid_argument &e) {
        std::fprintf(stderr, "dvaudio: --channels: %s is not a channel number or range (1-16)\n", e.what());
        return EXIT_INPUT;
    }
    BatchOptions b;
    b.jobs = jobs;
    b.quiet = quiet;
    b.progress = ::isatty(STDERR_FILENO) && !quiet;
    if (*rep)
        return report_batch(repfiles, repdir,
                            repgapopt->count() ? std::optional<double>(repgap) : std::nullopt, repforce, quiet,
                            b.progress, jobs);
    if (*info) {
        if (infogapopt->count()) io.split_gap = infogap;
        io.json = json;
        return info_batch(infiles, io, b);
    }
    if (exgap->count()) {
        if (!o.split_recordings) {
            std::fprintf(stderr, "dvaudio: --split-gap needs --split-recordings\n");
            return EXIT_INPUT;
        }
        o.split_gap = gap;
    }
    o.bext = !nobext;
    o.audio_from = audiofrom == "container" ? AudioFrom::container
                   : audiofrom == "compare" ? AudioFrom::compare
                                            : AudioFrom::dif;

    o.split = pairs ? FileSplit::pairs : mono ? FileSplit::mono : FileSplit::none;
    o.inputs = exfiles;
    o.verbose = verbose;
    if (output == "-" && o.split != FileSplit::none) {
        std::fprintf(stderr, "dvaudio: -o - writes one stream; --pairs and --mono need files\n");
        return EXIT_INPUT;
    }
    return extract_batch(exfiles, output, flac, o, b);
}
