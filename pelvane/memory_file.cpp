#include "memory_file.h"

#include <algorithm>
#include <cstring>

#include "decimal.h"
#include "vhdl_package.h"

namespace pelvane {

namespace {

struct FileShape {
    std::string path;  // the source path, made safe for a comment line
    int32_t width, height;
    bool colour_mode;
};

std::string address_rule(const FileShape& shape) {
    const std::string width = std::to_string(shape.width);
    return shape.path + ": " + width + " x " + std::to_string(shape.height) +
           " pixels, address = row * " + width + " + col\n";
}

std::string no_header(const FileShape&) {
    return "";
}

std::string mif_header(const FileShape& shape) {
    return "-- " + address_rule(shape) + "WIDTH=" + (shape.colour_mode ? "16" : "1") +
           ";\nDEPTH=" + std::to_string(int64_t{shape.width} * shape.height) +
           ";\nADDRESS_RADIX=UNS;\nDATA_RADIX=" + (shape.colour_mode ? "HEX" : "BIN") +
           ";\nCONTENT BEGIN\n";
}

std::string coe_header(const FileShape& shape) {
    return "; " + address_rule(shape) +
           "memory_initialization_radix=" + (shape.colour_mode ? "16" : "2") +
           ";\nmemory_initialization_vector=\n";
}

// What surrounds a word on its line: its address first ("12 : ") or nothing, then what follows
// its digits, which may differ for the file's last word. Each piece is at most two characters,
// copied whole: a fixed-size copy costs a few moves, where one of a variable size is a call.
struct WordLine {
    bool numbered;
    char after[2];
    uint8_t after_size;
    char last_after[2];
};

struct FormatRow {
    MemoryFormat format;
    const char* extension;
    std::string (*header)(const FileShape&);
    WordLine line;
    const char* footer;
};

constexpr FormatRow kFormats[] = {
    {MemoryFormat::mem, ".mem", no_header, {false, {'\n', 0}, 1, {'\n', 0}}, ""},
    {MemoryFormat::mif, ".mif", mif_header, {true, {';', '\n'}, 2, {';', '\n'}}, "END;\n"},
    {MemoryFormat::coe, ".coe", coe_header, {false, {',', '\n'}, 2, {';', '\n'}}, ""},
};

const FormatRow& format_row(MemoryFormat format) {
    for (const FormatRow& row : kFormats) {
        if (row.format == format) {
            return row;
        }
    }
    return kFormats[0];
}

// The longest word line: a 20-digit address, " : ", four digits and ";\n".
constexpr size_t kLongestWordLine = 32;
static_assert(kWordBatch * kLongestWordLine <= bitmap::kOutputRoomBytes);

}  // namespace

const char* memory_file_extension(MemoryFormat format) {
    return format_row(format).extension;
}

void write_memory_file(bitmap::OutputFile& out, const MemoryFileRequest& request) {
    const FormatRow& format = format_row(request.format);
    bitmap::Bitmap& picture = *request.picture;
    const FileShape shape = {comment_safe(request.source_path), bitmap::bitmap_width(picture),
                             bitmap::bitmap_height(picture), request.rule.colour_mode};
    bitmap::output_write(out, format.header(shape));
    const size_t width = static_cast<size_t>(std::max(shape.width, 0));
    uint64_t address = 0;
    const uint64_t last = uint64_t{width} * static_cast<uint64_t>(std::max(shape.height, 0)) - 1;
    // Held in locals: the stores through `p` may alias anything the loop would read from memory.
    const bool numbered = format.line.numbered;
    const bool colour_mode = shape.colour_mode;
    const size_t after_size = format.line.after_size;
    char after[2], last_after[2];
    std::memcpy(after, format.line.after, 2);
    std::memcpy(last_after, format.line.last_after, 2);
    uint16_t words[kWordBatch];
    for (int32_t row = 0; row < shape.height && !out.failed; ++row) {
        for (size_t first = 0; first < width; first += kWordBatch) {
            const size_t count = std::min(kWordBatch, width - first);
            row_words(picture, row, first, count, request.rule, words);
            char* const start = bitmap::output_room(out, count * kLongestWordLine);
            char* p = start;
            for (size_t i = 0; i < count; ++i, ++address) {
                if (numbered) {
                    p += put_decimal(p, address);
                    std::memcpy(p, " : ", 3);
                    p += 3;
                }
                p += put_word_digits(p, words[i], colour_mode);
                std::memcpy(p, address == last ? last_after : after, 2);
                p += after_size;
            }
            bitmap::output_advance(out, static_cast<size_t>(p - start));
        }
    }
    bitmap::output_write(out, format.footer, std::strlen(format.footer));
}

}  // namespace pelvane
