// Explains an http(s) open that failed while connecting. FFmpeg's http protocol follows
// redirects inside one call and, when they lead where it cannot go, says only "Invalid
// argument" (a target of another scheme, such as file:) or "Input/output error" (more than its
// limit of redirects). Called only after such a failure, this asks again hop by hop for the
// status line and headers alone (never a body, never a file: location) and names the hop that
// ended it. Used by AVFormatContextHandle_t on the thread that opens.
#pragma once

#include <cstdint>
#include <string>

struct AVIOInterruptCB;

namespace video::ffmpeg {

struct AVFormatContextOptions_t;

// "redirect to a non-http location refused: A led to B" or "too many redirects: more than 8
// from A" (locations redacted), or empty when the redirects are not why (no redirect, or a
// hop that cannot be asked). `interrupt` bounds the waits as it bounds the open's.
std::string WhyRedirectsFailed(std::string const& location, AVFormatContextOptions_t const& options,
                               AVIOInterruptCB const& interrupt);

}  // namespace video::ffmpeg
