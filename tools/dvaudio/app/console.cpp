#include "app/console.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace dvaudio {

namespace {
std::atomic<bool> g_line_shown{false};
}

Console::Console(bool progress) : progress_(progress), start_(std::chrono::steady_clock::now()) {
    if (progress_)
        thread_ = std::thread([this] {
            std::unique_lock l(lock_);
            while (!stop_) {
                wake_.wait_for(l, std::chrono::milliseconds(250));
                if (!stop_) show();
            }
        });
}

Console::~Console() {
    {
        std::lock_guard l(lock_);
        stop_ = true;
        clear_line();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Console::clear_line() {
    if (g_line_shown.exchange(false)) std::fputs("\r\033[K", stderr);
}

void Console::line(const std::string &text) {
    std::lock_guard l(lock_);
    clear_line();
    say(text);
}

void say(const std::string &text) {
    const std::string line = "dvaudio: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void Console::plan(std::optional<uint64_t> size) {
    std::lock_guard l(lock_);
    if (size) total_size_ += *size;
    else unknown_size_ = true;
}

Console::Reading *Console::start(std::optional<uint64_t> size) {
    std::lock_guard l(lock_);
    Reading &r = reading_.emplace_back();
    r.size = size;
    return &r;
}

void Console::done(Reading *r) {
    std::lock_guard l(lock_);
    for (auto it = reading_.begin(); it != reading_.end(); ++it)
        if (&*it == r) {
            finished_bytes_ += r->size ? *r->size : r->counters.bytes.load();
            finished_frames_ += r->counters.frames.load();
            reading_.erase(it);
            return;
        }
}

// Called with lock_ held.
void Console::show() {
    uint64_t bytes = finished_bytes_, frames = finished_frames_;
    for (const Reading &r : reading_) {
        bytes += r.counters.bytes.load();
        frames += r.counters.frames.load();
    }
    if (frames == 0) return;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double fps = secs > 0 ? double(frames) / secs : 0;
    std::string text = fmt::format("{} frames  {}:{:02d}  {:.0f} frames/s", frames, int(secs) / 60,
                                   int(secs) % 60, fps);
    if (!unknown_size_ && total_size_ > 0 && bytes > 0) {
        const double share = std::min(1.0, double(bytes) / double(total_size_));
        const double left = share > 0 ? secs * (1 - share) / share : 0;
        text = fmt::format("{:5.1f}%  {}  {}:{:02d} left", 100 * share, text, int(left) / 60, int(left) % 60);
    }
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    g_line_shown = true;
}

void run_reading(Console &console, ByteSource &bytes, FrameSource &source, Pool &pool, const DecodeOptions &options,
                 const PipelineEvents &events) {
    Console::Reading *reading = console.start(bytes.size());
    try {
        run_pipeline(source, pool, options, events, &reading->counters);
    } catch (...) {
        console.done(reading);
        throw;
    }
    console.done(reading);
}

void Console::interrupted() {
    const char *end = g_line_shown ? "\r\033[K" : "";
    ssize_t r = ::write(STDERR_FILENO, end, std::char_traits<char>::length(end));
    static const char msg[] = "dvaudio: interrupted; no partial output left\n";
    r = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)r;
}

}  // namespace dvaudio
