// Paths of the generated test media (scripts/make-test-media lists what each file holds).
#pragma once

#include <string>

namespace vff::test {

// Absolute path of a generated media file, e.g. MediaPath("h264_aac.mp4").
std::string MediaPath(std::string const& name);

// A fresh, empty directory under the build tree for one test's output files.
std::string OutputDir(std::string const& testName);

}  // namespace vff::test
