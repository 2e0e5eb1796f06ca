// What the tool prints on standard error: notes and errors, one line each,
// and one progress line for the whole run (frames, time and speed, and the
// share done and time left when the inputs' sizes are known).
#ifndef DVAUDIO_APP_CONSOLE_H
#define DVAUDIO_APP_CONSOLE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/pipeline.h"
#include "source/byte_source.h"

namespace dvaudio {

// Text from a file or a file name as it may be shown on a terminal: control
// characters (C0, DEL, C1) and bytes that are not UTF-8 become \xNN, a
// backslash stays as it is. Every message and every line of text output goes
// through it.
std::string printable(std::string_view text);

// A message on standard error, prefixed "dvaudio: ", made printable. The one
// writer of messages: Console::line holds the progress line back for it.
void say(const std::string &text);

// Standard output, every write checked: the first error is kept, and
// finish() flushes and reports it.
class StandardOutput {
public:
    // A line of text, made printable.
    void line(const std::string &text);
    // Text written as it stands (JSON, which escapes its own strings).
    void raw(const std::string &text);
    void flush();
    // Flushes; on an error says "standard output: REASON" and returns
    // EXIT_OUTPUT, else EXIT_OK.
    int finish();

private:
    void put(const std::string &text);
    int error_ = 0;
};

class Console {
public:
    // progress: show the progress line (standard error is a terminal and
    // not --quiet).
    explicit Console(bool progress);
    ~Console();
    // A message on standard error (say()), the progress line held back.
    void line(const std::string &text);

    // An input being read: its counters feed the progress line.
    struct Reading {
        PipelineCounters counters;
        std::optional<uint64_t> size;
    };
    // Every input of the run, before any starts: its size when known.
    void plan(std::optional<uint64_t> size);
    Reading *start(std::optional<uint64_t> size);
    void done(Reading *r);

    // For the signal handler: ends an unfinished progress line and says
    // that the run was interrupted. Async-signal-safe.
    static void interrupted();

private:
    void show();
    void clear_line();
    const bool progress_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::list<Reading> reading_;
    uint64_t finished_bytes_ = 0, finished_frames_ = 0, total_size_ = 0;
    bool unknown_size_ = false;
    std::chrono::steady_clock::time_point start_;
    std::thread thread_;
};

// Runs one input's pipeline with its counters on the progress line.
void run_reading(Console &console, ByteSource &bytes, FrameSource &source, Pool &pool, const DecodeOptions &options,
                 const PipelineEvents &events);

// Runs job(i) for every input i < n on up to `jobs` threads.
template <class Job>
void for_each_input(size_t n, unsigned jobs, Job job) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < n;) job(i);
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < std::min<size_t>(jobs, n); ++t) threads.emplace_back(worker);
    worker();
    for (auto &t : threads) t.join();
}

// Raises `exit` to `code` when that is larger.
inline void raise_exit(std::atomic<int> &exit, int code) {
    for (int e = exit.load(); code > e && !exit.compare_exchange_weak(e, code);) {
    }
}

}  // namespace dvaudio

#endif
