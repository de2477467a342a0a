#include "Scanner.h"

#include <clamav.h>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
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

// True when the folder holds at least one file that looks like a database.
bool HoldsDatabases(const std::string& path)
{
    static constexpr std::string_view Suffixes[] = {".cvd", ".cld", ".cud", ".ndb", ".hdb",  ".ldb",
                                                    ".hsb", ".mdb", ".msb", ".cdb", ".ign2", ".ftm"};
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        for (auto suffix : Suffixes) {
            if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
                found = true;
            }
        }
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
// (limits it ran into, encrypted archives and documents) instead of a threat.
bool MeansIncomplete(std::string_view name)
{
    return name.empty() || name.rfind("Heuristics.Limits.Exceeded", 0) == 0 ||
           name.rfind("Heuristics.Encrypted", 0) == 0;
}

// What the engine's read callback reaches: the caller's reader and the first
// error it raised (no exception may cross the C library).
struct ReadHandle {
    const ReadAt* read;
    std::exception_ptr failure;
};

off_t ReadForEngine(void* handle, void* buffer, std::size_t count, off_t offset)
{
    auto* state = static_cast<ReadHandle*>(handle);
    try {
        return static_cast<off_t>(
            (*state->read)(static_cast<std::uint8_t*>(buffer), count, static_cast<std::uint64_t>(offset)));
    } catch (...) {
        if (!state->failure) {
            state->failure = std::current_exception();
        }
        errno = EIO;
        return -1;
    }
}

class Engine {
public:
    explicit Engine(const ScanLimits& limits)
    {
        static std::once_flag once;
        static cl_error_t initialised = CL_SUCCESS;
        std::call_once(once, [] { initialised = cl_init(CL_INIT_DEFAULT); });
        if (initialised != CL_SUCCESS) {
            fault = std::string("cannot initialise the scanner: ") + cl_strerror(initialised);
            return;
        }
        engine.reset(cl_engine_new());
        if (!engine) {
            fault = "cannot create the scan engine";
            return;
        }
        std::vector<std::string> folders;
        if (auto own = OwnSignatureDirectory(); !own.empty()) {
            folders.push_back(own);
        }
        if (IsFolder(SystemSignatureDirectory) && HoldsDatabases(SystemSignatureDirectory)) {
            folders.emplace_back(SystemSignatureDirectory);
        }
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

    Verdict Scan(std::uint64_t size, const ReadAt& read) const
    {
        if (!engine) {
            throw std::runtime_error(fault);
        }
        // The engine would skip the rest of a larger item; say so rather than scan a part.
        if (size > maxFileSize) {
            return Verdict{Outcome::Incomplete,
                           "larger than the largest item the engine scans (" + std::to_string(maxFileSize) + " bytes)"};
        }
        ReadHandle handle{&read, nullptr};
        std::unique_ptr<cl_fmap_t, void (*)(cl_fmap_t*)> map(
            cl_fmap_open_handle(&handle, 0, static_cast<std::size_t>(size), ReadForEngine, 1), cl_fmap_close);
        if (!map) {
            throw std::runtime_error("cannot map the content for scanning");
        }
        cl_scan_options options{};
        options.parse = ~0u; // look inside archives and documents too
        // Report what was left unscanned instead of passing it as clean; a real
        // detection still takes precedence over these reports.
        options.general = CL_SCAN_GENERAL_HEURISTICS;
        options.heuristic =
            CL_SCAN_HEURISTIC_EXCEEDS_MAX | CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_ENCRYPTED_DOC;
        const char* name = nullptr;
        unsigned long scanned = 0;
        const cl_error_t rc = cl_scanmap_callback(map.get(), nullptr, &name, &scanned, engine.get(), &options, nullptr);
        map.reset();
        if (handle.failure) {
            std::rethrow_exception(handle.failure);
        }
        switch (rc) {
        case CL_CLEAN:
            return Verdict{};
        case CL_VIRUS: {
            std::string found = name != nullptr ? name : "";
            if (MeansIncomplete(found)) {
                return Verdict{Outcome::Incomplete, found.empty() ? "the engine stopped without a verdict" : found};
            }
            return Verdict{Outcome::Infected, found};
        }
        case CL_ETIMEOUT:
        case CL_EMAXREC:
        case CL_EMAXSIZE:
        case CL_EMAXFILES:
            return Verdict{Outcome::Incomplete, cl_strerror(rc)};
        default:
            throw std::runtime_error(std::string("scan failed: ") + cl_strerror(rc));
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

Verdict Scan(std::uint64_t size, const ReadAt& read, const ScanLimits& limits)
{
    return EngineFor(limits)->Scan(size, read);
}

std::uint32_t DatabaseVersion(const ScanLimits& limits)
{
    return EngineFor(limits)->DatabaseVersion();
}

} // namespace Nimbex::Utilities::Scanner
