/*
 * Writes messages and a progress line to standard error, and results to standard output. Each
 * reading registers with the console, and the pipeline gets its counters; a thread adds them up
 * and redraws the line about four times a second, while lock_ guards the totals and the list of
 * readings. A message from Console::line clears the progress line first, and the thread draws it
 * again later. StandardOutput keeps its first error until finish turns it into an exit code.
 */
#include "app/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/errors.h"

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
                // stop_ is tested again after the wait, else a line could be drawn after the
                // destructor has cleared it.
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

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char c) { out += fmt::format("\\x{:02x}", c); };
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte, each following
        // byte 10xxxxxx, no overlong form, no surrogate, at most U+10FFFF.
        const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it.
        bool valid = n != 0 && i + n <= text.size();
        uint32_t cp = n == 2 ? c & 0x1Fu : n == 3 ? c & 0x0Fu : c & 0x07u;
        for (size_t k = 1; valid && k < n; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            valid = (b & 0xC0) == 0x80;
            // For C3 A9 the lead byte leaves 3, and 3 << 6 | 0x29 gives 0xE9.
            cp = (cp << 6) | (b & 0x3Fu);
        }
        valid = valid && !(n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
                !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF));
        if (!valid) {
            // Only the lead byte is escaped and the scan resumes at the next one: E2 41 gives
            // \xe2A.
            escape(c);
            ++i;
        } else if (cp >= 0x80 && cp <= 0x9F) {  // C1 controls, as U+0080-U+009F
            for (size_t k = 0; k < n; ++k) escape(static_cast<unsigned char>(text[i + k]));
            i += n;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

void say(const std::string &text) {
    const std::string line = "dvaudio: " + printable(text) + "\n";
    // Written in one call so that lines from different threads do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void StandardOutput::put(const std::string &text) {
    // After the first failure nothing more is written, so error_ keeps the original cause.
    if (error_) return;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) error_ = errno ? errno : EIO;
}

void StandardOutput::line(const std::string &text) { put(printable(text) + "\n"); }

void StandardOutput::raw(const std::string &text) { put(text); }

void StandardOutput::flush() {
    // Buffered text may fail only now, for example on a full disk.
    if (!error_ && std::fflush(stdout) != 0) error_ = errno ? errno : EIO;
}

int StandardOutput::finish() {
    flush();
    if (!error_) return EXIT_OK;
    say("standard output: " + errno_text(error_));
    return EXIT_OUTPUT;
}

void Console::plan(std::optional<uint64_t> size) {
    std::lock_guard l(lock_);
    if (size) total_size_ += *size;
    else unknown_size_ = true;
}

// The caller keeps this pointer until done, so elements must not move when other readings are
// added or erased.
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
            // A known size counts in full even if fewer bytes were read, to match the total from
            // plan.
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
        // After 30 seconds at a share of 0.25: 30 * 0.75 / 0.25 = 90, shown as 1:30 left.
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
        // A failed reading leaves the list too, so its known size counts as dealt with and the
        // percentage can still reach 100.
        console.done(reading);
        throw;
    }
    console.done(reading);
}

// Takes no lock and uses write instead of stdio, so it does not wait on a thread that holds lock_
// or the stream. It neither removes files nor ends the process.
void Console::interrupted() {
    const char *end = g_line_shown ? "\r\033[K" : "";
    ssize_t r = ::write(STDERR_FILENO, end, std::char_traits<char>::length(end));
    static const char msg[] = "dvaudio: interrupted; no partial output left\n";
    r = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)r;
}

}  // namespace dvaudio
