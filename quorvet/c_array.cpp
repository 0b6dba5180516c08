/*
 * Turns a picture's bytes into C source text: it picks an array name from a file name, says why a
 * chosen name is refused, and writes the lines before the bytes, the bytes as hex, and the lines
 * after them. A caller writes a head (c_array_head or xbm_head) to the output, then passes bytes
 * through c_array_bytes in any number of calls, then calls c_array_end. Between those calls,
 * CArray carries the file, the form and how many bytes sit on the open line. In the X11 form each
 * byte goes out with its bits reversed, through a table built at compile time.
 */
#include "c_array.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

namespace quorvet {

namespace {

// Also the point at which c_array_bytes ends a line and resets CArray::on_line to 0.
constexpr unsigned kBytesPerLine = 12;

// The keywords of C23 and C++23 that a name can spell (those that begin with "_" never arise).
// clang-format off
constexpr std::string_view kKeywords[] = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
    "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
    "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
    "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
    "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
    "reinterpret_cast", "requires", "restrict", "return", "short", "signed", "sizeof", "static",
    "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
    "throw", "true", "try", "typedef", "typeid", "typename", "typeof", "typeof_unqual", "union",
    "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq"};

// Names the C library's headers (and AVR's flash header, which the C header includes) define
// as macros, types or objects: a header that includes them beside ours would not compile.
constexpr std::string_view kLibraryNames[] = {
    "main", "NULL", "EOF", "errno", "stdin", "stdout", "stderr", "assert", "offsetof", "bool",
    "true", "false", "static_assert", "alignas", "alignof", "thread_local", "noreturn",
    "complex", "imaginary", "errno_t", "size_t", "FILE", "BUFSIZ", "FILENAME_MAX", "FOPEN_MAX",
    "TMP_MAX", "L_tmpnam", "SEEK_SET", "SEEK_CUR", "SEEK_END", "EXIT_SUCCESS", "EXIT_FAILURE",
    "RAND_MAX", "MB_CUR_MAX", "MB_LEN_MAX", "CHAR_BIT", "CHAR_MIN", "CHAR_MAX", "SCHAR_MIN",
    "SCHAR_MAX", "UCHAR_MAX", "SHRT_MIN", "SHRT_MAX", "USHRT_MAX", "INT_MIN", "INT_MAX",
    "UINT_MAX", "LONG_MIN", "LONG_MAX", "ULONG_MAX", "LLONG_MIN", "LLONG_MAX", "ULLONG_MAX",
    "SIZE_MAX", "PTRDIFF_MIN", "PTRDIFF_MAX", "INTMAX_MIN", "INTMAX_MAX", "UINTMAX_MAX",
    "INTPTR_MIN", "INTPTR_MAX", "UINTPTR_MAX", "WCHAR_MIN", "WCHAR_MAX", "WINT_MIN", "WINT_MAX",
    "WEOF", "EDOM", "ERANGE", "EILSEQ", "HUGE_VAL", "INFINITY", "NAN", "I", "va_list", "va_arg",
    "va_start", "va_end", "va_copy", "setjmp", "jmp_buf", "ptrdiff_t", "max_align_t",
    "nullptr_t", "wchar_t", "wint_t", "fpos_t", "time_t", "clock_t", "CLOCKS_PER_SEC",
    "int8_t", "int16_t", "int32_t", "int64_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t",
    "intptr_t", "uintptr_t", "intmax_t", "uintmax_t", "PROGMEM", "PGM_P", "PSTR"};

// Whose NAME_WIDTH is a macro of C23's <limits.h> or <stdint.h>.
constexpr std::string_view kWidthNames[] = {
    "CHAR", "SCHAR", "UCHAR", "SHRT", "USHRT", "INT", "UINT", "LONG", "ULONG", "LLONG", "ULLONG",
    "BOOL", "INT8", "INT16", "INT32", "INT64", "UINT8", "UINT16", "UINT32", "UINT64",
    "INT_LEAST8", "INT_LEAST16", "INT_LEAST32", "INT_LEAST64", "UINT_LEAST8", "UINT_LEAST16",
    "UINT_LEAST32", "UINT_LEAST64", "INT_FAST8", "INT_FAST16", "INT_FAST32", "INT_FAST64",
    "UINT_FAST8", "UINT_FAST16", "UINT_FAST32", "UINT_FAST64", "INTPTR", "UINTPTR", "INTMAX",
    "UINTMAX", "PTRDIFF", "SIG_ATOMIC", "SIZE", "WCHAR", "WINT"};
// clang-format on

template <size_t N>
bool among(std::string_view name, const std::string_view (&names)[N]) {
    // A linear search with exact, case-sensitive matching, so "Main" passes where "main" is
    // caught.
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Why the header cannot declare `name` next to the C library, or "".
std::string clash_of(std::string_view name) {
    // The checks run in this order and the first match gives the reason; "bool" is both a keyword
    // and a library name and is reported as a keyword.
    if (among(name, kKeywords)) {
        return "is a keyword of C or C++";
    }
    if (among(name, kLibraryNames)) {
        return "is a name the C library defines";
    }
    if (among(name, kWidthNames)) {
        return "would define " + std::string(name) + "_WIDTH, a macro of the C library";
    }
    return "";
}

// Maps each byte to the byte with its eight bits in the opposite order: bit i moves to bit 7-i, so
// 0x01 becomes 0x80 and 0x06 (00000110) becomes 0x60 (01100000).
constexpr std::array<uint8_t, 256> reversed_bytes() {
    std::array<uint8_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        unsigned reversed = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            reversed |= (byte >> bit & 1u) << (7 - bit);
        }
        table[byte] = static_cast<uint8_t>(reversed);
    }
    return table;
}
constexpr std::array<uint8_t, 256> kReversed = reversed_bytes();

}  // namespace

std::string c_identifier(const std::string& stem) {
    std::string name;
    // Each non-alphanumeric byte, including each byte of a multi-byte UTF-8 character, becomes
    // "_", and a "_" is dropped when the name already ends in one; so "café 2" becomes "caf_2".
    for (char c : stem) {
        const char kept = is_ascii_alnum(c) ? c : '_';
        if (kept != '_' || name.empty() || name.back() != '_') {
            name += kept;
        }
    }
    // Prefixes make the name start with a letter: "" gives "img", "-x" (now "_x") gives "img_x",
    // and "3d" gives "img_3d".
    if (name.empty()) {
        name = "img";
    } else if (name[0] == '_') {
        name.insert(0, "img");
    } else if (is_digit(name[0])) {
        name.insert(0, "img_");
    }
    // A clashing name gets one "_" appended and is not checked again, so "int" becomes "int_" and
    // "INT" becomes "INT_".
    if (!clash_of(name).empty()) {
        name += "_";
    }
    return name;
}

std::string refused_identifier(std::string_view name) {
    // An empty name fails here, before name[0] is read in the next check.
    if (name.empty() || is_digit(name[0]) || !std::all_of(name.begin(), name.end(), [](char c) {
            return is_ascii_alnum(c) || c == '_';
        })) {
        return "is no C identifier (ASCII letters, digits and _, not a digit first)";
    }
    if (name[0] == '_' || name.find("__") != std::string_view::npos) {
        return "is reserved in C and C++ (a leading _ or a __)";
    }
    // Only a name that is a well-formed, unreserved identifier reaches the clash checks, so each
    // refusal gives a single reason.
    return clash_of(name);
}

std::string c_array_head(const std::string& identifier, const FormatRow& format, uint64_t width,
                         uint64_t height) {
    // The array is declared with this exact count, so streaming more bytes than output_bytes
    // reports would produce a header that does not compile.
    const std::string size = std::to_string(output_bytes(format, width, height));
    std::string head;
    head += "/* " + identifier + ": " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels, " + size + " bytes.\n";
    head += " * Format " + std::string(format.name) + ": " + format.description + ". */\n";
    // The guard opened here is closed by the "#endif" that c_array_end writes for the C header
    // form.
    head += "#ifndef " + identifier + "_H\n";
    head += "#define " + identifier + "_H\n\n";
    head += "#define " + identifier + "_WIDTH " + std::to_string(width) + "\n";
    head += "#define " + identifier + "_HEIGHT " + std::to_string(height) + "\n\n";
    // AVR keeps const data in RAM unless told: there the array is marked for flash, where
    // its libraries read pictures from.
    head += "#if defined(__AVR__)\n#include <avr/pgmspace.h>\n#endif\n\n";
    // Unused in a file that includes it, a static array would be a warning of its own; aligned,
    // it can be read in 16- and 32-bit words (as graphics libraries and DMA read pixels).
    head += "#if defined(__GNUC__)\n__attribute__((unused, aligned(4)))\n#endif\n";
    head += "static const unsigned char " + identifier + "[" + size + "]\n";
    // PROGMEM sits between the declarator and "=", where avr-gcc accepts the attribute; other
    // compilers see only "= {".
    head += "#if defined(__AVR__)\n    PROGMEM\n#endif\n    = {\n";
    return head;
}

std::string xbm_head(const std::string& identifier, uint64_t width, uint64_t height) {
    // No include guard and no size in the brackets: the array's length comes from the bytes that
    // follow.
    return "#define " + identifier + "_width " + std::to_string(width) + "\n#define " + identifier +
           "_height " + std::to_string(height) + "\nstatic unsigned char " + identifier +
           "_bits[] = {\n";
}

void c_array_end(CArray& array) {
    // A partly filled line has no line end yet; a full line already got one in c_array_bytes.
    if (array.on_line != 0) {
        bitmap::output_write(*array.file, "\n");
    }
    // Resetting on_line lets the same CArray start a new array with the indent at its first byte.
    bitmap::output_write(*array.file, array.form == TextForm::xbm ? "};\n" : "};\n\n#endif\n");
    array.on_line = 0;
}

void c_array_bytes(CArray& array, const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    // At most the bytes of a line and their line end per line, in pieces the buffer takes.
    constexpr size_t kPiece = 4096;
    for (size_t done = 0; done < count;) {
        const size_t piece = std::min(kPiece, count - done);
        // The first byte on a line takes 9 characters (indent and "0x..,") and each later byte 6,
        // plus a line end every 12 bytes; 7 per byte and the extra slack cover a piece that starts
        // partway through a line.
        char* text = bitmap::output_room(*array.file, piece * 7 + piece / kBytesPerLine + 8);
        char* at = text;
        const bool reverse = array.form == TextForm::xbm;
        for (size_t i = 0; i < piece; ++i) {
            // The X11 bitmap stores its first pixel in bit 0, so each byte's bit order is flipped
            // before it is formatted.
            const uint8_t byte = reverse ? kReversed[bytes[done + i]] : bytes[done + i];
            // on_line carries over between calls, so a line continues across piece and call
            // boundaries: "    0x12, 0x34," then " 0x56,".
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
        // Only the characters actually written are committed to the output, not the whole room
        // reserved.
        bitmap::output_advance(*array.file, static_cast<size_t>(at - text));
        done += piece;
    }
}

}  // namespace quorvet
