// Where the library's log and FFmpeg's own messages go: to stderr only with --verbose. Without
// it they are kept back, except that the last FFmpeg error line is remembered, so a failure
// can be explained in the one line the user sees (a certificate that did not verify, say).
#pragma once

#include <string>

namespace vff {

void RouteLogs(bool verbose);

// The last FFmpeg error-level message since ForgetFfmpegError(), or empty.
std::string LastFfmpegError();
void ForgetFfmpegError();

}  // namespace vff
