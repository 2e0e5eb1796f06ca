// Audio output files: PCM WAV (WAVE_FORMAT_EXTENSIBLE above two channels,
// RF64 for large files, a stream of unknown length on standard output) and
// FLAC.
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

struct AudioFormat {
    Container container = Container::wav;
    unsigned channels = 2;
    uint32_t rate = 48000;
    // Chunks placed between "fmt " and "data" in WAV and RF64 (whole
    // chunks: id, size, bytes, pad byte).
    std::vector<uint8_t> extra_chunks;
    // FLAC: Vorbis comments (name, value).
    std::vector<std::pair<std::string, std::string>> comments;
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
    // Completes the file (header sizes) and makes it durable.
    virtual void finish() = 0;
    virtual uint64_t frames() const = 0;
};

// Takes ownership of fd, which is open on `path` (a FLAC file's comments
// are written there after it is complete). `name` is used in messages. A stream (standard
// output) gets a WAV header that says "length unknown" and is never
// rewound. Throws OutputError.
std::unique_ptr<AudioFile> open_audio_file(int fd, const std::string &path, const std::string &name,
                                           const AudioFormat &format, bool stream);

}  // namespace dvaudio

#endif
