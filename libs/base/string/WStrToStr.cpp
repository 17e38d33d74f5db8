#include "base/string/WStrToStr.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace base::string {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// A byte that is not part of valid UTF-8 (a Latin-1 file name, say) is kept as the lone
// surrogate U+DC00 + byte, and WStrToStr writes the byte back: such a name survives the round
// trip and still opens. (Bytes below 0x80 are always valid, so only U+DC80..U+DCFF occur.)
constexpr char32_t kEscapeBase = 0xDC00;
constexpr char32_t kEscapedByteFirst = 0xDC80;
constexpr char32_t kEscapedByteLast = 0xDCFF;

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the valid UTF-8 sequence at text[i] with its code point in `cp`, or 0 when the
// byte starts none. Overlong forms (an encoded '/' or NUL slipping past a check), surrogates
// and values beyond Unicode are not valid.
std::size_t DecodeUtf8(std::string const& text, std::size_t i, char32_t& cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    if (extra < 0) return 0;
    cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k <= extra; ++k) {
        if (i + k >= text.size() || (byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return static_cast<std::size_t>(extra) + 1;
}

bool IsSecretParameter(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Substrings of parameter names that carry secrets (signed URLs of the common CDNs and
    // storage services included); masking a harmless one costs nothing.
    static constexpr std::array<char const*, 15> kSecretWords = {
        "sig",  "token",   "password", "passwd", "pwd",  "secret", "key",  "credential",
        "auth", "session", "jwt",      "policy", "hmac", "hdnts",  "hdnea"};
    for (char const* word : kSecretWords) {
        if (name.find(word) != std::string::npos) return true;
    }
    return false;
}

// Where a location ends inside a longer text such as a log line ("Opening 'http://...' for
// reading").
bool EndsLocation(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '"' || c == '<' || c == '>';
}

std::string RedactQuery(std::string const& query) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t amp = query.find('&', pos);
        std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        std::size_t eq = pair.find('=');
        if (eq != std::string::npos && IsSecretParameter(pair.substr(0, eq))) {
            pair.replace(eq + 1, std::string::npos, "***");
        }
        out += pair;
        if (amp == std::string::npos) return out;
        out += '&';
        pos = amp + 1;
    }
}

// A location without its "scheme://": user information and secret query values masked.
std::string RedactAfterScheme(std::string rest) {
    std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::size_t at = rest.substr(0, authorityEnd).rfind('@');
    if (at != std::string::npos) {
        rest.replace(0, at, "***");
        authorityEnd = authorityEnd - at + 3;
    }
    std::size_t query = rest.find('?', authorityEnd);
    if (query == std::string::npos) return rest;
    std::size_t fragment = std::min(rest.find('#', query), rest.size());
    return rest.substr(0, query + 1) + RedactQuery(rest.substr(query + 1, fragment - query - 1)) +
           rest.substr(fragment);
}

}  // namespace

std::string WStrToStr(std::wstring const& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = static_cast<char32_t>(text[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            // UTF-16: join surrogate pairs.
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
                char32_t low = static_cast<char32_t>(text[i + 1]);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        if (cp >= kEscapedByteFirst && cp <= kEscapedByteLast) {
            out.push_back(static_cast<char>(cp - kEscapeBase));  // a byte StrToWStr could not decode
        } else {
            AppendUtf8(out, cp);
        }
    }
    return out;
}

std::wstring StrToWStr(std::string const& text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t length = DecodeUtf8(text, i, cp);
        if (length == 0) {
            out.push_back(static_cast<wchar_t>(kEscapeBase + static_cast<unsigned char>(text[i])));
            ++i;
            continue;
        }
        i += length;
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0x10000) {
                cp -= 0x10000;
                out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
                out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(cp));
    }
    return out;
}

std::string RedactLocation(std::string const& text) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t scheme; (scheme = text.find("://", pos)) != std::string::npos;) {
        std::size_t begin = scheme + 3;
        std::size_t end = begin;
        while (end < text.size() && !EndsLocation(text[end])) ++end;
        out.append(text, pos, begin - pos);
        out += RedactAfterScheme(text.substr(begin, end - begin));
        pos = end;
    }
    out.append(text, pos);
    return out;
}

}  // namespace base::string
