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
#include <thread>

#include "app/pipeline.h"

namespace dvaudio {

class Console {
public:
    // progress: show the progress line (standard error is a terminal and
    // not --quiet).
    explicit Console(bool progress);
    ~Console();
    // A line on standard error, prefixed "dvaudio: ".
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

}  // namespace dvaudio

#endif
