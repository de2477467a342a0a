#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "QuaFileFormat.h"

// Decoding of an item's metadata (the JSON object after the header) into its
// record, and the refusals shared by the ".qua" reader.
namespace Nimbex::Utilities::QuaMetadata {

// 9999-12-31T23:59:59Z: the last second whose text form has a four-digit year.
inline constexpr std::uint64_t LatestTime = 253'402'300'799;

// The path as UTF-8 for messages, or a placeholder when it has no UTF-8 form.
std::string ShowPath(const std::wstring& path);

// Throws std::runtime_error "\"<name>\" is not a quarantine item: <fault>".
[[noreturn]] void Refuse(const std::wstring& name, const std::string& fault);

// Fills the record's fields (not the file path), key, uid and gid from the
// metadata text. Reads the members in one pass without building a document;
// metadata that this pass does not accept goes through DecodeDocument, so
// the errors are the same. Throws std::runtime_error (via Refuse).
void Decode(const std::wstring& name, const char* begin, const char* end, QuaFileFormat::Record& record);

// As above; the name is made (nameOf()) only for a refusal, and without
// wide the fields' wide texts stay empty (their UTF-8 forms are always set).
void Decode(const std::function<std::wstring()>& nameOf, const char* begin, const char* end,
            QuaFileFormat::Record& record, bool wide);

// The same through a whole JSON document: the reference of Decode.
void DecodeDocument(const std::wstring& name, const char* begin, const char* end, QuaFileFormat::Record& record);

} // namespace Nimbex::Utilities::QuaMetadata
