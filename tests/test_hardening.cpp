// Bad input never hurts: reads stop at the input's end, writes stay inside
// the record and the output bytes the contract allows, whatever the frame
// and whatever the record's size. Buffers sit flush against PROT_NONE pages.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "dvbuilder.h"
#include "frames.h"

using namespace dvtest;

namespace {

// A buffer of n bytes whose end touches an inaccessible page.
class Guarded {
public:
    // Rounds n up to whole pages, adds one page for the guard and places the data so that its last
    // byte is directly before the guard. With 4096-byte pages and n = 316, span_ is 8192 and data_
    // is base_ + 3780. With n = 0 only the guard page is mapped and data_ points at it, so any
    // access faults. An access before data_ can land in the slack of the first page unnoticed.
    explicit Guarded(size_t n) : n_(n) {
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        span_ = (n + page - 1) / page * page + page;
        base_ = static_cast<uint8_t *>(::mmap(nullptr, span_, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ::mprotect(base_ + span_ - page, page, PROT_NONE);
        data_ = base_ + span_ - page - n;
    }
    // Unmapping the whole span releases the guard page along with the data, so pointers from
    // data() end with the object.
    ~Guarded() { ::munmap(base_, span_); }
    uint8_t *data() { return data_; }
    size_t size() const { return n_; }

private:
    size_t n_, span_;
    uint8_t *base_, *data_;
};

struct Truncation {
    const char *name;
    // Maps a frame's full length to the length to test. The entries that subtract need a full
    // length of at least 79, or size_t would wrap; those with a fixed length ignore the argument.
    size_t (*length)(size_t full);
};

const Truncation truncations[] = {
    {"whole", [](size_t n) { return n; }},
    {"minus 1", [](size_t n) { return n - 1; }},
    {"minus 79", [](size_t n) { return n - 79; }},
    {"half", [](size_t n) { return n / 2; }},
    {"one DIF channel minus 1", [](size_t) { return size_t(119999); }},
    {"one sequence", [](size_t) { return size_t(12000); }},
    {"eight bytes", [](size_t) { return size_t(8); }},
    {"seven bytes", [](size_t) { return size_t(7); }},
    {"empty", [](size_t) { return size_t(0); }},
    {"plus 100", [](size_t n) { return n + 100; }},
};

// Probes `length` bytes at `in` with a record of `size` bytes flush against
// a guard page; checks that `size` stays and returns the record as far as it
// reaches.
int32_t guarded_probe(const uint8_t *in, size_t length, uint32_t size, dv_audioinfo *full) {
    // The buffer has at least 4 bytes because the size field itself must be readable, even when it
    // announces a record of 0 to 3 bytes.
    Guarded rec(std::max<uint32_t>(size, 4));
    std::memset(rec.data(), 0xA5, rec.size());
    // Copied with memcpy because the record ends at a page boundary, so a size that is not a
    // multiple of 4 leaves its start unaligned.
    std::memcpy(rec.data(), &size, 4);
    const int32_t rc = dv_getaudioinfo(in, uint32_t(length), reinterpret_cast<dv_audioinfo *>(rec.data()));
    uint32_t after;
    std::memcpy(&after, rec.data(), 4);
    EXPECT_EQ(after, size);
    std::memset(full, 0, sizeof *full);
    // Bytes that the probe left alone arrive as 0xA5 and those beyond the record as zero, so a
    // field that was skipped although it fits shows up when compared with the reference.
    std::memcpy(full, rec.data(), std::min<size_t>(rec.size(), sizeof *full));
    return rc;
}

// The frame truncated to `length` (or padded with its own start) flush
// against a guard page.
std::unique_ptr<Guarded> guarded_input(const std::vector<uint8_t> &frame, size_t length) {
    auto in = std::make_unique<Guarded>(length);
    // The modulo only matters for "plus 100", where the frame's first 100 bytes follow its end.
    for (size_t i = 0; i < length; ++i) in->data()[i] = frame[i % frame.size()];
    return in;
}

}  // namespace

TEST(Guarded, ProbeEveryFrameTruncationAndRecordSize) {
    for (const NamedFrame &f : sample_frames())
        for (const Truncation &t : truncations) {
            const size_t length = t.length(f.bytes.size());
            const auto in = guarded_input(f.bytes, length);
            dv_audioinfo reference;
            const int32_t want = guarded_probe(in->data(), length, 316, &reference);
            // Takes each byte size and not just multiples of 4, so records that end in the middle
            // of a field are covered too.
            for (uint32_t size = 0; size <= 320; ++size) {
                dv_audioinfo got;
                ASSERT_EQ(guarded_probe(in->data(), length, size, &got), want)
                    << f.name << " " << t.name << " size " << size;
                // Starts after the size field, which differs by design, and compares only 4-byte
                // words that fit entirely. For size 10 that is the word at offset 4; the one at
                // offset 8 would end at 12 and is left out.
                for (uint32_t off = 4; off + 4 <= std::min<uint32_t>(size, 316); off += 4)
                    ASSERT_EQ(std::memcmp(reinterpret_cast<uint8_t *>(&got) + off,
                                          reinterpret_cast<uint8_t *>(&reference) + off, 4), 0)
                        << f.name << " " << t.name << " size " << size << " offset " << off;
            }
        }
}

TEST(Guarded, ExtractWritesOnlyWhatTheContractAllows) {
    for (const NamedFrame &f : sample_frames()) {
        // The record comes from the whole frame but is used below with truncated input, so
        // extraction has to cope with a record that promises more than the input holds.
        dv_audioinfo probed{};
        probed.size = 316;
        if (dv_getaudioinfo(f.bytes.data(), uint32_t(f.bytes.size()), &probed) != DV_OK) continue;
        for (const Truncation &t : truncations) {
            const size_t length = t.length(f.bytes.size());
            const auto in = guarded_input(f.bytes, length);
            for (int32_t stride : {probed.stride, int32_t(16)}) {
                // A stride below 2 has no room for a 16-bit sample, and zero would break the
                // divisions by stride further down.
                if (stride < 2) continue;
                for (uint32_t size : {251u, 252u, 300u, 316u, 320u}) {
                    dv_audioinfo rec = probed;
                    rec.size = size;
                    rec.stride = stride;
                    // Output sized for the most that may be written.
                    const size_t nsel = size_t(std::max(rec.channelcount, 1));
                    // The last sample frame needs only its used bytes, not a full stride. With
                    // stride 16 and two channels this is 1935 * 16 + 4 = 30964 bytes.
                    const size_t bytes = size_t(1935) * size_t(stride) + 2 * nsel;
                    Guarded out(bytes);
                    std::memset(out.data(), 0x5A, bytes);
                    Guarded recmem(std::max<uint32_t>(size, 4));
                    std::memset(recmem.data(), 0xA5, recmem.size());
                    std::memcpy(recmem.data(), &rec, std::min<size_t>(recmem.size(), sizeof rec));
                    // A start value other than zero tells an untouched count, expected when the
                    // record is too small, from one set to 0 by a later failure.
                    uint32_t count = 0xFFFFFFFF;
                    const int32_t rc = dv_demuxaudio(in->data(), uint32_t(length), out.data(), &count,
                                                     reinterpret_cast<dv_audioinfo *>(recmem.data()));
                    if (size < 252) {
                        ASSERT_EQ(rc, DV_ERR_INFOSIZE);
                        ASSERT_EQ(count, 0xFFFFFFFFu);
                        continue;
                    }
                    if (rc != DV_OK) {
                        ASSERT_EQ(count, 0u) << f.name << " " << t.name;
                    }
                    // Only the written slots of each sample frame changed.
                    const size_t used = 2 * size_t(rec.channelcount);
                    for (size_t i = 0; i < bytes; ++i) {
                        // Splits a byte's position into sample frame and offset within it. With
                        // stride 16 and two channels, byte 35 is offset 3 of frame 2 and may
                        // change if count is above 2; byte 37 is offset 5, past the 4 used bytes,
                        // and must keep its fill. After a failure no byte is exempt.
                        const size_t frame = i / size_t(stride), slot = i % size_t(stride);
                        if (rc == DV_OK && frame < count && slot < used) continue;
                        ASSERT_EQ(out.data()[i], 0x5A) << f.name << " " << t.name << " byte " << i;
                    }
                }
            }
        }
    }
}

TEST(Guarded, OutputBufferOfExactlyTheContractSize) {
    for (const NamedFrame &f : sample_frames()) {
        dv_audioinfo info{};
        info.size = 316;
        if (dv_getaudioinfo(f.bytes.data(), uint32_t(f.bytes.size()), &info) != DV_OK ||
            info.channelcount == 0)
            continue;
        // The largest count over all channels, halves and members decides the buffer size, and
        // extraction must report that same number.
        int32_t samples = 0;
        for (int c = 0; c < 4; ++c)
            for (int h = 0; h < 2; ++h)
                for (int m = 0; m < 2; ++m) samples = std::max(samples, info.samplesperframe[c][h][m]);
        // The list copies info.stride before the loop starts, so overwriting the field in the body
        // does not disturb the values visited.
        for (int32_t stride : {info.stride, int32_t(16)}) {
            info.stride = stride;
            const size_t bytes = size_t(samples - 1) * size_t(stride) + 2 * size_t(info.channelcount);
            Guarded out(bytes);
            uint32_t count = 0;
            ASSERT_EQ(dv_demuxaudio(f.bytes.data(), uint32_t(f.bytes.size()), out.data(), &count, &info),
                      DV_OK) << f.name;
            EXPECT_EQ(count, uint32_t(samples)) << f.name;
        }
    }
}

namespace {

// Runs fn on a thread whose stack is `bytes` long and painted, and returns
// how much of it fn used.
size_t stack_used(size_t bytes, const std::function<void()> &fn) {
    // This memory becomes the thread's stack, so it has to outlive the thread; the join below sees
    // to that and also makes it sound to read the paint afterwards.
    std::vector<uint8_t> stack(bytes, 0xCD);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack.data(), bytes);
    pthread_t thread;
    auto body = [](void *p) -> void * {
        (*static_cast<const std::function<void()> *>(p))();
        return nullptr;
    };
    EXPECT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()> *>(&fn)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    // The stack grows downwards, so the unused part is at the low end and the scan runs up from
    // index 0 to the first changed byte. The result also includes whatever the thread runtime
    // places on the stack.
    size_t untouched = 0;
    while (untouched < bytes && stack[untouched] == 0xCD) ++untouched;
    return bytes - untouched;
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
#define DV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DV_TSAN 1
#endif
#endif

TEST(Stack, CallsFitTheStatedStack) {
#ifdef DV_TSAN
    GTEST_SKIP() << "ThreadSanitizer's runtime needs larger thread stacks of its own";
#endif
    const auto frames = sample_frames();
    size_t most = 0;
    const size_t stack = 192 * 1024;
    for (const NamedFrame &f : frames) {
        // A new thread for each frame means newly painted memory, so a deep call for one frame
        // cannot hide the use of another.
        const size_t used = stack_used(stack, [&] {
            dv_audioinfo info{};
            info.size = 316;
            dv_getaudioinfo(f.bytes.data(), uint32_t(f.bytes.size()), &info);
            static uint8_t out[1944 * 16];  // not on the measured stack
            uint32_t count;
            if (info.channelcount) dv_demuxaudio(f.bytes.data(), uint32_t(f.bytes.size()), out, &count, &info);
        });
        most = std::max(most, used);
    }
    std::printf("most stack used by a thread running one probe and one extraction: %zu bytes\n", most);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer enlarges stack frames with its redzones, so the limit is tested only
    // without it; the figure is printed either way.
    EXPECT_LT(most, size_t(DV_STACK_BYTES));
#endif
}

TEST(Threads, ConcurrentCallsAgreeWithSingleThreaded) {
    const auto frames = sample_frames();
    struct Result {
        int32_t rc;
        dv_audioinfo info;
        uint32_t count;
        std::vector<uint8_t> out;
    };
    auto run = [](const NamedFrame &f) {
        Result r{};
        r.info.size = 316;
        r.rc = dv_getaudioinfo(f.bytes.data(), uint32_t(f.bytes.size()), &r.info);
        // The buffer is zeroed so that bytes that extraction leaves alone compare equal between
        // runs.
        r.out.assign(1944 * 16, 0);
        if (r.rc == DV_OK && r.info.channelcount)
            r.rc = dv_demuxaudio(f.bytes.data(), uint32_t(f.bytes.size()), r.out.data(), &r.count, &r.info);
        return r;
    };
    std::vector<Result> want;
    // The reference results are complete before any thread starts and are only read afterwards, so
    // they need no lock.
    for (const NamedFrame &f : frames) want.push_back(run(f));
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (size_t k = 0; k < frames.size(); ++k) {
                    // Spreads the threads over different frames at any one time: thread 2 in round
                    // 1 begins at index 7, thread 3 at index 10, both modulo the number of frames.
                    const size_t i = (k + size_t(t) * 3 + size_t(round)) % frames.size();
                    const Result r = run(frames[i]);
                    if (r.rc != want[i].rc || r.count != want[i].count || r.out != want[i].out ||
                        std::memcmp(&r.info, &want[i].info, sizeof r.info) != 0)
                        ++mismatches;
                }
        });
    // All threads must be joined before the counter is read, and before the locals they hold by
    // reference go away.
    for (auto &t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}
