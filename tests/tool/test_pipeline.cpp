// The pipeline and its pool: threads by the CPUs the process may use, and
// frames read in place from a file that shrinks while it is read.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/pipeline.h"
#include "app/pool.h"
#include "core/errors.h"
#include "dvbuilder.h"
#include "source/byte_source.h"
#include "source/open.h"
#include "tool_helpers.h"

using namespace dvaudio;

TEST(Pool, ThreadsFollowTheAffinityMask) {
    cpu_set_t all, one;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(Pool(1000).threads(), unsigned(CPU_COUNT(&all)));
    EXPECT_EQ(Pool(1).threads(), 1u);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = Pool(8).threads();
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(pinned, 1u);
}

// The file is cut to nothing while the first batch (16 frames) is handed
// on: the batches after it are not handed on, and the run ends with the
// message of a file that shrank; the same for the frames of a container,
// lent from the mapped file as the raw stream's are, and with one CPU
// allowed (the stages on one thread).
TEST(Pipeline, FileThatShrinksEndsTheRun) {
    const std::filesystem::path raw =
        std::filesystem::temp_directory_path() / ("pipeline_test_" + std::to_string(::getpid()) + ".dv");
    auto check = [&raw](const char *kind) {
        SCOPED_TRACE(kind);
        {
            std::ofstream out(raw, std::ios::binary);
            const std::vector<uint8_t> frame = dvtest::build_frame({dvtest::consumer(0)});
            for (int i = 0; i < 40; ++i)
                out.write(reinterpret_cast<const char *>(frame.data()), std::streamsize(frame.size()));
        }
        std::filesystem::path path = raw;
        if (std::string(kind) != "dv") {
            path.replace_extension(kind);
            const std::string cmd = "ffmpeg -hide_banner -nostdin -v error -y -f dv -i '" + raw.string() +
                                    "' -map 0:v -c copy '" + path.string() + "'";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
        const std::string at_open = std::to_string(std::filesystem::file_size(path));
        auto in = open_input(path.string());
        auto source = open_frame_source(*in);
        Pool pool(4);
        PipelineEvents events;
        uint64_t handed = 0;
        bool audio = true;
        events.frame = [&](uint64_t index, const Frame &, const DecodedFrame &d) {
            if (index == 0) {
                ASSERT_EQ(::truncate(path.c_str(), 0), 0);
            }
            ++handed;
            audio = audio && d.kind == FrameKind::audio;
        };
        std::string message;
        try {
            run_pipeline(*source, pool, DecodeOptions{}, events, nullptr);
        } catch (const InputError &e) {
            message = e.what();
        }
        std::filesystem::remove(path);
        EXPECT_EQ(message.rfind("the file shrank while it was read (" + at_open + " bytes at open, now ends at ", 0),
                  0u)
            << message;
        EXPECT_EQ(handed, 16u);
        EXPECT_TRUE(audio);
    };
    for (const char *kind : {"dv", "avi", "mov", "mkv"}) check(kind);
    dvtest::on_one_cpu([&] {
        SCOPED_TRACE("one CPU");
        for (const char *kind : {"dv", "avi", "mov", "mkv"}) check(kind);
    });
    std::filesystem::remove(raw);
}
