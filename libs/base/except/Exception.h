// The root of every exception the media libraries throw. Exception_t carries the throwing
// source file and line; what() is "message (file:line)".
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "base/Export.h"

namespace base::except {

class BASE_EXPORT ExceptionBase_t : public std::exception {
public:
    ExceptionBase_t() = default;
    ExceptionBase_t(std::wstring first, std::wstring second);
    ~ExceptionBase_t() override;

    std::wstring const& FirstText() const noexcept { return first_; }
    std::wstring const& SecondText() const noexcept { return second_; }

private:
    std::wstring first_;
    std::wstring second_;
};

class BASE_EXPORT Exception_t : public ExceptionBase_t {
public:
    // Leaves file, line and message empty.
    Exception_t();
    Exception_t(char const* file, std::uint16_t line, std::string const& message,
                std::string const& extra, bool flag);
    Exception_t(char const* file, std::uint16_t line, std::wstring const& message,
                std::string const& extra, bool flag);
    ~Exception_t() override;

    char const* what() const noexcept override;

    std::string const& File() const noexcept { return file_; }
    std::uint16_t Line() const noexcept { return line_; }
    std::string const& Message() const noexcept { return message_; }
    std::string const& Extra() const noexcept { return extra_; }
    bool Flag() const noexcept { return flag_; }

private:
    void Compose();

    std::string file_;
    std::uint16_t line_ = 0;
    std::string message_;
    std::string extra_;  // stored, given no meaning
    bool flag_ = false;  // stored, given no meaning
    std::string what_;
};

}  // namespace base::except
