// FLAC: the samples through libsndfile; then, once the file is complete,
// its Vorbis comments through libFLAC's metadata interface, since
// libsndfile writes only a few fixed comment names and none of the
// broadcast fields (DESCRIPTION, ORIGINATOR, TIME_REFERENCE, ...).
#include <FLAC/metadata.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"
#include "sink/audio_file.h"

namespace dvaudio {

namespace {

// Replaces the file's Vorbis comments (keeping its vendor string).
void write_comments(const std::string &path, const std::string &name,
                    const std::vector<std::pair<std::string, std::string>> &comments) {
    FLAC__Metadata_Chain *chain = FLAC__metadata_chain_new();
    if (!chain) throw OutputError(name + ": out of memory");
    struct Free {
        FLAC__Metadata_Chain *c;
        ~Free() { FLAC__metadata_chain_delete(c); }
    } guard{chain};
    if (!FLAC__metadata_chain_read(chain, path.c_str()))
        throw OutputError(name + ": cannot read back the FLAC metadata");
    FLAC__Metadata_Iterator *it = FLAC__metadata_iterator_new();
    FLAC__StreamMetadata *block = nullptr;
    FLAC__metadata_iterator_init(it, chain);
    do {
        if (FLAC__metadata_iterator_get_block_type(it) == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
            block = FLAC__metadata_iterator_get_block(it);
            break;
        }
    } while (FLAC__metadata_iterator_next(it));
    bool ok = true;
    if (!block) {
        block = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
        ok = block && FLAC__metadata_iterator_insert_block_after(it, block);
    } else {
        ok = FLAC__metadata_object_vorbiscomment_resize_comments(block, 0);
    }
    for (const auto &[key, value] : comments) {
        if (!ok) break;
        FLAC__StreamMetadata_VorbisComment_Entry entry;
        ok = FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, key.c_str(), value.c_str()) &&
             FLAC__metadata_object_vorbiscomment_append_comment(block, entry, false);
    }
    FLAC__metadata_iterator_delete(it);
    if (!ok || !FLAC__metadata_chain_write(chain, true, false))
        throw OutputError(name + ": cannot write the FLAC comments");
}

class FlacFile final : public AudioFile {
public:
    FlacFile(int fd, std::string path, std::string name, const AudioFormat &format)
        : path_(std::move(path)), name_(std::move(name)), comments_(format.comments) {
        SF_INFO info{};
        info.samplerate = int(format.rate);
        info.channels = int(format.channels);
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
        if (!file_) {
            ::close(fd);
            throw OutputError(name_ + ": " + sf_strerror(nullptr));
        }
    }
    ~FlacFile() override {
        if (file_) sf_close(file_);
    }
    void write(const int16_t *s, size_t frames) override {
        if (sf_writef_short(file_, s, sf_count_t(frames)) != sf_count_t(frames))
            throw OutputError(name_ + ": " + sf_strerror(file_));
        frames_ += frames;
    }
    void set_metadata(const std::vector<uint8_t> &,
                      const std::vector<std::pair<std::string, std::string>> &comments) override {
        comments_ = comments;
    }
    void finish() override {
        const int rc = sf_close(file_);
        file_ = nullptr;
        if (rc != 0) throw OutputError(name_ + ": " + sf_error_number(rc));
        if (path_.empty()) return;
        if (!comments_.empty()) write_comments(path_, name_, comments_);
        make_durable(path_, name_);
    }
    uint64_t frames() const override { return frames_; }

private:
    SNDFILE *file_ = nullptr;
    std::string path_, name_;
    std::vector<std::pair<std::string, std::string>> comments_;
    uint64_t frames_ = 0;
};

}  // namespace

std::unique_ptr<AudioFile> open_flac_file(int fd, const std::string &path, const std::string &name,
                                          const AudioFormat &format) {
    return std::make_unique<FlacFile>(fd, path, name, format);
}

}  // namespace dvaudio
