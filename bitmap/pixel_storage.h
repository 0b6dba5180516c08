// The one bound on what a picture may make the loader hold, for a BMP and a PNG alike.
#pragma once

#include <cstdint>

namespace bitmap {

// Pixel storage of 2 GiB or more is refused, as the system refused it where these tools began:
// a picture's rows, held or, for a picture read row by row, as its header claims them. It is the
// only memory that grows with a picture: a PNG, interlaced or not, is decoded through one row.
inline constexpr uint64_t kMaxPixelStorage = uint64_t{1} << 31;

}  // namespace bitmap
