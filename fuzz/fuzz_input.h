// Both fuzz targets load their bytes straight through the BMP loader's memory entry.
#pragma once

#include <cstddef>
#include <cstdint>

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
