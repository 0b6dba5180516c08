// The helpers that are the same on every system: pictures, bytes and BMP files made in memory,
// and whole files read and written. test_support.cpp has the rest on Linux, test_support_win32.cpp
// on Windows.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_support.h"

namespace test_support {

namespace {

// Little-endian, the byte order of every BMP field.
void put_u16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Low half first, so 0x00010036 is written as 36 00 01 00.
void put_u32(std::string& out, uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}

}  // namespace

// Every '\n' gains a '\r' before it, even one already preceded by '\r': "a\r\n" becomes "a\r\r\n".
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

Picture random_picture(int width, int height, uint32_t seed) {
    std::mt19937 random(seed);
    Picture picture(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (Pixel& p : picture) {
        // Each pixel takes the low three bytes of one draw, so a seed always gives the same
        // picture.
        uint32_t v = static_cast<uint32_t>(random());
        p = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
    }
    return picture;
}

std::string random_bytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        // One draw per byte, keeping only its low 8 bits.
        c = static_cast<char>(random());
    }
    return bytes;
}

std::string make_bmp(int width, int height, const Picture& picture, const BmpLayout& layout) {
    const uint32_t header_size = layout.core_header ? 12 : layout.info_header_size;
    const uint32_t entry = layout.core_header ? 3 : 4;
    // Rows are padded to a multiple of four bytes: width 5 gives 15 pixel bytes and a stride of
    // 16.
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
    // 14 bytes of file header, then the info header, colour table and gap; a 40-byte header with
    // no table and no gap gives 54.
    const uint32_t offset = 14 + header_size + layout.colours * entry + layout.gap;
    std::string out = "BM";
    put_u32(out, static_cast<uint32_t>(offset + stride * static_cast<size_t>(height)));
    put_u32(out, 0);
    // A given pixel_offset is written as it is, so a test can make the header point somewhere
    // other than the pixels.
    put_u32(out, layout.pixel_offset < 0 ? offset : static_cast<uint32_t>(layout.pixel_offset));
    put_u32(out, header_size);
    if (layout.core_header) {
        put_u16(out, static_cast<uint32_t>(width));
        put_u16(out, static_cast<uint32_t>(height));
        put_u16(out, 1);
        put_u16(out, 24);
    } else {
        put_u32(out, static_cast<uint32_t>(width));
        put_u32(out, static_cast<uint32_t>(layout.top_down ? -height : height));
        put_u16(out, 1);
        put_u16(out, 24);
        put_u32(out, 0);
        put_u32(out, static_cast<uint32_t>(stride * static_cast<size_t>(height)));
        put_u32(out, 2835);
        put_u32(out, 2835);
        put_u32(out, layout.colours);
        put_u32(out, 0);
        // Info headers longer than 40 bytes are zero-filled; info_header_size must therefore be at
        // least 40.
        out.append(header_size - 40, '\0');
    }
    for (uint32_t i = 0; i < layout.colours; ++i) {
        // Entry i is filled with the byte i, so each table entry differs from the others.
        out.append(entry, static_cast<char>(i));
    }
    out.append(layout.gap, '\xAA');
    for (int i = 0; i < height; ++i) {
        // A bottom-up file stores the picture's last row first.
        int row = layout.top_down ? i : height - 1 - i;
        size_t start = out.size();
        for (int x = 0; x < width; ++x) {
            const Pixel& p = picture[static_cast<size_t>(row) * static_cast<size_t>(width) +
                                     static_cast<size_t>(x)];
            out.push_back(static_cast<char>(p.blue));
            out.push_back(static_cast<char>(p.green));
            out.push_back(static_cast<char>(p.red));
        }
        // Pads the row with zeros out to stride.
        out.append(stride - (out.size() - start), '\0');
    }
    return out;
}

// The file size and pixel offset both say 54, as though no pixels followed; height is written as
// given, so a negative one means top-down.
std::string make_bmp_header(int32_t width, int32_t height, uint16_t bits, uint32_t compression,
                            uint16_t planes, uint32_t colours_used) {
    std::string out = "BM";
    put_u32(out, 54);
    put_u32(out, 0);
    put_u32(out, 54);
    put_u32(out, 40);
    put_u32(out, static_cast<uint32_t>(width));
    put_u32(out, static_cast<uint32_t>(height));
    put_u16(out, planes);
    put_u16(out, bits);
    put_u32(out, compression);
    // Image size and both resolutions, all zero.
    out.append(12, '\0');
    put_u32(out, colours_used);
    put_u32(out, 0);
    return out;
}

std::vector<std::string> run_through(std::vector<std::string> wrapper,
                                     const std::vector<std::string>& run) {
    wrapper.insert(wrapper.end(), run.begin(), run.end());
    return wrapper;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Checked after the write, so a file that cannot be opened and a failed write both throw.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    // A file that cannot be opened reads as empty instead of throwing.
    content << in.rdbuf();
    return content.str();
}

// The names in a folder, files and folders alike, in order.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorted, since a directory's listing order is not defined.
    std::sort(names.begin(), names.end());
    return names;
}

// Every file below `top`, as paths from it, in order.
std::vector<std::string> files_below(const std::string& top) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
        if (!entry.is_directory()) {
            // Paths are relative to top: top/a/b.txt gives a/b.txt. Folders are left out, but the
            // files inside them are listed.
            files.push_back(std::filesystem::relative(entry.path(), top).string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace test_support
