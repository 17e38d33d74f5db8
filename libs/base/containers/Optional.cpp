/*
 * Gives the exception for reading a disengaged optional its fixed message and out-of-line
 * destructor.
 */
#include "base/containers/Optional.h"

namespace base::containers {

bad_optional_access::bad_optional_access() : std::logic_error("accessed disengaged optional") {}

bad_optional_access::~bad_optional_access() = default;

}  // namespace base::containers
