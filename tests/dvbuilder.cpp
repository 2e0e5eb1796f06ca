/*
 * Builds synthetic DV frames byte by byte and wraps the library's probe and extraction for tests.
 * A ChannelPlan drives the work: consumer makes the base plan, and the other presets start from it
 * and change the source pack. build_channel first lays down block ids and packs, then scatters the
 * plan's samples to the places position gives, and build_frame joins the channels in plan order.
 * The 12-bit helpers convert between codes and the 16-bit values they stand for.
 */
#include "dvbuilder.h"

#include <cstring>

namespace dvtest {

// Fields are masked to their width so that an oversized value cannot spill into its neighbours.
// With lf 0 and af_size 20 the second byte is 0x40 | 0x14 = 0x54.
Pack SourcePack::bytes() const {
    return {0x50, uint8_t(lf << 7 | 0x40 | (af_size & 0x3F)),
            uint8_t(sm << 7 | (chn & 3) << 5 | (pa & 1) << 4 | (audio_mode & 15)),
            uint8_t(0x80 | (ml & 1) << 6 | (fiftysixty & 1) << 5 | (stype & 31)),
            uint8_t(ef << 7 | (tc & 1) << 6 | (smp & 7) << 3 | (qu & 7))};
}

Pack ControlPack::bytes() const {
    return {0x51, uint8_t(cgms << 6 | (isr & 3) << 4 | (cmp & 3) << 2 | (ss & 3)),
            uint8_t(rec_st << 7 | (rec_end & 1) << 6 | (rec_mode & 7) << 3 | (insert_ch & 7)),
            uint8_t(drf << 7 | (speed & 127)), uint8_t(0x80 | (genre & 127))};
}

// Shuffles sample n over the S sequences of a half. Each run of 9 * S samples puts one in every
// audio block, then the offsets move on by one sample: with S = 5, n = 50 lands in sequence 0,
// block 6, offset16 10, offset12 11.
Position position(uint32_t n, uint32_t S) {
    return {(n / 3 + 2 * (n % 3)) % S, 3 * (n % 3) + (n % (9 * S)) / (3 * S),
            8 + 2 * (n / (9 * S)), 8 + 3 * (n / (9 * S))};
}

namespace {

void block_id(uint8_t *block, uint8_t sct, uint8_t dseq, uint8_t number, uint8_t dbn) {
    // The two flags together tell channels 0 to 3 apart: fsc is the low bit, fsp is set for 0 and
    // 1.
    const uint8_t fsc = number & 1, fsp = number < 2 ? 1 : 0;
    block[0] = uint8_t(sct << 5 | 0x1F);
    block[1] = uint8_t(dseq << 4 | fsc << 3 | fsp << 2 | 0x03);
    block[2] = dbn;
}

}  // namespace

std::vector<uint8_t> build_channel(const ChannelPlan &plan) {
    const uint32_t sequences = plan.dsf ? 12 : 10, S = sequences / 2;
    std::vector<uint8_t> ch(sequences * 12000, 0xFF);
    for (uint32_t s = 0; s < sequences; ++s) {
        uint8_t *seq = ch.data() + s * 12000;
        const uint8_t d = uint8_t(s);
        block_id(seq, 0, d, plan.number, 0);
        seq[3] = uint8_t(plan.dsf << 7 | 0x3F);
        seq[4] = 0x78;
        seq[5] = uint8_t(plan.tf1 << 7 | 0x78);
        seq[6] = 0x78;
        seq[7] = 0x78;
        for (uint8_t i = 0; i < 2; ++i) block_id(seq + 80 * (1 + i), 1, d, plan.number, i);
        for (uint8_t i = 0; i < 3; ++i) block_id(seq + 80 * (3 + i), 2, d, plan.number, i);
        // Six blocks precede nine groups of one audio and fifteen video blocks: 150 blocks of 80
        // bytes, the 12000 of a sequence.
        for (uint8_t k = 0; k < 9; ++k) {
            uint8_t *a = ch.data() + audio_block(s, k);
            block_id(a, 3, d, plan.number, k);
            const int half = s < S ? 0 : 1;
            // The source pack sits in audio block 0 of odd sequences and 3 of even ones, with the
            // control pack in the block after it.
            const uint8_t src = (s & 1) ? 0 : 3;
            Pack pack = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            if (k == src) pack = plan.source[half];
            if (k == src + 1) pack = plan.control[half];
            std::memcpy(a + 3, pack.data(), 5);
            // Clears the sample area after the 3 id and 5 pack bytes, so positions the plan does
            // not fill hold zeros, not the 0xFF of the initial fill.
            std::memset(a + 8, 0, 72);
            for (uint8_t v = 0; v < 15; ++v)
                block_id(a + 80 * (1 + v), 4, d, plan.number, uint8_t(k * 15 + v));
        }
    }
    for (uint32_t n = 0; n < plan.samplepositions; ++n) {
        const Position p = position(n, S);
        for (int half = 0; half < 2; ++half) {
            uint8_t *a = ch.data() + audio_block(p.sequence + half * S, p.block);
            if (plan.sample16) {
                const uint16_t v = uint16_t(plan.sample16(half, n));
                a[p.offset16] = uint8_t(v >> 8);
                a[p.offset16 + 1] = uint8_t(v);
            } else if (plan.code12 && p.offset12 + 2 < 80) {
                // Two 12-bit codes share three bytes, high bits first and both low nibbles last:
                // 0xABC and 0x123 become AB 12 C3.
                const uint16_t A = plan.code12(half, 0, n) & 0xFFF, B = plan.code12(half, 1, n) & 0xFFF;
                a[p.offset12] = uint8_t(A >> 4);
                a[p.offset12 + 1] = uint8_t(B >> 4);
                a[p.offset12 + 2] = uint8_t((A & 15) << 4 | (B & 15));
            }
        }
    }
    return ch;
}

std::vector<uint8_t> build_frame(const std::vector<ChannelPlan> &plans) {
    std::vector<uint8_t> frame;
    for (const ChannelPlan &s : plans) {
        const std::vector<uint8_t> ch = build_channel(s);
        frame.insert(frame.end(), ch.begin(), ch.end());
    }
    return frame;
}

ChannelPlan consumer(uint8_t dsf) {
    ChannelPlan c;
    c.dsf = dsf;
    // 72 sample bytes hold 36 two-byte samples in each block: 36 x 54 blocks or 36 x 45 for a
    // half.
    c.samplepositions = dsf ? 1944 : 1620;
    if (dsf) {
        SourcePack p;
        p.af_size = 24;  // 1920 samples
        p.fiftysixty = 1;
        c.set_source(p);
    }
    return c;
}

ChannelPlan camcorder12(uint8_t dsf, uint8_t af_size) {
    ChannelPlan c = consumer(dsf);
    SourcePack p;
    p.qu = 1, p.smp = 2, p.af_size = af_size, p.chn = 1, p.fiftysixty = dsf;
    c.set_source(p);
    // A pair of codes takes three bytes, so a block holds 24 positions, not 36: 24 x 54 or 24 x
    // 45.
    c.samplepositions = dsf ? 1296 : 1080;
    return c;
}

ChannelPlan dv50(uint8_t number, uint8_t dsf) {
    ChannelPlan c = consumer(dsf);
    c.number = number;
    SourcePack p;
    p.af_size = dsf ? 24 : 20;
    p.fiftysixty = dsf;
    p.stype = 2;
    c.set_source(p);
    return c;
}

ChannelPlan dv100(uint8_t number, uint8_t dsf) {
    ChannelPlan c = dv50(number, dsf);
    SourcePack p;
    p.af_size = dsf ? 24 : 20;
    p.fiftysixty = dsf;
    p.stype = 3;
    c.set_source(p);
    return c;
}

// Codes below 512 map to themselves; above, each step of 256 doubles the spacing. Code 600 has k =
// 1 and gives (600 - 256) << 1 = 688. Negative codes mirror this around -1/2, so 0xFFF gives -1.
int16_t expand12(uint16_t code) {
    const int32_t y = (code & 0x800) ? int32_t(code) - 4096 : int32_t(code);
    auto f = [](int32_t v) {
        if (v < 512) return v;
        const int32_t k = v / 256 - 1;
        return (v - 256 * k) << k;
    };
    return int16_t(y >= 0 ? f(y) : -1 - f(-1 - y));
}

uint16_t compress12(int16_t x) {
    // The expansion is strictly increasing over the codes taken as signed.
    int32_t best = -2048;
    // Keeps the largest code not above x, so values round down: 689 yields code 600 (688), since
    // 601 gives 690. An x below the lowest expansion stays at -2048.
    for (int32_t y = -2048; y <= 2047; ++y)
        if (expand12(uint16_t(y & 0xFFF)) <= x) best = y;
    return uint16_t(best & 0xFFF);
}

dv_audioinfo probe(const std::vector<uint8_t> &frame, int32_t *rc, uint32_t size) {
    dv_audioinfo info;
    // The fill makes fields the probe leaves unwritten recognisable; size must be set after it.
    std::memset(&info, 0xAB, sizeof info);
    info.size = size;
    *rc = dv_getaudioinfo(frame.data(), uint32_t(frame.size()), &info);
    return info;
}

Extracted extract(const std::vector<uint8_t> &frame, dv_audioinfo &info) {
    // Room for 1944 sample frames at stride 16; the preset count and the 0xEE fill show what
    // extraction left untouched.
    Extracted e{0, 0xDEADBEEF, std::vector<uint8_t>(1944 * 16, 0xEE)};
    e.rc = dv_demuxaudio(frame.data(), uint32_t(frame.size()), e.out.data(), &e.count, &info);
    return e;
}

int16_t sample_at(const Extracted &e, int32_t stride, uint32_t i, uint32_t k) {
    // k is the slot in the output, not the sub-channel's index in the record: i = 2, stride 8, k =
    // 1 reads bytes 18 and 19, low byte first.
    const size_t at = size_t(i) * size_t(stride) + 2 * k;
    return int16_t(e.out[at] | e.out[at + 1] << 8);
}

}  // namespace dvtest
