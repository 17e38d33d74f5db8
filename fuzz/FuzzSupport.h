// What every fuzz target shares: quiet logs, and the input bytes as a file of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vff::fuzz {

// Silences this project's log and FFmpeg's (a fuzzer's inputs make them chatty and slow), and
// keeps FFmpeg's codecs to one thread.
void QuietLogs();

// The bytes as a regular file that lives while this object does; one per process, rewritten
// on each input (libFuzzer's forked jobs are separate processes).
class InputFile {
public:
    InputFile();
    InputFile(InputFile const&) = delete;
    InputFile& operator=(InputFile const&) = delete;
    ~InputFile();
    std::string const& Write(std::uint8_t const* data, std::size_t size);

private:
    std::string path_;
};

}  // namespace vff::fuzz
