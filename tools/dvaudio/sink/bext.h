// Broadcast WAV metadata: the bytes of a complete `bext` chunk, for the
// tool's own WAV/RF64 writer to place after `fmt `, and the same fields as
// Vorbis comments for FLAC.
//
// Why bytes and not the sound-file library's broadcast-info call: that call
// works only on files the library itself writes, while WAV and RF64 are
// written by the tool's own writer (its speed and its control of the RF64
// header). The chunk is a fixed 602-byte record plus the coding history,
// simple to build exactly; the sound-file library reads it back in the
// tests.
//
// Text: the chunk's fields are ASCII. Every character outside printable
// ASCII becomes '?' (one '?' per UTF-8 character, so a name keeps its
// length in characters); a field longer than its width is cut at the
// width, after that replacement, so no character is ever split. Fields
// shorter than their width are padded with zero bytes.
#ifndef DVAUDIO_SINK_BEXT_H
#define DVAUDIO_SINK_BEXT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dvaudio {

struct BextFields {
    std::string description;           // up to 256 characters
    std::string originator = "dvaudio";  // up to 32
    std::string originator_reference;  // up to 32
    std::string origination_date;      // "yyyy-mm-dd", empty when unknown
    std::string origination_time;      // "hh:mm:ss", empty when unknown
    uint64_t time_reference = 0;       // first sample, in samples since midnight
    std::string coding_history;        // lines; see coding_history_line
};

// "A=PCM,F=48000,W=16,M=stereo,T=DV": M is mono for one channel, stereo for
// two, multichannel for more.
std::string coding_history_line(uint32_t rate, uint32_t bits, unsigned channels,
                                const std::string &text);

// The chunk: "bext", its size (little-endian), Description, Originator,
// OriginatorReference, OriginationDate, OriginationTime, TimeReference (low
// and high 32 bits), Version 1, a zero UMID, five zero loudness values, 180
// reserved zero bytes, then the coding history with every line ending in
// CR LF, padded with one zero byte to an even size.
std::vector<uint8_t> bext_chunk(const BextFields &fields);

// The same fields as FLAC Vorbis comments, in this order and only when not
// empty: DESCRIPTION, ORIGINATOR, ORIGINATOR_REFERENCE, DATE
// ("yyyy-mm-dd" or "yyyy-mm-ddThh:mm:ss"), TIME_REFERENCE (decimal
// samples; always), CODING_HISTORY (lines joined by LF). Values stay UTF-8
// as given.
std::vector<std::pair<std::string, std::string>> vorbis_comments(const BextFields &fields);

}  // namespace dvaudio

#endif
