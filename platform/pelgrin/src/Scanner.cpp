#include "Scanner.h"

#include <clamav.h>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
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

class Engine {
public:
    Engine()
    {
        if (cl_error_t rc = cl_init(CL_INIT_DEFAULT); rc != CL_SUCCESS) {
            fault = std::string("cannot initialise the scanner: ") + cl_strerror(rc);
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
                fault = "cannot load signatures from \"" + folder + "\": " + cl_strerror(rc);
                engine.reset();
                return;
            }
        }
        if (signatures == 0) {
            fault = "no signatures found";
            engine.reset();
            return;
        }
        if (cl_error_t rc = cl_engine_compile(engine.get()); rc != CL_SUCCESS) {
            fault = std::string("cannot compile the signatures: ") + cl_strerror(rc);
            engine.reset();
        }
    }

    Verdict Scan(const std::uint8_t* data, std::size_t size) const
    {
        if (!engine) {
            throw std::runtime_error(fault);
        }
        std::unique_ptr<cl_fmap_t, void (*)(cl_fmap_t*)> map(cl_fmap_open_memory(data, size), cl_fmap_close);
        if (!map) {
            throw std::runtime_error("cannot map the content for scanning");
        }
        cl_scan_options options{};
        options.parse = ~0u; // look inside archives and documents too
        const char* name = nullptr;
        unsigned long scanned = 0;
        cl_error_t rc = cl_scanmap_callback(map.get(), nullptr, &name, &scanned, engine.get(), &options, nullptr);
        if (rc == CL_VIRUS) {
            return Verdict{true, name != nullptr ? name : ""};
        }
        if (rc == CL_CLEAN) {
            return Verdict{};
        }
        throw std::runtime_error(std::string("scan failed: ") + cl_strerror(rc));
    }

private:
    std::unique_ptr<cl_engine, EngineDeleter> engine;
    std::string fault;
};

const Engine& SharedEngine()
{
    // Built once, on first use, by whichever thread comes first; the others wait.
    static const Engine engine;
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

Verdict ScanMemory(const std::uint8_t* data, std::size_t size)
{
    return SharedEngine().Scan(data, size);
}

} // namespace Nimbex::Utilities::Scanner
