// Output safety: no file is ever replaced without --force, nothing partial
// is left on any signal (not even SIGKILL), long names, template folders,
// and the system's words for a failed write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "core/errors.h"
#include "dvbuilder.h"
#include "sink/audio_file.h"
#include "sink/durable.h"
#include "sink/outputs.h"
#include "sink/riff_chunks.h"
#include "tool_helpers.h"

using namespace dvaudio;
using namespace dvtest;
namespace fs = std::filesystem;

namespace {

using dvtest::slurp;

// 525/60 frames with a 1600/1602 cadence and noise (which FLAC cannot
// make much smaller).
std::vector<uint8_t> stream(uint32_t frames) {
    std::vector<uint8_t> out;
    for (uint32_t f = 0; f < frames; ++f) {
        ChannelPlan c = consumer();
        SourcePack p;
        p.af_size = f % 5 == 0 ? 20 : 22;
        c.set_source(p);
        c.sample16 = [=](int h, uint32_t n) {
            const auto v = int16_t(((f * 2000 + n) * 2654435761u ^ uint32_t(h)) >> 16);
            return v == -32768 ? int16_t(-32767) : v;  // not the error code
        };
        const std::vector<uint8_t> frame = build_frame({c});
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

uint64_t data_bytes(const fs::path &p) {
    for (const RiffChunk &c : read_riff(p.string()).chunks)
        if (c.id == "data") return c.size;
    return 0;
}

class Outputs : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("dvaudio_outputs_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms::all);
        std::signal(SIGPIPE, SIG_IGN);  // a tool that stopped reading its FIFO
    }
    void TearDown() override {
        ::umount2(path("small").c_str(), MNT_DETACH);
        fs::remove_all(dir_);
    }
    fs::path path(const std::string &name) const { return dir_ / name; }

    // Every entry of the folder (hidden ones too), sorted.
    std::vector<std::string> entries(const fs::path &in) const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(in)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> entries() const { return entries(dir_); }

    struct Child {
        pid_t pid = -1;
        std::string err;  // its messages' file
    };
    // Runs dvaudio in the folder with `args`; its messages go to `err`.
    // `before` runs in the child before exec.
    Child spawn(const std::vector<std::string> &args, const std::string &err,
                const std::function<void()> &before = {}) const {
        Child c{-1, path(err).string()};
        c.pid = ::fork();
        if (c.pid == 0) {
            ::chdir(dir_.c_str());
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            ::dup2(fd, 2);
            std::signal(SIGPIPE, SIG_DFL);
            if (before) before();
            std::vector<char *> argv{const_cast<char *>(DVAUDIO)};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(DVAUDIO, argv.data());
            ::_exit(127);
        }
        return c;
    }
    // Opens the writing end of a FIFO once a reader has it open.
    int feed(const std::string &fifo) const {
        int fd = -1;
        for (int i = 0; i < 500 && fd < 0; ++i) {
            fd = ::open(path(fifo).c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd >= 0) ::fcntl(fd, F_SETFL, 0);
        return fd;
    }
    static void put(int fd, const std::vector<uint8_t> &bytes) {
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Waits for the child; its exit code, or 1000 + the signal that ended it.
    static int wait(const Child &c) {
        int status = 0;
        ::waitpid(c.pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
    // The files the process has open in `folder` besides its input and
    // messages: the outputs being written (named or not).
    static size_t writing(pid_t pid, const fs::path &folder) {
        const std::string prefix = folder.string() + "/";
        std::error_code ec;
        size_t n = 0;
        for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const std::string to = fs::read_symlink(e.path(), ec).string();
            if (to.compare(0, prefix.size(), prefix) == 0 && to.find(".dv") == std::string::npos &&
                to.find("err") == std::string::npos)
                ++n;
        }
        return n;
    }
    // Feeds frames until the tool has its outputs open (the pipeline reads
    // ahead before it opens them).
    // Returns the frames fed.
    uint32_t feed_until_writing(const Child &c, int fd, const fs::path &folder, size_t outputs = 1) const {
        const std::vector<uint8_t> some = stream(10);
        uint32_t frames = 0;
        for (int i = 0; i < 200 && writing(c.pid, folder) < outputs; ++i, frames += 10) {
            put(fd, some);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_GE(writing(c.pid, folder), outputs) << "the tool did not open its outputs";
        settle();
        return frames;
    }

    fs::path dir_;
};

// ---------------------------------------------------------------- never replaced

TEST_F(Outputs, ANameThatAppearsDuringTheRunIsNotReplaced) {
    ASSERT_EQ(::mkfifo(path("in.dv").c_str(), 0600), 0);
    const Child c = spawn({"extract", "-q", "in.dv", "-o", "out.wav", "--report"}, "err");
    const int fd = feed("in.dv");
    ASSERT_GE(fd, 0);
    // The outputs are open and were free: the audio file, the three reports
    // and the stream into the CSV one.
    feed_until_writing(c, fd, dir_, 5);
    { std::ofstream(path("out.wav")) << "mine"; }
    put(fd, stream(10));
    ::close(fd);
    EXPECT_EQ(wait(c), EXIT_OUTPUT);
    EXPECT_EQ(slurp(path("out.wav")), "mine");
    EXPECT_NE(slurp(c.err).find("out.wav: already exists (it appeared while this run was writing); not replaced"),
              std::string::npos)
        << slurp(c.err);
    // No report or hidden file of the failed run.
    EXPECT_EQ(entries(), (std::vector<std::string>{"err", "in.dv", "out.wav"}));
}

TEST_F(Outputs, TwoRunsToOneNameOneWins) {
    ASSERT_EQ(::mkfifo(path("a.dv").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("b.dv").c_str(), 0600), 0);
    const Child a = spawn({"extract", "-q", "a.dv", "-o", "same.wav"}, "a.err");
    const Child b = spawn({"extract", "-q", "b.dv", "-o", "same.wav"}, "b.err");
    const int fa = feed("a.dv"), fb = feed("b.dv");
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    const uint32_t frames = feed_until_writing(a, fa, dir_);
    feed_until_writing(b, fb, dir_);
    put(fb, stream(10));  // b has more frames than a
    ::close(fa);
    const int ra = wait(a);
    ::close(fb);
    const int rb = wait(b);
    EXPECT_EQ(ra, 0) << slurp(a.err);
    EXPECT_EQ(rb, EXIT_OUTPUT) << slurp(b.err);
    EXPECT_NE(slurp(b.err).find("already exists"), std::string::npos) << slurp(b.err);
    // The first run's output, whole (8008 sample frames per 5 frames).
    EXPECT_EQ(data_bytes(path("same.wav")), frames / 5 * 8008u * 4);
    // And --force replaces it in one step.
    ASSERT_EQ(::unlink(path("a.dv").c_str()), 0);
    { std::ofstream(path("a.dv"), std::ios::binary).write(reinterpret_cast<const char *>(stream(10).data()), 10 * 120000); }
    const Child f = spawn({"extract", "-q", "-f", "a.dv", "-o", "same.wav"}, "f.err");
    EXPECT_EQ(wait(f), 0) << slurp(f.err);
    EXPECT_EQ(data_bytes(path("same.wav")), 2 * 8008u * 4);
    EXPECT_EQ(entries(), (std::vector<std::string>{"a.dv", "a.err", "b.dv", "b.err", "f.err", "same.wav"}));
}

// ---------------------------------------------------------------- nothing left on a signal

TEST_F(Outputs, NothingIsLeftOnAnySignal) {
    // (SIGXFSZ: the next test.)
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGKILL};
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove_all(path("out"));
        fs::create_directories(path("out"));
        ASSERT_EQ(::mkfifo(path("out/in.dv").c_str(), 0600), 0);
        const Child c = spawn({"extract", "-q", "out/in.dv", "-o", "out/live.flac", "--report"}, "err");
        const int fd = feed("out/in.dv");
        ASSERT_GE(fd, 0);
        feed_until_writing(c, fd, path("out"), 5);  // as above
        ::kill(c.pid, sig);
        wait(c);
        ::close(fd);
        EXPECT_EQ(entries(path("out")), std::vector<std::string>{"in.dv"});
    }
}

TEST_F(Outputs, NothingIsLeftOnAFileSizeLimit) {
    { std::ofstream(path("in.dv"), std::ios::binary).write(reinterpret_cast<const char *>(stream(30).data()), 30 * 120000); }
    const Child c = spawn({"extract", "-q", "in.dv", "-o", "out.wav"}, "err", [] {
        const rlimit limit{60000, 60000};  // ulimit -f
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(wait(c), EXIT_OUTPUT);
    EXPECT_NE(slurp(c.err).find("out.wav: File too large"), std::string::npos) << slurp(c.err);
    EXPECT_EQ(entries(), (std::vector<std::string>{"err", "in.dv"}));
}

// Where the file system has no unnamed files, the hidden temporary file is
// removed on every signal that can be caught.
TEST_F(Outputs, HiddenTemporariesAreRemovedOnEverySignalThatCanBeCaught) {
    const int signals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGABRT, SIGVTALRM};
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::signal(SIGPIPE, SIG_DFL);
            OutputSet::use_named_temporaries(true);
            OutputSet set(false);
            AudioFormat format;
            AudioFile &f = set.open(path("x.wav").string(), format, {});
            const std::vector<int16_t> pcm(2 * 4800, 5);
            f.write(pcm.data(), 4800);
            const char n = char(entries().size());  // the hidden file
            ::write(ready[1], &n, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char n = 0;
        ASSERT_EQ(::read(ready[0], &n, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(n, 1) << "the fallback made no hidden file";
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
        EXPECT_EQ(entries(), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------- names and folders

TEST_F(Outputs, ANameOfTheLongestLengthIsWritten) {
    { std::ofstream(path("in.dv"), std::ios::binary).write(reinterpret_cast<const char *>(stream(2).data()), 2 * 120000); }
    const std::string name = std::string(249, 'n') + ".wav";  // 253 characters
    const Child c = spawn({"extract", "-q", "in.dv", "-o", name}, "err");
    EXPECT_EQ(wait(c), 0) << slurp(c.err);
    EXPECT_TRUE(fs::exists(path(name)));
    // The same through hidden temporary names, and a report beside it.
    for (bool named : {false, true}) {
        SCOPED_TRACE(named);
        OutputSet::use_named_temporaries(named);
        const std::string other = std::string(250, named ? 'h' : 'u') + ".csv";  // 254 characters
        {
            OutputSet set(false);
            const std::string text = set.open_text(path(other).string(), {});
            FileStream out(text, other);
            out.stream() << "a,b\n";
            out.close();
            set.commit();
        }
        OutputSet::use_named_temporaries(false);
        EXPECT_EQ(slurp(path(other)), "a,b\n");
    }
}

TEST_F(Outputs, TemplateFoldersArePlacesForPlaceholdersToo) {
    { std::ofstream(path("tape.dv"), std::ios::binary).write(reinterpret_cast<const char *>(stream(3).data()), 3 * 120000); }
    Child c = spawn({"extract", "-q", "tape.dv", "--split-recordings", "-o", "out/{name}/{recdate}/{part}.wav"}, "err");
    EXPECT_EQ(wait(c), 0) << slurp(c.err);
    EXPECT_TRUE(fs::exists(path("out/tape/unknown-date/1.wav")));
    EXPECT_EQ(entries(path("out")), std::vector<std::string>{"tape"});

    // A folder that cannot be created: the real reason, and nothing made.
    { std::ofstream(path("plain")) << "x"; }
    c = spawn({"extract", "-q", "tape.dv", "--split-recordings", "-o", "plain/{name}/{part}.wav"}, "err");
    EXPECT_EQ(wait(c), EXIT_OUTPUT);
    EXPECT_NE(slurp(c.err).find("plain: cannot create the folder: Not a directory"), std::string::npos)
        << slurp(c.err);
    fs::create_directories(path("locked"));
    fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    c = spawn({"extract", "-q", "tape.dv", "--split-recordings", "-o", "locked/{name}/{part}.wav"}, "err", [] {
        // Not the superuser, whom no folder refuses.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
    });
    EXPECT_EQ(wait(c), EXIT_OUTPUT);
    EXPECT_NE(slurp(c.err).find("locked/tape: cannot create the folder: Permission denied"), std::string::npos)
        << slurp(c.err);
    EXPECT_TRUE(entries(path("locked")).empty());
}

// ---------------------------------------------------------------- the system's words

TEST_F(Outputs, AFailedWriteSaysWhatTheSystemSays) {
    // A full device: every writer, as a stream to /dev/full.
    for (Container kind : {Container::wav, Container::flac}) {
        SCOPED_TRACE(int(kind));
        AudioFormat format;
        format.container = kind;
        const std::vector<int16_t> pcm(2 * 48000, 100);
        try {
            std::unique_ptr<AudioFile> f =
                open_audio_file(::open("/dev/full", O_WRONLY), "", "full.out", format, true);
            for (int i = 0; i < 20; ++i) f->write(pcm.data(), 48000);
            f->finish();
            ADD_FAILURE() << "no error";
        } catch (const OutputError &e) {
            EXPECT_STREQ(e.what(), "full.out: No space left on device");
        }
    }
    try {
        FileStream out("/dev/full", "x.report.csv");
        for (int i = 0; i < 100000; ++i) out.stream() << "frame,1,2,3\n";
        out.close();
        ADD_FAILURE() << "no error";
    } catch (const OutputError &e) {
        EXPECT_STREQ(e.what(), "x.report.csv: No space left on device");
    }

    // A file-size limit (SIGXFSZ ignored): "File too large" for a file of
    // each kind.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit limit{100000, 100000};  // SIGXFSZ is ignored by the sink
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int failures = 0;
        for (Container kind : {Container::wav, Container::flac}) {
            AudioFormat format;
            format.container = kind;
            std::vector<int16_t> pcm(2 * 48000);
            for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(i * 7919);
            try {
                OutputSet set(false);
                AudioFile &f = set.open(path(kind == Container::wav ? "big.wav" : "big.flac").string(), format, {});
                for (int i = 0; i < 10; ++i) f.write(pcm.data(), 48000);
                f.finish();
            } catch (const OutputError &e) {
                if (std::string(e.what()).find(": File too large") != std::string::npos) ++failures;
            }
        }
        ::_exit(failures);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

// A full file system, end to end, where a small one can be mounted.
TEST_F(Outputs, AFullDiskIsNamedAsSuch) {
    fs::create_directories(path("small"));
    if (::mount("none", path("small").c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here (" << std::strerror(errno) << ")";
    { std::ofstream(path("in.dv"), std::ios::binary).write(reinterpret_cast<const char *>(stream(100).data()), 100 * 120000); }
    for (const char *name : {"small/out.wav", "small/out.flac"}) {
        SCOPED_TRACE(name);
        const Child c = spawn({"extract", "-q", "in.dv", "-o", name}, "err");
        EXPECT_EQ(wait(c), EXIT_OUTPUT);
        EXPECT_NE(slurp(c.err).find(std::string(name) + ": No space left on device"), std::string::npos)
            << slurp(c.err);
        EXPECT_EQ(entries(path("small")), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------- standard output

// From a pipe to standard output, audio goes out as its frames come in: 60
// frames (2 s) fed and the input held open, the output has at least 40
// frames of audio before the input ends. (The bound of 60 s only tells a
// tool that waits for the end of its input from one that does not.)
TEST_F(Outputs, AudioOnAPipeFlowsAsFramesArrive) {
    for (const bool flac : {false, true}) {
        SCOPED_TRACE(flac ? "FLAC" : "WAV");
        int in[2], out[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(out), 0);
        std::vector<std::string> args = {"extract", "-q", "-", "-o", "-"};
        if (flac) args.push_back("--flac");
        const Child c = spawn(args, "err", [&] {
            ::dup2(in[0], 0), ::dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        });
        ::close(in[0]), ::close(out[1]);
        const std::vector<uint8_t> frames = stream(60);
        std::atomic<bool> fed{false};
        std::thread feeder([&] {
            for (size_t at = 0; at < frames.size();) {
                const ssize_t w = ::write(in[1], frames.data() + at, frames.size() - at);
                if (w <= 0) break;
                at += size_t(w);
            }
            fed = true;
        });
        // 40 frames of 525/60 stereo: 64064 sample frames, 256256 bytes in
        // WAV; FLAC makes this noise about half as large.
        const size_t enough = flac ? 64064 * 4 * 4 / 10 : 64064 * 4;
        std::string got;
        char buf[65536];
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(fed && got.size() >= enough) && std::chrono::steady_clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t r = ::read(out[0], buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, size_t(r));
        }
        const size_t early = got.size();
        feeder.join();
        ::close(in[1]);
        for (ssize_t r; (r = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(r));
        ::close(out[0]);
        EXPECT_EQ(wait(c), 0) << slurp(c.err);
        EXPECT_GE(early, enough) << "of " << got.size() << " bytes, only " << early
                                 << " came out before the input ended";
        if (!flac) {
            EXPECT_EQ(got.size() - got.find("data") - 8, 60u * 8008 / 5 * 4);
        }
    }
}

}  // namespace
