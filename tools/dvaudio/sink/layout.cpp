/*
 * Plans files in three steps: choose the source channels, split them into groups, then drop silent
 * ones and name what remains. Channels are 1-based in the request and in suffixes but 0-based in
 * between. The resulting channel lists are in the form pick_columns() takes to copy a file's
 * samples out of the interleaved audio.
 */
#include "sink/layout.h"

#include <algorithm>

#include <fmt/format.h>

namespace dvaudio {

FileLayout plan_layout(const Config &config, const LayoutRequest &o, const std::vector<bool> *nonsilent) {
    FileLayout l;
    const unsigned n = config.channels();
    std::vector<unsigned> chosen;
    if (o.channels.empty()) {
        for (unsigned k = 0; k < n; ++k) chosen.push_back(k);
    } else {
        for (unsigned c : o.channels) {
            // One channel out of range gives up the whole plan: skip holds the reason and files
            // stays empty.
            if (c > n) {
                l.skip = fmt::format("the audio has {} channel{}; --channels asks for channel {}", n, n == 1 ? "" : "s", c);
                return l;
            }
            chosen.push_back(c - 1);
        }
    }
    // Files: one for all, one per pair of chosen channels, or one per channel.
    std::vector<std::vector<unsigned>> groups;
    std::vector<size_t> numbers;  // each group's number in its suffix, from 0
    if (o.grouping == FileGrouping::pairs && !o.groups.empty()) {
        // The chosen channels of each group, in the order chosen.
        std::vector<size_t> group_of(n, 0);
        // Spreads the group sizes over the channels: sizes {2, 1} give group_of {0, 0, 1}. The k <
        // n test stops sizes that add up to more than the configuration has, and channels beyond
        // their sum stay in group 0.
        for (size_t g = 0, k = 0; g < o.groups.size(); ++g)
            for (unsigned i = 0; i < o.groups[g] && k < n; ++i) group_of[k++] = g;
        for (unsigned k : chosen) {
            // Groups are listed in the order their first channel was chosen, and numbers remembers
            // which group each was. With sizes {2, 2} and channels 3, 1 asked for, groups is {{2},
            // {0}} and numbers {1, 0}, so the suffixes are .pair2 and .pair1.
            const auto at = std::find(numbers.begin(), numbers.end(), group_of[k]);
            if (at == numbers.end()) {
                numbers.push_back(group_of[k]);
                groups.push_back({k});
            } else {
                groups[size_t(at - numbers.begin())].push_back(k);
            }
        }
    } else if (o.grouping == FileGrouping::pairs)
        for (size_t i = 0; i < chosen.size(); i += 2)
            groups.push_back(i + 1 < chosen.size() ? std::vector<unsigned>{chosen[i], chosen[i + 1]}
                                                   : std::vector<unsigned>{chosen[i]});
    else if (o.grouping == FileGrouping::mono)
        for (unsigned k : chosen) groups.push_back({k});
    else
        groups.push_back(chosen);
    // A channel without an entry in nonsilent counts as not silent, so it is kept.
    auto silent = [&](unsigned k) { return nonsilent && k < nonsilent->size() && !(*nonsilent)[k]; };
    std::vector<std::vector<unsigned>> kept;
    std::vector<size_t> keptindex;
    if (o.dropsilent) {
        for (size_t g = 0; g < groups.size(); ++g) {
            if (o.grouping == FileGrouping::one) {
                // One file: leave out each silent channel.
                std::vector<unsigned> live;
                // The conditional picks which of the two lists the channel is added to.
                for (unsigned k : groups[g]) (silent(k) ? l.dropped : live).push_back(k);
                if (!live.empty()) kept.push_back(live), keptindex.push_back(g);
            } else if (std::all_of(groups[g].begin(), groups[g].end(), silent)) {
                // A pair (or a mono file) is dropped whole or kept whole.
                l.dropped.insert(l.dropped.end(), groups[g].begin(), groups[g].end());
            } else {
                kept.push_back(groups[g]), keptindex.push_back(g);
            }
        }
        // Nothing would be left to write, so all groups come back and dropped is emptied to match;
        // allsilent tells the caller.
        if (kept.empty()) {
            l.allsilent = true;
            l.dropped.clear();
            kept = groups;
            keptindex.clear();
            for (size_t g = 0; g < groups.size(); ++g) keptindex.push_back(g);
        }
    } else {
        kept = groups;
        for (size_t g = 0; g < groups.size(); ++g) keptindex.push_back(g);
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        l.files.push_back(kept[i]);
        // Suffixes use the position from before dropping: when the first of two pairs is silent,
        // the other is still .pair2.
        if (o.grouping == FileGrouping::pairs)
            l.suffixes.push_back(
                fmt::format(".pair{}", (numbers.empty() ? keptindex[i] : numbers[keptindex[i]]) + 1));
        else if (o.grouping == FileGrouping::mono) l.suffixes.push_back(fmt::format(".ch{}", kept[i][0] + 1));
        else l.suffixes.push_back("");
    }
    return l;
}

const int16_t *pick_columns(const int16_t *pcm, size_t frames, size_t width, const std::vector<unsigned> &take,
                            std::vector<int16_t> &out) {
    const size_t w = take.size();
    out.resize(frames * w);
    // Each entry of take must be below width. With width 4 and take {2, 0}, frame 1 reads pcm[6]
    // and pcm[4] into out[2] and out[3]. The returned pointer refers to out's storage, so it holds
    // only until out is resized or destroyed.
    for (size_t f = 0; f < frames; ++f)
        for (size_t k = 0; k < w; ++k) out[f * w + k] = pcm[f * width + take[k]];
    return out.data();
}

}  // namespace dvaudio
