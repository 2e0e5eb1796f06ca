/*
 * Makes an output file's broadcast metadata from a description of its source. broadcast_fields
 * turns a BroadcastSource into BextFields, composing the description and the reference where the
 * caller gave none; bext_chunk and vorbis_comments then serialize the same fields, as bytes of a
 * fixed layout or as name and value pairs. The functions keep no state between calls and use
 * neither clock nor random numbers, so equal input gives equal metadata.
 */
#include "sink/bext.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

#include "sink/text.h"

namespace dvaudio {

namespace {

// Widths in bytes. With 8 for the time reference and 2 for the version they add up to the 602
// bytes before the coding history; changing one moves every field after it.
constexpr size_t kDescription = 256, kOriginator = 32, kReference = 32;
constexpr size_t kDate = 10, kTime = 8, kUmid = 64, kLoudness = 5 * 2, kReserved = 180;
constexpr uint16_t kVersion = 1;

// Printable ASCII as it is; anything else one '?' per UTF-8 character.
std::string ascii(const std::string &text) {
    return replace_outside(text, [](char c) { return c >= 0x20 && c < 0x7F; }, '?');
}

// The chunk is laid out in a zeroed buffer; `at` moves past each field.
void put_text(std::vector<uint8_t> &out, size_t &at, const std::string &text, size_t width) {
    const std::string a = ascii(text);
    std::memcpy(out.data() + at, a.data(), std::min(a.size(), width));
    // Moves by the full width, not the text's length, so the rest of the field stays zero.
    at += width;
}

// Lowest byte first: 602 (0x25A) in 4 bytes is 5A 02 00 00. `bytes` may be at most 8.
void put_le(std::vector<uint8_t> &out, size_t &at, uint64_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) out[at++] = uint8_t(v >> (8 * i));
}

// The lines of a text, without their line ends; no empty last line.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        // Past the end when there was no line feed, which ends the loop. "a\n\nb" gives "a", ""
        // and "b"; "a\n" gives only "a".
        at = end + 1;
    }
    return out;
}

}  // namespace

std::string coding_history_line(uint32_t rate, uint32_t bits, unsigned channels,
                                const std::string &text, bool pair) {
    const char *mode = channels == 1 ? "mono" : channels == 2 ? (pair ? "stereo" : "dual-mono") : "multichannel";
    std::string t = text;
    std::replace(t.begin(), t.end(), ',', ';');
    return fmt::format("A=PCM,F={},W={},M={},T={}", rate, bits, mode, t);
}

std::string source_name(const std::string &path) {
    // Trailing slashes go first, so "tapes/" gives "tapes" and not an empty name; a path of
    // slashes alone still gives an empty one.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

namespace {

// FNV-1a, 64 bits: the same digest on every platform and in every build.
uint64_t fnv1a(const std::string &text, uint64_t h = 0xCBF29CE484222325ull) {
    // The cast matters: where char is signed, a byte above 0x7F would be sign-extended and give
    // another digest than elsewhere.
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    return h;
}

}  // namespace

std::string reference_identity(const BroadcastSource &s) {
    std::string output = s.output;
    const size_t slash = output.rfind('/'), dot = output.rfind('.');
    // Cuts only a dot in the last path component and, after a slash, not its first character:
    // "out/a.wav" becomes "out/a", while "a.b/out" and "out/.wav" stay.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) output.resize(dot);
    // The separators keep neighbouring values apart: frames 1-23 and 12-3 differ. Any change to
    // this text changes every reference made from it.
    return fmt::format("{}\n{}\n{}\n{}-{}\n{}\n{} {}\n{}\n{}{}", source_name(s.input), s.source_identity, output,
                       s.first_frame, s.last_frame, s.part, s.date, s.time, s.timecode, s.channels,
                       s.pair ? "" : " unpaired");
}

std::string unique_reference(const std::string &originator, const std::string &input, const std::string &identity,
                             const std::string &origination_time) {
    // The second digest starts from the first, so one text yields two different numbers.
    const uint64_t serial = fnv1a(identity), number = fnv1a(identity, serial);
    auto alpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    // "US, ABC": country and archive.
    std::string country, archive;
    if (originator.size() >= 2 && alpha(originator[0]) && alpha(originator[1])) {
        country = originator.substr(0, 2);
        size_t at = 2;
        while (at < originator.size() && (originator[at] == ',' || originator[at] == ' ' || originator[at] == '-')) ++at;
        // Exactly three letters or digits must follow: "US, ABC" has them at 4, but in "USABCD" a
        // fourth follows. The default "dvaudio" fails the same way ("aud" is followed by "i") and
        // gets the stem form below.
        if (at + 3 <= originator.size() && alnum(originator[at]) && alnum(originator[at + 1]) &&
            alnum(originator[at + 2]) && (at + 3 == originator.size() || !alnum(originator[at + 3])))
            archive = originator.substr(at, 3);
    }
    if (!archive.empty()) {
        std::string hhmmss;
        for (char c : origination_time)
            if (std::isdigit(static_cast<unsigned char>(c))) hhmmss += c;
        // Anything but six digits becomes zeros, which keeps the reference's length fixed.
        if (hhmmss.size() != 6) hhmmss = "000000";
        // The low 48 bits make 12 hexadecimal digits and the remainder at most 9 decimal ones: 2 +
        // 3 + 12 + 6 + 9 = 32, the field's width.
        std::string out = country + archive + fmt::format("{:012X}", serial & 0xFFFFFFFFFFFFull) + hhmmss +
                          fmt::format("{:09}", number % 1000000000);
        for (char &c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
        return out;
    }
    // The dot is replaced too: "tape 1.dv" gives "tape_1_dv". At most 15 characters, a hyphen and
    // 16 digits again make 32, so bext_chunk never cuts the digest.
    std::string stem = replace_outside(source_name(input), [&](char c) { return alnum(c) || c == '-' || c == '_'; }, '_');
    return fmt::format("{}-{:016x}", stem.substr(0, 15), number);
}

BextFields broadcast_fields(const BroadcastSource &s) {
    BextFields f;
    const std::string name = source_name(s.input);
    // Each part brings its own leading space, so date, time or both read correctly after ",
    // recorded".
    std::string when;
    if (!s.date.empty()) when += " " + s.date;
    if (!s.time.empty()) when += " " + s.time;
    f.description = !s.description.empty()
                        ? s.description
                        : fmt::format("Audio of {}, DV frames {}-{}{}{}{}{}{}", name, s.first_frame, s.last_frame,
                                      s.channel_text.empty() ? "" : ", " + s.channel_text, s.part ? fmt::format(", recording {}", s.part) : "",
                                      when.empty() ? "" : ", recorded" + when,
                                      s.timecode.empty() ? "" : ", timecode " + s.timecode,
                                      s.emphasis.empty() ? "" : ", emphasis " + s.emphasis);
    // Settled before the reference, which is made from this value and not from s.originator.
    f.originator = s.originator.empty() ? "dvaudio" : s.originator;
    f.origination_date = s.date;
    f.origination_time = s.time;
    f.originator_reference = !s.originator_reference.empty()
                                 ? s.originator_reference
                                 : unique_reference(f.originator, s.input, reference_identity(s), s.time);
    f.time_reference = s.time_reference;
    const std::string origin = s.origin.empty() ? "DV " + s.system : s.origin;
    // A 12-bit tape at 32000 written at 48000 gives F=32000,W=12 in the first line and
    // F=48000,W=16 in the second; the file's samples are 16-bit whatever the tape's were.
    f.coding_history = coding_history_line(s.rate, s.tape_bits, s.channels, origin, s.pair) + "\n" +
                       coding_history_line(s.file_rate ? s.file_rate : s.rate, 16, s.channels, s.software, s.pair);
    return f;
}

namespace {

// "yyyy-mm-dd" or "hh:mm:ss" (digits where the form has '9'), else empty.
std::string of_form(const std::string &text, const char *form) {
    const size_t n = std::strlen(form);
    if (text.size() != n) return "";
    // Tests the form, not the range: "25:61:00" passes.
    for (size_t i = 0; i < n; ++i)
        if (form[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i]) return "";
    return text;
}

}  // namespace

std::vector<uint8_t> bext_chunk(const BextFields &f) {
    std::string history;
    for (std::string line : lines(f.coding_history)) {
        while (!line.empty() && line.back() == ',') line.pop_back();
        // ascii sees the line before its end is added; otherwise CR and LF would become '?'
        // themselves.
        history += ascii(line) + "\r\n";
    }
    // Padded before the size is taken, so the pad byte counts in it: a history of 61 bytes becomes
    // 62 and the size 664.
    if (history.size() % 2) history += '\0';

    const size_t size = kDescription + kOriginator + kReference + kDate + kTime + 4 + 4 + 2 +
                        kUmid + kLoudness + kReserved + history.size();
    // The 8 extra bytes are the chunk's id and size field, which the stored size leaves out.
    std::vector<uint8_t> out(8 + size, 0);
    std::memcpy(out.data(), "bext", 4);
    size_t at = 4;
    put_le(out, at, size, 4);
    put_text(out, at, f.description, kDescription);
    put_text(out, at, f.originator, kOriginator);
    put_text(out, at, f.originator_reference, kReference);
    put_text(out, at, of_form(f.origination_date, "9999-99-99"), kDate);
    put_text(out, at, of_form(f.origination_time, "99:99:99"), kTime);
    put_le(out, at, f.time_reference, 8);  // low then high 32 bits
    put_le(out, at, kVersion, 2);
    at += kUmid + kLoudness + kReserved;  // zero
    // `at` is 610 here (8 + 602), which leaves exactly the history's length.
    std::memcpy(out.data() + at, history.data(), history.size());
    return out;
}

std::vector<std::pair<std::string, std::string>> vorbis_comments(const BextFields &f) {
    std::vector<std::pair<std::string, std::string>> out;
    auto add = [&](const char *key, const std::string &value) {
        if (!value.empty()) out.emplace_back(key, value);
    };
    add("DESCRIPTION", f.description);
    add("ORIGINATOR", f.originator);
    add("ORIGINATOR_REFERENCE", f.originator_reference);
    // A time without a date is left out, as DATE cannot hold it alone.
    std::string date = f.origination_date;
    if (!date.empty() && !f.origination_time.empty()) date += "T" + f.origination_time;
    add("DATE", date);
    add("TIME_REFERENCE", std::to_string(f.time_reference));
    std::string history;
    for (const std::string &line : lines(f.coding_history)) {
        if (!history.empty()) history += '\n';
        history += line;
    }
    add("CODING_HISTORY", history);
    return out;
}

}  // namespace dvaudio
