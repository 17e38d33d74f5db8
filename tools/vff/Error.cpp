/*
 * Reduces a caught exception to text fit for a one-line error, telling the library's exceptions
 * from others by their dynamic type.
 */
#include "Error.h"

#include "base/except/Exception.h"

namespace vff {

std::string MessageOf(std::exception const& error) {
    std::string message;
    if (auto const* library = dynamic_cast<base::except::Exception_t const*>(&error)) {
        message = library->Message();
        if (message.empty()) message = "unexpected failure in the media library";
    } else {
        message = error.what();
    }
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    // Only trailing newlines and spaces are cut: "failed \n" returns as "failed", while line
    // breaks inside the text stay.
    return message;
}

}  // namespace vff
