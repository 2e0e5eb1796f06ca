// Test-frame builder: assembles DIF channels byte by byte in the usual block
// layout (header, subcode and VAUX blocks, then an audio block before each run
// of 15 video blocks: audio blocks 6, 22, ..., 134 of every DIF sequence), with
// AAUX source and source-control packs per half, and optional sample content
// placed by the DV audio shuffling. Tests state only what they change.
#ifndef DVTEST_DVBUILDER_H
#define DVTEST_DVBUILDER_H

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "zr_demux_dv.h"

namespace dvtest {

using Pack = std::array<uint8_t, 5>;

// AAUX source pack; the defaults pass both the consumer and the 25/50 Mbit/s
// rules (48 kHz, 16-bit, locked, 1600 samples in 525/60).
struct SourcePack {
    uint8_t lf = 0, af_size = 20, sm = 0, chn = 0, pa = 1, audio_mode = 0, ml = 1;
    uint8_t fiftysixty = 0, stype = 0, ef = 1, tc = 1, smp = 0, qu = 0;
    Pack bytes() const;
};

// AAUX source-control pack; the defaults pass every layout's rules.
struct ControlPack {
    uint8_t cgms = 0, isr = 3, cmp = 3, ss = 0, rec_st = 1, rec_end = 1, rec_mode = 1;
    uint8_t insert_ch = 7, drf = 1, speed = 0x20, genre = 127;
    Pack bytes() const;
};

struct ChannelPlan {
    uint8_t number = 0;  // DIF channel number 0..3 (FSC/FSP of every block)
    uint8_t dsf = 0;     // 0: 525/60, 1: 625/50
    uint8_t tf1 = 0;
    Pack source[2] = {SourcePack{}.bytes(), SourcePack{}.bytes()};   // per half
    Pack control[2] = {ControlPack{}.bytes(), ControlPack{}.bytes()};
    // 16-bit content: sample n of half h. Placed for every position the
    // frame's rate uses.
    std::function<int16_t(int half, uint32_t n)> sample16;
    // 12-bit content: 12-bit code of member m of half h at group n.
    std::function<uint16_t(int half, int member, uint32_t n)> code12;
    uint32_t samplepositions = 1620;  // positions to fill (1620/1944 16-bit, 1080/1296 12-bit)

    void set_source(const SourcePack &p) { source[0] = source[1] = p.bytes(); }
    void set_control(const ControlPack &p) { control[0] = control[1] = p.bytes(); }
};

// One DIF channel (120000 or 144000 bytes).
std::vector<uint8_t> build_channel(const ChannelPlan &plan);
// DIF channels back to back.
std::vector<uint8_t> build_frame(const std::vector<ChannelPlan> &plans);

// A ChannelPlan for one DIF channel of each layout.
ChannelPlan consumer(uint8_t dsf = 0);
ChannelPlan dv100(uint8_t number, uint8_t dsf = 0);  // STYPE 3
ChannelPlan dv50(uint8_t number, uint8_t dsf = 0);   // STYPE 2
// Consumer DV with 12-bit 32 kHz audio in all four sub-channels.
ChannelPlan camcorder12(uint8_t dsf = 0, uint8_t af_size = 14);

// Byte offset of the k-th audio block (0..8) of DIF sequence s in a channel.
constexpr uint32_t audio_block(uint32_t s, uint32_t k) { return s * 12000 + (6 + 16 * k) * 80; }

// Position of sample n of the first half (independent copy of the rule).
struct Position {
    uint32_t sequence, block, offset16, offset12;
};
Position position(uint32_t n, uint32_t halfsequences);

// 12-bit expansion reference and its inverse (largest code not above x).
int16_t expand12(uint16_t code);
uint16_t compress12(int16_t x);

// Probe helper: record of `size` (rest of the 316 bytes pre-filled with fill).
dv_audioinfo probe(const std::vector<uint8_t> &frame, int32_t *rc, uint32_t size = 316);

struct Extracted {
    int32_t rc;
    uint32_t count;
    std::vector<uint8_t> out;
};
// Extracts with a buffer of 1944 * 16 bytes pre-filled with 0xEE.
Extracted extract(const std::vector<uint8_t> &frame, dv_audioinfo &info);
// 16-bit little-endian sample k of sample frame i.
int16_t sample_at(const Extracted &e, int32_t stride, uint32_t i, uint32_t k);

}  // namespace dvtest

#endif
