// Starting the launcher again in the user's session or under another account.
#include "ProcessCreation.h"

#include "CommandLineArgs.h"
#include "CrashHandler.h"
#include "LauncherResult.h"
#include "RebootHandling.h"

#include <qvlogging/LogStatement.h>
#include <qvlogging/Logger.h>
// Its conversion of a procedure address to a typed pointer is deliberate.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
#include <qvtl/Dll.h>
#pragma GCC diagnostic pop

#include <userenv.h>

#include <qvtl/Exception.h>
#include <qvtl/user.h>

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

// Two independent routes start a second launcher process. CheckGUIState works under a lock on the
// shared child state and goes through CreateGUIProcess to CreateProcessAsActiveUser, which builds
// a fresh command line and picks between the launcher's own account and the active session's user
// token. CreateProcessUnderNewUserAccount instead reuses the own command line without the
// credentials, logs on with the given account, blocks until the new process ends and hands back
// its exit code. The Windows calls go through the table below, whose null entries are looked up in
// their libraries when needed.
ProcessCreationCalls g_ProcessCreationCalls = {
    ::VerifyVersionInfoW, ::GetTokenInformation, nullptr, nullptr, nullptr, nullptr,
    ::CreateProcessAsUserW, ::CreateProcessW,
};

namespace {

const wchar_t kGUIChildArguments[] = L"/GUIProcess /NoSpawnProcess";

#define LOG(level, function) QV_LOG(QvLumoLogging::level, function)

// Frees the wide texts of the relaunch; the password is wiped first.
struct WideTexts {
    // The three texts stay null until AnsiToWideAlloc fills them, so the destructor also suits a
    // conversion that stopped halfway, as delete[] accepts null.
    wchar_t* pszUser = nullptr;
    wchar_t* pszPassword = nullptr;
    wchar_t* pszCommandLine = nullptr;
    ~WideTexts() {
        if (pszPassword) {
            // The length must be measured before the wipe, since wcslen would find an empty text
            // afterwards. The terminator is counted too, so a password of 8 characters wipes 18
            // bytes.
            const size_t cbPassword = (wcslen(pszPassword) + 1) * sizeof(wchar_t);
            SecureZeroMemory(pszPassword, cbPassword);
            // The hook runs between the wipe and the delete[], while the pointer still refers to
            // allocated memory that can be examined.
            if (g_pfnCredentialCopyFreed)
                g_pfnCredentialCopyFreed(pszPassword, cbPassword);
        }
        delete[] pszUser;
        delete[] pszPassword;
        delete[] pszCommandLine;
    }
};

// Compares just the fields that dwTypeMask selects, in the way conditions says for each.
// VerifyVersionInfoW needs the structure size to be set first.
bool VersionTest(DWORD dwTypeMask, OSVERSIONINFOEXW& info, DWORDLONG conditions) {
    info.dwOSVersionInfoSize = sizeof info;
    return g_ProcessCreationCalls.pfnVerifyVersionInfoW(&info, dwTypeMask, conditions) != FALSE;
}

bool IsTerminalServicesPresent() {
    OSVERSIONINFOEXW info = {};
    info.wSuiteMask = VER_SUITE_TERMINAL | VER_SUITE_SINGLEUSERTS;
    // VER_OR makes one of the two suite bits enough; VER_AND would demand both.
    return VersionTest(VER_SUITENAME, info, VerSetConditionMask(0, VER_SUITENAME, VER_OR));
}

bool IsVistaOrLater() {
    OSVERSIONINFOEXW info = {};
    info.dwMajorVersion = 6;
    info.dwMinorVersion = 0;
    // The minor version matters only when the major versions are equal, so 6.1 and 10.0 pass the
    // test for 6.0 while 5.2 fails it.
    DWORDLONG conditions = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    conditions = VerSetConditionMask(conditions, VER_MINORVERSION, VER_GREATER_EQUAL);
    return VersionTest(VER_MAJORVERSION | VER_MINORVERSION, info, conditions);
}

// Case-insensitive prefix test that folds only A to Z.
bool BeginsWithNoCase(const char* psz, const char* pszPrefix) {
    // The loop ends with the prefix, so text after it is ignored. When psz is the shorter one, its
    // terminator differs from the prefix character and the test returns false before reading past
    // the end.
    for (; *pszPrefix; ++psz, ++pszPrefix) {
        char a = *psz, b = *pszPrefix;
        if (a >= 'a' && a <= 'z')
            a = static_cast<char>(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z')
            b = static_cast<char>(b - 'a' + 'A');
        if (a != b)
            return false;
    }
    return true;
}

}  // namespace

// A failure does not throw; it leaves a null block. CreateProcessAsUserW takes a null environment
// as the caller's own, so the child can still be started. TRUE merges the launcher's environment
// into the user's.
EnvironmentBlock::EnvironmentBlock(HANDLE hToken) : m_pBlock(nullptr) {
    LOG(Information, "EnvironmentBlock::EnvironmentBlock") << "EnviromentBlock()";
    if (!CreateEnvironmentBlock(&m_pBlock, hToken, TRUE)) {
        // The error code is saved before logging, which may itself make Windows calls that change
        // it.
        const DWORD dwError = GetLastError();
        m_pBlock = nullptr;
        LOG(Error, "EnvironmentBlock::EnvironmentBlock")
            << "Failed to CreateEnvironmentBlock. LE=" << dwError;
    }
}

EnvironmentBlock::~EnvironmentBlock() {
    if (m_pBlock)
        DestroyEnvironmentBlock(m_pBlock);
}

// Both conditions must hold. CreateProcessAsActiveUser asks this first and starts nothing on
// FALSE, even under an ordinary account.
BOOL IsAccountSwitch() {
    LOG(Information, "IsAccountSwitch") << "IsAccountSwitch()";
    const bool bTerminalServices = IsTerminalServicesPresent();
    LOG(Information, "IsAccountSwitch") << "Terminal services present = " << (bTerminalServices ? 1 : 0);
    const bool bVista = IsVistaOrLater();
    LOG(Information, "IsAccountSwitch") << "Windows Vista or later = " << (bVista ? 1 : 0);
    const bool bSwitch = bTerminalServices && bVista;
    LOG(Information, "IsAccountSwitch")
        << (bSwitch ? "Account switching = TRUE" : "Account switching = FALSE");
    return bSwitch ? TRUE : FALSE;
}

void CheckGUIState(BOOL bForce) {
    // Both the install thread and the registry-watch thread get here: one
    // at a time, so that one child at most is started.
    GUIProcessLockGuard lock;
    // None after a fault: the end after it ends what it finds started.
    if (g_bGUIProcessStarted || HasAFaultBeenSeen())
        return;
    // An unforced call is a retry: it goes on only if the last attempt set g_bNoActiveUser. After
    // another kind of failure the flag is false, and just a forced call tries again.
    if (!bForce && !g_bNoActiveUser)
        return;
    bool bNoActiveUser = false;
    if (CreateGUIProcess(&g_GUIProcessInfo, &bNoActiveUser)) {
        g_bGUIProcessStarted = true;
        return;
    }
    // No child exists, so the shared structure must not keep handles that later code could wait on
    // or close.
    g_GUIProcessInfo.hProcess = nullptr;
    g_GUIProcessInfo.hThread = nullptr;
    g_bNoActiveUser = bNoActiveUser;
    LOG(Information, "CheckGUIState")
        << (bNoActiveUser ? "No active user: this will be updated during the work"
                          : "GUI in the same process");
}

// Failure is reported by the return value alone. *pbNoActiveUser is left untouched when spawning
// is prevented, so the caller must initialise it, as CheckGUIState does with false.
bool CreateGUIProcess(PROCESS_INFORMATION* pProcessInfo, bool* pbNoActiveUser) {
    LOG(Information, "CreateGUIProcess") << "CreateGUIProcess()";
    if (g_CommandLineArgs.bNoSpawnProcess) {
        LOG(Information, "CreateGUIProcess") << "Process spawning prevented; GUI process not created";
        return false;
    }
    bool bCreated = false;
    try {
        // The child needs only to know it is the child, never to spawn, and
        // whether the progress stays hidden.
        std::wstring arguments = kGUIChildArguments;
        if (g_CommandLineArgs.bQuiet)
            arguments += L" /Q";
        // The names of this run's events and pipe.
        if (!g_sharedObjectSuffix.empty()) {
            arguments += L" " TOVRIN_GUI_OBJECTS_OPTION;
            // The suffix is widened character by character, without a code page conversion, and
            // follows the option text directly.
            arguments += std::wstring(g_sharedObjectSuffix.begin(), g_sharedObjectSuffix.end());
        }
        bCreated = CreateProcessAsActiveUser(pProcessInfo, arguments.c_str(), pbNoActiveUser);
    } catch (const std::exception&) {
        // A standard exception on the way, such as a failed allocation, counts as no child, and
        // the caller then goes on without one.
        bCreated = false;
    }
    LOG(Information, "CreateGUIProcess")
        << (bCreated ? "GUI process created" : "GUI process not created");
    return bCreated;
}

bool CreateProcessAsActiveUser(PROCESS_INFORMATION* pProcessInfo, const wchar_t* pszArguments,
                               bool* pbNoActiveUser) {
    const char* const kFunction = "CreateProcessAsActiveUser";
    LOG(Information, kFunction) << "CreateProcessAsActiveUser()";
    if (pbNoActiveUser)
        *pbNoActiveUser = false;
    if (!pProcessInfo)
        return false;
    if (!IsAccountSwitch()) {
        LOG(Information, kFunction) << "Not using account switching";
        return false;
    }

    const std::wstring commandLine = GetOwnCommandLine(pszArguments);
    // CreateProcessW and CreateProcessAsUserW may write into the command line, so they get a
    // modifiable, terminated copy. The constant string stays intact for the log lines.
    std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    // The Unicode flag has to match the block from CreateEnvironmentBlock, which is wide text;
    // without it the block would be read as ANSI.
    const DWORD dwFlags = CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT;

    if (!IsServiceAccount()) {
        // An ordinary user is the session's user: start under the own account.
        if (!g_ProcessCreationCalls.pfnCreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE,
                                                      dwFlags, nullptr, nullptr, &startup,
                                                      pProcessInfo)) {
            const DWORD dwError = GetLastError();
            LOG(Error, kFunction) << "Can't create a process for '" << commandLine
                                  << "', error = " << dwError;
            return false;
        }
        LOG(Information, kFunction) << "Process for '" << commandLine << "' is created";
        return true;
    }

    ScopedKernelHandle userToken(getActiveSessionUserToken());
    if (!userToken.valid()) {
        // Every null token counts as no active user, also when the WTS library did not load or the
        // token query failed. This is what lets a later unforced CheckGUIState try again.
        if (pbNoActiveUser)
            *pbNoActiveUser = true;
        return false;
    }
    ScopedKernelHandle primaryToken;
    // CreateProcessAsUserW needs a primary token. An access mask of 0 asks for the same rights as
    // the source token has.
    if (!DuplicateTokenEx(userToken.get(), 0, nullptr, SecurityImpersonation, TokenPrimary,
                          primaryToken.receive()))
        return false;
    // The child's user may read the restart settings from the pipe.
    if (g_hRebootInfoPipe != nullptr && g_hRebootInfoPipe != INVALID_HANDLE_VALUE) {
        // The first call only measures the size. If the user cannot be read, the pipe's access
        // stays as it was and the child is started all the same.
        DWORD cb = 0;
        GetTokenInformation(primaryToken.get(), TokenUser, nullptr, 0, &cb);
        std::vector<BYTE> user(cb ? cb : 1);
        if (cb && GetTokenInformation(primaryToken.get(), TokenUser, user.data(), cb, &cb))
            AllowRebootInfoPipeReader(g_hRebootInfoPipe, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    }
    // The common library's impersonation: should the thread fail to return to
    // the launcher's own account, the process ends rather than run on as the user.
    std::unique_ptr<qv::users::ImpersonatedScope> impersonation;
    try {
        impersonation.reset(new qv::users::ImpersonatedScope(primaryToken.get()));
    } catch (const qv::Win32Exception& e) {
        LOG(Error, kFunction) << "Couldn't impersonate active user, error = " << static_cast<DWORD>(e.code());
        return false;
    }
    bool bCreated = false;
    {
        // The block must outlive the creation call that reads it. The inner scope then destroys it
        // while the impersonation is still in force.
        EnvironmentBlock environment(primaryToken.get());
        bCreated = g_ProcessCreationCalls.pfnCreateProcessAsUserW(
                       primaryToken.get(), nullptr, buffer.data(), nullptr, nullptr, FALSE, dwFlags,
                       environment.Get(), nullptr, &startup, pProcessInfo) != FALSE;
        // Read right after the call, because the logging and the destruction of the environment
        // block could replace the error code.
        const DWORD dwError = GetLastError();
        if (bCreated) {
            LOG(Information, kFunction) << "User process for '" << commandLine << "' is created";
        } else {
            LOG(Error, kFunction) << "Can't create a user process for '" << commandLine
                                  << "', error = " << dwError;
        }
    }
    // Returns the thread to the launcher's own account before the caller continues its work.
    impersonation.reset();
    return bCreated;
}

std::wstring GetOwnCommandLine(const wchar_t* pszArguments) {
    // The module's full path, quoted, and the arguments the second instance
    // needs: nothing of the own command line, whose text (an unterminated
    // quotation mark, options of the installing run) could turn the second
    // instance into something else.
    std::vector<wchar_t> path(MAX_PATH + 1);
    // GetModuleFileNameW signals a path that was cut by returning the full buffer size, so a
    // result that close to the size means another round with twice the room: 261, 522, 1044 and so
    // on. At 33408 characters, the first size of at least 32768, the loop stops whatever the
    // result.
    for (;;) {
        const DWORD cch = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (cch < path.size() - 1 || path.size() >= 32768) {
            // Drops the terminator and the unused rest, which would otherwise end up inside the
            // quotation marks.
            path.resize(cch);
            break;
        }
        path.resize(path.size() * 2);
    }
    std::wstring commandLine = L"\"" + std::wstring(path.begin(), path.end()) + L"\"";
    if (pszArguments && *pszArguments)
        commandLine += std::wstring(L" ") + pszArguments;
    return commandLine;
}

// Any failure to read the token answers false, which sends CreateProcessAsActiveUser down the
// ordinary user's path.
bool IsServiceAccount() {
    ScopedKernelHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive()))
        return false;
    DWORD cb = 0;
    // Called without a buffer, this fails on purpose and leaves the needed size in cb; zero means
    // that not even the size could be found.
    g_ProcessCreationCalls.pfnGetTokenInformation(token.get(), TokenUser, nullptr, 0, &cb);
    if (cb == 0)
        return false;
    std::vector<BYTE> buffer(cb);
    if (!g_ProcessCreationCalls.pfnGetTokenInformation(token.get(), TokenUser, buffer.data(), cb,
                                                       &cb))
        return false;
    // The SID lies inside buffer, so buffer must live as long as pUser is used.
    PSID pUser = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const WELL_KNOWN_SID_TYPE kServiceSids[] = {WinLocalSystemSid, WinLocalServiceSid,
                                                WinNetworkServiceSid};
    for (WELL_KNOWN_SID_TYPE type : kServiceSids) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD cbSid = sizeof sid;
        if (CreateWellKnownSid(type, nullptr, sid, &cbSid) && IsValidSid(pUser) &&
            EqualSid(pUser, sid))
            return true;
    }
    return false;
}

// The caller owns the returned token and must close it. The function pointers may come from
// wtsApi, which is released on return, so they must not be kept beyond this function.
HANDLE getActiveSessionUserToken() {
    const char* const kFunction = "getActiveSessionUserToken";
    ScopedModuleHandle wtsApi(LoadLibraryA("Wtsapi32.dll"));
    if (!wtsApi.valid()) {
        const DWORD dwError = GetLastError();
        LOG(Error, kFunction) << "Failure to load WTS API. Error code: " << dwError;
        return nullptr;
    }
    const ProcessCreationCalls& calls = g_ProcessCreationCalls;
    decltype(&::WTSEnumerateSessionsW) pfnEnumerate =
        calls.pfnWTSEnumerateSessionsW ? calls.pfnWTSEnumerateSessionsW
                                       : qv::dll::getProcAddress(wtsApi.get(), "WTSEnumerateSessionsW");
    decltype(&::WTSFreeMemory) pfnFree =
        calls.pfnWTSFreeMemory ? calls.pfnWTSFreeMemory
                               : qv::dll::getProcAddress(wtsApi.get(), "WTSFreeMemory");
    decltype(&::WTSQueryUserToken) pfnQueryToken =
        calls.pfnWTSQueryUserToken ? calls.pfnWTSQueryUserToken
                                   : qv::dll::getProcAddress(wtsApi.get(), "WTSQueryUserToken");

    PWTS_SESSION_INFOW pSessions = nullptr;
    DWORD dwCount = 0;
    if (!pfnEnumerate(WTS_CURRENT_SERVER_HANDLE, 0, 1, &pSessions, &dwCount)) {
        const DWORD dwError = GetLastError();
        LOG(Error, kFunction) << "Failure to enumerate sessions. Error code: " << dwError;
        return nullptr;
    }
    HANDLE hToken = nullptr;
    for (DWORD i = 0; i < dwCount; ++i) {
        if (pSessions[i].State != WTSActive)
            continue;
        if (!pfnQueryToken(pSessions[i].SessionId, &hToken)) {
            const DWORD dwError = GetLastError();
            hToken = nullptr;
            LOG(Error, kFunction) << "Failure to get user token for session "
                                  << pSessions[i].SessionId << ". Error code: " << dwError;
        }
        // The search ends at the first active session even when its token query failed; later
        // active sessions are not tried, and the result is then null.
        break;
    }
    pfnFree(pSessions);
    return hToken;
}

// Copies the line piece by piece, a piece being an option with everything up to the next option.
// From "app.exe /USER joe /S" the start "app.exe " is kept, the piece "/USER joe " is dropped and
// "/S" is kept, giving "app.exe /S".
std::string BuildRelaunchCommandLine(const char* pszOwnCommandLine) {
    std::string commandLine;
    const char* p = pszOwnCommandLine;
    // The text before the first option (the program name) stays as it is.
    while (*p && !IsOptionStart(pszOwnCommandLine, p))
        p = NextAnsiChar(p);
    commandLine.assign(pszOwnCommandLine, p);
    while (*p) {
        const char* pszEnd = NextAnsiChar(p);
        while (*pszEnd && !IsOptionStart(pszOwnCommandLine, pszEnd))
            pszEnd = NextAnsiChar(pszEnd);
        // p stands on the slash, so the name begins at p + 1. This is a prefix test, so a value
        // attached to the name, as in /user:joe, goes with it.
        if (!BeginsWithNoCase(p + 1, "user") && !BeginsWithNoCase(p + 1, "password"))
            commandLine.append(p, pszEnd);
        p = pszEnd;
    }
    return commandLine;
}

bool AnsiToWideAlloc(wchar_t** ppszWide, const char* pszText) {
    *ppszWide = nullptr;
    // The length -1 makes the count include the terminator: "ab" measures 3 and an empty text 1.
    // An empty text therefore gives an allocated empty string, while a measure of 0 leaves the
    // result null and still returns true.
    const int cch = MultiByteToWideChar(CP_ACP, 0, pszText, -1, nullptr, 0);
    if (cch < 1)
        return true;
    wchar_t* pszWide = new (std::nothrow) wchar_t[cch];
    if (!pszWide)
        return false;
    if (MultiByteToWideChar(CP_ACP, 0, pszText, -1, pszWide, cch) == 0) {
        delete[] pszWide;
        return false;
    }
    *ppszWide = pszWide;
    return true;
}

bool CreateProcessUnderNewUserAccount(const char* pszUser, const char* pszPassword,
                                      DWORD* pdwExitCode) {
    const char* const kFunction = "CreateProcessUnderNewUserAccount";
    // A relaunch that cannot start ends this instance with a failure code.
    auto fail = [pdwExitCode]() {
        *pdwExitCode = static_cast<DWORD>(TranslateExitCode(RESULT_INIT_PROCESS_FAILED));
        return false;
    };
    // Taking the credentials out keeps them off the new process's command line and out of the log
    // lines below.
    const std::string commandLine = BuildRelaunchCommandLine(GetCommandLineA());

    // Keeps the library loaded for the whole function, since the logon function may be a pointer
    // into it.
    ScopedModuleHandle advapi(LoadLibraryA("advapi32.dll"));
    decltype(&::CreateProcessWithLogonW) pfnCreateWithLogon = g_ProcessCreationCalls.pfnCreateProcessWithLogonW;
    if (!pfnCreateWithLogon && advapi.valid())
        pfnCreateWithLogon = reinterpret_cast<decltype(&::CreateProcessWithLogonW)>(
            reinterpret_cast<void*>(GetProcAddress(advapi.get(), "CreateProcessWithLogonW")));
    if (!pfnCreateWithLogon)
        return fail();

    WideTexts wide;
    // A null user or password is tolerated and replaced by an empty text below, but without a
    // command line there is nothing to start.
    if (!AnsiToWideAlloc(&wide.pszUser, pszUser) ||
        !AnsiToWideAlloc(&wide.pszPassword, pszPassword) ||
        !AnsiToWideAlloc(&wide.pszCommandLine, commandLine.c_str()) || !wide.pszCommandLine)
        return fail();
    const wchar_t* pszName = wide.pszUser ? wide.pszUser : L"";
    const wchar_t* pszDomain = nullptr;
    // DOMAIN\name, or DOMAIN/name as a caller may write it.
    if (wchar_t* pszSeparator = wide.pszUser ? wcspbrk(wide.pszUser, L"\\/") : nullptr) {
        *pszSeparator = L'\0';
        pszDomain = wide.pszUser;
        pszName = pszSeparator + 1;
    }

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    const bool bCreated =
        pfnCreateWithLogon(pszName, pszDomain, wide.pszPassword ? wide.pszPassword : L"",
                           LOGON_WITH_PROFILE, nullptr, wide.pszCommandLine, NORMAL_PRIORITY_CLASS,
                           nullptr, nullptr, &startup, &process) != FALSE;
    const DWORD dwError = GetLastError();
    if (!bCreated) {
        LOG(Error, kFunction) << "Error: Can't create a process for " << commandLine
                              << ", error = " << dwError;
        return fail();
    }
    LOG(Information, kFunction) << "Process for '" << commandLine << "' is created";
    CloseHandle(process.hThread);
    // There is no time limit: this instance stays for as long as the relaunched one runs, so that
    // its exit code can be passed on.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD dwExitCode = 0;
    // If the exit code cannot be read, fail() supplies the failure code. Its false result is
    // ignored on purpose, because the process was started and the function still returns true.
    if (GetExitCodeProcess(process.hProcess, &dwExitCode))
        *pdwExitCode = dwExitCode;
    else
        fail();
    CloseHandle(process.hProcess);
    return true;
}
