// Plain loops for the compiler to vectorise (this file is built with -O3), instantiated for each
// row of the format table; on x86-64 once more for AVX2, chosen when the program runs. The
// default format keeps its own tuned conversion (pixel_words.cpp).
#include "pixel_pack.h"

#include <bit>
#include <cstring>
#include <utility>

namespace quorvet {

namespace {

// Little-endian 16-bit words are stored into the output as they are built; only big-endian ones
// need the byte swap in pack_units.
static_assert(std::endian::native == std::endian::little,
              "16-bit words are built in memory as they lie, low byte first");

template <size_t F>
[[gnu::always_inline]] inline uint32_t word_at(const uint8_t* pixel) {
    // The picture's pixel bytes come as blue, green, red, the order pack_word takes them.
    return pack_word(kFormats[F], pixel[0], pixel[1], pixel[2]);
}

// Both buffers are __restrict, so they must not overlap; pack_bits copies its bits aside before
// reversing them for this reason.
template <typename Unit>
[[gnu::always_inline]] inline void reverse_units(const Unit* __restrict from, size_t count,
                                                 Unit* __restrict to) {
    for (size_t i = 0; i < count; ++i) {
        to[i] = from[count - 1 - i];
    }
}

// Formats of one or two bytes a pixel: words built forwards, then reversed if need be, which
// vectorises both steps (walking the pixels backwards does not).
template <size_t F, typename Unit>
[[gnu::always_inline]] inline void pack_units(const uint8_t* __restrict pixels, size_t count,
                                              bool reversed, uint8_t* out) {
    constexpr FormatRow format = kFormats[F];
    // Used only when reversed; count is at most kPiecePixels, so a piece fits.
    alignas(64) Unit built[kPiecePixels];
    // Forwards, the words go straight into the output; reversed, they are built here and reversed
    // into it afterwards.
    Unit* __restrict words = reversed ? built : reinterpret_cast<Unit*>(out);
    for (size_t i = 0; i < count; ++i) {
        const Unit word = static_cast<Unit>(word_at<F>(pixels + 3 * i));
        if constexpr (sizeof(Unit) == 2 && format.big_endian) {
            // Swapping the two bytes makes the little-endian store put the high byte first: word
            // 0x1234 lands as bytes 0x12, 0x34.
            words[i] = static_cast<Unit>(word >> 8 | word << 8);
        } else {
            words[i] = word;
        }
    }
    if (reversed) {
        reverse_units(built, count, reinterpret_cast<Unit*>(out));
    }
}

// Byte k of each three-byte word goes to plane k; join_body below is its inverse.
[[gnu::always_inline]] inline void split_body(const uint8_t* __restrict words, size_t count,
                                              uint8_t* __restrict a, uint8_t* __restrict b,
                                              uint8_t* __restrict c) {
    for (size_t i = 0; i < count; ++i) {
        a[i] = words[3 * i];
        b[i] = words[3 * i + 1];
        c[i] = words[3 * i + 2];
    }
}

[[gnu::always_inline]] inline void join_body(const uint8_t* __restrict a,
                                             const uint8_t* __restrict b,
                                             const uint8_t* __restrict c, size_t count,
                                             uint8_t* __restrict words) {
    for (size_t i = 0; i < count; ++i) {
        words[3 * i] = a[i];
        words[3 * i + 1] = b[i];
        words[3 * i + 2] = c[i];
    }
}

template <size_t F>
[[gnu::always_inline]] inline void put_three(uint8_t* __restrict out, uint32_t word) {
    constexpr FormatRow format = kFormats[F];
    // Big-endian puts bits 23..16 in the first stored byte.
    out[0] = static_cast<uint8_t>(format.big_endian ? word >> 16 : word);
    out[1] = static_cast<uint8_t>(word >> 8);
    out[2] = static_cast<uint8_t>(format.big_endian ? word : word >> 16);
}

template <size_t F>
[[gnu::always_inline]] inline void pack_threes(const uint8_t* __restrict pixels, size_t count,
                                               bool reversed, uint8_t* __restrict out) {
    constexpr FormatRow format = kFormats[F];
    if constexpr (moves_bytes(format)) {
        // Which picture byte each stored byte copies: rgb24 gives 2, 1, 0 and bgr24 gives 0, 1, 2.
        constexpr unsigned b0 = source_byte(format, 0), b1 = source_byte(format, 1),
                           b2 = source_byte(format, 2);
        if (!reversed) {
            for (size_t i = 0; i < count; ++i) {
                out[3 * i] = pixels[3 * i + b0];
                out[3 * i + 1] = pixels[3 * i + b1];
                out[3 * i + 2] = pixels[3 * i + b2];
            }
            return;
        }
        // Walking three-byte pixels backwards defeats the vectoriser: the bytes are split into
        // planes, each plane reversed, and the planes joined, all three steps in vectors.
        alignas(64) uint8_t planes[3][kPiecePixels];
        alignas(64) uint8_t reversed_planes[3][kPiecePixels];
        split_body(pixels, count, planes[0], planes[1], planes[2]);
        for (auto& plane : planes) {
            reverse_units(plane, count, reversed_planes[&plane - planes]);
        }
        // Planes come out in the picture's order (blue, green, red), so the join also reorders:
        // stored byte k takes plane b_k.
        join_body(reversed_planes[b0], reversed_planes[b1], reversed_planes[b2], count, out);
        return;
    }
    // Three-byte formats whose channels are not whole bytes: each word is packed and its bytes
    // placed by put_three.
    if (!reversed) {
        for (size_t i = 0; i < count; ++i) {
            put_three<F>(out + 3 * i, word_at<F>(pixels + 3 * i));
        }
        return;
    }
    const uint8_t* last = pixels + 3 * (count - 1);
    for (size_t i = 0; i < count; ++i) {
        put_three<F>(out + 3 * i, word_at<F>(last - 3 * i));
    }
}

// 1 bit a pixel: the bits first, a byte each, then eight at a time into bytes, the first pixel
// in bit 7.
template <size_t F>
[[gnu::always_inline]] inline void pack_bits(const uint8_t* __restrict pixels, size_t count,
                                             bool reversed, uint8_t* __restrict out) {
    // Eight spare bytes let the padding loop round count up to a multiple of 8 inside the buffer.
    alignas(64) uint8_t bits[kPiecePixels + 8];
    for (size_t i = 0; i < count; ++i) {
        // For a 1-bit format pack_word gives 0 or 1, already inverted for a black-is-one format
        // such as monow.
        bits[i] = static_cast<uint8_t>(word_at<F>(pixels + 3 * i));
    }
    if (reversed) {
        // reverse_units cannot work in place, so the bits are copied aside and reversed back into
        // `bits`.
        alignas(64) uint8_t forward[kPiecePixels];
        for (size_t i = 0; i < count; ++i) {
            forward[i] = bits[i];
        }
        reverse_units(forward, count, bits);
    }
    // Zero bits up to the next multiple of 8: count 10 clears bits 10 to 15 and yields 2 bytes; a
    // multiple of 8 clears none.
    for (size_t i = count; i % 8 != 0; ++i) {
        bits[i] = 0;
    }
    for (size_t j = 0; j < (count + 7) / 8; ++j) {
        const uint8_t* b = bits + 8 * j;
        out[j] = static_cast<uint8_t>(b[0] << 7 | b[1] << 6 | b[2] << 5 | b[3] << 4 | b[4] << 3 |
                                      b[5] << 2 | b[6] << 1 | b[7]);
    }
}

template <size_t F>
[[gnu::always_inline]] inline void pack_row_body(const uint8_t* pixels, size_t count, bool reversed,
                                                 uint8_t* out) {
    // Chosen at compile time from the word width, so each instantiation holds one loop.
    constexpr unsigned bits = kFormats[F].bits;
    if constexpr (bits == 16) {
        pack_units<F, uint16_t>(pixels, count, reversed, out);
    } else if constexpr (bits == 8) {
        pack_units<F, uint8_t>(pixels, count, reversed, out);
    } else if constexpr (bits == 24) {
        pack_threes<F>(pixels, count, reversed, out);
    } else if constexpr (bits == 32) {
        // A picture without alpha is opaque; one with alpha goes through pack_alpha_row.
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* p = pixels + 3 * (reversed ? count - 1 - i : i);
            // Alpha is filled with 255, so rgba packs as red, green, blue, 0xFF.
            const uint32_t word =
                pack_word(kFormats[F], p[0], p[1], p[2]) | channel_bits(kFormats[F].alpha, 255);
            for (unsigned k = 0; k < 4; ++k) {
                // Bytes go most significant first, matching every 32-bit row of kFormats, all of
                // which are big-endian.
                out[4 * i + k] = static_cast<uint8_t>(word >> (24 - 8 * k));
            }
        }
    } else {
        // Every other width in kFormats is 1 bit; a new width fails to compile here.
        static_assert(bits == 1);
        pack_bits<F>(pixels, count, reversed, out);
    }
}

template <size_t F>
[[gnu::always_inline]] inline void pack_values_body(const uint8_t* __restrict pixels, size_t count,
                                                    uint8_t* __restrict values) {
    for (size_t i = 0; i < count; ++i) {
        // Only the low byte of the word is kept, which holds a 1-bit format's whole word.
        values[i] = static_cast<uint8_t>(word_at<F>(pixels + 3 * i));
    }
}

void split_plain(const uint8_t* words, size_t count, uint8_t* a, uint8_t* b, uint8_t* c) {
    split_body(words, count, a, b, c);
}
void join_plain(const uint8_t* a, const uint8_t* b, const uint8_t* c, size_t count,
                uint8_t* words) {
    join_body(a, b, c, count, words);
}

using RowPacker = void (*)(const uint8_t*, size_t, bool, uint8_t*);
using ValuePacker = void (*)(const uint8_t*, size_t, uint8_t*);

template <size_t F>
void pack_row_plain(const uint8_t* pixels, size_t count, bool reversed, uint8_t* out) {
    pack_row_body<F>(pixels, count, reversed, out);
}
template <size_t F>
void pack_values_plain(const uint8_t* pixels, size_t count, uint8_t* values) {
    pack_values_body<F>(pixels, count, values);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QUORVET_PACK_AVX2 1
// The same always-inline bodies compiled again under the avx2 target, so each gets its own vector
// code.
template <size_t F>
[[gnu::target("avx2")]] void pack_row_avx2(const uint8_t* pixels, size_t count, bool reversed,
                                           uint8_t* out) {
    pack_row_body<F>(pixels, count, reversed, out);
}

template <size_t F>
[[gnu::target("avx2")]] void pack_values_avx2(const uint8_t* pixels, size_t count,
                                              uint8_t* values) {
    pack_values_body<F>(pixels, count, values);
}

[[gnu::target("avx2")]] void split_avx2(const uint8_t* words, size_t count, uint8_t* a, uint8_t* b,
                                        uint8_t* c) {
    split_body(words, count, a, b, c);
}
[[gnu::target("avx2")]] void join_avx2(const uint8_t* a, const uint8_t* b, const uint8_t* c,
                                       size_t count, uint8_t* words) {
    join_body(a, b, c, count, words);
}

bool use_avx2() {
    // Fills in the compiler's record of processor features before it is read; this runs on the
    // first call of packers().
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
#endif

// Entry points indexed by a format's position in kFormats; split and join serve every format.
struct Packers {
    void (*split)(const uint8_t*, size_t, uint8_t*, uint8_t*, uint8_t*);
    void (*join)(const uint8_t*, const uint8_t*, const uint8_t*, size_t, uint8_t*);
    RowPacker rows[kFormatCount];
    ValuePacker values[kFormatCount];
};

// The pack expansion lists format 0's routine first and so on, so rows[i] and values[i] belong to
// kFormats[i].
template <size_t... F>
Packers make_packers(std::index_sequence<F...>) {
#ifdef QUORVET_PACK_AVX2
    if (use_avx2()) {
        return {split_avx2, join_avx2, {pack_row_avx2<F>...}, {pack_values_avx2<F>...}};
    }
#endif
    return {split_plain, join_plain, {pack_row_plain<F>...}, {pack_values_plain<F>...}};
}

const Packers& packers() {
    // Built on the first call only; a function-local static is initialised once even if threads
    // race.
    static const Packers all = [] {
        Packers made = make_packers(std::make_index_sequence<kFormatCount>());
        // The default format's words come from the conversion tuned for it.
        made.rows[kDefaultFormat] = convert_pixels;
        return made;
    }();
    return all;
}

}  // namespace

void pack_row(size_t format, const uint8_t* pixels, size_t count, bool reversed, uint8_t* out) {
    // `format` must be below kFormatCount; the table is indexed without a check.
    packers().rows[format](pixels, count, reversed, out);
}

void pack_values(size_t format, const uint8_t* pixels, size_t count, uint8_t* values) {
    packers().values[format](pixels, count, values);
}

// Not dispatched: one plain loop for every instruction set, and no `reversed` option.
void pack_alpha_row(size_t format, const uint8_t* pixels, size_t count, uint8_t* out) {
    const FormatRow& row = kFormats[format];
    for (size_t i = 0; i < count; ++i) {
        // Four input bytes a pixel, blue, green, red, alpha; p[3] fills the 8-bit alpha channel as
        // it is.
        const uint8_t* p = pixels + 4 * i;
        const uint32_t word = pack_word(row, p[0], p[1], p[2]) | channel_bits(row.alpha, p[3]);
        for (unsigned k = 0; k < 4; ++k) {
            out[4 * i + k] = static_cast<uint8_t>(word >> (24 - 8 * k));
        }
    }
}

void bits_from_values(const uint8_t* values, size_t count, uint8_t* out) {
    // Whole groups of eight first; count 10 fills out[0] from values 0 to 7.
    for (size_t j = 0; j < count / 8; ++j) {
        const uint8_t* b = values + 8 * j;
        out[j] = static_cast<uint8_t>(b[0] << 7 | b[1] << 6 | b[2] << 5 | b[3] << 4 | b[4] << 3 |
                                      b[5] << 2 | b[6] << 1 | b[7]);
    }
    if (count % 8 != 0) {
        unsigned last = 0;
        for (size_t i = count / 8 * 8; i < count; ++i) {
            // The leftover values go into the top bits in order: values 8 and 9 of count 10 land
            // in bits 7 and 6 of out[1].
            last |= static_cast<unsigned>(values[i]) << (7 - i % 8);
        }
        out[count / 8] = static_cast<uint8_t>(last);
    }
}

void page_from_values(const uint8_t* const rows[kPageRows], size_t row_count, size_t count,
                      bool reversed, uint8_t* out) {
    // The page is built whole before it is written, so reversing can read it from the end.
    alignas(64) uint8_t page[kPiecePixels];
    for (size_t i = 0; i < count; ++i) {
        page[i] = 0;
    }
    // Rows beyond row_count leave their bits 0, as at the last page of a height that is not a
    // multiple of 8; each value must be 0 or 1 or it spills into the next row's bit.
    for (size_t k = 0; k < row_count; ++k) {
        const uint8_t* __restrict row = rows[k];
        for (size_t i = 0; i < count; ++i) {
            page[i] = static_cast<uint8_t>(page[i] | row[i] << k);
        }
    }
    // Reversed, output byte x holds column count - 1 - x.
    if (reversed) {
        reverse_units(page, count, out);
    } else {
        std::memcpy(out, page, count);
    }
}

void split_planes(const uint8_t* words, size_t count, uint8_t* first, uint8_t* second,
                  uint8_t* third) {
    // Through the table, so the split uses the AVX2 form where the processor has it.
    packers().split(words, count, first, second, third);
}

void join_planes(const uint8_t* first, const uint8_t* second, const uint8_t* third, size_t count,
                 uint8_t* words) {
    packers().join(first, second, third, count, words);
}

}  // namespace quorvet
