// A picture size in pixels.
#pragma once

namespace base::graphics {

struct Size_t {
    int width = 0;
    int height = 0;

    friend bool operator==(Size_t const&, Size_t const&) = default;
};

}  // namespace base::graphics
