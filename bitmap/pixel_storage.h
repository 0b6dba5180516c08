// The one bound on what a picture may make the loader hold, for a BMP and a PNG alike.
#pragma once

#include <cstdint>

namespace bitmap {

// Pixel storage of 2 GiB or more is refused, as the system refused it where these tools began:
// a picture's 24-bit rows (held or, for a picture read row by row, as its header claims them), and
// a PNG's stored rows where an interlaced picture is gathered whole.
inline constexpr uint64_t kMaxPixelStorage = uint64_t{1} << 31;

}  // namespace bitmap
