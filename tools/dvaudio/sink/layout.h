// Which channels of a configuration go into which files: all in one, one
// file per pair or per channel, the channels asked for in the order asked,
// silent ones left out when asked; and the column picker that takes them
// out of interleaved sample frames.
#ifndef DVAUDIO_SINK_LAYOUT_H
#define DVAUDIO_SINK_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/decode.h"

namespace dvaudio {

enum class FileGrouping { one, pairs, mono };

struct LayoutRequest {
    std::vector<unsigned> channels;  // 1-based, in the order wanted; empty: all
    FileGrouping grouping = FileGrouping::one;
    bool dropsilent = false;
    // Channels per group, in order (a container's tracks): pairs then makes
    // one file per group of the channels chosen. Empty: pairs of two.
    std::vector<unsigned> groups;
};

struct FileLayout {
    std::vector<std::vector<unsigned>> files;  // source channels (0-based) per file
    std::vector<std::string> suffixes;         // per file
    std::vector<unsigned> dropped;             // silent channels left out
    bool allsilent = false;                    // every channel silent: all kept
    std::string skip;                          // why nothing of it is written
};

// nonsilent: per channel of the configuration, whether it carries anything
// but zeros (with dropsilent; null: none is silent).
FileLayout plan_layout(const Config &config, const LayoutRequest &request, const std::vector<bool> *nonsilent);

// Channels `take` of `frames` interleaved sample frames of `width`
// channels, into `out`.
const int16_t *pick_columns(const int16_t *pcm, size_t frames, size_t width, const std::vector<unsigned> &take,
                            std::vector<int16_t> &out);

}  // namespace dvaudio

#endif
