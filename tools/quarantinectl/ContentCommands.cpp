// export: the client reads an item's content from the host and writes it
// with its own rights; the host writes nothing for it.

#include <filesystem>
#include <iostream>

#include "Commands.h"
#include "Failure.h"
#include "HostItems.h"
#include "NewFile.h"
#include "Output.h"
#include "Progress.h"
#include "ZipExport.h"

namespace QuarantineCtl {
namespace {

std::vector<std::uint8_t> Content(Session& session, const Json& item)
{
    std::vector<std::uint8_t> content;
    Progress progress("reading " + Printable(TextOf(item, "filename")), 0, "bytes");
    ReadContent(
        session, item,
        [&](const std::uint8_t* data, std::size_t size) { content.insert(content.end(), data, data + size); },
        [&](std::uint64_t done) { progress.Update(done); });
    return content;
}

// The name the content gets inside the ZIP: the item's file name when it is
// one and not the metadata file's.
std::string EntryName(const Json& item)
{
    const std::string name = TextOf(item, "filename");
    if (!IsPlainFileName(name)) {
        return "content";
    }
    return name == "metadata.json" ? "content-" + name : name;
}

} // namespace

int ExportItem(const Invocation& invocation, Session& session, std::ostream& out)
{
    const Lookup lookup = LookUp(session, ResolveIds(session, invocation.ids));
    if (lookup.found.empty()) {
        throw Failure{ExitHostError, "not in the quarantine: " + Joined(lookup.missing)};
    }
    const Json& item = lookup.found.front();
    const std::string& target = *invocation.to;
    std::error_code error;
    if (std::filesystem::symlink_status(target, error).type() != std::filesystem::file_type::not_found) {
        throw Failure{ExitHostError, target + " exists; export never replaces a file"};
    }
    std::vector<ZipEntry> entries;
    entries.push_back({EntryName(item), Content(session, item)});
    Json metadata = item;
    metadata["exported"] = IsoTime(std::chrono::system_clock::now());
    metadata["contentEntry"] = entries.front().name;
    const std::string metadataText = DumpJson(metadata, 2) + "\n";
    entries.push_back({"metadata.json", std::vector<std::uint8_t>(metadataText.begin(), metadataText.end())});
    try {
        WriteEncryptedZip(target, entries, invocation.password);
    } catch (const std::runtime_error& failure) {
        throw Failure{ExitHostError, failure.what()};
    }
    if (invocation.global.json) {
        out << DumpJson({{"id", TextOf(item, "id")},
                         {"zip", target},
                         {"entries", TextArray({entries[0].name, entries[1].name})},
                         {"size", entries[0].content.size()},
                         {"sha256", TextOf(item, "sha256")},
                         {"encryption", "AES-256"}},
                        2)
            << '\n';
    } else {
        out << "Exported " << Printable(TextOf(item, "filename")) << " (" << FormatBytes(entries[0].content.size())
            << ") to " << Printable(target) << ", encrypted with AES-256"
            << (invocation.password == "infected" ? " under the password \"infected\"" : "") << ".\n";
    }
    return ExitOk;
}

} // namespace QuarantineCtl
