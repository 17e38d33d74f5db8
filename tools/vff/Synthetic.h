// Synthetic clips made with the library's own encoder: a moving test pattern with the frame
// number drawn in (as digits, and in binary in the top 16 rows: bit b is the block at
// x = 20b .. 20b+19, white when set) and a sine tone of its own frequency.
#pragma once

#include <string>

#include "Composition.h"

namespace vff {

struct SyntheticClip {
    OutputSettings format;  // size, frame rate, sample rate, channels; format.path is the file
    double seconds = 2.0;
    double toneHz = 440.0;
};

// Writes the clip through StreamWriterStrategy_t; throws Error on failure (no file left).
void WriteSyntheticClip(SyntheticClip const& clip);

}  // namespace vff
