// The tool's stream reader: frame finding in a raw stream, and every frame
// it finds through the library and the refusal explanations.
#include <sys/mman.h>
#include <unistd.h>

#include "decode.h"
#include "framereader.h"
#include "fuzz_common.h"

#ifdef DV_LIBFUZZER
#include "mutate.h"
DV_FUZZ_MUTATOR(0, 0)
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int fd = ::memfd_create("stream", 0);
    if (fd < 0) return 0;
    if (size && ::write(fd, data, size) != ssize_t(size)) {
        ::close(fd);
        return 0;
    }
    ::lseek(fd, 0, SEEK_SET);
    dvaudio::FrameReader reader(fd, 0);
    dvaudio::Frame f;
    dvaudio::DecodedFrame d;
    uint64_t covered = 0;
    while (reader.next(f)) {
        dvfuzz::check(f.offset + f.length <= size, "frame past the end of the stream");
        dvaudio::decode_frame(f.data, f.length, d);
        dvfuzz::check(d.pcm.size() == size_t(d.count) * d.config.channels() || d.kind != dvaudio::FrameKind::audio,
                      "samples and count disagree");
        covered += f.length;
    }
    for (const auto &s : reader.skipped()) covered += s.bytes;
    dvfuzz::check(covered == size, "bytes neither in a frame nor skipped");
    ::close(fd);
    return 0;
}
