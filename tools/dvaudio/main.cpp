// dvaudio: the audio of DV files as WAV or FLAC. This file reads the
// command line into the settings of the command asked for and hands them to
// its batch (app/batch.h); the commands live in app/.
//
// Options every command shares (the file list, -j, --split-gap) are declared
// once, by the add_* functions below. A new option: a field in its command's
// settings struct and one add_option/add_flag line in that command's block.
// A new command: a settings struct, a run function for one input, a NAME_batch
// in app/batch.cpp, and a block here that declares its options and dispatches.
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/batch.h"
#include "app/console.h"
#include "app/extract.h"
#include "app/info.h"
#include "app/merge.h"
#include "app/report.h"
#include "core/errors.h"
#include "sink/outputs.h"

using namespace dvaudio;

namespace {

// Runs for SIGINT, SIGTERM and SIGHUP alike. _exit ends the process without unwinding the stack,
// running destructors or flushing stdio, so whatever has to happen on an interruption must be done
// before that call; the temporaries go first, then the message. All three signals give the same
// exit code, 130.
extern "C" void on_signal(int sig) {
    remove_all_temporaries();
    Console::interrupted();
    std::signal(sig, SIG_DFL);
    _exit(EXIT_INTERRUPTED);
}

// The file list, -r and -j, of every command.
void add_inputs(CLI::App *cmd, BatchOptions &batch, const char *jobs_help) {
    // Binds to batch.inputs by reference, as the other commands' file lists do. That sharing works
    // because one run parses exactly one command. The words are stored as typed here; main expands
    // folders later.
    cmd->add_option("files", batch.inputs, "DV files (- for standard input)")->required()->type_name("FILE...");
    cmd->add_flag("-r,--recursive", batch.recursive,
                  "Folders among the files: every DV file in them and their subfolders (.dv .dif .avi .mov .mp4 "
                  ".mkv .mxf), in name order");
    // The range check refuses 0 as well as anything above 256 during parsing, so a batch never
    // sees such a count from the command line. Without -j the field keeps its default from
    // BatchOptions.
    cmd->add_option("-j,--jobs", batch.jobs, jobs_help)->check(CLI::Range(1, 256))->type_name("N");
}

// A number of seconds above 0, said plainly when it is not one.
const CLI::Validator kSeconds(
    [](std::string &text) -> std::string {
        // Stays 0 when std::stod throws, because the assignment is then never reached. The v <= 0
        // test below relies on this to refuse an empty text, where used and text.size() are both
        // 0.
        double v = 0;
        size_t used = 0;
        try {
            // std::stod reads the longest numeric prefix and stores its length in used. For "60s"
            // it returns 60 with used = 2, while the text has 3 characters, so the comparison
            // below refuses it; "0.5" gives used = 3 of 3 and passes.
            v = std::stod(text, &used);
        } catch (const std::exception &) {
            used = 0;
        }
        // The isfinite test is needed because std::stod accepts "inf" and "nan": infinity is above
        // 0, and a comparison of NaN with 0 is false, so v <= 0 would let both through.
        if (used != text.size() || !std::isfinite(v) || v <= 0)
            return "'" + text + "' is not a number of seconds above 0 (e.g. 60 or 0.5)";
        // For a CLI11 validator an empty string means the value is accepted; any other text is the
        // error message.
        return "";
    },
    "", "seconds");

// --split-gap, of every command that splits recordings.
CLI::Option *add_split_gap(CLI::App *cmd, std::optional<double> &gap, const char *help) {
    // A callback fills the optional, so it stays empty unless the option is given and a command
    // can tell "not asked for" from any number. gap is captured by reference and must outlive the
    // parse. The option is returned so that a caller can tie it to another one, as extract does
    // with --split-recordings.
    return cmd
        ->add_option_function<double>(
            "--split-gap", [&gap](const double &v) { gap = v; }, help)
        ->check(kSeconds)
        ->type_name("SECONDS");
}

// The output options of extract, which merge shares.
struct OutputFlags {
    // Raw flag states that do not map one to one onto ExtractOptions. After parsing, main folds
    // pairs and mono into a single FileSplit and inverts nobext and nomd5 into the positive bext
    // and md5 settings.
    bool pairs = false, mono = false, nobext = false, nomd5 = false;
};
// Called once for extract and once for merge, with different ExtractOptions but the same
// OutputFlags. Every option keeps a reference to its field, so both structs must live until
// parsing is over. An option added here appears in both commands; one meant for extract alone
// belongs in its block in main, like --audio-from.
void add_output_options(CLI::App *ex, ExtractOptions &eo, OutputFlags &flags) {
    bool &pairs = flags.pairs, &mono = flags.mono, &nobext = flags.nobext;
    ex->add_option("-o,--output", eo.output,
                   "Output file (.wav or .flac), folder (ending in /; created if missing) or - for "
                   "standard output (a WAV stream); default: beside each input; standard input's outputs "
                   "are named stdin.*")
        ->type_name("PATH");
    ex->add_option_function<std::string>(
          "--channels",
          [&eo](const std::string &text) {
              try {
                  eo.channels = parse_channels(text);
              } catch (const std::invalid_argument &e) {
                  // main's catch around the parse takes only CLI::ParseError, and
                  // std::invalid_argument is not one, so it is translated here to end as an
                  // ordinary usage error. The exception's text starts the sentence, so
                  // parse_channels has to throw with the offending piece of the list as its
                  // message.
                  throw CLI::ValidationError("--channels",
                                             std::string(e.what()) + " is not a channel number or range (1-16)");
              }
          },
          "Channels to keep, 1-based, in the order given, e.g. 2,1 or 3-4")
        ->type_name("LIST");
    ex->add_flag("--pairs", pairs, "One stereo file per channel pair (NAME.pair1.wav, ...)");
    // Looking up "--pairs" by name works only because it was added just above; CLI11 throws during
    // setup when the named option does not exist yet. The exclusion holds in both directions.
    ex->add_flag("--mono", mono, "One mono file per channel (NAME.ch1.wav, ...)")->excludes("--pairs");
    ex->add_flag("--drop-silent", eo.dropsilent, "Leave out channels (or pairs) that are digital silence throughout");
    ex->add_flag("--flac", eo.flac, "Write FLAC (also chosen by an output name ending in .flac)");
    ex->add_option("--flac-level", eo.flac_level,
                   "FLAC compression level, 0 (fastest) to 8 (smallest), as the flac tool's; default 5")
        ->check(CLI::Range(0, 8))
        ->type_name("LEVEL");
    ex->add_flag("--rf64", eo.rf64, "Write RF64 even when the audio fits a plain WAV (files only, not -o -)");
    // The dereference depends on the IsMember check, which CLI11 runs before the callback: only
    // the four listed names get this far. A new method must be added both to that list and to
    // parse_conceal_method, or the result has no value to read. The pointer is kept for --raw to
    // exclude.
    CLI::Option *conceal = ex->add_option_function<std::string>(
                                "--conceal", [&eo](const std::string &m) { eo.conceal = *parse_conceal_method(m); },
                                "How dropouts (error-coded samples) are filled: interpolate (default) between "
                                "their good neighbours, hold the last good sample, mute (zero), or none (left as "
                                "they are, as --raw)")
                            ->check(CLI::IsMember({"interpolate", "hold", "mute", "none"}))
                            ->type_name("METHOD");
    // Giving --raw together with any --conceal is a parse error, even with --conceal none, which
    // means the same. main later brings the two settings into agreement.
    ex->add_flag("--raw", eo.raw, "Write the library's samples untouched: no dropout concealment (--conceal none)")
        ->excludes(conceal);
    ex->add_option("--conceal-map", eo.conceal_map,
                   "Also write every concealed run as CSV (file, channel, first sample, sample count, frame, DIF "
                   "sequence, method); one input only")
        ->type_name("FILE.csv");
    ex->add_flag("--de-emphasis", eo.de_emphasis,
                 "Undo the 50/15 us emphasis of audio recorded with it (EF in the AAUX source pack); without it, "
                 "such audio is left as it is and a note says so");
    ex->add_flag("--lock-sync", eo.lock_sync,
                 "For derivatives: resample each configuration run of unlocked audio to exactly the samples its "
                 "frames should hold, so that it stays in sync with the picture (locked audio passes unchanged)");
    ex->add_option("--rate", eo.rate, "For derivatives: resample 32 and 44.1 kHz audio to this rate")
        ->check(CLI::IsMember({48000}))
        ->type_name("48000");
    ex->add_flag("--strict", eo.strict, "Fail on any damaged or silent frame, dropout, skipped data or audio packs "
                                        "that break the format rules");
    ex->add_flag("--conform", eo.conform, "Let the format rules decide, as the library's exports do: frames whose "
                                          "audio packs break them become silence");
    ex->add_flag("-f,--force", eo.force, "Overwrite existing output files");
    CLI::Option *split = ex->add_flag(
        "--split-recordings", eo.split_recordings,
        "One output per recording (at REC START marks and timecode jumps); -o may then be a name "
        "template with {recdate} {rectime} {tc} {part} {name}, e.g. 'tape_{recdate}_{rectime}.wav'");
    // Here the gap only refines --split-recordings, so giving it alone is a parse error. info and
    // report add the same option without such a condition.
    add_split_gap(ex, eo.split_gap, "Also split where the recording date/time jumps by more than this")->needs(split);
    CLI::Option *report = ex->add_flag("--report", eo.report,
                                       "Also write the audio quality report (NAME.report.json, .csv, .html) "
                                       "beside the audio, in the same pass");
    ex->add_flag("--xml", eo.report_xml, "With --report: also the dvrescue XML (NAME.dvrescue.xml)")->needs(report);
    ex->add_option("--framemd5", eo.framemd5,
                   "Also write FILE: one line per DV frame with the MD5 of its audio, in the framemd5 form "
                   "(one input)")
        ->type_name("FILE");
    ex->add_flag("--no-bext", nobext, "No Broadcast WAV chunk (bext) in WAV/RF64, no comments in FLAC");
    ex->add_option("--description", eo.description,
                   "The bext Description (at most 256 characters; default: the source's file name, frames, "
                   "channels, recording date and timecode)")
        ->type_name("WORDS");
    ex->add_option("--originator", eo.originator,
                   "The bext Originator and INFO IARL, e.g. the archive's code 'US, ABC' (at most 32 "
                   "characters; default: dvaudio)")
        ->type_name("NAME");
    ex->add_option("--originator-reference", eo.originator_reference,
                   "The bext OriginatorReference (at most 32 characters; default: unique per file, EBU R99's "
                   "form when --originator begins with a country and archive code)")
        ->type_name("REFERENCE");
    ex->add_flag("--no-md5", flags.nomd5, "No MD5 chunk of the samples (see dvaudio verify)");
    ex->add_flag("--origination-now", eo.origination_now,
                 "Stamp the computer's clock as the origination date/time when the recording date is unknown");
}

// What a parse error says, and its exit code.
int parse_failure(CLI::App &app, const CLI::ParseError &e) {
    // CLI11 also throws for --help and --version, with exit code 0. app.exit prints the requested
    // text and returns that 0, so these do not count as usage errors.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::string what = e.what();
    // A first word that is no command, e.g. "dvaudio infp x.dv".
    if (app.get_subcommands().empty() && !app.remaining().empty()) {
        std::string commands;
        // get_subcommands({}) lists every declared command, while the call without an argument,
        // used in the condition above, lists only those found on the command line. The names are
        // joined in order of declaration: "info, extract, report" and so on.
        for (const CLI::App *c : app.get_subcommands({})) commands += (commands.empty() ? "" : ", ") + c->get_name();
        what = "unknown command '" + app.remaining().front() + "' (commands: " + commands + "; see dvaudio --help)";
        say(what);
        return EXIT_INPUT;
    }
    say(what);
    say("run dvaudio --help for more information");
    // CLI11's own nonzero codes are not passed on; every real parse error becomes 2, as the help
    // text promises.
    return EXIT_INPUT;
}

}  // namespace

// Works in a fixed order: declare all options, parse, expand the inputs, then dispatch to one
// batch whose result is the exit code. The settings structs are locals that the options write into
// by reference, so their values mean nothing before app.parse returns.
int main(int argc, char **argv) {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);

    CLI::App app{"dvaudio " DVAUDIO_VERSION
                 ": the PCM audio of DV files (raw DIF streams, AVI, QuickTime, Matroska, MXF) as WAV or FLAC.\n"
                 "Exit codes (over several inputs, the largest): 0 success; 1 done, but damaged or silent\n"
                 "frames were filled with silence or dropouts concealed; 2 usage or input error; 3 --strict\n"
                 "and the input is damaged; 4 output error; 130 interrupted (no partial output is left).",
                 "dvaudio"};  // named, so that usage lines say "dvaudio", not the path it was started by
    app.set_version_flag("--version", "dvaudio " DVAUDIO_VERSION);
    // Exactly one command per run. The dispatch at the end relies on it: once the other commands
    // are ruled out, extract must be the one given.
    app.require_subcommand(1);
    // Lets -q and -v stand after the command too, as in "dvaudio info x.dv -q". Subcommands copy
    // this setting when they are created, so it must come before the first add_subcommand.
    app.fallthrough();
    app.get_formatter()->column_width(28);

    BatchOptions batch;
    app.add_flag("-q,--quiet", batch.quiet, "No progress and no notes, errors only");
    app.add_flag("-v,--verbose", batch.verbose, "A line for every damaged frame");

    // info
    InfoOptions io;
    CLI::App *info = app.add_subcommand("info", "Report what the DV files hold");
    add_inputs(info, batch, "Files to read in parallel");
    CLI::Option *json = info->add_flag("--json", io.json, "Report as JSON (an array with one object per file)");
    CLI::Option *lines = info->add_flag("--json-lines", io.json_lines,
                                        "Report as JSON Lines: one JSON object per file, each on its own line")
                             ->excludes(json);
    info->add_flag("--xml", io.xml, "Report as XML (the characterisation of every file)")->excludes(json)->excludes(lines);
    // Needs either --json or --json-lines. CLI11's needs() would demand every option named, so the
    // either-or condition is tested by hand after the parse.
    CLI::Option *frames = info->add_flag(
        "--frames", io.frames, "With --json or --json-lines: every frame's timecode, recording date/time and marks");
    add_split_gap(info, io.split_gap, "Also start a recording where the recording date/time jumps by more than this");

    // extract
    ExtractOptions eo;
    OutputFlags flags;
    CLI::App *ex = app.add_subcommand("extract", "Write the audio of DV files to WAV or FLAC");
    add_inputs(ex, batch, "Files to extract in parallel");
    add_output_options(ex, eo, flags);
    ex->add_option_function<std::string>(
          "--audio-from",
          [&eo](const std::string &from) {
              // The last branch stands for "dif" alone, since the IsMember check has already
              // refused other words. A new source needs its own branch as well as an entry in that
              // list, or it would silently be read as dif.
              eo.audio_from = from == "container" ? AudioFrom::container
                              : from == "compare" ? AudioFrom::compare
                                                  : AudioFrom::dif;
          },
          "dif: the DV frames' own audio (the container's PCM tracks when the frames carry none); "
          "container: the container's PCM tracks (their channels in track order); compare: the frames' audio, "
          "checked sample for sample against the tracks")
        ->check(CLI::IsMember({"dif", "container", "compare"}))
        ->type_name("SOURCE");

    // report
    ReportOptions ro;
    CLI::App *rep = app.add_subcommand("report", "Write an audio quality report per file: JSON, CSV (one row per "
                                                 "frame) and an HTML page");
    add_inputs(rep, batch, "Files to read in parallel");
    rep->add_option("-o,--output", ro.dir,
                    "Folder for the reports (created if missing); default: beside each input; standard input's "
                    "reports are named stdin.report.*")
        ->type_name("DIR");
    rep->add_flag("-f,--force", ro.force, "Overwrite existing reports");
    rep->add_flag("--xml", ro.xml, "Also the dvrescue XML (NAME.dvrescue.xml)");
    rep->add_flag("--json-lines", ro.json_lines,
                  "Also print each file's report JSON on standard output, one object per line, as each file "
                  "finishes (in input order)");
    add_split_gap(rep, ro.split_gap, "Mark recording date/time jumps above this");

    // validate
    ValidateOptions vo;
    CLI::App *val = app.add_subcommand(
        "validate", "Say per file whether every frame was read and its audio is sound, as one line of JSON "
                    "(eventOutcomeInformation pass/fail, eventOutcomeDetailNote); exit 0 only when all pass");
    add_inputs(val, batch, "Files to read in parallel");
    // Exists only to give the flag a place to write; main never reads it, and the output is the
    // same with or without --json-lines.
    bool always_lines = true;
    val->add_flag("--json-lines", always_lines, "The output's form (always one JSON object per line)");

    // verify
    VerifyOptions vfo;
    CLI::App *vf = app.add_subcommand(
        "verify", "Check the MD5 chunk of WAV, RF64 or FLAC files against their samples: one line per file "
                  "(MD5 verified, MD5 failed verification, no MD5 chunk); exit 0 only when every file verifies");
    // Declared by hand instead of through add_inputs, whose -r gathers DV files, whereas this
    // command reads WAV and FLAC. batch.recursive therefore keeps its default here.
    vf->add_option("files", batch.inputs, "Audio files (.wav or .flac) that dvaudio wrote")
        ->required()
        ->type_name("FILE...");
    vf->add_option("-j,--jobs", batch.jobs, "Files to check in parallel")->check(CLI::Range(1, 256))->type_name("N");

    // merge
    MergeOptions mo;
    CLI::App *mg = app.add_subcommand(
        "merge", "Merge several captures of one tape: each audio block from the first pass that read it "
                 "soundly; written as extract writes");
    // Order matters, as the first pass is the primary. expected(2, -1) sets a minimum of two and
    // no upper limit, so a single pass fails in the parse.
    mg->add_option("files", batch.inputs, "The passes, the primary first (at least two)")
        ->required()
        ->expected(2, -1)
        ->type_name("PASS...");
    add_output_options(mg, mo.extract, flags);
    mg->add_option("--search-window", mo.window, "Frames of each pass searched ahead for the primary's frame")
        ->check(CLI::Range(1, 100000))
        ->type_name("FRAMES");
    mg->add_option("--merge-log", mo.log, "One CSV row per frame that had a problem in any pass")
        ->type_name("FILE.csv");
    mg->add_option("--dv-out", mo.dv_out, "Also write the merged DV stream (the repaired frames)")
        ->type_name("FILE.dv");

    // After the commands are added, so that they do not take it: a first word
    // that is no command is left over, and parse_failure names it.
    app.allow_extras();
    try {
        app.parse(argc, argv);
        // With extras allowed, the app no longer objects to words left over beside a valid
        // command, so the error is raised here, inside the try, to reach parse_failure like the
        // others.
        if (!app.remaining().empty()) throw CLI::ExtrasError(app.remaining());
        if (frames->count() && !json->count() && !lines->count())
            throw CLI::RequiresError("--frames", "--json or --json-lines");
    } catch (const CLI::ParseError &e) {
        return parse_failure(app, e);
    }
    // Has to wait for the parse, since batch.quiet is not known earlier. Progress is shown only
    // when standard error is a terminal, so redirected logs stay free of it.
    batch.progress = ::isatty(STDERR_FILENO) && !batch.quiet;
    try {
        // Replaces the words typed with the files they stand for, before anything counts the
        // inputs: a folder that expands to three files counts as three in the --conceal-map test
        // below.
        batch.inputs = expand_inputs(batch.inputs, batch.recursive);
    } catch (const std::exception &e) {
        say(e.what());
        return exit_code_of(e);
    }
    // The parser guarantees at least one word, but a folder can still expand to nothing.
    if (batch.inputs.empty()) {
        say("no DV files in the folders given");
        return EXIT_INPUT;
    }
    if (*val) return validate_batch(batch, vo);
    if (*vf) return verify_batch(batch, vfo);
    if (*info) return info_batch(batch, io);
    if (*rep) return report_batch(batch, ro);
    // merge and extract share the output options: one of them was given.
    ExtractOptions &out = *mg ? mo.extract : eo;
    // out is a reference into mo or eo, so these adjustments reach whichever struct is handed to
    // the batch below.
    out.bext = !flags.nobext;
    out.md5 = !flags.nomd5;
    out.split = flags.pairs ? FileSplit::pairs : flags.mono ? FileSplit::mono : FileSplit::none;
    // These two lines make raw and conceal agree whichever option was used, and their order
    // matters. --raw first sets conceal to none, then raw is derived from it and stays true;
    // --conceal none arrives at the same pair. Swapped, --raw would be lost: conceal would still
    // hold its interpolate default and reset raw to false.
    if (out.raw) out.conceal = ConcealMethod::none;
    out.raw = out.conceal == ConcealMethod::none;
    // Several extract inputs would all claim the one file named. merge is exempt because it always
    // has at least two inputs, so the test would refuse its every use of the option.
    if (!out.conceal_map.empty() && batch.inputs.size() > 1 && !*mg) {
        say("--conceal-map: one input only (it names one file)");
        return EXIT_INPUT;
    }
    if (*mg) return merge_batch(batch, mo);
    return extract_batch(batch, eo);
}
