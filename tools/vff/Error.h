// The one kind of failure the tool reports to its user: a single line, printed by main() as
// "vff: <line>" with a non-zero exit status. Commands translate the library's exceptions into
// it where they know what the user asked for (which input, which output).
#pragma once

#include <stdexcept>
#include <string>

namespace vff {

class Error : public std::runtime_error {
public:
    explicit Error(std::string const& line) : std::runtime_error(line) {}
};

// The library's message of any exception, without the "(file:line)" suffix the library's
// exceptions add for developers.
std::string MessageOf(std::exception const& error);

}  // namespace vff
