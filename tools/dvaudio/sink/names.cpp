/*
 * Builds output names by scanning a template once, copying its text and replacing each placeholder
 * with a cleaned value. Template errors are thrown as std::invalid_argument with the offset where
 * they were found. NameAllocator works apart from this, on finished names, and its set of taken
 * names must live as long as names have to stay distinct.
 */
#include "sink/names.h"

#include <fmt/format.h>

#include <stdexcept>

#include "core/files.h"
#include "sink/text.h"

namespace dvaudio {

namespace {

bool safe_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

std::string sanitise(const std::string &value, bool component_start) {
    // Returning here also guarantees that out[0] exists below.
    if (value.empty()) return "_";
    std::string out = replace_outside(value, safe_char, '_');
    // Only the first character changes: a value ".." at the start of a component becomes "_.".
    if (component_start && out[0] == '.') out[0] = '_';
    return out;
}

// Returns the raw value, which the caller cleans; `at` and `tmpl` serve the error message alone. A
// date, time or timecode that is absent gives a fixed word, not an error.
std::string value_of(const std::string &key, const NameFields &f, size_t at,
                     const std::string &tmpl) {
    if (key == "recdate") return f.recdate ? format_date(*f.recdate) : "unknown-date";
    if (key == "rectime")
        return f.rectime ? fmt::format("{:02}-{:02}-{:02}", f.rectime->hours, f.rectime->minutes,
                                       f.rectime->seconds)
                         : "unknown-time";
    if (key == "tc")
        return f.tc ? fmt::format("{:02}-{:02}-{:02}-{:02}", f.tc->hours, f.tc->minutes,
                                  f.tc->seconds, f.tc->frames)
                    : "unknown-tc";
    if (key == "part") return std::to_string(f.part);
    if (key == "name") return f.name;
    throw std::invalid_argument(fmt::format(
        "output name template \"{}\": unknown placeholder {{{}}} at offset {} (known: {{recdate}}, "
        "{{rectime}}, {{tc}}, {{part}}, {{name}})",
        tmpl, key, at));
}

[[noreturn]] void stray(const std::string &tmpl, char brace, size_t at) {
    throw std::invalid_argument(fmt::format(
        "output name template \"{}\": unmatched '{}' at offset {} (write \"{}{}\" for a brace)", tmpl,
        brace, at, brace, brace));
}

}  // namespace

std::string expand_name_template(const std::string &tmpl, const NameFields &fields) {
    std::string out;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        const char c = tmpl[i];
        // Doubled braces are tested first, so "{{name}}" comes out as the text "{name}" and is not
        // looked up.
        if ((c == '{' || c == '}') && i + 1 < tmpl.size() && tmpl[i + 1] == c) {
            out += c;
            ++i;
        } else if (c == '}') {
            stray(tmpl, c, i);
        } else if (c == '{') {
            // The next brace of either kind must be the closing one, so "{na{me}" is reported at
            // its first brace. npos is tested before it could be used as an index.
            const size_t end = tmpl.find_first_of("{}", i + 1);
            if (end == std::string::npos || tmpl[end] != '}') stray(tmpl, c, i);
            const std::string key = tmpl.substr(i + 1, end - i - 1);
            // Judged from the output so far, not the template, since earlier values may already
            // have begun the component.
            const bool start = out.empty() || out.back() == '/';
            out += sanitise(value_of(key, fields, i, tmpl), start);
            // The loop's own increment then steps past the closing brace.
            i = end;
        } else {
            out += c;
        }
    }
    return out;
}

std::string input_stem(const std::string &path) {
    if (path == "-") return "stdin";
    std::string base = name_of(path);
    const size_t dot = base.rfind('.');
    // "tape.1.dv" loses only ".dv", while ".dv" stays whole.
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

std::string NameAllocator::allocate(const std::string &name) {
    // insert() both tests and records the name in one step.
    if (taken_.insert(name).second) return name;
    const size_t begin = folder_of(name).size();
    size_t dot = name.rfind('.');
    // A dot in the folder part starts no extension: a second "a.b/x" becomes "a.b/x-2".
    if (dot == std::string::npos || dot <= begin) dot = name.size();
    const std::string stem = name.substr(0, dot), ext = name.substr(dot);
    // Counting starts from 2 on each call and passes over names already taken, so with "x-2.wav"
    // reserved a repeated "x.wav" becomes "x-3.wav".
    for (unsigned n = 2;; ++n) {
        std::string candidate = stem + "-" + std::to_string(n) + ext;
        if (taken_.insert(candidate).second) return candidate;
    }
}

}  // namespace dvaudio
