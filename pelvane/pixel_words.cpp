#include "pixel_words.h"

namespace pelvane {

void row_words(bitmap::Bitmap& picture, int32_t row, size_t first, size_t count,
               const WordRule& rule, uint16_t* words) {
    // Pixels are stored blue, green, red.
    const uint8_t* pixels = bitmap::bitmap_row_bytes(picture, row, 3 * first, 3 * count);
    if (!rule.colour_mode) {
        for (size_t i = 0; i < count; ++i) {
            words[i] = pixels[3 * i] == 0 ? 1 : 0;
        }
        return;
    }
    const unsigned kept = 0xFFu << (8 - rule.bits) & 0xFFu;
    for (size_t i = 0; i < count; ++i) {
        const unsigned blue = pixels[3 * i] & kept;
        const unsigned green = pixels[3 * i + 1] & kept;
        const unsigned red = pixels[3 * i + 2] & kept;
        words[i] = static_cast<uint16_t>((red >> 3) << 11 | (green >> 2) << 5 | blue >> 3);
    }
}

}  // namespace pelvane
