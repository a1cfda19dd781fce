// Process launching: command line, working folder, exit codes, waits, pipes,
// and the credentials schemes over scripted logon and LSA calls.
#include "account_fakes.h"
#include "test_log.h"

#include <qvtl/Exception.h>
#include <qvtl/Process.h>
#include <qvtl/Sync.h>
#include <qvtl/pipes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::process::Process;
using qv::users::Credentials;

using qvtest::windowsPath;

// Built before main runs, since it is a constant of the namespace; the tests either start this
// path directly or copy the file to a name and folder they choose.
const std::wstring kChild = windowsPath(QV_PROCESS_CHILD);

// The process id keeps two test runs at the same time apart: the name qvpkg in process 1234 gives
// qvpkg_1234 under the temp folder. GetTempPathW ends its result with a backslash, so the name is
// appended directly. A folder that exists already is simply used again, and the caller has to
// remove it.
std::wstring tempFolder(const std::wstring& name)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + name + L"_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// Puts the arguments the tests vary most first and fills in the rest: own folder rule, output
// pipe, no window, no credentials. A start that fails leaves as an exception from the Process
// constructor, so the result is not null.
std::shared_ptr<Process> start(const std::wstring& exe, const std::wstring& args, const std::wstring& folder = L"",
                               int redirection = qv::process::RedirectOutput, DWORD flags = CREATE_NO_WINDOW,
                               const Credentials& credentials = Credentials())
{
    return std::make_shared<Process>(exe, args, folder, flags, redirection, credentials);
}

// Reads until the stream ends, which for a child's pipe means until the child has closed its end.
// It therefore blocks while the child runs. Tests call it before waiting for the exit, so that a
// child with much output cannot stall on a full pipe.
std::vector<std::string> lines(std::istream& in)
{
    std::vector<std::string> result;
    std::string line;
    while (std::getline(in, line)) {
        // getline removes the line feed but leaves a carriage return, so "abc\r\n" and "abc\n"
        // both become "abc".
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        result.push_back(line);
    }
    return result;
}

// Gives up after 20 seconds and returns false, so a hanging child fails the test instead of
// blocking the whole run. A wait that itself fails throws, as FailedWaitThrows shows.
bool waitEnd(const std::shared_ptr<Process>& p)
{
    return qv::sync::details::waitForSingleObject(p->processHandle(), 20000);
}

// A copy of the child program as <folder>\install.exe.
class Package : public testing::Test {
protected:
    void SetUp() override
    {
        folder_ = tempFolder(L"qvpkg");
        installer_ = folder_ + L"\\install.exe";
        // The last argument allows overwriting, so a copy left behind by an earlier run with the
        // same process id does no harm. If the copy fails, the assertion makes the framework skip
        // the test body.
        ASSERT_TRUE(CopyFileW(kChild.c_str(), installer_.c_str(), FALSE));
    }
    void TearDown() override
    {
        // The file goes first because RemoveDirectoryW removes nothing but an empty folder.
        DeleteFileW(installer_.c_str());
        RemoveDirectoryW(folder_.c_str());
    }
    std::wstring folder_;
    std::wstring installer_;
};

// With no working folder given, the child has to run in the folder of its program, and its command
// line has to begin with the bare file name instead of the full path that was passed in.
TEST_F(Package, ApplicationCommandLineAndFolder)
{
    auto p = start(installer_, L"info --namespace X");
    auto out = lines(p->output());
    ASSERT_TRUE(waitEnd(p));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "cmd=install.exe info --namespace X");
    EXPECT_EQ(std::wstring(out[1].begin(), out[1].end()), L"cwd=" + folder_);
    EXPECT_EQ(p->getReturnCode(), 0u);
}

// The command line is the name, a blank and the arguments. Arguments that bring their own leading
// blank must not end up with two, because the child prints its raw command line and would show
// both.
TEST_F(Package, LeadingBlankIsNotDoubled)
{
    auto p = start(installer_, L" info");
    EXPECT_EQ(lines(p->output()).at(0), "cmd=install.exe info");
}

TEST_F(Package, GivenWorkingFolderWins)
{
    const std::wstring other = tempFolder(L"qvother");
    auto p = start(installer_, L"info", other);
    auto out = lines(p->output());
    EXPECT_EQ(std::wstring(out.at(1).begin(), out.at(1).end()), L"cwd=" + other);
    // A running process keeps its current folder open, so the folder can be removed only after the
    // child has ended.
    waitEnd(p);
    RemoveDirectoryW(other.c_str());
}

// The name has no folder part, so the expected working folder can come only from resolving it
// against the current folder at the time of the start.
TEST_F(Package, RelativePathIsResolvedAgainstTheCurrentFolder)
{
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(folder_.c_str()));
    auto p = start(L"install.exe", L"info");
    // The current folder belongs to the whole process, so it is put back at once, before any check
    // can fail. Staying in the package folder would also keep TearDown from removing it. The
    // constructor must therefore be done with the relative path when it returns.
    SetCurrentDirectoryW(previous);
    auto out = lines(p->output());
    EXPECT_EQ(out.at(0), "cmd=install.exe info");
    EXPECT_EQ(std::wstring(out.at(1).begin(), out.at(1).end()), L"cwd=" + folder_);
}

TEST_F(Package, EmptyArgumentsLeaveTheNameAlone)
{
    // Without arguments the child only exits with 99; its command line is the bare name.
    auto p = start(installer_, L"");
    ASSERT_TRUE(waitEnd(p));
    EXPECT_EQ(p->getReturnCode(), 99u);
    EXPECT_EQ(qv::process::detail::commandLineFor(installer_, L""), L"install.exe");
}

// Quotes go around the program name alone, and only if it needs them. The arguments are passed on
// as written, so an empty quoted argument stays in place and still counts as one for the child.
TEST(ProcessCommandLine, NameWithBlankIsQuoted)
{
    EXPECT_EQ(qv::process::detail::commandLineFor(L"C:\\pkg\\my setup.exe", L"--check"),
              L"\"my setup.exe\" --check");
    EXPECT_EQ(qv::process::detail::commandLineFor(L"C:\\pkg\\install.exe", L"--namespace \"\""),
              L"install.exe --namespace \"\"");
}

// A program path and the working folder that must follow from it; no file has to exist, since the
// paths are handled as text.
struct FolderCase {
    const wchar_t* path;
    const wchar_t* folder;
};

class ProgramFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(ProgramFolder, WithoutTheLastComponent)
{
    EXPECT_EQ(qv::process::detail::folderOf(GetParam().path), GetParam().folder);
}

// A drive root keeps its backslash, because "C:" alone means the current folder on that drive and
// not its root. Otherwise the separators before the last component go, also when doubled, and
// forward slashes separate as well as backslashes.
INSTANTIATE_TEST_SUITE_P(Paths, ProgramFolder, testing::Values(
    FolderCase{L"C:\\pkg\\install.exe", L"C:\\pkg"}, FolderCase{L"C:\\install.exe", L"C:\\"},
    FolderCase{L"C:\\pkg\\\\install.exe", L"C:\\pkg"}, FolderCase{L"Z:/work/pkg/install.exe", L"Z:/work/pkg"},
    FolderCase{L"\\\\server\\share\\install.exe", L"\\\\server\\share"}));

// Runs the drive root case of ProgramFolder with a real process: the child itself reports where it
// was started. The account running the tests must be able to write to the root of drive C.
TEST(ProcessStart, ProgramDirectlyUnderADriveRootRunsInTheRoot)
{
    const std::wstring exe = L"C:\\qvtl_root_child_" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    ASSERT_TRUE(CopyFileW(kChild.c_str(), exe.c_str(), FALSE));
    {
        // The block ends the life of the Process object before the file is deleted, and the wait
        // inside it makes sure the program is no longer running, since Windows does not delete a
        // running executable.
        auto p = start(exe, L"info");
        auto out = lines(p->output());
        EXPECT_EQ(out.at(1), "cwd=C:\\");
        waitEnd(p);
    }
    DeleteFileW(exe.c_str());
}

// The missing file is noticed in the constructor, before a process is created, so the function
// name differs from the one in the next test. Reason and function are compared word for word, so a
// change of wording in the library has to be made here too.
TEST(ProcessStart, MissingProgram)
{
    try {
        start(L"C:\\no\\such\\install.exe", L"");
        FAIL() << "no exception";
    } catch (const qv::BaseException& e) {
        EXPECT_STREQ(e.reason(), L"Executable file does not exists");
        EXPECT_STREQ(e.function(), L"qv::process::Process::Process");
    }
}

TEST(ProcessStart, FailedStartCarriesTheWindowsError)
{
    // A file that exists but is no program.
    const std::wstring folder = tempFolder(L"qvnotexe");
    const std::wstring file = folder + L"\\install.exe";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(h, "not a program", 13, &written, nullptr);
    // The handle was opened without sharing, so it has to be closed before the start. Otherwise
    // the start would fail because the file is in use and not because of its contents.
    CloseHandle(h);
    try {
        start(file, L"");
        FAIL() << "no exception";
    } catch (const qv::Win32Exception& e) {
        EXPECT_STREQ(e.reason(), L"Can't create process");
        EXPECT_STREQ(e.function(), L"qv::process::Process::createProcess");
        // Just some error is required, not a certain one. The file passes the check for existence,
        // so it is process creation that has to fail and supply the code.
        EXPECT_NE(e.code(), 0u);
    }
    DeleteFileW(file.c_str());
    RemoveDirectoryW(folder.c_str());
}

struct ExitCase {
    const wchar_t* argument;
    DWORD code;
};

class ExitCodes : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitCodes, AreReported)
{
    auto p = start(kChild, std::wstring(L"exit ") + GetParam().argument, L"", qv::process::RedirectNone);
    ASSERT_TRUE(waitEnd(p));
    EXPECT_EQ(p->getReturnCode(), GetParam().code);
}

// The last case crosses from signed to unsigned: the child parses "-1", returns the int -1 from
// wmain, and Windows reports the same 32 bits as 0xFFFFFFFF. A conversion through a narrower type
// on the way would show here.
INSTANTIATE_TEST_SUITE_P(Codes, ExitCodes, testing::Values(
    ExitCase{L"0", 0}, ExitCase{L"3", 3}, ExitCase{L"20", 20}, ExitCase{L"-1", 0xFFFFFFFFu}));

// The child sleeps 3000 ms and the two short waits take about 100 ms together, so it is still
// running for all the early checks. A wait that times out returns false without throwing, also
// with a limit of 0, which merely asks for the state.
TEST(ProcessWait, RunningChildAndTimeOut)
{
    auto p = start(kChild, L"sleep 3000", L"", qv::process::RedirectNone);
    EXPECT_EQ(p->getReturnCode(), STILL_ACTIVE);
    EXPECT_FALSE(qv::sync::details::waitForSingleObject(p->processHandle(), 0));
    EXPECT_FALSE(qv::sync::details::waitForSingleObject(p->processHandle(), 100));
    EXPECT_TRUE(waitEnd(p));
    EXPECT_EQ(p->getReturnCode(), 0u);
}

// A null handle makes the Windows wait fail instead of timing out. The two must stay distinct:
// false means "not yet", while a failure throws with the Windows error.
TEST(ProcessWait, FailedWaitThrows)
{
    auto none = qv::KernelHandle::make(nullptr);
    try {
        qv::sync::details::waitForSingleObject(none, 0);
        FAIL() << "no exception";
    } catch (const qv::Win32Exception& e) {
        EXPECT_STREQ(e.reason(), L"wait failed");
        EXPECT_STREQ(e.function(), L"qv::sync::details::waitForSingleObject");
        EXPECT_EQ(e.code(), static_cast<unsigned long>(ERROR_INVALID_HANDLE));
    }
}

TEST(ProcessWait, AbandonedMutexCountsAsSignalled)
{
    HANDLE mutex = nullptr;
    // The thread creates the mutex already owned and ends without releasing it, which abandons it.
    // The join guarantees that this has happened before the wait, and that the handle is written
    // before it is read. Windows then reports the wait as abandoned, a result of its own besides
    // signalled and timed out, and it has to count as true.
    std::thread owner([&] { mutex = CreateMutexW(nullptr, TRUE, nullptr); });
    owner.join();
    EXPECT_TRUE(qv::sync::details::waitForSingleObject(qv::KernelHandle::make(mutex), 1000));
}

// The child answers on both streams and then exits, which ends both. Output can be read to its end
// before the error stream is touched, because the few bytes waiting there fit in the pipe and do
// not hold the child up.
TEST(ProcessPipes, AllThreeStreams)
{
    auto p = start(kChild, L"line", L"",
                   qv::process::RedirectInput | qv::process::RedirectOutput | qv::process::RedirectError);
    p->input() << "hello\n";
    // Without the flush the line could stay in the stream's buffer. The child would wait for its
    // line feed while the test waits for the child's output, and neither would go on.
    p->input().flush();
    EXPECT_TRUE(p->input().good());
    EXPECT_EQ(lines(p->output()), (std::vector<std::string>{"got:hello"}));
    EXPECT_TRUE(p->output().eof());
    EXPECT_EQ(lines(p->error()), (std::vector<std::string>{"err:hello"}));
    EXPECT_TRUE(waitEnd(p));
}

// The pause of 300 ms between "a" and "b" leaves the pipe empty while it is still open. Reading
// must wait through that gap instead of ending after "a". When the child is gone, the broken pipe
// must appear as plain end of file and not as a stream error.
TEST(ProcessPipes, NothingYetMeansWaitAndTheEndIsEndOfFile)
{
    auto p = start(kChild, L"trickle");
    std::string all;
    char c = 0;
    while (p->output().get(c))
        all += c;
    EXPECT_EQ(all, "ab");
    EXPECT_TRUE(p->output().eof());
    EXPECT_FALSE(p->output().bad());
    // -1 says that no more characters will come, while 0 says that none are there at the moment;
    // the next test checks the 0.
    EXPECT_EQ(p->output().rdbuf()->in_avail(), -1);
}

// The child sleeps for 1500 ms and writes nothing, so the question is asked while the pipe is open
// and empty. It has to be answered at once, without waiting for data.
TEST(ProcessPipes, AvailableCountWhileTheChildRuns)
{
    auto p = start(kChild, L"sleep 1500");
    EXPECT_EQ(p->output().rdbuf()->in_avail(), 0);
    waitEnd(p);
}

TEST(ProcessPipes, StreamsWithoutPipeFailOnUse)
{
    auto p = start(kChild, L"exit 0", L"", qv::process::RedirectNone);
    // The stream catches what its buffer throws and turns it into the bad state, which is why this
    // line itself does not throw. The call to sputc below goes to the buffer directly and lets the
    // exception through.
    p->input() << "x" << std::flush;
    EXPECT_TRUE(p->input().bad());
    EXPECT_THROW(p->input().rdbuf()->sputc('x'), std::system_error);
    std::string line;
    EXPECT_FALSE(std::getline(p->output(), line));
    waitEnd(p);
}

// The host's standard output stands for any inheritable handle of ours: a
// child that outlives us must not hold it, or the host never reads its end.
TEST(ProcessPipes, ChildInheritsOnlyItsOwnPipeEnds)
{
    // Without redirection the start can turn inheritance off altogether. With pipes the child must
    // inherit its own ends, so the other inheritable handles of the process have to be kept from
    // it one by one. Hence the runs with none, one and three pipes.
    for (int redirection : {int(qv::process::RedirectNone), int(qv::process::RedirectOutput),
                            int(qv::process::RedirectInput | qv::process::RedirectOutput | qv::process::RedirectError)}) {
        SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
        HANDLE hostRead = nullptr, hostWrite = nullptr;
        ASSERT_TRUE(CreatePipe(&hostRead, &hostWrite, &inheritable, 0));
        auto p = start(kChild, L"sleep 2000", L"", redirection);
        // Our write end is now closed, so the pipe is broken unless the child holds a copy. In
        // that case the peek would succeed with 0 bytes available. The child sleeps for 2000 ms so
        // that it is still alive at this moment; an exited child would have released the copy and
        // hidden it.
        CloseHandle(hostWrite);
        DWORD available = 0;
        const BOOL open = PeekNamedPipe(hostRead, nullptr, 0, nullptr, &available, nullptr);
        // Taken directly after the peek, because the checks below may make Windows calls that
        // overwrite the error.
        const DWORD error = GetLastError();
        EXPECT_FALSE(open) << "the child holds the host's pipe, redirection " << redirection;
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
        CloseHandle(hostRead);
        EXPECT_TRUE(waitEnd(p));
    }
}

// --- impersonation --------------------------------------------------------------

BOOL WINAPI failingRevert()
{
    // The error set here is the one that must arrive at endProcess, so the tests can tell that it
    // was passed on unchanged.
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

// Shared at namespace scope because the hook is a plain function pointer and cannot carry a test's
// own state. Tests that use it clear it first.
std::vector<DWORD> endedWith;
// Unlike a real end of the process this returns, so the code under test runs on after it and the
// test can look at the result.
void recordEnd(DWORD error)
{
    endedWith.push_back(error);
}

// A thread that does not impersonate has no token of its own, so opening it fails. The TRUE asks
// for the access check under the process's account; otherwise the impersonated user's rights would
// decide whether the token can be opened.
bool threadImpersonates()
{
    HANDLE threadToken = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken))
        return false;
    CloseHandle(threadToken);
    return true;
}

// Impersonates the process's own token; RevertToSelf fails and the end of
// the process is only recorded.
class FailedRevert : public testing::Test {
protected:
    void SetUp() override
    {
        // The original calls are saved before any is replaced, since the table is shared by the
        // whole program and TearDown has to put it back.
        saved_ = qv::users::detail::revertCalls();
        qv::users::detail::revertCalls().revertToSelf = &failingRevert;
        qv::users::detail::revertCalls().endProcess = &recordEnd;
        endedWith.clear();
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, &token_));
    }
    void TearDown() override
    {
        qv::users::detail::revertCalls() = saved_;
        // The scope's own return failed on purpose, so the thread still impersonates here. This
        // calls Windows directly, past the replaced table; without it the following tests would
        // run on an impersonating thread.
        RevertToSelf();
        CloseHandle(token_);
    }
    qv::users::detail::RevertCalls saved_ = {};
    HANDLE token_ = nullptr;
};

// The inner block matters: the return to the own account happens when the scope is destroyed at
// its closing brace, so the record is complete before it is compared.
TEST_F(FailedRevert, FailedReturnToOwnAccountEndsTheProcess)
{
    { qv::users::ImpersonatedScope scope(token_); }
    EXPECT_EQ(endedWith, std::vector<DWORD>{ERROR_ACCESS_DENIED});
}

// What must be undone before the end runs where the process's own token
// applies: not on the thread that still impersonates.
TEST_F(FailedRevert, StepBeforeTheEndRunsWithoutTheImpersonation)
{
    int steps = 0;
    // Starts as true so that a step that did not run, or did not look, fails the check below
    // instead of passing by accident.
    bool stepImpersonated = true;
    {
        qv::users::ImpersonatedScope scope(token_, [&]() {
            ++steps;
            stepImpersonated = threadImpersonates();
        });
        // Proves that the impersonation took hold; without this the result of the step would say
        // nothing.
        ASSERT_TRUE(threadImpersonates());
    }
    EXPECT_TRUE(threadImpersonates());  // the failed return left this thread as it was
    EXPECT_EQ(steps, 1);
    EXPECT_FALSE(stepImpersonated);
    EXPECT_EQ(endedWith, std::vector<DWORD>{ERROR_ACCESS_DENIED});
}

TEST(Impersonation, RealEndOfTheProcessCarriesTheError)
{
    // The statement runs in a separate test process, so the replaced call and the impersonation do
    // not reach this one. If the end of the process returned, the code would go on to exit with 0
    // and miss the expected ERROR_ACCESS_DENIED.
    EXPECT_EXIT(
        {
            qv::users::detail::revertCalls().revertToSelf = &failingRevert;
            HANDLE token = nullptr;
            OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, &token);
            { qv::users::ImpersonatedScope scope(token); }
            std::fprintf(stderr, "went on\n");
            std::exit(0);
        },
        testing::ExitedWithCode(ERROR_ACCESS_DENIED), "");
}

// The first flag is for the read end and the second for the write end. Both ends are checked in
// both directions, so swapped flags or one flag applied to both ends would be noticed.
TEST(Pipes, InheritanceFollowsTheFlags)
{
    auto flagsOf = [](HANDLE h) {
        DWORD flags = 0;
        GetHandleInformation(h, &flags);
        return flags & HANDLE_FLAG_INHERIT;
    };
    qv::pipe::Pipe a = qv::pipe::createPipe(true, false);
    EXPECT_NE(flagsOf(a.read.get()), 0u);
    EXPECT_EQ(flagsOf(a.write.get()), 0u);
    qv::pipe::Pipe b = qv::pipe::createPipe(false, true);
    EXPECT_EQ(flagsOf(b.read.get()), 0u);
    EXPECT_NE(flagsOf(b.write.get()), 0u);
}

TEST(Pipes, FailedCloseIsLogged)
{
    // Created before the handle is closed, so the text it returns covers the message from the
    // destructor. A failed close has to be logged there and not thrown. The 6 in the expected text
    // is ERROR_INVALID_HANDLE.
    testlog::Since log;
    {
        qv::winapi::AutoHandle bogus(reinterpret_cast<HANDLE>(0x00ABC0));
    }
    // The handle's text is as wide as a pointer.
    const char* handleText = sizeof(void*) == 4 ? "0x0000ABC0" : "0x000000000000ABC0";
    EXPECT_NE(log.text().find(std::string("*E: qv::winapi::AutoHandle::~AutoHandle: Failed to close winapi handle ") +
                              handleText + "Error: 6"),
              std::string::npos)
        << log.text();
}

// --- tokens ----------------------------------------------------------------

HANDLE ownToken()
{
    // The caller owns the handle and closes it; it stays null if the token could not be opened.
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token);
    return token;
}

PSID administratorsSid()
{
    // The buffer is static so that the returned pointer stays valid after the call. Callers must
    // not free it, and further calls write the same bytes again.
    static BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(sid);
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size);
    return sid;
}

// The own token with the Administrators group for deny only.
HANDLE restrictedToken()
{
    // Windows does not remove a disabled group from the new token but marks it for deny only, so
    // the group is still listed when the token is read. The new token does not depend on the own
    // one, which can be closed; the caller owns the result.
    HANDLE own = ownToken();
    SID_AND_ATTRIBUTES disable = {administratorsSid(), 0};
    HANDLE restricted = nullptr;
    CreateRestrictedToken(own, 0, 1, &disable, 0, nullptr, 0, nullptr, &restricted);
    CloseHandle(own);
    return restricted;
}

// Holds where the tests run under an account that belongs to the Administrators group.
TEST(AdminRights, OwnTokenIsAdministrator)
{
    qv::winapi::AutoHandle token(ownToken());
    EXPECT_TRUE(qv::process::detail::hasEffectiveAdminRights(token.get()));
}

// Such a token is what an administrator's programs get under User Account Control before
// elevation. The account is still an administrator's, so the answer must be true although the
// group grants nothing in this token.
TEST(AdminRights, DenyOnlyGroupCountsToo)
{
    qv::winapi::AutoHandle token(restrictedToken());
    ASSERT_NE(token.get(), nullptr);
    EXPECT_TRUE(qv::process::detail::hasEffectiveAdminRights(token.get()));
}

struct GroupCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and consist
    // of letters and digits.
    const char* label;
    WELL_KNOWN_SID_TYPE sid;
    DWORD attributes;
    bool counts;
};

class AdministratorsGroup : public testing::TestWithParam<GroupCase> {};

// Builds the group list by hand, because no real token would offer all these attribute
// combinations on demand. TOKEN_GROUPS has room for one entry, which is enough here, and the entry
// points to the local buffer.
TEST_P(AdministratorsGroup, CountsWhateverItsAttributes)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(sid);
    ASSERT_TRUE(CreateWellKnownSid(GetParam().sid, nullptr, sid, &size));
    TOKEN_GROUPS groups = {};
    groups.GroupCount = 1;
    groups.Groups[0].Sid = sid;
    groups.Groups[0].Attributes = GetParam().attributes;
    EXPECT_EQ(qv::process::detail::hasGroup(groups, administratorsSid()), GetParam().counts);
}

// Just the identity of the group decides. The Administrators group counts even without the enabled
// flag, while another group does not count although it is enabled.
INSTANTIATE_TEST_SUITE_P(Attributes, AdministratorsGroup, testing::Values(
    GroupCase{"Enabled", WinBuiltinAdministratorsSid, SE_GROUP_ENABLED | SE_GROUP_MANDATORY, true},
    GroupCase{"Owner", WinBuiltinAdministratorsSid, SE_GROUP_ENABLED | SE_GROUP_OWNER, true},
    GroupCase{"DenyOnly", WinBuiltinAdministratorsSid, SE_GROUP_USE_FOR_DENY_ONLY, true},
    GroupCase{"EnabledDenyOnly", WinBuiltinAdministratorsSid, SE_GROUP_ENABLED | SE_GROUP_USE_FOR_DENY_ONLY, true},
    GroupCase{"Disabled", WinBuiltinAdministratorsSid, SE_GROUP_MANDATORY, true},
    GroupCase{"OtherGroup", WinBuiltinUsersSid, SE_GROUP_ENABLED, false}),
    [](const testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.label); });

// A token that cannot be read must not pass for one without administrator rights, since that would
// quietly choose the other start scheme.
TEST(AdminRights, UnreadableTokenThrows)
{
    try {
        qv::process::detail::hasEffectiveAdminRights(nullptr);
        FAIL() << "no exception";
    } catch (const qv::Win32Exception& e) {
        EXPECT_STREQ(e.reason(), L"GetTokenInformation failed");
        EXPECT_STREQ(e.function(), L"qv::process::detail::hasEffectiveAdminRights");
    }
}

// --- credentials schemes ---------------------------------------------------

struct LogonWorld {
    // One text for each faked call, in the order made, so a single comparison checks both the
    // sequence and the arguments.
    std::vector<std::string> calls;
    bool logonFails = false;
    bool nonAdmin = false;     // the logon token has no Administrators group at all
    bool denyOnly = false;     // the logon token has it for deny only
    // Lets fakeGetTokenInformation recognise the token by its handle value; null while no such
    // logon has taken place.
    HANDLE nonAdminToken = nullptr;
    std::wstring password;     // as LogonUserW saw it
    // Tells recordFreedPassword which freed copy is the one the logon received. It is only
    // compared, because the memory behind it is gone later.
    const void* passwordAddress = nullptr;
    std::vector<unsigned char> freedPassword;  // the copy as it was freed
    // Counts freed copies at other addresses too, so an additional copy made by the library would
    // raise it.
    int freedCopies = 0;
    DWORD flags = 0;           // creation flags of the start
    DWORD startFlags = 0;      // STARTUPINFO flags
    WORD show = 0;
    std::wstring desktop;
    // The state of the calling thread at the moment the process was created, not afterwards.
    bool impersonating = false;
};

// The fakes are plain functions without a context argument, so they meet the tests through this
// one object. SetUp replaces its contents, which keeps one test's settings out of the next.
LogonWorld& logon()
{
    static LogonWorld w;
    return w;
}

BOOL WINAPI fakeLogonUser(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD type, DWORD provider, PHANDLE token)
{
    LogonWorld& w = logon();
    w.calls.push_back("LogonUser " + fakes::narrow(user) + " " + fakes::narrow(domain) + " " +
                      std::to_string(type) + " " + std::to_string(provider));
    // The text is copied now because the library wipes its buffer later; the address is kept
    // beside it to find that same buffer again.
    w.password = password;
    w.passwordAddress = password;
    if (w.logonFails) {
        SetLastError(ERROR_LOGON_FAILURE);
        return FALSE;
    }
    *token = w.nonAdmin || w.denyOnly ? restrictedToken() : ownToken();
    // The restricted token merely marks the group for deny only, which would still count as
    // administrator. Noting the handle lets the group list of this token be filtered; the token of
    // the deny-only case is not noted and is read as it is.
    if (w.nonAdmin)
        w.nonAdminToken = *token;
    return TRUE;
}

// Every Wine process is an administrator: the groups of the non-administrator
// logon token are read without the Administrators group.
BOOL WINAPI fakeGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what, LPVOID buffer, DWORD length,
                                    PDWORD returned)
{
    // Passes on other tokens, other kinds of information and the first query without a buffer,
    // which asks for the size. That size is the one of the full list, so the filtered list is sure
    // to fit.
    if (token != logon().nonAdminToken || what != TokenGroups || !buffer)
        return GetTokenInformation(token, what, buffer, length, returned);
    // The list is read into a buffer of its own first, because the SID pointers in it point into
    // the buffer they were read to. The original addresses are needed to work out the new ones.
    std::vector<BYTE> real(length);
    if (!GetTokenInformation(token, what, real.data(), length, returned))
        return FALSE;
    std::memcpy(buffer, real.data(), length);
    auto* groups = static_cast<TOKEN_GROUPS*>(buffer);
    DWORD kept = 0;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        SID_AND_ATTRIBUTES entry = groups->Groups[i];
        // Moves the pointer to the same distance in the caller's buffer: a SID 200 bytes into the
        // first buffer is also 200 bytes into the copy. Without this the entries would point into
        // the vector, which is freed on return.
        entry.Sid = static_cast<BYTE*>(buffer) + (static_cast<BYTE*>(entry.Sid) - real.data());
        // Closes the gaps in place. kept is at most i, so no entry is overwritten before it has
        // been read. With three groups and Administrators in the middle, the third moves to index
        // 1 and the count becomes 2.
        if (!EqualSid(entry.Sid, administratorsSid()))
            groups->Groups[kept++] = entry;
    }
    groups->GroupCount = kept;
    return TRUE;
}

// Called by the fakes before they start the child, so it records what the library passed in,
// before a fake alters the flags.
void noteStart(DWORD flags, LPSTARTUPINFOW startup)
{
    LogonWorld& w = logon();
    w.flags = flags;
    w.startFlags = startup->dwFlags;
    w.show = startup->wShowWindow;
    w.desktop = startup->lpDesktop ? startup->lpDesktop : L"";
    HANDLE thread = nullptr;
    w.impersonating = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread) != FALSE;
    // The handle is still null if the thread had no token, and then there is nothing to close.
    if (thread)
        CloseHandle(thread);
}

BOOL WINAPI fakeCreateProcessAsUser(HANDLE token, LPCWSTR app, LPWSTR cmd, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                                    BOOL inherit, DWORD flags, LPVOID env, LPCWSTR folder, LPSTARTUPINFOW startup,
                                    LPPROCESS_INFORMATION info)
{
    logon().calls.push_back(std::string("CreateProcessAsUser ") + (token ? "token" : "none"));
    noteStart(flags, startup);
    // A real child is started under the own account, so its exit code can be checked, while the
    // token is just noted. The request for a new console is taken out so that no window opens; the
    // tests see it in the recorded flags.
    return CreateProcessW(app, cmd, nullptr, nullptr, inherit, flags & ~CREATE_NEW_CONSOLE, env, folder, startup,
                          info);
}

BOOL WINAPI fakeCreateProcessWithLogon(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD logonFlags, LPCWSTR app,
                                       LPWSTR cmd, DWORD flags, LPVOID env, LPCWSTR folder, LPSTARTUPINFOW startup,
                                       LPPROCESS_INFORMATION info)
{
    logon().calls.push_back("CreateProcessWithLogon " + fakes::narrow(user) + " " + fakes::narrow(domain) + " " +
                            fakes::narrow(password) + " " + std::to_string(logonFlags));
    noteStart(flags, startup);
    // CreateProcessWithLogonW has no parameter for inheritance, so the fake fixes it to TRUE.
    return CreateProcessW(app, cmd, nullptr, nullptr, TRUE, flags & ~CREATE_NEW_CONSOLE, env, folder, startup, info);
}

// Has to be called after the wipe but while the copy is still allocated, because its bytes are
// read here. Every call is counted, but the contents are kept just for the copy that the logon
// saw.
void recordFreedPassword(const void* copy, size_t bytes)
{
    LogonWorld& w = logon();
    ++w.freedCopies;
    if (copy != w.passwordAddress)
        return;
    const auto* p = static_cast<const unsigned char*>(copy);
    w.freedPassword.assign(p, p + bytes);
}

class CredentialsStart : public testing::Test {
protected:
    void SetUp() override
    {
        logon() = LogonWorld();
        // The whole table is saved, so TearDown also undoes calls that single tests replace on top
        // of these.
        saved_ = qv::process::detail::systemCalls();
        qv::process::detail::systemCalls().logonUser = &fakeLogonUser;
        qv::process::detail::systemCalls().createProcessAsUser = &fakeCreateProcessAsUser;
        qv::process::detail::systemCalls().createProcessWithLogon = &fakeCreateProcessWithLogon;
        qv::process::detail::systemCalls().passwordCopyFreed = &recordFreedPassword;
        qv::process::detail::systemCalls().getTokenInformation = &fakeGetTokenInformation;
    }
    void TearDown() override { qv::process::detail::systemCalls() = saved_; }

    // Starts the child with credentials and requires exit code 5, which shows that the process of
    // the chosen scheme really ran and that its handle came back. The account CORP\runner reaches
    // the logon split into user runner and domain CORP. A failed start leaves as an exception
    // before the wait.
    std::shared_ptr<Process> run(DWORD flags = CREATE_NO_WINDOW | CREATE_DEFAULT_ERROR_MODE)
    {
        auto p = start(kChild, L"exit 5", L"", qv::process::RedirectNone, flags,
                       Credentials(L"CORP\\runner", L"Pa55word"));
        waitEnd(p);
        EXPECT_EQ(p->getReturnCode(), 5u);
        return p;
    }

    fakes::Installed accounts_;
    qv::process::detail::SystemCalls saved_;
};

BOOL WINAPI recordingCreateProcess(LPCWSTR app, LPWSTR cmd, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL inherit,
                                   DWORD flags, LPVOID env, LPCWSTR folder, LPSTARTUPINFOW startup,
                                   LPPROCESS_INFORMATION info)
{
    logon().calls.push_back(std::string("CreateProcess inherit=") + (inherit ? "1" : "0"));
    noteStart(flags, startup);
    return CreateProcessW(app, cmd, nullptr, nullptr, inherit, flags, env, folder, startup, info);
}

TEST_F(CredentialsStart, PlainStartKeepsTheFlagsAndTheOwnAccount)
{
    qv::process::detail::systemCalls().createProcess = &recordingCreateProcess;
    auto p = start(kChild, L"exit 0", L"", qv::process::RedirectNone, CREATE_NO_WINDOW | CREATE_DEFAULT_ERROR_MODE);
    waitEnd(p);
    EXPECT_EQ(logon().calls, (std::vector<std::string>{"CreateProcess inherit=0"}));  // no pipes, nothing to inherit
    EXPECT_EQ(logon().flags, static_cast<DWORD>(CREATE_NO_WINDOW | CREATE_DEFAULT_ERROR_MODE));
    EXPECT_EQ(logon().startFlags, 0u);
    EXPECT_EQ(logon().desktop, L"");
    // No account or rights calls are made at all when no credentials are given.
    EXPECT_TRUE(fakes::world().calls.empty());
}

TEST_F(CredentialsStart, AdministratorWithTheRightUsesTheElevatedScheme)
{
    testlog::Since log;
    run();
    EXPECT_EQ(logon().calls, (std::vector<std::string>{"LogonUser runner CORP 3 0", "CreateProcessAsUser token"}));
    EXPECT_EQ(logon().password, L"Pa55word");
    EXPECT_TRUE(logon().impersonating);
    // The start asked for CREATE_NO_WINDOW, yet a new console arrives in its place, while the
    // error mode flag is kept. The console is kept out of sight through the show setting below.
    EXPECT_EQ(logon().flags, static_cast<DWORD>(CREATE_NEW_CONSOLE | CREATE_DEFAULT_ERROR_MODE));
    EXPECT_EQ(logon().startFlags, static_cast<DWORD>(STARTF_USESHOWWINDOW));
    EXPECT_EQ(logon().show, SW_FORCEMINIMIZE);
    EXPECT_EQ(logon().desktop, L"");
    // The right was added for the start and removed afterwards.
    const auto& calls = fakes::world().calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "LookupAccountName (local) CORP\\runner sid"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "LsaAddAccountRights SeAssignPrimaryTokenPrivilege 1"),
              calls.end());
    // Checked by position from the end: the right is removed and then the policy handle is closed,
    // with nothing after that.
    EXPECT_EQ(calls.at(calls.size() - 2), "LsaRemoveAccountRights 0 SeAssignPrimaryTokenPrivilege 1");
    EXPECT_EQ(calls.back(), "LsaClose");
    EXPECT_TRUE(fakes::world().rights.empty());
    const std::string text = log.text();
    EXPECT_NE(text.find(" I: qv::process::Process::createProcess: Launching process 'process_child.exe exit 5' with "
                        "credentials: 'CORP\\runner:<password>'"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Using elevated run scheme"), std::string::npos);
    // The password must not appear anywhere in the log, not just in the launch message, which
    // shows a placeholder.
    EXPECT_EQ(text.find("Pa55word"), std::string::npos);
}

TEST_F(CredentialsStart, RightNotGrantedUsesTheNonElevatedScheme)
{
    // The value has its top bit set, so as a signed NTSTATUS it is negative and means failure. The
    // token is still an administrator's, which leaves the missing right as the sole reason for the
    // other scheme.
    fakes::world().addStatus = static_cast<NTSTATUS>(0xC0000022);
    testlog::Since log;
    run(CREATE_DEFAULT_ERROR_MODE);
    EXPECT_EQ(logon().calls, (std::vector<std::string>{"LogonUser runner CORP 3 0",
                                                       "CreateProcessWithLogon runner CORP Pa55word 1"}));
    EXPECT_FALSE(logon().impersonating);
    // Here the start did not ask for CREATE_NO_WINDOW, and the new console is added all the same.
    EXPECT_EQ(logon().flags, static_cast<DWORD>(CREATE_NEW_CONSOLE | CREATE_DEFAULT_ERROR_MODE));
    EXPECT_EQ(logon().desktop, L"winsta0\\default");
    EXPECT_EQ(logon().startFlags, 0u);
    EXPECT_NE(log.text().find("Using non-elevated run scheme"), std::string::npos);
}

TEST_F(CredentialsStart, NonAdministratorTokenUsesTheNonElevatedScheme)
{
    logon().nonAdmin = true;
    run();
    EXPECT_EQ(logon().calls.at(1), "CreateProcessWithLogon runner CORP Pa55word 1");
    // The right was granted before the token was known to be unsuitable, so it has to be taken
    // back under this scheme as well.
    EXPECT_TRUE(fakes::world().rights.empty());
}

TEST_F(CredentialsStart, DenyOnlyAdministratorsGroupUsesTheElevatedScheme)
{
    logon().denyOnly = true;
    run();
    EXPECT_EQ(logon().calls.at(1), "CreateProcessAsUser token");
    EXPECT_TRUE(fakes::world().rights.empty());
}

// A right that the account had before the start is not the library's to remove, although the
// elevated scheme uses it.
TEST_F(CredentialsStart, RightHeldBeforeIsKept)
{
    fakes::world().rights = {L"SeAssignPrimaryTokenPrivilege"};
    run();
    EXPECT_EQ(logon().calls.at(1), "CreateProcessAsUser token");
    EXPECT_EQ(fakes::world().rights, (std::vector<std::wstring>{L"SeAssignPrimaryTokenPrivilege"}));
}

// Without the account's SID the right cannot be granted, so the start falls back to the other
// scheme. The failure does not stop it: the logon is still the first call and the process the
// second.
TEST_F(CredentialsStart, UnknownAccountForRightsStillLogsOn)
{
    fakes::world().lookupError = ERROR_NONE_MAPPED;
    run();
    EXPECT_EQ(logon().calls.at(1), "CreateProcessWithLogon runner CORP Pa55word 1");
}

TEST_F(CredentialsStart, DisabledAccountIsLoggedAndLogonDecides)
{
    // Both states are set but just the disabled one may be reported, so the account check ends at
    // its first finding. That finding is logged and does not stop the start; the logon has the
    // last word.
    fakes::world().info1.usri1_flags = UF_ACCOUNTDISABLE | UF_LOCKOUT;
    testlog::Since log;
    run();
    EXPECT_EQ(logon().calls.at(0), "LogonUser runner CORP 3 0");
    const std::string text = log.text();
    EXPECT_NE(text.find("*E: qv::process::Process::createProcess: Exception occurred. "), std::string::npos) << text;
    EXPECT_NE(text.find("Account is disabled"), std::string::npos) << text;
    EXPECT_EQ(text.find("Account is locked out"), std::string::npos);
}

// The right is granted before the logon, so the exception has to undo it on its way out and close
// the policy handle as the last step.
TEST_F(CredentialsStart, FailedLogonThrowsAndRemovesTheRight)
{
    logon().logonFails = true;
    try {
        run();
        FAIL() << "no exception";
    } catch (const qv::Win32Exception& e) {
        EXPECT_STREQ(e.reason(), L"LogonUser failed");
        EXPECT_EQ(e.code(), static_cast<unsigned long>(ERROR_LOGON_FAILURE));
    }
    EXPECT_TRUE(fakes::world().rights.empty());
    EXPECT_EQ(fakes::world().calls.back(), "LsaClose");
}

// The copy of the password that the logon got is wiped before it is freed,
// after a start under either scheme and after a failed logon.
struct WipeCase {
    bool nonAdmin;
    bool logonFails;
};

// CredentialsStart already is a test fixture, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second fixture base.
class PasswordCopy : public CredentialsStart, public testing::WithParamInterface<WipeCase> {};

TEST_P(PasswordCopy, IsWipedBeforeItIsFreed)
{
    logon().nonAdmin = GetParam().nonAdmin;
    logon().logonFails = GetParam().logonFails;
    if (GetParam().logonFails)
        EXPECT_THROW(run(), qv::Win32Exception);
    else
        run();
    // Shows that the wipe did not come too early: the logon still got the full text.
    EXPECT_EQ(logon().password, L"Pa55word");
    EXPECT_EQ(logon().freedCopies, 1);
    // The literal has 9 wide characters with its terminator, 18 bytes on Windows, so at least the
    // 16 bytes of the password must have been handed to the hook. Without this check an empty
    // record would pass the comparison below.
    ASSERT_GE(logon().freedPassword.size(), sizeof L"Pa55word" - sizeof(wchar_t));
    EXPECT_EQ(logon().freedPassword, std::vector<unsigned char>(logon().freedPassword.size(), 0));
}

INSTANTIATE_TEST_SUITE_P(Schemes, PasswordCopy,
                         testing::Values(WipeCase{false, false}, WipeCase{true, false}, WipeCase{false, true}));

BOOL WINAPI failingCreateProcessAsUser(HANDLE, LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                                       DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION)
{
    logon().calls.push_back("CreateProcessAsUser failing");
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
}

TEST_F(CredentialsStart, FailedElevatedStartEndsImpersonationAndRemovesTheRight)
{
    qv::process::detail::systemCalls().createProcessAsUser = &failingCreateProcessAsUser;
    try {
        run();
        FAIL() << "no exception";
    } catch (const qv::Win32Exception& e) {
        EXPECT_STREQ(e.reason(), L"CreateProcessAsUser failed");
        EXPECT_STREQ(e.function(), L"qv::process::Process::createProcess");
        EXPECT_EQ(e.code(), static_cast<unsigned long>(ERROR_PRIVILEGE_NOT_HELD));
    }
    // The exception was thrown between the start and the end of the impersonation, so the thread
    // must have returned to its own account while the exception passed through.
    HANDLE thread = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread));
    EXPECT_TRUE(fakes::world().rights.empty());
}

// A thread that cannot return to its own account ends the process; the right
// granted for the start is removed before that end, and one held before stays.
std::vector<std::wstring> rightsAtEnd;
// Takes a copy of the rights at the very moment of the end. Looking after the start would be too
// late, since the run goes on here and could still remove the right then.
void recordEndAndRights(DWORD error)
{
    endedWith.push_back(error);
    rightsAtEnd = fakes::world().rights;
}

struct RevertCase {
    const char* name;
    bool heldBefore;
};

class FailedReturn : public CredentialsStart, public testing::WithParamInterface<RevertCase> {};

TEST_P(FailedReturn, RemovesTheGrantedRightBeforeTheProcessEnds)
{
    if (GetParam().heldBefore)
        fakes::world().rights = {L"SeAssignPrimaryTokenPrivilege"};
    const qv::users::detail::RevertCalls saved = qv::users::detail::revertCalls();
    qv::users::detail::revertCalls().revertToSelf = &failingRevert;
    qv::users::detail::revertCalls().endProcess = &recordEndAndRights;
    endedWith.clear();
    // A value that neither case expects, so a run in which the process end was not called fails
    // both comparisons.
    rightsAtEnd = {L"(not ended)"};
    run();  // the recorded end does not end anything: the start goes on
    qv::users::detail::revertCalls() = saved;
    // The failed return left the thread impersonating, so the real call ends that before the
    // remaining checks.
    RevertToSelf();
    EXPECT_EQ(logon().calls.at(1), "CreateProcessAsUser token");
    EXPECT_EQ(endedWith, std::vector<DWORD>{ERROR_ACCESS_DENIED});
    if (GetParam().heldBefore)
        EXPECT_EQ(rightsAtEnd, std::vector<std::wstring>{L"SeAssignPrimaryTokenPrivilege"});
    else
        EXPECT_EQ(rightsAtEnd, std::vector<std::wstring>()) << "the right outlives the process";
    const auto& calls = fakes::world().calls;
    // The count also rules out a second removal, since the run continues past the recorded end and
    // reaches the normal cleanup as well.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "LsaRemoveAccountRights 0 SeAssignPrimaryTokenPrivilege 1"),
              GetParam().heldBefore ? 0 : 1);
    // The removal is asked with the process's own token, not the user's.
    EXPECT_EQ(fakes::world().removedImpersonating, 0);
}

INSTANTIATE_TEST_SUITE_P(Rights, FailedReturn,
                         testing::Values(RevertCase{"GrantedForTheStart", false}, RevertCase{"HeldBefore", true}),
                         [](const testing::TestParamInfo<RevertCase>& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // The framework takes ownership of the environment and deletes it, so it must be created with
    // new and not deleted here.
    testing::AddGlobalTestEnvironment(new testlog::Environment(L"process"));
    return RUN_ALL_TESTS();
}
