#include "pelvane.h"

#include <strings.h>

#include <array>
#include <iterator>
#include <new>
#include <span>
#include <vector>

#include "bitmap.h"
#include "command_line.h"
#include "decimal_argument.h"
#include "memory_file.h"
#include "palette.h"
#include "rom_package.h"
#include "verilog_module.h"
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
    "  --verilog  a Verilog module, .v, and beside it the .mem it loads: block RAM read on a\n"
    "         clock, the word of col and row one clock later, 0 outside the picture\n"
    "A word is one pixel, the 16 bits of pix_r & pix_g & pix_b with -rgb, else the bit of\n"
    "pixels; the word of the pixel at col and row is at address row * width + col.\n"
    "  --packed   (with --mem, --mif, --coe, --verilog) a word holds only the bits that `bits`\n"
    "             leaves, red highest: 12 bits with -rgb 4, 15 with -rgb 5\n"
    "  --palette  (with --rom, --mem, --mif, --coe, --verilog) the picture's colours, at most\n"
    "             256, become a palette, and each pixel the index of its colour: the fewest bits\n"
    "             that hold them; memory files put the colours in .palette.mem (.mif, .coe)\n"
    "\n"
    "Options stand anywhere on the line, before, between or after the picture, -rgb and bits,\n"
    "which keep their places counted without them; each is spelled exactly so and given at most\n"
    "once. An argument that begins with \"--\" and is no option is refused after the picture; as\n"
    "the first argument it is the picture's path (give a picture named --help as ./--help).\n";

// What a run writes: the branch package, the ROM package, a memory file, or a Verilog module
// with its memory file.
enum class OutputForm {
    branches,
    rom,
    memory_file,
    verilog,
};

constexpr unsigned form_bit(OutputForm form) {
    return 1u << static_cast<unsigned>(form);
}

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
    {{.name = "--verilog", .clash = kChoosesOutput}, OutputForm::verilog, MemoryFormat::mem},
};

// Options that change how a form holds the pixels, each with the forms it goes with.
struct ShapeOption {
    startup::OptionForm option;
    unsigned forms;       // form_bit of each
    const char* refusal;  // the message when the run's form is none of them
};

constexpr ShapeOption kShapeOptions[] = {
    {{.name = "--packed"},
     form_bit(OutputForm::memory_file) | form_bit(OutputForm::verilog),
     "Error - --packed goes with --mem, --mif, --coe or --verilog only!\n\n"},
    {{.name = "--palette"},
     form_bit(OutputForm::rom) | form_bit(OutputForm::memory_file) | form_bit(OutputForm::verilog),
     "Error - --palette goes with --rom, --mem, --mif, --coe or --verilog only!\n\n"},
};
constexpr size_t kPacked = 0;
constexpr size_t kPalette = 1;

constexpr size_t kOptionCount = std::size(kFormOptions) + std::size(kShapeOptions);

constexpr std::array<startup::OptionForm, kOptionCount> option_forms() {
    std::array<startup::OptionForm, kOptionCount> forms;
    for (size_t i = 0; i < std::size(kFormOptions); ++i) {
        forms[i] = kFormOptions[i].option;
    }
    for (size_t i = 0; i < std::size(kShapeOptions); ++i) {
        forms[std::size(kFormOptions) + i] = kShapeOptions[i].option;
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

// What the options ask for.
struct Choice {
    const FormOption* form = nullptr;  // null: the branch package
    bool packed = false;
    bool palette = false;
};

OutputForm form_of(const Choice& choice) {
    return choice.form == nullptr ? OutputForm::branches : choice.form->form;
}

// Reads the options of a line without faults; returns the refusal of a shape option given with a
// form it does not go with, or null.
const char* read_choice(const startup::ReadLine& line, Choice& choice) {
    bool shapes[std::size(kShapeOptions)] = {};
    for (const startup::GivenOption& option : line.options) {
        if (option.form < std::size(kFormOptions)) {
            choice.form = &kFormOptions[option.form];
        } else {
            shapes[option.form - std::size(kFormOptions)] = true;
        }
    }
    for (size_t i = 0; i < std::size(kShapeOptions); ++i) {
        if (shapes[i] && (kShapeOptions[i].forms & form_bit(form_of(choice))) == 0) {
            return kShapeOptions[i].refusal;
        }
    }
    choice.packed = shapes[kPacked];
    choice.palette = shapes[kPalette];
    return nullptr;
}

// The failure to report of outputs finished together: the one that failed, not those withdrawn
// because of it.
bitmap::OutputFailure failure_of(std::span<bitmap::OutputFile* const> outputs) {
    for (const bitmap::OutputFile* out : outputs) {
        if (out->failure != bitmap::OutputFailure::none &&
            out->failure != bitmap::OutputFailure::withdrawn) {
            return out->failure;
        }
    }
    return bitmap::OutputFailure::write;
}

// The picture's path, -rgb and bits are the positional arguments, in that order.
int convert(const startup::ReadLine& line, std::FILE* console) {
    if (line.fault != startup::LineFault::none) {
        return fail(console, ("Error - " + line.error + "!\n\n").c_str());
    }
    Choice choice;
    if (const char* refusal = read_choice(line, choice)) {
        return fail(console, refusal);
    }
    const OutputForm form = form_of(choice);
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
    // The ROM package, the memory files and the Verilog module read the rows once from the top;
    // the branch package reads the picture once for each channel, and a palette is gathered in
    // a pass of its own before the words are written: those two hold it.
    bitmap::LoadOptions load_options;
    load_options.rows_once_from_top = form != OutputForm::branches && !choice.palette;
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
    const WordRule rule = {colour_mode, bits, choice.packed};
    Palette palette;
    if (choice.palette) {
        try {
            palette = collect_palette(*picture, word_tables(rule));
        } catch (const bitmap::BitmapError& error) {
            return fail_with_bitmap_error(console, "opening image", error);
        }
        if (palette.colours.size() > kMostColours) {
            return fail(console, ("Error - " + std::to_string(palette.colours.size()) +
                                  " colours: --palette takes at most 256!\n\n")
                                     .c_str());
        }
    }
    const Palette* indexed = choice.palette ? &palette : nullptr;

    // The files of the run: the package, a memory file, or a Verilog module; then a palette's
    // memory file, or the Verilog module's memory file.
    OutputNames names = derive_output_names(source_path);
    std::string second_path;
    if (form == OutputForm::memory_file) {
        const char* extension = memory_file_extension(choice.form->memory_format);
        names.path = bitmap::output_name(source_path, extension).path;
        if (indexed != nullptr) {
            second_path =
                bitmap::output_name(source_path, std::string(".palette") + extension).path;
        }
    } else if (form == OutputForm::verilog) {
        names.path = bitmap::output_name(source_path, ".v").path;
        second_path = bitmap::output_name(source_path, ".mem").path;
    }
    bitmap::OutputFile out, second;
    std::vector<bitmap::OutputFile*> outputs = {&out};
    if (!second_path.empty()) {
        outputs.push_back(&second);
    }
    const bitmap::platform::FileIdentity source = bitmap::bitmap_source_identity(*picture);
    if (!bitmap::output_open(out, names.path, bitmap::OutputMode::text, source) ||
        (!second_path.empty() &&
         !bitmap::output_open(second, second_path, bitmap::OutputMode::text, source))) {
        return fail(console, "Error - creating destination file failed!\n\n");
    }
    try {
        const PackageRequest request = {
            source_path, names.package_name, picture.get(), colour_mode, bits, indexed};
        const MemoryFileRequest memory = {
            source_path, picture.get(),
            choice.form != nullptr ? choice.form->memory_format : MemoryFormat::mem, rule, indexed};
        switch (form) {
            case OutputForm::branches:
                write_vhdl_package(out, request);
                break;
            case OutputForm::rom:
                write_rom_package(out, request);
                break;
            case OutputForm::memory_file:
                write_memory_file(out, memory);
                if (indexed != nullptr) {
                    write_palette_file(second, memory, word_width(rule));
                }
                break;
            case OutputForm::verilog: {
                // The module is named as the package is, after the picture's file name.
                const std::string stem = bitmap::output_name(source_path, ".mem").stem;
                write_verilog_module(out, {source_path, verilog_identifier(stem), stem + ".mem",
                                           picture.get(), word_width(rule), indexed});
                write_memory_file(second, memory);
                break;
            }
        }
        if (!out.failed) {
            bitmap::bitmap_read_to_end(*picture);
        }
    } catch (const bitmap::BitmapError& error) {
        // The source could no longer be read; the partial outputs go with the run.
        return fail_with_bitmap_error(console, "opening image", error);
    }
    if (!bitmap::output_finish_all(outputs)) {
        return fail(console, failure_of(outputs) == bitmap::OutputFailure::attributes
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
