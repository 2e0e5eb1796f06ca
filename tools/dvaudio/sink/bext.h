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

// "A=PCM,F=48000,W=16,M=stereo,T=DV 525/60": M is mono for one channel;
// for two, stereo when they are a pair and dual-mono when not (CH1 and CH3,
// two --mono files' worth); multichannel for more. Commas in the text become
// semicolons (a comma separates the line's fields).
std::string coding_history_line(uint32_t rate, uint32_t bits, unsigned channels,
                                const std::string &text, bool pair = true);

// Where a file's audio comes from, for its bext chunk, LIST/INFO chunk
// and FLAC comments, and what the user said about it.
struct BroadcastSource {
    std::string input;                 // the source's path: only its file name is written
    std::string output;                // the output's name (its reference is made unique with it)
    std::string source_identity;       // more that tells the source from another of its name (its size)
    std::string description;           // --description; empty: made from the fields below
    std::string originator;            // --originator; empty: "dvaudio"
    std::string originator_reference;  // --originator-reference; empty: unique_reference
    uint64_t first_frame = 0, last_frame = 0;
    unsigned part = 0;                 // the recording's number when recordings are split
    std::string channel_text;          // the channels a file holds ("CH1", "CH3-CH4"); empty: all of them
    std::string date, time;            // recording date "yyyy-mm-dd", time "hh:mm:ss"; empty when unknown
    std::string timecode;              // the first timecode, "01:00:00;00", or empty
    uint64_t time_reference = 0;       // the first sample, in samples since midnight at the file's rate
    std::string emphasis;              // "on (50/15 us)", "on (50/15 us) in 5 of 10 frames"; empty: none
    uint32_t rate = 48000;             // the tape's
    uint32_t file_rate = 0;            // the file's, when it is resampled to another (--rate); 0: rate
    uint32_t tape_bits = 16;           // the source's samples: the tape's 12 or 16, a track's own
    std::string origin;                // the source, for the first CodingHistory line: empty: "DV " + system
    unsigned channels = 2;
    bool pair = true;                  // two channels that are one stereo pair
    std::string system;                // "525/60"
    std::string software;              // "dvaudio 1.2.3"
};

// The bext fields by the rules archives check: Description (at most 256
// bytes) names the source by its file name, not its path, and the emphasis
// the audio was recorded with, where it was; Originator and
// OriginatorReference at most 32; OriginationDate/Time the recording's or
// empty; CodingHistory exactly two lines, the source's (the tape's, or the
// container track's the audio was taken from) and the extraction's (at the
// file's rate).
BextFields broadcast_fields(const BroadcastSource &source);

// An OriginatorReference unique to one file, and the same each time the
// same file is written (so that a FLAC file restores the WAV written for
// the same audio byte for byte, and a second run gives the same bytes):
// made from `identity`, a text that tells the file from every other (see
// reference_identity). When the originator begins with a country and an
// archive code ("US, ABC", "US ABC", "USABC"), EBU R99's form of 32
// characters: country (2), archive (3), a serial number (12 hexadecimal
// digits), the origination time hhmmss (6, zeros when unknown) and a
// number (9 digits), the last two parts of the identity's digest.
// Otherwise the source's stem (up to 15 characters) and 16 hexadecimal
// digits.
std::string unique_reference(const std::string &originator, const std::string &input, const std::string &identity,
                             const std::string &origination_time);

// What tells one output file from every other: the source's file name and
// what the caller knows of it (BroadcastSource::source_identity, e.g. its
// size), the output's path without its extension (a WAV and a FLAC file of
// the same audio share it), the frames, recording, date, time, timecode
// and channels.
std::string reference_identity(const BroadcastSource &source);

// The source's file name: "tapes/tape 1.dv" -> "tape 1.dv".
std::string source_name(const std::string &path);

// The chunk: "bext", its size (little-endian), Description, Originator,
// OriginatorReference, OriginationDate, OriginationTime, TimeReference (low
// and high 32 bits), Version 1, a zero UMID, five zero loudness values, 180
// reserved zero bytes, then the coding history with every line ending in
// CR LF (a line's trailing commas dropped), padded with one zero byte to an
// even size. A date or time not of the form yyyy-mm-dd / hh:mm:ss is left
// empty.
std::vector<uint8_t> bext_chunk(const BextFields &fields);

// The same fields as FLAC Vorbis comments, in this order and only when not
// empty: DESCRIPTION, ORIGINATOR, ORIGINATOR_REFERENCE, DATE
// ("yyyy-mm-dd" or "yyyy-mm-ddThh:mm:ss"), TIME_REFERENCE (decimal
// samples; always), CODING_HISTORY (lines joined by LF). Values stay UTF-8
// as given.
std::vector<std::pair<std::string, std::string>> vorbis_comments(const BextFields &fields);

}  // namespace dvaudio

#endif
