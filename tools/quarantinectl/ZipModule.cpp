// Loads the ZIP writer on first use; see ZipExport.h.
#include <stdexcept>

#include <dlfcn.h>

#include "ZipExport.h"

namespace QuarantineCtl {

void WriteEncryptedZip(const std::string& target, const std::vector<ZipEntry>& entries, const std::string& password)
{
    // The program's run path ($ORIGIN) leads dlopen to the module beside it.
    static void* const module = ::dlopen(zipModuleName, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = ::dlerror();
        throw std::runtime_error(std::string("cannot load the ZIP writer ") + zipModuleName + ": " +
                                 (reason != nullptr ? reason : "unknown reason"));
    }
    using Writer = decltype(&QuarantineCtlWriteEncryptedZip);
    const auto write = reinterpret_cast<Writer>(::dlsym(module, "QuarantineCtlWriteEncryptedZip"));
    if (write == nullptr) {
        throw std::runtime_error(std::string("the ZIP writer ") + zipModuleName + " has no entry point");
    }
    write(target, entries, password);
}

} // namespace QuarantineCtl
