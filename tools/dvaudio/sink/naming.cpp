/*
 * Turns the inputs and the -o value into one OutputTarget per input, throwing InputError when the
 * request makes no sense. plan_outputs() deals with templates itself and leaves the other forms to
 * plan_outputs_plain(), whose stems it turns into templates when recordings are split. Nothing is
 * created here; the file system is only asked whether -o is an existing folder.
 */
#include "sink/naming.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/files.h"
#include "sink/names.h"

namespace dvaudio {

namespace {

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, which a plain char above 127 may have, hence
    // the cast.
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The extension of a path's last component ("" when none), with its dot.
std::string extension(const std::string &path) {
    const size_t start = folder_of(path).size();
    const size_t dot = path.rfind('.');
    // The dot must lie in the last component: "a.b/tape" has no extension.
    if (dot == std::string::npos || dot <= start) return "";
    return path.substr(dot);
}

std::string strip_extension(const std::string &path) {
    return path.substr(0, path.size() - extension(path).size());
}

bool is_directory(const std::string &path) {
    struct stat st;
    // A path that cannot be examined counts as no folder, so a folder still to be made has to be
    // given with a final slash.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string join_path(const std::string &dir, const std::string &name) {
    // Stops at one character so that the root folder "/" survives; "out//" becomes "out".
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (d.empty()) return name;
    return d == "/" ? "/" + name : d + "/" + name;
}

namespace {

// A path as template text: its braces doubled.
std::string literal(const std::string &path) {
    // expand_name_template() undoes the doubling, so a path holding "{1}" comes out unchanged
    // instead of failing as an unknown placeholder.
    std::string s;
    for (char c : path) {
        s += c;
        if (c == '{' || c == '}') s += c;
    }
    return s;
}

}  // namespace

// Declared ahead because plan_outputs() calls it before its definition.
std::vector<OutputTarget> plan_outputs_plain(const std::vector<std::string> &inputs, const std::string &output,
                                             bool flac);

std::vector<OutputTarget> plan_outputs(const std::vector<std::string> &inputs, const std::string &output,
                                       bool flac, bool split) {
    if (!split && output.find('{') != std::string::npos)
        throw InputError(fmt::format("{}: name templates need --split-recordings", output));
    if (split && output == "-") throw InputError("--split-recordings writes files; -o - is one stream");
    if (split && output.find('{') != std::string::npos) {
        // A template: its extension decides the container; {name} tells
        // the inputs apart.
        const std::string ext = extension(output);
        const std::string kind = lower(ext);
        if (!ext.empty() && kind != ".wav" && kind != ".flac")
            throw InputError(fmt::format("{}: unknown output extension {} (use .wav or .flac)", output, ext));
        if (flac && kind == ".wav")
            throw InputError(fmt::format("{}: --flac and a {} name contradict each other", output, ext));
        OutputTarget t;
        // The extension decides when there is one; without one the --flac flag does.
        t.container = kind == ".flac" || (ext.empty() && flac) ? Container::flac : Container::wav;
        t.ext = ext.empty() ? (flac ? ".flac" : ".wav") : ext;
        // The extension is kept apart in ext, so the template covers only what comes before it.
        t.name_template = ext.empty() ? output : output.substr(0, output.size() - ext.size());
        NameFields probe;
        try {
            // A trial run whose result is thrown away: absent fields expand to fixed words, so the
            // default fields are enough to bring out a bad placeholder or stray brace before any
            // output is planned.
            expand_name_template(t.name_template, probe);
        } catch (const std::invalid_argument &e) {
            throw InputError(e.what());
        }
        // All inputs share the one template, and stem stays empty.
        return std::vector<OutputTarget>(inputs.size(), t);
    }
    std::vector<OutputTarget> plan = plan_outputs_plain(inputs, output, flac);
    // The stem is literal text while {part} is left to be filled in: "out/a" gives
    // "out/a.rec{part}", which expands to "out/a.rec1" for the first recording.
    if (split)
        for (OutputTarget &t : plan) t.name_template = literal(t.stem) + ".rec{part}";
    return plan;
}

std::vector<OutputTarget> plan_outputs_plain(const std::vector<std::string> &inputs, const std::string &output,
                                             bool flac) {
    const Container wanted = flac ? Container::flac : Container::wav;
    const std::string defext = flac ? ".flac" : ".wav";
    std::vector<OutputTarget> plan;
    // An empty -o is no folder: the outputs then go beside their inputs. The emptiness test must
    // also come before back(), which needs at least one character.
    const bool todir = !output.empty() && output != "-" && (output.back() == '/' || is_directory(output));
    if (output == "-" && inputs.size() != 1)
        throw InputError("-o - (standard output) takes one input");
    if (!output.empty() && output != "-" && !todir && inputs.size() != 1)
        throw InputError(fmt::format("with several inputs, -o names a folder (end it with /): {}", output));
    for (const std::string &in : inputs) {
        OutputTarget t;
        t.container = wanted;
        t.ext = defext;
        if (output == "-") {
            t.to_stdout = true;
        } else if (!output.empty() && !todir) {
            const std::string ext = extension(output);
            const std::string kind = lower(ext);
            if (kind == ".wav" || kind == ".flac") {
                const Container named = kind == ".flac" ? Container::flac : Container::wav;
                if (flac && named != Container::flac)
                    throw InputError(fmt::format("{}: --flac and a {} name contradict each other", output, ext));
                // A known extension overrides the default container and keeps its spelling:
                // "a.FLAC" without --flac gives FLAC and ext ".FLAC".
                t.container = named;
                t.ext = ext;
                t.stem = strip_extension(output);
            } else if (!ext.empty()) {
                throw InputError(fmt::format("{}: unknown output extension {} (use .wav or .flac)", output, ext));
            } else {
                // With no extension the whole name is the stem, and the default extension is added
                // to it.
                t.stem = output;
            }
        } else {
            // Standard input's outputs are named stdin.* (input_stem).
            const std::string stem = in == "-" ? input_stem(in) : strip_extension(in);
            // For "dir/tape.dv" the stem is "dir/tape", or "out/tape" when -o is "out/".
            t.stem = todir ? join_path(output, name_of(stem)) : stem;
        }
        plan.push_back(t);
    }
    // Two inputs whose outputs would share names.
    std::map<std::string, size_t> seen;
    // Stems alone are enough to compare, because with several inputs all targets have the same
    // default extension. So "tape.dv" and "tape.avi" in one folder clash, as does an input given
    // twice.
    for (size_t i = 0; i < plan.size(); ++i) {
        if (plan[i].to_stdout) continue;
        // Normalising makes "./a" and "a" the same key. It works on the text alone, so symbolic
        // links are not followed.
        const std::string key = std::filesystem::path(plan[i].stem).lexically_normal().string();
        // emplace() leaves an existing entry as it is, so on a clash it->second is the earlier
        // input, named first in the message.
        const auto [it, fresh] = seen.emplace(key, i);
        if (!fresh)
            throw InputError(fmt::format("{} and {} would both write {}; nothing written (give them separate "
                                         "output folders)",
                                         inputs[it->second], inputs[i], plan[i].name()));
    }
    return plan;
}

}  // namespace dvaudio
