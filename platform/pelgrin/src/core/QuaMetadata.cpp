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

// The last value of one known member, as the document would hold it, with
// its JSON type. A string's text lies in the metadata itself or in the
// reader that decoded it.
struct Value {
    enum Kind : std::uint8_t { Missing, Null, Boolean, Integer, Negative, Float, String, Object, Array, Binary };
    Kind kind = Missing;
    std::string_view text;
    std::uint64_t number = 0; // an Integer: 0 or more (JSON "-0" included)
    bool boolean = false;
};
using Values = std::array<Value, MemberCount>;

// Collects the top-level known members of one JSON object, and what refuses
// the text before any member is looked at: whether the top level is an
// object, the first member name that comes twice there, a NUL in any string
// or name anywhere.
class MemberReader : public nlohmann::json_sax<Json> {
public:
    Values values;
    std::array<std::string, MemberCount> texts; // the decoded strings the values show
    bool isObject = false;
    std::optional<std::string> twice;
    bool nul = false;

    bool null() override { return Set(Value::Null); }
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
            value->kind = v == 0 ? Value::Integer : Value::Negative;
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
    bool number_float(number_float_t, const string_t&) override { return Set(Value::Float); }
    bool string(string_t& v) override
    {
        nul = nul || v.find('\0') != std::string::npos;
        if (Value* value = Target()) {
            std::string& owned = texts[static_cast<std::size_t>(current)];
            owned.assign(v);
            value->kind = Value::String;
            value->text = owned;
        }
        return Top();
    }
    bool binary(binary_t&) override { return Set(Value::Binary); }
    bool start_object(std::size_t) override
    {
        if (depth == 0) {
            isObject = true;
        } else {
            Set(Value::Object);
        }
        ++depth;
        return true;
    }
    bool key(string_t& v) override
    {
        nul = nul || v.find('\0') != std::string::npos;
        if (depth == 1) {
            current = MemberOf(v);
            const bool again = current == Unknown ? !unknownKeys.insert(v).second : (seen >> current & 1) != 0;
            seen |= current == Unknown ? 0 : 1u << current;
            if (again && !twice) {
                twice = v;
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
        Set(Value::Array);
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
    // A value at the top level (no object) ends the parse.
    bool Top() const { return depth > 0; }
    bool Set(Value::Kind kind)
    {
        if (Value* value = Target()) {
            value->kind = kind;
        }
        return Top();
    }

    int depth = 0;
    Member current = Unknown;
    std::uint32_t seen = 0; // bit m: the known member m came
    std::unordered_set<std::string> unknownKeys;
};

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

// The fault of a member that is missing or of the wrong JSON type, in the
// words of the library's own conversions (its exception text), as the
// format has always named it.
std::string Malformed(Member member, const Value& value, Value::Kind wanted)
{
    try {
        if (value.kind == Value::Missing) {
            Json object = Json::object();
            static_cast<void>(object.at(std::string(Names[member])));
        } else {
            Json sample;
            switch (value.kind) {
            case Value::Boolean:
                sample = false;
                break;
            case Value::Integer:
            case Value::Negative:
                sample = 0;
                break;
            case Value::Float:
                sample = 0.5;
                break;
            case Value::String:
                sample = "";
                break;
            case Value::Object:
                sample = Json::object();
                break;
            case Value::Array:
                sample = Json::array();
                break;
            case Value::Binary:
                sample = Json::binary({});
                break;
            default:
                break;
            }
            if (wanted == Value::String) {
                static_cast<void>(sample.get<std::string>());
            } else {
                static_cast<void>(sample.get<bool>());
            }
        }
    } catch (const Json::exception& e) {
        return std::string("malformed metadata (") + e.what() + ")";
    }
    return "malformed metadata";
}

// All the rules of an item's metadata, with their reasons, checked in this
// order so that each refusal names the first fault (the format's words,
// which the tests hold); when they all hold, fills the record, and listed
// as DecodeUsing says. Members the format does not know are ignored, so
// that a later writer may add some.
template <class Scan> class Checker {
public:
    Checker(const std::function<std::wstring()>& nameOf, const Values& values, bool decoded)
        : nameOf(nameOf), v(values), decoded(decoded)
    {
    }

    void Check(fmt::Record& record, ListedTexts* listed)
    {
        auto& f = record.fields;
        // One original path, in one form: as text when it is UTF-8, in
        // Base64 when it is not (the writer picks), never both, so that no
        // reader can take one and another the other.
        std::optional<std::string> originalBytes; // the Base64 form decoded
        if (v[OriginalPath].kind != Value::Missing) {
            if (v[OriginalPathBase64].kind != Value::Missing) {
                Refuse("it has both \"originalPath\" and \"originalPathBase64\"");
            }
            Text(OriginalPath);
        } else if (!(originalBytes = FromBase64(Text(OriginalPathBase64)))) {
            Refuse("its original path is not Base64");
        }
        // Restore writes to the original path: it must name one file the
        // same way for every reader.
        if (!IsOriginalPath(originalBytes ? *originalBytes : v[OriginalPath].text)) {
            Refuse("its original path is not absolute, or holds a NUL or an empty, \".\" or \"..\" component");
        }
        // The file name is shown and offered as a name to restore under.
        if (!IsFileName(Text(FileName))) {
            Refuse("its file name is empty, \".\" or \"..\", or holds \"/\"");
        }
        std::wstring sourceFileName = Wide(FileName, listed);
        // A time after the last four-digit year has no text form.
        const std::uint64_t time = Integer(Time, LatestTime);
        if (v[Clean].kind != Value::Boolean) {
            Refuse(Malformed(Clean, v[Clean], Value::Boolean));
        }
        const std::uint64_t type = Integer(Type, QuarantineItem::Url);
        const std::string_view threatName = Text(ThreatName);
        std::wstring threatNameWide = Wide(ThreatName, listed);
        // The whole file's size must stay an off_t.
        const std::uint64_t size =
            Integer(Size, static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - record.contentOffset);
        // Permission bits only: no file type.
        const std::uint64_t mode = Integer(Mode, 07777);
        const std::uint64_t uid = Integer(Uid, LargestId);
        const std::uint64_t gid = Integer(Gid, LargestId);
        // The one way of neutralising content there is.
        if (Text(Neutralisation) != "chacha20-xor") {
            Refuse("unknown neutralisation");
        }
        if (!FromHex<Scan>(Text(Sha256), f.sha256) || !FromHex<Scan>(Text(Key), record.key)) {
            Refuse("malformed digest or key");
        }
        Rescan(record.rescan);

        f.sourceFileName = std::move(sourceFileName);
        f.threatName = std::move(threatNameWide);
        // A listed text that lies in the metadata is shown where it lies; one
        // the SAX pass decoded is kept in the record.
        const auto keep = [&](std::string& own, std::string_view value, std::string_view* shown) {
            if (shown && !decoded) {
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
        keep(record.threatNameText, threatName, listed ? &listed->threatName : nullptr);
        f.timeStamp = NxTime::FromUnixSeconds(static_cast<std::int64_t>(time));
        f.clean = v[Clean].boolean;
        f.type = static_cast<QuarantineItem::ItemType>(type);
        f.size = size;
        f.mode = static_cast<std::uint32_t>(mode);
        record.uid = static_cast<std::uint32_t>(uid);
        record.gid = static_cast<std::uint32_t>(gid);
    }

private:
    [[noreturn]] void Refuse(const std::string& fault) const { QuaMetadata::Refuse(nameOf(), fault); }

    std::string_view Text(Member member) const
    {
        if (v[member].kind != Value::String) {
            Refuse(Malformed(member, v[member], Value::String));
        }
        return v[member].text;
    }

    // The text as a wide string, which the store's list does not need.
    std::wstring Wide(Member member, const ListedTexts* listed) const
    {
        if (listed) {
            return {};
        }
        try {
            return Text::FromUtf8(v[member].text);
        } catch (const std::invalid_argument&) {
            Refuse("metadata text is not UTF-8");
        }
    }

    // An integer of 0 to max. A float (even 1.0), a negative or larger
    // number, a Boolean or any other JSON type refuses the file: converting
    // them would silently truncate, wrap or round them.
    std::uint64_t Integer(Member member, std::uint64_t max) const
    {
        const Value& value = v[member];
        if (value.kind == Value::Missing) {
            Refuse(Malformed(member, value, Value::Integer));
        }
        const std::string name(Names[member]);
        if (value.kind != Value::Integer) {
            Refuse("\"" + name + "\" is not a non-negative integer");
        }
        if (value.number > max) {
            Refuse("\"" + name + "\" is out of range");
        }
        return value.number;
    }

    // The last rescan: none of its members, or time, result and database
    // version together, with the detection name exactly when the result is
    // "infected" and the reason exactly when it is "failed", so that a
    // record never says two things.
    void Rescan(std::optional<QuaFile::RescanRecord>& rescan) const
    {
        constexpr Member Members[] = {ScanTime, ScanResult, ScanDetection, ScanFailure, ScanDatabase};
        if (std::all_of(std::begin(Members), std::end(Members),
                        [&](Member m) { return v[m].kind == Value::Missing; })) {
            rescan.reset();
            return;
        }
        QuaFile::RescanRecord scan;
        scan.time = NxTime::FromUnixSeconds(static_cast<std::int64_t>(Integer(ScanTime, LatestTime)));
        const std::optional<Result> result = ResultOf(Text(ScanResult));
        if (!result) {
            Refuse("unknown scan result");
        }
        scan.result = *result;
        scan.databaseVersion = static_cast<std::uint32_t>(Integer(ScanDatabase, LargestVersion));
        const bool infected = *result == Result::Infected;
        const bool failed = *result == Result::Failed;
        if ((v[ScanDetection].kind != Value::Missing) != infected) {
            Refuse(infected ? "an infected scan result without \"scanDetection\""
                            : "\"scanDetection\" without an infected scan result");
        }
        if ((v[ScanFailure].kind != Value::Missing) != failed) {
            Refuse(failed ? "a failed scan result without \"scanFailure\""
                          : "\"scanFailure\" without a failed scan result");
        }
        if (infected) {
            scan.detection.assign(Text(ScanDetection));
        }
        if (failed) {
            scan.failure.assign(Text(ScanFailure));
        }
        rescan = std::move(scan);
    }

    const std::function<std::wstring()>& nameOf;
    const Values& v;
    bool decoded; // the texts lie in the SAX pass, not in the metadata
};

// The members by the quick reader (Scan's form) unless it gives up, else by
// the SAX pass; then the checks. Without listed, the record gets every text
// (wide ones too); with it, the record gets no wide texts and listed shows
// the UTF-8 ones.
template <class Scan>
void DecodeUsing(bool quick, const std::function<std::wstring()>& nameOf, const char* begin, const char* end,
                 fmt::Record& record, ListedTexts* listed)
{
    Values values;
    if (quick && PlainReader<Scan>(begin, end).Read(values)) {
        Checker<Scan>(nameOf, values, false).Check(record, listed);
        return;
    }
    MemberReader reader;
    if (!Json::sax_parse(begin, end, &reader) || !reader.isObject) {
        Refuse(nameOf(), "its metadata is not a JSON object");
    }
    // The library keeps the last of a member that comes twice, and other
    // readers the first: no reader may take the item two ways.
    if (reader.twice) {
        Refuse(nameOf(), MemberOf(*reader.twice) == Unknown ? std::string("a member comes twice")
                                                            : "the member \"" + *reader.twice + "\" comes twice");
    }
    // A NUL would end the text early for a C reader.
    if (reader.nul) {
        Refuse(nameOf(), "its metadata holds a NUL character");
    }
    Checker<Scan>(nameOf, reader.values, true).Check(record, listed);
}

void DecodeWith(Reader reader, const std::function<std::wstring()>& nameOf, const char* begin, const char* end,
                fmt::Record& record, ListedTexts* listed)
{
    switch (reader) {
    case Reader::Quick:
        DecodeUsing<Native>(true, nameOf, begin, end, record, listed);
        return;
    case Reader::QuickPortable:
        DecodeUsing<Swar>(true, nameOf, begin, end, record, listed);
        return;
    case Reader::Sax:
        DecodeUsing<Native>(false, nameOf, begin, end, record, listed);
        return;
    }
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

void Decode(const std::function<std::wstring()>& nameOf, const char* begin, const char* end, fmt::Record& record)
{
    DecodeWith(Reader::Quick, nameOf, begin, end, record, nullptr);
}

void DecodeListed(const std::function<std::wstring()>& nameOf, const char* begin, const char* end, fmt::Record& record,
                  ListedTexts& texts)
{
    DecodeWith(Reader::Quick, nameOf, begin, end, record, &texts);
}

void Decode(const std::wstring& name, const char* begin, const char* end, fmt::Record& record)
{
    Decode([&] { return name; }, begin, end, record);
}

void Decode(Reader reader, const std::wstring& name, const char* begin, const char* end, fmt::Record& record,
            ListedTexts* listed)
{
    DecodeWith(
        reader, [&] { return name; }, begin, end, record, listed);
}

bool IsPlain(Reader reader, const char* begin, const char* end)
{
    Values values;
    switch (reader) {
    case Reader::Quick:
        return PlainReader<Native>(begin, end).Read(values);
    case Reader::QuickPortable:
        return PlainReader<Swar>(begin, end).Read(values);
    case Reader::Sax:
        break;
    }
    return false;
}

} // namespace Nimbex::Utilities::QuaMetadata
