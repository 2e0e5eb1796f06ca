// One pool of decode threads for the whole run, shared by every input.
#ifndef DVAUDIO_APP_POOL_H
#define DVAUDIO_APP_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dvaudio {

class Pool {
public:
    // A set of n tasks, run in any order on the pool's threads and on the
    // thread that waits for them.
    class Group {
    public:
        void wait();

    private:
        friend class Pool;
        bool run_one();
        size_t n_ = 0;
        std::function<void(size_t)> task_;
        std::atomic<size_t> next_{0};
        size_t done_ = 0;
        std::mutex lock_;
        std::condition_variable finished_;
    };

    // At most `threads` threads, the waiting one included, and no more than
    // the CPUs the process may run on.
    explicit Pool(unsigned threads);
    ~Pool();
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    std::shared_ptr<Group> submit(size_t n, std::function<void(size_t)> task);
    unsigned threads() const { return unsigned(threads_.size()) + 1; }

private:
    void work();
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Group>> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace dvaudio

#endif
