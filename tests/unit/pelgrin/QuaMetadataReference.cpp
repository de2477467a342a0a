/*
 * Turns the JSON metadata of one quarantined file into a Record, member by member, and hands each
 * defect to Refuse with a reason. The document is parsed whole first, while a callback notes
 * repeated names and NULs that the finished JSON value would no longer show or that would have to
 * be searched for. Then the members are read in a fixed order, the optional rescan group last. The
 * code after a Refuse call uses the value just checked, so Refuse must not return.
 */
#include "QuaMetadataReference.h"

#include <sodium.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "Ostrel/Text.h"
#include "QuaMetadata.h"

using namespace Nimbex::Utilities;
using QuaMetadata::IsFileName;
using QuaMetadata::IsOriginalPath;
using QuaMetadata::LatestTime;
using QuaMetadata::Refuse;

namespace QuaMetadataReference {

namespace {

using Json = nlohmann::json;
using Record = QuaFileFormat::Record;
using Result = QuaFile::RescanRecord::Result;

// Only decides whether a repeated member is named in the refusal; an unknown member that comes
// once is ignored.
const std::unordered_set<std::string> Known = {"originalPath",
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

// The highest value is left out because (uid_t)-1 means "no change" to chown: with a 32-bit uid_t
// the largest accepted id is 4294967294.
constexpr std::uint64_t LargestId = std::numeric_limits<uid_t>::max() - 1;
constexpr std::uint64_t LargestVersion = std::numeric_limits<std::uint32_t>::max();

std::optional<std::string> FromBase64(const std::string& text)
{
    // Base64 gives three bytes for four characters, so the text's own length is always room
    // enough; the string is cut to the real length below.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    // With no characters to ignore and no end pointer, the call fails unless the whole text is
    // padded Base64 in the standard alphabet.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// Exactly 2N hex digits of either case, one at a time.
template <std::size_t N> bool FromHex(const std::string& text, std::array<std::uint8_t, N>& out)
{
    // Gives -1 for anything that is no hex digit, which the caller tests before combining the
    // halves.
    const auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    if (text.size() != 2 * N) {
        return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // The first digit is the high half: "7f" gives 7 << 4 | 15, which is 127. A bad digit
        // further on leaves the bytes before it written.
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

std::optional<Result> ResultOf(const std::string& text)
{
    // Compares with the texts QuaFile itself gives the results, so the spelling is kept in one
    // place; case counts.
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
    // A missing member throws here, which DecodeDocument turns into a refusal.
    const Json& value = meta.at(member);
    std::uint64_t number = 0;
    // The parser stores integers without a sign as unsigned and those with a minus as signed, so
    // "-0" takes the second branch and gives 0. An integer too large for 64 bits, such as
    // 18446744073709551616, is stored as a float and refused.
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

// The rescan members: none, or time, result and database version, with the
// detection exactly when infected and the reason exactly when failed.
void DecodeRescan(const std::wstring& name, const Json& meta, std::optional<QuaFile::RescanRecord>& rescan)
{
    // One member of the group makes the others required: "scanDatabase" alone gets past this test,
    // and the lookup of "scanTime" then throws.
    const bool any = meta.contains("scanTime") || meta.contains("scanResult") || meta.contains("scanDetection") ||
                     meta.contains("scanFailure") || meta.contains("scanDatabase");
    if (!any) {
        // Clears what the caller's record may have held before.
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
    // Presence and result must agree both ways; when they differ, the result tells which of the
    // two mistakes it was.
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
    // Assigned only once every check has passed, so a refusal leaves the caller's rescan as it
    // was.
    rescan = std::move(scan);
}

} // namespace

// The caller must have set record.contentOffset, as the limit for the size is counted from it:
// with a 64-bit off_t and an offset of 100, the largest size is 9223372036854775707. The fields
// are written as they are read, so after a refusal the record may be partly filled and must not be
// used.
void DecodeDocument(const std::wstring& name, const char* begin, const char* end, Record& record)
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
    // The last argument turns exceptions off: a syntax error gives a discarded value, tested next.
    Json meta = Json::parse(begin, end, check, false);
    if (meta.is_discarded() || !meta.is_object()) {
        Refuse(name, "its metadata is not a JSON object");
    }
    if (twice) {
        // An unknown name is arbitrary text from the file, so it is left out of the message.
        Refuse(name, Known.count(*twice) == 0 ? std::string("a member comes twice")
                                              : "the member \"" + *twice + "\" comes twice");
    }
    if (nul) {
        Refuse(name, "its metadata holds a NUL character");
    }
    auto& f = record.fields;
    // Missing members and wrong JSON types are not tested one by one: at() and get() throw, and
    // the handlers below turn that into a refusal.
    try {
        if (meta.contains("originalPath")) {
            if (meta.contains("originalPathBase64")) {
                Refuse(name, "it has both \"originalPath\" and \"originalPathBase64\"");
            }
            f.originalPath = meta.at("originalPath").get<std::string>();
        } else {
            // A JSON string can hold only UTF-8, so a path with other bytes has to come as Base64.
            // If neither member is there, this lookup throws.
            auto bytes = FromBase64(meta.at("originalPathBase64").get<std::string>());
            if (!bytes) {
                Refuse(name, "its original path is not Base64");
            }
            f.originalPath = std::move(*bytes);
        }
        // Both forms pass through here. The decoded bytes need it most, as the NUL check during
        // parsing saw only their Base64 text.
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
        // The bound is checked before the cast, so only values from 0 to Url become an ItemType.
        f.type = static_cast<QuarantineItem::ItemType>(Integer(name, meta, "type", QuarantineItem::Url));
        record.threatNameText = meta.at("threatName").get<std::string>();
        f.threatName = Text::FromUtf8(record.threatNameText);
        // The whole file's size must stay an off_t.
        f.size = Integer(name, meta, "size",
                         static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - record.contentOffset);
        // Permission bits with set-user-ID, set-group-ID and sticky, at most 4095. JSON has no
        // octal, so 0644 is stored as 420; a mode with file type bits, such as 33188 (0100644), is
        // refused.
        f.mode = static_cast<std::uint32_t>(Integer(name, meta, "mode", 07777));
        record.uid = static_cast<std::uint32_t>(Integer(name, meta, "uid", LargestId));
        record.gid = static_cast<std::uint32_t>(Integer(name, meta, "gid", LargestId));
        if (meta.at("neutralisation").get<std::string>() != "chacha20-xor") {
            Refuse(name, "unknown neutralisation");
        }
        // The sizes of the two arrays fix the lengths: 32 bytes need exactly 64 digits.
        if (!FromHex(meta.at("sha256").get<std::string>(), f.sha256) ||
            !FromHex(meta.at("key").get<std::string>(), record.key)) {
            Refuse(name, "malformed digest or key");
        }
        DecodeRescan(name, meta, record.rescan);
    } catch (const Json::exception& e) {
        // Also catches what Integer and DecodeRescan throw for a missing or mistyped member.
        Refuse(name, std::string("malformed metadata (") + e.what() + ")");
    } catch (const std::invalid_argument&) {
        Refuse(name, "metadata text is not UTF-8");
    }
}

} // namespace QuaMetadataReference
