/*
 * Computes MD5 digests through libcrypto, either in the caller or on a worker thread. The
 * background form collects the caller's bytes into blocks, queues each full one and lets the
 * thread digest them in queue order; emptied blocks come back for reuse. While the thread runs,
 * the queue, the spare blocks, the ending flag and the failure are shared under one mutex, with
 * one condition variable for both directions. finish() queues the partial last block, joins the
 * thread and only then reads the digest.
 */
#include "core/md5.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "core/cpus.h"

namespace dvaudio {

struct Md5::State {
    EVP_MD_CTX *ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {
void start(EVP_MD_CTX *ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5: cannot start a digest");
}
}  // namespace

Md5::Md5() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx) throw std::bad_alloc();
    start(state_->ctx);
}
Md5::~Md5() = default;
Md5::Md5(Md5 &&) noexcept = default;
Md5 &Md5::operator=(Md5 &&) noexcept = default;

void Md5::update(const void *data, size_t bytes) {
    if (bytes && EVP_DigestUpdate(state_->ctx, data, bytes) != 1) throw std::runtime_error("MD5: digest failed");
}

Md5Digest Md5::finish() {
    Md5Digest d{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(state_->ctx, d.data(), &n) != 1 || n != d.size())
        throw std::runtime_error("MD5: digest failed");
    start(state_->ctx);
    return d;
}

struct BackgroundMd5::Worker {
    static constexpr size_t kBlock = size_t(1) << 20;
    static constexpr size_t kAhead = 4;  // blocks waiting at most
    Md5 md5;
    std::vector<uint8_t> filling;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<uint8_t>> waiting;
    std::vector<std::vector<uint8_t>> spare;
    bool ending = false;
    std::exception_ptr failure;
    std::thread thread;

    // With one CPU allowed a thread of its own only adds the copy and the
    // hand-offs: the bytes are digested where they are given.
    const bool inline_digest = usable_cpus() == 1;

    Worker() {
        if (!inline_digest) filling.reserve(kBlock);
    }
    void run() {
        for (;;) {
            std::vector<uint8_t> block;
            {
                std::unique_lock l(lock);
                changed.wait(l, [&] { return ending || !waiting.empty(); });
                // Returning on an empty queue, not on `ending` alone, means blocks still waiting
                // when stop() is called are digested first.
                if (waiting.empty()) return;
                block = std::move(waiting.front());
                waiting.pop_front();
            }
            changed.notify_all();
            try {
                md5.update(block.data(), block.size());
            } catch (...) {
                std::lock_guard l(lock);
                // The first failure is kept for finish() to rethrow on the caller's thread; the
                // loop goes on taking blocks, so hand_on() isn't left waiting on a full queue.
                if (!failure) failure = std::current_exception();
            }
            // clear() keeps the capacity, so a reused block needs no new allocation.
            block.clear();
            std::lock_guard l(lock);
            spare.push_back(std::move(block));
        }
    }
    void hand_on() {
        if (!thread.joinable()) thread = std::thread([this] { run(); });  // with the first block
        std::unique_lock l(lock);
        // Holds the caller back while four blocks wait, which bounds the memory when digesting is
        // slower than the input.
        changed.wait(l, [&] { return waiting.size() < kAhead; });
        waiting.push_back(std::move(filling));
        if (!spare.empty()) {
            filling = std::move(spare.back());
            spare.pop_back();
        } else {
            filling = std::vector<uint8_t>();
            filling.reserve(kBlock);
        }
        l.unlock();
        changed.notify_all();
    }
    void stop() {
        {
            std::lock_guard l(lock);
            ending = true;
        }
        changed.notify_all();
        // No thread exists if no block was handed on, and the destructor's call after finish()
        // finds it already joined.
        if (thread.joinable()) thread.join();
    }
};

BackgroundMd5::BackgroundMd5() : worker_(std::make_unique<Worker>()) {}

BackgroundMd5::~BackgroundMd5() {
    if (worker_) worker_->stop();
}

void BackgroundMd5::update(const void *data, size_t bytes) {
    if (worker_->inline_digest) return worker_->md5.update(data, bytes);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (bytes) {
        Worker &w = *worker_;
        // A call of 2.5 MiB on an empty block hands on two full blocks and leaves half a mebibyte
        // for the next call or finish().
        const size_t n = std::min(bytes, Worker::kBlock - w.filling.size());
        w.filling.insert(w.filling.end(), p, p + n);
        p += n, bytes -= n;
        if (w.filling.size() == Worker::kBlock) w.hand_on();
    }
}

Md5Digest BackgroundMd5::finish() {
    Worker &w = *worker_;
    if (!w.filling.empty()) w.hand_on();
    w.stop();
    // After the join the worker's fields can be read without the lock.
    if (w.failure) std::rethrow_exception(w.failure);
    return w.md5.finish();
}

Md5Digest md5(const void *data, size_t bytes) {
    Md5 m;
    m.update(data, bytes);
    return m.finish();
}

std::string md5_hex(const Md5Digest &digest) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : digest) {
        // High nibble first: 0x3c gives "3c".
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace dvaudio
