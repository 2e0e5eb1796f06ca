// Text reduced to a set of ASCII characters for file formats and file
// names: each character outside the set, a whole UTF-8 character counting
// as one, becomes one replacement character.
#ifndef DVAUDIO_SINK_TEXT_H
#define DVAUDIO_SINK_TEXT_H

#include <string>

namespace dvaudio {

template <class Keep>
std::string replace_outside(const std::string &text, Keep keep, char replacement) {
    std::string out;
    out.reserve(text.size());
    bool inside = false;  // within a multi-byte character already replaced
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80 && keep(ch)) {
            out += ch;
            inside = false;
        } else if ((b & 0xC0) == 0x80 && inside) {
            continue;  // a continuation byte
        } else {
            out += replacement;
            inside = b >= 0xC0;
        }
    }
    return out;
}

}  // namespace dvaudio

#endif
