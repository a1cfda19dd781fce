// Process creation: account switching, the GUI child in the active session
// (sessions and service accounts through fakes of the Windows calls that
// Wine cannot provide), the relaunch under another account, and real
// launcher-like processes started with the documented command lines.
#include "LauncherTestSupport.h"

#include <CommandLineArgs.h>
#include <LauncherResult.h>
#include <ProcessCreation.h>
#include <SetupPrograms.h>
#include <qvtl/user.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace launchertest;

namespace {

// Null except between LogEnvironment::SetUp and TearDown. The fixtures and tests dereference it
// without a check, so it must not be used from static initialisation or from a value list
// evaluated at registration.
LogCapture* g_log = nullptr;

// GoogleTest runs a global environment's SetUp before the first test and its TearDown after the
// last, so one capture serves the whole program. Messages therefore pile up across tests until
// someone calls take(), which is why the ProcessCreation fixture drains it in SetUp.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { g_log = new LogCapture(L"process"); }
    void TearDown() override {
        delete g_log;
        g_log = nullptr;
    }
};
// GoogleTest takes ownership of the registered environment, so it is not deleted here. The
// constant exists so that the registration runs during static initialisation, before the tests are
// started.
const ::testing::Environment* const kLog = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// The length -1 makes the API count the terminator as well: L"me" gives n = 3 and a string of 2
// characters. Empty text gives n = 1 and skips the second call, and a failed conversion gives an
// empty string.
std::string Utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

// The same file name is the registry key in AccountSwitchingByWindowsVersion, so the two have to
// change together.
std::wstring ProbePath() {
    return programFolder() + L"\\tovrin_process_probe.exe";
}

// Compares whole messages, not parts of them, so an expected line has to include its error number
// and command line in full.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- fakes of the Windows calls ------------------------------------------

struct Fakes {
    // The first group is what a test sets before the call. The defaults describe a machine with
    // account switching, an ordinary user, no sessions and no failures.
    bool terminalServices = true;
    bool vista = true;
    const WELL_KNOWN_SID_TYPE* userSid = nullptr;  // null: the real token user
    std::vector<WTS_SESSION_INFOW> sessions;
    // For each of the three error fields, zero lets the fake succeed. Any other value makes it
    // return FALSE with that value as the last error.
    DWORD enumerateError = 0;
    DWORD queryError = 0;
    DWORD createError = 0;
    // Recorded.
    int enumerations = 0;
    std::vector<DWORD> queriedSessions;
    int creations = 0;
    std::wstring commandLine;
    DWORD creationFlags = 0;
    bool environmentGiven = false;
    // Sampled inside the creation call, because by the time the tested function returns the thread
    // should be back on its own account and the answer would be lost.
    bool impersonating = false;
    bool tokenGiven = false;
    std::wstring user, domain, password;
    // Kept only to compare addresses in RelaunchPassword. The buffer belongs to the caller and is
    // freed after the logon, so this must not be dereferenced later.
    const wchar_t* passwordAddress = nullptr;
    bool domainGiven = false;
    DWORD logonFlags = 0;
    // Both start as true so that a test expecting false passes only if a creation fake really ran
    // and saw a null argument.
    bool applicationGiven = true, directoryGiven = true;
};
Fakes g_fakes;
// Storage for the SID type that Fakes::userSid points at. It lies outside g_fakes, so the pointer
// stays valid when SetUp assigns a fresh Fakes.
WELL_KNOWN_SID_TYPE g_sidType = WinLocalSystemSid;

// One fake answers two different questions. A type mask with the VER_SUITENAME bit asks for
// terminal services, and any other mask counts as the question about the Windows version.
BOOL WINAPI FakeVersion(LPOSVERSIONINFOEXW, DWORD typeMask, DWORDLONG) {
    return (typeMask & VER_SUITENAME) ? g_fakes.terminalServices : g_fakes.vista;
}

// Only the TokenUser query is faked, and only after AsService has set a SID. Everything else
// reaches the real call, so an ordinary-user test sees the account it really runs under.
BOOL WINAPI FakeTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID buffer,
                                 DWORD size, PDWORD needed) {
    if (!g_fakes.userSid || infoClass != TokenUser)
        return GetTokenInformation(token, infoClass, buffer, size, needed);
    // The caller's buffer has to hold the TOKEN_USER and the SID behind it, so room for the
    // largest SID is demanded. This supports the usual two calls: the first, with no buffer, fails
    // with ERROR_INSUFFICIENT_BUFFER and reports the size, and the second fills the buffer.
    const DWORD total = sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE;
    *needed = total;
    if (!buffer || size < total) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* user = static_cast<TOKEN_USER*>(buffer);
    // The SID is placed in the caller's own buffer, right after the structure, as the real call
    // does. A pointer to a local SID would dangle once this function returns.
    PSID sid = static_cast<BYTE*>(buffer) + sizeof(TOKEN_USER);
    DWORD sidSize = SECURITY_MAX_SID_SIZE;
    CreateWellKnownSid(*g_fakes.userSid, nullptr, sid, &sidSize);
    user->User.Sid = sid;
    user->User.Attributes = 0;
    return TRUE;
}

BOOL WINAPI FakeEnumerate(HANDLE, DWORD, DWORD version, PWTS_SESSION_INFOW* sessions, DWORD* count) {
    // Counted before the failure check, so failed attempts count too. The retry tests rely on this
    // to see how often the sessions were looked up.
    ++g_fakes.enumerations;
    if (g_fakes.enumerateError || version != 1) {
        SetLastError(g_fakes.enumerateError);
        return FALSE;
    }
    // The extra element keeps the array from having zero length when there are no sessions, and
    // the reported count leaves it out. The memory comes from new[] and must go back through
    // FakeFree, so these two fakes have to be installed together.
    auto* list = new WTS_SESSION_INFOW[g_fakes.sessions.size() + 1];
    std::copy(g_fakes.sessions.begin(), g_fakes.sessions.end(), list);
    *sessions = list;
    *count = static_cast<DWORD>(g_fakes.sessions.size());
    return TRUE;
}

void WINAPI FakeFree(PVOID memory) {
    delete[] static_cast<WTS_SESSION_INFOW*>(memory);
}

BOOL WINAPI FakeQueryToken(ULONG session, PHANDLE token) {
    // Recorded before the failure check, so the list shows every session that was tried, in order,
    // even when the query then fails.
    g_fakes.queriedSessions.push_back(session);
    if (g_fakes.queryError) {
        SetLastError(g_fakes.queryError);
        return FALSE;
    }
    // The own token stands in for the session user's.
    return OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, token);
}

// Starts the probe so that the caller gets real handles (exit code 7).
BOOL StartProbe(LPSTARTUPINFOW startup, LPPROCESS_INFORMATION process) {
    // CreateProcessW may write to the command line, so it needs a modifiable buffer and not a
    // literal. The word "exit" has no effect on the probe, which takes its mode from
    // QV_PROBE_MODE. The null environment makes it inherit the variables that SetUp put into this
    // process.
    std::wstring line = L"\"" + ProbePath() + L"\" exit";
    return CreateProcessW(ProbePath().c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          startup, process);
}

bool Impersonating() {
    HANDLE token = nullptr;
    // The TRUE makes Windows check access against the process's own account and not the
    // impersonated one, which might lack the right to open the token. A thread without a token
    // makes the call fail, and any failure is read as not impersonating.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
        return false;
    CloseHandle(token);
    return true;
}

// Common end of the three creation fakes. It records everything before it looks at createError, so
// a test of a failed start can still read the command line. The recorded line is never run: the
// probe is started in its place, which gives the caller handles it can wait on and close.
BOOL Created(LPWSTR commandLine, DWORD flags, LPVOID environment, LPSTARTUPINFOW startup,
             LPPROCESS_INFORMATION process) {
    ++g_fakes.creations;
    g_fakes.commandLine = commandLine;
    g_fakes.creationFlags = flags;
    g_fakes.environmentGiven = environment != nullptr;
    g_fakes.impersonating = Impersonating();
    if (g_fakes.createError) {
        SetLastError(g_fakes.createError);
        return FALSE;
    }
    return StartProbe(startup, process);
}

BOOL WINAPI FakeCreate(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                       LPSECURITY_ATTRIBUTES, BOOL, DWORD flags, LPVOID environment,
                       LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION process) {
    g_fakes.applicationGiven = application != nullptr;
    g_fakes.directoryGiven = directory != nullptr;
    return Created(commandLine, flags, environment, startup, process);
}

BOOL WINAPI FakeCreateAsUser(HANDLE token, LPCWSTR application, LPWSTR commandLine,
                             LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD flags,
                             LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                             LPPROCESS_INFORMATION process) {
    // FakeCreate leaves this field alone, so a true value also shows that the as-user call was the
    // one chosen.
    g_fakes.tokenGiven = token != nullptr;
    g_fakes.applicationGiven = application != nullptr;
    g_fakes.directoryGiven = directory != nullptr;
    return Created(commandLine, flags, environment, startup, process);
}

// User and password go straight into std::wstring and must not be null. The domain may be null, so
// its presence is recorded separately: in the domain field alone, null and an empty string would
// look the same.
BOOL WINAPI FakeLogon(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD logonFlags,
                      LPCWSTR application, LPWSTR commandLine, DWORD flags, LPVOID environment,
                      LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION process) {
    g_fakes.user = user;
    g_fakes.domainGiven = domain != nullptr;
    g_fakes.domain = domain ? domain : L"";
    g_fakes.password = password;
    g_fakes.passwordAddress = password;
    g_fakes.logonFlags = logonFlags;
    g_fakes.applicationGiven = application != nullptr;
    g_fakes.directoryGiven = directory != nullptr;
    return Created(commandLine, flags, environment, startup, process);
}

// Sends the launcher's Windows calls to the fakes and puts its global state back to a fresh start
// for each test. A derived fixture with its own SetUp or TearDown has to call these as well, or
// the call table stays replaced for the tests that follow.
class ProcessCreation : public ::testing::Test {
protected:
    void SetUp() override {
        // The table is a process-wide global, so the copy has to be taken before the first entry
        // is replaced. TearDown restores it as a whole.
        saved_ = g_ProcessCreationCalls;
        g_fakes = Fakes();
        g_ProcessCreationCalls.pfnVerifyVersionInfoW = FakeVersion;
        g_ProcessCreationCalls.pfnGetTokenInformation = FakeTokenInformation;
        g_ProcessCreationCalls.pfnWTSEnumerateSessionsW = FakeEnumerate;
        g_ProcessCreationCalls.pfnWTSFreeMemory = FakeFree;
        g_ProcessCreationCalls.pfnWTSQueryUserToken = FakeQueryToken;
        g_ProcessCreationCalls.pfnCreateProcessWithLogonW = FakeLogon;
        g_ProcessCreationCalls.pfnCreateProcessAsUserW = FakeCreateAsUser;
        g_ProcessCreationCalls.pfnCreateProcessW = FakeCreate;
        // Changes the environment of the test program itself, which StartProbe's processes
        // inherit. That is where the exit code 7 in the tests comes from.
        SetEnvironmentVariableW(L"QV_PROBE_MODE", L"exit");
        SetEnvironmentVariableW(L"QV_PROBE_EXIT", L"7");
        g_CommandLineArgs = CommandLineArgs();
        g_GUIProcessInfo = PROCESS_INFORMATION();
        g_bGUIProcessStarted = false;
        g_bNoActiveUser = false;
        // Discards what earlier tests logged. Several tests compare the complete list of messages
        // and would fail on leftovers.
        g_log->take();
    }
    void TearDown() override {
        g_ProcessCreationCalls = saved_;
        // A child started through CheckGUIState leaves its handles in this global, and nobody else
        // closes them in these tests. The wait lets the probe end before the next test begins.
        // Processes started into a local PROCESS_INFORMATION are closed by Finish instead.
        if (g_GUIProcessInfo.hProcess) {
            WaitForSingleObject(g_GUIProcessInfo.hProcess, 30000);
            CloseHandle(g_GUIProcessInfo.hProcess);
            CloseHandle(g_GUIProcessInfo.hThread);
        }
        g_GUIProcessInfo = PROCESS_INFORMATION();
        g_bGUIProcessStarted = false;
        g_bNoActiveUser = false;
    }

    // Makes the token query report a service account from here on. It has to be called after
    // SetUp, which resets g_fakes, and may be called again to change the type within one test.
    static void AsService(WELL_KNOWN_SID_TYPE type = WinLocalSystemSid) {
        g_sidType = type;
        g_fakes.userSid = &g_sidType;
    }
    static WTS_SESSION_INFOW Session(DWORD id, WTS_CONNECTSTATE_CLASS state) {
        WTS_SESSION_INFOW s = {};
        s.SessionId = id;
        // The structure wants a writable pointer, but this is a literal: it must be neither
        // changed nor freed. FakeFree releases only the array around it.
        s.pWinStationName = const_cast<LPWSTR>(L"Console");
        s.State = state;
        return s;
    }
    // Exit code of a started process, closing its handles.
    static DWORD Finish(PROCESS_INFORMATION& pi) {
        WaitForSingleObject(pi.hProcess, 30000);
        // Starts with a value the probe is not told to return, so a failed query cannot pass for
        // the expected 7.
        DWORD code = 0xFFFFFFFF;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        pi = PROCESS_INFORMATION();
        return code;
    }

    // The table with the real calls. ServiceAccounts also takes a single entry from it to ask
    // about the real token.
    ProcessCreationCalls saved_;
};

const wchar_t kChildArguments[] = L"/GUIProcess /NoSpawnProcess";

// ---- account switching ---------------------------------------------------

struct SwitchCase {
    bool terminalServices, vista, expected;
    const char* lines[3];
};

class AccountSwitch : public ProcessCreation, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(AccountSwitch, NeedsTerminalServicesOnVistaOrLater) {
    const SwitchCase& c = GetParam();
    g_fakes.terminalServices = c.terminalServices;
    g_fakes.vista = c.vista;
    EXPECT_EQ(IsAccountSwitch() != FALSE, c.expected);
    // Compares the complete list, so an additional message or a different order fails as well.
    EXPECT_EQ(g_log->messages("IsAccountSwitch"),
              (std::vector<std::string>{"IsAccountSwitch()", c.lines[0], c.lines[1], c.lines[2]}));
}

// Each of the two negative cases turns off just one condition, which shows that neither terminal
// services nor the Windows version is enough alone.
INSTANTIATE_TEST_SUITE_P(
    Versions, AccountSwitch,
    ::testing::Values(
        SwitchCase{true, true, true,
                   {"Terminal services present = 1", "Windows Vista or later = 1", "Account switching = TRUE"}},
        SwitchCase{true, false, false,
                   {"Terminal services present = 1", "Windows Vista or later = 0", "Account switching = FALSE"}},
        SwitchCase{false, true, false,
                   {"Terminal services present = 0", "Windows Vista or later = 1", "Account switching = FALSE"}}));

// ---- the GUI child -------------------------------------------------------

TEST_F(ProcessCreation, NothingStartedWithoutAccountSwitching) {
    g_fakes.terminalServices = false;
    PROCESS_INFORMATION pi = {};
    // Starts with the opposite of the expected value, so the check below also proves that the
    // function wrote its answer. The other tests that look at this flag do the same.
    bool noActiveUser = true;
    EXPECT_FALSE(CreateProcessAsActiveUser(&pi, kChildArguments, &noActiveUser));
    EXPECT_FALSE(noActiveUser);
    EXPECT_EQ(g_fakes.creations, 0);
    EXPECT_EQ(g_log->messages("CreateProcessAsActiveUser"),
              (std::vector<std::string>{"CreateProcessAsActiveUser()", "Not using account switching"}));
}

TEST_F(ProcessCreation, OrdinaryUserStartsUnderTheOwnAccount) {
    PROCESS_INFORMATION pi = {};
    bool noActiveUser = true;
    ASSERT_TRUE(CreateProcessAsActiveUser(&pi, kChildArguments, &noActiveUser));
    EXPECT_FALSE(noActiveUser);
    // Getting 7 back shows that the handles in pi are those of the process the fake started.
    EXPECT_EQ(Finish(pi), 7u);
    const std::wstring expected = GetOwnCommandLine(kChildArguments);
    EXPECT_EQ(g_fakes.commandLine, expected);
    // The 28 characters are the separating blank, 11 for /GUIProcess, another blank and 15 for
    // /NoSpawnProcess. The blank matters: without it the first switch would run into the module
    // path.
    EXPECT_EQ(expected.substr(expected.size() - 28), L" /GUIProcess /NoSpawnProcess");
    EXPECT_EQ(g_fakes.creationFlags, static_cast<DWORD>(CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT));
    EXPECT_FALSE(g_fakes.environmentGiven);
    EXPECT_FALSE(g_fakes.applicationGiven);
    EXPECT_FALSE(g_fakes.directoryGiven);
    // An ordinary user's process starts without looking at the sessions at all.
    EXPECT_EQ(g_fakes.enumerations, 0);
    EXPECT_TRUE(Contains(g_log->messages("CreateProcessAsActiveUser"),
                         "Process for '" + Utf8(expected) + "' is created"));
}

TEST_F(ProcessCreation, OrdinaryUserStartFailureIsLogged) {
    g_fakes.createError = ERROR_FILE_NOT_FOUND;
    PROCESS_INFORMATION pi = {};
    // The last argument is optional: a caller that does not care about a missing user passes null.
    EXPECT_FALSE(CreateProcessAsActiveUser(&pi, kChildArguments, nullptr));
    const std::vector<LogLine> lines = g_log->take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().tag, "*E");
    EXPECT_EQ(lines.back().message, "Can't create a process for '" +
                                        Utf8(GetOwnCommandLine(kChildArguments)) + "', error = 2");
}

TEST_F(ProcessCreation, ServiceStartsInTheFirstActiveSession) {
    AsService();
    // Session 1 is passed over because it is disconnected, and session 3 is active but comes too
    // late. The list of queried sessions must therefore be exactly {2}.
    g_fakes.sessions = {Session(1, WTSDisconnected), Session(2, WTSActive), Session(3, WTSActive)};
    PROCESS_INFORMATION pi = {};
    bool noActiveUser = true;
    ASSERT_TRUE(CreateProcessAsActiveUser(&pi, kChildArguments, &noActiveUser));
    EXPECT_FALSE(noActiveUser);
    EXPECT_EQ(Finish(pi), 7u);
    EXPECT_EQ(g_fakes.queriedSessions, std::vector<DWORD>{2});
    EXPECT_TRUE(g_fakes.tokenGiven);
    EXPECT_TRUE(g_fakes.environmentGiven);
    EXPECT_TRUE(g_fakes.impersonating) << "started while impersonating the user";
    EXPECT_FALSE(Impersonating()) << "impersonation reverted";
    EXPECT_EQ(g_fakes.commandLine, GetOwnCommandLine(kChildArguments));
    EXPECT_EQ(g_fakes.creationFlags, static_cast<DWORD>(CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT));
    const std::vector<std::string> lines = g_log->messages();
    EXPECT_TRUE(Contains(lines, "EnviromentBlock()"));
    EXPECT_TRUE(Contains(lines, "User process for '" + Utf8(g_fakes.commandLine) + "' is created"));
}

// One way in which a start from a service account can fail. The three error values are copied into
// g_fakes, and noActiveUser is what the function must report. A null line skips the check of the
// error text, because the message for a failed start contains the command line, which is known
// only at run time.
struct SessionFailure {
    const char* name;
    std::vector<WTS_CONNECTSTATE_CLASS> states;
    DWORD enumerateError, queryError, createError;
    bool noActiveUser;
    const char* line;  // error line expected, "" for none
};

// GoogleTest finds this overload by argument lookup and prints the case name in failure messages
// in place of the raw bytes of the structure.
void PrintTo(const SessionFailure& c, std::ostream* os) {
    *os << c.name;
}

class SessionFailures : public ProcessCreation,
                        public ::testing::WithParamInterface<SessionFailure> {};

TEST_P(SessionFailures, StartNothing) {
    const SessionFailure& c = GetParam();
    AsService(WinNetworkServiceSid);
    // Ids count up from 1 in the order of the states. In TokenFails the disconnected session gets
    // 1 and the active one 2, which is the number in its expected message.
    DWORD id = 1;
    for (WTS_CONNECTSTATE_CLASS state : c.states)
        g_fakes.sessions.push_back(Session(id++, state));
    g_fakes.enumerateError = c.enumerateError;
    g_fakes.queryError = c.queryError;
    g_fakes.createError = c.createError;
    PROCESS_INFORMATION pi = {};
    bool noActiveUser = !c.noActiveUser;
    EXPECT_FALSE(CreateProcessAsActiveUser(&pi, kChildArguments, &noActiveUser));
    EXPECT_EQ(noActiveUser, c.noActiveUser);
    EXPECT_EQ(pi.hProcess, nullptr);
    EXPECT_FALSE(Impersonating());
    std::vector<std::string> errors;
    for (const LogLine& line : g_log->take())
        if (line.tag == "*E")
            errors.push_back(line.message);
    if (!c.line)
        return;  // checked on its own below
    if (*c.line)
        EXPECT_EQ(errors, std::vector<std::string>{c.line});
    else
        EXPECT_TRUE(errors.empty());
}

// In the first four cases no user could be reached, so noActiveUser is true. In StartFails the
// user was found and only the start failed, so it has to be false. The numbers in the texts are
// the Windows codes: 5 for ERROR_ACCESS_DENIED and 1008 for ERROR_NO_TOKEN.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionFailures,
    ::testing::Values(
        SessionFailure{"NoSessions", {}, 0, 0, 0, true, ""},
        SessionFailure{"NoneActive", {WTSDisconnected, WTSListen}, 0, 0, 0, true, ""},
        SessionFailure{"EnumerationFails", {WTSActive}, ERROR_ACCESS_DENIED, 0, 0, true,
                       "Failure to enumerate sessions. Error code: 5"},
        SessionFailure{"TokenFails", {WTSDisconnected, WTSActive}, 0, ERROR_NO_TOKEN, 0, true,
                       "Failure to get user token for session 2. Error code: 1008"},
        SessionFailure{"StartFails", {WTSActive}, 0, 0, ERROR_PRIVILEGE_NOT_HELD, false, nullptr}),
    [](const ::testing::TestParamInfo<SessionFailure>& info) { return std::string(info.param.name); });

TEST_F(ProcessCreation, UserStartFailureIsLogged) {
    AsService();
    g_fakes.sessions = {Session(4, WTSActive)};
    g_fakes.createError = ERROR_PRIVILEGE_NOT_HELD;
    PROCESS_INFORMATION pi = {};
    EXPECT_FALSE(CreateProcessAsActiveUser(&pi, kChildArguments, nullptr));
    // The expected text uses the command line that Created recorded before it failed, so this also
    // shows that the line logged is the one passed to the call.
    EXPECT_TRUE(Contains(g_log->messages("CreateProcessAsActiveUser"),
                         "Can't create a user process for '" + Utf8(g_fakes.commandLine) +
                             "', error = 1314"));
    EXPECT_FALSE(Impersonating());
}

// The impersonation is the common library's: a thread that cannot return to
// the launcher's own account ends the process with the Windows error.
std::vector<DWORD> g_ended;
// Does not revert anything, so the calling thread keeps impersonating after this returns.
BOOL WINAPI FailingRevert() {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}
// Returns to its caller, unlike a real end of the process, so the code after it goes on running
// and the test can look at the result.
void RecordEnd(DWORD error) {
    g_ended.push_back(error);
}
BOOL WINAPI FailingImpersonation(HANDLE) {
    SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
    return FALSE;
}

TEST_F(ProcessCreation, FailedReturnToOwnAccountEndsTheProcess) {
    AsService();
    g_fakes.sessions = {Session(2, WTSActive)};
    const qv::users::detail::RevertCalls saved = qv::users::detail::revertCalls();
    qv::users::detail::revertCalls().revertToSelf = &FailingRevert;
    qv::users::detail::revertCalls().endProcess = &RecordEnd;
    g_ended.clear();
    PROCESS_INFORMATION pi = {};
    // The result is kept in a local so that the hooks are restored before any check. A failing
    // ASSERT leaves the test function at once and would otherwise leave the failing hooks in place
    // for later tests.
    const bool created = CreateProcessAsActiveUser(&pi, kChildArguments, nullptr);
    qv::users::detail::revertCalls() = saved;
    // The real call, needed because FailingRevert left this thread impersonating. Without it the
    // rest of this test and the tests after it would run under the impersonation token.
    RevertToSelf();
    ASSERT_TRUE(created);  // the recorded end does not end anything
    EXPECT_EQ(Finish(pi), 7u);
    EXPECT_TRUE(g_fakes.impersonating);
    EXPECT_EQ(g_ended, std::vector<DWORD>{ERROR_ACCESS_DENIED});
}

TEST_F(ProcessCreation, FailedImpersonationIsLoggedAndStartsNothing) {
    AsService();
    g_fakes.sessions = {Session(2, WTSActive)};
    const qv::users::detail::RevertCalls saved = qv::users::detail::revertCalls();
    qv::users::detail::revertCalls().impersonate = &FailingImpersonation;
    PROCESS_INFORMATION pi = {};
    const bool created = CreateProcessAsActiveUser(&pi, kChildArguments, nullptr);
    qv::users::detail::revertCalls() = saved;
    EXPECT_FALSE(created);
    EXPECT_EQ(pi.hProcess, nullptr);
    // A failed impersonation must stop the work before the creation call. Going on would start the
    // child without the user's context.
    EXPECT_EQ(g_fakes.creations, 0);
    EXPECT_FALSE(Impersonating());
    EXPECT_TRUE(Contains(g_log->messages("CreateProcessAsActiveUser"),
                         "Couldn't impersonate active user, error = 1346"));
}

TEST_F(ProcessCreation, ServiceAccounts) {
    // Puts the real query back for one check, so the first answer depends on the account that runs
    // the tests. The fake returns right afterwards for the chosen SIDs.
    g_ProcessCreationCalls.pfnGetTokenInformation = saved_.pfnGetTokenInformation;
    EXPECT_FALSE(IsServiceAccount()) << "the test runs as an ordinary administrator";
    g_ProcessCreationCalls.pfnGetTokenInformation = FakeTokenInformation;
    for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinLocalServiceSid, WinNetworkServiceSid}) {
        AsService(type);
        EXPECT_TRUE(IsServiceAccount()) << type;
    }
    // A well-known SID that is not one of the three service accounts, so a check that accepted
    // every well-known SID would fail here.
    AsService(WinBuiltinAdministratorsSid);
    EXPECT_FALSE(IsServiceAccount());
}

TEST_F(ProcessCreation, GUIStateRetriesWhileNoUserIsActive) {
    AsService();
    CheckGUIState(TRUE);
    EXPECT_FALSE(g_bGUIProcessStarted);
    EXPECT_TRUE(g_bNoActiveUser);
    EXPECT_EQ(g_GUIProcessInfo.hProcess, nullptr);
    EXPECT_TRUE(Contains(g_log->messages("CheckGUIState"),
                         "No active user: this will be updated during the work"));
    // The registry-watch thread's retry once a user has logged on.
    g_fakes.sessions = {Session(5, WTSActive)};
    // Passes FALSE, so this attempt happens only because the first one left g_bNoActiveUser set.
    // GUIStateWithoutForceNeedsAnEarlierMissingUser shows the case without the flag.
    CheckGUIState(FALSE);
    EXPECT_TRUE(g_bGUIProcessStarted);
    EXPECT_NE(g_GUIProcessInfo.hProcess, nullptr);
    EXPECT_EQ(g_fakes.queriedSessions, std::vector<DWORD>{5});
    EXPECT_TRUE(Contains(g_log->messages("CreateGUIProcess"), "GUI process created"));
    // Started: no further attempt.
    CheckGUIState(TRUE);
    // One enumeration for the first attempt and one for the retry. The forced call after the
    // successful start added none.
    EXPECT_EQ(g_fakes.enumerations, 2);
}

// The registry-watch thread retries the GUI child once a second; once its
// stop has returned it has ended and tries nothing more.
TEST_F(ProcessCreation, StoppedWatchHasEndedAndStartsNoChild) {
    AsService();
    g_bNoActiveUser = true;  // an earlier attempt found no user
    ASSERT_EQ(CreateSpyRegistryThread(), 0);
    // Longer than the one-second interval, so at least one attempt falls into the wait.
    Sleep(1500);
    const int before = g_fakes.enumerations;
    EXPECT_GE(before, 1) << "the watch retries while no user is active";
    StopSpyRegistry();
    // A timeout of zero does not wait but only asks. The thread must already have ended, so
    // waiting here would hide a stop that returns too early.
    EXPECT_EQ(WaitForSingleObject(g_hSpyRegistryThread, 0), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the watch has ended when the stop returns";
    const int atStop = g_fakes.enumerations;
    // One more attempt is allowed, as the watch may have made it between the reading of the
    // counter and the stop.
    EXPECT_LE(atStop, before + 1);
    Sleep(1500);
    EXPECT_EQ(g_fakes.enumerations, atStop) << "no attempt after the stop";
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(g_hSpyRegistryThread, &code));
    EXPECT_EQ(code, static_cast<DWORD>(-1));
    EXPECT_FALSE(g_bGUIProcessStarted);
    StopSpyRegistry();  // a second stop returns at once
    // In this test the handles are closed here and not by StopSpyRegistry, which has just been
    // called twice. Clearing the globals keeps later code from using closed handles.
    CloseHandle(g_hSpyRegistryThread);
    CloseHandle(g_hStopSpyRegistryEvent);
    g_hSpyRegistryThread = nullptr;
    g_hStopSpyRegistryEvent = nullptr;
}

TEST_F(ProcessCreation, GUIStateWithoutForceNeedsAnEarlierMissingUser) {
    CheckGUIState(FALSE);
    EXPECT_EQ(g_fakes.creations, 0);
    EXPECT_TRUE(g_log->take().empty());
}

TEST_F(ProcessCreation, GUIStateWithoutSpawning) {
    // This is the switch that the GUI child receives on its command line. It keeps a child from
    // starting another child in turn.
    g_CommandLineArgs.bNoSpawnProcess = 1;
    CheckGUIState(TRUE);
    EXPECT_FALSE(g_bGUIProcessStarted);
    EXPECT_FALSE(g_bNoActiveUser);
    EXPECT_EQ(g_fakes.creations, 0);
    EXPECT_EQ(g_log->messages(), (std::vector<std::string>{
                                     "CreateGUIProcess()",
                                     "Process spawning prevented; GUI process not created",
                                     "GUI in the same process"}));
}

TEST_F(ProcessCreation, GUIStateInTheSameProcessWithoutAccountSwitching) {
    // One missing condition makes IsAccountSwitch false, so nothing is started and the flag for a
    // missing user stays clear.
    g_fakes.vista = false;
    CheckGUIState(TRUE);
    EXPECT_FALSE(g_bGUIProcessStarted);
    EXPECT_FALSE(g_bNoActiveUser);
    const std::vector<std::string> lines = g_log->messages();
    EXPECT_TRUE(Contains(lines, "GUI process not created"));
    EXPECT_EQ(lines.back(), "GUI in the same process");
}

TEST_F(ProcessCreation, EnvironmentBlockOfAToken) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token));
    {
        // The inner scope destroys the block before the token is closed.
        EnvironmentBlock block(token);
        EXPECT_NE(block.Get(), nullptr);
    }
    CloseHandle(token);
    g_log->take();
    // A made-up handle value, so that creating the block fails. The object is still constructed,
    // and Get() returning null is how a caller learns of the failure.
    EnvironmentBlock bad(reinterpret_cast<HANDLE>(0x1230));
    EXPECT_EQ(bad.Get(), nullptr);
    const std::vector<LogLine> lines = g_log->take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].tag, "*E");
    // A search from the end limited to position 0 finds the text only at the very start, so this
    // is a prefix test. The error number after it is left open.
    EXPECT_EQ(lines[1].message.rfind("Failed to CreateEnvironmentBlock. LE=", 0), 0u);
}

// ---- the relaunch under another account ----------------------------------

struct RelaunchLine {
    // The launcher's own command line and what has to remain of it once the credentials are gone.
    const char* own;
    const char* relaunch;
};

class RelaunchCommandLine : public ::testing::TestWithParam<RelaunchLine> {};

TEST_P(RelaunchCommandLine, DropsTheCredentialsOnly) {
    EXPECT_EQ(BuildRelaunchCommandLine(GetParam().own), GetParam().relaunch);
}

// An option is removed together with the blank behind it, while the blank before it stays: "/J:a
// /USER:u /PASSWORD:p" leaves "/J:a " with its trailing blank. Names match in any case, and
// /USERNAME goes too. A '/' inside a value starts no new option, so "/PASSWORD:x/Q" vanishes
// whole, and a quoted password goes up to its closing quotation mark.
INSTANTIATE_TEST_SUITE_P(
    Lines, RelaunchCommandLine,
    ::testing::Values(
        RelaunchLine{"\"C:\\t\\tovrin_32.exe\" /J:C:/Users/x.jar /R:SOFTWARE/x /USER:dom\\me /PASSWORD:se/cret",
                     "\"C:\\t\\tovrin_32.exe\" /J:C:/Users/x.jar /R:SOFTWARE/x "},
        RelaunchLine{"t.exe pkg.jar /User:me /Q /password:a/b /S", "t.exe pkg.jar /Q /S"},
        RelaunchLine{"t.exe /J:a /PASSWORD:x/Q /USERNAME:y", "t.exe /J:a "},
        RelaunchLine{"t.exe /J:a /PASSWORD:\"p w\" /Q", "t.exe /J:a /Q"},
        RelaunchLine{"/J:a /USER:u /PASSWORD:p", "/J:a "},
        RelaunchLine{"t.exe /J:C:/a/b.jar /D:C:/d/ /E", "t.exe /J:C:/a/b.jar /D:C:/d/ /E"},
        RelaunchLine{"\"C:/x y/t.exe\" /USER:me /PASSWORD:p /O /P:C:/u", "\"C:/x y/t.exe\" /O /P:C:/u"}));

TEST_F(ProcessCreation, RelaunchLogsOnAndWaits) {
    DWORD exitCode = 0;
    // The password holds a slash and a blank on purpose: it has to reach the logon unchanged,
    // although both characters separate options on a command line. The exit code 7 can only be
    // known after the process has ended, so it also proves the wait.
    ASSERT_TRUE(CreateProcessUnderNewUserAccount("dom\\me", "p/w x", &exitCode));
    EXPECT_EQ(exitCode, 7u);
    EXPECT_EQ(g_fakes.user, L"me");
    EXPECT_TRUE(g_fakes.domainGiven);
    EXPECT_EQ(g_fakes.domain, L"dom");
    EXPECT_EQ(g_fakes.password, L"p/w x");
    EXPECT_EQ(g_fakes.logonFlags, static_cast<DWORD>(LOGON_WITH_PROFILE));
    EXPECT_EQ(g_fakes.creationFlags, static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
    EXPECT_FALSE(g_fakes.environmentGiven);
    EXPECT_FALSE(g_fakes.applicationGiven);
    EXPECT_FALSE(g_fakes.directoryGiven);
    // The function builds on the command line of the running program, which here is the test
    // program's, so the expected text has to be derived in the same way.
    const std::string commandLine = BuildRelaunchCommandLine(GetCommandLineA());
    EXPECT_EQ(Utf8(g_fakes.commandLine), commandLine);
    EXPECT_EQ(g_log->messages("CreateProcessUnderNewUserAccount"),
              std::vector<std::string>{"Process for '" + commandLine + "' is created"});
}

TEST_F(ProcessCreation, RelaunchUserWithoutDomain) {
    DWORD exitCode = 0;
    ASSERT_TRUE(CreateProcessUnderNewUserAccount("me", "", &exitCode));
    EXPECT_EQ(g_fakes.user, L"me");
    // The logon must get a null domain and not an empty string. The fake stores both as empty
    // text, so only this flag tells them apart.
    EXPECT_FALSE(g_fakes.domainGiven);
    EXPECT_EQ(g_fakes.password, L"");
}

// The logon gets the domain before the first '\' or '/' of the user name
// and the password exactly as given.
struct AccountCase {
    const char* user;
    const char* password;
    const wchar_t* name;
    const wchar_t* domain;  // null: none given
};

class RelaunchAccount : public ProcessCreation, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(RelaunchAccount, SplitsTheDomainOff) {
    DWORD exitCode = 0;
    ASSERT_TRUE(CreateProcessUnderNewUserAccount(GetParam().user, GetParam().password, &exitCode));
    EXPECT_EQ(g_fakes.user, GetParam().name);
    EXPECT_EQ(g_fakes.domainGiven, GetParam().domain != nullptr);
    if (GetParam().domain) {
        EXPECT_EQ(g_fakes.domain, GetParam().domain);
    }
    EXPECT_EQ(Utf8(g_fakes.password), GetParam().password);
}

// Only the first separator splits. "CORP/sub\admin" gives the domain CORP and the name
// "sub\admin", which keeps its backslash. The separators in the passwords must have no effect.
INSTANTIATE_TEST_SUITE_P(Names, RelaunchAccount, ::testing::Values(
    AccountCase{"CORP\\admin", "p/w", L"admin", L"CORP"},
    AccountCase{"CORP/admin", "p/w", L"admin", L"CORP"},
    AccountCase{"CORP/sub\\admin", "a\\b/c", L"sub\\admin", L"CORP"},
    AccountCase{"admin", "p/w", L"admin", nullptr}));

TEST_F(ProcessCreation, RelaunchThatCannotStartEndsWithAFailureCode) {
    g_fakes.createError = ERROR_LOGON_FAILURE;
    DWORD exitCode = 0;
    EXPECT_FALSE(CreateProcessUnderNewUserAccount("dom\\me", "pw", &exitCode));
    EXPECT_EQ(exitCode, static_cast<DWORD>(TranslateExitCode(RESULT_INIT_PROCESS_FAILED)));
    // Repeats the check with the plain number, so a change to the translation itself is noticed
    // and not just a mismatch between the two sides.
    EXPECT_EQ(exitCode, 11u);
    const std::string commandLine = BuildRelaunchCommandLine(GetCommandLineA());
    const std::vector<LogLine> lines = g_log->take();
    // The loop checks only messages from this one function and would pass if there were none, so
    // the flag demands at least one.
    bool found = false;
    for (const LogLine& line : lines)
        if (line.function == "CreateProcessUnderNewUserAccount") {
            EXPECT_EQ(line.tag, "*E");
            EXPECT_EQ(line.message, "Error: Can't create a process for " + commandLine + ", error = 1326");
            found = true;
        }
    EXPECT_TRUE(found);
}

// Wine's own call fails (without a last error): the same failure code.
TEST_F(ProcessCreation, RelaunchThroughThePlatformCall) {
    g_ProcessCreationCalls.pfnCreateProcessWithLogonW = nullptr;
    DWORD exitCode = 0;
    EXPECT_FALSE(CreateProcessUnderNewUserAccount("me", "pw", &exitCode));
    EXPECT_EQ(exitCode, 11u);
}

// The wide copy of the password that the logon got is wiped before it is
// freed, on success and on failure.
struct FreedCopy {
    // The address is only for comparison. The bytes are copied because the memory is released once
    // the hook has returned.
    const void* address;
    std::vector<unsigned char> bytes;
};
std::vector<FreedCopy> g_freedCopies;

// Has to run while the buffer can still be read, after the wipe and before the release. It reads
// exactly the number of bytes it is given.
void RecordFreedCopy(const void* pCopy, size_t cbCopy) {
    const auto* p = static_cast<const unsigned char*>(pCopy);
    g_freedCopies.push_back(FreedCopy{pCopy, std::vector<unsigned char>(p, p + cbCopy)});
}

class RelaunchPassword : public ProcessCreation, public ::testing::WithParamInterface<DWORD> {
protected:
    void SetUp() override {
        ProcessCreation::SetUp();
        g_freedCopies.clear();
        g_pfnCredentialCopyFreed = RecordFreedCopy;
    }
    void TearDown() override {
        // The hook is global, so it is cleared here. Otherwise later tests would keep adding to
        // g_freedCopies.
        g_pfnCredentialCopyFreed = nullptr;
        ProcessCreation::TearDown();
    }
};

TEST_P(RelaunchPassword, CopyIsWipedBeforeItIsFreed) {
    g_fakes.createError = GetParam();
    DWORD exitCode = 0;
    // The parameter is the error of the faked logon, so zero is the case in which the call must
    // succeed.
    EXPECT_EQ(CreateProcessUnderNewUserAccount("dom\\me", "s3cr3t pw", &exitCode), GetParam() == 0);
    EXPECT_EQ(g_fakes.password, L"s3cr3t pw");
    ASSERT_EQ(g_freedCopies.size(), 1u);
    // Ties the freed buffer to the one the logon received. Without this a wiped copy of something
    // else would satisfy the checks below.
    EXPECT_EQ(g_freedCopies[0].address, g_fakes.passwordAddress);
    // The size includes the terminator: 9 characters and the zero make 10 wide characters, or 20
    // bytes on Windows. All of them must have been cleared.
    EXPECT_EQ(g_freedCopies[0].bytes.size(), sizeof L"s3cr3t pw");
    EXPECT_EQ(g_freedCopies[0].bytes, std::vector<unsigned char>(sizeof L"s3cr3t pw", 0));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, RelaunchPassword,
                         ::testing::Values(DWORD{0}, DWORD{ERROR_LOGON_FAILURE}));

// ---- real launcher-like processes ----------------------------------------

class RealProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The probe appends to its output file, so each test needs a new name or it would read the
        // lines of an earlier one.
        out_ = g_log->root() + L"\\" + uniqueName(L"probe") + L".txt";
        component_ = uniqueName(L"probelog");
        // Set in this process and inherited by the probe and then by the instances the probe
        // starts, so parent and child write to the same file.
        SetEnvironmentVariableW(L"QV_PROBE_OUT", out_.c_str());
        SetEnvironmentVariableW(L"QV_PROBE_LOG", component_.c_str());
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"QV_PROBE_OUT", nullptr);
        SetEnvironmentVariableW(L"QV_PROBE_MODE", nullptr);
    }

    // Runs the probe with the given command line (program name included).
    int Run(const char* mode, const std::wstring& commandLine) {
        SetEnvironmentVariableA("QV_PROBE_MODE", mode);
        // A copy, because CreateProcessW needs a buffer it may write to and the parameter is
        // const.
        std::wstring line = commandLine;
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        // The program is named separately from the command line, so the line may begin with
        // anything, even an unterminated quotation mark or another name such as "tovrn.exe", and
        // the probe still starts. A failed start gives -1, which no test expects.
        if (!CreateProcessW(ProbePath().c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                            nullptr, &si, &pi))
            return -1;
        CloseHandle(pi.hThread);
        return finishProgram(pi.hProcess);
    }
    std::vector<std::string> Output() const {
        std::vector<std::string> lines;
        const std::string text = readFile(out_);
        std::size_t start = 0;
        // Takes only lines that end with a newline and drops an unfinished rest. The probe writes
        // in binary mode, so there is no carriage return to remove.
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }
    std::string Log(const wchar_t* file) const {
        return readFile(logPath(g_log->root(), component_, file));
    }

    std::wstring out_, component_;
};

// Account switching as Wine reports the Windows version of a program.
TEST_F(RealProcess, AccountSwitchingByWindowsVersion) {
    // The key names the probe's file, so the version set here applies to the probe and leaves the
    // test program's own version alone.
    RegistryValue version(HKEY_CURRENT_USER,
                          L"Software\\Wine\\AppDefaults\\tovrin_process_probe.exe", L"Version");
    // A fresh prefix reports 6.1 without terminal services; a version set by
    // name comes with single-user terminal services (XP is older than Vista).
    const struct {
        const wchar_t* version;
        int expected;
    } cases[] = {{nullptr, 0}, {L"winxp", 0}, {L"vista", 1}, {L"win7", 1}, {L"win10", 1}};
    for (const auto& c : cases) {
        if (c.version)
            version.setText(c.version);
        else
            version.remove();
        EXPECT_EQ(Run("switch", L"\"" + ProbePath() + L"\""), c.expected)
            << (c.version ? Utf8(c.version) : "default");
    }
}

// The GUI child's command line is the quoted module path and the switches
// the child needs, whatever the launcher's own line holds (an unterminated
// quotation mark there once swallowed the child's switches); the launcher's
// own parser reads it as a child.
struct ChildLineCase {
    // Here quiet is the expected result: whether /Q in the launcher's own line is recognised and
    // passed on to the child.
    const char* name;
    const wchar_t* own;  // "%P" stands for the probe's path
    bool quiet;
};

std::ostream& operator<<(std::ostream& os, const ChildLineCase& c) { return os << c.name; }

class GUIChildCommandLine : public RealProcess, public ::testing::WithParamInterface<ChildLineCase> {};

TEST_P(GUIChildCommandLine, IsTheModuleAndTheChildSwitches) {
    std::wstring own = GetParam().own;
    for (size_t at; (at = own.find(L"%P")) != std::wstring::npos;) own.replace(at, 2, ProbePath());
    // The 3 is the GUI child's exit code, which the parent instance waits for and returns as its
    // own. Had no child been started, the parent would have returned 100.
    EXPECT_EQ(Run("gui", own), 3);
    const std::string quiet = GetParam().quiet ? " /Q" : "";
    // The zeros for package, logon and registry show that /J, /U and /R from the launcher's line
    // do not reach the child.
    EXPECT_EQ(Output(), (std::vector<std::string>{
                            "child \"" + Utf8(ProbePath()) + "\" /GUIProcess /NoSpawnProcess" + quiet,
                            "parsed gui=1 nospawn=1 quiet=" + std::string(GetParam().quiet ? "1" : "0") +
                                " package=0 logon=0 registry=0"}));
    const std::string log = Log(L"parent");
    EXPECT_NE(log.find("GUI process created"), std::string::npos) << log;
}

// In Quoted the /Q stands outside the quotation marks and counts. In UnterminatedProgramQuote the
// mark before the program never closes, so the whole rest, /Q included, belongs to the program
// name and quiet stays false.
INSTANTIATE_TEST_SUITE_P(
    Lines, GUIChildCommandLine,
    ::testing::Values(ChildLineCase{"LogonScript", L"tovrn.exe pkg.jar /U", false},
                      ChildLineCase{"Quoted", L"\"%P\" /J:C:/p.jar /Q", true},
                      ChildLineCase{"UnterminatedQuote", L"\"%P\" /J:\"C:\\p q.jar /R:SOFTWARE\\x", false},
                      ChildLineCase{"UnterminatedProgramQuote", L"\"%P /J:C:\\p.jar /Q", false}));

// The relaunch passes the credentials only to the logon; the new instance's
// command line keeps every other option as written, '/' included. The user
// may be written DOMAIN\name or DOMAIN/name; the password is kept as typed.
struct RelaunchAccountLine {
    const char* name;
    const wchar_t* user;
    // The beginning of the probe's record of the logon, in which a null domain is written as
    // "(null)".
    const char* logon;
};

std::ostream& operator<<(std::ostream& os, const RelaunchAccountLine& c) { return os << c.name; }

class RealRelaunch : public RealProcess, public ::testing::WithParamInterface<RelaunchAccountLine> {};

TEST_P(RealRelaunch, UnderAnotherAccount) {
    const std::wstring program = L"\"" + ProbePath() + L"\"";
    // The password contains both '/' and ':', the characters that mark options and their values,
    // so a parser that split on them would cut it short. The 6 comes from the relaunched instance
    // and passes through the waiting parent.
    EXPECT_EQ(Run("relaunch", program + L" /J:C:/Users/x.jar /R:SOFTWARE/x /USER:" + GetParam().user +
                                  L" /PASSWORD:p/w:0 /Q"),
              6);
    const std::string relaunched = Utf8(program) + " /J:C:/Users/x.jar /R:SOFTWARE/x /Q";
    const std::vector<std::string> output = Output();
    // The order is fixed: the parent records the logon before it starts the process, the child
    // writes while the parent waits, and the parent reports last.
    ASSERT_EQ(output.size(), 3u);
    // The numbers are the values of LOGON_WITH_PROFILE (1) and NORMAL_PRIORITY_CLASS (32), as the
    // probe writes them in decimal.
    EXPECT_EQ(output[0], std::string("logon ") + GetParam().logon + " password=p/w:0 flags=1 creation=32 "
                         "application=(null) environment=null directory=(null) command=" + relaunched);
    EXPECT_EQ(output[1], "child " + relaunched);
    EXPECT_EQ(output[2], "started=1 exit=6");
    // Neither instance logs the password; the new one not even the user.
    const std::string parent = Log(L"parent"), child = Log(L"child");
    EXPECT_EQ(parent.find("p/w"), std::string::npos);
    EXPECT_EQ(child.find("p/w"), std::string::npos);
    EXPECT_EQ(child.find("param /USER"), std::string::npos);
    EXPECT_NE(parent.find("param /USER"), std::string::npos);
    // The command line keeps the slashes as typed, while the parser of the new instance turns them
    // into backslashes. Finding this line also proves that the child's log was written, without
    // which the two negative checks on it would mean nothing.
    EXPECT_NE(child.find("Path to the package (param /J) -> C:\\Users\\x.jar"), std::string::npos) << child;
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, RealRelaunch,
    ::testing::Values(RelaunchAccountLine{"Backslash", L"dom\\me", "user=me domain=dom"},
                      RelaunchAccountLine{"Slash", L"CORP/admin", "user=admin domain=CORP"},
                      RelaunchAccountLine{"NoDomain", L"me", "user=me domain=(null)"}),
    [](const ::testing::TestParamInfo<RelaunchAccountLine>& info) { return std::string(info.param.name); });

}  // namespace
