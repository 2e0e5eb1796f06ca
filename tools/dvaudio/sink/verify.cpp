/*
 * Checks a file's audio against the MD5 stored in it by hashing the samples again. The first four
 * bytes choose the route: a FLAC file is decoded through libFLAC callbacks that feed one running
 * digest, anything else is read as RIFF and its data chunk hashed as it lies on disk. A match, a
 * mismatch and a missing digest come back as results, while input that the checks here reject
 * throws InputError.
 */
#include "sink/verify.h"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "sink/durable.h"
#include "core/md5.h"
#include "sink/riff_chunks.h"

namespace dvaudio {

namespace {

// A FLAC file's digests: the WAV's MD5 chunk kept as foreign metadata, or
// else STREAMINFO's, against the MD5 of its decoded samples (16-bit, little
// endian: the bytes of the WAV's data chunk).
FixityResult verify_flac(const std::string &path) {
    struct Digests {
        std::optional<Md5Digest> chunk, streaminfo;
        Md5 samples;
        bool sixteen = true;
    } d;
    FLAC__StreamDecoder *decoder = FLAC__stream_decoder_new();
    if (!decoder) throw InputError(path + ": out of memory");
    struct Free {
        FLAC__StreamDecoder *d;
        ~Free() { FLAC__stream_decoder_delete(d); }
    } guard{decoder};
    // libFLAC hands on only STREAMINFO unless asked, so without this the kept MD5 chunk would
    // never reach on_metadata.
    FLAC__stream_decoder_set_metadata_respond(decoder, FLAC__METADATA_TYPE_APPLICATION);
    auto on_write = [](const FLAC__StreamDecoder *, const FLAC__Frame *frame, const FLAC__int32 *const channel[],
                       void *self) {
        auto &got = *static_cast<Digests *>(self);
        if (frame->header.bits_per_sample != 16) {
            // The abort makes decoding fail too, so this flag is tested before ok to report the
            // real reason.
            got.sixteen = false;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        std::vector<uint8_t> bytes;
        bytes.reserve(size_t(frame->header.blocksize) * frame->header.channels * 2);
        for (uint32_t i = 0; i < frame->header.blocksize; ++i)
            for (uint32_t c = 0; c < frame->header.channels; ++c) {
                // Samples go in interleaved by channel, low byte first: -2 becomes FE FF.
                const auto v = uint16_t(int16_t(channel[c][i]));
                bytes.push_back(uint8_t(v)), bytes.push_back(uint8_t(v >> 8));
            }
        got.samples.update(bytes.data(), bytes.size());
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    auto on_metadata = [](const FLAC__StreamDecoder *, const FLAC__StreamMetadata *m, void *self) {
        auto &got = *static_cast<Digests *>(self);
        if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
            Md5Digest s;
            std::memcpy(s.data(), m->data.stream_info.md5sum, 16);
            // FLAC leaves the field zero when the MD5 is not known, which counts here as no digest
            // rather than a mismatch.
            if (s != Md5Digest{}) got.streaminfo = s;
        } else if (m->type == FLAC__METADATA_TYPE_APPLICATION && std::memcmp(m->data.application.id, "riff", 4) == 0 &&
                   m->length >= 4 + 8 + 16 && std::memcmp(m->data.application.data, "MD5 ", 4) == 0) {
            Md5Digest s;
            // The block's length counts its 4-byte id, but data starts after it; 8 bytes of chunk
            // id and size then precede the digest, hence the minimum of 28.
            std::memcpy(s.data(), m->data.application.data + 8, 16);
            got.chunk = s;
        }
    };
    // libFLAC refuses to start without an error callback. Damage it recovers from raises nothing
    // here and can show only in the digest.
    auto on_error = [](const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *) {};
    if (FLAC__stream_decoder_init_file(decoder, path.c_str(), on_write, on_metadata, on_error, &d) !=
        FLAC__STREAM_DECODER_INIT_STATUS_OK)
        throw InputError(path + ": cannot read the FLAC file");
    const bool ok = FLAC__stream_decoder_process_until_end_of_stream(decoder);
    if (!d.sixteen) throw InputError(path + ": not 16-bit FLAC");
    if (!ok) throw InputError(path + ": the FLAC stream cannot be decoded");
    const std::optional<Md5Digest> stored = d.chunk ? d.chunk : d.streaminfo;
    if (!stored) return {Fixity::absent, "no MD5 chunk"};
    if (d.samples.finish() == *stored) return {Fixity::verified, "MD5 verified"};
    return {Fixity::failed, "MD5 failed verification"};
}

}  // namespace

FixityResult verify_md5(const std::string &path) {
    {
        const Descriptor head(open_to_read(path));
        char magic[4] = {};
        if (::pread(head.get(), magic, 4, 0) == 4 && std::memcmp(magic, "fLaC", 4) == 0) return verify_flac(path);
    }
    const RiffFile file = read_riff(path);
    const RiffChunk *data = nullptr, *md5 = nullptr;
    for (const RiffChunk &c : file.chunks) {
        // The first chunk of each id counts; the pointers lead into file.chunks, which must stay
        // unchanged while they are used.
        if (c.id == "data" && !data) data = &c;
        if (c.id == "MD5 " && !md5) md5 = &c;
    }
    // Tested before the data chunk, so a file with neither is reported as absent instead of
    // throwing.
    if (!md5) return {Fixity::absent, "no MD5 chunk"};
    if (!data) throw InputError(path + ": no data chunk");
    if (md5->size != 16) throw InputError(path + ": the MD5 chunk holds " + std::to_string(md5->size) + " bytes, not 16");
    const Descriptor file_fd(open_to_read(path));
    const int fd = file_fd.get();
    Md5Digest stored;
    if (::pread(fd, stored.data(), 16, off_t(md5->offset)) != 16) throw InputError(path + ": cannot read the MD5 chunk");
    Md5 digest;
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t at = 0; at < data->size;) {
        const size_t n = size_t(std::min<uint64_t>(buf.size(), data->size - at));
        // A read may return less than asked, so hash and position advance by got, not n: 1,500,000
        // bytes take 1,048,576 and then 451,424 when both reads are full. Zero means the file ends
        // before the size its chunk states.
        const ssize_t got = ::pread(fd, buf.data(), n, off_t(data->offset + at));
        if (got <= 0) throw InputError(path + ": " + (got < 0 ? std::strerror(errno) : "cut short"));
        digest.update(buf.data(), size_t(got));
        at += uint64_t(got);
    }
    if (digest.finish() == stored) return {Fixity::verified, "MD5 verified"};
    return {Fixity::failed, "MD5 failed verification"};
}

}  // namespace dvaudio
