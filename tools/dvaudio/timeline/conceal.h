// Dropouts (error-coded samples) concealed channel by channel, by the method
// asked for, and every concealed run recorded.
#ifndef DVAUDIO_TIMELINE_CONCEAL_H
#define DVAUDIO_TIMELINE_CONCEAL_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dvaudio {

// How the samples of a dropout are filled: interpolated linearly between
// their good neighbours, held at the last good sample, set to zero, or left
// as the error codes they are.
enum class ConcealMethod { interpolate, hold, mute, none };

// "interpolate", "hold", "mute", "none".
const char *conceal_method_name(ConcealMethod m);
// The name back; nullopt for anything else.
std::optional<ConcealMethod> parse_conceal_method(const std::string &name);
// The CodingHistory T= note for `samples` concealed samples, e.g.
// "concealed by interpolation, 12 samples"; "" when there are none.
std::string conceal_history_note(ConcealMethod m, uint64_t samples);

// One run of error-coded samples in one channel.
struct ConcealedRun {
    unsigned channel = 0;                // the concealer's channel (0-based)
    uint64_t first_sample = 0;           // sample frame since the concealer's start
    uint64_t samples = 0;                // sample frames in the run
    uint64_t frame = 0;                  // the input frame it starts in (see Concealer::frame)
    std::optional<uint32_t> dif_sequence;  // of its first sample, when known
    ConcealMethod method = ConcealMethod::interpolate;
    bool operator==(const ConcealedRun &) const = default;
};

// Fills every run of `code` samples in a channel by its method:
// interpolate between the good samples on either side (holding the one side
// where only one exists), hold the last good sample (the first good one
// after, at the start), mute (zero), or none (left as they are, but still
// recorded). Interpolation (and holding at the very start) holds samples
// back while a run is open, at most `limit` sample frames; a run longer than
// that is filled from its left side and goes on.
class Concealer {
public:
    using Sink = std::function<void(const int16_t *pcm, size_t frames)>;
    // The DIF sequence of sample `n` of its frame in channel `channel`, when
    // known.
    using Locator = std::function<std::optional<uint32_t>(unsigned channel, uint64_t n)>;
    Concealer(unsigned channels, int16_t code, uint32_t limit, ConcealMethod method, Sink sink);
    // active false: ConcealMethod::none.
    Concealer(unsigned channels, int16_t code, uint32_t limit, bool active, Sink sink);
    void set_locator(Locator locator) { locate_ = std::move(locator); }
    // The samples pushed from now on start input frame `index`.
    void frame(uint64_t index);
    void push(const int16_t *pcm, size_t frames);
    void finish();
    // Per channel: runs concealed and samples concealed.
    const std::vector<uint64_t> &runs() const { return runs_; }
    const std::vector<uint64_t> &concealed() const { return concealed_; }
    // The runs not yet taken, in the order they began.
    const std::vector<ConcealedRun> &concealed_runs() const { return records_; }
    // Moves the runs that have ended (every run that began before the
    // first one still open; all of them after finish) to the end of `out`,
    // in the order they began, and forgets them: a caller that takes them
    // as it goes keeps the concealer's memory flat however long the input.
    void take_closed_runs(std::vector<ConcealedRun> &out);
    ConcealMethod method() const { return method_; }

private:
    void fill(unsigned ch, uint64_t end, bool haveright, int16_t right);
    void emit(size_t frames);
    unsigned channels_;
    int16_t code_;
    uint32_t limit_;
    ConcealMethod method_;
    Sink sink_;
    Locator locate_;
    std::vector<int16_t> pending_;  // interleaved sample frames not yet handed on
    uint64_t base_ = 0;             // sample frame number of pending_'s first
    uint64_t frame_ = 0, frame_start_ = 0;
    std::vector<int64_t> open_;      // number of the open run per channel (records_[n - taken_]), or -1
    std::vector<int64_t> deferred_;  // first sample frame of the open run still to be filled, or -1
    std::vector<int16_t> last_;      // last good sample per channel
    std::vector<bool> havelast_;
    std::vector<uint64_t> runs_, concealed_;
    std::vector<ConcealedRun> records_;  // runs taken_ and on
    uint64_t taken_ = 0;                 // runs moved out by take_closed_runs
};

}  // namespace dvaudio

#endif
