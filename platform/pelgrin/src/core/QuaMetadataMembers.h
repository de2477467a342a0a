#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "QuaFileFormat.h"
#include "QuaMetadata.h"

// What the metadata readers share: the members they know and the values
// they collect, which one set of checks turns into a record.
namespace Nimbex::Utilities::QuaMetadata::Detail {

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

// The quick reader of the plain form the writer makes, in one of the forms
// of QuaMetadataScan.h: true with the values when it takes the text, false
// when it gives up (valid or not), and the SAX pass takes over.
template <class Scan> bool ReadPlain(const char* begin, const char* end, Values& values);

// What the SAX pass collects: the top-level known members (whose decoded
// texts lie in texts: keep the object in place while values are used), and
// what refuses the text before any member is looked at.
struct SaxMembers {
    Values values;
    std::array<std::string, MemberCount> texts;
    bool isObject = false;
    std::optional<std::string> twice; // the first member name that comes twice
    bool nul = false;                 // a NUL in a string or name anywhere
};

// The SAX pass over the JSON library: false when the text is not JSON.
bool ReadSax(const char* begin, const char* end, SaxMembers& members);

// All the rules of an item's metadata, with their reasons, checked in one
// order so that each refusal names the first fault (the format's words,
// which the tests hold); when they all hold, fills the record, and listed
// (when given) with the UTF-8 texts. decoded: the texts lie in the SAX
// pass, not in the metadata. Scan's form decodes the hex digits. Throws
// std::runtime_error (via Refuse).
template <class Scan>
void Check(const std::function<std::wstring()>& nameOf, const Values& values, bool decoded,
           QuaFileFormat::Record& record, ListedTexts* listed);

} // namespace Nimbex::Utilities::QuaMetadata::Detail
