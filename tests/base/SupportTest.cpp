// chk_shared_ptr, optional (value and reference forms), UTF-8 conversion and the redaction of
// credentials in locations.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/containers/Optional.h"
#include "base/memory/ChkSharedPtr.h"
#include "base/string/WStrToStr.h"

namespace {

using base::containers::bad_optional_access;
using base::containers::optional;
using base::memory::bad_chk_shared_ptr;
using base::memory::chk_shared_ptr;

struct Base {
    virtual ~Base() = default;
    int value = 1;
};
struct Derived : Base {};

TEST(ChkSharedPtrTest, EmptyPointersAreRefused) {
    EXPECT_THROW(chk_shared_ptr<int>{std::shared_ptr<int>()}, bad_chk_shared_ptr);
    EXPECT_THROW(chk_shared_ptr<Base>{std::shared_ptr<Derived>()}, bad_chk_shared_ptr);

    auto derived = std::make_shared<Derived>();
    chk_shared_ptr<Base> held{derived};
    EXPECT_EQ(held.get(), derived.get());
    EXPECT_EQ(held.shared().use_count(), 2);
    // Copies and moves share the object; a moved-from pointer still holds it.
    chk_shared_ptr<Base> copy = held;
    chk_shared_ptr<Base> moved = std::move(held);
    EXPECT_EQ(held->value, 1);
    EXPECT_EQ(moved.get(), derived.get());
    std::shared_ptr<Base> plain = copy;
    EXPECT_EQ(plain.get(), derived.get());
    EXPECT_EQ(base::memory::make_chk_shared<Derived>()->value, 1);
}

TEST(OptionalTest, ValueOfDisengagedThrows) {
    optional<double> empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.value_or(2.5), 2.5);
    try {
        (void)empty.value();
        FAIL() << "nothing thrown";
    } catch (bad_optional_access const& e) {
        EXPECT_STREQ(e.what(), "accessed disengaged optional");
    }

    optional<double> engaged = 1.5;
    EXPECT_TRUE(engaged.has_value());
    EXPECT_EQ(engaged.value(), 1.5);
    EXPECT_EQ(*engaged, 1.5);
    engaged = base::containers::nullopt;
    EXPECT_THROW((void)engaged.value(), bad_optional_access);
    EXPECT_EQ(optional<int>(3), optional<int>(3));
    EXPECT_FALSE(optional<int>(3) == optional<int>());
}

TEST(OptionalTest, ReferenceFormRefersToTheObject) {
    Derived object;
    optional<Base const&> reference = object;
    ASSERT_TRUE(reference);
    EXPECT_EQ(&reference.value(), &object);
    object.value = 7;
    EXPECT_EQ(reference->value, 7);  // no copy was taken

    optional<Base const&> none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.get_ptr(), nullptr);
    EXPECT_THROW((void)none.value(), bad_optional_access);
}

struct Utf8Case {
    std::wstring wide;
    std::string utf8;
};

TEST(WStrToStrTest, RoundTripsThroughUtf8) {
    Utf8Case const cases[] = {
        {L"", ""},
        {L"/media/clip 01.mp4", "/media/clip 01.mp4"},
        {L"C:\\Vid\u00e9os\\Gr\u00fc\u00dfe.mkv",
         "C:\\Vid\xC3\xA9os\\Gr\xC3\xBC\xC3\x9F"
         "e.mkv"},
        {L"\u65e5\u672c\u8a9e.ts", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.ts"},
        {L"\U0001F3AC take 2", "\xF0\x9F\x8E\xAC take 2"},
    };
    for (Utf8Case const& c : cases) {
        EXPECT_EQ(base::string::WStrToStr(c.wide), c.utf8);
        EXPECT_EQ(base::string::StrToWStr(c.utf8), c.wide);
    }
}

// Bytes that are not UTF-8 are escaped, never decoded into something else, and come back
// unchanged: a Latin-1 file name still opens.
TEST(WStrToStrTest, BytesThatAreNotUtf8SurviveTheRoundTrip) {
    auto escaped = [](std::string const& bytes) {
        std::wstring out;
        for (unsigned char b : bytes) out.push_back(static_cast<wchar_t>(0xDC00 + b));
        return out;
    };
    struct {
        std::string bytes;
        std::wstring wide;
    } const cases[] = {
        {"caf\xE9.mp4", L"caf" + escaped("\xE9") + L".mp4"},  // Latin-1
        {"a\xC0\xAF"
         "b",
         L"a" + escaped("\xC0\xAF") + L"b"},                // overlong '/'
        {"\xE0\x80\x80", escaped("\xE0\x80\x80")},          // overlong NUL
        {"\xED\xA0\x80", escaped("\xED\xA0\x80")},          // encoded surrogate
        {"\xF4\x90\x80\x80", escaped("\xF4\x90\x80\x80")},  // beyond U+10FFFF
        {"x\xE6\x97", L"x" + escaped("\xE6\x97")},          // cut short
        {"\xE6\x97\xA5\xFF", L"\u65e5" + escaped("\xFF")},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(base::string::StrToWStr(c.bytes), c.wide) << c.bytes;
        EXPECT_EQ(base::string::WStrToStr(c.wide), c.bytes);
    }
    // Other lone surrogates have no UTF-8 form.
    EXPECT_EQ(base::string::WStrToStr(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST(RedactLocationTest, MasksCredentialsAndTokens) {
    struct {
        char const* in;
        char const* out;
    } const cases[] = {
        {"/home/me/100% token=1 clip.mp4", "/home/me/100% token=1 clip.mp4"},
        {"http://example.com/a.mp4?start=5", "http://example.com/a.mp4?start=5"},
        {"http://user:secret@example.com/a.mp4", "http://***@example.com/a.mp4"},
        {"https://a:b@c@example.com:8443", "https://***@example.com:8443"},
        {"https://cdn.example.com/v.mp4?X-Amz-Signature=abc&Expires=9&X-Amz-Credential=k%2F1",
         "https://cdn.example.com/v.mp4?X-Amz-Signature=***&Expires=9&X-Amz-Credential=***"},
        {"https://h/live.m3u8?token=abc&&x#t=5", "https://h/live.m3u8?token=***&&x#t=5"},
        {"http://h/p?", "http://h/p?"},
        {"http://h/p?access_token=", "http://h/p?access_token=***"},
        // Locations inside a longer text, such as FFmpeg's own log lines.
        {"Opening 'http://u:p@h/x?sig=1' for reading", "Opening 'http://***@h/x?sig=***' for reading"},
        {"redirect http://h/a?key=1 -> https://u@g/b", "redirect http://h/a?key=*** -> https://***@g/b"},
    };
    for (auto const& c : cases) EXPECT_EQ(base::string::RedactLocation(c.in), c.out) << c.in;
}

}  // namespace
