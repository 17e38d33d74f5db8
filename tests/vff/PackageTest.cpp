// The installed package: `cmake --install` of this build into a fresh prefix, the example host
// program built against it as a separate project (find_package CONFIG) and run on a clip, and
// the pkg-config file naming the libraries and headers.
#include <gtest/gtest.h>

#include <filesystem>

#include "ToolRunner.h"
#include "support/TestMedia.h"

namespace vff::test {
namespace {

TEST(VffPackage, ExampleHostBuildsAgainstTheInstalledPrefix) {
    std::string dir = OutputDir("VffPackage.ExampleHostBuildsAgainstTheInstalledPrefix");
    std::string prefix = dir + "/prefix";
    RunResult install = RunShell("cmake --install " + Quote(VFF_BUILD_DIR) + " --prefix " + Quote(prefix));
    ASSERT_EQ(install.status, 0) << install.err;
    for (char const* file : {"include/video/ffmpeg/StreamWriterStrategy.h", "include/base/system/Log.h",
                             "lib/cmake/video_ffmpeg/video_ffmpegConfig.cmake", "lib/pkgconfig/video_ffmpeg.pc"})
        EXPECT_TRUE(std::filesystem::exists(prefix + "/" + file)) << file;
    EXPECT_FALSE(std::filesystem::exists(prefix + "/include/video/ffmpeg/impl")) << "implementation headers installed";

    std::string build = dir + "/example";
    RunResult configure = RunShell("cmake -S " + Quote(std::string(VFF_SOURCE_DIR) + "/tools/vff/example-host") +
                                   " -B " + Quote(build) + " -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo" +
                                   " -DCMAKE_PREFIX_PATH=" + Quote(prefix) + " -DCMAKE_CXX_FLAGS=" +
                                   Quote(VFF_EXAMPLE_FLAGS));
    ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
    RunResult compile = RunShell("cmake --build " + Quote(build));
    ASSERT_EQ(compile.status, 0) << compile.out << compile.err;

    std::string out = dir + "/clip.mp4";
    RunResult run = RunShell(Quote(build + "/example-host") + " " + Quote(MediaPath("h264_aac.mp4")) + " 1.0 3.0 " +
                             Quote(out));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Probe(out, "v:0", "width"), "1280");
    EXPECT_EQ(Probe(out, "v:0", "nb_read_frames"), "50");  // 2 s of the 25 fps source
    EXPECT_NEAR(std::stod(Probe(out, "a:0", "duration")), 2.0, 1024.0 / 48000);

    RunResult pc = RunShell("PKG_CONFIG_PATH=" + Quote(prefix + "/lib/pkgconfig") +
                            " pkg-config --cflags --libs video_ffmpeg");
    ASSERT_EQ(pc.status, 0) << pc.err;
    std::string include = pc.out.substr(0, pc.out.find(' '));  // the package's own -I comes first
    ASSERT_EQ(include.rfind("-I", 0), 0u) << pc.out;
    EXPECT_TRUE(std::filesystem::equivalent(include.substr(2), prefix + "/include")) << pc.out;
    EXPECT_NE(pc.out.find("-lvideo_ffmpeg "), std::string::npos) << pc.out;
    EXPECT_NE(pc.out.find("-lavformat"), std::string::npos) << pc.out;
}

}  // namespace
}  // namespace vff::test
