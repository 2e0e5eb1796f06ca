// Audio output files: PCM WAV (WAVE_FORMAT_EXTENSIBLE above two channels,
// RF64 for large files, a stream of unknown length on standard output) and
// FLAC.
//
// A WAV or RF64 file's chunks, in order: the RIFF/RF64 header, ds64 (or a
// JUNK chunk holding its room), "fmt ", the caller's header chunks (bext),
// "data", then the trailer: the caller's trailer chunks (LIST/INFO), the
// markers as "cue " and LIST/adtl, and "MD5 " (the MD5 of the data
// chunk's payload). A FLAC file keeps exactly these bytes but the samples
// as foreign metadata (APPLICATION blocks "riff", one per chunk, as the
// flac tool's --keep-foreign-metadata does), so that the flac tool restores
// the WAV the tool writes for the same audio, byte for byte. A stream has
// no trailer (its data chunk has no known end).
#ifndef DVAUDIO_SINK_AUDIO_FILE_H
#define DVAUDIO_SINK_AUDIO_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dvaudio {

enum class Container { wav, rf64, flac };

// Speaker mask written for n channels in WAVE_FORMAT_EXTENSIBLE.
uint32_t channel_mask(unsigned channels);

// A place in the audio a reader should find: a recording start, a
// configuration change, a damaged run, a concealed region.
struct CuePoint {
    uint64_t sample = 0;  // the first sample frame, from the file's start
    uint64_t length = 0;  // sample frames of a region; 0 for a point
    std::string label;    // short: "recording 2", "damaged frames"
    std::string detail;   // one line, or empty
};

struct AudioFormat {
    Container container = Container::wav;
    unsigned channels = 2;
    uint32_t rate = 48000;
    // Chunks placed between "fmt " and "data" in WAV and RF64 (whole
    // chunks: id, size, bytes, pad byte).
    std::vector<uint8_t> extra_chunks;
    // FLAC: Vorbis comments (name, value).
    std::vector<std::pair<std::string, std::string>> comments;
    // The "MD5 " chunk after "data" (WAV, RF64, a FLAC file's WAV chunks).
    bool md5 = true;
    // FLAC: libFLAC's compression level, 0-8 (--flac-level).
    unsigned flac_level = 5;
};

class AudioFile {
public:
    virtual ~AudioFile() = default;
    // Interleaved 16-bit samples, frames x channels.
    virtual void write(const int16_t *samples, size_t frames) = 0;
    // Metadata known only at the end (the bext chunk of the same size as
    // the one the file was opened with; FLAC comments), set before finish.
    virtual void set_metadata(const std::vector<uint8_t> &extra_chunks,
                              const std::vector<std::pair<std::string, std::string>> &comments) = 0;
    // Chunks placed after "data" (LIST/INFO), of any size; set before
    // finish.
    void set_trailer_chunks(std::vector<uint8_t> chunks) { trailer_ = std::move(chunks); }
    // The file's markers, in order; set before finish.
    void set_markers(std::vector<CuePoint> markers) { markers_ = std::move(markers); }
    // Completes the file (header sizes) and makes it durable.
    virtual void finish() = 0;
    virtual uint64_t frames() const = 0;

protected:
    std::vector<uint8_t> trailer_;
    std::vector<CuePoint> markers_;
};

// Takes ownership of fd, which is open on `path` (a FLAC file's comments
// are written there after it is complete). `name` is used in messages. A stream (standard
// output) gets a WAV header that says "length unknown" and is never
// rewound. Throws OutputError.
std::unique_ptr<AudioFile> open_audio_file(int fd, const std::string &path, const std::string &name,
                                           const AudioFormat &format, bool stream);

}  // namespace dvaudio

#endif
