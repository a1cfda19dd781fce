// Starting the launcher again: the GUI child in the logged-on user's session,
// and the relaunch under the account given with /USER and /PASSWORD.
#pragma once

#include <windows.h>
#include <wtsapi32.h>

#include <qvtl/Handle.h>

#include <string>

// Owns a module handle (valid when not null); frees it at the end.
using ScopedModuleHandle = qv::ModuleHandle;

// Owns a kernel handle (valid when neither null nor INVALID_HANDLE_VALUE).
using ScopedKernelHandle = qv::KernelHandle;

// The environment block of a user token, with the launcher's own inherited
// environment; null when it cannot be made.
class EnvironmentBlock {
public:
    explicit EnvironmentBlock(HANDLE hToken);
    ~EnvironmentBlock();
    EnvironmentBlock(const EnvironmentBlock&) = delete;
    EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;
    void* Get() const { return m_pBlock; }

private:
    void* m_pBlock;
};

// True when terminal services are present and Windows is Vista or later.
BOOL IsAccountSwitch();

// Starts the GUI child unless it runs; without bForce only when an earlier
// attempt found no active user.
void CheckGUIState(BOOL bForce);

bool CreateGUIProcess(PROCESS_INFORMATION* pProcessInfo, bool* pbNoActiveUser);

// Starts the launcher again with the extra arguments, as the user of the
// first active session under a service account, else under the launcher's
// own account. The caller owns the handles in pProcessInfo.
bool CreateProcessAsActiveUser(PROCESS_INFORMATION* pProcessInfo, const wchar_t* pszArguments,
                               bool* pbNoActiveUser);

// The command line of a second instance: the launcher's quoted module path
// and the given arguments (never the launcher's own command line).
std::wstring GetOwnCommandLine(const wchar_t* pszArguments);

// The process token belongs to LocalSystem, LocalService or NetworkService.
bool IsServiceAccount();

// Primary token of the user of the first active session, or null.
HANDLE getActiveSessionUserToken();

// Runs the launcher again under the account and waits for it. pdwExitCode
// gets the relaunched launcher's exit code, or, when it could not be
// started, the exit code of result 300. Returns whether it was started.
bool CreateProcessUnderNewUserAccount(const char* pszUser, const char* pszPassword,
                                      DWORD* pdwExitCode);

// The relaunch's command line: the own command line without its /USER and
// /PASSWORD options (options start at a '/' at the start or after a blank).
std::string BuildRelaunchCommandLine(const char* pszOwnCommandLine);

// ANSI text to a new wide text (free with delete[]); true without allocating
// for an empty measure, false when the allocation or conversion fails.
bool AnsiToWideAlloc(wchar_t** ppszWide, const char* pszText);

// Windows calls behind these functions; tests replace some (Wine has no
// sessions and no logon with credentials). A null entry of the run-time
// loaded functions means the library's own.
struct ProcessCreationCalls {
    decltype(&::VerifyVersionInfoW) pfnVerifyVersionInfoW;
    decltype(&::GetTokenInformation) pfnGetTokenInformation;
    decltype(&::WTSEnumerateSessionsW) pfnWTSEnumerateSessionsW;
    decltype(&::WTSFreeMemory) pfnWTSFreeMemory;
    decltype(&::WTSQueryUserToken) pfnWTSQueryUserToken;
    decltype(&::CreateProcessWithLogonW) pfnCreateProcessWithLogonW;
    decltype(&::CreateProcessAsUserW) pfnCreateProcessAsUserW;
    decltype(&::CreateProcessW) pfnCreateProcessW;
};
extern ProcessCreationCalls g_ProcessCreationCalls;
