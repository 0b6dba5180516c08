// Plain loops that the compiler turns into vector code (this file is built with -O3): on x86-64
// once for the baseline instruction set and once more for AVX2, chosen when the program runs; on
// other processors the one loop vectorises for what the target has.
#include "pixel_words.h"

#include <bit>
#include <vector>

namespace quorvet {

namespace {

static_assert(std::endian::native == std::endian::little,
              "words are stored as they lie in memory, low byte first");

// Inlined into each form, so that each is compiled for its own instruction set.
[[gnu::always_inline]] inline void convert_forward(const uint8_t* __restrict pixels, size_t count,
                                                   uint16_t* __restrict words) {
    for (size_t i = 0; i < count; ++i) {
        words[i] = pixel_word(pixels[3 * i], pixels[3 * i + 1], pixels[3 * i + 2]);
    }
}

// Walking the pixels backwards defeats the vectoriser; converting forwards and then reversing
// the words vectorises both steps.
[[gnu::always_inline]] inline void reverse_words(const uint16_t* __restrict from, size_t count,
                                                 uint16_t* __restrict to) {
    for (size_t i = 0; i < count; ++i) {
        to[i] = from[count - 1 - i];
    }
}

[[gnu::always_inline]] inline void convert_body(const uint8_t* pixels, size_t count, bool reversed,
                                                uint8_t* words) {
    if (!reversed) {
        convert_forward(pixels, count, reinterpret_cast<uint16_t*>(words));
        return;
    }
    alignas(64) uint16_t converted[kPiecePixels];
    convert_forward(pixels, count, converted);
    reverse_words(converted, count, reinterpret_cast<uint16_t*>(words));
}

void convert_plain(const uint8_t* pixels, size_t count, bool reversed, uint8_t* words) {
    convert_body(pixels, count, reversed, words);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QUORVET_HAVE_AVX2 1
[[gnu::target("avx2")]] void convert_avx2(const uint8_t* pixels, size_t count, bool reversed,
                                          uint8_t* words) {
    convert_body(pixels, count, reversed, words);
}

bool has_avx2() {
    // The processor is asked on first use, never during static initialisation, where the
    // compiler's record of its features may not be filled in yet.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
#endif

const std::vector<ConversionForm>& forms() {
    static const std::vector<ConversionForm> all = {
        {"plain", true, convert_plain},
#ifdef QUORVET_HAVE_AVX2
        {"avx2", has_avx2(), convert_avx2},
#endif
    };
    return all;
}

auto best_form() {
    auto best = convert_plain;
    for (const ConversionForm& form : forms()) {
        if (form.usable) {
            best = form.convert;
        }
    }
    return best;
}

}  // namespace

void convert_pixels(const uint8_t* pixels, size_t count, bool reversed, uint8_t* words) {
    static const auto best = best_form();
    best(pixels, count, reversed, words);
}

size_t conversion_forms(const ConversionForm** all) {
    *all = forms().data();
    return forms().size();
}

}  // namespace quorvet
