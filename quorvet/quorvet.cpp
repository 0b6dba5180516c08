#include "quorvet.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "bitmap.h"
#include "c_array.h"
#include "orientation.h"
#include "output_path.h"
#include "pixel_pack.h"
#include "preview.h"
#include "transparency.h"
#include "write_pixels.h"

namespace quorvet {

namespace {

constexpr const char* kUsage = "usage: quorvet.exe bmp_path [-r/rotate]\n\n";

// What --help prints after the usage line.
constexpr const char* kAbout =
    "Reads a 24-bit BMP picture (any header version, bottom-up or top-down) or a PNG picture\n"
    "(any colour type and depth; transparency drawn over black unless --background= says\n"
    "otherwise, 16-bit samples cut to their high byte) and writes it as a RAW 5-6-5 file beside\n"
    "it, named after it with the extension .raw: two bytes a pixel, low byte first, blue in bits\n"
    "15..11, green in 10..5 and red in 4..0, and no header; the top row first, each row left to\n"
    "right, or with -r or -rotate (any case) the picture turned by 180 degrees.\n"
    "\n"
    "Options stand anywhere on the line, before, between or after bmp_path and -r, each spelled\n"
    "exactly as listed and given at most once; a value follows \"=\" in the same argument. An\n"
    "argument that begins with \"--\" and is no option is refused after the picture; as the first\n"
    "argument it is the picture's path (give a picture named --help as ./--help):\n";

void print_bitmap_error(std::FILE* console, const char* what, const bitmap::BitmapError& error) {
    std::fprintf(console, "Error - %s failed with exception:\n\"%s\"\n", what,
                 error.message.c_str());
}

// A picture written from its top row down, each row once (upright or mirrored left-right), is
// read as it is written; one written from its last row, or turned on its diagonal, is held.
}  // namespace

bitmap::LoadOptions load_options(const Settings& settings) {
    static_assert(kPageRows <= static_cast<size_t>(bitmap::kRecentRows),
                  "a page's rows are read piece by piece");
    const Walk walk = walk_of(settings.turn);
    bitmap::LoadOptions options;
    options.rows_once_from_top = !walk.diagonal && !walk.flip_rows;
    // Drawn over a colour of the user's, or kept: the colours as stored, the alpha beside them.
    options.separate_alpha = settings.has_background || has_alpha(kFormats[settings.format]);
    return options;
}

namespace {

// What went wrong with the first output of the run that failed.
bitmap::OutputFailure failed_with(const std::vector<bitmap::OutputFile*>& outputs) {
    for (const bitmap::OutputFile* out : outputs) {
        if (out->failure != bitmap::OutputFailure::none &&
            out->failure != bitmap::OutputFailure::withdrawn) {
            return out->failure;
        }
    }
    return bitmap::OutputFailure::write;
}

}  // namespace

void prepare_conversion(Conversion& conversion, bitmap::Bitmap& picture, const Settings& settings) {
    const FormatRow& format = kFormats[settings.format];
    const bool reduced = reduces(settings.dither, settings.threshold, format);
    conversion.walk = walk_of(settings.turn);
    conversion.source.picture = &picture;
    if (settings.has_background && bitmap::bitmap_has_alpha(picture)) {
        conversion.background = settings.background;
        conversion.source.background = &conversion.background;
    }
    if (has_alpha(format)) {
        conversion.source.alpha = true;
        if (conversion.walk.diagonal) {
            read_turned_bgra(picture, conversion.walk, conversion.turned_bgra);
            conversion.source.turned_bgra = &conversion.turned_bgra;
        }
    } else if (conversion.walk.diagonal) {
        // A reduction needs the colours of the output's rows, so the turn keeps the picture's
        // own bytes; otherwise it keeps the format's words, which are smaller.
        const size_t kept = reduced ? kPictureBytesFormat : settings.format;
        conversion.turned = turned_words_for(picture, kept);
        if (!conversion.turned.words) {
            throw std::bad_alloc();
        }
        read_turned(picture, kept, conversion.walk, conversion.turned,
                    conversion.source.background);
        conversion.source.turned = &conversion.turned;
    }
    if (reduced) {
        dithering_prepare(conversion.dithering, settings.dither, settings.threshold, format,
                          static_cast<size_t>(source_width(conversion.source)));
        conversion.source.dithering = &conversion.dithering;
    }
    prepare_source(conversion.source, settings.format);
}

void write_conversion(Conversion& conversion, const Settings& settings, bitmap::OutputFile& out,
                      const std::string& identifier, Preview* preview) {
    const uint64_t width = source_width(conversion.source);
    const uint64_t height = source_height(conversion.source);
    const FormatRow& format = kFormats[settings.format];
    Outputs outputs;
    CArray text;
    text.file = &out;
    if (settings.c_array) {
        bitmap::output_write(out, c_array_head(identifier, format, width, height));
        outputs.c_array = &text;
    } else if (settings.xbm) {
        text.form = TextForm::xbm;
        bitmap::output_write(out, xbm_head(identifier, width, height));
        outputs.c_array = &text;
    } else {
        // The size is known: the space is had at once.
        bitmap::output_reserve(out, output_bytes(format, width, height));
        outputs.raw = &out;
    }
    if (preview != nullptr) {
        bitmap::output_write(*preview->file, preview_header(width, height));
        outputs.preview = preview;
    }
    write_pixels(outputs, conversion.source, settings.format, conversion.walk.flip_rows,
                 conversion.walk.flip_columns);
    if (outputs.c_array != nullptr) {
        c_array_end(text);
    }
}

void write_picture(bitmap::OutputFile& out, bitmap::Bitmap& picture, const Settings& settings,
                   const std::string& identifier) {
    Conversion conversion;
    prepare_conversion(conversion, picture, settings);
    write_conversion(conversion, settings, out, identifier, nullptr);
}

int convert_to_raw(const std::string& source_path, const Settings& settings, std::FILE* console) {
    bitmap::BitmapPtr picture;
    try {
        picture = bitmap::bitmap_create();
    } catch (const bitmap::BitmapError& error) {
        print_bitmap_error(console, "creating TBitmap class", error);
        return 1;
    }
    try {
        bitmap::bitmap_load_from_file(*picture, source_path, load_options(settings));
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
    // Every allocation is made before the outputs are opened; a turn by 90 or 270 degrees reads
    // the whole picture here.
    Conversion conversion;
    try {
        prepare_conversion(conversion, *picture, settings);
    } catch (const bitmap::BitmapError& error) {
        print_bitmap_error(console, "opening bitmap", error);
        return 1;
    }
    const bitmap::OutputName dest = bitmap::output_name(source_path, settings.c_array ? ".h"
                                                                     : settings.xbm   ? ".xbm"
                                                                                      : ".raw");
    const std::string preview_path =
        settings.preview ? bitmap::output_name(source_path, ".preview.bmp").path : "";
    const bitmap::platform::FileIdentity source = bitmap::bitmap_source_identity(*picture);

    bitmap::OutputFile main_file, preview_file;
    Preview preview;
    std::vector<bitmap::OutputFile*> all = {&main_file};
    if (settings.preview) {
        preview.file = &preview_file;
        preview_prepare(preview, settings.format, source_width(conversion.source),
                        source_height(conversion.source));
        all.push_back(&preview_file);
    }
    if (!bitmap::output_open(main_file, dest.path,
                             settings.c_array || settings.xbm ? bitmap::OutputMode::text
                                                              : bitmap::OutputMode::binary,
                             source) ||
        (settings.preview &&
         !bitmap::output_open(preview_file, preview_path, bitmap::OutputMode::binary, source))) {
        std::fputs("Error - can't create destination file!\n", console);
        return 1;
    }
    std::fprintf(console, "source: %s\n", source_path.c_str());
    try {
        write_conversion(conversion, settings, main_file,
                         settings.name.empty() ? c_identifier(dest.stem) : settings.name,
                         settings.preview ? &preview : nullptr);
        // A picture read as it was written has more to check after its last row (not worth it
        // once the output has failed).
        if (!main_file.failed) {
            bitmap::bitmap_read_to_end(*picture);
        }
    } catch (const bitmap::BitmapError& error) {
        // The source could no longer be read; the partial outputs go with the run.
        print_bitmap_error(console, "opening bitmap", error);
        return 1;
    }
    if (!bitmap::output_finish_all(all)) {
        std::fputs(failed_with(all) == bitmap::OutputFailure::attributes
                       ? "Error - can't keep the attributes of destination file!\n"
                       : "Error - can't write destination file!\n",
                   console);
        return 1;
    }
    std::fprintf(console, "dest.:  %s\n", dest.path.c_str());
    if (settings.preview) {
        std::fprintf(console, "dest.:  %s\n", preview_path.c_str());
    }
    return 0;
}

int run_quorvet(int argc, const char* const argv[], std::FILE* console) {
    std::fprintf(console, "24-bit BMP to RAW 5-6-5 convertor by Orvandel, %s,\n", kContactAddress);
    std::fputs("version V1.00, 2012-06-02.\n", console);
    const CommandLine line = read_command_line(argc, argv);
    // Wherever they stand, these answer alone; the banner is the version.
    if (line.help) {
        std::fputs(kUsage, console);
        std::fputs(kAbout, console);
        std::fputs(kOptionsHelp, console);
        return 0;
    }
    if (line.version) {
        return 0;
    }
    if (line.error_with_usage) {
        std::fputs(kUsage, console);
        std::fprintf(console, "Error - %s!\n\n", line.error.c_str());
        return 1;
    }
    if (!line.error.empty()) {
        std::fprintf(console, "\nError - %s!\n\n", line.error.c_str());
        return 1;
    }
    if (line.picture == nullptr) {
        std::fputs(kUsage, console);
        std::fputs("Error - missing parameters!\n\n", console);
        return 1;
    }
    std::fputs("\n", console);
    int status = 1;
    try {
        status = convert_to_raw(line.picture, line.settings, console);
    } catch (const std::bad_alloc&) {
        // Every allocation the conversion needs is made before the outputs are opened; this is
        // the last line of defence, and the outputs are already gone with their owners.
        std::fputs("Error - opening bitmap failed with exception:\n\"Out of memory\"\n", console);
    }
    std::fputs("\n", console);
    return status;
}

}  // namespace quorvet
