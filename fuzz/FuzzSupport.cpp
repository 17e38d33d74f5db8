#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/log.h>
}

#include "base/system/Log.h"

namespace vff::fuzz {

void QuietLogs() {
    av_log_set_level(AV_LOG_QUIET);
    // One decoding thread: a pool of threads per input would cost more than the input itself,
    // and the fuzzer's parallel jobs use the other cores.
    av_cpu_force_count(1);
    base::system::SetLogSink([](base::system::LogLevel, std::string const&) {});
}

InputFile::InputFile() {
    char const* folder = std::getenv("TMPDIR");
    std::filesystem::path base = folder && *folder ? folder : std::filesystem::temp_directory_path().string();
    path_ = (base / ("vff-fuzz-" + std::to_string(getpid()) + ".bin")).string();
}

InputFile::~InputFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

std::string const& InputFile::Write(std::uint8_t const* data, std::size_t size) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write the fuzz input file");
    return path_;
}

}  // namespace vff::fuzz
