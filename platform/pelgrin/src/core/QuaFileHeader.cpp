// Encodes an item's header and metadata as the writer and the rewrite
// write them, and the texts of a rescan's result.

#include <nlohmann/json.hpp>

#include "Pelgrin/QuaFileCrypto.h"
#include "QuaFileShared.h"

namespace Nimbex::Utilities {

namespace {

namespace fmt = QuaFileFormat;
using Json = nlohmann::json;
using QuaFileShared::Magic;
using QuaFileShared::Narrow;

// Writes the lowest byte first whatever the machine's own byte order, which is the order the
// reader's GetLe undoes: 0x0102 with two bytes becomes 02 01. Bits above the given number of bytes
// are dropped without an error, so the caller has to keep the value in range.
void PutLe(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

std::string Base64(const std::string& bytes)
{
    return QuaFileCrypto::ToBase64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

} // namespace

std::string QuaFileShared::EncodeHeader(const fmt::Record& record)
{
    const auto& f = record.fields;
    Json meta = Json::object();
    // JSON text must be UTF-8 and dump() throws on anything else, but a POSIX path may hold
    // arbitrary bytes. Such a path goes under a key of its own, so a reader can tell which form it
    // has.
    if (Text::IsValidUtf8(f.originalPath)) {
        meta["originalPath"] = f.originalPath;
    } else {
        meta["originalPathBase64"] = Base64(f.originalPath);
    }
    meta["fileName"] = Narrow(f.sourceFileName, "the file name");
    meta["time"] = f.timeStamp.ToUnixSeconds();
    meta["clean"] = f.clean;
    meta["type"] = static_cast<int>(f.type);
    meta["threatName"] = Narrow(f.threatName, "the threat name");
    meta["size"] = f.size;
    meta["sha256"] = QuaFileCrypto::Hex(f.sha256);
    meta["mode"] = f.mode;
    meta["uid"] = record.uid;
    meta["gid"] = record.gid;
    meta["neutralisation"] = "chacha20-xor";
    meta["key"] = QuaFileCrypto::Hex(record.key);
    if (const auto& scan = record.rescan) {
        meta["scanTime"] = scan->time.ToUnixSeconds();
        meta["scanResult"] = QuaFile::ResultText(scan->result);
        meta["scanDatabase"] = scan->databaseVersion;
        if (scan->result == QuaFile::RescanRecord::Result::Infected) {
            meta["scanDetection"] = scan->detection;
        } else if (scan->result == QuaFile::RescanRecord::Result::Failed) {
            meta["scanFailure"] = scan->failure;
        }
    }
    std::string text = meta.dump();
    // The reader refuses metadata above the same limit, so an item that could not be read back is
    // never encoded.
    if (text.size() > fmt::MaxMetadata) {
        throw std::runtime_error("the item's metadata is too large");
    }
    // Magic has no terminating zero, hence the explicit length. With 8 + 2 + 2 + 4 bytes the text
    // starts at offset 16; the reader takes the version from offset 8, the flags from 10 and the
    // length from 12.
    std::string header(Magic, sizeof Magic);
    PutLe(header, QuaFile::CurrentVersion, 2);
    PutLe(header, 0, 2); // flags, none defined
    PutLe(header, text.size(), 4);
    return header + text;
}

namespace QuaFile {

const char* ResultText(RescanRecord::Result result)
{
    switch (result) {
    case RescanRecord::Result::Clean:
        return "clean";
    case RescanRecord::Result::Infected:
        return "infected";
    case RescanRecord::Result::Failed:
        break;
    }
    return "failed";
}

} // namespace QuaFile

} // namespace Nimbex::Utilities
