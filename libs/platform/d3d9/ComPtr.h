// ATL::CComPtr stand-in: a smart pointer that holds one reference of a reference-counted
// (COM-style) object, taken with AddRef and given back with Release.
#pragma once

#include <utility>

namespace ATL {

template <typename T>
class CComPtr {
public:
    CComPtr() noexcept = default;
    CComPtr(T* object) noexcept : p_(object) {  // NOLINT: implicit, as ATL's
        if (p_) p_->AddRef();
    }
    CComPtr(CComPtr const& other) noexcept : CComPtr(other.p_) {}
    CComPtr(CComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~CComPtr() { Release(); }

    CComPtr& operator=(CComPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    // Gives the held reference back and empties the pointer.
    void Release() noexcept {
        if (T* object = std::exchange(p_, nullptr)) object->Release();
    }
    // Takes over a reference the caller already owns (no AddRef).
    void Attach(T* object) noexcept {
        Release();
        p_ = object;
    }
    // Hands the held reference to the caller (no Release).
    T* Detach() noexcept { return std::exchange(p_, nullptr); }

    T* operator->() const noexcept { return p_; }
    operator T*() const noexcept { return p_; }  // NOLINT: implicit, as ATL's
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

}  // namespace ATL
