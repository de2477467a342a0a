// The one-pass metadata reader against the whole-document decoder of the
// tests (QuaMetadataReference): on every text, odd but valid JSON included,
// both must give the same record or refuse with the same message.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Ostrel/Text.h"
#include "QuaMetadata.h"
#include "QuaMetadataReference.h"
#include "support/CaseName.h"

using namespace Nimbex::Utilities;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>; // name, raw JSON value

// Stands in for a digest wherever a case needs a valid one: 64 hex digits, which decode to 32
// bytes of 0xAA each.
const std::string Hex64(64, 'a');

// The base metadata most cases start from, to change, drop or add a member at a time. Values are
// raw JSON, so a string brings its own quotes and a case can put in text that isn't valid JSON at
// all. It has no scan members; the rescan cases add them.
Members Written()
{
    // The mode is decimal because JSON has no octal: 420 is 0644.
    return {{"originalPath", R"("/home/u/a.exe")"},
            {"fileName", R"("a.exe")"},
            {"time", "1700000000"},
            {"clean", "false"},
            {"type", "0"},
            {"threatName", R"("T")"},
            {"size", "0"},
            {"sha256", "\"" + Hex64 + "\""},
            {"mode", "420"},
            {"uid", "1000"},
            {"gid", "1000"},
            {"neutralisation", R"("chacha20-xor")"},
            {"key", "\"" + std::string(64, '0') + "\""}};
}

// Joins the members into one JSON object in the order given, and neither escapes nor checks
// anything, so that broken values, escaped names and duplicates reach the readers just as a case
// wrote them. The space goes to each place between tokens: with " ", the members a and b give {
// "a" : 1, "b" : 2 }.
std::string Object(const Members& members, const std::string& space = "")
{
    std::string text = "{" + space;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // The comma comes before each member but the first, so an empty list gives just the two
        // braces and no member leaves a trailing comma.
        text += (i ? "," + space : "") + "\"" + members[i].first + "\"" + space + ":" + space + members[i].second;
    }
    return text + space + "}";
}

// Works on a copy and keeps the member's place, so only the value differs from the base text. A
// name that isn't there changes nothing and says nothing: a misspelt name in a case would leave it
// testing the unchanged metadata.
Members With(Members members, const std::string& name, const std::string& value)
{
    for (auto& member : members) {
        if (member.first == name) {
            member.second = value;
        }
    }
    return members;
}

// Drops all members of that name. Cases that swap one member for another form of it call this
// before Plus, or the old member would stay and the text would hold both.
Members Without(Members members, const std::string& name)
{
    std::erase_if(members, [&](const auto& member) { return member.first == name; });
    return members;
}

// Appends at the end without looking for the same name. That is how the duplicate cases are made:
// the added member is the later of the two.
Members Plus(Members members, const std::string& name, const std::string& value)
{
    members.emplace_back(name, value);
    return members;
}

// One row of a table: what names it in the test's name or trace, and text is the complete
// metadata, which need not be an object or even JSON.
struct Case {
    std::string what;
    std::string text;
};

// The rows say nothing about what should come out. A row may decode or be refused, since the test
// only asks that the decoders agree; what a refusal must say is pinned in
// RefusesMetadataThatIsAmbiguousOrNamesNoPlainFile.
std::vector<Case> Cases()
{
    const Members w = Written();
    // The same members last to first, so that a reader relying on the order in which the base text
    // has them would differ from the document decoder.
    Members reversed(w.rbegin(), w.rend());
    // Number rows sit on both sides of a limit, where an off-by-one in one decoder would show:
    // 18446744073709551615 is the largest unsigned 64-bit value and ...616 no longer fits,
    // 4294967295 is the largest of 32 bits, and 4096 is the first mode above 07777.
    std::vector<Case> cases = {
        {"as written", Object(w)},
        {"members reversed", Object(reversed)},
        {"white space everywhere", " \n" + Object(w, " \t\r\n ") + "\n "},
        {"unknown scalar members", Object(Plus(Plus(w, "extra", "12.5e3"), "note", "null"))},
        {"unknown nested members holding known names",
         Object(Plus(w, "nested", R"({"time":"x","clean":[1,{"type":-1}],"key":null})"))},
        {"unknown array member", Object(Plus(w, "list", R"([1,"two",{"three":3},[]])"))},
        {"later duplicates", Object(Plus(Plus(w, "time", "5"), "clean", "true"))},
        {"later duplicate of a wrong type", Object(Plus(w, "time", R"("5")"))},
        {"earlier duplicate of a wrong type", Object(Plus(With(w, "mode", "1.5"), "mode", "420"))},
        {"escapes in strings", Object(With(With(w, "fileName", R"("a\u00e9\ud83d\ude00\"\\\/\n\t.exe")"), "threatName",
                                           R"("Tr\u0001oj\u2028an")"))},
        {"escaped member name", Object(Plus(Without(w, "time"), "t\\u0069me", "7"))},
        {"raw UTF-8 in strings", Object(With(w, "fileName", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac.exe\""))},
        {"original path in Base64", Object(Plus(Without(w, "originalPath"), "originalPathBase64", R"("L3RtcC//")"))},
        {"both original paths", Object(Plus(w, "originalPathBase64", R"("L3RtcC//")"))},
        {"original path not Base64", Object(Plus(Without(w, "originalPath"), "originalPathBase64", R"("*")"))},
        {"original path null", Object(With(w, "originalPath", "null"))},
        {"mode minus zero", Object(With(w, "mode", "-0"))},
        {"mode 1.0", Object(With(w, "mode", "1.0"))},
        {"mode 1e0", Object(With(w, "mode", "1e0"))},
        {"mode minus one", Object(With(w, "mode", "-1"))},
        {"mode 4096", Object(With(w, "mode", "4096"))},
        {"size beyond 64 bits", Object(With(w, "size", "18446744073709551616"))},
        {"size 2 to the 63", Object(With(w, "size", "9223372036854775808"))},
        {"uid 4294967295", Object(With(w, "uid", "4294967295"))},
        {"uid 4294967294", Object(With(w, "uid", "4294967294"))},
        {"time last second", Object(With(w, "time", "253402300799"))},
        {"time after the last second", Object(With(w, "time", "253402300800"))},
        {"type 3", Object(With(w, "type", "3"))},
        {"type 2", Object(With(w, "type", "2"))},
        {"clean true", Object(With(w, "clean", "true"))},
        {"clean as number", Object(With(w, "clean", "1"))},
        {"clean null", Object(With(w, "clean", "null"))},
        {"threat name as object", Object(With(w, "threatName", R"({"a":"b"})"))},
        {"no key", Object(Without(w, "key"))},
        {"short digest", Object(With(w, "sha256", R"("abcd")"))},
        {"digest not hex", Object(With(w, "sha256", "\"" + std::string(64, 'g') + "\""))},
        {"long plain strings", Object(With(With(w, "fileName", "\"" + std::string(40, 'n') + "\""), "threatName",
                                           "\"" + std::string(17, 't') + "\""))},
        {"escape after eight plain bytes", Object(With(w, "fileName", R"("abcdefgh\"i")"))},
        {"escape after sixteen plain bytes", Object(With(w, "fileName", R"("abcdefghijklmnop\\q")"))},
        {"tab after eight plain bytes", Object(With(w, "fileName", "\"abcdefgh\tij\""))},
        {"UTF-8 after eight plain bytes", Object(With(w, "fileName", "\"abcdefgh\xc3\xa9\xe2\x82\xac.exe\""))},
        {"bad UTF-8 after eight plain bytes", Object(With(w, "fileName", "\"abcdefghij\xc3\x28klmnop\""))},
        {"string ends inside a word", Object(With(w, "fileName", "\"abc\"")) + std::string(12, ' ')},
        {"other neutralisation", Object(With(w, "neutralisation", R"("rot13")"))},
        {"top level array", "[" + Object(w) + "]"},
        {"top level string", R"("text")"},
        {"trailing text", Object(w) + " x"},
        {"two objects", Object(w) + Object(w)},
        {"cut short", Object(w).substr(0, 60)},
        {"invalid UTF-8 in a string", Object(With(w, "fileName", "\"a\xff.exe\""))},
        {"lone surrogate escape", Object(With(w, "fileName", R"("a\ud800.exe")"))},
        {"control character in a string", Object(With(w, "fileName", "\"a\x01.exe\""))},
        {"leading zero", Object(With(w, "mode", "0420"))},
        {"mode zero", Object(With(w, "mode", "0"))},
        {"size 2 to the 64 minus 1", Object(With(w, "size", "18446744073709551615"))},
        {"letter after a number", Object(With(w, "mode", "420x"))},
        {"letters after true", Object(With(w, "clean", "truex"))},
        {"tab inside a string", Object(With(w, "fileName", "\"a\tb\""))},
        {"delete character in a string", Object(With(w, "fileName", "\"a\x7f\""))},
        {"overlong UTF-8", Object(With(w, "fileName", "\"\xc0\xaf\""))},
        {"encoded surrogate", Object(With(w, "fileName", "\"\xed\xa0\x80\""))},
        {"key not UTF-8", Object(Plus(w, "\xff", "1"))},
        {"missing comma", Object(w).replace(Object(w).find(",\"fileName"), 1, " ")},
        {"trailing comma", Object(w).insert(Object(w).size() - 1, ",")},
        {"empty", ""},
        {"empty object", "{}"},
        {"duplicates in a nested object", Object(Plus(w, "nested", R"({"a":1,"a":2})"))},
        {"NUL in a nested name", Object(Plus(w, "nested", R"({"a\u0000":1})"))},
        {"unusual but plain path components",
         Object(With(With(w, "originalPath", R"("/.../.hidden/a..b/..c")"), "fileName", R"("..c")"))},
        {"rescan clean",
         Object(Plus(Plus(Plus(w, "scanTime", "1800000000"), "scanResult", R"("clean")"), "scanDatabase", "0"))},
        {"rescan infected", Object(Plus(Plus(Plus(Plus(w, "scanDatabase", "4294967295"), "scanResult", R"("infected")"),
                                             "scanDetection", R"("Eicar\u002dTest")"),
                                        "scanTime", "253402300799"))},
        {"rescan failed", Object(Plus(Plus(Plus(Plus(w, "scanTime", "0"), "scanResult", R"("failed")"), "scanFailure",
                                           R"("limits exceeded")"),
                                      "scanDatabase", "27000"))},
        {"rescan database beyond 32 bits",
         Object(Plus(Plus(Plus(w, "scanTime", "1"), "scanResult", R"("clean")"), "scanDatabase", "4294967296"))},
        {"rescan result unknown",
         Object(Plus(Plus(Plus(w, "scanTime", "1"), "scanResult", R"("maybe")"), "scanDatabase", "1"))},
        {"rescan time alone", Object(Plus(w, "scanTime", "1"))},
        {"rescan infected without a detection",
         Object(Plus(Plus(Plus(w, "scanTime", "1"), "scanResult", R"("infected")"), "scanDatabase", "1"))},
        {"rescan clean with a detection",
         Object(Plus(Plus(Plus(Plus(w, "scanTime", "1"), "scanResult", R"("clean")"), "scanDatabase", "1"),
                     "scanDetection", R"("X")"))},
        {"rescan failed with a detection",
         Object(Plus(Plus(Plus(Plus(Plus(w, "scanTime", "1"), "scanResult", R"("failed")"), "scanDatabase", "1"),
                          "scanFailure", R"("F")"),
                     "scanDetection", R"("X")"))},
        {"rescan time as text",
         Object(Plus(Plus(Plus(w, "scanTime", R"("1")"), "scanResult", R"("clean")"), "scanDatabase", "1"))},
    };
    // The bytes that end a plain string or give it to the full parser, at
    // each place of the eight-byte steps the quick reader takes.
    const std::vector<std::pair<std::string, std::string>> pieces = {
        {"escape", R"(\\)"},   {"control", "\x1f"},    {"space", " "},        {"delete", "\x7f"},
        {"UTF-8", "\xc3\xa9"}, {"bad UTF-8", "\xc3("}, {"high byte", "\xff"}, {"nothing", ""}};
    // Offsets 0 to 16 put each piece at all eight places of a first and a second word, and at the
    // start of a third. With eight pieces this adds 17 * 8 = 136 rows.
    for (std::size_t offset = 0; offset <= 16; ++offset) {
        for (const auto& [what, piece] : pieces) {
            // The tail keeps the piece from being the last thing in the string, so a reader must
            // also go on rightly after it. With offset 3 and the space piece the value is "nnn
            // tail".
            const std::string name = "\"" + std::string(offset, 'n') + piece + "tail\"";
            // The offset is written in digits, so these names stay apart from the rows above that
            // spell it out, such as "escape after eight plain bytes".
            cases.push_back(
                {what + " after " + std::to_string(offset) + " plain bytes", Object(With(w, "fileName", name))});
        }
    }
    return cases;
}

// The fixture holds no state: each row of Cases() is a test of its own, reached through
// GetParam().
class TheMetadataReader : public ::testing::TestWithParam<Case> {};

using Decoder = void (*)(const std::wstring&, const char*, const char*, QuaFileFormat::Record&);

// The reader as the store's list uses it: no wide texts, only the UTF-8
// ones, which the items take as they are (from the metadata or the record).
void DecodeListed(const std::wstring& name, const char* begin, const char* end, QuaFileFormat::Record& record)
{
    // These are views, not copies. They point into the metadata text or into strings of the
    // record, so both must outlive them.
    QuaMetadata::ListedTexts texts;
    // This entry takes the item's name as a callable, not as a string, which is why the decoder
    // needs this wrapper to have the same signature as the others.
    QuaMetadata::DecodeListed([&] { return name; }, begin, end, record, texts);
    // Proves where a view points, not what it says: it must lie wholly between begin and end, or
    // start where the record's own string starts. A view of a temporary, or one left at null,
    // meets neither condition.
    const auto inside = [&](std::string_view text, const std::string& own) {
        const bool inMetadata = text.data() >= begin && text.data() + text.size() <= end;
        return inMetadata || text.data() == own.data();
    };
    EXPECT_TRUE(inside(texts.originalPath, record.fields.originalPath));
    EXPECT_TRUE(inside(texts.fileName, record.fileNameText));
    EXPECT_TRUE(inside(texts.threatName, record.threatNameText));
    // The wide file name may be left empty here, but if it is filled in it must be the same name
    // as the UTF-8 text.
    EXPECT_TRUE(record.fields.sourceFileName.empty() || record.fields.sourceFileName == Text::FromUtf8(texts.fileName));
    // The texts may lie in the strings they replace.
    record.fields.sourceFileName = Text::FromUtf8(texts.fileName);
    // OutcomeOf prints the wide texts as well as the UTF-8 ones, so the wide ones are made here
    // from the views. Without this, a listed record could not compare equal to a fully decoded
    // one.
    record.fields.threatName = Text::FromUtf8(texts.threatName);
    // Take the copies while the views still hold. Assigning to a string may free or overwrite the
    // very buffer its view points into.
    std::string originalPath(texts.originalPath);
    std::string fileName(texts.fileName);
    std::string threatName(texts.threatName);
    // From here on the views in texts may dangle and must not be read; the three copies own their
    // bytes.
    record.fields.originalPath = std::move(originalPath);
    record.fileNameText = std::move(fileName);
    record.threatNameText = std::move(threatName);
}

// Both decoders' outcome: the record's decoded values, or the refusal.
template <class Decode> std::string OutcomeOf(Decode decode, const std::string& text)
{
    // A fresh record for each run, so nothing that one decoder left behind can make the next one
    // look right.
    QuaFileFormat::Record record;
    // Set before decoding, and in the same way in all tests here, so that each decoder starts from
    // an equal record. It isn't part of the outcome.
    record.contentOffset = 16 + text.size();
    try {
        // A std::runtime_error is the one kind of failure that counts as a refusal. Any other
        // exception passes through and fails the test, even if both decoders would throw it.
        decode(L"/q/x.qua", text.data(), text.data() + text.size(), record);
    } catch (const std::runtime_error& e) {
        // The message is part of the outcome, so two decoders that refuse the same text for
        // different reasons do not agree. Fields filled before the throw are ignored.
        return std::string("refused: ") + e.what();
    }
    const auto& f = record.fields;
    // All the decoded values go into one string, so a single comparison covers the record and a
    // failure shows both sides in full. A field that is added to the record must be added here
    // too, or a difference in it goes unseen.
    std::string out = "path=" + f.originalPath + " name=" + Text::ToUtf8(f.sourceFileName) +
                      " threat=" + Text::ToUtf8(f.threatName) + " time=" + std::to_string(f.timeStamp.ToUnixSeconds()) +
                      " clean=" + std::to_string(f.clean) + " type=" + std::to_string(f.type) +
                      " size=" + std::to_string(f.size) + " mode=" + std::to_string(f.mode) +
                      " uid=" + std::to_string(record.uid) + " gid=" + std::to_string(record.gid) + " sha=";
    out += " nameText=" + record.fileNameText + " threatText=" + record.threatNameText;
    // The digest goes in as raw bytes, as does the key below. A std::string carries its length, so
    // a zero byte neither cuts the outcome short nor hides what follows.
    out.append(f.sha256.begin(), f.sha256.end());
    out += " key=";
    out.append(record.key.begin(), record.key.end());
    // Printed only when there is a rescan, so a decoder that makes one up, or drops one, differs
    // from the other by this whole part.
    if (const auto& scan = record.rescan) {
        out += " scanned=" + std::to_string(scan->time.ToUnixSeconds()) + " " + QuaFile::ResultText(scan->result) +
               " detection=" + scan->detection + " failure=" + scan->failure +
               " database=" + std::to_string(scan->databaseVersion);
    }
    return out;
}

// QuaMetadata::Decode is overloaded, and a template parameter can't be deduced from an overloaded
// name. The Decoder type of this parameter picks the overload without a reader; lambdas go to
// OutcomeOf directly.
std::string Outcome(Decoder decode, const std::string& text)
{
    return OutcomeOf(decode, text);
}

TEST_P(TheMetadataReader, AgreesWithTheDocumentDecoder)
{
    // The reference runs once and sets what is expected; the other decoders are compared with it
    // and not with each other.
    const std::string document = Outcome(QuaMetadataReference::DecodeDocument, GetParam().text);
    EXPECT_EQ(Outcome(QuaMetadata::Decode, GetParam().text), document);
    EXPECT_EQ(Outcome(DecodeListed, GetParam().text), document);
    // Each way of reading the members, the portable form of the quick
    // reader and the SAX pass alone included, with and without wide texts.
    for (const auto reader :
         {QuaMetadata::Reader::Quick, QuaMetadata::Reader::QuickPortable, QuaMetadata::Reader::Sax}) {
        // Names the reader by its enumerator's number, as the failing line is the same for all
        // three.
        SCOPED_TRACE(static_cast<int>(reader));
        // It captures the reader, so it can't become a plain Decoder pointer; that is what the
        // template OutcomeOf is for.
        const auto decode = [reader](const std::wstring& name, const char* begin, const char* end,
                                     QuaFileFormat::Record& record) {
            // The null last argument asks for the full decoding, with the wide texts put into the
            // record.
            QuaMetadata::Decode(reader, name, begin, end, record, nullptr);
        };
        EXPECT_EQ(OutcomeOf(decode, GetParam().text), document);
        const auto listed = [reader](const std::wstring& name, const char* begin, const char* end,
                                     QuaFileFormat::Record& record) {
            QuaMetadata::ListedTexts texts;
            // If this refuses the text, the exception goes straight to OutcomeOf and the checks
            // below don't run; they apply to decoded rows only.
            QuaMetadata::Decode(reader, name, begin, end, record, &texts);
            // The same check as in DecodeListed, repeated here because the reader is chosen by
            // hand.
            const auto inside = [&](std::string_view text, const std::string& own) {
                return (text.data() >= begin && text.data() + text.size() <= end) || text.data() == own.data();
            };
            EXPECT_TRUE(inside(texts.originalPath, record.fields.originalPath));
            EXPECT_TRUE(inside(texts.fileName, record.fileNameText));
            EXPECT_TRUE(inside(texts.threatName, record.threatNameText));
            // Stricter than in DecodeListed: with texts given, this overload must leave the wide
            // file name empty. The lines below then fill in the record so that it can be compared.
            EXPECT_TRUE(record.fields.sourceFileName.empty());
            record.fields.sourceFileName = Text::FromUtf8(texts.fileName);
            record.fields.threatName = Text::FromUtf8(texts.threatName);
            std::string originalPath(texts.originalPath);
            std::string fileName(texts.fileName);
            std::string threatName(texts.threatName);
            record.fields.originalPath = std::move(originalPath);
            record.fileNameText = std::move(fileName);
            record.threatNameText = std::move(threatName);
        };
        EXPECT_EQ(OutcomeOf(listed, GetParam().text), document);
    }
}

// The quick reader takes the plain text the writer makes in both its forms
// (16-byte SSE2 steps and 8-byte words), and gives up on escapes, control
// characters and bad UTF-8 at any place of a step; what it gives up on is
// the SAX pass's, which the test above compares.
TEST(TheQuickReader, TakesPlainTextAndGivesUpOnTheRestInBothForms)
{
    const Members w = Written();
    // The flag says whether the quick reader must take the piece itself. Space and 0x7f are plain,
    // because JSON forbids raw bytes only below 0x20; 0xC3 needs a continuation byte, which "(" is
    // not, and ED A0 80 encodes a surrogate, which UTF-8 doesn't allow.
    const std::vector<std::pair<std::string, bool>> pieces = {{"", true},
                                                              {" ", true},
                                                              {"\x7f", true},
                                                              {"\xc3\xa9", true},
                                                              {"\xe2\x82\xac", true},
                                                              {R"(\\)", false},
                                                              {R"(\")", false},
                                                              {"\x1f", false},
                                                              {"\t", false},
                                                              {"\xc3(", false},
                                                              {"\xff", false},
                                                              {"\xed\xa0\x80", false}};
    for (const auto reader : {QuaMetadata::Reader::Quick, QuaMetadata::Reader::QuickPortable}) {
        // Up to 33, so that the piece falls on every place of two 16-byte steps, or of four 8-byte
        // words, and also just behind them.
        for (std::size_t offset = 0; offset <= 33; ++offset) {
            for (const auto& [piece, plain] : pieces) {
                SCOPED_TRACE(std::to_string(static_cast<int>(reader)) + " offset " + std::to_string(offset) + " " +
                             piece);
                // The piece sits in the threat name, in the middle of the metadata, with more of
                // the string and other members after it.
                const std::string text =
                    Object(With(w, "threatName", "\"" + std::string(offset, 't') + piece + "tail\""));
                EXPECT_EQ(QuaMetadata::IsPlain(reader, text.data(), text.data() + text.size()), plain) << text;
            }
        }
        // The members of a rescan are plain text too, and must not send an item to the slower
        // pass.
        const std::string rescanned = Object(
            Plus(Plus(Plus(Plus(w, "scanTime", "1800000000"), "scanResult", R"("infected")"), "scanDatabase", "27000"),
                 "scanDetection", R"("Eicar-Test-Signature")"));
        EXPECT_TRUE(QuaMetadata::IsPlain(reader, rescanned.data(), rescanned.data() + rescanned.size()));
        // Each byte here is plain, yet a repeated member makes the quick reader give up, even when
        // the value is the same. The refusal with its message is checked through Decode further
        // down.
        const std::string twice = Object(Plus(w, "mode", "420"));
        EXPECT_FALSE(QuaMetadata::IsPlain(reader, twice.data(), twice.data() + twice.size()));
    }
    const std::string written = Object(w);
    // IsPlain answers for the quick reader's two forms; asked about the SAX pass it says no, even
    // to text that both forms take.
    EXPECT_FALSE(QuaMetadata::IsPlain(QuaMetadata::Reader::Sax, written.data(), written.data() + written.size()));
}

// Each test's name is made from what alone, and gtest stops on a repeated name, so no two rows of
// Cases() may share it. The prefix makes the suite Texts/TheMetadataReader, which keeps it apart
// from the plain tests below that use the name without it.
INSTANTIATE_TEST_SUITE_P(Texts, TheMetadataReader, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return TestSupport::CaseName(info.param.what); });

// Metadata that no reader may take two ways, or that names a file
// other than one plain absolute path: each decoder refuses it as no item,
// with the fault named.
TEST(TheMetadataReader, RefusesMetadataThatIsAmbiguousOrNamesNoPlainFile)
{
    const Members w = Written();
    const auto path = [&](const std::string& value) { return Object(With(w, "originalPath", value)); };
    // The plain path has to go first: with both members present the text would be refused for
    // that, and the Base64 value would never be what is tested.
    const auto base64Path = [&](const std::string& value) {
        return Object(Plus(Without(w, "originalPath"), "originalPathBase64", value));
    };
    const auto fileName = [&](const std::string& value) { return Object(With(w, "fileName", value)); };
    // These are only the beginnings of the messages, or parts put together into one; the
    // comparison below leaves the rest of the wording free.
    const std::string twice = "comes twice";
    const std::string nul = "its metadata holds a NUL character";
    const std::string notPlain = "its original path is not absolute";
    const std::string badName = "its file name is empty";
    const std::vector<std::pair<Case, std::string>> cases = {
        {{"mode twice, set-id bits last", Object(Plus(w, "mode", "3583"))}, "the member \"mode\" " + twice},
        {{"mode twice, same value", Object(Plus(w, "mode", "420"))}, "the member \"mode\" " + twice},
        {{"an unknown member twice", Object(Plus(Plus(w, "note", "1"), "note", R"("x")"))}, "a member " + twice},
        {{"a member twice, once escaped", Object(Plus(w, "t\\u0069me", "7"))}, "the member \"time\" " + twice},
        {{"the original path twice", Object(Plus(w, "originalPath", R"("/other")"))},
         "the member \"originalPath\" " + twice},
        {{"both original paths", Object(Plus(w, "originalPathBase64", R"("L2E=")"))}, "it has both \"originalPath\""},
        {{"NUL in the threat name", Object(With(w, "threatName", R"("Tr\u0000ojan")"))}, nul},
        {{"NUL in the file name", Object(With(w, "fileName", R"("a\u0000.exe")"))}, nul},
        {{"NUL in the original path", path(R"("/home/u/a\u0000.exe")")}, nul},
        {{"NUL in an unknown member", Object(Plus(w, "note", R"("a\u0000")"))}, nul},
        {{"NUL in a member name", Object(Plus(w, "no\\u0000te", "1"))}, nul},
        {{"NUL in the Base64 original path", base64Path(R"("L2EAYg==")")}, notPlain},
        {{"relative original path", path(R"("home/u/a.exe")")}, notPlain},
        {{"empty original path", path(R"("")")}, notPlain},
        {{"original path of the root", path(R"("/")")}, notPlain},
        {{"dot component", path(R"("/home/./a.exe")")}, notPlain},
        {{"dot-dot component", path(R"("/home/u/../../etc/a.exe")")}, notPlain},
        {{"dot-dot at the end", path(R"("/home/u/..")")}, notPlain},
        {{"empty component", path(R"("/home//a.exe")")}, notPlain},
        {{"leading empty component", path(R"("//home/a.exe")")}, notPlain},
        {{"trailing slash", path(R"("/home/u/")")}, notPlain},
        {{"dot-dot in the Base64 original path", base64Path(R"("L2EvLi4vYg==")")}, notPlain},
        {{"relative Base64 original path", base64Path(R"("YQ==")")}, notPlain},
        {{"file name with a slash", fileName(R"("u/a.exe")")}, badName},
        {{"file name dot", fileName(R"(".")")}, badName},
        {{"file name dot-dot", fileName(R"("..")")}, badName},
        {{"empty file name", fileName(R"("")")}, badName},
        {{"file name that is a slash", fileName(R"("/")")}, badName},
    };
    for (const auto& [c, fault] : cases) {
        SCOPED_TRACE(c.what);
        // The first word comes from OutcomeOf and the rest from the exception, so a text that
        // decodes fails here as well, since its outcome begins with "path=".
        const std::string expected = "refused: \"/q/x.qua\" is not a quarantine item: " + fault;
        // The casts pick the overload of Decode and give the three entries one type, which the
        // braced list needs. The reference is held to the same messages, so the decoders can't
        // pass by agreeing on a wrong one.
        for (const Decoder decode :
             {Decoder(QuaMetadata::Decode), Decoder(DecodeListed), Decoder(QuaMetadataReference::DecodeDocument)}) {
            const std::string outcome = Outcome(decode, c.text);
            // Compares the start only. An outcome shorter than expected is returned whole by
            // substr and so still differs.
            EXPECT_EQ(outcome.substr(0, expected.size()), expected) << c.text;
        }
    }
}

// Digests and keys are hex of either case; any other byte refuses the file.
TEST(TheMetadataReader, DecodesHexOfEitherCaseAndNothingElse)
{
    struct HexCase {
        std::string digit;
        int value; // -1: refused
    };
    // The refused characters are the direct neighbours of the three ranges in ASCII: "/" and ":"
    // around the digits, "@" and "G" around A to F, "`" and "g" around a to f. A check that is off
    // by one at either end accepts one of them or refuses a digit.
    const std::vector<HexCase> cases = {{"0", 0},  {"9", 9},  {"a", 10}, {"f", 15}, {"A", 10}, {"F", 15}, {"/", -1},
                                        {":", -1}, {"@", -1}, {"G", -1}, {"`", -1}, {"g", -1}, {" ", -1}, {"\xc3", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digit);
        // The digit under test is the low half of the first byte, behind a fixed 1, and the rest
        // fills the digest up to 64 digits. So "f" must give 0x1F in byte 0, and the last byte is
        // 0xEE.
        const std::string sha = "1" + c.digit + std::string(62, 'E');
        const std::string text = Object(With(Written(), "sha256", "\"" + sha + "\""));
        for (const Decoder decode : {Decoder(QuaMetadata::Decode), Decoder(QuaMetadataReference::DecodeDocument)}) {
            QuaFileFormat::Record record;
            record.contentOffset = 16 + text.size();
            if (c.value < 0) {
                EXPECT_THROW(decode(L"/q/x.qua", text.data(), text.data() + text.size(), record), std::runtime_error);
                // After a refusal the record holds nothing to check.
                continue;
            }
            decode(L"/q/x.qua", text.data(), text.data() + text.size(), record);
            EXPECT_EQ(record.fields.sha256[0], 0x10 + c.value);
            EXPECT_EQ(record.fields.sha256[31], 0xEE);
        }
    }
}

// Every byte value in each place of an eight-digit group, in the digest and
// in the key: only the hex digits decode, to their value.
TEST(TheMetadataReader, DecodesEveryByteOfAHexGroupAlone)
{
    // Written apart from the readers, digit by digit, so that it can serve as the expected value.
    // It takes an int so that the loop can ask for all of 0 to 255.
    const auto valueOf = [](int c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    for (const auto reader : {QuaMetadata::Reader::Quick, QuaMetadata::Reader::QuickPortable}) {
        for (const char* member : {"sha256", "key"}) {
            // Places at the start, inside and at the end of the first groups of eight, the first
            // of the third group, and the last digit of all.
            for (const std::size_t at : {0u, 1u, 2u, 5u, 7u, 8u, 14u, 15u, 16u, 63u}) {
                for (int c = 0; c < 256; ++c) {
                    SCOPED_TRACE(std::to_string(static_cast<int>(reader)) + " " + member + " at " + std::to_string(at) +
                                 " byte " + std::to_string(c));
                    // The two literals join into one text of 64 digits that has every hex digit in
                    // both cases, so the untouched places check their own values as well.
                    std::string hex = "0123456789abcdefABCDEF0123456789"
                                      "fedcba9876543210FEDCBA9876543210";
                    // For a hex digit this is still a valid text, and in one case per place the
                    // very same one; for any other byte exactly one place is wrong.
                    hex[at] = static_cast<char>(c);
                    const std::string text = Object(With(Written(), member, "\"" + hex + "\""));
                    QuaFileFormat::Record record;
                    record.contentOffset = 16 + text.size();
                    const int value = valueOf(c);
                    if (value < 0) {
                        // Not every byte fails in the hex decoding: a quote ends the string early,
                        // a backslash starts an escape, and control bytes and lone high bytes
                        // aren't valid in JSON text. Whichever step finds it, the result must be a
                        // std::runtime_error.
                        EXPECT_THROW(QuaMetadata::Decode(reader, L"/q/x.qua", text.data(), text.data() + text.size(),
                                                         record, nullptr),
                                     std::runtime_error);
                        continue;
                    }
                    QuaMetadata::Decode(reader, L"/q/x.qua", text.data(), text.data() + text.size(), record, nullptr);
                    // The member is made a std::string first, because comparing two char pointers
                    // would compare addresses.
                    const auto& bytes = std::string(member) == "key" ? record.key : record.fields.sha256;
                    for (std::size_t i = 0; i < bytes.size(); ++i) {
                        // The whole result is checked, not just the changed byte, as a bad digit
                        // could spill into its neighbours in the group. Byte 5 comes from "ab": 10
                        // << 4 | 11 is 0xAB. ASSERT ends the test at the first difference, where
                        // EXPECT could repeat it for thousands of texts.
                        ASSERT_EQ(bytes[i], valueOf(hex[2 * i]) << 4 | valueOf(hex[2 * i + 1])) << "byte " << i;
                    }
                }
            }
        }
    }
}

// The table is only worth something if its valid rows really decode.
TEST(TheMetadataReaderTable, HasRowsThatDecode)
{
    // The comparison above would also pass if every decoder refused every row, so this counts the
    // rows that get through.
    int decoded = 0;
    for (const auto& c : Cases()) {
        // Searching backwards from position 0 can match only at the start, so the result is 0 for
        // a refusal and something else for a decoded row; the comparison then adds 1 for each
        // decoded one.
        decoded += Outcome(QuaMetadata::Decode, c.text).rfind("refused", 0) != 0;
    }
    // A lower bound and not the exact count, so that rows can be added to the table without
    // touching this.
    EXPECT_GE(decoded, 15);
}

} // namespace
