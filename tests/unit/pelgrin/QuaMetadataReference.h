#pragma once

#include <string>

#include "QuaFileFormat.h"

// The reference of the store's metadata reader, for the tests and the fuzz
// target: the metadata through a whole JSON document, with the rules
// written out as plainly as they read, and the same record or refusal.
namespace QuaMetadataReference {

void DecodeDocument(const std::wstring& name, const char* begin, const char* end,
                    Nimbex::Utilities::QuaFileFormat::Record& record);

} // namespace QuaMetadataReference
