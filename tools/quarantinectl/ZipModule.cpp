// Loads the ZIP writer on first use; see ZipExport.h.
#include <stdexcept>
#include <string>

#include <dlfcn.h>

#include "Session.h"
#include "ZipExport.h"

namespace QuarantineCtl {

void WriteEncryptedZip(const std::string& target, const std::vector<ZipEntry>& entries, const std::string& password,
                       ZipEncryption encryption)
{
    // By its full path beside the program: no search path is asked, and a
    // sanitizer runtime that stands in for dlopen has no run path of ours.
    static const std::string path = ProgramDirectory() + "/" + zipModuleName;
    static void* const module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = ::dlerror();
        throw std::runtime_error(std::string("cannot load the ZIP writer ") + path + ": " +
                                 (reason != nullptr ? reason : "unknown reason"));
    }
    using Writer = decltype(&QuarantineCtlWriteEncryptedZip);
    const auto write = reinterpret_cast<Writer>(::dlsym(module, "QuarantineCtlWriteEncryptedZip"));
    if (write == nullptr) {
        throw std::runtime_error(std::string("the ZIP writer ") + zipModuleName + " has no entry point");
    }
    // The reason is copied into this program's own string while the module
    // still holds its text.
    std::string reason;
    const auto keep = [](void* context, const char* text) noexcept {
        try {
            *static_cast<std::string*>(context) = text;
        } catch (...) {
        }
    };
    if (!write(target, entries, password, encryption, keep, &reason)) {
        throw std::runtime_error(reason);
    }
}

} // namespace QuarantineCtl
