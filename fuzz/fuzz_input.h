// Both fuzz targets load their bytes through the BMP loader, which takes a path: the bytes go
// into an in-memory file first and the loader opens it through /proc.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "bitmap.h"

struct LoadedPicture {
    bitmap::BitmapPtr picture;  // null when the loader refused the bytes or they are not 24-bit
    int32_t width = 0;
    int32_t height = 0;
};

inline LoadedPicture load_24bit_picture(const uint8_t* data, size_t size) {
    static int fd = memfd_create("bitmap-fuzz", 0);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        return {};
    }
    bitmap::BitmapPtr picture = bitmap::bitmap_create();
    try {
        bitmap::bitmap_load_from_file(*picture, "/proc/self/fd/" + std::to_string(fd));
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
