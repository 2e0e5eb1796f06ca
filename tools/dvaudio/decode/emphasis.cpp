/*
 * Finds the emphasis flags in the first AAUX source pack of a frame, words them, and tells which
 * DIF sequence carries a given sample.
 */
#include "decode/emphasis.h"

#include "dv_internal.h"
#include "decode/blocks.h"

namespace dvaudio {

namespace {
constexpr uint8_t kSourcePack = 0x50;
}

Emphasis emphasis_of(const dv_aauxsource &source) {
    return Emphasis{source.ef == 0, source.tc == 1};
}

std::optional<Emphasis> read_emphasis(const uint8_t *frame, size_t length) {
    if (length < DV_SEQUENCEBYTES) return std::nullopt;
    const size_t sequences = length / DV_SEQUENCEBYTES;
    // Sequences beyond the second are not searched, and the bound on sequences keeps the reads to
    // whole sequences of the frame.
    for (size_t s = 0; s < sequences && s < 2; ++s)
        for (uint32_t k = 0; k < DV_AUDIOBLOCKS; ++k) {
            const uint8_t *block = frame + dv_audioblockoffset(uint32_t(s), k);
            dv_blockid id{};
            dv_readblockid(block, &id);
            if (id.sct != 3 || block[DV_PACKOFFSET] != kSourcePack) continue;
            dv_aauxsource source{};
            dv_readsourcepack(block + DV_PACKOFFSET, &source);
            return emphasis_of(source);
        }
    return std::nullopt;
}

std::string emphasis_text(const Emphasis &e) {
    if (!e.on) return "off";
    return e.fifty_fifteen ? "on (50/15 us)" : "on (time constant TC=0)";
}

uint32_t dif_sequence_of(const Config &config, unsigned k, uint32_t n) {
    // A slot is 9s + k, so dividing by 9 leaves s: slot 47 lies in sequence 5.
    return sample_slot(config.dsf, config.place(k).half, n) / DV_AUDIOBLOCKS;
}

}  // namespace dvaudio
