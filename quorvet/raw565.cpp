#include "raw565.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "bitmap.h"

namespace quorvet {

namespace {

// Pixel words are collected into blocks of this size and written a block at a time; the block
// does not grow with the picture.
constexpr size_t kBlockBytes = 256 * 1024;

struct RawWriter {
    std::FILE* out;
    std::vector<uint8_t> block = std::vector<uint8_t>(kBlockBytes);
    size_t used = 0;
    bool failed = false;

    void flush() {
        if (used > 0 && !failed && std::fwrite(block.data(), 1, used, out) != used) {
            failed = true;
        }
        used = 0;
    }
};

void put_word(uint8_t* into, uint16_t word) {
    into[0] = static_cast<uint8_t>(word & 0xFF);
    into[1] = static_cast<uint8_t>(word >> 8);
}

// Converts `count` pixels starting at `pixels`, left to right, or right to left from the pixel
// at `pixels` when rotated.
void convert_run(const uint8_t* pixels, int32_t count, bool rotate, uint8_t* into) {
    if (rotate) {
        for (int32_t i = 0; i < count; ++i, pixels -= 3, into += 2) {
            put_word(into, pixel_word(pixels[0], pixels[1], pixels[2]));
        }
    } else {
        for (int32_t i = 0; i < count; ++i, pixels += 3, into += 2) {
            put_word(into, pixel_word(pixels[0], pixels[1], pixels[2]));
        }
    }
}

// One row into the block: left to right upright, right to left when rotated. A row wider than
// the block is taken in pieces.
void write_row(RawWriter& writer, const uint8_t* pixels, int32_t width, bool rotate) {
    const size_t words_per_block = kBlockBytes / 2;
    int32_t done = 0;
    while (done < width && !writer.failed) {
        size_t room = words_per_block - writer.used / 2;
        int32_t count =
            static_cast<int32_t>(std::min<size_t>(room, static_cast<size_t>(width - done)));
        int32_t first = rotate ? width - 1 - done : done;
        convert_run(pixels + 3 * static_cast<size_t>(first), count, rotate,
                    writer.block.data() + writer.used);
        writer.used += 2 * static_cast<size_t>(count);
        done += count;
        if (writer.used == kBlockBytes) {
            writer.flush();
        }
    }
}

void print_bitmap_error(std::FILE* console, const char* what, const bitmap::BitmapError& error) {
    std::fprintf(console, "Error - %s failed with exception:\n\"%s\"\n", what,
                 error.message.c_str());
}

}  // namespace

bool write_raw565(std::FILE* out, const bitmap::Bitmap& picture, int32_t width, int32_t height,
                  bool rotate) {
    RawWriter writer{out};
    for (int32_t i = 0; i < height && !writer.failed; ++i) {
        int32_t row = rotate ? height - 1 - i : i;
        write_row(writer, bitmap::bitmap_row(picture, row), width, rotate);
    }
    writer.flush();
    return !writer.failed;
}

std::string derive_raw_path(const std::string& source_path) {
    return source_path.substr(0, source_path.rfind('.')) + ".raw";
}

int convert_to_raw(const std::string& source_path, bool rotate, std::FILE* console) {
    bitmap::BitmapPtr picture;
    try {
        picture = bitmap::bitmap_create();
    } catch (const bitmap::BitmapError& error) {
        print_bitmap_error(console, "creating TBitmap class", error);
        return 1;
    }
    try {
        bitmap::bitmap_load_from_file(*picture, source_path);
    } catch (const bitmap::BitmapError& error) {
        print_bitmap_error(console, "opening bitmap", error);
        return 1;
    }
    if (bitmap::bitmap_pixel_format(*picture) != bitmap::PixelFormat::bits24) {
        std::fputs("Error - invalid format, image must be 24-bit raster!\n", console);
        bitmap::bitmap_release(picture);
        return 1;
    }
    const int32_t width = bitmap::bitmap_width(*picture);
    const int32_t height = bitmap::bitmap_height(*picture);
    const std::string dest_path = derive_raw_path(source_path);

    std::FILE* out = std::fopen(dest_path.c_str(), "wb");
    if (out == nullptr) {
        std::fputs("Error - can't create destination file!\n", console);
        return 1;
    }
    std::fprintf(console, "source: %s\n", source_path.c_str());
    bool written = write_raw565(out, *picture, width, height, rotate);
    // A full disk shows up in the writes or only in the close; either way the file is useless.
    bool closed = std::fclose(out) == 0;
    if (!written || !closed) {
        std::fputs("Error - can't write destination file!\n", console);
        unlink(dest_path.c_str());
        return 1;
    }
    std::fprintf(console, "dest.:  %s\n", dest_path.c_str());
    return 0;
}

int run_quorvet(int argc, const char* const argv[], std::FILE* console) {
    std::fprintf(console, "24-bit BMP to RAW 5-6-5 convertor by Orvandel, %s,\n", kContactAddress);
    std::fputs("version V1.00, 2012-06-02.\n", console);
    if (argc < 2) {
        std::fputs("usage: quorvet.exe bmp_path [-r/rotate]\n\n", console);
        std::fputs("Error - missing parameters!\n\n", console);
        return 1;
    }
    std::fputs("\n", console);
    const bool rotate =
        argc >= 3 && (strcasecmp(argv[2], "-r") == 0 || strcasecmp(argv[2], "-rotate") == 0);
    int status = convert_to_raw(argv[1], rotate, console);
    std::fputs("\n", console);
    return status;
}

}  // namespace quorvet
