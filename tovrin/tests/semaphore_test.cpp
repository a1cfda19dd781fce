// The install semaphore: creation and opening, the access list, the wait
// limit, failures, and two launcher-like processes taking turns.
#include "LauncherTestSupport.h"

#include <ProtectingSemaphore.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace launchertest;

namespace {

// These must equal the function names in the log lines, since messages() selects by them. A wrong
// name would give an empty list, and the checks for silence from the destructor would then pass
// without testing anything.
const char kCtor[] = "CProtectingSemaphore::CProtectingSemaphore";
const char kDtor[] = "CProtectingSemaphore::~CProtectingSemaphore";

// One capture serves all tests of the program. It is null before the environment's SetUp and after
// its TearDown, so no static object may use it.
LogCapture* g_log = nullptr;

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { g_log = new LogCapture(L"semaphore"); }
    void TearDown() override {
        delete g_log;
        g_log = nullptr;
    }
};
// Registration has to happen before the tests run, and initializing this constant does it during
// static initialization. GoogleTest takes over the object and deletes it, so it must not be
// deleted here.
const ::testing::Environment* const kLog = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Both values mean "not held". After a wait that timed out the constructor leaves
// INVALID_HANDLE_VALUE, so a test for null alone would report the semaphore as held.
bool Held(const CProtectingSemaphore& s) {
    return s.m_hSemaphore != nullptr && s.m_hSemaphore != INVALID_HANDLE_VALUE;
}

// The text is allocated by Windows and must be freed with LocalFree, hence the copy before the
// return.
std::string SidText(PSID sid) {
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text))
        return "?";
    std::string out = text;
    LocalFree(text);
    return out;
}

// Handles TokenOwner and TokenPrimaryGroup alone: any other class would be read as a primary
// group, so a new one needs its own branch. The SID lies inside the local buffer and must be
// turned into text before the function returns. The token's owner can differ from its user; with
// elevated rights it is often the Administrators group.
std::string TokenSid(TOKEN_INFORMATION_CLASS infoClass) {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    BYTE buffer[512];
    DWORD cb = 0;
    std::string out = "?";
    if (GetTokenInformation(token, infoClass, buffer, sizeof buffer, &cb))
        out = SidText(infoClass == TokenOwner
                          ? reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner
                          : reinterpret_cast<TOKEN_PRIMARY_GROUP*>(buffer)->PrimaryGroup);
    CloseHandle(token);
    return out;
}

// Named kernel objects are visible to other processes, so each test works under a fresh name and
// cannot meet a semaphore held by another run.
class Semaphore : public ::testing::Test {
protected:
    void SetUp() override {
        // The timings are global to the process. They are saved whole and put back in TearDown, so
        // a test may shorten any of them without slowing or breaking the next.
        saved_ = g_ProtectingSemaphoreTimings;
        g_ProtectingSemaphoreTimings.dwReleasePauseMs = 10;
        name_ = uniqueName(L"tovrin_sem");
        // Drops lines left by earlier tests, as some checks below compare the complete list.
        g_log->take();
    }
    void TearDown() override { g_ProtectingSemaphoreTimings = saved_; }

    // The semaphore's unit is free: it can be taken at once (and is given back).
    bool UnitIsFree() {
        // The wait of 0 ms takes the unit if it is free, so it has to be given back or this helper
        // would itself block later users. False is also returned when no semaphore of that name
        // exists; a test that wants to see the unit free after a release must keep a handle open.
        HANDLE h = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name_.c_str());
        if (!h)
            return false;
        const bool bFree = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
        if (bFree)
            ReleaseSemaphore(h, 1, nullptr);
        CloseHandle(h);
        return bFree;
    }

    ProtectingSemaphoreTimings saved_;
    std::wstring name_;
};

TEST_F(Semaphore, CreatedHeldAndReleased) {
    HANDLE keep = nullptr;  // keeps the object alive after the release
    {
        CProtectingSemaphore semaphore(name_.c_str());
        EXPECT_TRUE(Held(semaphore));
        // A named object disappears with its last handle. Without this second handle the semaphore
        // would be gone after the block, and UnitIsFree() would answer false although the release
        // worked.
        keep = OpenSemaphoreW(SYNCHRONIZE, FALSE, name_.c_str());
        EXPECT_FALSE(UnitIsFree());
        // The whole list in order, so an extra warning or an "opened" line on the creation path
        // fails the test.
        EXPECT_EQ(g_log->messages(kCtor), (std::vector<std::string>{
                                              "Security descriptor was composed successfully",
                                              "Try to create queue semaphore",
                                              "Queue semaphore was created successfully",
                                              "Queue semaphore was locked successfully"}));
    }
    EXPECT_EQ(g_log->messages(kDtor),
              std::vector<std::string>{"Queue semaphore was released successfully"});
    EXPECT_TRUE(UnitIsFree());
    CloseHandle(keep);
}

TEST_F(Semaphore, AnExistingOneIsOpened) {
    // Created with its one unit free, so the constructor can take it at once and the test does not
    // depend on the wait limit.
    HANDLE existing = CreateSemaphoreW(nullptr, 1, 1, name_.c_str());
    ASSERT_NE(existing, nullptr);
    {
        CProtectingSemaphore semaphore(name_.c_str());
        EXPECT_TRUE(Held(semaphore));
        const std::vector<std::string> lines = g_log->messages(kCtor);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Queue semaphore was opened successfully"),
                  lines.end());
    }
    CloseHandle(existing);
}

TEST_F(Semaphore, AccessListReadBack) {
    CProtectingSemaphore semaphore(name_.c_str());
    ASSERT_TRUE(Held(semaphore));
    PSID owner = nullptr, group = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Owner, group and dacl point into the descriptor returned in sd, so sd is freed after their
    // last use.
    ASSERT_EQ(GetSecurityInfo(semaphore.m_hSemaphore, SE_KERNEL_OBJECT,
                              OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                  DACL_SECURITY_INFORMATION,
                              &owner, &group, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(SidText(owner), TokenSid(TokenOwner));
    EXPECT_EQ(SidText(group), TokenSid(TokenPrimaryGroup));
    ASSERT_NE(dacl, nullptr);
    // Exactly two entries, in this order: Local System and the Administrators group. A third entry
    // would open the semaphore to someone else; a missing one would shut out launchers running
    // under that account.
    ASSERT_EQ(dacl->AceCount, 2);
    const char* const expected[] = {"S-1-5-18", "S-1-5-32-544"};
    for (int i = 0; i < 2; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->Header.AceFlags, 0);
        EXPECT_EQ(ace->Mask, static_cast<DWORD>(SEMAPHORE_ALL_ACCESS));
        // The SID is stored inside the entry itself, starting at SidStart, so its address is the
        // SID pointer.
        EXPECT_EQ(SidText(&ace->SidStart), expected[i]);
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    // Present and not defaulted: the list was set explicitly and did not come from the token's
    // default security.
    EXPECT_TRUE(control & SE_DACL_PRESENT);
    EXPECT_FALSE(control & SE_DACL_DEFAULTED);
    LocalFree(sd);
}

// A step of the access list that fails is logged with its own line, and
// the semaphore is still created and held, with default security.
struct SecurityFailure {
    // The step is forced to fail through g_SemaphoreSecurityFailingStep. The tag is compared with
    // the log line's tag as it stands, including the leading blank of " I". Tag and line are null
    // together.
    const char* name;
    SemaphoreSecurityStep step;
    const char* tag;   // of the line, null: no line
    const char* line;
};

// GoogleTest finds this operator through the type's namespace and prints the case by name; without
// it a failure would show the raw bytes of the structure.
std::ostream& operator<<(std::ostream& os, const SecurityFailure& c) { return os << c.name; }

class SemaphoreSecurityFailure : public Semaphore, public ::testing::WithParamInterface<SecurityFailure> {
protected:
    // The failing step is global, so it is switched off even after a failed test; left on, it
    // would spoil each semaphore created later. The base version restores the timings and has to
    // be called explicitly.
    void TearDown() override {
        g_SemaphoreSecurityFailingStep = SemaphoreSecurityStep::kNone;
        Semaphore::TearDown();
    }
};

TEST_P(SemaphoreSecurityFailure, IsLoggedAndLeavesDefaultSecurity) {
    // Set before the object is built, because the access list is composed in the constructor.
    g_SemaphoreSecurityFailingStep = GetParam().step;
    std::vector<LogLine> lines;
    {
        CProtectingSemaphore semaphore(name_.c_str());
        EXPECT_TRUE(Held(semaphore));
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_EQ(GetSecurityInfo(semaphore.m_hSemaphore, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
                  static_cast<DWORD>(ERROR_SUCCESS));
        // Not the two entries of the composed list.
        EXPECT_FALSE(dacl && dacl->AceCount == 2 && [&] {
            // Evaluated only if the list has exactly two entries, as && stops early. The count
            // alone would not do, since a default list can have two entries as well; the Local
            // System SID in first place is what marks the composed one.
            ACCESS_ALLOWED_ACE* ace = nullptr;
            return GetAce(dacl, 0, reinterpret_cast<void**>(&ace)) && SidText(&ace->SidStart) == "S-1-5-18";
        }());
        LocalFree(sd);
        // Taken inside the block, before the destructor adds its own line.
        lines = g_log->take();
    }
    std::vector<std::string> security;
    // Leaves the constructor's lines about security. Both spellings are needed because find()
    // respects case. The line "Security descriptor was composed successfully" passes this filter,
    // so the comparison below also proves that it is not logged after a failed step.
    for (const LogLine& line : lines)
        if (line.function == kCtor && line.message.find("queue semaphore") == std::string::npos &&
            line.message.find("Queue semaphore") == std::string::npos)
            security.push_back(line.tag + "|" + line.message);
    const std::string expected = GetParam().line ? std::string(GetParam().tag) + "|" + GetParam().line : "";
    EXPECT_EQ(security, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
}

// The forced error is 8, ERROR_NOT_ENOUGH_MEMORY. The two entry steps report it as an HRESULT:
// 0x80070008, printed as a signed number, is -2147024888. A failed token step logs nothing, and a
// failed read of the list is logged as information and not as an error.
INSTANTIATE_TEST_SUITE_P(
    Steps, SemaphoreSecurityFailure,
    ::testing::Values(
        SecurityFailure{"Token", SemaphoreSecurityStep::kToken, nullptr, nullptr},
        SecurityFailure{"ReadDacl", SemaphoreSecurityStep::kReadDacl, " I", "GetSecurityDescriptorDacl failed: 8"},
        SecurityFailure{"SystemSid", SemaphoreSecurityStep::kSystemSid, "*E",
                        "AllocateAndInitializeSid(SECURITY_LOCAL_SYSTEM_RID) failed: 8"},
        SecurityFailure{"SystemEntry", SemaphoreSecurityStep::kSystemEntry, "*E",
                        "AddAccessAllowedACEToACL(SECURITY_LOCAL_SYSTEM_RID) failed: -2147024888"},
        SecurityFailure{"AdminsSid", SemaphoreSecurityStep::kAdminsSid, "*E",
                        "AllocateAndInitializeSid(SECURITY_BUILTIN_DOMAIN_RID) failed: 8"},
        SecurityFailure{"AdminsEntry", SemaphoreSecurityStep::kAdminsEntry, "*E",
                        "AddAccessAllowedACEToACL(SECURITY_BUILTIN_DOMAIN_RID) failed: -2147024888"},
        SecurityFailure{"SetDacl", SemaphoreSecurityStep::kSetDacl, "*E", "SetSecurityDescriptorDacl() failed: 8"}),
    [](const ::testing::TestParamInfo<SecurityFailure>& info) { return std::string(info.param.name); });

TEST_F(Semaphore, WaitLimitThenGoesOnWithout) {
    // Keeps the test short: the second constructor below has to wait out this limit in full.
    g_ProtectingSemaphoreTimings.dwWaitMs = 300;
    CProtectingSemaphore first(name_.c_str());
    ASSERT_TRUE(Held(first));
    g_log->take();
    {
        // The same thread can play both parts because a semaphore has no owning thread; a mutex
        // would simply let it in a second time. The 258 in the log is WAIT_TIMEOUT.
        CProtectingSemaphore second(name_.c_str());
        EXPECT_EQ(second.m_hSemaphore, INVALID_HANDLE_VALUE);
        const std::vector<LogLine> lines = g_log->take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().tag, "*E");
        EXPECT_EQ(lines.back().message, "Queue semaphore was not locked, error: 258");
    }
    // Without the unit the destructor releases nothing.
    EXPECT_TRUE(g_log->messages(kDtor).empty());
    // The first object still holds the unit. Had the second one's destructor released a unit it
    // never got, the semaphore would be free here.
    EXPECT_FALSE(UnitIsFree());
}

TEST_F(Semaphore, NeitherCreatedNorOpenedAfterAllAttempts) {
    // The constructor pauses between its attempts, so the pause is cut to 1 ms to get through all
    // of them quickly.
    g_ProtectingSemaphoreTimings.dwRetryPauseMs = 1;
    // A mutex holds the name: the semaphore can be neither created nor opened.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name_.c_str());
    ASSERT_NE(mutex, nullptr);
    {
        CProtectingSemaphore semaphore(name_.c_str());
        EXPECT_FALSE(Held(semaphore));
        int tries = 0, createFailures = 0, openFailures = 0;
        for (const std::string& line : g_log->messages(kCtor)) {
            // Each comparison yields 0 or 1 and is added to its counter. The three equal totals
            // show that each attempt tries to create first and then to open.
            tries += line == "Try to create queue semaphore";
            createFailures += line.rfind("Can't create queue semaphore, error: ", 0) == 0;
            openFailures += line.rfind("Can't open queue semaphore, error: ", 0) == 0;
        }
        EXPECT_EQ(tries, 21);
        EXPECT_EQ(createFailures, 21);
        EXPECT_EQ(openFailures, 21);
    }
    EXPECT_TRUE(g_log->messages(kDtor).empty());
    CloseHandle(mutex);
}

// The preset -1 tells a missing or empty result file from a probe that reported 0, not held:
// sscanf leaves the fields it cannot fill as they were.
struct ProbeResult {
    int held = -1;
    unsigned long long acquired = 0, released = 0;
};

ProbeResult ReadProbe(const std::wstring& path) {
    ProbeResult r;
    const std::string text = readFile(path);
    std::sscanf(text.c_str(), "%d %llu %llu", &r.held, &r.acquired, &r.released);
    return r;
}

// A second launcher takes the semaphore only after the first released it.
TEST_F(Semaphore, TwoProcessesTakeTurns) {
    // Created before the probe starts, because the probe opens an existing event and does not
    // create one. The name must match the "_held" suffix that the probe adds.
    HANDLE heldEvent = CreateEventW(nullptr, TRUE, FALSE, (name_ + L"_held").c_str());
    ASSERT_NE(heldEvent, nullptr);
    // The paths go onto the probe's command line without quotes, so this folder must hold no
    // blanks, or the probe would split its arguments wrongly.
    const std::wstring folder = g_log->root();
    const std::wstring componentA = uniqueName(L"probeA"), componentB = uniqueName(L"probeB");
    const std::wstring resultA = folder + L"\\a.txt", resultB = folder + L"\\b.txt";

    HANDLE a = startProgram(L"tovrin_semaphore_probe.exe",
                            name_ + L" 1500 " + componentA + L" " + resultA);
    ASSERT_NE(a, nullptr);
    // Only after this signal is the first probe known to hold the semaphore. Starting the second
    // one earlier would leave the order to chance. The hold time of 1500 ms leaves the second time
    // to arrive while the first is still inside.
    ASSERT_EQ(WaitForSingleObject(heldEvent, 30000), WAIT_OBJECT_0);
    ResetEvent(heldEvent);
    HANDLE b = startProgram(L"tovrin_semaphore_probe.exe",
                            name_ + L" 0 " + componentB + L" " + resultB);
    ASSERT_NE(b, nullptr);
    // The probe returns 0 when it held the semaphore. Both must have ended before their files are
    // read, since they write them last.
    EXPECT_EQ(finishProgram(a), 0);
    EXPECT_EQ(finishProgram(b), 0);
    CloseHandle(heldEvent);

    const ProbeResult ra = ReadProbe(resultA), rb = ReadProbe(resultB);
    EXPECT_EQ(ra.held, 1);
    EXPECT_EQ(rb.held, 1);
    // The probe notes its release time just before the destructor runs and its acquire time just
    // after the constructor, so taking turns implies this order. Equal times are allowed because
    // the system clock advances in coarse steps.
    EXPECT_GE(rb.acquired, ra.released);

    const std::string logA = readFile(logPath(folder, componentA, L"probe"));
    const std::string logB = readFile(logPath(folder, componentB, L"probe"));
    EXPECT_NE(logA.find("Queue semaphore was created successfully"), std::string::npos);
    // "Opened" proves that the object of the first process still existed when the second arrived,
    // so the two really met on one semaphore.
    EXPECT_NE(logB.find("Queue semaphore was opened successfully"), std::string::npos);
    EXPECT_NE(logB.find("Queue semaphore was locked successfully"), std::string::npos);
}

}  // namespace
