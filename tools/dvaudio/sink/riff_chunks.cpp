/*
 * Turns audio metadata into RIFF bytes and walks a file's chunk list back out again. The builders
 * return byte vectors and share no state: little-endian helpers append to a buffer, riff_chunk()
 * wraps a payload, and the list and cue builders nest its results, so an inner chunk's pad byte
 * counts in the size of the outer one. wav_header() and wav_trailer() give the bytes around the
 * samples; the header's sizes depend on the trailer's length, so the trailer has to be measured
 * first. read_riff() goes the other way, from a path to offsets and sizes.
 */
#include "sink/riff_chunks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "sink/durable.h"
#include "sink/text.h"

namespace dvaudio {

namespace {

void put16(std::vector<uint8_t> &b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// Low half first, which keeps the whole value little-endian: 0x00012345 becomes 45 23 01 00.
void put32(std::vector<uint8_t> &b, uint32_t v) { put16(b, v & 0xFFFF), put16(b, v >> 16); }
void put64(std::vector<uint8_t> &b, uint64_t v) { put32(b, uint32_t(v)), put32(b, uint32_t(v >> 32)); }
// Copies exactly four characters, so a shorter id must be padded with spaces, as "cue " and "MD5 "
// are.
void tag(std::vector<uint8_t> &b, const char *t) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(t[i]));
}
void append(std::vector<uint8_t> &b, const std::vector<uint8_t> &more) { b.insert(b.end(), more.begin(), more.end()); }

// Printable ASCII, zero-terminated.
std::vector<uint8_t> zstring(const std::string &text) {
    std::string t = text;
    for (char &c : t)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    // Bytes of 0x80 and above fail this test whether char is signed (they are negative) or
    // unsigned (they are not below 0x7F).
    const std::string a = replace_outside(t, [](char c) { return c >= 0x20 && c < 0x7F; }, '?');
    std::vector<uint8_t> out(a.begin(), a.end());
    out.push_back(0);
    return out;
}

// Pins a value past 32 bits to the largest one; a plain cast would wrap a late sample round to an
// early position.
uint32_t clamp32(uint64_t v) { return uint32_t(std::min<uint64_t>(v, 0xFFFFFFFFu)); }

// Payload sizes of "fmt ". They enter both the RIFF size and the chunk's own size field, so they
// must match the bytes wav_header() writes: 2+2+4+4+2+2 = 16, and 24 more for the extensible form.
constexpr uint64_t kFmtPlain = 16, kFmtExtensible = 40;

}  // namespace

std::vector<uint8_t> riff_chunk(const char *id, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> out;
    out.reserve(8 + payload.size() + 1);
    tag(out, id);
    // The size leaves out the pad byte: a payload of 5 bytes is recorded as 5 but makes a chunk of
    // 8 + 5 + 1 = 14 bytes.
    put32(out, uint32_t(payload.size()));
    append(out, payload);
    if (payload.size() % 2) out.push_back(0);
    return out;
}

std::vector<uint8_t> info_list_chunk(const InfoFields &f) {
    std::vector<uint8_t> body;
    tag(body, "INFO");
    const std::pair<const char *, const std::string *> fields[] = {
        {"IARL", &f.archival_location}, {"ICRD", &f.creation_date}, {"ISFT", &f.software}, {"ICMT", &f.comment}};
    for (const auto &[id, text] : fields)
        if (!text->empty()) append(body, riff_chunk(id, zstring(*text)));
    // Four bytes are the "INFO" tag alone, so no field was added.
    if (body.size() == 4) return {};
    return riff_chunk("LIST", body);
}

InfoFields info_fields(const BroadcastSource &s, const BextFields &bext) {
    InfoFields f;
    f.archival_location = bext.originator;
    f.creation_date = s.date;
    f.software = s.software;
    // Each optional piece brings its own "; ", so one left out leaves no stray separator. A part
    // of 0 adds no recording number.
    f.comment = "Source " + source_name(s.input) + "; DV frames " + std::to_string(s.first_frame) + "-" +
                std::to_string(s.last_frame) + (s.channel_text.empty() ? "" : "; " + s.channel_text) +
                (s.part ? "; recording " + std::to_string(s.part) : "") +
                (s.emphasis.empty() ? "" : "; emphasis " + s.emphasis);
    return f;
}

std::vector<uint8_t> cue_chunks(const std::vector<CuePoint> &markers) {
    if (markers.empty()) return {};
    std::vector<uint8_t> cue, adtl;
    put32(cue, uint32_t(markers.size()));
    tag(adtl, "adtl");
    for (size_t i = 0; i < markers.size(); ++i) {
        const CuePoint &m = markers[i];
        // IDs count from 1 and tie the labl, note and ltxt entries below to their cue point.
        const uint32_t id = uint32_t(i + 1), at = clamp32(m.sample);
        put32(cue, id);
        put32(cue, at);  // position in play order: the sample, as there is no playlist
        tag(cue, "data");
        put32(cue, 0);  // chunk start
        put32(cue, 0);  // block start
        put32(cue, at);
        std::vector<uint8_t> labl;
        put32(labl, id);
        append(labl, zstring(m.label));
        append(adtl, riff_chunk("labl", labl));
        if (!m.detail.empty()) {
            std::vector<uint8_t> note;
            put32(note, id);
            append(note, zstring(m.detail));
            append(adtl, riff_chunk("note", note));
        }
        if (m.length > 0) {
            std::vector<uint8_t> ltxt;
            put32(ltxt, id);
            put32(ltxt, clamp32(m.length));
            tag(ltxt, "rgn ");
            put16(ltxt, 0), put16(ltxt, 0), put16(ltxt, 0), put16(ltxt, 0);  // country, language, dialect, code page
            append(adtl, riff_chunk("ltxt", ltxt));
        }
    }
    std::vector<uint8_t> out = riff_chunk("cue ", cue);
    append(out, riff_chunk("LIST", adtl));
    return out;
}

std::vector<uint8_t> md5_chunk(const Md5Digest &digest) {
    return riff_chunk("MD5 ", std::vector<uint8_t>(digest.begin(), digest.end()));
}

bool needs_rf64(uint64_t header, uint64_t data, uint64_t trailer) {
    // The RIFF size field leaves out its own 8 bytes of id and size, hence the subtraction. With a
    // 44-byte header, 4294967258 bytes of data give 4294967294 and still fit; two bytes more give
    // 4294967296 and do not.
    return header - 8 + data + trailer > 0xFFFFFFFFull;
}

std::vector<uint8_t> wav_header(const WavShape &s, uint64_t data, uint64_t trailer) {
    const bool extensible = s.channels > 2;
    const uint64_t fmtsize = extensible ? kFmtExtensible : kFmtPlain;
    // All that follows the first 8 bytes: "WAVE", the ds64 or JUNK chunk, "fmt ", the caller's
    // chunks, the data chunk and the trailer. Plain stereo with 1000 bytes of data and nothing
    // else gives 4 + 8 + 16 + 8 + 1000 = 1036, which is the 44-byte header less 8 plus the data.
    const uint64_t riff = 4 + (s.rf64 || s.reserve ? 8 + 28 : 0) + 8 + fmtsize + s.header_chunks.size() + 8 + data +
                          trailer;
    std::vector<uint8_t> h;
    h.reserve(128 + s.header_chunks.size());
    tag(h, s.rf64 ? "RF64" : "RIFF");
    put32(h, s.rf64 || s.stream ? 0xFFFFFFFFu : uint32_t(riff));
    tag(h, "WAVE");
    if (s.rf64) {
        tag(h, "ds64");
        put32(h, 28);
        put64(h, riff);
        put64(h, data);
        // The count of sample frames, at two bytes per sample and channel; channels must not be 0.
        put64(h, data / (2 * s.channels));
        put32(h, 0);  // no table entries
    } else if (s.reserve) {
        // Room for a ds64 chunk, should the file pass 4 GiB.
        tag(h, "JUNK");
        // The same 8 + 28 bytes as the ds64 chunk above, so a header built with reserve and one
        // built with rf64 have equal length and the samples stay at the same offset.
        put32(h, 28);
        h.insert(h.end(), 28, 0);
    }
    tag(h, "fmt ");
    put32(h, uint32_t(fmtsize));
    put16(h, extensible ? 0xFFFE : 1);
    put16(h, s.channels);
    put32(h, s.rate);
    put32(h, s.rate * s.channels * 2);
    put16(h, s.channels * 2);
    put16(h, 16);
    if (extensible) {
        // Bytes that follow this field: 2 for the valid bits, 4 for the speaker mask and 16 for
        // the subformat.
        put16(h, 22);
        put16(h, 16);
        put32(h, channel_mask(s.channels));
        // KSDATAFORMAT_SUBTYPE_PCM
        const uint8_t pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        h.insert(h.end(), pcm, pcm + 16);
    }
    append(h, s.header_chunks);
    tag(h, "data");
    put32(h, s.rf64 || s.stream ? 0xFFFFFFFFu : uint32_t(data));
    return h;
}

std::vector<uint8_t> wav_trailer(const std::vector<uint8_t> &chunks, const std::vector<CuePoint> &markers,
                                 const std::optional<Md5Digest> &md5) {
    std::vector<uint8_t> out = chunks;
    append(out, cue_chunks(markers));
    // The digest goes last, after the cue chunks, and is left out when there is none.
    if (md5) append(out, md5_chunk(*md5));
    return out;
}

RiffFile read_riff(const std::string &path) {
    const Descriptor file_fd(open_to_read(path));
    const int fd = file_fd.get();
    const off_t end = ::lseek(fd, 0, SEEK_END);
    auto read_at = [&](uint64_t at, uint8_t *b, size_t n) {
        // A short read counts as a failure, so a caller never uses a partly filled buffer.
        return ::pread(fd, b, n, off_t(at)) == ssize_t(n);
    };
    auto le32 = [](const uint8_t *b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; };
    uint8_t h[12];
    if (!read_at(0, h, 12) || (std::memcmp(h, "RIFF", 4) != 0 && std::memcmp(h, "RF64", 4) != 0) ||
        std::memcmp(h + 8, "WAVE", 4) != 0)
        throw InputError(path + ": not a WAV file (no RIFF/RF64 WAVE header)");
    RiffFile file;
    file.form.assign(reinterpret_cast<const char *>(h), 4);
    file.riff_size = le32(h + 4);
    std::optional<uint64_t> ds64_data;
    // Stops when fewer than 8 bytes are left, as no chunk header fits in them.
    for (uint64_t at = 12; at + 8 <= uint64_t(end);) {
        uint8_t c[8];
        if (!read_at(at, c, 8)) break;
        RiffChunk chunk;
        chunk.id.assign(reinterpret_cast<const char *>(c), 4);
        chunk.offset = at + 8;
        chunk.size = le32(c + 4);
        // The first 24 bytes hold three 64-bit values; the RIFF size and the data size are taken
        // from them. The data size is kept for later, so ds64 has to come before "data" to have
        // effect.
        if (chunk.id == "ds64" && chunk.size >= 24) {
            uint8_t d[24];
            if (read_at(chunk.offset, d, 24)) {
                file.riff_size = le32(d) | uint64_t(le32(d + 4)) << 32;
                ds64_data = le32(d + 8) | uint64_t(le32(d + 12)) << 32;
            }
        }
        // 0xFFFFFFFF in the data chunk stands for "see ds64". Without a ds64 chunk it stays a
        // literal size and meets the end-of-file check below.
        if (chunk.id == "data" && chunk.size == 0xFFFFFFFFu && ds64_data) chunk.size = *ds64_data;
        if (chunk.offset + chunk.size > uint64_t(end))
            throw InputError(path + ": the " + chunk.id + " chunk runs past the end of the file");
        file.chunks.push_back(chunk);
        // Steps over the pad byte: a chunk at 12 with 5 bytes of payload has its payload at 20 and
        // the next chunk at 26. A pad byte missing at the very end does no harm, as the loop
        // simply ends.
        at = chunk.offset + chunk.size + (chunk.size % 2);
    }
    return file;
}

}  // namespace dvaudio
