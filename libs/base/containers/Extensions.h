// A bag of named extension values that a host attaches to a clip; the media libraries only
// carry it along.
#pragma once

#include <map>
#include <string>

#include "base/Export.h"

namespace base::containers {

class BASE_EXPORT Extensions_t {
public:
    void Set(std::wstring const& name, std::wstring value) { values_[name] = std::move(value); }
    std::wstring const* Find(std::wstring const& name) const {
        auto it = values_.find(name);
        return it == values_.end() ? nullptr : &it->second;
    }
    bool Empty() const { return values_.empty(); }
    std::map<std::wstring, std::wstring> const& Values() const { return values_; }

    friend bool operator==(Extensions_t const&, Extensions_t const&) = default;

private:
    std::map<std::wstring, std::wstring> values_;
};

}  // namespace base::containers
