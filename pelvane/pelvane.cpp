#include "pelvane.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "bitmap.h"
#include "decimal_argument.h"
#include "memory_file.h"
#include "rom_package.h"
#include "vhdl_package.h"

namespace pelvane {

namespace {

constexpr const char* kUsage = "usage: pelvane.exe source_path.bmp [-rgb [bits]]\n\n";

void print_banner(std::FILE* console) {
    std::fprintf(console, "BMP to VHDL converter by Orvandel, %s, V1.10, 2012.05.13\n",
                 kContactAddress);
}

// What --help prints after the usage line.
constexpr const char* kAbout =
    "Writes the 24-bit BMP picture as a VHDL package beside it, named after it with the\n"
    "extension .vhd, whose functions give the pixel at a column and row: pixels, '1' where the\n"
    "pixel's blue byte is 0; or with -rgb (any case) pix_r, pix_g and pix_b, 5, 6 and 5 bits\n"
    "made of the top `bits` bits (1 to 8, default 8) of each colour byte. GHDL analyses the\n"
    "packages with -fsynopsys. Give a picture named --help as ./--help.\n"
    "\n"
    "One of these words before the picture writes one other file in place of that package:\n"
    "  --rom  the same package, its pixels in a constant array that synthesis makes a ROM of\n"
    "         (block RAM when the caller registers the result); with -rgb also pix_rgb, the\n"
    "         16-bit word pix_r & pix_g & pix_b\n"
    "  --mem  the words alone, one a line, in .mem (Verilog $readmemh, VHDL textio)\n"
    "  --mif  a Memory Initialization File, .mif (Intel memory IP)\n"
    "  --coe  a coefficient file, .coe (Xilinx block-memory IP)\n"
    "A word is one pixel, the 16 bits of pix_r & pix_g & pix_b with -rgb, else the bit of\n"
    "pixels; the word of the pixel at col and row is at address row * width + col.\n";

// What a run writes: the branch package, the ROM package, or a memory file.
enum class OutputForm {
    branches,
    rom,
    memory_file,
};

struct FormOption {
    const char* word;  // the first argument that asks for it, spelled exactly so
    OutputForm form;
    MemoryFormat memory_format;
};

constexpr FormOption kFormOptions[] = {
    {"--rom", OutputForm::rom, MemoryFormat::mem},
    {"--mem", OutputForm::memory_file, MemoryFormat::mem},
    {"--mif", OutputForm::memory_file, MemoryFormat::mif},
    {"--coe", OutputForm::memory_file, MemoryFormat::coe},
};

const FormOption* form_option(const char* word) {
    for (const FormOption& option : kFormOptions) {
        if (std::strcmp(word, option.word) == 0) {
            return &option;
        }
    }
    return nullptr;
}

int fail(std::FILE* console, const char* message) {
    std::fputs(kUsage, console);
    std::fputs(message, console);
    return 1;
}

int fail_with_bitmap_error(std::FILE* console, const char* what, const bitmap::BitmapError& error) {
    std::fputs(kUsage, console);
    std::fprintf(console, "Error - %s failed with exception:\n\"%s\"\n\n", what,
                 error.message.c_str());
    return 1;
}

}  // namespace

int parse_decimal(const char* text) {
    int32_t value = 0;
    return startup::parse_decimal(text, &value) ? value : 0;
}

int parse_bits(const char* text) {
    int bits = parse_decimal(text);
    return bits < 1 ? 1 : bits > 8 ? 8 : bits;
}

OutputNames derive_output_names(const std::string& source_path, bitmap::PathRules rules) {
    bitmap::OutputName name = bitmap::output_name(source_path, ".vhd", rules);
    return {name.path, package_identifier(name.stem)};
}

namespace {

int convert(int argc, const char* const argv[], std::FILE* console) {
    // An option is only ever the first argument; the picture and its -rgb follow it.
    const FormOption* option = argc >= 2 ? form_option(argv[1]) : nullptr;
    if (option != nullptr) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        return fail(console, "Error - missing parameter!\n\n");
    }
    const std::string source_path = argv[1];
    const bool colour_mode = argc >= 3 && strcasecmp(argv[2], "-rgb") == 0;
    const int bits = argc >= 4 ? parse_bits(argv[3]) : 8;

    bitmap::BitmapPtr picture;
    try {
        picture = bitmap::bitmap_create();
    } catch (const bitmap::BitmapError& error) {
        return fail_with_bitmap_error(console, "creating TBitmap", error);
    }
    // The ROM package and the memory files read the rows once from the top; the branch package
    // reads the picture once for each channel, and holds it.
    bitmap::LoadOptions load_options;
    load_options.rows_once_from_top = option != nullptr;
    try {
        bitmap::bitmap_load_from_file(*picture, source_path, load_options);
    } catch (const bitmap::BitmapError& error) {
        return fail_with_bitmap_error(console, "opening image", error);
    }
    // From here on the picture is released by its owner when the run ends, after the message of
    // a failure, and before "done" on success.
    if (bitmap::bitmap_pixel_format(*picture) != bitmap::PixelFormat::bits24) {
        return fail(console, "Error - invalid format, image must be 24-bit raster!\n\n");
    }
    OutputNames names = derive_output_names(source_path);
    if (option != nullptr && option->form == OutputForm::memory_file) {
        names.path =
            bitmap::output_name(source_path, memory_file_extension(option->memory_format)).path;
    }

    bitmap::OutputFile out;
    if (!bitmap::output_open(out, names.path, bitmap::OutputMode::text,
                             bitmap::bitmap_source_identity(*picture))) {
        return fail(console, "Error - creating destination file failed!\n\n");
    }
    try {
        const PackageRequest request = {source_path, names.package_name, picture.get(), colour_mode,
                                        bits};
        if (option == nullptr) {
            write_vhdl_package(out, request);
        } else if (option->form == OutputForm::rom) {
            write_rom_package(out, request);
        } else {
            write_memory_file(
                out, {source_path, picture.get(), option->memory_format, {colour_mode, bits}});
        }
        if (!out.failed) {
            bitmap::bitmap_read_to_end(*picture);
        }
    } catch (const bitmap::BitmapError& error) {
        // The source could no longer be read; the partial output goes with the run.
        return fail_with_bitmap_error(console, "opening image", error);
    }
    if (!bitmap::output_finish(out)) {
        return fail(console, out.failure == bitmap::OutputFailure::attributes
                                 ? "Error - can't keep the attributes of destination file!\n\n"
                                 : "Error - writing destination file failed!\n\n");
    }
    picture.reset();
    std::fputs("\ndone ...\n", console);
    return 0;
}

}  // namespace

int run_pelvane(int argc, const char* const argv[], std::FILE* console) {
    print_banner(console);
    // Only a first argument spelled exactly so asks for these; the banner is the version.
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, console);
        std::fputs(kAbout, console);
        return 0;
    }
    try {
        return convert(argc, argv, console);
    } catch (const std::bad_alloc&) {
        // Every allocation the run needs is made before the output is opened; this is the last
        // line of defence, and the output is already gone with its owner.
        return fail_with_bitmap_error(console, "opening image", {"Out of memory"});
    }
}

}  // namespace pelvane
