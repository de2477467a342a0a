// export: the client reads an item's content from the host and writes it
// with its own rights; the host writes nothing for it.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "Commands.h"
#include "Failure.h"
#include "HostItems.h"
#include "NewFile.h"
#include "Output.h"
#include "Progress.h"
#include "ZipExport.h"

namespace QuarantineCtl {
namespace {

// The name the content gets inside the ZIP: the item's file name when it is
// one and not the metadata file's.
std::string EntryName(const Json& item)
{
    const std::string name = TextOf(item, "filename");
    if (!IsPlainFileName(name)) {
        return "content";
    }
    // Both entries share one archive, so an item called "metadata.json" is stored as
    // "content-metadata.json" to keep the names distinct.
    return name == "metadata.json" ? "content-" + name : name;
}

// The folder an item's entries go into when the ZIP holds several items: its
// item file's name without ".qua", which no other item has.
std::string FolderName(const Json& item, std::size_t position)
{
    std::string name = std::filesystem::path(TextOf(item, "id")).filename().string();
    if (name.size() > 4 && name.ends_with(".qua")) {
        name.resize(name.size() - 4);
    }
    return IsPlainFileName(name) ? name : "item-" + std::to_string(position + 1);
}

// One item's content on its way from the host into the ZIP: libzip pulls
// it through Read while it writes the archive, so no more than one piece of
// the host's read is held at a time.
struct StreamedItem {
    StreamedItem(Session& session, const Json& item, Progress& progress, std::uint64_t& exported)
        : stream(session, item), progress(progress), exported(exported)
    {
    }

    ContentStream stream;
    Progress& progress;
    std::uint64_t& exported; // all items' bytes so far
    const std::vector<std::uint8_t>* piece = nullptr;
    std::size_t at = 0;
    std::optional<Failure> failure;

    static std::int64_t Read(void* context, std::uint8_t* buffer, std::size_t size) noexcept
    {
        auto& self = *static_cast<StreamedItem*>(context);
        try {
            if (self.piece == nullptr || self.at == self.piece->size()) {
                self.piece = &self.stream.Next();
                self.at = 0;
            }
            const std::size_t count = std::min(size, self.piece->size() - self.at);
            std::memcpy(buffer, self.piece->data() + self.at, count);
            self.at += count;
            self.exported += count;
            self.progress.Update(self.exported);
            return static_cast<std::int64_t>(count);
        } catch (const Failure& failure) {
            self.failure = failure;
        } catch (const std::exception& failure) {
            self.failure = Failure{ExitHostError, failure.what()};
        } catch (...) {
            self.failure = Failure{ExitHostError, "the content could not be read"};
        }
        return -1;
    }
};

std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

} // namespace

int ExportItem(const Invocation& invocation, Session& session, std::ostream& out)
{
    const Lookup lookup = LookUp(session, ResolveIds(session, invocation.ids));
    if (!lookup.missing.empty()) {
        throw Failure{ExitHostError, "not in the quarantine: " + Joined(lookup.missing) + "; nothing was exported"};
    }
    const std::string& target = *invocation.to;
    std::error_code error;
    if (std::filesystem::symlink_status(target, error).type() != std::filesystem::file_type::not_found) {
        throw Failure{ExitHostError, target + " exists; export never replaces a file"};
    }
    const bool several = lookup.found.size() > 1;
    std::uint64_t total = 0;
    for (const auto& item : lookup.found) {
        total += UnsignedMember(item, "size").value_or(0);
    }
    Progress progress("exporting", total, "bytes");
    std::uint64_t exported = 0;
    // Each item's stream stays where it is: its entry points at it.
    std::vector<std::unique_ptr<StreamedItem>> streams;
    std::vector<ZipEntry> entries;
    Json written = Json::array();
    const std::string now = IsoTime(std::chrono::system_clock::now());
    for (std::size_t at = 0; at < lookup.found.size(); ++at) {
        const Json& item = lookup.found[at];
        const std::string folder = several ? FolderName(item, at) + "/" : "";
        const std::string contentName = folder + EntryName(item);
        const std::string metadataName = folder + "metadata.json";
        streams.push_back(std::make_unique<StreamedItem>(session, item, progress, exported));
        const std::uint64_t size = UnsignedMember(item, "size").value_or(0);
        entries.push_back({contentName, {}, &StreamedItem::Read, streams.back().get(), size});
        Json metadata = item;
        metadata["exported"] = now;
        metadata["contentEntry"] = EntryName(item);
        entries.push_back({metadataName, Bytes(DumpJson(metadata, 2) + "\n")});
        written.push_back({{"id", TextOf(item, "id")},
                           {"entries", TextArray({contentName, metadataName})},
                           {"size", size},
                           {"sha256", TextOf(item, "sha256")}});
    }
    const ZipEncryption encryption = invocation.legacyZip ? ZipEncryption::Traditional : ZipEncryption::Aes256;
    try {
        WriteEncryptedZip(target, entries, invocation.password, encryption);
    } catch (const std::runtime_error& failure) {
        // The host's or the check's reason, when the content was what failed.
        for (const auto& stream : streams) {
            if (stream->failure) {
                throw *stream->failure;
            }
        }
        throw Failure{ExitHostError, failure.what()};
    }
    const char* method = invocation.legacyZip ? "traditional ZIP encryption" : "AES-256";
    if (invocation.global.json) {
        out << DumpJson({{"zip", target}, {"encryption", method}, {"size", total}, {"items", written}}, 2) << '\n';
        return ExitOk;
    }
    const std::string what =
        several ? std::to_string(lookup.found.size()) + " items" : Printable(TextOf(lookup.found.front(), "filename"));
    out << "Exported " << what << " (" << FormatBytes(total) << ") to " << Printable(target) << ", encrypted with "
        << method << (invocation.password == "infected" ? " under the password \"infected\"" : "") << ".\n";
    if (invocation.legacyZip) {
        out << "Any unzip tool opens it (unzip -P, Python's zipfile, 7-Zip); the traditional encryption is weak,\n"
               "so keep the file between you and the analyst.\n";
    } else {
        out << "7-Zip (7z x) and libzip's tools open it; Debian's unzip and Python's zipfile cannot read AES:\n"
               "for them, export again with --legacy-zip.\n";
    }
    return ExitOk;
}

} // namespace QuarantineCtl
