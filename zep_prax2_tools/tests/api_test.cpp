// The API wrapper against the API double. A DLL is delay-loaded once per
// process, so what depends on the first load (the resolver's namespace, the
// DLL variant, unloading) runs as a scenario in a fresh process of this
// program; the rest runs here against the namespace-aware variant.
#include "zep_test_support.h"

#include <zep/QVZepApi.h>

#include <atomic>
#include <memory>

namespace zeptest {
namespace {

using Zep::Api::QVZepHandle;
using Zep::Api::QVZepProgress;

// Set by FreshProcess for the child it starts. Only whether it is empty matters here; the scenario
// itself is picked by the gtest filter.
const char kScenarioVariable[] = "ZEP_API_SCENARIO";
// The accented letter makes the conversion visible: U+00E9 has to reach the API as the two UTF-8
// bytes C3 A9.
const wchar_t kName[] = L"ZEP T\u00e9st";
const char kNameUtf8[] = "ZEP T\xc3\xa9st";

bool inScenarioProcess()
{
    return !qv::fake::setting(kScenarioVariable).empty();
}

// GetModuleHandleW adds no reference, so asking does not keep the DLL loaded; null means it is not
// in the process.
HMODULE loadedApiDll()
{
    return GetModuleHandleW(kApiDllName);
}

// Reads the log afresh on each call, so a test sees the calls made up to that moment.
std::vector<std::string> records()
{
    return qv::fake::readRecords(widen(qv::fake::setting("QV_FAKE_LOG")));
}

// Drops the reference that the delay-load helper holds: the DLL unloads
// only when no other reference is left.
bool unloadsWithLastReference()
{
    // The order matters: FreeLibrary must run before the second lookup, and the lookup must find
    // nothing. The "unload" record then confirms it from the DLL's side. A DLL that was not loaded
    // gives false.
    HMODULE module = loadedApiDll();
    return module && FreeLibrary(module) && !loadedApiDll() && hasRecord(records(), "unload");
}

// Gives each test the namespace-aware DLL under the default product key and a call log in the
// test's own folder. The keys are cleared before and after, so a test does not depend on what an
// earlier one left.
class ApiTest : public testing::Test {
protected:
    void SetUp() override
    {
        clearProductKeys();
        placeApiDll(windowsPath(QV_FAKE_API_NS_DLL));
        m_environment.set("QV_FAKE_LOG", std::string(m_folder.path().begin(), m_folder.path().end()) + "calls.log");
    }
    void TearDown() override { clearProductKeys(); }

    TempFolder m_folder{L"zep-api"};
    ScopedEnvironment m_environment;
};

// ---------------------------------------------------------------------------
// Scenarios, each in a process of its own (run by FreshProcess below).

#define SCENARIO(name)                                                                                                \
    TEST(Scenario, name)                                                                                              \
    {                                                                                                                 \
        if (!inScenarioProcess())                                                                                     \
            GTEST_SKIP() << "runs in a fresh process";                                                                \
        run##name();                                                                                                  \
    }

void runDefaultNamespace()
{
    // Only the default namespace's product key names the DLL.
    auto handle = QVZepHandle::create(kName, L"1.2.3", L"");
    EXPECT_TRUE(handle->isInitialized());
    // 4660 is the handle the API double gives out; the records of later calls repeat it.
    EXPECT_EQ(handle->getApiHandle(), 4660u);
    EXPECT_EQ(handle->getModule(), loadedApiDll());
    const std::vector<std::string> calls = records();
    EXPECT_TRUE(hasRecord(calls, "QVZEP_DelayLoadInitialize"));
    EXPECT_TRUE(hasRecord(calls, std::string("QVZEP_InitializeNS ") + kNameUtf8 + "|default"));
    // The trailing space keeps the name apart from QVZEP_InitializeNS, so this counts the older
    // entry point alone.
    EXPECT_EQ(countRecords(calls, "QVZEP_Initialize "), 0u);
}
SCENARIO(DefaultNamespace)

void runOwnNamespace()
{
    // FreshProcess places the DLL under the key of beta only, so this passes when the resolver
    // looks there and the same name reaches the API.
    auto handle = QVZepHandle::create(kName, L"1.2.3", L"beta");
    EXPECT_TRUE(handle->isInitialized());
    EXPECT_TRUE(hasRecord(records(), std::string("QVZEP_InitializeNS ") + kNameUtf8 + "|beta"));
}
SCENARIO(OwnNamespace)

void runOlderInitialization()
{
    auto handle = QVZepHandle::create(kName, L"4.1.73", L"");
    EXPECT_TRUE(handle->isInitialized());
    // The older call receives the name and the version twice, and no namespace.
    EXPECT_TRUE(hasRecord(records(), std::string("QVZEP_Initialize ") + kNameUtf8 + "|4.1.73|" + kNameUtf8 + "|4.1.73"));
    handle.reset();
    EXPECT_EQ(records().back(), "QVZEP_Uninitialize 4660");
}
SCENARIO(OlderInitialization)

void runNoInitialization()
{
    auto handle = QVZepHandle::create(kName, L"1.2.3", L"");
    EXPECT_FALSE(handle->isInitialized());
    EXPECT_EQ(handle->getApiHandle(), 0u);
    // The DLL itself loads; what fails is the initialisation. So load() succeeds below while
    // another initialize() still fails.
    EXPECT_NE(handle->getModule(), nullptr);
    EXPECT_TRUE(handle->load());
    EXPECT_FALSE(handle->initialize());
    handle.reset();
    EXPECT_EQ(countRecords(records(), "QVZEP_Uninitialize"), 0u);
    // Also shows that the failed handle object kept no reference of its own to the DLL.
    EXPECT_TRUE(unloadsWithLastReference());
}
SCENARIO(NoInitialization)

void runMissingDll()
{
    // No product key names a DLL here. create still returns an object, and its methods report the
    // failure instead of the delay-load helper ending the process.
    auto handle = QVZepHandle::create(kName, L"1.2.3", L"");
    EXPECT_FALSE(handle->isInitialized());
    EXPECT_EQ(handle->getModule(), nullptr);
    EXPECT_FALSE(handle->load());
    EXPECT_EQ(loadedApiDll(), nullptr);
}
SCENARIO(MissingDll)

void runLastOwnerReleases()
{
    auto first = QVZepHandle::create(kName, L"1.2.3", L"");
    ASSERT_TRUE(first->isInitialized());
    // A second owner of the same object, so that two releases in a row must leave it initialised
    // while the registration lives.
    auto second = first;
    auto progress = QVZepProgress::create(first, nullptr);
    ASSERT_TRUE(progress->isRegistered());
    first.reset();
    second.reset();
    // The registration still owns the handle object.
    EXPECT_EQ(countRecords(records(), "QVZEP_Uninitialize"), 0u);
    progress.reset();
    const std::vector<std::string> calls = records();
    // Guards the index size() - 2 below.
    ASSERT_GE(calls.size(), 2u);
    // The registration must end before the API is uninitialised, since it belongs to that handle.
    EXPECT_EQ(calls[calls.size() - 2], "QVZEP_UnRegisterProgressNotification 4660");
    EXPECT_EQ(calls.back(), "QVZEP_Uninitialize 4660");
    EXPECT_TRUE(unloadsWithLastReference());
}
SCENARIO(LastOwnerReleases)

// An initialisation that writes a handle and then fails leaves the object
// uninitialised, with no handle to use or to uninitialise.
void runFailureAfterWritingAHandle()
{
    // Set directly, without ApiTest's scoped environment: the scenario has its process to itself,
    // so nothing needs restoring.
    SetEnvironmentVariableA("QVZEP_FAKE_INIT_RESULT", "7");
    SetEnvironmentVariableA("QVZEP_FAKE_INIT_WRITES_HANDLE", "1");
    auto handle = QVZepHandle::create(kName, L"1.2.3", L"");
    EXPECT_FALSE(handle->isInitialized());
    EXPECT_EQ(handle->getApiHandle(), 0u);
    // A second attempt fails in the same way and must not let the written handle through either.
    EXPECT_FALSE(handle->initialize());
    EXPECT_EQ(handle->getApiHandle(), 0u);
    handle.reset();
    EXPECT_EQ(countRecords(records(), "QVZEP_Uninitialize"), 0u);
}
void runOlderFailureAfterWritingAHandle()
{
    // The same checks run against the older DLL; the record below proves that the older entry
    // point was the one that failed.
    runFailureAfterWritingAHandle();
    EXPECT_TRUE(hasRecord(records(), std::string("QVZEP_Initialize ") + kNameUtf8 + "|1.2.3|" + kNameUtf8 + "|1.2.3"));
}
SCENARIO(FailureAfterWritingAHandle)
SCENARIO(OlderFailureAfterWritingAHandle)

struct ScenarioCase {
    // Serves as the label of the parameterised test and as the gtest filter, so it must match a
    // SCENARIO name exactly.
    const char* name;
    const char* dll;      // variant placed for the default namespace; null: none
    const wchar_t* ns;    // placed under this namespace's own key instead
};

// Runs this same program again for each case, with the product key and the environment prepared
// here. The child's scenario is a plain test without a fixture, so it relies on the log path and
// variables it inherits.
class FreshProcess : public ApiTest, public testing::WithParamInterface<ScenarioCase> {};

TEST_P(FreshProcess, ScenarioPasses)
{
    const ScenarioCase& c = GetParam();
    // SetUp has already placed the namespace-aware DLL; it is removed so that the case alone
    // decides what is found.
    clearProductKeys();
    if (c.dll && c.ns)
        writeText(namespaceDelayLoadKey(c.ns), kApiDllName, windowsPath(c.dll));
    else if (c.dll)
        placeApiDll(windowsPath(c.dll));
    m_environment.set(kScenarioVariable, c.name);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const RunResult run = runProgram(self, {std::string("--gtest_filter=Scenario.") + c.name});
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    // Exit code 0 is not enough: a filter that matches nothing, or a skipped scenario, would also
    // end with 0.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

// The last argument names each test after its scenario, so a failure points to the case instead of
// an index.
INSTANTIATE_TEST_SUITE_P(Scenarios, FreshProcess, testing::Values(
    ScenarioCase{"DefaultNamespace", QV_FAKE_API_NS_DLL, nullptr},
    ScenarioCase{"OwnNamespace", QV_FAKE_API_NS_DLL, L"beta"},
    ScenarioCase{"OlderInitialization", QV_FAKE_API_LEGACY_DLL, nullptr},
    ScenarioCase{"NoInitialization", QV_FAKE_API_NOINIT_DLL, nullptr},
    ScenarioCase{"FailureAfterWritingAHandle", QV_FAKE_API_NS_DLL, nullptr},
    ScenarioCase{"OlderFailureAfterWritingAHandle", QV_FAKE_API_LEGACY_DLL, nullptr},
    ScenarioCase{"MissingDll", nullptr, nullptr},
    ScenarioCase{"LastOwnerReleases", QV_FAKE_API_NS_DLL, nullptr}),
    [](const testing::TestParamInfo<ScenarioCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// In this process, against the namespace-aware variant.

TEST(WaitMilliseconds, NeverWrapsAround)
{
    using Zep::Api::waitMilliseconds;
    // Zero seconds is the one input that waits without limit.
    EXPECT_EQ(waitMilliseconds(0), INFINITE);
    EXPECT_EQ(waitMilliseconds(1), 1000u);
    EXPECT_EQ(waitMilliseconds(5), 5000u);
    EXPECT_EQ(waitMilliseconds(1800), 1800000u);
    // The largest number of seconds that fits: 4294967 * 1000 = 4294967000, below the 32-bit
    // maximum of 4294967295.
    EXPECT_EQ(waitMilliseconds(4294967), 4294967000u);
    // One second more gives 4294968000, which would be cut to 704 ms. It is capped at INFINITE - 1
    // instead, the longest finite wait.
    EXPECT_EQ(waitMilliseconds(4294968), INFINITE - 1);
    EXPECT_EQ(waitMilliseconds(INT64_MAX), INFINITE - 1);
    // Negative values get the same cap, so they neither end at once nor turn into a short wait.
    EXPECT_EQ(waitMilliseconds(-1), INFINITE - 1);
    EXPECT_EQ(waitMilliseconds(-4294967), INFINITE - 1);
    EXPECT_EQ(waitMilliseconds(INT64_MIN), INFINITE - 1);
}

TEST_F(ApiTest, FailedInitializationIsNotUninitialized)
{
    m_environment.set("QVZEP_FAKE_INIT_RESULT", "7");
    auto handle = QVZepHandle::create(kName, L"1.2.3", L"");
    EXPECT_FALSE(handle->isInitialized());
    // The DLL stays loaded after the failure, so the missing QVZEP_Uninitialize is a decision of
    // the wrapper and not a lack of the module.
    EXPECT_NE(handle->getModule(), nullptr);
    handle.reset();
    EXPECT_EQ(countRecords(records(), "QVZEP_Uninitialize"), 0u);
}

struct WaitCase {
    const char* label;
    // Steps for the double, separated by semicolons: notify:<kind>, sleep:<ms> or
    // status:<state>:<item>:<code>. In "status:13::1603" the item is empty and the code is 1603.
    const char* script;
    int64_t seconds;
    bool succeeded;
    int code;
    DWORD settleMs = 0;  // let the whole script play before waiting
};

class ProgressWait : public ApiTest, public testing::WithParamInterface<WaitCase> {};

TEST_P(ProgressWait, GivesOutcomeAndCode)
{
    const WaitCase& c = GetParam();
    m_environment.set("QVZEP_FAKE_SCRIPT", c.script);
    auto handle = QVZepHandle::create(kName, L"1.2.3", L"");
    auto progress = QVZepProgress::create(handle, nullptr);
    ASSERT_TRUE(progress->isRegistered());
    ASSERT_EQ(QVZEP_ForceCheckNow(handle->getApiHandle()), 0);
    Sleep(c.settleMs);
    // A value that no case expects, so the comparison below shows that wait() writes the code on
    // success as well as on failure.
    int code = -99;
    EXPECT_EQ(progress->wait(c.seconds, code), c.succeeded);
    EXPECT_EQ(code, c.code);
}

// In LaterOutcomeOverwrites the 300 ms let both steps play: state 12 turns the failure into
// success, but the code 9 of state 13 remains. TimeOut sends states and notifications that are not
// outcomes, so the one-second limit ends the wait with false and code 1.
INSTANTIATE_TEST_SUITE_P(Outcomes, ProgressWait, testing::Values(
    WaitCase{"CheckEnded", "notify:0", 5, true, 0},
    WaitCase{"CheckFailed", "notify:2", 5, false, 0},
    WaitCase{"NoUpdates", "status:11", 5, true, 0},
    WaitCase{"UpdatesDownloaded", "status:12", 5, true, 0},
    WaitCase{"Ready", "status:14", 5, true, 0},
    WaitCase{"FailedWithCode", "status:13::1603", 5, false, 1603},
    WaitCase{"FailedWithCodeOne", "status:13::1", 5, false, 1},
    WaitCase{"NoLimit", "sleep:1200;notify:0", 0, true, 0},
    WaitCase{"LaterOutcomeOverwrites", "status:13::9;status:12", 5, true, 9, 300},
    WaitCase{"TimeOut", "status:5;status:6:a;status:7;notify:1;notify:4;sleep:5000", 1, false, 1}),
    [](const testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.label); });

TEST_F(ApiTest, UnregisteredProgressDoesNotWait)
{
    m_environment.set("QVZEP_FAKE_REGISTER_RESULT", "1");
    auto handle = QVZepHandle::create(kName, L"1.2.3", L"");
    auto progress = QVZepProgress::create(handle, nullptr);
    EXPECT_FALSE(progress->isRegistered());
    int code = -99;
    // Zero means no limit, so this call would hang if wait() did not return early without a
    // registration.
    EXPECT_FALSE(progress->wait(0, code));
    EXPECT_EQ(code, 0);
    progress.reset();
    EXPECT_EQ(countRecords(records(), "QVZEP_UnRegisterProgressNotification"), 0u);
}

// Has the signature of CreateEventW so that it can stand in for it through detail::createEvent.
HANDLE WINAPI failingCreateEvent(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

TEST_F(ApiTest, ProgressWithoutItsEventIsNotRegistered)
{
    auto handle = QVZepHandle::create(kName, L"1.2.3", L"");
    Zep::Api::detail::createEvent = &failingCreateEvent;
    auto progress = QVZepProgress::create(handle, nullptr);
    // Restored before the checks, so that later tests get real events whatever happens below.
    Zep::Api::detail::createEvent = &::CreateEventW;
    EXPECT_FALSE(progress->isRegistered());
    int code = -99;
    EXPECT_FALSE(progress->wait(5, code));
    EXPECT_EQ(code, 0);
    progress.reset();
    // Without an event nothing could signal the end of a wait, so the registration is not even
    // attempted.
    EXPECT_EQ(countRecords(records(), "QVZEP_RegisterForProgressNotification"), 0u);
}

TEST_F(ApiTest, ResetForgetsTheOutcome)
{
    m_environment.set("QVZEP_FAKE_SCRIPT", "status:13::5");
    auto handle = QVZepHandle::create(kName, L"1.2.3", L"");
    auto progress = QVZepProgress::create(handle, nullptr);
    ASSERT_EQ(QVZEP_ForceCheckNow(handle->getApiHandle()), 0);
    int code = 0;
    EXPECT_FALSE(progress->wait(5, code));
    EXPECT_EQ(code, 5);
    // The event stays set until reset.
    EXPECT_FALSE(progress->wait(1, code));
    EXPECT_EQ(code, 5);
    progress->reset();
    // With the event and the old code 5 cleared, nothing ends this wait, and it runs its full
    // second to the timeout code 1.
    EXPECT_FALSE(progress->wait(1, code));
    EXPECT_EQ(code, 1);
}

// The status function gets raw records: state 99, which has no meaning to the tool, arrives like
// the others, and the item and a reserved field come along.
TEST_F(ApiTest, StatusFunctionSeesEveryRecordCopied)
{
    m_environment.set("QVZEP_FAKE_SCRIPT", "status:5;notify:4;status:6:setup.cab;status:99;status:12");
    auto handle = QVZepHandle::create(kName, L"1.2.3", L"");
    std::vector<qvzep_status_t> seen;
    auto progress = QVZepProgress::create(handle, [&](const qvzep_status_t& status) { seen.push_back(status); });
    ASSERT_EQ(QVZEP_ForceCheckNow(handle->getApiHandle()), 0);
    int code = 0;
    EXPECT_TRUE(progress->wait(5, code));
    // Ends the notifications before the vector is read; it is filled by the callback without a
    // lock.
    progress.reset();
    // Five steps give four records, because notify:4 carries no status.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].state, 5);
    EXPECT_EQ(seen[1].state, 6);
    EXPECT_STREQ(seen[1].item, "setup.cab");
    EXPECT_EQ(seen[1].reserved0[0], 112u);
    EXPECT_EQ(seen[2].state, 99);
    EXPECT_EQ(seen[3].state, 12);
}

TEST_F(ApiTest, NoNotificationAfterUnregistration)
{
    std::string script;
    // The sleeps alone take 40 * 10 = 400 ms, so the script is still playing when the registration
    // ends after about three calls.
    for (int i = 0; i < 40; ++i)
        script += "status:5;sleep:10;";
    m_environment.set("QVZEP_FAKE_SCRIPT", script);
    auto handle = QVZepHandle::create(kName, L"1.2.3", L"");
    std::atomic<int> calls{0};
    // The sleep in the callback raises the chance that unregistration meets a call in progress,
    // which it has to wait for.
    auto progress = QVZepProgress::create(handle, [&](const qvzep_status_t&) {
        ++calls;
        Sleep(5);
    });
    ASSERT_EQ(QVZEP_ForceCheckNow(handle->getApiHandle()), 0);
    // Polls for up to 200 * 10 ms = 2 s instead of relying on one fixed delay.
    for (int i = 0; i < 200 && calls < 3; ++i)
        Sleep(10);
    ASSERT_GE(calls.load(), 3);
    progress.reset();
    const int atUnregistration = calls;
    // Time for a late notification to show up, if there were one.
    Sleep(200);
    EXPECT_EQ(calls.load(), atUnregistration);
    handle.reset();
    const std::vector<std::string> calls_ = records();
    const auto unregistered =
        std::find(calls_.begin(), calls_.end(), "QVZEP_UnRegisterProgressNotification 4660");
    ASSERT_NE(unregistered, calls_.end());
    // Counts from both sides must agree: each status the double delivered before the
    // unregistration reached the callback. The "dropped" records below prove that the script went
    // on afterwards, so the silence is not just its end.
    EXPECT_EQ(std::count(calls_.begin(), unregistered, "notify status:5"), atUnregistration);
    EXPECT_EQ(std::count(unregistered, calls_.end(), "notify status:5"), 0);
    EXPECT_GT(std::count(unregistered, calls_.end(), "dropped status:5"), 0);
}

}  // namespace
}  // namespace zeptest
