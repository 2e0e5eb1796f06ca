// FLAC through libsndfile, with the recording's facts as Vorbis comments.
#include <sndfile.h>
#include <unistd.h>

#include "core/errors.h"
#include "sink/audio_file.h"

namespace dvaudio {

namespace {

class FlacFile final : public AudioFile {
public:
    FlacFile(int fd, std::string name, const AudioFormat &format) : name_(std::move(name)) {
        SF_INFO info{};
        info.samplerate = int(format.rate);
        info.channels = int(format.channels);
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
        if (!file_) {
            ::close(fd);
            throw OutputError(name_ + ": " + sf_strerror(nullptr));
        }
        for (const auto &[key, value] : format.comments) set_comment(key, value);
    }
    ~FlacFile() override {
        if (file_) sf_close(file_);
    }
    void write(const int16_t *s, size_t frames) override {
        if (sf_writef_short(file_, s, sf_count_t(frames)) != sf_count_t(frames))
            throw OutputError(name_ + ": " + sf_strerror(file_));
        frames_ += frames;
    }
    void finish() override {
        sf_write_sync(file_);
        const int rc = sf_close(file_);
        file_ = nullptr;
        if (rc != 0) throw OutputError(name_ + ": " + sf_error_number(rc));
    }
    uint64_t frames() const override { return frames_; }

private:
    void set_comment(const std::string &key, const std::string &value) {
        // libsndfile names the common Vorbis comments by its own string types.
        static const struct {
            const char *key;
            int type;
        } known[] = {{"TITLE", SF_STR_TITLE},     {"DESCRIPTION", SF_STR_COMMENT},
                     {"COMMENT", SF_STR_COMMENT}, {"ENCODER", SF_STR_SOFTWARE},
                     {"DATE", SF_STR_DATE},       {"ARTIST", SF_STR_ARTIST}};
        for (const auto &k : known)
            if (key == k.key) sf_set_string(file_, k.type, value.c_str());
    }
    SNDFILE *file_ = nullptr;
    std::string name_;
    uint64_t frames_ = 0;
};

}  // namespace

std::unique_ptr<AudioFile> open_flac_file(int fd, const std::string &name, const AudioFormat &format) {
    return std::make_unique<FlacFile>(fd, name, format);
}

}  // namespace dvaudio
