// The fuzz targets load their bytes straight through the loader's memory entry, and on Linux
// also from a path (a file, a pipe), where every way must end alike.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bitmap.h"

struct LoadedPicture {
    bitmap::BitmapPtr picture;  // null when the loader refused the bytes or they are not 24-bit
    int32_t width = 0;
    int32_t height = 0;
};

inline LoadedPicture load_24bit_picture(const uint8_t* data, size_t size) {
    bitmap::BitmapPtr picture = bitmap::bitmap_create();
    try {
        bitmap::bitmap_load_from_memory(*picture, data, size);
    } catch (const bitmap::BitmapError&) {
        return {};
    }
    if (bitmap::bitmap_pixel_format(*picture) != bitmap::PixelFormat::bits24) {
        return {};
    }
    const int32_t width = bitmap::bitmap_width(*picture);
    const int32_t height = bitmap::bitmap_height(*picture);
    return {std::move(picture), width, height};
}

// One load's outcome: the picture, or the loader's message.
struct Load {
    bitmap::BitmapPtr picture = bitmap::bitmap_create();
    bool ok = false;
    std::string error;
};

inline void load_from_memory(Load& load, const uint8_t* data, size_t size) {
    try {
        bitmap::bitmap_load_from_memory(*load.picture, data, size);
        load.ok = true;
    } catch (const bitmap::BitmapError& error) {
        load.error = error.message;
    }
}

inline void load_from_path(Load& load, const std::string& path) {
    try {
        bitmap::bitmap_load_from_file(*load.picture, path);
        load.ok = true;
    } catch (const bitmap::BitmapError& error) {
        load.error = error.message;
    }
}

// The same message, or pictures of the same format and size; the rows are each target's to
// compare, as deep as its inputs allow.
inline bool same_outcome_and_size(const Load& a, const Load& b) {
    if (a.ok != b.ok || a.error != b.error) {
        return false;
    }
    return !a.ok ||
           (bitmap::bitmap_pixel_format(*a.picture) == bitmap::bitmap_pixel_format(*b.picture) &&
            bitmap::bitmap_width(*a.picture) == bitmap::bitmap_width(*b.picture) &&
            bitmap::bitmap_height(*a.picture) == bitmap::bitmap_height(*b.picture) &&
            bitmap::bitmap_stride(*a.picture) == bitmap::bitmap_stride(*b.picture));
}

#ifndef _WIN32
// The bytes are written into a pipe whole before the loader reads them (a thread to feed it
// would cost far more than the load): false, and nothing loaded, when they do not fit.
inline bool load_through_pipe(Load& load, const uint8_t* data, size_t size) {
    int ends[2];
    if (pipe(ends) != 0) {
        std::abort();
    }
    const bool fits = static_cast<size_t>(fcntl(ends[1], F_GETPIPE_SZ)) >= size &&
                      write(ends[1], data, size) == static_cast<ssize_t>(size);
    close(ends[1]);
    if (fits) {
        load_from_path(load, "/proc/self/fd/" + std::to_string(ends[0]));
    }
    close(ends[0]);
    return fits;
}
#endif
