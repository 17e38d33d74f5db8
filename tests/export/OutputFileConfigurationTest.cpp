/*
 * Opens outputs that have neither video nor audio and checks what the open alone settles: the
 * container chosen from the file name, the file created on disk, and the FFmpeg error code of a
 * failed open. Where the open succeeds, the context handed back is inspected; it holds no streams
 * yet. Captured log lines show whether the format fallback was taken. The case on relative names
 * changes the working directory of the whole process while it runs.
 */
#include <filesystem>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "export/ExportTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMedia.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/OutputFileConfiguration.h"

namespace {

using video::ffmpeg::FfmpegErrorException_t;
using video::ffmpeg::OpenOutput;
using vff::test::Output;

constexpr char kFallbackLine[] = "Could not deduce output format from file extension: using MPEG.";

// Runs the body with the working directory set to `dir`, for relative output names.
template <typename Body>
void InDirectory(std::string const& dir, Body&& body) {
    auto const previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    // The working directory belongs to the process, so it is put back on both ways out; otherwise
    // relative paths in later tests would land in `dir`. A failed ASSERT inside the body only
    // returns from the body and so takes the normal way out.
    try {
        body();
    } catch (...) {
        std::filesystem::current_path(previous);
        throw;
    }
    std::filesystem::current_path(previous);
}

TEST(OpenOutput, FormatFollowsTheFileNameWithMpegAsFallback) {
    struct Case {
        char const* name;
        char const* format;
    } const cases[] = {
        {"x.mp4", "mp4"}, {"x.MP4", "mp4"}, {"x.mkv", "matroska"}, {"x.mov", "mov"},
        {"x.ts", "mpegts"}, {"x.xyz", "mpeg"}, {"noextension", "mpeg"},
    };
    std::string const dir = vff::test::OutputDir("OpenOutputFormats");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // One capture per name, so a fallback logged for an earlier name is not counted again.
        vff::test::LogCapture log;
        std::string const path = dir + "/" + c.name;
        auto handle = OpenOutput(*Output(path, {}, {}));
        ASSERT_TRUE(handle);
        AVFormatContext& context = handle->FormatContext();
        EXPECT_STREQ(context.oformat->name, c.format);
        EXPECT_NE(context.pb, nullptr);
        EXPECT_EQ(context.nb_streams, 0u);
        EXPECT_TRUE(std::filesystem::exists(path));
        bool const fallback = std::string(c.format) == "mpeg";
        EXPECT_EQ(log.Count(kFallbackLine, base::system::LogLevel::Trace), fallback ? 1 : 0) << log.Dump();
    }
}

TEST(OpenOutput, MissingDirectoryThrowsTheOpenError) {
    std::string const path = vff::test::OutputDir("OpenOutputMissing") + "/no/such/dir/x.mp4";
    // EXPECT_THROW would not show the error code, so the exception is caught by hand; FAIL()
    // covers the run in which nothing is thrown.
    try {
        OpenOutput(*Output(path, {}, {}));
        FAIL() << "no exception";
    } catch (FfmpegErrorException_t const& e) {
        EXPECT_EQ(e.Code(), AVERROR(ENOENT));
    }
}

// Names FFmpeg would take for another protocol are local file names here.
TEST(OpenOutput, NamesWithAColonStayLocalFiles) {
    std::string const dir = vff::test::OutputDir("OpenOutputLocal");
    InDirectory(dir, [&] {
        for (char const* name : {"a:b.mp4", "pipe:1"}) {
            SCOPED_TRACE(name);
            auto handle = OpenOutput(*Output(name, {}, {}));
            ASSERT_TRUE(handle);
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / name));
        }
        // Taken as the path "http:/127.0.0.1:9/x.mp4", whose directory does not exist: the
        // file layer answers, no connection is tried.
        try {
            OpenOutput(*Output("http://127.0.0.1:9/x.mp4", {}, {}));
            FAIL() << "no exception";
        } catch (FfmpegErrorException_t const& e) {
            EXPECT_EQ(e.Code(), AVERROR(ENOENT));
        }
    });
}

TEST(OpenOutput, EachCallOpensItsOwnContext) {
    std::string const path = vff::test::OutputDir("OpenOutputTwice") + "/x.mp4";
    auto first = OpenOutput(*Output(path, {}, {}));
    auto second = OpenOutput(*Output(path, {}, {}));
    // Both handles must be alive here: had the first been freed, the second could get the same
    // address and the comparison would say nothing.
    ASSERT_TRUE(first && second);
    EXPECT_NE(&first->FormatContext(), &second->FormatContext());
    EXPECT_NE(first->FormatContext().pb, second->FormatContext().pb);
}

}  // namespace
