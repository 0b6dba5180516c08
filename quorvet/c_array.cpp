#include "c_array.h"

#include <algorithm>
#include <cstring>

namespace quorvet {

namespace {

constexpr unsigned kBytesPerLine = 12;

// Names a header cannot declare in C or in C++.
// clang-format off
constexpr const char* kKeywords[] = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
    "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
    "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
    "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
    "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
    "reinterpret_cast", "requires", "restrict", "return", "short", "signed", "sizeof", "static",
    "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
    "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq", "main"};
// clang-format on

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string c_identifier(const std::string& stem) {
    std::string name = stem;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !is_ascii_alnum(c); }, '_');
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
        name.insert(0, "_");
    }
    for (const char* keyword : kKeywords) {
        if (name == keyword) {
            name += "_";
        }
    }
    return name;
}

std::string c_array_head(const std::string& identifier, const FormatRow& format, uint64_t width,
                         uint64_t height) {
    const std::string size = std::to_string(output_bytes(format, width, height));
    std::string head;
    head += "/* " + identifier + ": " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels, " + size + " bytes.\n";
    head += " * Format " + std::string(format.name) + ": " + format.description + ". */\n";
    head += "#ifndef " + identifier + "_H\n";
    head += "#define " + identifier + "_H\n\n";
    head += "#define " + identifier + "_WIDTH " + std::to_string(width) + "\n";
    head += "#define " + identifier + "_HEIGHT " + std::to_string(height) + "\n\n";
    // Unused in a file that includes it, a static array would be a warning of its own.
    head += "#if defined(__GNUC__)\n__attribute__((unused))\n#endif\n";
    head += "static const unsigned char " + identifier + "[" + size + "] = {\n";
    return head;
}

void c_array_end(CArray& array) {
    bitmap::output_write(*array.file, array.on_line == 0 ? "};\n\n#endif\n" : "\n};\n\n#endif\n");
    array.on_line = 0;
}

void c_array_bytes(CArray& array, const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    // At most the bytes of a line and their line end per line, in pieces the buffer takes.
    constexpr size_t kPiece = 4096;
    for (size_t done = 0; done < count;) {
        const size_t piece = std::min(kPiece, count - done);
        char* text = bitmap::output_room(*array.file, piece * 7 + piece / kBytesPerLine + 8);
        char* at = text;
        for (size_t i = 0; i < piece; ++i) {
            const uint8_t byte = bytes[done + i];
            if (array.on_line == 0) {
                std::memcpy(at, "    ", 4);
                at += 4;
            } else {
                *at++ = ' ';
            }
            at[0] = '0';
            at[1] = 'x';
            at[2] = kDigits[byte >> 4];
            at[3] = kDigits[byte & 15];
            at[4] = ',';
            at += 5;
            if (++array.on_line == kBytesPerLine) {
                *at++ = '\n';
                array.on_line = 0;
            }
        }
        bitmap::output_advance(*array.file, static_cast<size_t>(at - text));
        done += piece;
    }
}

}  // namespace quorvet
