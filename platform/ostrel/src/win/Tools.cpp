#include "Ostrel/Tools.h"

// The system headers that follow need the declarations of this one first.
#include <windows.h>

#include <memory>
#include <shellapi.h>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Ostrel/Diagnostics.h"
#include "ProgramEnd.h"
#include "SystemError.h"

namespace Nimbex::Utilities {
namespace {

// Windows's limit for a command line, its NUL included.
constexpr std::size_t MaxCommandLine = 32767;
// ERROR_ELEVATION_REQUIRED, which this toolchain's headers lack: the
// program's manifest asks for administrator rights.
constexpr DWORD ElevationRequired = 740;

// Closes the handle when it goes out of scope.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle(handle) {}
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const { return handle; }
    HANDLE* Out() { return &handle; }
    void Close()
    {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
        handle = nullptr;
    }

private:
    HANDLE handle = nullptr;
};

// An inheritable copy of one of this process's standard handles, for the
// child; none when this process has none (a service, a program without a
// console).
void InheritableCopy(DWORD which, Handle& copy)
{
    const HANDLE own = ::GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), copy.Out(), 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        *copy.Out() = nullptr;
    }
}

// The attribute list that confines the child's inheritance to the handles
// named, whatever else of this process is inheritable.
class InheritOnly {
public:
    explicit InheritOnly(std::vector<HANDLE> handles) : handles(std::move(handles))
    {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        if (size == 0 || !::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            return;
        }
        initialised = true;
        ready = this->handles.empty() ||
                ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, this->handles.data(),
                                            this->handles.size() * sizeof(HANDLE), nullptr, nullptr);
    }
    ~InheritOnly()
    {
        if (initialised) {
            ::DeleteProcThreadAttributeList(List());
        }
    }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;
    bool Ready() const { return ready; }
    LPPROC_THREAD_ATTRIBUTE_LIST List() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data()); }

private:
    std::vector<HANDLE> handles;
    std::vector<unsigned char> storage;
    bool initialised = false;
    bool ready = false;
};

// The last line the program wrote to its standard error, read from the pipe
// until every writer closed it; at most a few KiB are kept.
std::string LastLine(HANDLE pipe)
{
    LastLineOf tail;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        tail.Append(buffer, got);
    }
    return tail.Line();
}

std::uint32_t Await(HANDLE process, const std::wstring& program, const std::string& said)
{
    DWORD code = CannotWait;
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 || !::GetExitCodeProcess(process, &code)) {
        Diagnostics::Failure(L"cannot await " + program + L": " + SystemErrorWideText(::GetLastError()));
        return CannotWait;
    }
    LogExitCode(program, code, said);
    return code;
}

// A program whose manifest asks for administrator rights cannot be created
// by a process without them; the shell starts it after UAC's consent.
std::uint32_t RunElevatedWait(const std::wstring& program, const std::wstring& argument)
{
    std::wstring parameters;
    AppendQuotedArgument(parameters, argument);
    SHELLEXECUTEINFOW start{};
    start.cbSize = sizeof start;
    start.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    start.lpVerb = L"runas";
    start.lpFile = program.c_str();
    start.lpParameters = parameters.c_str();
    start.nShow = SW_HIDE;
    if (!::ShellExecuteExW(&start) || start.hProcess == nullptr) {
        Diagnostics::Failure(L"cannot start " + program + L" with administrator rights: " +
                             SystemErrorWideText(::GetLastError()));
        return CannotStart;
    }
    const Handle process(start.hProcess);
    return Await(process.Get(), program, {});
}

} // namespace

// The program path is used as given (lpApplicationName): no shell and no
// search of PATH. The child gets this process's environment and, of its
// handles, only copies of standard input and output, and a pipe as standard
// error whose last line reaches the log with a non-zero exit code. Exit
// codes: the program's own; 127 when it could not be started; 126 when its
// end could not be awaited.
std::uint32_t Tools::RunWait(const std::wstring& program, const std::wstring& argument)
{
    const std::wstring_view untilNul(argument.c_str());
    if (program.empty() || program.find(L'\0') != std::wstring::npos) {
        return CannotStart;
    }
    std::wstring line = CommandLineOf(program, untilNul);
    if (line.empty() || line.size() >= MaxCommandLine) {
        Diagnostics::Failure(L"cannot start " + program + L": its command line is too long or not valid");
        return CannotStart;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle errorsRead;
    Handle errorsWrite;
    if (!::CreatePipe(errorsRead.Out(), errorsWrite.Out(), &inheritable, 0) ||
        !::SetHandleInformation(errorsRead.Get(), HANDLE_FLAG_INHERIT, 0)) {
        errorsRead.Close();
        errorsWrite.Close();
    }
    Handle input;
    Handle output;
    InheritableCopy(STD_INPUT_HANDLE, input);
    InheritableCopy(STD_OUTPUT_HANDLE, output);
    std::vector<HANDLE> inherited;
    for (const HANDLE handle : {input.Get(), output.Get(), errorsWrite.Get()}) {
        if (handle != nullptr) {
            inherited.push_back(handle);
        }
    }
    InheritOnly only(inherited);
    if (!only.Ready()) {
        Diagnostics::Failure(L"cannot start " + program + L": " + SystemErrorWideText(::GetLastError()));
        return CannotStart;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.Get();
    startup.StartupInfo.hStdOutput = output.Get();
    startup.StartupInfo.hStdError = errorsWrite.Get();
    startup.lpAttributeList = only.List();
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                          EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr, &startup.StartupInfo,
                          &started)) {
        const DWORD error = ::GetLastError();
        if (error == ElevationRequired) {
            return RunElevatedWait(program, std::wstring(untilNul));
        }
        Diagnostics::Failure(L"cannot start " + program + L": " + SystemErrorWideText(error));
        return CannotStart;
    }
    const Handle process(started.hProcess);
    const Handle thread(started.hThread);
    // This process's copies go, so that the pipe ends when the child's does.
    errorsWrite.Close();
    input.Close();
    output.Close();
    const std::string said = errorsRead.Get() != nullptr ? LastLine(errorsRead.Get()) : std::string();
    return Await(process.Get(), program, said);
}

} // namespace Nimbex::Utilities
