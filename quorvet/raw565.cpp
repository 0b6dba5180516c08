#include "raw565.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "bitmap.h"

namespace quorvet {

namespace {

constexpr const char* kUsage = "usage: quorvet.exe bmp_path [-r/rotate]\n\n";

// What --help prints after the usage line.
constexpr const char* kAbout =
    "Writes the 24-bit BMP picture as a RAW 5-6-5 file beside it, named after it with the\n"
    "extension .raw: two bytes a pixel, low byte first, blue in bits 15..11, green in 10..5 and\n"
    "red in 4..0, and no header; the top row first, each row left to right, or with -r or\n"
    "-rotate (any case) the picture turned by 180 degrees. Give a picture named --help as\n"
    "./--help.\n";

void print_bitmap_error(std::FILE* console, const char* what, const bitmap::BitmapError& error) {
    std::fprintf(console, "Error - %s failed with exception:\n\"%s\"\n", what,
                 error.message.c_str());
}

// One row, or a piece of a wide one at a time: left to right upright; right to left when rotated,
// so that the row's last pixel comes first.
void write_row(bitmap::OutputFile& out, bitmap::Bitmap& picture, int32_t row, size_t width,
               bool rotate) {
    for (size_t done = 0; done < width;) {
        const size_t count = std::min(kPiecePixels, width - done);
        const size_t first = rotate ? width - done - count : done;
        const uint8_t* pixels = bitmap::bitmap_row_bytes(picture, row, 3 * first, 3 * count);
        char* words = bitmap::output_room(out, 2 * count);
        convert_pixels(pixels, count, rotate, reinterpret_cast<uint8_t*>(words));
        bitmap::output_advance(out, 2 * count);
        done += count;
    }
}

}  // namespace

void write_raw565(bitmap::OutputFile& out, bitmap::Bitmap& picture, bool rotate) {
    const size_t width = static_cast<size_t>(std::max(bitmap::bitmap_width(picture), 0));
    const int32_t height = bitmap::bitmap_height(picture);
    for (int32_t i = 0; i < height && !out.failed; ++i) {
        const int32_t row = rotate ? height - 1 - i : i;
        write_row(out, picture, row, width, rotate);
    }
}

std::string derive_raw_path(const std::string& source_path, bitmap::PathRules rules) {
    return bitmap::output_name(source_path, ".raw", rules).path;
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
    // From here on the picture is released by its owner when the conversion returns, after the
    // message of a failure.
    if (bitmap::bitmap_pixel_format(*picture) != bitmap::PixelFormat::bits24) {
        std::fputs("Error - invalid format, image must be 24-bit raster!\n", console);
        return 1;
    }
    const std::string dest_path = derive_raw_path(source_path);

    bitmap::OutputFile out;
    if (!bitmap::output_open(out, dest_path, bitmap::OutputMode::binary,
                             bitmap::bitmap_source_identity(*picture))) {
        std::fputs("Error - can't create destination file!\n", console);
        return 1;
    }
    std::fprintf(console, "source: %s\n", source_path.c_str());
    bitmap::output_reserve(out, 2 * static_cast<uint64_t>(bitmap::bitmap_width(*picture)) *
                                    static_cast<uint64_t>(bitmap::bitmap_height(*picture)));
    try {
        write_raw565(out, *picture, rotate);
    } catch (const bitmap::BitmapError& error) {
        // The source could no longer be read; the partial output goes with the run.
        print_bitmap_error(console, "opening bitmap", error);
        return 1;
    }
    if (!bitmap::output_finish(out)) {
        std::fputs(out.failure == bitmap::OutputFailure::attributes
                       ? "Error - can't keep the attributes of destination file!\n"
                       : "Error - can't write destination file!\n",
                   console);
        return 1;
    }
    std::fprintf(console, "dest.:  %s\n", dest_path.c_str());
    return 0;
}

int run_quorvet(int argc, const char* const argv[], std::FILE* console) {
    std::fprintf(console, "24-bit BMP to RAW 5-6-5 convertor by Orvandel, %s,\n", kContactAddress);
    std::fputs("version V1.00, 2012-06-02.\n", console);
    // Only a first argument spelled exactly so asks for these; the banner is the version.
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, console);
        std::fputs(kAbout, console);
        return 0;
    }
    if (argc < 2) {
        std::fputs(kUsage, console);
        std::fputs("Error - missing parameters!\n\n", console);
        return 1;
    }
    std::fputs("\n", console);
    const bool rotate =
        argc >= 3 && (strcasecmp(argv[2], "-r") == 0 || strcasecmp(argv[2], "-rotate") == 0);
    int status = 1;
    try {
        status = convert_to_raw(argv[1], rotate, console);
    } catch (const std::bad_alloc&) {
        // Every allocation the conversion needs is made before the output is opened; this is the
        // last line of defence, and the output is already gone with its owner.
        std::fputs("Error - opening bitmap failed with exception:\n\"Out of memory\"\n", console);
    }
    std::fputs("\n", console);
    return status;
}

}  // namespace quorvet
