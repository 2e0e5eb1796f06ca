#include "decode/quick_count.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "decode/decode.h"
#include "dv_internal.h"

namespace dvaudio {

namespace {

constexpr uint8_t kSourcePack = 0x50;
constexpr uint64_t kLeastFramesPerThread = 1024;

// An audio block's ID and source pack that a frame must share with the
// first one: the top nibble of byte 0 (SCT and the reserved bit; the rest
// is arbitrary), then bytes 1 to 7 but AF_SIZE (the low six bits of byte 4).
struct Expected {
    uint32_t offset = 0;  // in the frame
    uint8_t bytes[8] = {};
    bool agrees(const uint8_t *b) const {
        if ((b[0] ^ bytes[0]) & 0xF0) return false;
        for (unsigned i = 1; i < 8; ++i)
            if ((b[i] ^ bytes[i]) & (i == 4 ? 0xC0 : 0xFF)) return false;
        return true;
    }
};

bool is_header(const uint8_t *block, unsigned channel, uint8_t dsf) {
    dv_blockid id{};
    dv_readblockid(block, &id);
    dv_headerflags h{};
    dv_readheaderflags(block, &h);
    return id.sct == 0 && id.dseq == 0 && id.dbn == 0 && dv_channelindex(block) == channel && h.dsf == dsf;
}

}  // namespace

std::optional<QuickCounts> quick_counts(ByteSource &bytes, unsigned threads) {
    const std::optional<uint64_t> size = bytes.size();
    if (!size || !bytes.seekable() || *size < DV_BLOCKBYTES) return std::nullopt;
    // The first frame: its DIF channels numbered from 0, a DIF channel's
    // size apart.
    std::vector<uint8_t> first(size_t(std::min<uint64_t>(*size, 4 * DV_CHANNELBYTES625)));
    if (bytes.read_at(0, first.data(), first.size()) != first.size()) return std::nullopt;
    dv_headerflags h{};
    dv_readheaderflags(first.data(), &h);
    const uint8_t dsf = h.dsf;
    if (!is_header(first.data(), 0, dsf)) return std::nullopt;
    const uint32_t channel_bytes = dv_channelsize(dsf);
    unsigned channels = 0;
    while (channels < 4 && size_t(channels + 1) * channel_bytes <= first.size() &&
           is_header(first.data() + size_t(channels) * channel_bytes, channels, dsf))
        ++channels;
    if (channels == 0 || channels == 3) return std::nullopt;
    // Bytes after the last whole frame are a frame cut short, which the
    // reading that decodes skips.
    const uint64_t frame_bytes = uint64_t(channels) * channel_bytes;
    Frame frame;
    frame.data = first.data();
    frame.length = uint32_t(frame_bytes);
    DecodedFrame decoded;
    decode_frame(frame, DecodeOptions{}, decoded);
    if (decoded.kind != FrameKind::audio || decoded.difchannels != channels) return std::nullopt;

    // What the first frame shares with every frame: the source pack of the
    // last DIF sequence of each half of each DIF channel (the one the
    // decode keeps), AF_SIZE aside; the frames after it are checked at DIF
    // channel 0's alone (a read each), their headers and other DIF channels
    // left to the reading that decodes.
    std::vector<Expected> expected;
    const auto expect = [&](uint32_t offset) {
        Expected e;
        e.offset = offset;
        std::memcpy(e.bytes, first.data() + offset, sizeof e.bytes);
        expected.push_back(e);
    };
    dv_aauxsource source{};
    for (unsigned c = 0; c < channels; ++c) {
        for (uint32_t half = 0; half < 2; ++half) {
            const uint32_t s = (half ? dif_sequences(dsf) : dv_halfsequences(dsf)) - 1;
            bool found = false;
            for (uint32_t k = 0; k < DV_AUDIOBLOCKS && !found; ++k) {
                const uint32_t at = c * channel_bytes + dv_audioblockoffset(s, k);
                dv_blockid id{};
                dv_readblockid(first.data() + at, &id);
                if (id.sct != 3 || first[at + DV_PACKOFFSET] != kSourcePack) continue;
                if (expected.empty()) dv_readsourcepack(first.data() + at + DV_PACKOFFSET, &source);
                expect(at);
                found = true;
            }
            if (!found) return std::nullopt;
        }
    }
    const auto count_of = [&](const uint8_t *pack) {
        return dv_samplesperframe(dsf, source.smp, pack[DV_PACKOFFSET + 1] & 0x3Fu);
    };
    for (const Expected &e : expected)
        if (count_of(first.data() + e.offset) != decoded.count) return std::nullopt;
    if (decoded.locked != (source.lf == 0)) return std::nullopt;
    expected.resize(2);

    QuickCounts out;
    const uint64_t frames = *size / frame_bytes;
    out.counts.resize(size_t(frames));
    out.unlocked = !decoded.locked;
    std::atomic<bool> differs{false};
    std::exception_ptr failure;
    std::mutex failure_lock;
    // Frames [a, b): their headers and packs read and checked.
    const auto look = [&](uint64_t a, uint64_t b) {
        try {
            uint8_t block[8];
            for (uint64_t i = a; i < b && !differs; ++i) {
                uint32_t count = 0;
                for (size_t e = 0; e < expected.size(); ++e) {
                    if (bytes.read_at(i * frame_bytes + expected[e].offset, block, sizeof block) != sizeof block ||
                        !expected[e].agrees(block)) {
                        differs = true;
                        break;
                    }
                    const uint32_t n = count_of(block);
                    if (count && n != count) {
                        differs = true;
                        break;
                    }
                    count = n;
                }
                out.counts[size_t(i)] = uint16_t(count);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> l(failure_lock);
            if (!failure) failure = std::current_exception();
            differs = true;
        }
    };
    const uint64_t parts = std::max<uint64_t>(
        1, std::min<uint64_t>(bytes.reads_in_parallel() ? threads : 1, frames / kLeastFramesPerThread));
    std::vector<std::thread> helpers;
    try {
        for (uint64_t p = 1; p < parts; ++p) helpers.emplace_back(look, frames * p / parts, frames * (p + 1) / parts);
    } catch (const std::system_error &) {
        differs = true;  // no thread to be had: not worth a look on fewer
    }
    look(0, frames / parts);
    for (std::thread &t : helpers) t.join();
    if (failure) std::rethrow_exception(failure);
    if (differs) return std::nullopt;
    for (uint16_t c : out.counts) out.delivered += c;
    return out;
}

}  // namespace dvaudio
