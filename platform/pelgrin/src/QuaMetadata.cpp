#include "QuaMetadata.h"

#include <sodium.h>
#include <sys/types.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "Ostrel/Text.h"

namespace Nimbex::Utilities::QuaMetadata {

namespace {

namespace fmt = QuaFileFormat;
using Json = nlohmann::json;

std::optional<std::string> FromBase64(std::string_view text)
{
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

#if defined(__SSE2__)
// Sixteen digits a step, into eight bytes.
constexpr std::size_t HexStep = 8;

// The bytes of the sixteen hex digits (either case) at text, or false when
// one of them is no hex digit. The compares are signed: bytes above 0x7F
// are negative and fall outside both ranges.
bool HexBytes(const char* text, std::uint8_t* out)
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
#else
// Eight digits a step, into four bytes.
constexpr std::size_t HexStep = 4;

// The bytes of the eight hex digits (either case) at text, or false when
// one of them is no hex digit. Each test works on all eight bytes at once;
// with no byte above 0x7F, no sum carries into the next byte.
bool HexBytes(const char* text, std::uint8_t* out)
{
    constexpr std::uint64_t Ones = 0x0101010101010101ull;
    constexpr std::uint64_t Highs = 0x8080808080808080ull;
    std::uint64_t word = 0;
    std::memcpy(&word, text, 8);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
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
#endif

// Exactly 2N hex digits of either case. The digest and the key are not
// secret here (they sit in the file as text), so no constant-time decoder
// is needed, and this one is many times faster.
template <std::size_t N> bool FromHex(std::string_view text, std::array<std::uint8_t, N>& out)
{
    static_assert(N % HexStep == 0);
    if (text.size() != 2 * N) {
        return false;
    }
    for (std::size_t i = 0; i < N; i += HexStep) {
        if (!HexBytes(text.data() + 2 * i, out.data() + i)) {
            return false;
        }
    }
    return true;
}

// (uid_t)-1 and (gid_t)-1 are nobody's: chown reads them as "leave as it is".
constexpr std::uint64_t LargestId = std::numeric_limits<uid_t>::max() - 1;
static_assert(sizeof(uid_t) == sizeof(std::uint32_t) && sizeof(gid_t) == sizeof(std::uint32_t));

// The database versions the engine reports fit 32 bits.
constexpr std::uint64_t LargestVersion = std::numeric_limits<std::uint32_t>::max();

using Result = QuaFile::RescanRecord::Result;

std::optional<Result> ResultOf(std::string_view text)
{
    for (const Result result : {Result::Clean, Result::Infected, Result::Failed}) {
        if (text == QuaFile::ResultText(result)) {
            return result;
        }
    }
    return std::nullopt;
}

// The member as an integer of 0 to max. A float (even 1.0), a negative or
// larger number, a Boolean or any other JSON type refuses the file: the
// library's own conversions would silently truncate, wrap or round them.
std::uint64_t Integer(const std::wstring& name, const Json& meta, const char* member, std::uint64_t max)
{
    const Json& value = meta.at(member);
    std::uint64_t number = 0;
    if (value.is_number_unsigned()) {
        number = value.get<std::uint64_t>();
    } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        number = static_cast<std::uint64_t>(value.get<std::int64_t>());
    } else {
        Refuse(name, std::string("\"") + member + "\" is not a non-negative integer");
    }
    if (number > max) {
        Refuse(name, std::string("\"") + member + "\" is out of range");
    }
    return number;
}

// The members the reader knows, in the order of Names.
enum Member : int {
    OriginalPath,
    OriginalPathBase64,
    FileName,
    Time,
    Clean,
    Type,
    ThreatName,
    Size,
    Sha256,
    Mode,
    Uid,
    Gid,
    Neutralisation,
    Key,
    ScanTime,
    ScanResult,
    ScanDetection,
    ScanFailure,
    ScanDatabase,
    MemberCount,
    Unknown = -1
};

constexpr std::string_view Names[MemberCount] = {"originalPath",
                                                 "originalPathBase64",
                                                 "fileName",
                                                 "time",
                                                 "clean",
                                                 "type",
                                                 "threatName",
                                                 "size",
                                                 "sha256",
                                                 "mode",
                                                 "uid",
                                                 "gid",
                                                 "neutralisation",
                                                 "key",
                                                 "scanTime",
                                                 "scanResult",
                                                 "scanDetection",
                                                 "scanFailure",
                                                 "scanDatabase"};
static_assert(MemberCount <= 32, "the readers keep the members seen in 32 bits");

// The member when key, of the given size, is its name: with the size
// fixed, the comparison needs no call.
template <std::size_t Size> constexpr Member Is(std::string_view key, Member member)
{
    return std::char_traits<char>::compare(key.data(), Names[member].data(), Size) == 0 ? member : Unknown;
}

// The lengths of the names tell most of them apart; the rest differ in
// their first byte (or, for "time" and "type", their second).
constexpr Member MemberOf(std::string_view key)
{
    switch (key.size()) {
    case 3:
        return Is<3>(key, key[0] == 'u' ? Uid : key[0] == 'g' ? Gid : Key);
    case 4:
        return Is<4>(key, key[0] == 's' ? Size : key[0] == 'm' ? Mode : key[1] == 'i' ? Time : Type);
    case 5:
        return Is<5>(key, Clean);
    case 6:
        return Is<6>(key, Sha256);
    case 8:
        return Is<8>(key, key[0] == 's' ? ScanTime : FileName);
    case 10:
        return Is<10>(key, key[0] == 's' ? ScanResult : ThreatName);
    case 11:
        return Is<11>(key, ScanFailure);
    case 12:
        return Is<12>(key, key[0] == 's' ? ScanDatabase : OriginalPath);
    case 13:
        return Is<13>(key, ScanDetection);
    case 14:
        return Is<14>(key, Neutralisation);
    case 18:
        return Is<18>(key, OriginalPathBase64);
    default:
        return Unknown;
    }
}

static_assert([] {
    for (int i = 0; i < MemberCount; ++i) {
        if (MemberOf(Names[i]) != i) {
            return false;
        }
    }
    return MemberOf("") == Unknown && MemberOf("uix") == Unknown && MemberOf("tame") == Unknown &&
           MemberOf("sizes") == Unknown;
}());

// The last value of one known member, as the document would hold it. A
// string's text lies in the metadata itself or in the reader that decoded it.
struct Value {
    enum Kind : std::uint8_t { Missing, String, Integer, Boolean, Other } kind = Missing;
    std::string_view text;
    std::uint64_t number = 0; // an integer of 0 or more (JSON "-0" included)
    bool boolean = false;
};

// Collects the top-level known members of one JSON object. Anything it does
// not take as given (a negative or fractional number where a known member
// sits, a top level that is no object) is left as Other for the checks; a
// member name that comes twice at the top level and a NUL in any string
// or name anywhere set refused.
class MemberReader : public nlohmann::json_sax<Json> {
public:
    std::array<Value, MemberCount> values;
    std::array<std::string, MemberCount> texts; // the decoded strings the values show
    bool isObject = false;
    bool refused = false;

    bool null() override { return Set(Value::Other); }
    bool boolean(bool v) override
    {
        if (Value* value = Target()) {
            value->kind = Value::Boolean;
            value->boolean = v;
        }
        return Top();
    }
    bool number_integer(number_integer_t v) override
    {
        if (Value* value = Target()) {
            value->kind = v == 0 ? Value::Integer : Value::Other;
            value->number = 0;
        }
        return Top();
    }
    bool number_unsigned(number_unsigned_t v) override
    {
        if (Value* value = Target()) {
            value->kind = Value::Integer;
            value->number = v;
        }
        return Top();
    }
    bool number_float(number_float_t, const string_t&) override { return Set(Value::Other); }
    bool string(string_t& v) override
    {
        refused = refused || v.find('\0') != std::string::npos;
        if (Value* value = Target()) {
            std::string& owned = texts[static_cast<std::size_t>(current)];
            owned.assign(v);
            value->kind = Value::String;
            value->text = owned;
        }
        return Top();
    }
    bool binary(binary_t&) override { return Set(Value::Other); }
    bool start_object(std::size_t) override
    {
        if (depth == 0) {
            isObject = true;
        } else {
            Set(Value::Other);
        }
        ++depth;
        return true;
    }
    bool key(string_t& v) override
    {
        refused = refused || v.find('\0') != std::string::npos;
        if (depth == 1) {
            current = MemberOf(v);
            if (current == Unknown) {
                refused = refused || !unknownKeys.insert(v).second;
            } else {
                refused = refused || (seen >> current & 1) != 0;
                seen |= 1u << current;
            }
        }
        return true;
    }
    bool end_object() override
    {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override
    {
        Set(Value::Other);
        ++depth;
        return true;
    }
    bool end_array() override
    {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // The member a value at this depth fills, if any.
    Value* Target() { return depth == 1 && current != Unknown ? &values[current] : nullptr; }
    bool Top() const { return depth > 0; }
    bool Set(Value::Kind kind)
    {
        if (Value* value = Target()) {
            value->kind = kind;
        }
        return depth > 0;
    }

    int depth = 0;
    Member current = Unknown;
    std::uint32_t seen = 0; // bit m: the known member m came
    std::unordered_set<std::string> unknownKeys;
};

// Fills the record from the members when every check passes; false
// otherwise, leaving the reasons to the document decoder.
using Values = std::array<Value, MemberCount>;

// The quick reader of the plain metadata the writer makes: one object whose
// values are strings without escapes, integers without sign, fraction or
// exponent, Booleans and null. It gives up (false) on anything else, valid
// or not (a member name that comes twice included), and the full parser
// takes over; what it accepts, the full parser accepts with the same values.
class PlainReader {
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
            if (end - at >= Block) {
                const Mask special = Special(at);
                if (special == 0) {
                    at += Block;
                    continue;
                }
                at += std::countr_zero(special) / BitsPerByte;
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
#if defined(__SSE2__)
    static constexpr std::ptrdiff_t Block = 16;
    static constexpr int BitsPerByte = 1;
    using Mask = unsigned;
    // Bit i set when byte i at p is a quote, a backslash, a control
    // character or not ASCII.
    static Mask Special(const char* p)
    {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // As signed bytes, those that are not ASCII are negative: below 0x20 too.
        const __m128i controlOrHigh = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
        const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
        const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(controlOrHigh, _mm_or_si128(quote, backslash))));
    }
#else
    static constexpr std::ptrdiff_t Block = 8;
    static constexpr int BitsPerByte = 8;
    using Mask = std::uint64_t;
    // Bit 8i + 7 set when byte i at p is a quote, a backslash, a control
    // character or not ASCII; above the first such byte others may be set
    // too, so only the lowest counts.
    static Mask Special(const char* p)
    {
        constexpr std::uint64_t Ones = 0x0101010101010101ull;
        constexpr std::uint64_t Highs = 0x8080808080808080ull;
        std::uint64_t word = 0;
        std::memcpy(&word, p, 8);
        if constexpr (std::endian::native == std::endian::big) {
            word = __builtin_bswap64(word);
        }
        const auto zeros = [](std::uint64_t v) { return (v - Ones) & ~v & Highs; };
        // Below 0x20 the subtraction wraps round to a high bit.
        const std::uint64_t controlOrHigh = ((word - 0x20 * Ones) | word) & Highs;
        return controlOrHigh | zeros(word ^ ('"' * Ones)) | zeros(word ^ ('\\' * Ones));
    }
#endif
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
            value.kind = Value::Other;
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
        // Leading zeros, fractions and exponents are the full parser's.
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

// The values' texts lie in the metadata, or in the reader when the full
// parser had to decode them (reader then stays alive with the values).
bool ReadValues(const char* begin, const char* end, Values& values, std::unique_ptr<MemberReader>& reader)
{
    if (PlainReader(begin, end).Read(values)) {
        return true;
    }
    values = Values{};
    reader = std::make_unique<MemberReader>();
    if (!Json::sax_parse(begin, end, reader.get()) || !reader->isObject || reader->refused) {
        return false;
    }
    values = reader->values;
    return true;
}

// The rescan members: none of them, or time, result and database version
// together, with the detection name exactly when the result is "infected"
// and the reason exactly when it is "failed".
bool TryRescan(const Values& v, std::optional<QuaFile::RescanRecord>& rescan)
{
    constexpr Member Members[] = {ScanTime, ScanResult, ScanDetection, ScanFailure, ScanDatabase};
    if (std::all_of(std::begin(Members), std::end(Members), [&](Member m) { return v[m].kind == Value::Missing; })) {
        rescan.reset();
        return true;
    }
    const std::optional<Result> result =
        v[ScanResult].kind == Value::String ? ResultOf(v[ScanResult].text) : std::nullopt;
    if (!result || v[ScanTime].kind != Value::Integer || v[ScanTime].number > LatestTime ||
        v[ScanDatabase].kind != Value::Integer || v[ScanDatabase].number > LargestVersion) {
        return false;
    }
    const auto only = [&](Member m, bool wanted) {
        return wanted ? v[m].kind == Value::String : v[m].kind == Value::Missing;
    };
    if (!only(ScanDetection, *result == Result::Infected) || !only(ScanFailure, *result == Result::Failed)) {
        return false;
    }
    auto& scan = rescan.emplace();
    scan.time = NxTime::FromUnixSeconds(static_cast<std::int64_t>(v[ScanTime].number));
    scan.result = *result;
    scan.databaseVersion = static_cast<std::uint32_t>(v[ScanDatabase].number);
    if (*result == Result::Infected) {
        scan.detection.assign(v[ScanDetection].text);
    } else if (*result == Result::Failed) {
        scan.failure.assign(v[ScanFailure].text);
    }
    return true;
}

// Without listed, the record gets every text (wide ones too); with it, the
// record gets no wide texts and listed shows the UTF-8 ones.
bool TryDecode(const char* begin, const char* end, fmt::Record& record, ListedTexts* listed)
{
    Values v;
    std::unique_ptr<MemberReader> reader;
    if (!ReadValues(begin, end, v, reader)) {
        return false;
    }
    const auto text = [&](Member m) -> const std::string_view* {
        return v[m].kind == Value::String ? &v[m].text : nullptr;
    };
    const auto integer = [&](Member m, std::uint64_t max, std::uint64_t& out) {
        out = v[m].number;
        return v[m].kind == Value::Integer && out <= max;
    };
    auto& f = record.fields;
    std::optional<std::string> originalBytes; // the Base64 form decoded
    if (v[OriginalPath].kind != Value::Missing) {
        if (!text(OriginalPath) || v[OriginalPathBase64].kind != Value::Missing ||
            !IsOriginalPath(v[OriginalPath].text)) {
            return false;
        }
    } else {
        const std::string_view* base64 = text(OriginalPathBase64);
        if (!base64 || !(originalBytes = FromBase64(*base64)) || !IsOriginalPath(*originalBytes)) {
            return false;
        }
    }
    std::uint64_t time = 0;
    std::uint64_t type = 0;
    std::uint64_t size = 0;
    std::uint64_t mode = 0;
    std::uint64_t uid = 0;
    std::uint64_t gid = 0;
    const std::string_view* neutralisation = text(Neutralisation);
    if (!text(FileName) || !IsFileName(v[FileName].text) || !text(ThreatName) || v[Clean].kind != Value::Boolean ||
        !integer(Time, LatestTime, time) || !integer(Type, QuarantineItem::Url, type) ||
        !integer(Size, static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - record.contentOffset, size) ||
        !integer(Mode, 07777, mode) || !integer(Uid, LargestId, uid) || !integer(Gid, LargestId, gid) ||
        !neutralisation || *neutralisation != "chacha20-xor" || !text(Sha256) || !text(Key) ||
        !FromHex(v[Sha256].text, f.sha256) || !FromHex(v[Key].text, record.key) || !TryRescan(v, record.rescan)) {
        return false;
    }
    if (!listed) {
        f.sourceFileName = Text::FromUtf8(v[FileName].text);
        f.threatName = Text::FromUtf8(v[ThreatName].text);
    }
    // A listed text that lies in the metadata is shown where it lies; one
    // the full parser decoded is kept in the record.
    const auto keep = [&](std::string& own, std::string_view value, std::string_view* shown) {
        if (shown && !reader) {
            *shown = value;
            return;
        }
        own.assign(value);
        if (shown) {
            *shown = own;
        }
    };
    if (originalBytes) {
        f.originalPath = std::move(*originalBytes);
        if (listed) {
            listed->originalPath = f.originalPath;
        }
    } else {
        keep(f.originalPath, v[OriginalPath].text, listed ? &listed->originalPath : nullptr);
    }
    keep(record.fileNameText, v[FileName].text, listed ? &listed->fileName : nullptr);
    keep(record.threatNameText, v[ThreatName].text, listed ? &listed->threatName : nullptr);
    f.timeStamp = NxTime::FromUnixSeconds(static_cast<std::int64_t>(time));
    f.clean = v[Clean].boolean;
    f.type = static_cast<QuarantineItem::ItemType>(type);
    f.size = size;
    f.mode = static_cast<std::uint32_t>(mode);
    record.uid = static_cast<std::uint32_t>(uid);
    record.gid = static_cast<std::uint32_t>(gid);
    return true;
}

// The quick pass, or the document decoder where it gives up: what the quick
// pass left in the record, the document decoder sets again (or it refuses
// the file).
void DecodeEither(const std::function<std::wstring()>& nameOf, const char* begin, const char* end, fmt::Record& record,
                  ListedTexts* listed)
{
    bool decoded = false;
    try {
        decoded = TryDecode(begin, end, record, listed);
    } catch (const std::invalid_argument&) {
        decoded = false; // text that is no UTF-8: the document decoder names it
    }
    if (!decoded) {
        DecodeDocument(nameOf(), begin, end, record);
        if (listed) {
            *listed = {record.fields.originalPath, record.fileNameText, record.threatNameText};
        }
    }
}

// The rescan members of the document, as TryRescan reads them.
void DecodeRescan(const std::wstring& name, const Json& meta, std::optional<QuaFile::RescanRecord>& rescan)
{
    const bool any = meta.contains("scanTime") || meta.contains("scanResult") || meta.contains("scanDetection") ||
                     meta.contains("scanFailure") || meta.contains("scanDatabase");
    if (!any) {
        rescan.reset();
        return;
    }
    QuaFile::RescanRecord scan;
    scan.time = NxTime::FromUnixSeconds(static_cast<std::int64_t>(Integer(name, meta, "scanTime", LatestTime)));
    const std::optional<Result> result = ResultOf(meta.at("scanResult").get<std::string>());
    if (!result) {
        Refuse(name, "unknown scan result");
    }
    scan.result = *result;
    scan.databaseVersion = static_cast<std::uint32_t>(Integer(name, meta, "scanDatabase", LargestVersion));
    const bool infected = *result == Result::Infected;
    const bool failed = *result == Result::Failed;
    if (meta.contains("scanDetection") != infected) {
        Refuse(name, infected ? "an infected scan result without \"scanDetection\""
                              : "\"scanDetection\" without an infected scan result");
    }
    if (meta.contains("scanFailure") != failed) {
        Refuse(name, failed ? "a failed scan result without \"scanFailure\""
                            : "\"scanFailure\" without a failed scan result");
    }
    if (infected) {
        scan.detection = meta.at("scanDetection").get<std::string>();
    }
    if (failed) {
        scan.failure = meta.at("scanFailure").get<std::string>();
    }
    rescan = std::move(scan);
}

} // namespace

bool IsOriginalPath(std::string_view path)
{
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) {
        return false;
    }
    // Each component: what follows a "/" up to the next one or the end.
    for (std::size_t start = 1;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

bool IsFileName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string ShowPath(const std::wstring& path)
{
    try {
        return Text::ToUtf8(path);
    } catch (const std::invalid_argument&) {
        return "<unprintable path>";
    }
}

void Refuse(const std::wstring& name, const std::string& fault)
{
    throw std::runtime_error("\"" + ShowPath(name) + "\" is not a quarantine item: " + fault);
}

void DecodeDocument(const std::wstring& name, const char* begin, const char* end, fmt::Record& record)
{
    // The parser keeps the last of a member that comes twice; the names of
    // the top level (depth 1) are collected to refuse that, and every name
    // and string is checked for a NUL.
    std::unordered_set<std::string> names;
    std::optional<std::string> twice;
    bool nul = false;
    const auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if ((event == Json::parse_event_t::key || event == Json::parse_event_t::value) && parsed.is_string()) {
            const auto& text = parsed.get_ref<const std::string&>();
            nul = nul || text.find('\0') != std::string::npos;
            if (event == Json::parse_event_t::key && depth == 1 && !names.insert(text).second && !twice) {
                twice = text;
            }
        }
        return true;
    };
    Json meta = Json::parse(begin, end, check, false);
    if (meta.is_discarded() || !meta.is_object()) {
        Refuse(name, "its metadata is not a JSON object");
    }
    if (twice) {
        Refuse(name, MemberOf(*twice) == Unknown ? std::string("a member comes twice")
                                                 : "the member \"" + *twice + "\" comes twice");
    }
    if (nul) {
        Refuse(name, "its metadata holds a NUL character");
    }
    auto& f = record.fields;
    try {
        if (meta.contains("originalPath")) {
            if (meta.contains("originalPathBase64")) {
                Refuse(name, "it has both \"originalPath\" and \"originalPathBase64\"");
            }
            f.originalPath = meta.at("originalPath").get<std::string>();
        } else {
            auto bytes = FromBase64(meta.at("originalPathBase64").get<std::string>());
            if (!bytes) {
                Refuse(name, "its original path is not Base64");
            }
            f.originalPath = std::move(*bytes);
        }
        if (!IsOriginalPath(f.originalPath)) {
            Refuse(name, "its original path is not absolute, or holds a NUL or an empty, \".\" or \"..\" component");
        }
        record.fileNameText = meta.at("fileName").get<std::string>();
        if (!IsFileName(record.fileNameText)) {
            Refuse(name, "its file name is empty, \".\" or \"..\", or holds \"/\"");
        }
        f.sourceFileName = Text::FromUtf8(record.fileNameText);
        f.timeStamp = NxTime::FromUnixSeconds(static_cast<std::int64_t>(Integer(name, meta, "time", LatestTime)));
        f.clean = meta.at("clean").get<bool>();
        f.type = static_cast<QuarantineItem::ItemType>(Integer(name, meta, "type", QuarantineItem::Url));
        record.threatNameText = meta.at("threatName").get<std::string>();
        f.threatName = Text::FromUtf8(record.threatNameText);
        // The whole file's size must stay an off_t.
        f.size = Integer(name, meta, "size",
                         static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - record.contentOffset);
        f.mode = static_cast<std::uint32_t>(Integer(name, meta, "mode", 07777));
        record.uid = static_cast<std::uint32_t>(Integer(name, meta, "uid", LargestId));
        record.gid = static_cast<std::uint32_t>(Integer(name, meta, "gid", LargestId));
        if (meta.at("neutralisation").get<std::string>() != "chacha20-xor") {
            Refuse(name, "unknown neutralisation");
        }
        if (!FromHex(meta.at("sha256").get<std::string>(), f.sha256) ||
            !FromHex(meta.at("key").get<std::string>(), record.key)) {
            Refuse(name, "malformed digest or key");
        }
        DecodeRescan(name, meta, record.rescan);
    } catch (const Json::exception& e) {
        Refuse(name, std::string("malformed metadata (") + e.what() + ")");
    } catch (const std::invalid_argument&) {
        Refuse(name, "metadata text is not UTF-8");
    }
}

void Decode(const std::function<std::wstring()>& nameOf, const char* begin, const char* end, fmt::Record& record)
{
    DecodeEither(nameOf, begin, end, record, nullptr);
}

void DecodeListed(const std::function<std::wstring()>& nameOf, const char* begin, const char* end, fmt::Record& record,
                  ListedTexts& texts)
{
    DecodeEither(nameOf, begin, end, record, &texts);
}

void Decode(const std::wstring& name, const char* begin, const char* end, fmt::Record& record)
{
    Decode([&] { return name; }, begin, end, record);
}

} // namespace Nimbex::Utilities::QuaMetadata
