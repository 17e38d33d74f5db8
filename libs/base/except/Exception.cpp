/*
 * Composes the exception text once, at construction: the Exception_t constructors fill the fields,
 * then call Compose, so what() just returns a pointer into what_, valid as long as the exception.
 */
#include "base/except/Exception.h"

#include "base/string/WStrToStr.h"

namespace base::except {

ExceptionBase_t::ExceptionBase_t(std::wstring first, std::wstring second)
    : first_(std::move(first)), second_(std::move(second)) {}

ExceptionBase_t::~ExceptionBase_t() = default;

Exception_t::Exception_t() { Compose(); }

Exception_t::Exception_t(char const* file, std::uint16_t line, std::string const& message,
                         std::string const& extra, bool flag)
    : file_(file ? file : ""), line_(line), message_(message), extra_(extra), flag_(flag) {
    Compose();
}

// FirstText() keeps the wide message and Message() its UTF-8 form.
Exception_t::Exception_t(char const* file, std::uint16_t line, std::wstring const& message,
                         std::string const& extra, bool flag)
    : ExceptionBase_t(message, L""),
      file_(file ? file : ""),
      line_(line),
      message_(base::string::WStrToStr(message)),
      extra_(extra),
      flag_(flag) {
    Compose();
}

Exception_t::~Exception_t() = default;

char const* Exception_t::what() const noexcept { return what_.c_str(); }

void Exception_t::Compose() {
    if (file_.empty()) {
        what_ = message_;
        return;
    }
    what_ = message_ + " (" + file_ + ":" + std::to_string(line_) + ")";
}

}  // namespace base::except
