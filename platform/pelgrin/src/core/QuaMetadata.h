#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "QuaFileFormat.h"

// Decoding of an item's metadata (the JSON object after the header) into its
// record, and the refusals shared by the ".qua" reader.
namespace Nimbex::Utilities::QuaMetadata {

// 9999-12-31T23:59:59Z: the last second whose text form has a four-digit year.
inline constexpr std::uint64_t LatestTime = 253'402'300'799;

// True for an original path an item may hold: absolute (a POSIX or a
// Windows path, QuaPaths::SplitPath), without NUL bytes, and without empty
// ("//", a trailing "/"), "." or ".." components, so that it names one file
// the same way for every reader. Items of either system read on the other.
bool IsOriginalPath(std::string_view path);

// True for an item's file name: not empty, ".", or "..", without "/" or NUL.
bool IsFileName(std::string_view name);

// The path as UTF-8 for messages, or a placeholder when it has no UTF-8 form.
std::string ShowPath(const std::wstring& path);

// Throws std::runtime_error "\"<name>\" is not a quarantine item: <fault>".
[[noreturn]] void Refuse(const std::wstring& name, const std::string& fault);

// Fills the record's fields (not the file path), key, uid and gid from the
// metadata text. Reads the members in one pass without building a document:
// a quick reader of the plain form the writer makes, and a SAX pass over
// the JSON library where it gives up; one set of checks follows either.
// Throws std::runtime_error (via Refuse).
void Decode(const std::wstring& name, const char* begin, const char* end, QuaFileFormat::Record& record);

// As above; the name is made (nameOf()) only for a refusal.
void Decode(const std::function<std::wstring()>& nameOf, const char* begin, const char* end,
            QuaFileFormat::Record& record);

// The texts of a record of the store's list, in UTF-8. Each lies in the
// metadata itself when it needed no decoding, else in the record's own
// string (originalPath, fileNameText, threatNameText).
struct ListedTexts {
    std::string_view originalPath;
    std::string_view fileName;
    std::string_view threatName;
};

// As Decode for the store's list, which needs no wide texts (the fields'
// may stay empty): the record's UTF-8 texts are set only where texts shows
// them, so that the texts are good while both the metadata and the record
// are.
void DecodeListed(const std::function<std::wstring()>& nameOf, const char* begin, const char* end,
                  QuaFileFormat::Record& record, ListedTexts& texts);

// The ways of reading the members, for the tests, the fuzz target and the
// benchmark to compare: Quick is Decode's (the quick reader in the form
// this machine runs fastest, then the SAX pass), QuickPortable the same
// with the quick reader's portable form, Sax the SAX pass alone.
enum class Reader { Quick, QuickPortable, Sax };

// Decode (listed null) or DecodeListed through the given reader.
void Decode(Reader reader, const std::wstring& name, const char* begin, const char* end, QuaFileFormat::Record& record,
            ListedTexts* listed);

// True when the reader's quick reader takes the metadata without the SAX
// pass (never for Sax).
bool IsPlain(Reader reader, const char* begin, const char* end);

} // namespace Nimbex::Utilities::QuaMetadata
