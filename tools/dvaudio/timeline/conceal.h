// Dropouts (error-coded samples) concealed by interpolation from their good
// neighbours, channel by channel.
#ifndef DVAUDIO_TIMELINE_CONCEAL_H
#define DVAUDIO_TIMELINE_CONCEAL_H

#include <cstdint>
#include <functional>
#include <vector>

namespace dvaudio {

// Interpolates linearly over every run of `code` samples in a channel,
// between the good samples on either side (holding the one side where only
// one exists). Holds back samples while a run is open, at most `limit`
// sample frames (a run longer than that is filled from its left side).
// Inactive, it hands the samples on untouched.
class Concealer {
public:
    using Sink = std::function<void(const int16_t *pcm, size_t frames)>;
    Concealer(unsigned channels, int16_t code, uint32_t limit, bool active, Sink sink);
    void push(const int16_t *pcm, size_t frames);
    void finish();
    // Per channel: runs concealed and samples concealed.
    const std::vector<uint64_t> &runs() const { return runs_; }
    const std::vector<uint64_t> &concealed() const { return concealed_; }

private:
    void close_run(unsigned ch, size_t end, bool haveright, int16_t right);
    void emit(size_t frames);
    unsigned channels_;
    int16_t code_;
    uint32_t limit_;
    bool active_;
    Sink sink_;
    std::vector<int16_t> pending_;  // interleaved sample frames not yet handed on
    std::vector<int64_t> open_;     // start of the open run per channel, or -1
    std::vector<int16_t> last_;     // last good sample per channel
    std::vector<bool> havelast_;
    std::vector<uint64_t> runs_, concealed_;
};

}  // namespace dvaudio

#endif
