#include "base/memory/ChkSharedPtr.h"

namespace base::memory {

bad_chk_shared_ptr::bad_chk_shared_ptr() : Exception_t(__FILE__, __LINE__, std::wstring(), std::string(), false) {}

bad_chk_shared_ptr::~bad_chk_shared_ptr() = default;

}  // namespace base::memory
