/*
 * Builds paths from the media directory fixed at compile time; OutputDir deletes what an earlier
 * run left, so tests must not share a name.
 */
#include "support/TestMedia.h"

#include <filesystem>

namespace vff::test {

std::string MediaPath(std::string const& name) {
    return std::string(VFF_TEST_MEDIA_DIR) + "/" + name;
}

std::string OutputDir(std::string const& testName) {
    auto dir = std::filesystem::path(VFF_TEST_MEDIA_DIR).parent_path() / "test-output" / testName;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

}  // namespace vff::test
