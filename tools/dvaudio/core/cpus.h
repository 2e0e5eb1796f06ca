// The CPUs this process may run on, by which the stages size their threads.
#ifndef DVAUDIO_CORE_CPUS_H
#define DVAUDIO_CORE_CPUS_H

#include <sched.h>

#include <algorithm>
#include <thread>

namespace dvaudio {

// The CPUs of the calling thread's affinity mask (as taskset sets it), at
// least 1.
inline unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return unsigned(std::max(1, CPU_COUNT(&set)));
}

}  // namespace dvaudio

#endif
