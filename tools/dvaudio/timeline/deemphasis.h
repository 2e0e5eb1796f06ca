// De-emphasis: the 50/15 us treble shelf that undoes the pre-emphasis some
// recordings were made with (EF 0, TC 1 in the AAUX source pack).
#ifndef DVAUDIO_TIMELINE_DEEMPHASIS_H
#define DVAUDIO_TIMELINE_DEEMPHASIS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace dvaudio {

// A first-order shelf H(z) = b0 (1 - zero z^-1) / (1 - pole z^-1), unity
// gain at 0 Hz.
struct ShelfFilter {
    double b0 = 1, zero = 0, pole = 0;
    // Gain at f Hz for `rate`, in dB.
    double gain_db(double f, double rate) const;
};

// The analogue 50/15 us de-emphasis, (1 + s 15us) / (1 + s 50us), in dB at
// f Hz.
double deemphasis_curve_db(double f);
// The de-emphasis shelf for `rate`: its zero and pole fitted so that the
// largest deviation from the analogue curve up to 20 kHz (or 0.45 of the
// rate) is least, starting from the time constants' own zero and pole;
// within 0.1 dB at 32, 44.1 and 48 kHz.
ShelfFilter design_deemphasis(double rate);
// Its inverse: the pre-emphasis it undoes.
ShelfFilter inverse(const ShelfFilter &f);
// The CodingHistory T= note of de-emphasised audio.
inline const char *deemphasis_history_note() { return "de-emphasised (50/15 us)"; }

// Filters interleaved 16-bit samples channel by channel, rounding to the
// nearest and clipping. Samples equal to `hole` (the error code of dropouts
// still to be concealed) pass as they are and leave the filter as it was.
// Inactive, it hands the samples on untouched; made active again, it starts
// afresh. Made for a rate, it designs its shelf when first made active
// (most recordings never are).
class DeEmphasis {
public:
    using Sink = std::function<void(const int16_t *pcm, size_t frames)>;
    DeEmphasis(double rate, unsigned channels, bool active, Sink sink, std::optional<int16_t> hole = std::nullopt);
    DeEmphasis(const ShelfFilter &filter, unsigned channels, bool active, Sink sink,
               std::optional<int16_t> hole = std::nullopt);
    void push(const int16_t *pcm, size_t frames);
    void set_active(bool active);
    bool active() const { return active_; }

private:
    std::optional<ShelfFilter> filter_;
    double rate_ = 0;  // the rate to design filter_ for, where it is not yet
    unsigned channels_;
    bool active_;
    Sink sink_;
    std::optional<int16_t> hole_;
    std::vector<double> x1_, y1_;  // previous input and output per channel
    std::vector<int16_t> out_;
};

}  // namespace dvaudio

#endif
