// The base library's optional: a value or nothing, and a reference form optional<T const&> that
// holds a pointer. value() on a disengaged optional throws bad_optional_access; operator* on one
// is a programming error (assertion).
#pragma once

#include <cassert>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/Export.h"

namespace base::containers {

class BASE_EXPORT bad_optional_access : public std::logic_error {
public:
    bad_optional_access();
    ~bad_optional_access() override;
};

struct nullopt_t {
    explicit constexpr nullopt_t(int) {}
};
inline constexpr nullopt_t nullopt{0};

template <typename T>
class optional {
public:
    optional() = default;
    optional(nullopt_t) {}
    optional(T const& value) : value_(value) {}
    optional(T&& value) : value_(std::move(value)) {}

    bool is_initialized() const { return value_.has_value(); }
    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return value_.has_value(); }

    T const& value() const {
        if (!value_) throw bad_optional_access();
        return *value_;
    }
    T& value() {
        if (!value_) throw bad_optional_access();
        return *value_;
    }
    template <typename U>
    T value_or(U&& fallback) const {
        return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }
    T const& operator*() const {
        assert(value_ && "dereferenced a disengaged optional");
        return *value_;
    }
    T& operator*() {
        assert(value_ && "dereferenced a disengaged optional");
        return *value_;
    }
    T const* operator->() const { return &**this; }
    T* operator->() { return &**this; }

    void reset() { value_.reset(); }
    template <typename... Args>
    T& emplace(Args&&... args) {
        return value_.emplace(std::forward<Args>(args)...);
    }

    friend bool operator==(optional const& a, optional const& b) { return a.value_ == b.value_; }

private:
    std::optional<T> value_;
};

// The reference form: engaged means it refers to an object owned elsewhere, valid only as long
// as the object that returned it.
template <typename T>
class optional<T&> {
public:
    optional() = default;
    optional(nullopt_t) {}
    optional(T& value) : pointer_(&value) {}

    bool is_initialized() const { return pointer_ != nullptr; }
    bool has_value() const { return pointer_ != nullptr; }
    explicit operator bool() const { return pointer_ != nullptr; }

    T& value() const {
        if (!pointer_) throw bad_optional_access();
        return *pointer_;
    }
    T& operator*() const {
        assert(pointer_ && "dereferenced a disengaged optional");
        return *pointer_;
    }
    T* operator->() const { return &**this; }
    T* get_ptr() const { return pointer_; }
    void reset() { pointer_ = nullptr; }

private:
    T* pointer_ = nullptr;
};

}  // namespace base::containers
