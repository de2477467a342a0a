#include "Scanner.h"

#include <clamav.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#ifndef CORVISK_SOURCE_SIGNATURES
#define CORVISK_SOURCE_SIGNATURES ""
#endif

namespace Nimbex::Utilities::Scanner {

namespace {

constexpr const char* SystemSignatureDirectory = "/var/lib/clamav";

bool IsFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsDatabaseName(std::string_view name)
{
    static constexpr std::string_view Suffixes[] = {".cvd", ".cld", ".cud", ".ndb", ".hdb",  ".ldb",
                                                    ".hsb", ".mdb", ".msb", ".cdb", ".ign2", ".ftm"};
    for (auto suffix : Suffixes) {
        if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
            return true;
        }
    }
    return false;
}

// True when the folder holds at least one file that looks like a database.
bool HoldsDatabases(const std::string& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        found = found || IsDatabaseName(entry->d_name);
    }
    ::closedir(dir);
    return found;
}

std::string ProgramDirectory()
{
    // The folder of the library itself: the programs sit beside it.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ProgramDirectory), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::string path = info.dli_fname;
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

struct EngineDeleter {
    void operator()(cl_engine* engine) const { cl_engine_free(engine); }
};

// The names under which the engine reports content it could not scan
// (limits it ran into, encrypted archives and documents, broken executables
// and media) instead of a threat.
bool MeansIncomplete(std::string_view name)
{
    return name.empty() || name.rfind("Heuristics.Limits.Exceeded", 0) == 0 ||
           name.rfind("Heuristics.Encrypted", 0) == 0 || name.rfind("Heuristics.Broken", 0) == 0;
}

// The engine's name for a scan that a callback of ours stopped.
constexpr std::string_view StoppedByUs = "Detected.By.Callback";

// A short form of the databases for records: "daily 27512, main 62", the
// names of other database files, or "test signatures only".
ScanDatabases DescribeDatabases(const std::vector<std::string>& folders, const std::string& own)
{
    ScanDatabases databases;
    std::vector<std::string> versions;
    for (const auto& folder : folders) {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                if (IsDatabaseName(entry->d_name)) {
                    names.emplace_back(entry->d_name);
                }
            }
            ::closedir(dir);
        }
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            const std::string path = folder + "/" + name;
            const bool ours = folder == own;
            std::string line = path;
            std::string shortForm = name;
            const std::string_view ext = std::string_view(name).substr(name.size() - 4);
            if (ext == ".cvd" || ext == ".cld") {
                if (cl_cvd* head = cl_cvdhead(path.c_str())) {
                    shortForm = name.substr(0, name.size() - 4) + " " + std::to_string(head->version);
                    line += ": version " + std::to_string(head->version) + ", " + std::to_string(head->sigs) +
                            " signatures" + (head->time != nullptr ? std::string(", built ") + head->time : "");
                    cl_cvdfree(head);
                } else {
                    line += ": unreadable header";
                }
            } else {
                unsigned int count = 0;
                if (cl_countsigs(path.c_str(), CL_COUNTSIGS_ALL, &count) == CL_SUCCESS) {
                    line += ": " + std::to_string(count) + (count == 1 ? " signature" : " signatures");
                }
            }
            if (ours) {
                line += " (the product's test signatures)";
            } else {
                databases.virusDatabase = true;
                versions.push_back(shortForm);
            }
            databases.files.push_back(line);
        }
    }
    if (versions.empty()) {
        databases.version = "test signatures only";
    }
    for (const auto& version : versions) {
        databases.version += (databases.version.empty() ? "" : ", ") + version;
    }
    return databases;
}

// The folders the engine loads: the product's own, then the system's when it
// holds databases.
std::vector<std::string> DatabaseFolders()
{
    std::vector<std::string> folders;
    if (auto own = OwnSignatureDirectory(); !own.empty()) {
        folders.push_back(own);
    }
    if (IsFolder(SystemSignatureDirectory) && HoldsDatabases(SystemSignatureDirectory)) {
        folders.emplace_back(SystemSignatureDirectory);
    }
    return folders;
}

// What one scan learns through the engine's callbacks. The engine calls them
// on the scanning thread, with this object as their context.
//
// The engine reports some content it did not scan: its heuristic alerts for
// limits, encryption and broken files, its warnings and errors. It says
// nothing when it cuts an archive member short at the file size limit, when
// an archive's directory or a member's compressed data is damaged, or when a
// gzip stream ends early: it scans what it could unpack and calls that clean.
// So the archive's own account of its members (the metadata callback) is
// checked against the files that the engine went on to scan (the inspection
// callback): each member must come out whole, a zip file must give up
// members, and a gzip stream must unpack to the size its trailer records.
class ScanState {
public:
    explicit ScanState(std::uint64_t maxFileSize) : maxFileSize(maxFileSize) {}

    void Inspected(int fd, const char* type, std::size_t size, std::uint32_t level)
    {
        Layer layer;
        layer.type = type != nullptr ? type : "";
        layer.size = size;
        if (level > 0 && level <= path.size()) {
            layer.parent = path[level - 1];
            layers[*layer.parent].children.push_back(size);
        }
        if (layer.type == "CL_TYPE_GZ") {
            layer.gzipSize = GzipTrailerSize(fd, size);
        }
        path.resize(std::min<std::size_t>(level, path.size()));
        path.push_back(layers.size());
        layers.push_back(std::move(layer));
    }

    // An archive's entry for one member; true stops the scan.
    bool Member(const char* containerType, const char* name, unsigned long size, bool encrypted, unsigned int index)
    {
        const std::string type = containerType != nullptr ? containerType : "";
        const std::string member = name != nullptr ? name : "";
        if (encrypted) {
            Unscanned("member \"" + member + "\" of the archive is encrypted");
        }
        if (size > maxFileSize) {
            // The engine would unpack only the first maxFileSize bytes, scan
            // those and say nothing; unpacking them would take long for no verdict.
            Unscanned("member \"" + member + "\" of the archive unpacks to " + std::to_string(size) +
                      " bytes, more than the engine scans (" + std::to_string(maxFileSize) + ")");
            return true;
        }
        for (auto at = path.rbegin(); at != path.rend(); ++at) {
            if (layers[*at].type == type) {
                layers[*at].members[index] = {member, size, encrypted};
                break;
            }
        }
        return false;
    }

    void Found(const char* name)
    {
        const std::string found = name != nullptr ? name : "";
        if (found == StoppedByUs) {
            return;
        }
        if (MeansIncomplete(found)) {
            Unscanned(found.empty() ? "the engine stopped without a name" : found);
        } else if (threat.empty()) {
            threat = found;
        }
    }

    void EngineMessage(const char* message)
    {
        std::string text = message != nullptr ? message : "";
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        Unscanned("the engine reported: " + text);
    }

    // Keeps the first reason. Member names and the engine's messages come
    // from the content: control characters become "?" and the text is cut
    // short, so that a reason is safe to log (it may still be no valid UTF-8).
    void Unscanned(std::string why)
    {
        if (!unscanned.empty()) {
            return;
        }
        constexpr std::size_t Longest = 300;
        if (why.size() > Longest) {
            std::size_t cut = Longest;
            while (cut > 0 && (static_cast<unsigned char>(why[cut]) & 0xC0) == 0x80) {
                --cut; // not inside a character
            }
            why.resize(cut);
            why += "...";
        }
        for (char& c : why) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                c = '?';
            }
        }
        unscanned = std::move(why);
    }

    // What was left unscanned, from the layers the engine went through.
    void CheckLayers()
    {
        for (const auto& layer : layers) {
            std::vector<std::uint64_t> children = layer.children;
            std::sort(children.begin(), children.end());
            for (const auto& [index, member] : layer.members) {
                if (member.encrypted || member.size == 0) {
                    continue;
                }
                auto match = std::lower_bound(children.begin(), children.end(), member.size);
                if (match == children.end() || *match != member.size) {
                    Unscanned("member \"" + member.name + "\" of the archive was not unpacked whole");
                    return;
                }
                children.erase(match);
            }
            // An empty zip file is its end record alone (22 bytes).
            if (layer.type == "CL_TYPE_ZIP" && layer.members.empty() && layer.size > 22) {
                Unscanned("no member of the zip archive could be read");
                return;
            }
            if (layer.type == "CL_TYPE_GZ" && layer.gzipSize) {
                if (layer.children.empty() || (layer.children.front() & 0xFFFFFFFFu) != *layer.gzipSize) {
                    Unscanned("the gzip stream is damaged or ends early");
                    return;
                }
            }
        }
    }

    std::string threat;    // the first threat found
    std::string unscanned; // the first reason why some content was not scanned

private:
    struct MemberEntry {
        std::string name;
        std::uint64_t size = 0;
        bool encrypted = false;
    };
    struct Layer {
        std::string type;
        std::uint64_t size = 0;
        std::optional<std::size_t> parent;
        std::vector<std::uint64_t> children;         // sizes of the files found directly inside
        std::map<unsigned int, MemberEntry> members; // by index in the archive
        std::optional<std::uint32_t> gzipSize;       // the size the gzip trailer records (modulo 2^32)
    };

    // The last four bytes of a gzip file: its unpacked size modulo 2^32. Read
    // only when the descriptor holds exactly this layer.
    static std::optional<std::uint32_t> GzipTrailerSize(int fd, std::size_t size)
    {
        struct stat st {};
        std::uint8_t tail[4];
        if (fd < 0 || size < 18 || ::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size ||
            ::pread(fd, tail, sizeof tail, static_cast<off_t>(size - 4)) != static_cast<ssize_t>(sizeof tail)) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(tail[0] | tail[1] << 8 | tail[2] << 16 |
                                          static_cast<std::uint32_t>(tail[3]) << 24);
    }

    std::uint64_t maxFileSize;
    std::vector<Layer> layers;
    std::vector<std::size_t> path; // the layers from the item down to the one being scanned
};

cl_error_t OnInspection(int fd, const char* type, const char** /*ancestors*/, std::size_t /*parentSize*/,
                        const char* /*name*/, std::size_t size, const char* /*buffer*/, std::uint32_t level,
                        std::uint32_t /*attributes*/, void* context)
{
    if (context != nullptr) {
        static_cast<ScanState*>(context)->Inspected(fd, type, size, level);
    }
    return CL_CLEAN;
}

cl_error_t OnMember(const char* containerType, unsigned long /*containerSize*/, const char* name, unsigned long size,
                    int encrypted, unsigned int index, void* context)
{
    if (context != nullptr &&
        static_cast<ScanState*>(context)->Member(containerType, name, size, encrypted != 0, index)) {
        return CL_VIRUS;
    }
    return CL_CLEAN;
}

void OnFound(int /*fd*/, const char* name, void* context)
{
    if (context != nullptr) {
        static_cast<ScanState*>(context)->Found(name);
    }
}

// The engine's warnings and errors during a scan mean that it could not read
// or unpack something; outside a scan they go to standard error as before.
void OnMessage(enum cl_msg severity, const char* full, const char* message, void* context)
{
    if (context != nullptr && severity >= CL_MSG_WARN) {
        static_cast<ScanState*>(context)->EngineMessage(message);
        return;
    }
    if (full != nullptr) {
        std::fputs(full, stderr);
    }
}

// An open file that goes with the object.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd(fd) {}
    ~FileHandle()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FileHandle(FileHandle&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int Get() const { return fd; }

private:
    int fd;
};

[[noreturn]] void FailCopy(const std::string& what)
{
    throw std::runtime_error("cannot write the copy to scan: " + what + ": " + std::strerror(errno));
}

// A new file in folder that has no name: O_TMPFILE where the file system has
// it, else a file made under a random name and unlinked at once.
int OpenUnnamed(int folder)
{
    int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        FailCopy("cannot create an unnamed file");
    }
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, ".scan-%08x%08x", random(), random());
        fd = ::openat(folder, name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::unlinkat(folder, name, 0);
            return fd;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    FailCopy("cannot create a temporary file");
}

// The engine needs a real file: on some of its paths it takes the map's
// handle for a file descriptor (it calls fstat on it and reads pages again
// through it), so content given through a read callback is read wrongly
// there and those parts come back clean. So the decoded content goes into a
// file of its own, which only this process can reach (it has no name, in a
// folder of this account's), on disk rather than in memory (items can be
// hundreds of MiB). Runs of zeros stay holes.
FileHandle DecodedCopy(std::uint64_t size, const ReadAt& read, int folder)
{
    FileHandle copy(OpenUnnamed(folder));
    if (::ftruncate(copy.Get(), static_cast<off_t>(size)) != 0) {
        FailCopy("cannot size it");
    }
    constexpr std::size_t Chunk = 1 << 20;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(Chunk, size)));
    for (std::uint64_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(Chunk, size - at));
        const std::size_t got = read(buffer.data(), want, at);
        if (got != want) {
            throw std::runtime_error("the content ended early");
        }
        const bool zeros = std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(want),
                                       [](std::uint8_t byte) { return byte == 0; });
        for (std::size_t done = 0; !zeros && done < want;) {
            const ssize_t n = ::pwrite(copy.Get(), buffer.data() + done, want - done, static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                FailCopy("cannot write it");
            }
            done += static_cast<std::size_t>(n);
        }
        at += want;
    }
    return copy;
}

class Engine {
public:
    explicit Engine(const ScanLimits& limits) : testSignatureOnly(limits.testSignatureOnly)
    {
        static std::once_flag once;
        static cl_error_t initialised = CL_SUCCESS;
        std::call_once(once, [] {
            // Before any scan runs: the engine's messages come to OnMessage from here on.
            cl_set_clcb_msg(OnMessage);
            initialised = cl_init(CL_INIT_DEFAULT);
        });
        if (initialised != CL_SUCCESS) {
            fault = std::string("cannot initialise the scanner: ") + cl_strerror(initialised);
            return;
        }
        engine.reset(cl_engine_new());
        if (!engine) {
            fault = "cannot create the scan engine";
            return;
        }
        const std::vector<std::string> folders = DatabaseFolders();
        const ScanDatabases databases = DescribeDatabases(folders, OwnSignatureDirectory());
        virusDatabase = databases.virusDatabase;
        database = databases.version;
        unsigned int signatures = 0;
        for (const auto& folder : folders) {
            if (cl_error_t rc = cl_load(folder.c_str(), engine.get(), &signatures, CL_DB_STDOPT); rc != CL_SUCCESS) {
                Fail("cannot load signatures from \"" + folder + "\": " + cl_strerror(rc));
                return;
            }
        }
        if (signatures == 0) {
            Fail("no signatures found");
            return;
        }
        if (!SetLimits(limits)) {
            return;
        }
        cl_engine_set_clcb_file_inspection(engine.get(), OnInspection);
        cl_engine_set_clcb_meta(engine.get(), OnMember);
        cl_engine_set_clcb_virus_found(engine.get(), OnFound);
        if (cl_error_t rc = cl_engine_compile(engine.get()); rc != CL_SUCCESS) {
            Fail(std::string("cannot compile the signatures: ") + cl_strerror(rc));
            return;
        }
        int error = 0;
        const long long largest = cl_engine_get_num(engine.get(), CL_ENGINE_MAX_FILESIZE, &error);
        if (error != CL_SUCCESS || largest <= 0) {
            Fail("cannot read the engine's file size limit");
            return;
        }
        maxFileSize = static_cast<std::uint64_t>(largest);
    }

    Verdict Scan(std::uint64_t size, const ReadAt& read, int folder) const
    {
        if (auto early = Before(size)) {
            return *early;
        }
        const FileHandle copy = DecodedCopy(size, read, folder);
        return ScanOpen(copy.Get());
    }

    Verdict ScanDescriptor(int fd, std::uint64_t size) const
    {
        if (auto early = Before(size)) {
            return *early;
        }
        return ScanOpen(fd);
    }

    void Load() const
    {
        if (!engine) {
            throw std::runtime_error(fault);
        }
    }

    std::uint32_t DatabaseVersion() const
    {
        int error = CL_SUCCESS;
        const long long version = engine ? cl_engine_get_num(engine.get(), CL_ENGINE_DB_VERSION, &error) : 0;
        return error == CL_SUCCESS && version > 0 && version <= std::numeric_limits<std::uint32_t>::max()
                   ? static_cast<std::uint32_t>(version)
                   : 0;
    }

private:
    // What is known before the content is read: the engine that failed to
    // load, or content too large to scan whole.
    std::optional<Verdict> Before(std::uint64_t size) const
    {
        Load();
        // The engine would skip the rest of a larger item; say so rather than scan a part.
        if (size > maxFileSize) {
            return Incomplete("larger than the largest item the engine scans (" + std::to_string(maxFileSize) +
                              " bytes)");
        }
        return std::nullopt;
    }

    // Scans the content at fd, a real file that holds all of it.
    Verdict ScanOpen(int fd) const
    {
        ScanState state(maxFileSize);
        cl_scan_options options{};
        options.parse = ~0u; // look inside archives and documents too
        // Report what was left unscanned instead of passing it as clean. A
        // real detection still takes precedence over these reports: without
        // CL_SCAN_GENERAL_HEURISTIC_PRECEDENCE the engine keeps scanning after
        // one and reports it only when it finds nothing else.
        options.general = CL_SCAN_GENERAL_HEURISTICS;
        options.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX | CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE |
                            CL_SCAN_HEURISTIC_ENCRYPTED_DOC | CL_SCAN_HEURISTIC_BROKEN | CL_SCAN_HEURISTIC_BROKEN_MEDIA;
        const char* name = nullptr;
        unsigned long scanned = 0;
        const cl_error_t rc = cl_scandesc_callback(fd, nullptr, &name, &scanned, engine.get(), &options, &state);
        switch (rc) {
        case CL_CLEAN:
            break;
        case CL_VIRUS:
            state.Found(name);
            break;
        case CL_ETIMEOUT:
        case CL_EMAXREC:
        case CL_EMAXSIZE:
        case CL_EMAXFILES:
            state.Unscanned(cl_strerror(rc));
            break;
        default:
            throw std::runtime_error(std::string("scan failed: ") + cl_strerror(rc) +
                                     (state.unscanned.empty() ? "" : " (" + state.unscanned + ")"));
        }
        if (!state.threat.empty()) {
            return Verdict{Outcome::Infected, state.threat, database};
        }
        state.CheckLayers();
        if (!state.unscanned.empty()) {
            return Incomplete(state.unscanned);
        }
        if (!virusDatabase && !testSignatureOnly) {
            return Incomplete("no virus database is installed (only the product's test signatures); install "
                              "clamav-freshclam, or set scan.testSignatureOnly");
        }
        return Verdict{Outcome::Clean, {}, database};
    }

    Verdict Incomplete(std::string why) const { return Verdict{Outcome::Incomplete, std::move(why), database}; }

    void Fail(std::string why)
    {
        fault = std::move(why);
        engine.reset();
    }

    bool SetLimits(const ScanLimits& limits)
    {
        const auto clamp = [](std::uint64_t value) {
            return static_cast<long long>(std::min<std::uint64_t>(value, std::numeric_limits<long long>::max()));
        };
        const std::pair<cl_engine_field, long long> values[] = {
            {CL_ENGINE_MAX_FILESIZE, clamp(limits.maxFileSize)},
            {CL_ENGINE_MAX_SCANSIZE, clamp(limits.maxScanSize)},
            {CL_ENGINE_MAX_RECURSION, limits.maxRecursion},
            {CL_ENGINE_MAX_FILES, limits.maxFiles},
            {CL_ENGINE_MAX_SCANTIME, limits.maxScanTime},
            // Expression signatures are otherwise skipped on items over 100 MiB.
            {CL_ENGINE_PCRE_MAX_FILESIZE, clamp(limits.maxFileSize)},
            // The cache of clean results would read every item once more
            // (holding a part of it in memory), and a rescan must look again anyway.
            {CL_ENGINE_DISABLE_CACHE, 1},
        };
        for (const auto& [field, value] : values) {
            if (cl_error_t rc = cl_engine_set_num(engine.get(), field, value); rc != CL_SUCCESS) {
                Fail(std::string("cannot set the scan limits: ") + cl_strerror(rc));
                return false;
            }
        }
        return true;
    }

    std::unique_ptr<cl_engine, EngineDeleter> engine;
    std::string fault;
    std::uint64_t maxFileSize = 0;
    bool testSignatureOnly = false;
    bool virusDatabase = false;
    std::string database;
};

// The engine for these limits, built once, on first use, by whichever thread
// comes first; the others wait. Limits are the engine's own, so each set of
// limits has its engine.
std::shared_ptr<const Engine> EngineFor(const ScanLimits& limits)
{
    static std::mutex mutex;
    static std::map<ScanLimits, std::shared_ptr<const Engine>> engines;
    std::lock_guard lock(mutex);
    auto& engine = engines[limits];
    if (!engine) {
        engine = std::make_shared<const Engine>(limits);
    }
    return engine;
}

} // namespace

std::string OwnSignatureDirectory()
{
    std::string beside = ProgramDirectory() + "/signatures";
    if (IsFolder(beside)) {
        return beside;
    }
    std::string source = CORVISK_SOURCE_SIGNATURES;
    return !source.empty() && IsFolder(source) ? source : std::string();
}

Verdict Scan(std::uint64_t size, const ReadAt& read, const ScanLimits& limits, int folder)
{
    return EngineFor(limits)->Scan(size, read, folder);
}

Verdict ScanDescriptor(int fd, std::uint64_t size, const ScanLimits& limits)
{
    return EngineFor(limits)->ScanDescriptor(fd, size);
}

void Load(const ScanLimits& limits)
{
    EngineFor(limits)->Load();
}

std::uint32_t DatabaseVersion(const ScanLimits& limits)
{
    return EngineFor(limits)->DatabaseVersion();
}

} // namespace Nimbex::Utilities::Scanner

namespace Nimbex::Utilities {

ScanDatabases InstalledScanDatabases()
{
    return Scanner::DescribeDatabases(Scanner::DatabaseFolders(), Scanner::OwnSignatureDirectory());
}

} // namespace Nimbex::Utilities
