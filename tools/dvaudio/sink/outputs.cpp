#include "sink/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/errors.h"
#include "core/files.h"

namespace dvaudio {

namespace {

// Temporary names known to the signal handler: a fixed table of C strings
// so that it needs neither locks nor allocation.
constexpr size_t kMaxTemps = 4096;
std::atomic<const char *> g_temps[kMaxTemps];
std::mutex g_temps_lock;

void register_temp(const char *path) {
    std::lock_guard lock(g_temps_lock);
    for (auto &t : g_temps)
        if (t.load() == nullptr) {
            t.store(path);
            return;
        }
    throw OutputError("too many output files");
}

void unregister_temp(const char *path) {
    std::lock_guard lock(g_temps_lock);
    for (auto &t : g_temps)
        if (t.load() == path) t.store(nullptr);
}


bool same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

bool entry_exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

OutputSet::~OutputSet() { discard(); }

AudioFile &OutputSet::open(const std::string &path, const AudioFormat &format,
                           const std::vector<std::string> &inputs) {
    if (format.container == Container::flac && format.channels > 8)
        throw OutputError(path + ": FLAC holds at most 8 channels");
    if (path == "-") {
        const int fd = ::dup(STDOUT_FILENO);
        if (fd < 0) throw OutputError("standard output: " + errno_text());
        files_.push_back(open_audio_file(fd, "", "standard output", format, true));
        return *files_.back();
    }
    const int fd = create(path, inputs);
    files_.push_back(open_audio_file(fd, temps_.back(), path, format, false));
    return *files_.back();
}

int OutputSet::create(const std::string &path, const std::vector<std::string> &inputs) {
    for (const std::string &in : inputs)
        if (in != "-" && same_file(in, path)) throw OutputError(path + ": is an input file; not overwritten");
    for (const std::string &f : finals_)
        if (f == path) throw OutputError(path + ": would be written twice");
    if (!force_ && entry_exists(path)) throw OutputError(path + ": already exists (use --force to overwrite)");
    const std::string dir = folder_of(path);
    // The folder is made with the first output in it, so that a refused run
    // leaves none behind; discard() removes it again.
    for (std::string &made : create_folders(dir)) folders_.push_back(std::move(made));
    std::string temp = dir + "." + name_of(path) + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw OutputError(path + ": cannot create: " + errno_text());
    ::fchmod(fd, 0644);
    temps_.push_back(temp);
    finals_.push_back(path);
    register_temp(temps_.back().c_str());
    return fd;
}

std::string OutputSet::open_text(const std::string &path, const std::vector<std::string> &inputs) {
    ::close(create(path, inputs));
    return temps_.back();
}

void OutputSet::commit() {
    for (size_t i = 0; i < temps_.size(); ++i) {
        if (::rename(temps_[i].c_str(), finals_[i].c_str()) != 0)
            throw OutputError(finals_[i] + ": " + errno_text());
        unregister_temp(temps_[i].c_str());
    }
    temps_.clear();
    finals_.clear();
    files_.clear();
    folders_.clear();
}

void OutputSet::discard() {
    files_.clear();
    for (const std::string &t : temps_) {
        ::unlink(t.c_str());
        unregister_temp(t.c_str());
    }
    temps_.clear();
    finals_.clear();
    remove_folders(folders_);
    folders_.clear();
}

void remove_all_temporaries() {
    for (auto &t : g_temps)
        if (const char *p = t.load()) ::unlink(p);
}

}  // namespace dvaudio
