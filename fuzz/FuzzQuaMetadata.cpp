// The store's metadata reader on arbitrary metadata text, against the
// reference decoder of the tests (the text through a whole JSON document):
// every way of reading the members (the quick reader in its native and its
// portable form, the SAX pass alone), with and without wide texts, gives
// the reference's record or its refusal, word for word; the two forms of
// the quick reader take the same texts.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "Ostrel/Text.h"
#include "QuaMetadata.h"
#include "unit/pelgrin/QuaMetadataReference.h"

using namespace Nimbex::Utilities;

namespace {

using QuaMetadata::Reader;

// The record's values (the wide texts as UTF-8), or the refusal.
template <class Decode> std::string Outcome(const std::string& text, Decode decode)
{
    QuaFileFormat::Record record;
    record.contentOffset = 16 + text.size();
    QuaMetadata::ListedTexts listed;
    try {
        decode(text.data(), text.data() + text.size(), record, listed);
    } catch (const std::runtime_error& e) {
        return std::string("refused: ") + e.what();
    }
    const auto& f = record.fields;
    std::string out = "path=" + std::string(listed.originalPath) + " name=" + std::string(listed.fileName) +
                      " threat=" + std::string(listed.threatName) +
                      " time=" + std::to_string(f.timeStamp.ToUnixSeconds()) + " clean=" + std::to_string(f.clean) +
                      " type=" + std::to_string(f.type) + " size=" + std::to_string(f.size) +
                      " mode=" + std::to_string(f.mode) + " uid=" + std::to_string(record.uid) +
                      " gid=" + std::to_string(record.gid) + " sha=";
    out.append(f.sha256.begin(), f.sha256.end());
    out += " key=";
    out.append(record.key.begin(), record.key.end());
    if (const auto& scan = record.rescan) {
        out += " scanned=" + std::to_string(scan->time.ToUnixSeconds()) + " " + QuaFile::ResultText(scan->result) +
               " detection=" + scan->detection + " failure=" + scan->failure +
               " database=" + std::to_string(scan->databaseVersion);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::wstring name = L"/q/x.qua";
    std::wstring fileName; // the reference's wide texts, to compare with the full decode's
    std::wstring threatName;
    const std::string reference = Outcome(
        text, [&](const char* begin, const char* end, QuaFileFormat::Record& record, QuaMetadata::ListedTexts& listed) {
            QuaMetadataReference::DecodeDocument(name, begin, end, record);
            listed = {record.fields.originalPath, record.fileNameText, record.threatNameText};
            fileName = record.fields.sourceFileName;
            threatName = record.fields.threatName;
        });
    for (const Reader reader : {Reader::Quick, Reader::QuickPortable, Reader::Sax}) {
        // Every text, the wide ones too.
        FUZZ_CHECK(Outcome(text, [&](const char* begin, const char* end, QuaFileFormat::Record& record,
                                     QuaMetadata::ListedTexts& listed) {
                       QuaMetadata::Decode(reader, name, begin, end, record, nullptr);
                       FUZZ_CHECK(record.fields.sourceFileName == fileName && record.fields.threatName == threatName);
                       listed = {record.fields.originalPath, record.fileNameText, record.threatNameText};
                   }) == reference);
        // As the store's list reads it: the UTF-8 texts only, inside the
        // metadata or the record.
        FUZZ_CHECK(Outcome(text, [&](const char* begin, const char* end, QuaFileFormat::Record& record,
                                     QuaMetadata::ListedTexts& listed) {
                       QuaMetadata::Decode(reader, name, begin, end, record, &listed);
                       FUZZ_CHECK(record.fields.sourceFileName.empty() && record.fields.threatName.empty());
                       for (const std::string_view shown : {listed.originalPath, listed.fileName, listed.threatName}) {
                           const bool inMetadata = shown.data() >= begin && shown.data() + shown.size() <= end;
                           const bool inRecord = shown.data() == record.fields.originalPath.data() ||
                                                 shown.data() == record.fileNameText.data() ||
                                                 shown.data() == record.threatNameText.data();
                           FUZZ_CHECK(inMetadata || inRecord);
                       }
                   }) == reference);
    }
    const bool plain = QuaMetadata::IsPlain(Reader::Quick, text.data(), text.data() + text.size());
    FUZZ_CHECK(plain == QuaMetadata::IsPlain(Reader::QuickPortable, text.data(), text.data() + text.size()));
    // What the quick reader takes is one JSON object with each name once
    // and no NUL, whatever the checks then say of its members.
    if (plain) {
        for (const char* fault : {"is not a JSON object", "comes twice", "holds a NUL character"}) {
            FUZZ_CHECK(reference.find(fault) == std::string::npos);
        }
    }
    return 0;
}
