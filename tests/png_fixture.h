// Small PNG files built in memory, for the cases the PngSuite lacks: each fault alone in an
// otherwise sound file, and headers claiming pictures far bigger than the file. The image data is
// stored in uncompressed deflate blocks, so the test knows every byte of the stream without a
// compressor of its own; CRCs and the Adler-32 are computed here.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace png_fixture {

inline uint32_t crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

inline std::string be32(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A chunk with its length and CRC.
inline std::string chunk(const std::string& type, const std::string& body) {
    return be32(static_cast<uint32_t>(body.size())) + type + body + be32(crc32(type + body));
}

inline std::string ihdr(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour_type,
                        uint8_t interlace = 0) {
    return chunk("IHDR", be32(width) + be32(height) +
                             std::string{static_cast<char>(depth), static_cast<char>(colour_type),
                                         0, 0, static_cast<char>(interlace)});
}

// A zlib stream of `data` in stored blocks.
inline std::string stored_zlib(const std::string& data) {
    std::string out = "\x78\x01";
    size_t at = 0;
    do {
        const size_t piece = std::min<size_t>(data.size() - at, 65535);
        const bool last = at + piece == data.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(piece & 0xFF);
        out += static_cast<char>(piece >> 8);
        out += static_cast<char>(~piece & 0xFF);
        out += static_cast<char>((~piece >> 8) & 0xFF);
        out += data.substr(at, piece);
        at += piece;
    } while (at < data.size());
    uint32_t a = 1, b = 0;
    for (unsigned char byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return out + be32(b << 16 | a);
}

inline const std::string kSignature = "\x89PNG\r\n\x1a\n";

// A whole file: signature, IHDR, `before_idat` chunks, the rows (each with its filter byte) as
// one IDAT, IEND.
inline std::string png_file(const std::string& header, const std::string& before_idat,
                            const std::string& rows) {
    return kSignature + header + before_idat + chunk("IDAT", stored_zlib(rows)) + chunk("IEND", "");
}

// `data` compressed by zlib, as zTXt, iTXt and iCCP store their text and profiles; empty when
// zlib fails.
inline std::string deflated(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                  9) != Z_OK) {
        return {};
    }
    out.resize(size);
    return out;
}

// A whole file (IHDR first, IEND last) with chunks added right after IHDR and right before IEND.
inline std::string with_chunks(const std::string& png, const std::string& after_header,
                               const std::string& before_end) {
    const size_t header_end = kSignature.size() + 25;
    const size_t end_chunk = png.size() - 12;
    return png.substr(0, header_end) + after_header +
           png.substr(header_end, end_chunk - header_end) + before_end + png.substr(end_chunk);
}

// Ancillary chunks that the decoder below the loader would refuse to hold: 1,001 tEXt chunks, a
// 17 MiB tEXt, and zTXt, iTXt and iCCP chunks that inflate to 20 MiB each (past its 16 MiB).
inline std::string heavy_ancillary_chunks() {
    std::string chunks;
    for (int i = 0; i < 1001; ++i) {
        chunks += chunk("tEXt", std::string("Comment\0", 8) + std::to_string(i));
    }
    chunks += chunk("tEXt", std::string("Comment\0", 8) + std::string(17u << 20, 't'));
    const std::string inflating = deflated(std::string(20u << 20, 'x'));
    chunks += chunk("zTXt", std::string("Comment\0\0", 9) + inflating);
    chunks += chunk("iTXt", std::string("Comment\0\1\0\0\0", 12) + inflating);
    chunks += chunk("iCCP", std::string("profile\0\0", 9) + inflating);
    return chunks;
}

}  // namespace png_fixture
