#include <sodium.h>
#include <sys/types.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Ostrel/Text.h"
#include "QuaMetadataMembers.h"
#include "QuaMetadataScan.h"

namespace Nimbex::Utilities::QuaMetadata::Detail {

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

} // namespace

template <class Scan>
void Check(const std::function<std::wstring()>& nameOf, const Values& values, bool decoded, fmt::Record& record,
           ListedTexts* listed)
{
    Checker<Scan>(nameOf, values, decoded).Check(record, listed);
}

template void Check<Swar>(const std::function<std::wstring()>& nameOf, const Values& values, bool decoded,
                          fmt::Record& record, ListedTexts* listed);
#if defined(__SSE2__)
template void Check<Sse2>(const std::function<std::wstring()>& nameOf, const Values& values, bool decoded,
                          fmt::Record& record, ListedTexts* listed);
#endif

} // namespace Nimbex::Utilities::QuaMetadata::Detail
