// Crash handler: machine faults on a worker thread become SE_Exception
// reports (and minidumps when the debug key asks), the thread ends with 99
// and the process goes on. Also the launcher's registry and path helpers.
#include "LauncherTestSupport.h"

#include <CrashHandler.h>
#include <RegistryAndFiles.h>

#include <qvlogging/LogStatement.h>

#include <process.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>

using namespace launchertest;

namespace {

LogCapture* g_log = nullptr;

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { g_log = new LogCapture(L"crash"); }
    void TearDown() override {
        delete g_log;
        g_log = nullptr;
    }
};
const ::testing::Environment* const kLog = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

const wchar_t kDebugKeyBase[] = L"SOFTWARE\\Ostrand\\Quovex\\QVSetup\\Debug";

std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

// ---- faults on a worker thread, caught as the install thread does -------

enum FaultKind { kWriteNull, kReadBad, kDivideByZero };

int* volatile g_badPointer = reinterpret_cast<int*>(0x10);
int* volatile g_unmapped = reinterpret_cast<int*>(0xFFFF0000);
volatile int g_zero = 0;
volatile int g_sink = 0;
int g_destroyed = 0;

struct CountsDestruction {
    ~CountsDestruction() { ++g_destroyed; }
};

__attribute__((noinline)) void Fault(FaultKind kind) {
    CountsDestruction local;
    switch (kind) {
    case kWriteNull:
        *g_badPointer = 1;
        break;
    case kReadBad:
        g_sink = *g_unmapped;
        break;
    case kDivideByZero:
        g_sink = 10 / g_zero;
        break;
    }
}

__attribute__((noinline)) void Nested(FaultKind kind) {
    CountsDestruction local;
    Fault(kind);
    g_sink = 1;
}

struct WorkerResult {
    unsigned code = 0;
    std::string report;
    std::string dumpPath;
};
WorkerResult g_result;

unsigned __stdcall InstallLikeThread(void* argument) {
    const FaultKind kind = *static_cast<FaultKind*>(argument);
    const SeTranslatorFunction previous = InstallSeTranslator();
    unsigned result = 0;
    try {
        Nested(kind);
    } catch (const SE_Exception& e) {
        result = 99;
        g_result.code = e.code();
        g_result.report = e.report();
        g_result.dumpPath = e.dumpPath();
        QV_LOG(QvLumoLogging::Error, "RunInstall")
            << "RunInstall() Failed down with SE_Exception, " << e.report();
    } catch (...) {
        result = 99;
        QV_LOG(QvLumoLogging::Error, "RunInstall") << "RunInstall() Failed down with Exception";
    }
    RestoreSeTranslator(previous);
    return result;
}

// Runs one worker to its end; its exit code.
DWORD RunWorker(FaultKind kind) {
    g_result = WorkerResult();
    g_destroyed = 0;
    HANDLE thread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, InstallLikeThread, &kind, 0, nullptr));
    if (!thread)
        return 0xFFFFFFFF;
    WaitForSingleObject(thread, 60000);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return code;
}

struct FaultCase {
    FaultKind kind;
    unsigned code;
    const char* name;
};

class MachineFault : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override {
        InitCrashHandler(nullptr, nullptr);
        g_log->take();
    }
    void TearDown() override { CloseCrashHandler(); }
};

TEST_P(MachineFault, BecomesAReportAndResult99) {
    const FaultCase& c = GetParam();
    ASSERT_EQ(RunWorker(c.kind), 99u);
    EXPECT_EQ(g_result.code, c.code);
    EXPECT_EQ(g_destroyed, 2) << "locals of the unwound frames are destroyed";
    EXPECT_TRUE(g_result.dumpPath.empty());

    const std::string& r = g_result.report;
    const std::string hex8 = "([0-9A-F]{8})";
    const std::regex head(
        "\nModule: tovrin_crash_test\\.exe\n"
        "Exception Code:  " + std::string(c.name) + " \\(" + hex8 + "\\)\n"
        "Exception Flags: 00000000\n"
        "Fault address:   " + hex8 + " ([0-9A-F]{3}):" + hex8 + "\\(rva:" + hex8 + "\\) tovrin_crash_test\\.exe\n"
        "Registers:\n"
        "EAX:" + hex8 + " EBX:" + hex8 + " ECX:" + hex8 + "\n"
        "EDX:" + hex8 + " ESI:" + hex8 + " EDI:" + hex8 + "\n"
        "CS :" + hex8 + " EIP:" + hex8 + " SS :" + hex8 + " ESP:" + hex8 + "\n"
        "DS :" + hex8 + " ES :" + hex8 + " FS :" + hex8 + " GS :" + hex8 + "\n"
        "EBP:" + hex8 + " Flags:" + hex8 + "\n"
        "Call stack:\n"
        "Address   Frame     Logical Addr               Module\n"
        "([\\s\\S]*)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r, m, head)) << r;
    EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16), c.code);
    EXPECT_EQ(m[2].str(), m[13].str()) << "fault address is EIP";
    EXPECT_GE(std::stoul(m[3].str(), nullptr, 16), 1u) << "section of the program";
    EXPECT_EQ(m[22].str().substr(0, 8), m[2].str()) << "the stack starts at the fault";

    // Frames of the program, each with its code bytes.
    const std::regex frame("[0-9A-F]{8}  [0-9A-F]{8}  [0-9A-F]{3}:[0-9A-F]{8}\\(rva:[0-9A-F]{8}\\) "
                           "tovrin_crash_test\\.exe\nCode:( [0-9A-F]{2}){8}\n");
    const std::string stack = m[22].str();
    const auto frames = std::distance(std::sregex_iterator(stack.begin(), stack.end(), frame),
                                      std::sregex_iterator());
    EXPECT_GE(frames, 3) << stack;

    const std::vector<LogLine> lines = g_log->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "*E");
    EXPECT_EQ(lines[0].function, "RunInstall");
    EXPECT_EQ(lines[0].message, "RunInstall() Failed down with SE_Exception, " + r);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MachineFault,
    ::testing::Values(FaultCase{kWriteNull, 0xC0000005, "ACCESS_VIOLATION"},
                      FaultCase{kReadBad, 0xC0000005, "ACCESS_VIOLATION"},
                      FaultCase{kDivideByZero, 0xC0000094, "INT_DIVIDE_BY_ZERO"}));

TEST(MachineFaultAgain, TheProcessGoesOnAndFaultsAgain) {
    InitCrashHandler(nullptr, nullptr);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(RunWorker(kWriteNull), 99u);
    CloseCrashHandler();
    g_log->take();
}

// ---- minidumps -----------------------------------------------------------

class Dump : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = std::wstring(kDebugKeyBase) + L"\\" + uniqueName(L"TOVRN_test");
        folder_ = tempFolder() + uniqueName(L"dumps");
        CreateDirectoryW(folder_.c_str(), nullptr);
        type_.reset(new RegistryValue(HKEY_LOCAL_MACHINE, key_, L"MiniDumpType"));
        directory_.reset(new RegistryValue(HKEY_LOCAL_MACHINE, key_, L"MiniDumpDirectory"));
        InitCrashHandler(nullptr, Narrow(key_).c_str());
        g_log->take();
    }
    void TearDown() override {
        CloseCrashHandler();
        type_.reset();
        directory_.reset();
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), KEY_WOW64_32KEY, 0);
        g_log->take();
    }

    std::wstring key_, folder_;
    std::unique_ptr<RegistryValue> type_, directory_;
};

TEST_F(Dump, WrittenWhenTheDebugKeyAsks) {
    type_->setDword(1);
    directory_->setText(folder_ + L"\\");
    ASSERT_EQ(RunWorker(kWriteNull), 99u);
    const std::string folder = Narrow(folder_);
    ASSERT_FALSE(g_result.dumpPath.empty());
    EXPECT_TRUE(std::regex_match(g_result.dumpPath,
                                 std::regex(std::regex_replace(folder, std::regex("\\\\"), "\\\\") +
                                            "\\\\Mini[0-9]{8}[0-9]{1,9}\\.DMP")))
        << g_result.dumpPath;
    const std::string dump = readFile(std::wstring(g_result.dumpPath.begin(), g_result.dumpPath.end()));
    EXPECT_EQ(dump.substr(0, 4), "MDMP");
    EXPECT_EQ(g_result.report,
              "\nModule: tovrin_crash_test.exe\nMiniDump File: " + g_result.dumpPath + "\n");
    DeleteFileA(g_result.dumpPath.c_str());
}

TEST_F(Dump, NotWrittenForOtherTypes) {
    directory_->setText(folder_);
    for (DWORD value : {0u, 13u}) {
        type_->setDword(value);
        ASSERT_EQ(RunWorker(kWriteNull), 99u);
        EXPECT_TRUE(g_result.dumpPath.empty());
        EXPECT_NE(g_result.report.find("Exception Code:  ACCESS_VIOLATION"), std::string::npos);
    }
}

struct TypeCase {
    DWORD value;
    int type;
};

TEST_F(Dump, TypeFromTheDebugKey) {
    directory_->setText(folder_);
    const TypeCase cases[] = {{0, -1}, {1, 0}, {2, 1}, {3, 2}, {12, 1024}, {13, -1}, {0xFFFFFFFF, -1}};
    for (const TypeCase& c : cases) {
        type_->setDword(c.value);
        char path[522] = "x";
        EXPECT_EQ(ReadCrashDumpSettings(path), c.type) << c.value;
        EXPECT_EQ(path[0] == '\0', c.type < 0) << c.value;
    }
    type_->setText(L"1");
    char path[522] = "x";
    EXPECT_EQ(ReadCrashDumpSettings(path), -1);
    EXPECT_STREQ(path, "");
}

TEST_F(Dump, GoesToTheProgramFolderWhenTheDirectoryIsUnusable) {
    type_->setDword(1);
    const std::string program = Narrow(programFolder());
    for (const std::wstring& directory : {folder_ + L"\\missing", std::wstring(240, L'd')}) {
        directory_->setText(directory);
        char path[522] = {};
        EXPECT_EQ(ReadCrashDumpSettings(path), 0);
        EXPECT_EQ(std::string(path).substr(0, program.size() + 5), program + "\\Mini") << path;
    }
    directory_->remove();
    char path[522] = {};
    EXPECT_EQ(ReadCrashDumpSettings(path), 0);
    EXPECT_EQ(std::string(path).substr(0, program.size() + 5), program + "\\Mini") << path;
}

// The dump writer is looked for in the program's folder, then in "Common"
// below the product's installation root, then by the system's search.
TEST_F(Dump, WriterFromTheCommonFolderBeforeTheSystemOne) {
    const std::wstring root = tempFolder() + uniqueName(L"product");
    const std::wstring common = root + L"\\Common";
    CreateDirectoryW(root.c_str(), nullptr);
    CreateDirectoryW(common.c_str(), nullptr);
    std::string fake = FAKE_DBGHELP_PATH;
    std::replace(fake.begin(), fake.end(), '/', '\\');
    ASSERT_TRUE(CopyFileA(("Z:" + fake).c_str(), Narrow(common + L"\\dbghelp.dll").c_str(), FALSE));
    RegistryValue rootValue(HKEY_LOCAL_MACHINE, L"Software\\Ostrand\\Quovex",
                            L"InstallationRootDirectory");
    rootValue.setText(root + L"\\");
    EXPECT_EQ(std::string(GetCommonFolder()), Narrow(common));

    type_->setDword(1);
    directory_->setText(folder_);
    ASSERT_EQ(RunWorker(kWriteNull), 99u);
    ASSERT_FALSE(g_result.dumpPath.empty());
    EXPECT_EQ(readFile(std::wstring(g_result.dumpPath.begin(), g_result.dumpPath.end())), "FAKE");
    DeleteFileA(g_result.dumpPath.c_str());
    DeleteFileW((common + L"\\dbghelp.dll").c_str());
}

TEST(CrashDumpFileName, FolderRules) {
    const std::string temp = Narrow(tempFolder());  // ends with a backslash
    char folder[522];
    std::strcpy(folder, temp.c_str());
    ASSERT_TRUE(MakeCrashDumpFileName(folder));
    EXPECT_TRUE(std::regex_match(std::string(folder).substr(temp.size()),
                                 std::regex("Mini[0-9]{8}[0-9]{1,9}\\.DMP")))
        << folder;
    std::strcpy(folder, "");
    EXPECT_FALSE(MakeCrashDumpFileName(folder));
    std::strcpy(folder, (temp + "no-such-folder").c_str());
    EXPECT_FALSE(MakeCrashDumpFileName(folder));
    std::strcpy(folder, (temp + std::string(240 - temp.size(), 'x')).c_str());
    EXPECT_FALSE(MakeCrashDumpFileName(folder));
}

// ---- the call stack walk -------------------------------------------------

__attribute__((noinline)) void SomeCode() {
    g_sink = 2;
}

TEST(CallStack, EndsAtAFrameThatLoopsOrGoesDown) {
    InitCrashHandler(nullptr, nullptr);
    const DWORD code = reinterpret_cast<DWORD>(&SomeCode);
    alignas(8) DWORD frames[16] = {};
    CONTEXT context = {};
    context.Eip = code;
    auto countFrames = [&]() {
        char report[4096] = "";
        AppendCallStack(&context, report);
        std::string text = report;
        int n = 0;
        for (std::size_t at = 0; (at = text.find("tovrin_crash_test.exe\n", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    // A chain of three: frames[0] -> frames[4] -> frames[8] -> (null).
    frames[0] = reinterpret_cast<DWORD>(&frames[4]);
    frames[1] = code + 1;
    frames[4] = reinterpret_cast<DWORD>(&frames[8]);
    frames[5] = code + 2;
    frames[8] = 0;
    frames[9] = code + 3;
    context.Ebp = reinterpret_cast<DWORD>(&frames[0]);
    EXPECT_EQ(countFrames(), 3);
    // Loops back to itself.
    frames[4] = reinterpret_cast<DWORD>(&frames[4]);
    EXPECT_EQ(countFrames(), 2);
    // Goes downwards.
    frames[4] = reinterpret_cast<DWORD>(&frames[2]);
    EXPECT_EQ(countFrames(), 2);
    // Not aligned.
    frames[4] = reinterpret_cast<DWORD>(&frames[8]) + 2;
    EXPECT_EQ(countFrames(), 2);
    // An address outside every module ends it.
    frames[4] = reinterpret_cast<DWORD>(&frames[8]);
    frames[5] = 0x10;
    EXPECT_EQ(countFrames(), 2);
    CloseCrashHandler();
}

TEST(CrashReport, StaysWithinItsBuffer) {
    InitCrashHandler(nullptr, nullptr);
    // A long chain of frames: the report stops before its limit.
    static DWORD frames[4000];
    const DWORD code = reinterpret_cast<DWORD>(&SomeCode);
    for (int i = 0; i + 2 < 4000; i += 2) {
        frames[i] = reinterpret_cast<DWORD>(&frames[i + 2]);
        frames[i + 1] = code;
    }
    CONTEXT context = {};
    context.Eip = code;
    context.Ebp = reinterpret_cast<DWORD>(&frames[0]);
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = 0xC0000005;
    record.ExceptionAddress = reinterpret_cast<void*>(code);
    EXCEPTION_POINTERS pointers = {&record, &context};
    char report[4096 + 16];
    std::memset(report, 'Z', sizeof report);
    BuildCrashReport(&pointers, "", report);
    EXPECT_LE(std::strlen(report), 4094u);
    EXPECT_EQ(report[4096], 'Z');
    CloseCrashHandler();
}

TEST(ExceptionNames, KnownAndUnknown) {
    EXPECT_STREQ(ExceptionCodeName(0xC00000FD), "STACK_OVERFLOW");
    EXPECT_STREQ(ExceptionCodeName(0x80000001), "GUARD_PAGE");
    EXPECT_STREQ(ExceptionCodeName(0xE06D7363), "(unknown)");
}

// ---- registry and path helpers -------------------------------------------

TEST(LauncherHelpers, PathTypes) {
    const std::wstring folder = tempFolder() + uniqueName(L"pathtype");
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring file = folder + L"\\f.txt";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(h);
    EXPECT_EQ(GetPathType(Narrow(folder).c_str()), 2);
    EXPECT_EQ(GetPathType(Narrow(file).c_str()), 1);
    EXPECT_EQ(GetPathType(Narrow(folder + L"\\missing").c_str()), 0);
    DeleteFileW(file.c_str());
    RemoveDirectoryW(folder.c_str());
}

TEST(LauncherHelpers, RegistryReadsWithDefaults) {
    const std::wstring key = L"SOFTWARE\\Ostrand\\Quovex\\" + uniqueName(L"helpers");
    {
        RegistryValue text(HKEY_LOCAL_MACHINE, key, L"Text");
        RegistryValue number(HKEY_LOCAL_MACHINE, key, L"Number");
        RegistryValue blob(HKEY_LOCAL_MACHINE, key, L"Blob");
        text.setText(L"value");
        number.setDword(42);
        const BYTE bytes[] = {1, 2, 3};
        blob.set(REG_BINARY, bytes, sizeof bytes);
        EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, key, L"Text", L"d"), L"value");
        EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, key, L"None", L"d"), L"d");
        EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, key, L"Number", L"d"), L"d");
        EXPECT_EQ(ReadRegistryDword(HKEY_LOCAL_MACHINE, key, L"Number", 7), 42u);
        EXPECT_EQ(ReadRegistryDword(HKEY_LOCAL_MACHINE, key, L"None", 7), 7u);
        EXPECT_EQ(ReadRegistryBinary(key, L"Blob"), (std::vector<unsigned char>{1, 2, 3}));
        EXPECT_TRUE(ReadRegistryBinary(key, L"None").empty());
    }
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), KEY_WOW64_32KEY, 0);
}

}  // namespace
