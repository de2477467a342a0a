#include <bit>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "Ostrel/Text.h"
#include "QuaMetadataMembers.h"
#include "QuaMetadataScan.h"

namespace Nimbex::Utilities::QuaMetadata::Detail {

namespace {

// The quick reader of the plain metadata the writer makes: one object whose
// values are strings without escapes, integers without sign, fraction or
// exponent, Booleans and null. It gives up (false) on anything else, valid
// or not (a member name that comes twice included), and the SAX pass takes
// over; what it accepts, the SAX pass accepts with the same values. It
// earns its place: an item's metadata in 0.25 us against 3 us for the SAX
// pass alone (qua_metadata_bench), and Refresh of 100,000 written items
// (store_bench BM_Refresh/100000, medians on a shared machine) in 458-671
// against 642-1310 ms on 1 CPU, 237-240 against 303-313 ms on 8 CPUs.
template <class Scan> class PlainReader {
public:
    PlainReader(const char* begin, const char* end) : at(begin), end(end) {}

    bool Read(Values& values)
    {
        if (!Expect('{')) {
            return false;
        }
        if (Expect('}')) {
            return Finish();
        }
        Value ignored;                                // where the values of unknown members go
        std::uint32_t seen = 0;                       // bit m: the known member m came
        std::unordered_set<std::string_view> unknown; // names of the others (none from the writer)
        for (;;) {
            std::string_view key;
            if (!Expect('"') || !StringRest(key) || !Expect(':')) {
                return false;
            }
            Space();
            const Member member = MemberOf(key);
            if (member == Unknown ? !unknown.insert(key).second : (seen >> member & 1) != 0) {
                return false;
            }
            seen |= member == Unknown ? 0 : 1u << member;
            if (!ReadValue(member == Unknown ? ignored : values[member])) {
                return false;
            }
            // A comma ends all members but the last.
            if (!Expect(',')) {
                return Expect('}') && Finish();
            }
        }
    }

private:
    bool Finish()
    {
        Space();
        return at == end;
    }
    void Space()
    {
        // The four white space bytes of JSON as bits of a mask.
        constexpr std::uint64_t Blanks = 1ull << ' ' | 1ull << '\n' | 1ull << '\r' | 1ull << '\t';
        while (at != end && static_cast<unsigned char>(*at) <= ' ' &&
               (Blanks >> static_cast<unsigned char>(*at) & 1) != 0) {
            ++at;
        }
    }
    bool Take(char c)
    {
        if (at != end && *at == c) {
            ++at;
            return true;
        }
        return false;
    }
    // The byte c after any white space; the writer puts none, so that the
    // byte is tried first.
    bool Expect(char c)
    {
        if (at != end && *at == c) {
            ++at;
            return true;
        }
        Space();
        return Take(c);
    }
    bool Word(std::string_view word)
    {
        if (static_cast<std::size_t>(end - at) < word.size() || std::string_view(at, word.size()) != word) {
            return false;
        }
        at += word.size();
        return true;
    }
    // A string without escapes or control characters, in valid UTF-8,
    // from after its opening quote.
    bool StringRest(std::string_view& out)
    {
        const char* start = at;
        // A block at a time up to the first byte that is not plain ASCII;
        // only a string with other bytes needs the UTF-8 check.
        bool ascii = true;
        for (;;) {
            if (end - at >= Scan::Block) {
                const typename Scan::Mask special = Scan::Special(at);
                if (special == 0) {
                    at += Scan::Block;
                    continue;
                }
                at += std::countr_zero(special) / Scan::BitsPerByte;
            } else if (at == end) {
                return false;
            }
            const auto c = static_cast<unsigned char>(*at);
            if (c == '"') {
                break;
            }
            if (c == '\\' || c < 0x20) {
                return false;
            }
            ascii = ascii && c < 0x80;
            ++at;
        }
        out = std::string_view(start, static_cast<std::size_t>(at - start));
        ++at;
        return ascii || Text::IsValidUtf8(out);
    }
    bool ReadValue(Value& value)
    {
        if (at == end) {
            return false;
        }
        if (*at == '"') {
            ++at;
            std::string_view text;
            if (!StringRest(text)) {
                return false;
            }
            value.kind = Value::String;
            value.text = text;
            return true;
        }
        switch (*at) {
        case 't':
        case 'f':
            value.boolean = *at == 't';
            if (!Word(value.boolean ? "true" : "false")) {
                return false;
            }
            value.kind = Value::Boolean;
            return true;
        case 'n':
            if (!Word("null")) {
                return false;
            }
            value.kind = Value::Null;
            return true;
        default:
            break;
        }
        if (*at < '0' || *at > '9') {
            return false;
        }
        std::uint64_t number = 0;
        const char* start = at;
        // Nineteen digits always fit in 64 bits; only more need the checks.
        const char* checked = end - at > 19 ? at + 19 : end;
        while (at != checked && *at >= '0' && *at <= '9') {
            number = number * 10 + static_cast<std::uint64_t>(*at - '0');
            ++at;
        }
        while (at != end && *at >= '0' && *at <= '9') {
            const auto digit = static_cast<std::uint64_t>(*at - '0');
            if (__builtin_mul_overflow(number, 10, &number) || __builtin_add_overflow(number, digit, &number)) {
                return false;
            }
            ++at;
        }
        // Leading zeros, fractions and exponents are the SAX pass's.
        if ((*start == '0' && at - start > 1) || (at != end && (*at == '.' || *at == 'e' || *at == 'E'))) {
            return false;
        }
        value.kind = Value::Integer;
        value.number = number;
        return true;
    }

    const char* at;
    const char* end;
};

} // namespace

template <class Scan> bool ReadPlain(const char* begin, const char* end, Values& values)
{
    return PlainReader<Scan>(begin, end).Read(values);
}

template bool ReadPlain<Swar>(const char* begin, const char* end, Values& values);
#if defined(__SSE2__)
template bool ReadPlain<Sse2>(const char* begin, const char* end, Values& values);
#endif

} // namespace Nimbex::Utilities::QuaMetadata::Detail
