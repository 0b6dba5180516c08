// PNG pictures through the loader, in this process: the PngSuite against the pictures its stored
// samples make (tests/png_expected.py writes them as 24-bit BMPs before these tests run), its
// damaged files, every truncation of sound files, and single faults in small files built here.
// The same tests run on Linux, under Wine and under qemu-user, so the platforms are held to the
// same bytes and the same messages.
#include "png.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "bitmap.h"
#include "png_fixture.h"
#include "test_support.h"

using namespace test_support;
using namespace png_fixture;
using bitmap::PixelFormat;

namespace {

const std::string kTruncated = "PNG image is not valid: the file ends before its last chunk";
const std::string kBadCrc = "PNG image is not valid: a chunk's CRC does not match its bytes";
const std::string kBadHeader =
    "PNG image is not valid: its header chunk is missing or holds a value PNG does not allow";
const std::string kBadChunks =
    "PNG image is not valid: a critical chunk is missing, repeated, out of place or of the "
    "wrong size";
const std::string kBadData = "PNG image is not valid: its compressed image data is damaged";
const std::string kBadIndex = "PNG image is not valid: a pixel names a colour its palette lacks";

struct Loaded {
    bool ok = false;
    std::string error;
    bitmap::BitmapPtr picture;
};

Loaded load_file(const std::string& path) {
    Loaded result;
    result.picture = bitmap::bitmap_create();
    try {
        bitmap::bitmap_load_from_file(*result.picture, path);
        result.ok = true;
    } catch (const bitmap::BitmapError& error) {
        result.error = error.message;
    }
    return result;
}

Loaded load_memory(const std::string& bytes, const bitmap::LoadOptions& options = {}) {
    Loaded result;
    result.picture = bitmap::bitmap_create();
    try {
        bitmap::bitmap_load_from_memory(
            *result.picture, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), options);
        result.ok = true;
    } catch (const bitmap::BitmapError& error) {
        result.error = error.message;
    }
    return result;
}

bitmap::LoadOptions once_from_top() {
    bitmap::LoadOptions options;
    options.rows_once_from_top = true;
    return options;
}

// The 24-bit pixels of a loaded picture, top row first, without the rows' padding.
std::string pixels_of(bitmap::Bitmap& picture) {
    std::string bytes;
    const size_t row_bytes = 3 * static_cast<size_t>(bitmap::bitmap_width(picture));
    for (int32_t row = 0; row < bitmap::bitmap_height(picture); ++row) {
        for (size_t first = 0; first < row_bytes; first += bitmap::kRowPieceBytes) {
            const size_t count = std::min(bitmap::kRowPieceBytes, row_bytes - first);
            bytes.append(
                reinterpret_cast<const char*>(bitmap::bitmap_row_bytes(picture, row, first, count)),
                count);
        }
    }
    return bytes;
}

// A picture read as a tool reads it once from the top: loaded, every row asked for in order, and
// the rest of the file checked; `pixels` holds the rows, `error` the first fault.
struct Streamed {
    std::string error;
    std::string pixels;
};

Streamed stream_memory(const std::string& bytes) {
    Streamed result;
    Loaded loaded = load_memory(bytes, once_from_top());
    if (!loaded.ok) {
        result.error = loaded.error;
        return result;
    }
    try {
        result.pixels = pixels_of(*loaded.picture);
        bitmap::bitmap_read_to_end(*loaded.picture);
    } catch (const bitmap::BitmapError& error) {
        result.error = error.message;
    }
    return result;
}

std::vector<std::string> suite_files(char first_letter, bool with_letter) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(PNGSUITE_DIR)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".png" && (name[0] == first_letter) == with_letter) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string suite_path(const std::string& name) {
    return std::string(PNGSUITE_DIR) + "/" + name;
}

}  // namespace

// Every sound picture of the suite, read from its file and from memory, has the pixels its stored
// samples make under the toolkit's rules, as a top-down 24-bit picture.
TEST(PngSuite, SoundPicturesLoadAsTheirStoredSamples) {
    const std::vector<std::string> names = suite_files('x', false);
    ASSERT_GE(names.size(), 160u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string stem = name.substr(0, name.size() - 4);
        Loaded expected = load_file(std::string(PNG_EXPECTED_DIR) + "/" + stem + ".bmp");
        ASSERT_TRUE(expected.ok) << "no expected picture: " << expected.error;
        const std::string file = read_file(suite_path(name));
        Loaded from_file = load_file(suite_path(name));
        Loaded from_memory = load_memory(file);
        Loaded streamed = load_memory(file, once_from_top());
        for (Loaded* loaded : {&from_file, &from_memory, &streamed}) {
            ASSERT_TRUE(loaded->ok) << loaded->error;
            bitmap::Bitmap& picture = *loaded->picture;
            EXPECT_EQ(bitmap::bitmap_pixel_format(picture), PixelFormat::bits24);
            ASSERT_EQ(bitmap::bitmap_width(picture), bitmap::bitmap_width(*expected.picture));
            ASSERT_EQ(bitmap::bitmap_height(picture), bitmap::bitmap_height(*expected.picture));
            EXPECT_EQ(bitmap::bitmap_stride(picture), bitmap::bitmap_stride(*expected.picture));
            EXPECT_TRUE(pixels_of(picture) == pixels_of(*expected.picture));
        }
    }
}

// With separate alpha every sound picture hands out its colours as stored and each pixel's alpha,
// which, composited over black as the loader does by default, give the default pixels; pictures
// without an alpha channel or tRNS have none. Held and read once from the top alike.
TEST(PngSuite, SeparateAlphaCompositesToTheDefaultPixels) {
    int translucent_pictures = 0;  // counted twice, held and streamed
    for (const std::string& name : suite_files('x', false)) {
        SCOPED_TRACE(name);
        const std::string file = read_file(suite_path(name));
        const uint8_t colour_type = static_cast<uint8_t>(file[25]);
        const bool expect_alpha =
            colour_type == 4 || colour_type == 6 || file.find("tRNS") != std::string::npos;
        Loaded composited = load_memory(file);
        ASSERT_TRUE(composited.ok) << composited.error;
        const std::string expected = pixels_of(*composited.picture);
        for (bool streamed : {false, true}) {
            bitmap::LoadOptions options;
            options.rows_once_from_top = streamed;
            options.separate_alpha = true;
            Loaded loaded = load_memory(file, options);
            ASSERT_TRUE(loaded.ok) << loaded.error;
            bitmap::Bitmap& picture = *loaded.picture;
            EXPECT_EQ(bitmap::bitmap_has_alpha(picture), expect_alpha);
            const size_t width = static_cast<size_t>(bitmap::bitmap_width(picture));
            std::string made;
            bool some_translucent = false;
            for (int32_t row = 0; row < bitmap::bitmap_height(picture); ++row) {
                const std::string colours(reinterpret_cast<const char*>(
                                              bitmap::bitmap_row_bytes(picture, row, 0, 3 * width)),
                                          3 * width);
                const uint8_t* alpha = bitmap::bitmap_row_alpha(picture, row, 0, width);
                for (size_t x = 0; x < 3 * width; ++x) {
                    const unsigned a = alpha[x / 3];
                    some_translucent = some_translucent || a != 255;
                    made += static_cast<char>((static_cast<uint8_t>(colours[x]) * a + 127) / 255);
                }
            }
            EXPECT_TRUE(made == expected) << "streamed: " << streamed;
            translucent_pictures += some_translucent ? 1 : 0;
        }
    }
    // The suite's pictures with an alpha channel or tRNS that leaves some pixel translucent.
    EXPECT_GE(translucent_pictures, 2 * 20);
}

// The suite's damaged files: those whose signature is damaged are no PNG and take the BMP path;
// the others fail with the reason for their fault.
TEST(PngSuite, DamagedFilesFailWithTheirReason) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"xc1n0g08.png", kBadHeader},                   // colour type 1
        {"xc9n2c08.png", kBadHeader},                   // colour type 9
        {"xcrn0g04.png", "Bitmap image is not valid"},  // line ends turned into CR LF
        {"xcsn0g01.png", kBadCrc},                      // IDAT's CRC
        {"xd0n2c08.png", kBadHeader},                   // bit depth 0
        {"xd3n2c08.png", kBadHeader},                   // bit depth 3
        {"xd9n2c08.png", kBadHeader},                   // bit depth 99
        {"xdtn0g01.png", kBadChunks},                   // no IDAT
        {"xhdn0g08.png", kBadCrc},                      // IHDR's CRC
        {"xlfn0g04.png", "Bitmap image is not valid"},  // line feeds turned into CR LF
        {"xs1n0g01.png", "Bitmap image is not valid"},  // signature bytes
        {"xs2n0g01.png", "Bitmap image is not valid"},
        {"xs4n0g01.png", "Bitmap image is not valid"},
        {"xs7n0g01.png", "Bitmap image is not valid"},
    };
    ASSERT_EQ(suite_files('x', true).size(), rows.size()) << "a damaged file without a row here";
    for (const auto& [name, message] : rows) {
        SCOPED_TRACE(name);
        const Loaded from_file = load_file(suite_path(name));
        const Loaded from_memory = load_memory(read_file(suite_path(name)));
        EXPECT_FALSE(from_file.ok);
        EXPECT_EQ(from_file.error, message);
        EXPECT_EQ(from_memory.error, message);
        EXPECT_EQ(stream_memory(read_file(suite_path(name))).error, message);
    }
}

// A PNG cut anywhere fails: before the BMP file header's 14 bytes with the loader's read error,
// as any file that short; after them as cut short, whichever chunk the cut falls in.
TEST(PngLoad, EveryTruncationFails) {
    for (const char* name : {"basn0g01.png", "basi3p02.png", "basn6a16.png", "ct1n0g04.png"}) {
        SCOPED_TRACE(name);
        const std::string whole = read_file(suite_path(name));
        ASSERT_TRUE(load_memory(whole).ok);
        for (size_t size = 1; size < whole.size(); ++size) {
            const std::string cut = whole.substr(0, size);
            const std::string expected = size < 14 ? "Stream read error" : kTruncated;
            EXPECT_EQ(load_memory(cut).error, expected) << size;
            EXPECT_EQ(stream_memory(cut).error, expected) << size << ", read once from the top";
        }
    }
    // Through a file, at the cuts that matter: in the signature's reach, in IHDR, in IDAT, in IEND.
    ScratchDir dir;
    const std::string whole = read_file(suite_path("basn2c08.png"));
    for (size_t size : {size_t{8}, size_t{13}, size_t{20}, whole.size() / 2, whole.size() - 1}) {
        write_file(dir / "cut.png", whole.substr(0, size));
        EXPECT_EQ(load_file(dir / "cut.png").error, size < 14 ? "Stream read error" : kTruncated)
            << size;
    }
}

// One fault at a time in a small sound file: each ends the load with its reason.
TEST(PngLoad, EachFaultHasItsReason) {
    // A 2x2 palette picture of 8-bit indices 0..3, unfiltered.
    const std::string rows = std::string("\0\0\1\0\2\3", 6);
    const std::string palette =
        chunk("PLTE", std::string("\xff\0\0\0\xff\0\0\0\xff\x10\x20\x30", 12));
    const std::string header = ihdr(2, 2, 8, 3);
    ASSERT_TRUE(load_memory(png_file(header, palette, rows)).ok);

    // The last byte of the chunk's CRC: its data stays sound, so only the CRC can tell.
    auto with_bad_crc = [](std::string file, const std::string& type) {
        const size_t at = file.find(type);
        const size_t length = static_cast<unsigned char>(file[at - 1]) |
                              static_cast<size_t>(static_cast<unsigned char>(file[at - 2])) << 8;
        file[at + 4 + length + 3] ^= 1;
        return file;
    };
    std::string bad_adler = png_file(header, palette, rows);
    {
        // The last byte of the zlib stream, with IDAT's CRC made to match again.
        const size_t idat = bad_adler.find("IDAT");
        const uint32_t length =
            static_cast<uint32_t>(static_cast<unsigned char>(bad_adler[idat - 1]) |
                                  static_cast<unsigned char>(bad_adler[idat - 2]) << 8);
        std::string body = bad_adler.substr(idat + 4, length);
        body.back() ^= 1;
        bad_adler.replace(idat - 4, 12 + length, chunk("IDAT", body));
    }
    struct Row {
        const char* fault;
        std::string file;
        std::string message;
    };
    const std::vector<Row> table = {
        {"CRC of an ancillary chunk",
         with_bad_crc(png_file(header, chunk("tEXt", std::string("Title\0x", 7)) + palette, rows),
                      "tEXt"),
         kBadCrc},
        {"CRC of PLTE", with_bad_crc(png_file(header, palette, rows), "PLTE"), kBadCrc},
        {"CRC of IDAT", with_bad_crc(png_file(header, palette, rows), "IDAT"), kBadCrc},
        {"CRC of IEND", with_bad_crc(png_file(header, palette, rows), "IEND"), kBadCrc},
        {"Adler-32 of the image data", bad_adler, kBadData},
        {"stored block's length check",
         kSignature + header + palette +
             chunk("IDAT", "\x78\x01\x01\x06\x00\x00\x00" + rows + be32(0)) + chunk("IEND", ""),
         kBadData},
        {"filter type 5", png_file(header, palette, std::string("\5\0\1\0\2\3", 6)), kBadData},
        {"rows missing from the image data", png_file(header, palette, rows.substr(0, 3)),
         kBadData},
        {"palette index past the palette",
         png_file(header, palette, std::string("\0\0\4\0\2\3", 6)), kBadIndex},
        {"no PLTE for a palette picture", png_file(header, "", rows), kBadChunks},
        {"PLTE after IDAT",
         kSignature + header + chunk("IDAT", stored_zlib(rows)) + palette + chunk("IEND", ""),
         kBadChunks},
        {"no IEND", kSignature + header + palette + chunk("IDAT", stored_zlib(rows)), kTruncated},
        {"unknown critical chunk", png_file(header, chunk("ABCD", "x") + palette, rows),
         kBadChunks},
        {"bit depth 3", png_file(ihdr(2, 2, 3, 0), "", rows), kBadHeader},
        {"width 0", png_file(ihdr(0, 2, 8, 0), "", rows), kBadHeader},
        {"interlace method 2", png_file(ihdr(2, 2, 8, 3, 2), palette, rows), kBadHeader},
        {"IHDR of 12 bytes",
         kSignature + chunk("IHDR", be32(2) + be32(2) + std::string("\x08\x03\0\0", 4)) + palette +
             chunk("IDAT", stored_zlib(rows)) + chunk("IEND", ""),
         kBadHeader},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.fault);
        EXPECT_EQ(load_memory(row.file).error, row.message);
        EXPECT_EQ(stream_memory(row.file).error, row.message) << "read once from the top";
    }
}

// Pictures whose 24-bit pixels would take 2 GiB or more end in "Out of memory" from their header
// alone, at once: the claim is never allocated, nor are rows decoded.
TEST(PngLoad, HugeClaimsEndAtOnceInOutOfMemory) {
    for (const auto& [width, height] : {std::pair<uint32_t, uint32_t>{100000, 100000},
                                        {0x7FFFFFFF, 1},
                                        {1, 0x7FFFFFFF},
                                        {26755, 26755}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const std::string file = png_file(ihdr(width, height, 8, 2), "", std::string(4, '\0'));
        EXPECT_EQ(load_memory(file).error, "Out of memory");
    }
}

// The signature decides, not the name or the size: files of up to 13 bytes stay a read error
// whatever they hold, and a signature with one byte changed is no PNG.
TEST(PngLoad, RecognisedByItsSignatureFromFourteenBytesOn) {
    const std::string whole = read_file(suite_path("basn2c08.png"));
    ScratchDir dir;
    write_file(dir / "png.bmp", whole);
    EXPECT_TRUE(load_file(dir / "png.bmp").ok);
    std::string damaged = whole;
    damaged[1] = 'p';
    EXPECT_EQ(load_memory(damaged).error, "Bitmap image is not valid");
    for (size_t size : {8, 9, 13}) {
        EXPECT_EQ(load_memory(whole.substr(0, size)).error, "Stream read error");
    }
}

// The colour rules on single pixels whose results are worked out by hand.
TEST(PngLoad, SamplesBecomeBlueGreenRedByTheRules) {
    struct Row {
        const char* what;
        std::string header;
        std::string before_idat;
        std::string row;       // one row with its filter byte
        std::string expected;  // blue, green, red of each pixel
    };
    const std::vector<Row> table = {
        {"RGB 8: channel order", ihdr(1, 1, 8, 2), "", std::string("\0\x10\x20\x30", 4),
         "\x30\x20\x10"},
        {"RGB 16: high bytes", ihdr(1, 1, 16, 2), "", std::string("\0\x12\xff\x34\x00\x56\x80", 7),
         "\x56\x34\x12"},
        {"grey 2: v * 255 / 3", ihdr(4, 1, 2, 0), "", std::string("\0\x1b", 2),
         std::string("\0\0\0\x55\x55\x55\xaa\xaa\xaa\xff\xff\xff", 12)},
        {"grey 4 with tRNS 15", ihdr(2, 1, 4, 0), chunk("tRNS", std::string("\0\x0f", 2)),
         std::string("\0\xfe", 2), std::string("\0\0\0\xee\xee\xee", 6)},
        {"grey 16 with tRNS on the full sample", ihdr(2, 1, 16, 0),
         chunk("tRNS", std::string("\x12\x34", 2)), std::string("\0\x12\x34\x12\x35", 5),
         std::string("\0\0\0\x12\x12\x12", 6)},
        {"RGBA 8 over black", ihdr(1, 1, 8, 6), "", std::string("\0\xc8\x64\x32\x80", 5),
         "\x19\x32\x64"},
        {"grey+alpha 16: high bytes, then over black", ihdr(1, 1, 16, 4), "",
         std::string("\0\xc8\xff\x80\x01", 5), "\x64\x64\x64"},
        {"palette with tRNS shorter than the palette", ihdr(2, 1, 8, 3),
         chunk("PLTE", std::string("\xc8\x64\x32\x10\x20\x30", 6)) + chunk("tRNS", "\x80"),
         std::string("\0\0\1", 3), std::string("\x19\x32\x64\x30\x20\x10", 6)},
        {"RGB 8 with tRNS", ihdr(2, 1, 8, 2), chunk("tRNS", std::string("\0\1\0\2\0\3", 6)),
         std::string("\0\1\2\3\1\2\4", 7), std::string("\0\0\0\4\2\1", 6)},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        Loaded loaded = load_memory(png_file(row.header, row.before_idat, row.row));
        ASSERT_TRUE(loaded.ok) << loaded.error;
        EXPECT_EQ(pixels_of(*loaded.picture), row.expected);
    }
}

// Ancillary chunks are read past, whatever their number and size, compressed or not, and
// whatever the decoder's own limits on them: each picture loads (held, and read once from the
// top) to the pixels of the same file without them. tRNS, the one ancillary chunk used, still
// counts among them.
TEST(PngLoad, AncillaryChunksNeverFailASoundPicture) {
    // 20 MiB inflated: past the decoder's 16 MiB of cached chunks.
    const std::string inflating = deflated(std::string(20u << 20, 'x'));
    std::string thousand_and_one;
    for (int i = 0; i < 1001; ++i) {
        thousand_and_one += chunk("tEXt", std::string("Comment\0", 8) + std::to_string(i));
    }
    struct Row {
        const char* what;
        std::string after_header;
        std::string before_end;
    };
    const std::vector<Row> table = {
        {"1,001 tEXt chunks", thousand_and_one, ""},
        {"a 17 MiB tEXt", chunk("tEXt", std::string("Comment\0", 8) + std::string(17u << 20, 't')),
         ""},
        {"a zTXt inflating to 20 MiB", chunk("zTXt", std::string("Comment\0\0", 9) + inflating),
         ""},
        {"a compressed iTXt inflating to 20 MiB, after the image data", "",
         chunk("iTXt", std::string("Comment\0\1\0\0\0", 12) + inflating)},
        {"an iCCP inflating to 20 MiB", chunk("iCCP", std::string("profile\0\0", 9) + inflating),
         ""},
        {"a zTXt whose stream is damaged, and a malformed gAMA",
         chunk("zTXt", std::string("Comment\0\0\x78\x9c\xff\xff", 13)) + chunk("gAMA", "x"), ""},
        {"unknown ancillary chunks, one of 1 MiB", chunk("prVt", std::string(1u << 20, 'p')),
         chunk("zzZz", "")},
    };
    for (const char* name : {"tbbn3p08.png", "basn2c08.png", "basi6a16.png"}) {
        SCOPED_TRACE(name);
        const std::string plain = read_file(suite_path(name));
        Loaded reference = load_memory(plain);
        ASSERT_TRUE(reference.ok) << reference.error;
        const std::string expected = pixels_of(*reference.picture);
        for (const Row& row : table) {
            SCOPED_TRACE(row.what);
            const std::string file = with_chunks(plain, row.after_header, row.before_end);
            Loaded held = load_memory(file);
            ASSERT_TRUE(held.ok) << held.error;
            EXPECT_TRUE(pixels_of(*held.picture) == expected);
            const Streamed streamed = stream_memory(file);
            EXPECT_EQ(streamed.error, "");
            EXPECT_TRUE(streamed.pixels == expected);
        }
    }
}

// Read past, an ancillary chunk still ends the load when its CRC is wrong or its length is past
// PNG's, and may not split the image data, whose chunks must follow each other.
TEST(PngLoad, AncillaryChunksReadPastKeepTheFileRules) {
    const std::string plain = read_file(suite_path("basn2c08.png"));
    std::string bad_crc =
        with_chunks(plain, chunk("zTXt", std::string("C\0\0", 3) + deflated("x")), "");
    bad_crc[kSignature.size() + 25 + 8 + 2] ^= 1;  // in the chunk's data
    const std::string long_chunk = with_chunks(plain, be32(0x80000000u) + "teXt", "");
    // The picture's image data split into two IDATs with a tEXt between them.
    const std::string rows = std::string("\0\x10\x20\x30", 4);
    const std::string zlib = stored_zlib(rows);
    const std::string split = kSignature + ihdr(1, 1, 8, 2) + chunk("IDAT", zlib.substr(0, 4)) +
                              chunk("tEXt", std::string("a\0b", 3)) +
                              chunk("IDAT", zlib.substr(4)) + chunk("IEND", "");
    const std::string joined = kSignature + ihdr(1, 1, 8, 2) + chunk("IDAT", zlib.substr(0, 4)) +
                               chunk("IDAT", zlib.substr(4)) + chunk("IEND", "");
    ASSERT_TRUE(load_memory(joined).ok);
    const std::vector<std::pair<std::string, std::string>> table = {
        {bad_crc, kBadCrc},
        {long_chunk, "PNG image is not valid: a chunk's length is more than PNG allows"},
        {split, kBadChunks},
    };
    for (const auto& [file, message] : table) {
        SCOPED_TRACE(message);
        EXPECT_EQ(load_memory(file).error, message);
        EXPECT_EQ(stream_memory(file).error, message);
    }
}

namespace {

// A PNG in memory as the decoder's reader hands it out, counting the reads and the bytes taken.
struct CountedSource {
    const std::string* bytes = nullptr;
    size_t at = 0;
    int reads = 0;
};

int64_t counted_read(void* source, uint8_t* into, size_t count) {
    CountedSource& counted = *static_cast<CountedSource*>(source);
    ++counted.reads;
    const size_t given = std::min(count, counted.bytes->size() - counted.at);
    std::memcpy(into, counted.bytes->data() + counted.at, given);
    counted.at += given;
    return static_cast<int64_t>(given);
}

// Decodes the file `source` gives, row by row; the first status that is not ok, or ok.
bitmap::PngStatus decode_counted(CountedSource& source, bool read_ahead) {
    using bitmap::PngStatus;
    bitmap::PngDecoderPtr decoder;
    bitmap::PngHeader header;
    PngStatus status = bitmap::png_open(counted_read, &source, read_ahead, decoder, header);
    if (status == PngStatus::ok) {
        status = bitmap::png_start_rows(*decoder, false);
    }
    std::vector<uint8_t> row(3 * header.width);
    for (uint32_t y = 0; y < header.height && status == PngStatus::ok; ++y) {
        status = bitmap::png_next_row(*decoder, row.data(), nullptr);
    }
    return status == PngStatus::ok ? bitmap::png_finish(*decoder) : status;
}

}  // namespace

// The file is read a buffer at a time: 100,000 empty IDAT chunks (1.2 MB) before the image data
// take a few reads, not one or more a chunk. A stream, which may not be read ahead, is read no
// further than IEND: the bytes after it stay unread, and a cut one is still cut.
TEST(PngLoad, ReadsGrowWithTheBytesNotTheChunks) {
    const std::string rows = std::string("\0\x10\x20\x30", 4);
    std::string empty_chunks;
    for (int i = 0; i < 100000; ++i) {
        empty_chunks += chunk("IDAT", "");
    }
    const std::string file = kSignature + ihdr(1, 1, 8, 2) + empty_chunks +
                             chunk("IDAT", stored_zlib(rows)) + chunk("IEND", "");
    CountedSource from_file{&file};
    EXPECT_EQ(decode_counted(from_file, true), bitmap::PngStatus::ok);
    EXPECT_GE(from_file.at, file.size());
    EXPECT_LE(from_file.reads, static_cast<int>(file.size() / (64 * 1024)) + 4);

    const std::string followed = file + "bytes of whatever comes next";
    CountedSource stream{&followed};
    EXPECT_EQ(decode_counted(stream, false), bitmap::PngStatus::ok);
    EXPECT_EQ(stream.at, file.size()) << "a stream was read past IEND";
    const std::string cut = file.substr(0, file.size() - 1);
    CountedSource cut_stream{&cut};
    EXPECT_EQ(decode_counted(cut_stream, false), bitmap::PngStatus::truncated);
}

// Read once from the top, a picture is decoded as its rows are asked for: a row can be asked for
// again, and so can the rows of a band above it, but the fault in a row shows only when that row
// is reached, and the one after the rows only at the end.
TEST(PngLoad, ReadOnceFromTheTopFaultsShowWhereTheyLie) {
    // 1 x 12 grey pixels 0, 1, ... 11, unfiltered; row 10 names an index past a 10-entry palette.
    std::string rows, palette_rows;
    for (char y = 0; y < 12; ++y) {
        rows += std::string{'\0', y};
        palette_rows += std::string{'\0', static_cast<char>(y == 10 ? 10 : 0)};
    }
    const std::string grey = png_file(ihdr(1, 12, 8, 0), "", rows);
    Loaded loaded = load_memory(grey, once_from_top());
    ASSERT_TRUE(loaded.ok) << loaded.error;
    bitmap::Bitmap& picture = *loaded.picture;
    for (int32_t row : {0, 1, 1, 0, 9, 2, 11, 4}) {
        EXPECT_EQ(bitmap::bitmap_row_bytes(picture, row, 0, 3)[1], row) << row;
    }
    EXPECT_NO_THROW(bitmap::bitmap_read_to_end(picture));

    const std::string bad_index =
        png_file(ihdr(1, 12, 8, 3), chunk("PLTE", std::string(30, '\x40')), palette_rows);
    Loaded indexed = load_memory(bad_index, once_from_top());
    ASSERT_TRUE(indexed.ok) << indexed.error;
    EXPECT_NO_THROW(bitmap::bitmap_row_bytes(*indexed.picture, 9, 0, 3));
    EXPECT_THROW(bitmap::bitmap_row_bytes(*indexed.picture, 10, 0, 3), bitmap::BitmapError);

    std::string bad_end = grey;
    bad_end[bad_end.size() - 1] ^= 1;  // IEND's CRC
    Loaded ending = load_memory(bad_end, once_from_top());
    ASSERT_TRUE(ending.ok) << ending.error;
    EXPECT_NO_THROW(pixels_of(*ending.picture));
    try {
        bitmap::bitmap_read_to_end(*ending.picture);
        ADD_FAILURE() << "IEND's CRC was not checked";
    } catch (const bitmap::BitmapError& error) {
        EXPECT_EQ(error.message, kBadCrc);
    }
    // Held, the same faults show at load.
    EXPECT_EQ(load_memory(bad_index).error, kBadIndex);
    EXPECT_EQ(load_memory(bad_end).error, kBadCrc);
}
