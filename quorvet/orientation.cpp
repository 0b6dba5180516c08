#include "orientation.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pixel_formats.h"
#include "pixel_pack.h"
#include "transparency.h"

namespace quorvet {

namespace {

// Rows of the picture packed before their words are spread into the output's rows: each output
// row then gets this many words at a time, a cache line or so, instead of one.
constexpr size_t kBandRows = 16;

// Where the words of a band go: the word of column x, row `top` + k of the picture goes to
// output row x (or width - 1 - x), column `top` + k (or counted from the end).
struct Spread {
    const uint8_t* band;
    size_t rows, width, top;
    const Walk* walk;
    uint8_t* words;    // the output's words, or one plane of them
    size_t out_width;  // the picture's height

    uint8_t* to(size_t x, size_t k, size_t unit) const {
        const size_t out_row = walk->flip_rows ? width - 1 - x : x;
        const size_t column = walk->flip_columns ? out_width - 1 - (top + k) : top + k;
        return words + (out_row * out_width + column) * unit;
    }
    const uint8_t* from(size_t x, size_t k, size_t unit) const {
        return band + (k * width + x) * unit;
    }
};

// One word at a time: the words of columns x0 to x1 - 1, rows k0 to k1 - 1.
template <size_t Unit>
void spread_words(const Spread& spread, size_t x0, size_t x1, size_t k0, size_t k1) {
    for (size_t x = x0; x < x1; ++x) {
        for (size_t k = k0; k < k1; ++k) {
            std::memcpy(spread.to(x, k, Unit), spread.from(x, k, Unit), Unit);
        }
    }
}

#if defined(__SSE2__)
// Blocks of 8 x 8 words turned in vector registers: a word at a time the turn took as long
// again as the rest of the run.
inline constexpr size_t kBlock = 8;

void spread_block2(const Spread& spread, size_t x, size_t k) {
    __m128i r[kBlock];
    for (size_t i = 0; i < kBlock; ++i) {
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(spread.from(x, k + i, 2)));
    }
    const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i t4 = _mm_unpacklo_epi16(r[4], r[5]), t5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i t6 = _mm_unpacklo_epi16(r[6], r[7]), t7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
    __m128i c[kBlock] = {_mm_unpacklo_epi64(u0, u4), _mm_unpackhi_epi64(u0, u4),
                         _mm_unpacklo_epi64(u1, u5), _mm_unpackhi_epi64(u1, u5),
                         _mm_unpacklo_epi64(u2, u6), _mm_unpackhi_epi64(u2, u6),
                         _mm_unpacklo_epi64(u3, u7), _mm_unpackhi_epi64(u3, u7)};
    const bool reversed = spread.walk->flip_columns;
    for (size_t j = 0; j < kBlock; ++j) {
        __m128i column = c[j];
        if (reversed) {
            column = _mm_shufflelo_epi16(column, 0x1B);
            column = _mm_shufflehi_epi16(column, 0x1B);
            column = _mm_shuffle_epi32(column, 0x4E);
        }
        // Reversed, the block's last row lands first.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(spread.to(x + j, reversed ? k + 7 : k, 2)),
                         column);
    }
}

void spread_block1(const Spread& spread, size_t x, size_t k) {
    __m128i r[kBlock];
    for (size_t i = 0; i < kBlock; ++i) {
        r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(spread.from(x, k + i, 1)));
    }
    const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i t2 = _mm_unpacklo_epi8(r[4], r[5]), t3 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
    const __m128i v[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2),
                          _mm_unpacklo_epi32(u1, u3), _mm_unpackhi_epi32(u1, u3)};
    const bool reversed = spread.walk->flip_columns;
    for (size_t j = 0; j < kBlock; ++j) {
        const __m128i pair = v[j / 2];
        uint64_t column = static_cast<uint64_t>(
            _mm_cvtsi128_si64(j % 2 == 0 ? pair : _mm_unpackhi_epi64(pair, pair)));
        if (reversed) {
            column = __builtin_bswap64(column);
        }
        std::memcpy(spread.to(x + j, reversed ? k + 7 : k, 1), &column, 8);
    }
}
#endif

template <size_t Unit>
void spread_band(const Spread& spread) {
    size_t blocked_x = 0, blocked_k = 0;
#if defined(__SSE2__)
    if constexpr (Unit <= 2) {
        blocked_x = spread.width / kBlock * kBlock;
        blocked_k = spread.rows / kBlock * kBlock;
        for (size_t k = 0; k < blocked_k; k += kBlock) {
            for (size_t x = 0; x < blocked_x; x += kBlock) {
                if constexpr (Unit == 2) {
                    spread_block2(spread, x, k);
                } else {
                    spread_block1(spread, x, k);
                }
            }
        }
    }
#endif
    // What the blocks left: the last columns of their rows, and the rows after them.
    spread_words<Unit>(spread, blocked_x, spread.width, 0, blocked_k);
    spread_words<Unit>(spread, 0, spread.width, blocked_k, spread.rows);
}

}  // namespace

Walk walk_of(const Turn& turn) {
    Walk walk;
    bool rows_up = false, right_to_left = false;  // in the output's own terms, before any flip
    switch (turn.degrees) {
        case 90:
            walk.diagonal = true;
            right_to_left = true;  // its row y' is the picture's column y', read bottom up
            break;
        case 180:
            rows_up = right_to_left = true;
            break;
        case 270:
            walk.diagonal = true;
            rows_up = true;  // its row y' is the picture's column width - 1 - y', read downwards
            break;
        default:
            break;
    }
    walk.flip_rows = rows_up != turn.vflip;
    walk.flip_columns = right_to_left != turn.hflip;
    return walk;
}

TurnedWords turned_words_for(const bitmap::Bitmap& picture, size_t format) {
    TurnedWords turned;
    turned.width = static_cast<size_t>(std::max(bitmap::bitmap_height(picture), 0));
    turned.height = static_cast<size_t>(std::max(bitmap::bitmap_width(picture), 0));
    turned.unit = kFormats[format].bits == 1 ? 1 : kFormats[format].bits / 8;
    if (turned.unit == 3) {
        static_assert(moves_bytes(kFormats[5]) && moves_bytes(kFormats[6]));
        turned.unit = 1;
        turned.planes = 3;
    }
    // Left uninitialised: every word is written before it is read.
    turned.words = picture_memory(turned.planes * turned.unit * turned.width * turned.height);
    if (!turned.words) {
        turned.width = turned.height = 0;
    }
    return turned;
}

void read_turned(bitmap::Bitmap& picture, size_t format, const Walk& walk, TurnedWords& turned,
                 const Colour* background) {
    const size_t width = turned.height, height = turned.width;  // the picture's
    const size_t unit = turned.unit, planes = turned.planes;
    const bool values = kFormats[format].bits == 1;
    // The band's rows, plane after plane.
    std::vector<uint8_t> band(planes * kBandRows * unit * width);
    std::vector<uint8_t> blended(background != nullptr ? 3 * kPiecePixels : 0);
    for (size_t top = 0; top < height; top += kBandRows) {
        const size_t rows = std::min(kBandRows, height - top);
        for (size_t k = 0; k < rows; ++k) {
            uint8_t* row = band.data() + k * unit * width;
            for (size_t done = 0; done < width;) {
                const size_t count = std::min(kPiecePixels, width - done);
                const uint8_t* pixels = blended.data();
                if (background != nullptr) {
                    blended_piece(picture, top + k, done, count, *background, blended.data());
                } else {
                    pixels = bitmap::bitmap_row_bytes(picture, static_cast<int32_t>(top + k),
                                                      3 * done, 3 * count);
                }
                if (values) {
                    pack_values(format, pixels, count, row + done);
                } else if (planes == 3) {
                    // The planes straight from the picture's bytes: plane p takes byte
                    // source_byte(p) of each pixel.
                    const size_t plane = kBandRows * width;
                    uint8_t* to[3];
                    for (unsigned p = 0; p < 3; ++p) {
                        to[source_byte(kFormats[format], p)] = row + p * plane + done;
                    }
                    split_planes(pixels, count, to[0], to[1], to[2]);
                } else {
                    pack_row(format, pixels, count, false, row + unit * done);
                }
                done += count;
            }
        }
        for (size_t p = 0; p < planes; ++p) {
            const Spread spread = {band.data() + p * kBandRows * width,
                                   rows,
                                   width,
                                   top,
                                   &walk,
                                   turned.words.get() + p * turned.width * turned.height,
                                   turned.width};
            switch (unit) {
                case 1:
                    spread_band<1>(spread);
                    break;
                default:
                    spread_band<2>(spread);
                    break;
            }
        }
    }
}

void join_turned_planes(const TurnedWords& turned, size_t row, size_t first, size_t count,
                        uint8_t* out) {
    const size_t plane = turned.width * turned.height;
    const uint8_t* a = turned.words.get() + row * turned.width + first;
    join_planes(a, a + plane, a + 2 * plane, count, out);
}

}  // namespace quorvet
