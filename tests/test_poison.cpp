// A call's working record starts as whatever its stack held: a call may read
// nothing of it that it did not clear or write first. Every call here runs on
// a thread whose stack was filled with garbage (a byte pattern, random bytes,
// or the leftovers of calls on other frames) and must give, byte for byte,
// what it gives on a zeroed stack and what the plainly cleared planes path
// gives, over the frames where uncleared fields are read: AAUX pack
// positions without a block, payload slots that no block names, and DIF
// channel numbers that occur twice in a buffer.
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "dvbuilder.h"
#include "frames.h"
#include "reference.h"

using namespace dvtest;

namespace {

// Everything a probe and an extraction report.
struct Outcome {
    int32_t probe_rc = 0;
    std::array<uint8_t, 316> probed{};
    int32_t rc = 0;
    uint32_t count = 0;
    std::vector<uint8_t> out;
    std::array<uint8_t, 316> record{};
    bool operator==(const Outcome &) const = default;
};

using Extraction = int32_t (*)(const uint8_t *, uint32_t, uint8_t *, uint32_t *, dv_audioinfo *);

// Runs one extraction into `o`.
void extract_into(Extraction extraction, const std::vector<uint8_t> &frame, const dv_audioinfo &record,
                  Outcome *o) {
    dv_audioinfo rec = record;
    o->out.assign(1944 * 16, 0x77);
    o->count = 0x5555;
    o->rc = extraction(frame.data(), uint32_t(frame.size()), o->out.data(), &o->count, &rec);
    std::memcpy(o->record.data(), &rec, 316);
}

void probe_into(const std::vector<uint8_t> &frame, Outcome *o) {
    dv_audioinfo info;
    std::memset(&info, 0xAB, sizeof info);
    info.size = 316;
    o->probe_rc = dv_getaudioinfo(frame.data(), uint32_t(frame.size()), &info);
    std::memcpy(o->probed.data(), &info, 316);
}

// The extraction through the plainly cleared planes path; the probe's part
// is taken from `probe`.
Outcome run_reference(const std::vector<uint8_t> &frame, const dv_audioinfo &record, const Outcome &probe) {
    Outcome o = probe;
    extract_into(reference_demuxaudio, frame, record, &o);
    return o;
}

// How a thread's stack is dirtied before the calls: its memory is filled,
// then `before` runs on it (from the same depth as the calls).
struct Poison {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> fill;
    std::function<void()> before;
};

// Runs fn on a thread whose 1 MiB stack was dirtied by `poison`.
void on_stack(const Poison &poison, const std::function<void()> &fn) {
    std::vector<uint8_t> stack(size_t(1) << 20);
    poison.fill(stack);
    const std::function<void()> body = [&] {
        if (poison.before) poison.before();
        fn();
    };
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstack(&attr, stack.data(), stack.size()), 0);
    pthread_t thread;
    auto start = [](void *p) -> void * {
        (*static_cast<const std::function<void()> *>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, start, const_cast<std::function<void()> *>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Leftovers of real calls: probe and extract other frames first.
void earlier_calls(const std::vector<std::vector<uint8_t>> &frames) {
    std::vector<uint8_t> out(1944 * 16);
    for (const auto &f : frames) {
        dv_audioinfo info{};
        info.size = 316;
        uint32_t count;
        if (dv_getaudioinfo(f.data(), uint32_t(f.size()), &info) == DV_OK && info.channelcount)
            dv_demuxaudio(f.data(), uint32_t(f.size()), out.data(), &count, &info);
    }
}

void set_dbn(uint8_t *block, uint8_t dbn) { block[2] = dbn; }
void set_dseq(uint8_t *block, uint8_t dseq) { block[1] = uint8_t((block[1] & 0x0F) | dseq << 4); }
void set_sct(uint8_t *block, uint8_t sct) { block[0] = uint8_t(sct << 5 | 0x1F); }

int16_t ramp(int half, uint32_t n) { return int16_t(half * 4000 + int(n) * 7 - 3000); }

ChannelPlan consumer_ramp(uint8_t dsf) {
    ChannelPlan c = consumer(dsf);
    c.sample16 = ramp;
    return c;
}

struct Case {
    std::string name;
    std::vector<uint8_t> frame;
};

// Frames whose reading leaves fields of the working record unwritten.
std::vector<Case> edge_cases() {
    std::vector<Case> out;
    {  // No block at the second half's source-pack position (dbn 0 in odd
       // DIF sequences, 3 in even ones): those blocks declare dbn 9, which
       // has no payload slot either.
        auto ch = build_channel(consumer_ramp(0));
        for (uint32_t s = 5; s < 10; ++s) set_dbn(ch.data() + audio_block(s, s & 1 ? 0 : 3), 9);
        out.push_back({"second half without a source pack", ch});
    }
    {  // The first half's source-control pack positions empty, in 625/50.
        auto ch = build_channel(consumer_ramp(1));
        for (uint32_t s = 0; s < 6; ++s) set_dbn(ch.data() + audio_block(s, s & 1 ? 1 : 4), 40);
        out.push_back({"625/50 first half without a control pack", ch});
    }
    {  // The source-pack block of every first-half sequence is a video block;
       // block 135 is an audio block instead (dbn 9): the search goes past
       // the usual positions and the packs are never read.
        auto ch = build_channel(consumer_ramp(0));
        for (uint32_t s = 0; s < 5; ++s) {
            uint8_t *seq = ch.data() + s * 12000;
            set_sct(ch.data() + audio_block(s, s & 1 ? 0 : 3), 4);
            set_sct(seq + 135 * 80, 3);
            set_dbn(seq + 135 * 80, 9);
            set_dseq(seq + 135 * 80, uint8_t(s));
        }
        out.push_back({"first half's source-pack blocks shifted out", ch});
    }
    {  // Audio blocks one place later in every DIF sequence: the search path.
        auto ch = build_channel(consumer_ramp(0));
        for (uint32_t s = 0; s < 10; ++s)
            for (int k = 8; k >= 0; --k) {
                uint8_t *a = ch.data() + audio_block(s, uint32_t(k));
                std::memmove(a + 80, a, 80);
                set_sct(a, 4);
            }
        out.push_back({"audio blocks shifted by one", ch});
    }
    {  // Sequence 3's blocks declare dseq 5: payload row 3 is never named.
        auto ch = build_channel(consumer_ramp(0));
        for (uint32_t k = 0; k < 9; ++k) set_dseq(ch.data() + audio_block(3, k), 5);
        out.push_back({"payload row 3 unnamed", ch});
    }
    {  // 625/50: sequence 11 declares dseq 1, and one block of sequence 2 a
       // dbn without a slot.
        auto ch = build_channel(consumer_ramp(1));
        for (uint32_t k = 0; k < 9; ++k) set_dseq(ch.data() + audio_block(11, k), 1);
        set_dbn(ch.data() + audio_block(2, 5), 77);
        out.push_back({"625/50 payload row 11 and a slot unnamed", ch});
    }
    {  // 12-bit: slots of two blocks unnamed.
        ChannelPlan c = camcorder12(0);
        c.code12 = [](int h, int m, uint32_t n) { return uint16_t((h * 2 + m) * 900 + n * 3); };
        auto ch = build_channel(c);
        set_dbn(ch.data() + audio_block(6, 7), 100);
        set_dseq(ch.data() + audio_block(1, 2), 12);
        out.push_back({"12-bit with unnamed slots", ch});
    }
    {  // 50 Mbit/s with TF1 on DIF channel 1: its pack records stay unwritten.
        ChannelPlan a = dv50(0), b = dv50(1);
        a.sample16 = ramp;
        b.tf1 = 1;
        out.push_back({"50 Mbit/s, DIF channel 1 without audio", build_frame({a, b})});
    }
    // DIF channel numbers that occur twice (only 50 and 100 Mbit/s buffers
    // pass the rules with more than one DIF channel).
    auto content = [](ChannelPlan c, int base) {
        c.sample16 = [base](int h, uint32_t n) { return int16_t(base + h * 100 + int(n % 3000)); };
        return c;
    };
    const ChannelPlan p625 = content(dv50(0, 1), 7000), p525 = content(dv50(0, 0), -7000);
    out.push_back({"DIF channel 0 twice, 625/50 then 525/60", build_frame({p625, p525})});
    out.push_back({"DIF channel 0 twice, 525/60 then 625/50", build_frame({p525, p625})});
    out.push_back({"DIF channel 0 twice in 100 Mbit/s, DIF channel 1 absent",
                   build_frame({content(dv100(0), 100), content(dv100(2), 2000), content(dv100(0), -900),
                                content(dv100(3), 5000)})});
    {
        auto frame = build_frame({p525, content(dv50(0, 0), 3000)});
        for (uint32_t k = 0; k < 9; ++k) set_dseq(frame.data() + 120000 + audio_block(4, k), 6);  // even, like 4
        out.push_back({"DIF channel 0 twice, the second reading leaving row 4 unnamed", frame});
    }
    return out;
}

// The edge cases and every frame of the usual frame set.
std::vector<Case> all_cases() {
    std::vector<Case> out = edge_cases();
    for (auto &f : sample_frames()) out.push_back({f.name, f.bytes});
    return out;
}

// The probe's record, or one that presents both halves of DIF channels 0
// and 1 when the probe finds none; then variants that select sub-channels
// absent from the frame and change the stride.
std::vector<dv_audioinfo> records(const std::vector<uint8_t> &frame) {
    dv_audioinfo base{};
    base.size = 316;
    if (dv_getaudioinfo(frame.data(), uint32_t(frame.size()), &base) != DV_OK || base.channelcount == 0) {
        base = dv_audioinfo{};
        base.size = 316;
        for (int c = 0; c < 2; ++c) base.present[c][0][0] = base.present[c][1][0] = 1;
        base.samplesperframe[0][0][0] = 1600;
        base.sampleframesize = base.stride = 8, base.selectall = 1;
    }
    std::vector<dv_audioinfo> out{base};
    dv_audioinfo all = base;  // all eight sub-channels of DIF channels 0 and 1
    all.selectall = 0, all.stride = 16;
    for (int e = 0; e < 8; ++e) (&all.present[0][0][0])[e] = (&all.selected[0][0][0])[e] = 1;
    out.push_back(all);
    dv_audioinfo odd = base;  // members 1 of DIF channel 0, and DIF channel 3
    odd.selectall = 0, odd.stride = 10;
    std::memset(odd.selected, 0, sizeof odd.selected);
    odd.present[0][0][1] = odd.present[0][1][1] = odd.present[3][0][0] = 1;
    odd.selected[0][0][1] = odd.selected[0][1][1] = odd.selected[3][0][0] = 1;
    odd.selected[0][1][0] = odd.present[0][1][0] = 1;
    out.push_back(odd);
    return out;
}

std::vector<Poison> poisons() {
    const auto frames = sample_frames();
    std::vector<std::vector<uint8_t>> some;
    for (const auto &f : frames)
        if (f.name == "12-bit dsf 1" || f.name == "100 Mbit/s dsf 0" || f.name == "pal_44k#0")
            some.push_back(f.bytes);
    return {
        {"0xA5", [](std::vector<uint8_t> &s) { std::fill(s.begin(), s.end(), 0xA5); }, nullptr},
        {"0xFF", [](std::vector<uint8_t> &s) { std::fill(s.begin(), s.end(), 0xFF); }, nullptr},
        {"random",
         [](std::vector<uint8_t> &s) {
             std::mt19937 rng(12345);
             for (auto &b : s) b = uint8_t(rng());
         },
         nullptr},
        {"after calls on other frames", [](std::vector<uint8_t> &s) { std::fill(s.begin(), s.end(), 0x3C); },
         [some] { earlier_calls(some); }},
    };
}

}  // namespace

TEST(PoisonedStack, CallsReadNothingTheyDidNotClearOrWrite) {
    const Poison zeroed{"zeros", [](std::vector<uint8_t> &s) { std::fill(s.begin(), s.end(), 0); }, nullptr};
    const auto dirty = poisons();
    uint32_t extracted = 0;
    for (const Case &c : all_cases())
        for (const dv_audioinfo &record : records(c.frame)) {
            Outcome clean;
            on_stack(zeroed, [&] { probe_into(c.frame, &clean); });
            on_stack(zeroed, [&] { extract_into(dv_demuxaudio, c.frame, record, &clean); });
            const Outcome reference = run_reference(c.frame, record, clean);
            ASSERT_EQ(clean, reference) << c.name << ": zeroed stack against the planes path";
            for (const Poison &p : dirty) {
                Outcome got;  // each call on a stack dirtied afresh
                on_stack(p, [&] { probe_into(c.frame, &got); });
                on_stack(p, [&] { extract_into(dv_demuxaudio, c.frame, record, &got); });
                ASSERT_EQ(got.probe_rc, clean.probe_rc) << c.name << ", stack " << p.name;
                ASSERT_EQ(got.probed, clean.probed) << c.name << ", stack " << p.name;
                ASSERT_EQ(got.rc, clean.rc) << c.name << ", stack " << p.name;
                ASSERT_EQ(got.count, clean.count) << c.name << ", stack " << p.name;
                ASSERT_EQ(got.out, clean.out) << c.name << ", stack " << p.name;
                ASSERT_EQ(got.record, clean.record) << c.name << ", stack " << p.name;
            }
            extracted += clean.rc == DV_OK && clean.count > 0;
        }
    EXPECT_GT(extracted, 40u);
}

// The edge cases above really reach the fields they are meant to: each one
// is read successfully (the collection passes) by the probe or extraction.
TEST(PoisonedStack, EdgeCasesAreRead) {
    for (const Case &c : edge_cases()) {
        if (c.name.find("twice") != std::string::npos) {
            const auto recs = records(c.frame);
            Outcome o;
            extract_into(dv_demuxaudio, c.frame, recs[1], &o);
            EXPECT_EQ(o.rc, DV_OK) << c.name;
            continue;
        }
        dv_audioinfo info{};
        info.size = 316;
        EXPECT_EQ(dv_getaudioinfo(c.frame.data(), uint32_t(c.frame.size()), &info), DV_OK) << c.name;
    }
}
