// Field-by-field access to the host's dv_audioinfo record. The host may pass
// a record shorter than the full layout, so every field is reached by its
// fixed byte offset and only when the declared size covers it.
#ifndef DV_INTERFACE_RECORD_H
#define DV_INTERFACE_RECORD_H

#include <cstdint>
#include <cstring>

#include "zr_demux_dv.h"

inline constexpr uint32_t DV_OFF_SIZE = 0;
inline constexpr uint32_t DV_OFF_TAG = 4;
inline constexpr uint32_t DV_OFF_CHANNELCOUNT = 8;
inline constexpr uint32_t DV_OFF_SAMPLERATE = 12;
inline constexpr uint32_t DV_OFF_BITSPERSAMPLE = 16;
inline constexpr uint32_t DV_OFF_SAMPLEFRAMESIZE = 20;
inline constexpr uint32_t DV_OFF_AUDIOBLOCKS = 24;
inline constexpr uint32_t DV_OFF_RESERVED1 = 28;
inline constexpr uint32_t DV_OFF_PRESENT = 44;
inline constexpr uint32_t DV_OFF_SELECTED = 108;
inline constexpr uint32_t DV_OFF_SELECTALL = 172;
inline constexpr uint32_t DV_OFF_RESERVED2 = 176;
inline constexpr uint32_t DV_OFF_LOCKEDFLAG = 244;
inline constexpr uint32_t DV_OFF_STRIDE = 248;
inline constexpr uint32_t DV_OFF_SAMPLESPERFRAME = 252;
inline constexpr uint32_t DV_RECORDBYTES = 316;
inline constexpr uint32_t DV_SUBCHANNELS = 16;  // entries of present, selected, samplesperframe

// Offset of entry [c][h][m] of the array starting at `array`.
constexpr uint32_t dv_entryoffset(uint32_t array, uint32_t c, uint32_t h, uint32_t m) {
    return array + 16 * c + 8 * h + 4 * m;
}

// True when a record of declared size `size` has the field at `offset`.
constexpr bool dv_covers(uint32_t size, uint32_t offset) {
    return offset + 4 <= DV_RECORDBYTES && size >= offset + 4;
}

inline uint32_t dv_recordsize(const dv_audioinfo *info) {
    uint32_t size;
    std::memcpy(&size, info, sizeof size);
    return size;
}

// Caller guarantees that the record covers offset.
inline int32_t dv_readfield(const dv_audioinfo *info, uint32_t offset) {
    int32_t value;
    std::memcpy(&value, reinterpret_cast<const unsigned char *>(info) + offset, sizeof value);
    return value;
}

inline void dv_writefield(dv_audioinfo *info, uint32_t offset, int32_t value) {
    std::memcpy(reinterpret_cast<unsigned char *>(info) + offset, &value, sizeof value);
}

// Reads the 16 entries of an array of a record that covers it.
inline void dv_readentries(const dv_audioinfo *info, uint32_t array, int32_t *entries) {
    std::memcpy(entries, reinterpret_cast<const unsigned char *>(info) + array,
                DV_SUBCHANNELS * sizeof(int32_t));
}

#endif
