// The library allocates nothing: malloc and operator new are interposed in
// this test binary and counted while the library runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "dv_internal.h"
#include "frames.h"
#include "zr_demux_dv.h"

// glibc's own entry points. The replacements below have to forward to these, because calling
// malloc from inside them would recurse.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_memalign(size_t, size_t);
extern "C" void __libc_free(void *);

namespace {
// Gates the counter, so that allocations by the test framework and by fixture loading go
// uncounted.
std::atomic<bool> counting{false};
std::atomic<long> calls{0};
// Runs inside each allocation and release, so it must not allocate itself. Releases count as well,
// which means that even a lone free in the library would be noticed.
void count() {
    if (counting.load(std::memory_order_relaxed)) calls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" void *malloc(size_t n) { return count(), __libc_malloc(n); }
extern "C" void *calloc(size_t a, size_t b) { return count(), __libc_calloc(a, b); }
extern "C" void *realloc(void *p, size_t n) { return count(), __libc_realloc(p, n); }
extern "C" void free(void *p) { count(), __libc_free(p); }
extern "C" void *aligned_alloc(size_t a, size_t n) { return count(), __libc_memalign(a, n); }
extern "C" int posix_memalign(void **p, size_t a, size_t n) {
    count();
    *p = __libc_memalign(a, n);
    // posix_memalign reports failure through its return value.
    return *p ? 0 : ENOMEM;
}
void *operator new(size_t n) {
    count();
    // Goes to __libc_malloc directly so that one new is counted once and not again in malloc. A
    // request for zero bytes becomes one byte because operator new must return a non-null pointer.
    if (void *p = __libc_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](size_t n) { return operator new(n); }
void operator delete(void *p) noexcept { count(), __libc_free(p); }
void operator delete[](void *p) noexcept { count(), __libc_free(p); }
void operator delete(void *p, size_t) noexcept { count(), __libc_free(p); }
void operator delete[](void *p, size_t) noexcept { count(), __libc_free(p); }

TEST(NoHeap, ProbeAndExtractAllocateNothing) {
    const auto frames = dvtest::sample_frames();
    static uint8_t out[1944 * 16];
    // The counter itself works.
    // (Called through volatile pointers: a compiler may drop a plain
    // malloc/free pair.)
    void *(*volatile allocate)(size_t) = std::malloc;
    void (*volatile release)(void *) = std::free;
    counting = true;
    void *probe = allocate(16);
    counting = false;
    // Released with counting off, so the total is exactly 1; the exchange below also resets it to
    // zero for the real measurement.
    release(probe);
    ASSERT_EQ(calls.exchange(0), 1);

    int extracted = 0;
    for (const auto &f : frames) {
        dv_audioinfo info{};
        info.size = sizeof info;
        uint32_t count = 0;
        counting = true;
        const int32_t rc = dv_getaudioinfo(f.bytes.data(), uint32_t(f.bytes.size()), &info);
        // Extraction runs even when the probe has failed, so the error paths are measured for
        // allocations too.
        const int32_t rx = dv_demuxaudio(f.bytes.data(), uint32_t(f.bytes.size()), out, &count, &info);
        dv_apiext_fn q = dv_demuxGetAPIExt(1);
        char text[16];
        q(5, text);
        counting = false;
        // Adds one only if both calls succeeded and samples came out. The minimum asserted at the
        // end keeps the test from passing on refused frames alone.
        extracted += rc == DV_OK && rx == DV_OK && count > 0;
    }
    EXPECT_EQ(calls.load(), 0);
    EXPECT_GT(extracted, 10);
}

TEST(NoHeap, StructuralReadingWithADiagnosisAllocatesNothing) {
    auto frames = dvtest::sample_frames();
    // The first frame of streams that only the structural policy reads.
    const struct {
        const char *name;
        size_t framebytes;
    } streams[] = {{"s50_ntsc_1.dv", 240000}, {"s100_pal_1.dv", 576000}, {"af_first_44k.dv", 120000},
                   {"dv50_ntsc.dv", 240000}};
    for (const auto &s : streams) {
        auto bytes = dvtest::read_fixture(s.name);
        // Cuts the stream to its first frame, since the calls below take one frame at a time.
        bytes.resize(s.framebytes);
        frames.push_back({s.name, bytes});
    }
    static uint8_t out[1944 * 16];
    int extracted = 0;
    // Clears whatever an earlier test in this binary may have left in the shared counter.
    calls = 0;
    for (const auto &f : frames) {
        dv_audioinfo info{};
        info.size = sizeof info;
        dv_diagnosis d;
        uint32_t count = 0;
        counting = true;
        const int32_t rc = dv_probeframe(f.bytes.data(), uint32_t(f.bytes.size()), &info, DV_POLICY_STRUCTURAL, &d);
        const int32_t rx = dv_extractframe(f.bytes.data(), uint32_t(f.bytes.size()), out, &count, &info,
                                           DV_POLICY_STRUCTURAL, &d);
        counting = false;
        extracted += rc == DV_OK && rx == DV_OK && count > 0;
    }
    EXPECT_EQ(calls.load(), 0);
    EXPECT_GT(extracted, 14);
}
