// A shared pointer that is never empty: building, copying or moving one from an empty shared
// pointer, or reaching through an empty one, throws bad_chk_shared_ptr.
#pragma once

#include <memory>
#include <utility>

#include "base/Export.h"
#include "base/except/Exception.h"

namespace base::memory {

class BASE_EXPORT bad_chk_shared_ptr : public base::except::Exception_t {
public:
    // File and line default to where it is thrown (in this header).
    bad_chk_shared_ptr(char const* file = __builtin_FILE(),
                       std::uint16_t line = static_cast<std::uint16_t>(__builtin_LINE()));
    ~bad_chk_shared_ptr() override;
};

template <typename T>
class chk_shared_ptr {
public:
    chk_shared_ptr(std::shared_ptr<T> pointer) : pointer_(Checked(std::move(pointer))) {}
    template <typename U>
    chk_shared_ptr(std::shared_ptr<U> pointer) : pointer_(Checked(std::shared_ptr<T>(std::move(pointer)))) {}
    template <typename U>
    chk_shared_ptr(chk_shared_ptr<U> const& other) : pointer_(Checked(other.shared())) {}

    chk_shared_ptr(chk_shared_ptr const& other) : pointer_(Checked(other.pointer_)) {}
    // A move leaves the source holding its object: a chk_shared_ptr is never empty.
    chk_shared_ptr(chk_shared_ptr&& other) : pointer_(Checked(other.pointer_)) {}
    chk_shared_ptr& operator=(chk_shared_ptr const& other) {
        pointer_ = Checked(other.pointer_);
        return *this;
    }
    chk_shared_ptr& operator=(chk_shared_ptr&& other) {
        pointer_ = Checked(other.pointer_);
        return *this;
    }

    T* operator->() const { return Checked(pointer_).get(); }
    T& operator*() const { return *Checked(pointer_); }
    T* get() const { return pointer_.get(); }
    std::shared_ptr<T> const& shared() const { return pointer_; }
    operator std::shared_ptr<T>() const { return pointer_; }

private:
    static std::shared_ptr<T> const& Checked(std::shared_ptr<T> const& pointer) {
        if (!pointer) throw bad_chk_shared_ptr();
        return pointer;
    }
    static std::shared_ptr<T> Checked(std::shared_ptr<T>&& pointer) {
        if (!pointer) throw bad_chk_shared_ptr();
        return std::move(pointer);
    }

    std::shared_ptr<T> pointer_;
};

template <typename T, typename... Args>
chk_shared_ptr<T> make_chk_shared(Args&&... args) {
    return chk_shared_ptr<T>(std::make_shared<T>(std::forward<Args>(args)...));
}

}  // namespace base::memory
