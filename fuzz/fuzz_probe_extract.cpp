// Probe, then extract as a host does; input = frame bytes, then eight bytes
// (t0..t7) that steer the record edits. The header's promise on the output
// buffer is checked as the header states it, with buffers that end at a
// page nothing may touch:
//   - the probe's record, and the same edited as a host may (selectall
//     cleared and a subset selected, stride raised; t2, t3, t4, t5), with
//     stride x the probe's largest samplesperframe bytes;
//   - a record probed on another frame (one of the sample frames, t0) used
//     on this frame, and this frame's edited record used on the other
//     frame, with DV_OUTBUFFER_BYTES(stride) bytes;
//   - the record edited in any way (size t0 t1, selectall t2, selected t3 t4
//     t6 t7, stride t5, sampleframesize t6 t7), compared with the planes
//     path.
#include <algorithm>

#include "frames.h"
#include "fuzz_common.h"
#include "reference.h"

using namespace dvfuzz;

namespace {

struct Result {
    int32_t rc;
    uint32_t count;
};

// Extracts `frame` with `info` into a guarded buffer of `bytes` bytes and
// checks that only the selected slots of the sample frames reported were
// written. `keep` (when not null) receives the output.
Result extract_guarded(const uint8_t *frame, size_t length, dv_audioinfo info, size_t bytes,
                       std::vector<uint8_t> *keep = nullptr) {
    Guarded out(bytes, 0x3C);
    uint32_t count = 7;
    const int32_t rc = dv_demuxaudio(frame, uint32_t(length), out.p, &count, &info);
    check(out.before_untouched(), "output written in front of the buffer");
    const auto *r = reinterpret_cast<const uint8_t *>(&info);
    check_output(out.p, out.n, 0x3C, rc, count, info.stride, selected_count(r));
    check(count <= DV_MAX_SAMPLES, "more sample frames than DV_MAX_SAMPLES");
    if (keep) keep->assign(out.p, out.p + out.n);
    return {rc, count};
}

const std::vector<dvtest::NamedFrame> &others() {
    static const std::vector<dvtest::NamedFrame> frames = dvtest::sample_frames();
    return frames;
}

dv_audioinfo probed(const uint8_t *frame, size_t length, int32_t *rc) {
    dv_audioinfo info{};
    info.size = sizeof info;
    *rc = dv_getaudioinfo(frame, uint32_t(length), &info);
    return info;
}

// The probe's record and the host's edit of it, each with exactly the bytes
// the header asks for the frame probed.
void within_the_probed_count(const Exact &frame, const dv_audioinfo &info, const uint8_t *tail) {
    const int32_t most = most_samples(info);
    std::vector<uint8_t> all;
    const Result whole = extract_guarded(frame.p, frame.n, info, size_t(most) * size_t(info.stride), &all);
    if (whole.rc == DV_OK) check(whole.count <= uint32_t(most), "more sample frames than the probe reported");
    const bool onechannel = frame.n == 120000 || frame.n == 144000;
    if (whole.rc == DV_OK && onechannel && info.present[0][0][0])
        check(whole.count == uint32_t(info.samplesperframe[0][0][0]), "out_count differs from the probe");

    dv_audioinfo edited = info;
    host_edit(edited, tail[2] ^ tail[5], uint16_t(tail[3] | tail[4] << 8));
    std::vector<uint8_t> part;
    const Result some = extract_guarded(frame.p, frame.n, edited, size_t(most) * size_t(edited.stride), &part);
    check(some.rc == whole.rc && some.count == whole.count, "an edited record changed the result");
    // Each selected sub-channel carries what it carries with every one selected.
    const int32_t *present = &info.present[0][0][0], *selected = &edited.selected[0][0][0];
    unsigned slot = 0, k = 0;
    for (int i = 0; i < 16; ++i) {
        if (!present[i]) continue;
        if (selected[i] == 1) {
            for (uint32_t n = 0; n < some.count; ++n)
                check(sample_at(part.data(), edited.stride, n, k) == sample_at(all.data(), info.stride, n, slot),
                      "a selected sub-channel differs from the full output");
            ++k;
        }
        ++slot;
    }
}

// A record reused across frames: DV_OUTBUFFER_BYTES(stride) holds any frame.
void reused(const Exact &frame, const dv_audioinfo *own, const uint8_t *tail) {
    const auto &other = others()[tail[0] % others().size()].bytes;
    int32_t rc;
    dv_audioinfo theirs = probed(other.data(), other.size(), &rc);
    if (rc == DV_OK && theirs.channelcount > 0) {
        host_edit(theirs, tail[5], uint16_t(tail[3] | tail[4] << 8));
        extract_guarded(frame.p, frame.n, theirs, DV_OUTBUFFER_BYTES(theirs.stride));
    }
    if (own) {
        dv_audioinfo mine = *own;
        host_edit(mine, tail[2] ^ tail[5], uint16_t(tail[3] | tail[4] << 8));
        extract_guarded(other.data(), other.size(), mine, DV_OUTBUFFER_BYTES(mine.stride));
    }
}

// The record edited in any way, against the planes path.
void edited_anyhow(const Exact &frame, const dv_audioinfo &info, const uint8_t *tail) {
    const uint32_t declared = 240 + uint32_t(tail[0] | tail[1] << 8) % 100;
    Exact record(declared, 0xA5);
    std::memcpy(record.p, &info, std::min<size_t>(declared, sizeof info));
    std::memcpy(record.p, &declared, 4);
    if (declared >= 252) {
        set_field(record.p, 172, tail[2] & 1);
        const uint32_t mask = uint32_t(tail[3] | tail[4] << 8);
        for (uint32_t i = 0; i < 16; ++i) {
            const int32_t v = (mask >> i & 1) ? ((tail[7] >> (i % 8)) & 1 ? 2 : 1) : 0;
            if (tail[6] & 1) set_field(record.p, 108 + 4 * i, v);
        }
        set_field(record.p, 248, int32_t(tail[5] % 22) - 2);
        if (tail[6] & 2) set_field(record.p, 20, int32_t(tail[7] % 20) - 2);
    }
    Exact rec2(record.n, 0);
    std::memcpy(rec2.p, record.p, record.n);
    Exact out(size_t(DV_OUTBUFFER_BYTES(16)) + 64, 0x3C), out2(out.n, 0x3C);
    uint32_t count = 7, count2 = 7;
    const int32_t rc = dv_demuxaudio(frame.p, uint32_t(frame.n), out.p, &count, reinterpret_cast<dv_audioinfo *>(record.p));
    const int32_t rc2 = dvtest::reference_demuxaudio(frame.p, uint32_t(frame.n), out2.p, &count2,
                                                     reinterpret_cast<dv_audioinfo *>(rec2.p));
    check(rc == rc2 && count == count2 && std::memcmp(out.p, out2.p, out.n) == 0,
          "extraction differs from the planes path");
    if (declared < 252) {
        check(rc == DV_ERR_INFOSIZE && count == 7, "short record accepted");
        return;
    }
    for (size_t i = 316; i < record.n; ++i) check(record.p[i] == 0xA5, "record written beyond 316");
    check_output(out.p, out.n, 0x3C, rc, count, field(record.p, 248), selected_count(record.p));
}

}  // namespace

#ifdef DV_LIBFUZZER
#include "mutate.h"
DV_FUZZ_MUTATOR(0, 8)
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    const uint8_t *tail = data + size - 8;
    const Exact frame(data, size - 8);
    int32_t rc;
    const dv_audioinfo info = probed(frame.p, frame.n, &rc);
    const bool audio = rc == DV_OK && info.channelcount > 0;
    reused(frame, audio ? &info : nullptr, tail);
    if (!audio) return 0;
    within_the_probed_count(frame, info, tail);
    edited_anyhow(frame, info, tail);
    return 0;
}
