// Fixity: a WAV or RF64 file's MD5 chunk checked against its samples, for
// `dvaudio verify`; a FLAC file's decoded samples against the MD5 chunk it
// keeps among the WAV's chunks, or else against its STREAMINFO MD5.
#ifndef DVAUDIO_SINK_VERIFY_H
#define DVAUDIO_SINK_VERIFY_H

#include <string>

namespace dvaudio {

enum class Fixity { verified, failed, absent };

struct FixityResult {
    Fixity status = Fixity::absent;
    std::string message;  // "MD5 verified", "MD5 failed verification", "no MD5 chunk"
};

// Recomputes the MD5 of the data chunk's payload and compares it with the
// file's "MD5 " chunk. Throws InputError when the file cannot be read or is
// no WAV/RF64 file (a command prints "NAME: MESSAGE" either way and exits
// 0 only when every file verifies).
FixityResult verify_md5(const std::string &path);

}  // namespace dvaudio

#endif
