// Text conversion between the host's wide strings and the UTF-8 narrow strings that FFmpeg
// takes for paths and locations, and redaction of credentials in locations before they are
// logged or put in a message.
#pragma once

#include <string>

#include "base/Export.h"

namespace base::string {

// UTF-8 of a wide string; a code point that cannot be encoded becomes U+FFFD, except the
// escaped bytes StrToWStr makes (U+DC80..U+DCFF), which become their byte again. Never throws
// for odd characters.
BASE_EXPORT std::string WStrToStr(std::wstring const& text);
// The inverse. A byte that starts no valid UTF-8 sequence (overlong forms, surrogates, values
// beyond U+10FFFF, cut sequences, other encodings) becomes U+DC00 + byte, so that
// WStrToStr(StrToWStr(bytes)) == bytes for any file name.
BASE_EXPORT std::wstring StrToWStr(std::string const& text);

// A location, or a text such as a log line with locations in it, with its secrets masked: the
// user information of every URL ("user:password@" becomes "***@") and the values of its query
// parameters that carry signatures or tokens ("token=abc" becomes "token=***"). Plain paths are
// returned unchanged.
BASE_EXPORT std::string RedactLocation(std::string const& location);

}  // namespace base::string
