// A started child process with its handles and, when asked for, pipes to its
// standard streams. Started with the caller's account or under other
// credentials.
#pragma once

#include <windows.h>

#include <qvtl/Sync.h>
#include <qvtl/pipes.h>
#include <qvtl/user.h>

#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace qv {
namespace process {

// Which standard streams of the child go through pipes.
enum Redirection {
    RedirectNone = 0,
    RedirectInput = 1,
    RedirectOutput = 2,
    RedirectError = 4,
};

class Process {
public:
    // Starts the program; throws on every failure. An empty working folder
    // is the program's own folder. Arguments are passed on as written.
    Process(const std::wstring& executable, const std::wstring& arguments, const std::wstring& workingFolder,
            DWORD creationFlags, int redirection, const users::Credentials& credentials);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // GetExitCodeProcess: STILL_ACTIVE (259) while the child runs.
    DWORD getReturnCode() const;

    const SharedKernelHandle& processHandle() const { return m_process; }
    const SharedKernelHandle& threadHandle() const { return m_thread; }

    // The child's standard streams; they fail on use when not redirected.
    std::ostream& input() { return *m_inputStream; }
    std::istream& output() { return *m_outputStream; }
    std::istream& error() { return *m_errorStream; }

private:
    void createProcess(const std::wstring& application, wchar_t* commandLine, const std::wstring& workingFolder,
                       DWORD creationFlags, int redirection, const users::Credentials& credentials);

    SharedKernelHandle m_process;
    SharedKernelHandle m_thread;
    std::unique_ptr<detail::opipestreambuf> m_inputBuffer;
    std::unique_ptr<detail::ipipestreambuf> m_outputBuffer;
    std::unique_ptr<detail::ipipestreambuf> m_errorBuffer;
    std::unique_ptr<std::ostream> m_inputStream;
    std::unique_ptr<std::istream> m_outputStream;
    std::unique_ptr<std::istream> m_errorStream;
    winapi::AutoHandle m_inputPipe;
    winapi::AutoHandle m_outputPipe;
    winapi::AutoHandle m_errorPipe;
};

namespace detail {

// The command line: the program's file name (quoted only when it holds a
// blank), then the arguments after one blank.
std::wstring commandLineFor(const std::wstring& absolutePath, const std::wstring& arguments);
// The program's folder; directly under a drive root that is the root ("C:\").
std::wstring folderOf(const std::wstring& absolutePath);

// A BUILTIN\Administrators group in the token, whatever its attributes.
bool hasEffectiveAdminRights(HANDLE token);
// The same test over a token's group list.
bool hasGroup(const TOKEN_GROUPS& groups, PSID group);

// The system calls of a start; tests replace them.
struct SystemCalls {
    decltype(&::CreateProcessW) createProcess;
    decltype(&::LogonUserW) logonUser;
    decltype(&::DuplicateTokenEx) duplicateTokenEx;
    decltype(&::CreateProcessAsUserW) createProcessAsUser;
    decltype(&::CreateProcessWithLogonW) createProcessWithLogon;
    // Sees the start's copy of the password after its wipe, before it is freed; null outside tests.
    void (*passwordCopyFreed)(const void* copy, size_t bytes);
    decltype(&::GetTokenInformation) getTokenInformation;
};
SystemCalls& systemCalls();

}  // namespace detail
}  // namespace process
}  // namespace qv
