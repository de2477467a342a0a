#include "QuaMetadata.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include "Ostrel/Text.h"
#include "QuaMetadataMembers.h"
#include "QuaMetadataScan.h"
#include "QuaPaths.h"

namespace Nimbex::Utilities::QuaMetadata {

namespace {

namespace fmt = QuaFileFormat;
using namespace Detail;

// The members by the quick reader (Scan's form) unless it gives up, else by
// the SAX pass; then the checks. Without listed, the record gets every text
// (wide ones too); with it, the record gets no wide texts and listed shows
// the UTF-8 ones.
template <class Scan>
void DecodeUsing(bool quick, const std::function<std::wstring()>& nameOf, const char* begin, const char* end,
                 fmt::Record& record, ListedTexts* listed)
{
    Values values;
    if (quick && ReadPlain<Scan>(begin, end, values)) {
        Check<Scan>(nameOf, values, false, record, listed);
        return;
    }
    SaxMembers reader;
    if (!ReadSax(begin, end, reader) || !reader.isObject) {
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
    Check<Scan>(nameOf, reader.values, true, record, listed);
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
    return QuaPaths::SplitPath(path).kind != QuaPaths::Kind::None;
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
        return ReadPlain<Native>(begin, end, values);
    case Reader::QuickPortable:
        return ReadPlain<Swar>(begin, end, values);
    case Reader::Sax:
        break;
    }
    return false;
}

} // namespace Nimbex::Utilities::QuaMetadata
