#include "sink/bext.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "sink/text.h"

namespace dvaudio {

namespace {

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
    at += width;
}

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
        at = end + 1;
    }
    return out;
}

}  // namespace

std::string coding_history_line(uint32_t rate, uint32_t bits, unsigned channels,
                                const std::string &text) {
    const char *mode = channels == 1 ? "mono" : channels == 2 ? "stereo" : "multichannel";
    return fmt::format("A=PCM,F={},W={},M={},T={}", rate, bits, mode, text);
}

std::vector<uint8_t> bext_chunk(const BextFields &f) {
    std::string history;
    for (const std::string &line : lines(f.coding_history)) history += ascii(line) + "\r\n";
    if (history.size() % 2) history += '\0';

    const size_t size = kDescription + kOriginator + kReference + kDate + kTime + 4 + 4 + 2 +
                        kUmid + kLoudness + kReserved + history.size();
    std::vector<uint8_t> out(8 + size, 0);
    std::memcpy(out.data(), "bext", 4);
    size_t at = 4;
    put_le(out, at, size, 4);
    put_text(out, at, f.description, kDescription);
    put_text(out, at, f.originator, kOriginator);
    put_text(out, at, f.originator_reference, kReference);
    put_text(out, at, f.origination_date, kDate);
    put_text(out, at, f.origination_time, kTime);
    put_le(out, at, f.time_reference, 8);  // low then high 32 bits
    put_le(out, at, kVersion, 2);
    at += kUmid + kLoudness + kReserved;  // zero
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
