/*
 * Passes an empty message, so what() holds only the place, like " (file:12)".
 */
#include "base/memory/ChkSharedPtr.h"

namespace base::memory {

bad_chk_shared_ptr::bad_chk_shared_ptr(char const* file, std::uint16_t line)
    : Exception_t(file, line, std::wstring(), std::string(), false) {}

bad_chk_shared_ptr::~bad_chk_shared_ptr() = default;

}  // namespace base::memory
