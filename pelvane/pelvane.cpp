#include "pelvane.h"

#include <strings.h>

#include <array>
#include <iterator>
#include <new>
#include <vector>

#include "bitmap.h"
#include "command_line.h"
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
    "Reads a 24-bit BMP picture (any header version, bottom-up or top-down) or a PNG picture\n"
    "(any colour type and depth; transparency drawn over black, 16-bit samples cut to their\n"
    "high byte) and writes it as a VHDL package beside it, named after it with the extension\n"
    ".vhd, whose functions give the pixel at a column and row: pixels, '1' where the pixel's\n"
    "blue byte is 0; or with -rgb (any case) pix_r, pix_g and pix_b, 5, 6 and 5 bits made of\n"
    "the top `bits` bits (1 to 8, default 8) of each colour byte. GHDL analyses the packages\n"
    "with -fsynopsys.\n"
    "\n"
    "One of these options writes one other file in place of that package:\n"
    "  --rom  the same package, its pixels in a constant array that synthesis makes a ROM of\n"
    "         (block RAM when the caller registers the result); with -rgb also pix_rgb, the\n"
    "         16-bit word pix_r & pix_g & pix_b\n"
    "  --mem  the words alone, one a line, in .mem (Verilog $readmemh, VHDL textio)\n"
    "  --mif  a Memory Initialization File, .mif (Intel memory IP)\n"
    "  --coe  a coefficient file, .coe (Xilinx block-memory IP)\n"
    "A word is one pixel, the 16 bits of pix_r & pix_g & pix_b with -rgb, else the bit of\n"
    "pixels; the word of the pixel at col and row is at address row * width + col.\n"
    "\n"
    "Options stand anywhere on the line, before, between or after the picture, -rgb and bits,\n"
    "which keep their places counted without them; each is spelled exactly so and given at most\n"
    "once. An argument that begins with \"--\" and is no option is refused after the picture; as\n"
    "the first argument it is the picture's path (give a picture named --help as ./--help).\n";

// What a run writes: the branch package, the ROM package, or a memory file.
enum class OutputForm {
    branches,
    rom,
    memory_file,
};

struct FormOption {
    startup::OptionForm option;
    OutputForm form;
    MemoryFormat memory_format;
};

// Each chooses the output, so any two of them exclude each other.
constexpr const char* kChoosesOutput = "choose the output";

constexpr FormOption kFormOptions[] = {
    {{.name = "--rom", .clash = kChoosesOutput}, OutputForm::rom, MemoryFormat::mem},
    {{.name = "--mem", .clash = kChoosesOutput}, OutputForm::memory_file, MemoryFormat::mem},
    {{.name = "--mif", .clash = kChoosesOutput}, OutputForm::memory_file, MemoryFormat::mif},
    {{.name = "--coe", .clash = kChoosesOutput}, OutputForm::memory_file, MemoryFormat::coe},
};

constexpr std::array<startup::OptionForm, std::size(kFormOptions)> option_forms() {
    std::array<startup::OptionForm, std::size(kFormOptions)> forms;
    for (size_t i = 0; i < forms.size(); ++i) {
        forms[i] = kFormOptions[i].option;
    }
    return forms;
}

constexpr auto kOptionForms = option_forms();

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

// The picture's path, -rgb and bits are the positional arguments, in that order.
int convert(const startup::ReadLine& line, std::FILE* console) {
    if (line.fault != startup::LineFault::none) {
        return fail(console, ("Error - " + line.error + "!\n\n").c_str());
    }
    const FormOption* option =
        line.options.empty() ? nullptr : &kFormOptions[line.options.front().form];
    const std::vector<const char*>& positionals = line.positionals;
    if (positionals.empty()) {
        return fail(console, "Error - missing parameter!\n\n");
    }
    const std::string source_path = positionals[0];
    const bool colour_mode = positionals.size() >= 2 && strcasecmp(positionals[1], "-rgb") == 0;
    const int bits = positionals.size() >= 3 ? parse_bits(positionals[2]) : 8;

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
    const startup::ReadLine line = startup::read_command_line(argc, argv, kOptionForms);
    // Wherever they stand, these answer alone; the banner is the version.
    if (line.help) {
        std::fputs(kUsage, console);
        std::fputs(kAbout, console);
        return 0;
    }
    if (line.version) {
        return 0;
    }
    try {
        return convert(line, console);
    } catch (const std::bad_alloc&) {
        // Every allocation the run needs is made before the output is opened; this is the last
        // line of defence, and the output is already gone with its owner.
        return fail_with_bitmap_error(console, "opening image", {"Out of memory"});
    }
}

}  // namespace pelvane
