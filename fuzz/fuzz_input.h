// Both fuzz targets load their bytes through the BMP loader, which takes a path: the bytes go
// into an in-memory file first and the loader opens it through /proc.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "bitmap.h"

// The picture the bytes make, or null when the loader refuses them or they are not 24-bit.
inline bitmap::BitmapPtr load_24bit_picture(const uint8_t* data, size_t size) {
    static int fd = memfd_create("bitmap-fuzz", 0);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        return nullptr;
    }
    bitmap::BitmapPtr picture = bitmap::bitmap_create();
    try {
        bitmap::bitmap_load_from_file(*picture, "/proc/self/fd/" + std::to_string(fd));
    } catch (const bitmap::BitmapError&) {
        return nullptr;
    }
    if (bitmap::bitmap_pixel_format(*picture) != bitmap::PixelFormat::bits24) {
        return nullptr;
    }
    return picture;
}
