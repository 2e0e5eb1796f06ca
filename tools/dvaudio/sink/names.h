// Output names from a template, and unique names over a run.
//
// Placeholders: {recdate} yyyy-mm-dd (or "unknown-date"), {rectime}
// hh-mm-ss ("unknown-time"), {tc} hh-mm-ss-ff ("unknown-tc"), {part} the
// recording's number from 1, {name} the input's base name without its
// extension. "{{" and "}}" stand for braces. The template's own text,
// directories included, is kept as written; the values are reduced to
// [A-Za-z0-9._-] (anything else becomes '_', one per UTF-8 character, so
// they hold no '/'), a value that begins a path component does not begin
// with '.', and an empty value is "_".
#ifndef DVAUDIO_SINK_NAMES_H
#define DVAUDIO_SINK_NAMES_H

#include <optional>
#include <set>
#include <string>

#include "decode/recording.h"

namespace dvaudio {

struct NameFields {
    std::optional<RecDate> recdate;
    std::optional<RecTime> rectime;
    std::optional<Timecode> tc;
    unsigned part = 1;
    std::string name;  // input base name; see input_stem
};

// Throws std::invalid_argument naming the placeholder (or the stray brace)
// and its offset in the template.
std::string expand_name_template(const std::string &tmpl, const NameFields &fields);

// "dir/tape.1.dv" -> "tape.1": no directories, no last extension (a name's
// leading dot is no extension); "stdin" for standard input ("-").
std::string input_stem(const std::string &path);

// Hands out each name once: a name already handed out (or reserved) gets a
// counter before its extension: "x.wav", "x-2.wav", "x-3.wav".
class NameAllocator {
public:
    std::string allocate(const std::string &name);
    void reserve(const std::string &name) { taken_.insert(name); }
    bool taken(const std::string &name) const { return taken_.count(name) != 0; }

private:
    std::set<std::string> taken_;
};

}  // namespace dvaudio

#endif
