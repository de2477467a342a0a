#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace Nimbex::Utilities::QuaMetadata::Detail {

// The byte tests of the quick reader in two forms: on 64-bit words (Swar),
// which any machine runs, and on SSE2 registers, twice as wide, where the
// compiler targets it. Both are built wherever SSE2 is, so that the tests
// and the fuzz target run both; Native is the one the store uses.
//
// Each form has Special(p): a mask of the bytes at p (Block of them, each
// BitsPerByte bits of the mask) that are a quote, a backslash, a control
// character or not ASCII, of which only the lowest set bit counts; and
// HexBytes(text, out): the bytes of the 2 * HexStep hex digits (either case)
// at text, or false when one of them is no hex digit.
struct Swar {
    static constexpr std::ptrdiff_t Block = 8;
    static constexpr int BitsPerByte = 8;
    using Mask = std::uint64_t;
    static constexpr std::size_t HexStep = 4;

    static std::uint64_t Load(const char* p)
    {
        std::uint64_t word = 0;
        std::memcpy(&word, p, 8);
        if constexpr (std::endian::native == std::endian::big) {
            word = __builtin_bswap64(word);
        }
        return word;
    }

    // Bit 8i + 7 set when byte i is special; above the first such byte
    // others may be set too.
    static Mask Special(const char* p)
    {
        constexpr std::uint64_t Ones = 0x0101010101010101ull;
        constexpr std::uint64_t Highs = 0x8080808080808080ull;
        const std::uint64_t word = Load(p);
        const auto zeros = [](std::uint64_t v) { return (v - Ones) & ~v & Highs; };
        // Below 0x20 the subtraction wraps round to a high bit.
        const std::uint64_t controlOrHigh = ((word - 0x20 * Ones) | word) & Highs;
        return controlOrHigh | zeros(word ^ ('"' * Ones)) | zeros(word ^ ('\\' * Ones));
    }

    // Each test works on all eight bytes at once; with no byte above 0x7F,
    // no sum carries into the next byte.
    static bool HexBytes(const char* text, std::uint8_t* out)
    {
        constexpr std::uint64_t Ones = 0x0101010101010101ull;
        constexpr std::uint64_t Highs = 0x8080808080808080ull;
        const std::uint64_t word = Load(text);
        // The high bit of each byte that lies in [low, high] (bytes below 0x80).
        const auto within = [](std::uint64_t w, unsigned low, unsigned high) {
            return (w + (0x80 - low) * Ones) & ~(w + (0x7F - high) * Ones) & Highs;
        };
        const std::uint64_t digits = within(word, '0', '9');
        const std::uint64_t letters = within(word | 0x20 * Ones, 'a', 'f');
        if ((word & Highs) != 0 || (digits | letters) != Highs) {
            return false;
        }
        // A digit's value is its low four bits; a letter's, those plus 9.
        const std::uint64_t values = (word & 0x0F * Ones) + (letters >> 7) * 9;
        // Byte k of the word is digit k; each pair of digits becomes one byte,
        // and the four bytes close up.
        std::uint64_t bytes = (values << 4 | values >> 8) & 0x00FF00FF00FF00FFull;
        bytes = (bytes | bytes >> 8) & 0x0000FFFF0000FFFFull;
        auto packed = static_cast<std::uint32_t>(bytes | bytes >> 16);
        if constexpr (std::endian::native == std::endian::big) {
            packed = __builtin_bswap32(packed);
        }
        std::memcpy(out, &packed, 4);
        return true;
    }
};

#if defined(__SSE2__)
struct Sse2 {
    static constexpr std::ptrdiff_t Block = 16;
    static constexpr int BitsPerByte = 1;
    using Mask = unsigned;
    static constexpr std::size_t HexStep = 8;

    static Mask Special(const char* p)
    {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // As signed bytes, those that are not ASCII are negative: below 0x20 too.
        const __m128i controlOrHigh = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
        const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
        const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(controlOrHigh, _mm_or_si128(quote, backslash))));
    }

    // The compares are signed: bytes above 0x7F are negative and fall
    // outside both ranges.
    static bool HexBytes(const char* text, std::uint8_t* out)
    {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
        const auto within = [](__m128i v, char low, char high) {
            return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                                 _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1))));
        };
        const __m128i digits = within(c, '0', '9');
        const __m128i letters = within(_mm_or_si128(c, _mm_set1_epi8(0x20)), 'a', 'f');
        if (_mm_movemask_epi8(_mm_or_si128(digits, letters)) != 0xFFFF) {
            return false;
        }
        // A digit's value is its low four bits; a letter's, those plus 9.
        const __m128i values =
            _mm_add_epi8(_mm_and_si128(c, _mm_set1_epi8(0x0F)), _mm_and_si128(letters, _mm_set1_epi8(9)));
        // Each pair of digits (one 16-bit lane, the first digit in its low byte)
        // becomes one byte.
        const __m128i pairs =
            _mm_and_si128(_mm_or_si128(_mm_slli_epi16(values, 4), _mm_srli_epi16(values, 8)), _mm_set1_epi16(0x00FF));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs, pairs));
        return true;
    }
};
using Native = Sse2;
#else
using Native = Swar;
#endif

// Exactly 2N hex digits of either case. The digest and the key are not
// secret here (they sit in the file as text), so no constant-time decoder
// is needed, and this one is many times faster.
template <class Scan, std::size_t N> bool FromHex(std::string_view text, std::array<std::uint8_t, N>& out)
{
    static_assert(N % Scan::HexStep == 0);
    if (text.size() != 2 * N) {
        return false;
    }
    for (std::size_t i = 0; i < N; i += Scan::HexStep) {
        if (!Scan::HexBytes(text.data() + 2 * i, out.data() + i)) {
            return false;
        }
    }
    return true;
}

} // namespace Nimbex::Utilities::QuaMetadata::Detail
