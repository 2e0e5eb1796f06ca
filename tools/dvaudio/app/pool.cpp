/*
 * Runs sets of numbered tasks on shared threads: submit queues a group, the threads and the
 * waiting caller claim its numbers from one atomic counter, and the caller returns once the last
 * task is counted as done.
 */
#include "app/pool.h"

#include <algorithm>

#include "core/cpus.h"

namespace dvaudio {

bool Pool::Group::run_one() {
    const size_t i = next_++;
    if (i >= n_) return false;
    task_(i);
    std::lock_guard lock(lock_);
    if (++done_ == n_) finished_.notify_all();
    return true;
}

void Pool::Group::wait() {
    while (run_one()) {
    }
    std::unique_lock lock(lock_);
    finished_.wait(lock, [&] { return done_ == n_; });
}

Pool::Pool(unsigned threads) {
    threads = std::min(threads, usable_cpus());
    // Counts from 1 because the waiting thread is one of them: `threads` 4 starts three, and 1
    // starts none.
    for (unsigned t = 1; t < threads; ++t) threads_.emplace_back([this] { work(); });
}

Pool::~Pool() {
    {
        std::lock_guard lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_) t.join();
}

std::shared_ptr<Pool::Group> Pool::submit(size_t n, std::function<void(size_t)> task) {
    auto g = std::make_shared<Group>();
    g->n_ = n;
    g->task_ = std::move(task);
    if (n == 0) return g;
    {
        std::lock_guard lock(lock_);
        queue_.push_back(g);
    }
    wake_.notify_all();
    return g;
}

void Pool::work() {
    for (;;) {
        std::shared_ptr<Group> g;
        {
            std::unique_lock lock(lock_);
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            g = queue_.front();
        }
        if (!g->run_one()) {
            std::lock_guard lock(lock_);
            // Several threads can find the same group used up; only the first may pop it, or the
            // next group would be lost.
            if (!queue_.empty() && queue_.front() == g) queue_.pop_front();
        }
    }
}

}  // namespace dvaudio
