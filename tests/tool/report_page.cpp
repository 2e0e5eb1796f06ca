// Writes the report of a synthetic 20-minute 525/60 tape (report.html and
// report.json in the directory given) for the browser test: a head clog in
// even DIF sequences, tape dropouts on both heads, refused, missing and
// silent frames, constant blocks, a second recording, a timecode jump and a
// change to unlocked 32 kHz 12-bit audio that drifts.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "report/report.h"

using namespace dvaudio;

namespace {

// Samples of frame k at `rate` in 525/60, from the exact rate.
uint32_t nominal(int32_t rate, uint64_t k) {
    // Differences of a rounded running total, so rounding never accumulates: at 48000 the totals
    // are 1602 and then 3203, giving frames of 1602 and 1601 samples, and every five frames add up
    // to 8008.
    auto upto = [&](uint64_t n) { return (n * uint64_t(rate) * 1001 + 15000) / 30000; };
    return uint32_t(upto(k + 1) - upto(k));
}

// Counts 30 frames to the second from hour 1, so frame 21000 reads 01:11:40;00.
std::string timecode(uint64_t f) {
    return fmt::format("{:02d}:{:02d}:{:02d};{:02d}", 1 + f / 108000, f / 1800 % 60, f / 30 % 60, f % 30);
}

std::string clock(uint64_t seconds) {
    return fmt::format("{:02d}:{:02d}:{:02d}", seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const uint64_t frames = 36000;
    // The name carries markup characters that must survive into the HTML page, and the size,
    // 4,320,000,000 bytes, does not fit in 32 bits.
    ReportBuilder builder({"Tape 07 <interview> & b-roll.dv", frames * 120000, "525/60", "25 Mbit/s (1 DIF channel)",
                           "raw DIF stream"},
                          nullptr);
    builder.add_config({0, 48000, 16, 2, {"DIF channel 0, first half", "DIF channel 0, second half"},
                        "25 Mbit/s (1 DIF channel)"});
    uint64_t since = 0;  // first frame of the current configuration run
    for (uint64_t k = 0; k < frames; ++k) {
        if (k == 24000) {
            builder.add_config({0, 32000, 12, 4, {"first half, 1", "first half, 2", "second half, 1", "second half, 2"},
                                "25 Mbit/s (1 DIF channel)"});
            since = k;
        }
        const bool second = k >= 24000;
        ReportFrame f;
        f.frame = k;
        f.byte_position = k * 120000;
        f.pts = double(k) * 1001.0 / 30000.0;
        // From frame 21000 on, the timecode runs 5400 frames, or three minutes, ahead: 01:11:40;00
        // becomes 01:14:40;00. Only the first of these frames is flagged as the jump.
        f.timecode = timecode(k < 21000 ? k : k + 5400);
        f.timecode_jump = k == 21000;
        f.rec_start = k == 0 || k == 12000;
        f.rec_end = k == 11999;
        f.date_jump = k == 12000;
        f.rec_date = k < 12000 ? "2004-05-06" : "2004-05-07";
        f.rec_time = clock(k < 12000 ? 14 * 3600 + 131 + k * 1001 / 30000 : 9 * 3600 + 900 + (k - 12000) * 1001 / 30000);
        f.config = second ? 1 : 0;
        f.locked = !second;
        // Counting from `since` starts the rounding afresh with the new rate. The extra sample
        // every 120 frames is the drift, about 7.8 parts per million.
        f.samples = second ? nominal(32000, k - since) + (k % 120 == 0 ? 1 : 0) : nominal(48000, k);
        const unsigned channels = second ? 4 : 2;
        for (unsigned c = 0; c < channels; ++c) {
            ChannelFrame ch;
            const double level = 4200 + 900 * std::sin(double(k) / 700 + c);
            ch.peak = int32_t(level * 1.9);
            ch.measured = f.samples;
            // Makes the RMS equal to `level`, which stays within 3300 to 5100, with the peak at
            // 1.9 times that.
            ch.sum_squares = double(f.samples) * level * level;
            ch.nonzero = true;
            f.channels.push_back(ch);
        }
        if (k >= 5200 && k <= 5900) {  // head clog: even DIF sequences only
            // Half a sine wave over 701 frames: the count rises from 200 to about 800 near frame
            // 5550 and falls back. The sine stays non-negative there, so the cast to unsigned
            // holds.
            const uint32_t e = uint32_t(200 + 600 * std::sin(double(k - 5200) / 701 * 3.14159));
            f.channels[0].error_samples_even = e;
            f.channels[1].error_samples_even = e / 2;
        }
        // Besides the 41-frame burst, every multiple of 2311 is hit, frame 0 included. None falls
        // within the clog, so these assignments overwrite none of its counts.
        if ((k >= 9000 && k <= 9040) || k % 2311 == 0) {  // dropouts on both heads
            f.channels[0].error_samples_even = 36;
            f.channels[0].error_samples_odd = 72;
            f.channels[1].error_samples_odd = 36;
        }
        if (k >= 19500 && k <= 19510) f.channels[1].constant_blocks = 2;
        if (k >= 18000 && k <= 18024) {
            f.kind = ReportFrame::Kind::refused;
            f.reason = "DIF channel 0, DIF sequence 4: 8 audio blocks instead of 9 (damaged data)";
        } else if (k >= 30000 && k <= 30005) {
            f.kind = ReportFrame::Kind::gap;
            f.reason = "frames missing from the stream";
        } else if (k >= 33000 && k <= 33150) {
            f.kind = ReportFrame::Kind::no_audio;
            f.reason = "no audio recorded (TF1 set in every DIF channel)";
        }
        // Has to follow the edits above, which index channels 0 and 1; the sample count stays set
        // although the channels are gone.
        if (f.kind != ReportFrame::Kind::audio) {
            f.silence_filled = true;
            f.channels.clear();
        }
        builder.add_frame(f);
    }
    const Report report = builder.finish();
    std::ofstream html(dir + "/report.html"), json(dir + "/report.json");
    write_html(report, html);
    write_json(report, json);
    // Closing flushes the buffers, so the check below also catches a write that fails only at the
    // end, as well as a file that could not be opened.
    html.close();
    json.close();
    if (!html || !json) {
        std::fprintf(stderr, "%s: cannot write the report\n", dir.c_str());
        return 1;
    }
    std::printf("%s\n", report.verdict.c_str());
    return 0;
}
