/*
 * Platform replay: runs every file named (directories: every file in them,
 * in name order) through the library's probe and extraction with several
 * records and strides, and prints one line per file: a 64-bit digest of
 * every result code, out_count, record field and output byte, then the
 * path. The digest is independent of the host's byte order (record fields
 * are hashed as values), so the lines of two platforms compare as text.
 *
 * Plain C on purpose: it links only the library's own objects, so that it
 * runs under MemorySanitizer (nothing uninstrumented in between) and builds
 * with a bare cross compiler.
 *
 *   replay [-v] PATH...     -v: a digest per view and call as well
 *
 * Views of a file of n bytes: the whole file; without its last 2 and its
 * last 8 bytes (the probe's and the probe-and-extract fuzz targets'
 * frames); from byte 316 on, extracted also with the first 316 bytes as the
 * record (the extraction fuzz target's input); and, when the file is
 * several DIF channels of the size its first block declares, each of them.
 */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "zr_demux_dv.h"

#if defined(__has_feature)
#  if __has_feature(memory_sanitizer)
#    include <sanitizer/msan_interface.h>
#    define CHECK_INITIALIZED(p, n) __msan_check_mem_is_initialized((p), (n))
#  endif
#endif
#ifndef CHECK_INITIALIZED
#  define CHECK_INITIALIZED(p, n) ((void)(p), (void)(n))
#endif

#define OUT_BYTES DV_OUTBUFFER_BYTES(16)

static int verbose;
static unsigned long calls;

typedef struct {
    uint64_t h;
} digest;

static void put_bytes(digest *d, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        d->h ^= p[i];
        d->h *= 0x100000001b3ull;
    }
}

static void put_u32(digest *d, uint32_t v) {
    const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    put_bytes(d, b, 4);
}

/* The record as 79 values (the size field as well). */
static void put_record(digest *d, const dv_audioinfo *info) {
    uint32_t f[79];
    memcpy(f, info, sizeof f);
    for (int i = 0; i < 79; ++i) put_u32(d, f[i]);
}

static void report(const char *what, const char *view, digest d) {
    if (verbose) printf("  %016llx %s %s\n", (unsigned long long)d.h, view, what);
}

/* Probe with a record of `size`, the rest pre-filled. */
static int32_t probe(const uint8_t *frame, uint32_t length, uint32_t size, dv_audioinfo *info, digest *d,
                     const char *view) {
    digest one = {0xcbf29ce484222325ull};
    memset(info, 0xA5, sizeof *info);
    info->size = size;
    const int32_t rc = dv_getaudioinfo(frame, length, info);
    ++calls;
    CHECK_INITIALIZED(info, sizeof *info);
    put_u32(&one, (uint32_t)rc);
    put_record(&one, info);
    report("probe", view, one);
    put_u32(d, (uint32_t)one.h);
    put_u32(d, (uint32_t)(one.h >> 32));
    return rc;
}

static void extract(const uint8_t *frame, uint32_t length, dv_audioinfo info, const char *what, digest *d,
                    const char *view) {
    static uint8_t out[OUT_BYTES];
    digest one = {0xcbf29ce484222325ull};
    memset(out, 0xEE, sizeof out);
    uint32_t count = 0xDEADu;
    const int32_t rc = dv_demuxaudio(frame, length, out, &count, &info);
    ++calls;
    CHECK_INITIALIZED(&count, sizeof count);
    CHECK_INITIALIZED(&info, sizeof info);
    CHECK_INITIALIZED(out, sizeof out);
    put_u32(&one, (uint32_t)rc);
    put_u32(&one, count);
    put_record(&one, &info);
    put_bytes(&one, out, sizeof out);
    report(what, view, one);
    put_u32(d, (uint32_t)one.h);
    put_u32(d, (uint32_t)(one.h >> 32));
}

/* Selects every `step`-th present sub-channel from `first`, with the least
 * stride plus `extra` (capped at 16); 0 when none is selected. */
static int select_some(dv_audioinfo *info, int first, int step, int extra) {
    int32_t *present = &info->present[0][0][0], *selected = &info->selected[0][0][0];
    int k = 0, n = 0;
    info->selectall = 0;
    for (int i = 0; i < 16; ++i) {
        selected[i] = 0;
        if (!present[i]) continue;
        if (k >= first && (k - first) % step == 0) selected[i] = 1, ++n;
        ++k;
    }
    info->stride = 2 * n + extra > 16 ? 16 : 2 * n + extra;
    return n;
}

static void one_view(const uint8_t *frame, uint32_t length, const char *view, digest *d) {
    dv_audioinfo info, edited;
    probe(frame, length, 28, &info, d, view);
    probe(frame, length, 252, &info, d, view);
    const int32_t rc = probe(frame, length, 316, &info, d, view);
    if (rc != DV_OK || info.channelcount == 0) return;
    extract(frame, length, info, "as probed", d, view);
    edited = info;
    edited.stride = 16;
    extract(frame, length, edited, "stride 16", d, view);
    edited = info;
    edited.size = 252;
    extract(frame, length, edited, "size 252", d, view);
    edited = info;
    if (select_some(&edited, info.channelcount - 1, 1, 0)) extract(frame, length, edited, "last, stride 2", d, view);
    edited = info;
    if (select_some(&edited, 0, 2, 1)) extract(frame, length, edited, "every other, odd stride", d, view);
    edited = info;
    if (select_some(&edited, 1, 1, 3)) extract(frame, length, edited, "all but the first, stride +3", d, view);
}

/* The extraction target's input: the first 316 bytes are the record as a
 * host left it, 32-bit fields low byte first (as written on the machine
 * that made the corpus). */
static void record_view(const uint8_t *data, size_t n, digest *d) {
    dv_audioinfo info;
    uint32_t f[79];
    for (int i = 0; i < 79; ++i) {
        const uint8_t *b = data + 4 * i;
        f[i] = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    }
    memcpy(&info, f, sizeof info);
    extract(data + 316, (uint32_t)(n - 316), info, "record from the input", d, "316..");
}

static uint32_t channel_bytes(const uint8_t *data) { return data[3] & 0x80 ? 144000u : 120000u; }

static void replay_file(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", path);
        exit(1);
    }
    size_t n = 0, room = 1 << 16;
    uint8_t *data = malloc(room);
    for (size_t got; data && (got = fread(data + n, 1, room - n, f)) > 0;) {
        n += got;
        if (n == room) data = realloc(data, room *= 2);
    }
    fclose(f);
    if (!data) {
        fprintf(stderr, "out of memory reading %s\n", path);
        exit(1);
    }
    digest d = {0xcbf29ce484222325ull};
    put_u32(&d, (uint32_t)n);
    one_view(data, (uint32_t)n, "whole", &d);
    if (n >= 2) one_view(data, (uint32_t)(n - 2), "..-2", &d);
    if (n >= 8) one_view(data, (uint32_t)(n - 8), "..-8", &d);
    if (n >= 316) {
        one_view(data + 316, (uint32_t)(n - 316), "316..", &d);
        record_view(data, n, &d);
    }
    if (n >= 8) {
        const uint32_t channel = channel_bytes(data);
        if (n > channel && n % channel == 0) {
            for (size_t at = 0; at < n; at += channel) {
                char view[32];
                snprintf(view, sizeof view, "channel at %zu", at);
                one_view(data + at, channel, view, &d);
            }
        }
    }
    free(data);
    printf("%016llx %s\n", (unsigned long long)d.h, path);
}

static int by_name(const void *a, const void *b) { return strcmp(*(char *const *)a, *(char *const *)b); }

static void replay_path(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        fprintf(stderr, "cannot stat %s\n", path);
        exit(1);
    }
    if (!S_ISDIR(st.st_mode)) {
        replay_file(path);
        return;
    }
    DIR *dir = opendir(path);
    if (!dir) {
        fprintf(stderr, "cannot open %s\n", path);
        exit(1);
    }
    char **names = NULL;
    size_t count = 0;
    for (struct dirent *e; (e = readdir(dir)) != NULL;) {
        if (e->d_name[0] == '.') continue;
        const size_t len = strlen(path) + strlen(e->d_name) + 2;
        names = realloc(names, (count + 1) * sizeof *names);
        names[count] = malloc(len);
        if (!names || !names[count]) {
            fprintf(stderr, "out of memory\n");
            exit(1);
        }
        snprintf(names[count++], len, "%s/%s", path, e->d_name);
    }
    closedir(dir);
    if (count) qsort(names, count, sizeof *names, by_name);
    for (size_t i = 0; i < count; ++i) {
        replay_path(names[i]);
        free(names[i]);
    }
    free(names);
}

int main(int argc, char **argv) {
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "-v") == 0) verbose = 1, first = 2;
    if (first >= argc) {
        fprintf(stderr, "usage: replay [-v] PATH...\n");
        return 2;
    }
    for (int i = first; i < argc; ++i) replay_path(argv[i]);
    fprintf(stderr, "replay: %lu calls\n", calls);
    return 0;
}
