#include "sink/verify.h"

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

FixityResult verify_md5(const std::string &path) {
    const RiffFile file = read_riff(path);
    const RiffChunk *data = nullptr, *md5 = nullptr;
    for (const RiffChunk &c : file.chunks) {
        if (c.id == "data" && !data) data = &c;
        if (c.id == "MD5 " && !md5) md5 = &c;
    }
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
        const ssize_t got = ::pread(fd, buf.data(), n, off_t(data->offset + at));
        if (got <= 0) throw InputError(path + ": " + (got < 0 ? std::strerror(errno) : "cut short"));
        digest.update(buf.data(), size_t(got));
        at += uint64_t(got);
    }
    if (digest.finish() == stored) return {Fixity::verified, "MD5 verified"};
    return {Fixity::failed, "MD5 failed verification"};
}

}  // namespace dvaudio
