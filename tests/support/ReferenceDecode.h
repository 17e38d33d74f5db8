// Plain libavformat/libavcodec reading for tests that need decoded media or a file's packets
// without going through the library's own demuxers and decoders.
#pragma once

#include <functional>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vff::test {

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

// Opens a file and reads its stream information; throws std::runtime_error on failure.
InputPtr OpenInput(std::string const& path);

// Decodes every frame of the file's best stream of `type`, drain included, and hands each to
// `take`, which returns false to stop. Audio whose channel order is unspecified gets the
// default layout for its count, as the library's decoders give it.
void DecodeStream(std::string const& path, AVMediaType type,
                  std::function<bool(AVFrame& frame, AVStream const& stream)> const& take);

}  // namespace vff::test
