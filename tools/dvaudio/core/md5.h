// MD5 digests for fixity (the WAV's MD5 chunk, per-frame checksums),
// through OpenSSL's libcrypto: a maintained implementation, not our own.
#ifndef DVAUDIO_CORE_MD5_H
#define DVAUDIO_CORE_MD5_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dvaudio {

using Md5Digest = std::array<uint8_t, 16>;

class Md5 {
public:
    Md5();
    ~Md5();
    Md5(Md5 &&) noexcept;
    Md5 &operator=(Md5 &&) noexcept;
    void update(const void *data, size_t bytes);
    // The digest of everything given since construction or the last
    // finish(); the object starts again afterwards.
    Md5Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The same digest, computed on a thread of its own while the caller goes
// on (an audio file's MD5 chunk costs as much as the rest of writing it):
// update() copies the bytes into blocks of a mebibyte that the thread
// digests in order, at most a few blocks ahead. Where the process may run
// on one CPU only, update() digests the bytes itself.
class BackgroundMd5 {
public:
    BackgroundMd5();
    ~BackgroundMd5();
    BackgroundMd5(const BackgroundMd5 &) = delete;
    BackgroundMd5 &operator=(const BackgroundMd5 &) = delete;
    void update(const void *data, size_t bytes);
    // The digest of everything given; the object is spent afterwards.
    Md5Digest finish();

private:
    struct Worker;
    std::unique_ptr<Worker> worker_;
};

Md5Digest md5(const void *data, size_t bytes);
// 32 lower-case hexadecimal digits, as md5sum prints them.
std::string md5_hex(const Md5Digest &digest);

}  // namespace dvaudio

#endif
