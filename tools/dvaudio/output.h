// Audio output files: PCM WAV (WAVE_FORMAT_EXTENSIBLE above two channels,
// RF64 for large files) and FLAC, each written to a temporary file beside
// its target and renamed into place only when the whole run succeeded.
#ifndef DVAUDIO_OUTPUT_H
#define DVAUDIO_OUTPUT_H

#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace dvaudio {

enum class Container { wav, rf64, flac };

struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Speaker mask written for n channels in WAVE_FORMAT_EXTENSIBLE.
uint32_t channel_mask(unsigned channels);

class AudioFile {
public:
    virtual ~AudioFile() = default;
    // Interleaved 16-bit samples, frames x channels.
    virtual void write(const int16_t *samples, size_t frames) = 0;
    // Completes the file (header sizes); the temporary file stays in place.
    virtual void finish() = 0;
    virtual uint64_t frames() const = 0;
};

// Temporary files of one run. commit() renames them all into place; a run
// that is destroyed without commit() removes them.
class OutputSet {
public:
    explicit OutputSet(bool force) : force_(force) {}
    ~OutputSet();
    OutputSet(const OutputSet &) = delete;
    OutputSet &operator=(const OutputSet &) = delete;

    // Opens a new output whose final name is `path`. Refuses an existing
    // file unless forced, and any path that is one of `inputs`.
    AudioFile &open(const std::string &path, Container container, unsigned channels,
                    uint32_t rate, const std::vector<std::string> &inputs);
    void commit();
    void discard();
    const std::vector<std::string> &paths() const { return finals_; }

private:
    bool force_;
    std::vector<std::unique_ptr<AudioFile>> files_;
    std::deque<std::string> temps_;  // stable addresses for the signal handler
    std::vector<std::string> finals_;
};

// Removes every temporary file of every live OutputSet; safe to call from
// a signal handler.
void remove_all_temporaries();

}  // namespace dvaudio

#endif
