// Skipped records in messages: runs of one reason summarized, and the text
// of a record.
#include <algorithm>
#include <string>
#include <vector>

#include "source/frame_source.h"

namespace dvaudio {

// Folds neighbouring records with the same reason into one that adds up their bytes and counts,
// and words a record by whether it has bytes and a count above one. Order is kept, and equal
// reasons apart in the list stay apart.
std::vector<Skipped> summarize_skipped(const std::vector<Skipped> &records) {
    std::vector<Skipped> out;
    for (const Skipped &s : records) {
        // An until of zero means not set, so the end is worked out: offset 100 with 20 bytes ends
        // at 120.
        const uint64_t until = s.until ? s.until : s.offset + s.bytes;
        if (!out.empty() && out.back().why == s.why && (out.back().bytes == 0) == (s.bytes == 0)) {
            Skipped &run = out.back();
            run.bytes += s.bytes;
            run.count += s.count;
            run.until = std::max(run.until, until);
            continue;
        }
        out.push_back(s);
        out.back().until = until;
    }
    return out;
}

std::string skipped_text(const Skipped &s) {
    const std::string offset = std::to_string(s.offset);
    if (s.count <= 1)
        return (s.bytes ? "skipped " + std::to_string(s.bytes) + " bytes at offset " : "at offset ") + offset + ": " + s.why;
    const std::string range = "from offset " + offset + " to " + std::to_string(s.until) + ": " + s.why;
    if (s.bytes == 0) return std::to_string(s.count) + " times " + range;
    return "skipped " + std::to_string(s.bytes) + " bytes in " + std::to_string(s.count) + " spans " + range;
}

}  // namespace dvaudio
