#include "memory_file.h"

#include <algorithm>
#include <cstring>

#include "decimal.h"
#include "vhdl_package.h"

namespace pelvane {

namespace {

struct FileShape {
    std::string comment;  // the header comment's text, made safe for a comment line
    uint64_t depth;       // words
    int width;            // bits a word
};

std::string no_header(const FileShape&) {
    return "";
}

// A "%" opens a comment in a .mif, which a strict reader runs to the next "%": none may stand in
// the comment line.
std::string mif_header(const FileShape& shape) {
    std::string comment = shape.comment;
    std::replace(comment.begin(), comment.end(), '%', '?');
    return "-- " + comment + "WIDTH=" + std::to_string(shape.width) +
           ";\nDEPTH=" + std::to_string(shape.depth) +
           ";\nADDRESS_RADIX=UNS;\nDATA_RADIX=" + (shape.width == 1 ? "BIN" : "HEX") +
           ";\nCONTENT BEGIN\n";
}

std::string coe_header(const FileShape& shape) {
    return "; " + shape.comment + "memory_initialization_radix=" + (shape.width == 1 ? "2" : "16") +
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

// The lines of a file's words, written a batch at a time: how each line looks, and the address
// of the next word.
struct WordLines {
    WordLine line;
    int width;      // bits a word
    uint64_t last;  // the file's last address
    uint64_t address = 0;
};

// Writes the lines of `count` words (at most kWordBatch), the first at `lines.address`, which it
// moves past them.
void write_word_lines(bitmap::OutputFile& out, WordLines& lines, const uint16_t* words,
                      size_t count) {
    // Held in locals: the stores through `p` may alias anything the loop would read from memory.
    const bool numbered = lines.line.numbered;
    const int width = lines.width;
    const size_t after_size = lines.line.after_size;
    const uint64_t last = lines.last;
    char after[2], last_after[2];
    std::memcpy(after, lines.line.after, 2);
    std::memcpy(last_after, lines.line.last_after, 2);
    uint64_t address = lines.address;
    char* const start = bitmap::output_room(out, count * kLongestWordLine);
    char* p = start;
    for (size_t i = 0; i < count; ++i, ++address) {
        if (numbered) {
            p += put_decimal(p, address);
            std::memcpy(p, " : ", 3);
            p += 3;
        }
        p += put_word_digits(p, words[i], width);
        std::memcpy(p, address == last ? last_after : after, 2);
        p += after_size;
    }
    lines.address = address;
    bitmap::output_advance(out, static_cast<size_t>(p - start));
}

}  // namespace

const char* memory_file_extension(MemoryFormat format) {
    return format_row(format).extension;
}

void write_memory_file(bitmap::OutputFile& out, const MemoryFileRequest& request) {
    const FormatRow& format = format_row(request.format);
    bitmap::Bitmap& picture = *request.picture;
    const int32_t width = bitmap::bitmap_width(picture);
    const int32_t height = bitmap::bitmap_height(picture);
    const size_t columns = static_cast<size_t>(std::max(width, 0));
    const PixelRule rule = {word_tables(request.rule), request.palette};
    FileShape shape = {
        comment_safe(request.source_path) + ": " + std::to_string(width) + " x " +
            std::to_string(height) + " pixels, address = row * " + std::to_string(width) + " + col",
        uint64_t{columns} * static_cast<uint64_t>(std::max(height, 0)),
        request.palette != nullptr ? index_width(*request.palette) : word_width(request.rule)};
    shape.comment += request.palette != nullptr ? ", words are palette indices\n" : "\n";
    bitmap::output_write(out, format.header(shape));
    WordLines lines = {format.line, shape.width, shape.depth - 1};
    uint16_t words[kWordBatch];
    for (int32_t row = 0; row < height && !out.failed; ++row) {
        for (size_t first = 0; first < columns; first += kWordBatch) {
            const size_t count = std::min(kWordBatch, columns - first);
            row_values(picture, row, first, count, rule, words);
            write_word_lines(out, lines, words, count);
        }
    }
    bitmap::output_write(out, format.footer, std::strlen(format.footer));
}

void write_palette_file(bitmap::OutputFile& out, const MemoryFileRequest& request, int width) {
    const FormatRow& format = format_row(request.format);
    const std::vector<uint16_t>& colours = request.palette->colours;
    const FileShape shape = {comment_safe(request.source_path) + ": palette of " +
                                 std::to_string(colours.size()) + " colours, address = index\n",
                             colours.size(), width};
    bitmap::output_write(out, format.header(shape));
    WordLines lines = {format.line, width, shape.depth - 1};
    for (size_t first = 0; first < colours.size(); first += kWordBatch) {
        write_word_lines(out, lines, colours.data() + first,
                         std::min(kWordBatch, colours.size() - first));
    }
    bitmap::output_write(out, format.footer, std::strlen(format.footer));
}

}  // namespace pelvane
