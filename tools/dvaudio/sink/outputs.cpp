#include "sink/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "core/errors.h"
#include "sink/durable.h"
#include "core/files.h"

namespace dvaudio {

namespace {

// Hidden temporary names known to the signal handler: a fixed table of C
// strings so that it needs neither locks nor allocation.
constexpr size_t kMaxTemps = 4096;
std::atomic<const char *> g_temps[kMaxTemps];
std::mutex g_temps_lock;
std::atomic<bool> g_named{false};

// The folders of every live output (of every OutputSet, over parallel
// inputs): a folder created for one set is removed on its discard only
// when no other output is being written into it (an unnamed file does not
// keep a folder from looking empty).
std::mutex g_folders_lock;
std::multiset<std::string> g_live_folders;

void hold_folder(const std::string &dir) {
    std::lock_guard lock(g_folders_lock);
    g_live_folders.insert(dir);
}

void release_folder(const std::string &dir) {
    std::lock_guard lock(g_folders_lock);
    const auto it = g_live_folders.find(dir);
    if (it != g_live_folders.end()) g_live_folders.erase(it);
}

// Removes folder when empty and no live output lies beneath it.
void remove_if_unused(const std::string &folder) {
    std::lock_guard lock(g_folders_lock);
    const std::string prefix = folder + "/";
    for (const std::string &d : g_live_folders)
        if (d.compare(0, prefix.size(), prefix) == 0) return;
    ::rmdir(folder.c_str());
}

extern "C" void remove_and_reraise(int sig) {
    remove_all_temporaries();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Every signal whose default action ends the process and that can be
// caught; a handler set by the program (SIGINT, SIGTERM, SIGHUP) or an
// ignored signal stays as it is.
void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
                        SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS}) {
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
            struct sigaction act {};
            act.sa_handler = remove_and_reraise;
            sigemptyset(&act.sa_mask);
            ::sigaction(sig, &act, nullptr);
        }
    });
}

// A file-size limit (ulimit -f) makes a write fail with "File too large",
// reported as any failed write, rather than end the process.
void ignore_file_size_signal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        if (::sigaction(SIGXFSZ, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
        struct sigaction act {};
        act.sa_handler = SIG_IGN;
        sigemptyset(&act.sa_mask);
        ::sigaction(SIGXFSZ, &act, nullptr);
    });
}

void register_temp(const char *path) {
    install_handlers();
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

// The path through which an unnamed file is opened again and linked.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool unnamed_supported() {
    static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
    return proc && !g_named.load();
}

// A hidden name in `dir` that never exceeds the system's limit on a name,
// however long the final one is.
std::string hidden_name(const std::string &dir) {
    static std::mutex lock;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard guard(lock);
    char tail[16];
    std::snprintf(tail, sizeof tail, "%08llx", static_cast<unsigned long long>(random() & 0xFFFFFFFFu));
    return dir + ".dvaudio-" + tail;
}

[[noreturn]] void clash(const std::string &final) {
    throw OutputError(final + ": already exists (it appeared while this run was writing); not replaced, "
                              "nothing written (use --force to overwrite)");
}

void sync_folder(const std::string &dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

bool entry_exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void OutputSet::use_named_temporaries(bool named) { g_named = named; }

OutputSet::~OutputSet() { discard(); }

AudioFile &OutputSet::open(const std::string &path, const AudioFormat &format,
                           const std::vector<std::string> &inputs) {
    if (format.container == Container::flac && format.channels > 8)
        throw OutputError(path + ": FLAC holds at most 8 channels");
    if (path == "-") {
        const int fd = ::dup(STDOUT_FILENO);
        if (fd < 0) throw OutputError("standard output: " + errno_text(errno));
        files_.push_back(open_audio_file(fd, "", "standard output", format, true));
        return *files_.back();
    }
    const int fd = create(path, inputs);
    const Entry &e = entries_.back();
    files_.push_back(open_audio_file(fd, e.fd >= 0 ? fd_path(e.fd) : e.temp, path, format, false));
    return *files_.back();
}

int OutputSet::create(const std::string &path, const std::vector<std::string> &inputs) {
    for (const std::string &in : inputs)
        if (in != "-" && same_file(in, path)) throw OutputError(path + ": is an input file; not overwritten");
    for (const Entry &e : entries_)
        if (e.final == path) throw OutputError(path + ": would be written twice");
    if (!force_ && entry_exists(path)) throw OutputError(path + ": already exists (use --force to overwrite)");
    ignore_file_size_signal();
    const std::string dir = folder_of(path);
    hold_folder(dir);
    try {
        for (std::string &made : create_folders(dir)) folders_.push_back(std::move(made));
    } catch (...) {
        release_folder(dir);
        throw;
    }
    Entry e;
    e.final = path;
    if (unnamed_supported()) {
        e.fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
        if (e.fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            const int err = errno;
            release_folder(dir);
            throw OutputError(path + ": cannot create: " + errno_text(err));
        }
    }
    if (e.fd >= 0) {
        ::fchmod(e.fd, 0644);
        const int fd = ::fcntl(e.fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            const int err = errno;
            ::close(e.fd);
            release_folder(dir);
            throw OutputError(path + ": cannot create: " + errno_text(err));
        }
        entries_.push_back(std::move(e));
        return fd;
    }
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        e.temp = hidden_name(dir);
        fd = ::open(e.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt > 100)) {
            const int err = errno;
            release_folder(dir);
            throw OutputError(path + ": cannot create: " + errno_text(err));
        }
    }
    ::fchmod(fd, 0644);
    entries_.push_back(std::move(e));
    register_temp(entries_.back().temp.c_str());
    return fd;
}

std::string OutputSet::open_text(const std::string &path, const std::vector<std::string> &inputs) {
    const int fd = create(path, inputs);
    const Entry &e = entries_.back();
    if (e.fd >= 0) {
        ::close(fd);
        return fd_path(e.fd);
    }
    ::close(fd);
    return e.temp;
}

void OutputSet::publish(const Entry &e) {
    const std::string dir = folder_of(e.final);
    if (e.fd >= 0) {
        sync_all(e.fd, e.final);
        const std::string from = fd_path(e.fd);
        if (!force_) {
            if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, e.final.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                if (errno == EEXIST) clash(e.final);
                throw OutputError(e.final + ": " + errno_text(errno));
            }
        } else {
            // Linked under a hidden name, then renamed over the old file:
            // the name always holds the old file or the new one.
            std::string temp;
            for (int attempt = 0;; ++attempt) {
                temp = hidden_name(dir);
                if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
                if (errno != EEXIST || attempt > 100) throw OutputError(e.final + ": " + errno_text(errno));
            }
            register_temp(temp.c_str());
            const bool ok = ::rename(temp.c_str(), e.final.c_str()) == 0;
            const int err = errno;
            if (!ok) ::unlink(temp.c_str());
            unregister_temp(temp.c_str());
            if (!ok) throw OutputError(e.final + ": " + errno_text(err));
        }
    } else if (force_) {
        if (::rename(e.temp.c_str(), e.final.c_str()) != 0) throw OutputError(e.final + ": " + errno_text(errno));
    } else {
        // Never over an existing name: renameat2's RENAME_NOREPLACE, or
        // where the file system has none, a hard link and an unlink.
        if (::renameat2(AT_FDCWD, e.temp.c_str(), AT_FDCWD, e.final.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) clash(e.final);
            if (errno != EINVAL && errno != ENOSYS) throw OutputError(e.final + ": " + errno_text(errno));
            if (::link(e.temp.c_str(), e.final.c_str()) != 0) {
                if (errno == EEXIST) clash(e.final);
                throw OutputError(e.final + ": " + errno_text(errno));
            }
            ::unlink(e.temp.c_str());
        }
    }
    sync_folder(dir);
}

void OutputSet::commit() {
    files_.clear();
    size_t done = 0;
    try {
        for (; done < entries_.size(); ++done) publish(entries_[done]);
    } catch (...) {
        // Without --force every name given was free: take them back.
        for (size_t i = 0; i < done; ++i) {
            Entry &e = entries_[i];
            if (!force_) ::unlink(e.final.c_str());
            if (e.fd >= 0) ::close(e.fd);
            if (!e.temp.empty()) unregister_temp(e.temp.c_str());
            release_folder(folder_of(e.final));
        }
        entries_.erase(entries_.begin(), entries_.begin() + std::ptrdiff_t(done));
        discard();
        throw;
    }
    for (Entry &e : entries_) {
        if (e.fd >= 0) ::close(e.fd);
        if (!e.temp.empty()) unregister_temp(e.temp.c_str());
        release_folder(folder_of(e.final));
    }
    entries_.clear();
    folders_.clear();
}

void OutputSet::discard() {
    files_.clear();
    for (Entry &e : entries_) {
        if (e.fd >= 0) ::close(e.fd);
        if (!e.temp.empty()) {
            ::unlink(e.temp.c_str());
            unregister_temp(e.temp.c_str());
        }
        release_folder(folder_of(e.final));
    }
    entries_.clear();
    // Innermost first; a folder that holds anything else stays.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) remove_if_unused(*it);
    folders_.clear();
}

void remove_all_temporaries() {
    for (auto &t : g_temps)
        if (const char *p = t.load()) ::unlink(p);
}

}  // namespace dvaudio
