// Crash handler: machine faults on a worker thread become SE_Exception
// reports (and minidumps when the debug key asks), the thread ends with 99
// and the process goes on. Also the launcher's registry and path helpers.
#include "LauncherTestSupport.h"

#include <CrashHandler.h>
#include <RegistryAndFiles.h>
#include <UnpackFolder.h>

#include <qvlogging/LogStatement.h>

#include <qvarchive/vfs.h>

#include <process.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <regex>
#include <string>

using namespace launchertest;

#if defined(__x86_64__)
// A fault where the stack is not aligned as at a call: a function with no
// frame of its own (its unwind information is empty) writes to address.
extern "C" void CrashTestWriteWithoutFrame(int* address);
asm(R"(
    .text
    .p2align 4
    .globl CrashTestWriteWithoutFrame
    .def CrashTestWriteWithoutFrame; .scl 2; .type 32; .endef
    .seh_proc CrashTestWriteWithoutFrame
CrashTestWriteWithoutFrame:
    .seh_endprologue
    movl $1, (%rcx)
    ret
    .seh_endproc
)");

// Code for made-up stacks: its prologue pushes rbp and copies rsp into it,
// the frame register its unwind information names, so at a frame pointer of
// it lie the caller's rbp and the return address, an rbp chain. Addresses of
// its body are taken as return addresses into it.
extern "C" void CrashTestFramedCode();
extern "C" const unsigned char CrashTestFramedBody[];
asm(R"(
    .text
    .p2align 4
    .globl CrashTestFramedCode
    .def CrashTestFramedCode; .scl 2; .type 32; .endef
    .seh_proc CrashTestFramedCode
CrashTestFramedCode:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    .seh_endprologue
    .globl CrashTestFramedBody
CrashTestFramedBody:
    nop
    nop
    nop
    nop
    nop
    nop
    nop
    nop
    popq %rbp
    ret
    .seh_endproc
)");

#endif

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

enum FaultKind {
    kWriteNull,
    kReadBad,
    kDivideByZero,
    kRuntimeLength,   // msvcrt's strlen of a bad pointer
    kInlinedCopy,     // a copy the compiler wrote inline, to a bad pointer
    kUnderNoThrow,    // a fault below a destructor, where no exception may pass
    kArchivePath,     // the archive library writes a path into a bad buffer
    kRuntimeUnderLock,  // the C runtime faults while the work holds a lock
    kStackOverflow,
#if defined(__x86_64__)
    kWriteWithoutFrame,
#endif
};

int* volatile g_badPointer = reinterpret_cast<int*>(0x10);
int* volatile g_unmapped = reinterpret_cast<int*>(0xFFFF0000);
volatile int g_zero = 0;
volatile int g_sink = 0;
int g_destroyed = 0;

struct CountsDestruction {
    ~CountsDestruction() { ++g_destroyed; }
};

// A lock of the work, held twice (as the launcher holds its locks) over
// the fault of kRuntimeUnderLock.
CRITICAL_SECTION g_workLock;
struct HoldsWorkLock {
    HoldsWorkLock() { EnterCriticalSection(&g_workLock); }
    ~HoldsWorkLock() { LeaveCriticalSection(&g_workLock); }
};

// The C runtime's own strlen, never expanded inline.
size_t (*volatile g_runtimeLength)(const char*) = &strlen;
char* volatile g_badText = reinterpret_cast<char*>(0x10);

// An open file of the archive library, for its path function.
VfsHandle OpenArchiveObject() {
    static VfsHandle handle = 0;
    if (!handle) {
        char path[MAX_PATH];
        GetModuleFileNameA(nullptr, path, MAX_PATH);
        VfsInitialize(0xFFFFFFFE);
        VfsOpenInfo info = {};
        VfsOpenA(&handle, 0, path, 0, 0, 0, 0, 0, &info);
    }
    return handle;
}

__attribute__((noinline)) void WriteBad() {
    *g_badPointer = 2;
}

struct FaultsWhenDestroyed {
    __attribute__((noinline)) ~FaultsWhenDestroyed() {
        WriteBad();
        g_sink = 3;
    }
};

// Deep enough to use up any stack.
volatile bool g_deeper = true;
__attribute__((noinline)) int OverflowStack(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return g_deeper ? OverflowStack(depth + 1) + frame[0] : 0;
}

__attribute__((noinline)) void Fault(FaultKind kind) {
    CountsDestruction local;
    switch (kind) {
    case kRuntimeLength:
        g_sink = static_cast<int>(g_runtimeLength(g_badText));
        break;
    case kInlinedCopy:
        std::strcpy(g_badText, "copied inline");
        break;
    case kUnderNoThrow: {
        FaultsWhenDestroyed destroyed;
        break;
    }
    case kArchivePath:
        g_sink = VfsGetFullPath(OpenArchiveObject(), g_badText);
        break;
    case kRuntimeUnderLock: {
        HoldsWorkLock outer, inner;
        g_sink = static_cast<int>(g_runtimeLength(g_badText));
        break;
    }
    case kStackOverflow:
        g_sink = OverflowStack(0);
        break;
    case kWriteNull:
        *g_badPointer = 1;
        break;
    case kReadBad:
        g_sink = *g_unmapped;
        break;
    case kDivideByZero:
        g_sink = 10 / g_zero;
        break;
#if defined(__x86_64__)
    case kWriteWithoutFrame:
        CrashTestWriteWithoutFrame(g_badPointer);
        break;
#endif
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
    const SeTranslatorFunction previous = InstallSeTranslator();
    unsigned result = 0;
    try {
        RunWithFaultGuard([](void* kind) { Nested(*static_cast<FaultKind*>(kind)); }, argument);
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
    // A dump may take all of its bound; the report then follows.
    WaitForSingleObject(thread, g_dwCrashDumpWaitMs + 120000);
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

// What a report shows of this architecture's machine: its registers, each
// value a group of the report's pattern, and addresses of as many hex digits
// as a pointer has.
struct ReportShape {
    std::string address;      // one address, as a group
    std::string registers;    // the lines after "Registers:"
    size_t ipGroup;           // the instruction pointer, in the whole report
    size_t frameGroup;        // the register the first frame's "Frame" shows (0: not checked)
    size_t stackGroup;        // the call stack's lines
    std::string stackHeader;  // the call stack's column heads
};

ReportShape ThisArchitecture() {
    const std::string hex8 = "([0-9A-F]{8})";
#if defined(__i386__)
    return {hex8,
            "EAX:" + hex8 + " EBX:" + hex8 + " ECX:" + hex8 + "\n"
            "EDX:" + hex8 + " ESI:" + hex8 + " EDI:" + hex8 + "\n"
            "CS :" + hex8 + " EIP:" + hex8 + " SS :" + hex8 + " ESP:" + hex8 + "\n"
            "DS :" + hex8 + " ES :" + hex8 + " FS :" + hex8 + " GS :" + hex8 + "\n"
            "EBP:" + hex8 + " Flags:" + hex8 + "\n",
            13, 0, 22,
            "Address   Frame     Logical Addr               Module\n"};
#else
    const std::string hex16 = "([0-9A-F]{16})";
    return {hex16,
            "RAX:" + hex16 + " RBX:" + hex16 + " RCX:" + hex16 + "\n"
            "RDX:" + hex16 + " RSI:" + hex16 + " RDI:" + hex16 + "\n"
            "R8 :" + hex16 + " R9 :" + hex16 + " R10:" + hex16 + "\n"
            "R11:" + hex16 + " R12:" + hex16 + " R13:" + hex16 + "\n"
            "R14:" + hex16 + " R15:" + hex16 + "\n"
            "CS :" + hex8 + " RIP:" + hex16 + " SS :" + hex8 + " RSP:" + hex16 + "\n"
            "DS :" + hex8 + " ES :" + hex8 + " FS :" + hex8 + " GS :" + hex8 + "\n"
            "RBP:" + hex16 + " Flags:" + hex8 + "\n",
            21, 23, 30,
            "Address           Frame             Logical Addr               Module\n"};
#endif
}

TEST_P(MachineFault, BecomesAReportAndResult99) {
    const FaultCase& c = GetParam();
    ASSERT_EQ(RunWorker(c.kind), 99u);
    EXPECT_EQ(g_result.code, c.code);
    EXPECT_EQ(g_destroyed, 2) << "locals of the unwound frames are destroyed";
    EXPECT_TRUE(g_result.dumpPath.empty());

    const std::string& r = g_result.report;
    const std::string hex8 = "([0-9A-F]{8})";
    const ReportShape shape = ThisArchitecture();
    const std::regex head(
        "\nModule: tovrin_crash_test\\.exe\n"
        "Exception Code:  " + std::string(c.name) + " \\(" + hex8 + "\\)\n"
        "Exception Flags: 00000000\n"
        "Fault address:   " + shape.address + " ([0-9A-F]{3}):" + hex8 + "\\(rva:" + hex8 + "\\) tovrin_crash_test\\.exe\n"
        "Registers:\n" +
        shape.registers +
        "Call stack:\n" +
        shape.stackHeader +
        "([\\s\\S]*)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r, m, head)) << r;
    EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16), c.code);
    EXPECT_EQ(m[2].str(), m[shape.ipGroup].str()) << "fault address is the instruction pointer";
    EXPECT_GE(std::stoul(m[3].str(), nullptr, 16), 1u) << "section of the program";
    const size_t digits = m[2].length();
    EXPECT_EQ(m[shape.stackGroup].str().substr(0, digits), m[2].str()) << "the stack starts at the fault";
    if (shape.frameGroup) {
        EXPECT_EQ(m[shape.stackGroup].str().substr(digits + 2, digits), m[shape.frameGroup].str())
            << "the first frame is the faulting one's";
    }

    // Frames of the program, each with its code bytes.
    const std::string address = "[0-9A-F]{" + std::to_string(digits) + "}";
    const std::regex frame(address + "  " + address + "  [0-9A-F]{3}:[0-9A-F]{8}\\(rva:[0-9A-F]{8}\\) "
                           "tovrin_crash_test\\.exe\nCode:( [0-9A-F]{2}){8}\n");
    const std::string stack = m[shape.stackGroup].str();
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
                      FaultCase{kDivideByZero, 0xC0000094, "INT_DIVIDE_BY_ZERO"}
#if defined(__x86_64__)
                      ,
                      FaultCase{kWriteWithoutFrame, 0xC0000005, "ACCESS_VIOLATION"}
#endif
                      ));

// Faults where an exception thrown from the faulting instruction would not
// reach the catch: in the C runtime and in the archive library's path
// function (no unwind information), below a destructor (the program would
// end there); and one in a copy the compiler wrote inline. Each still ends as the
// report, result 99 and the log line, and the process goes on.
class FaultAnywhere : public MachineFault {};

TEST_P(FaultAnywhere, BecomesAReportAndResult99) {
    const FaultCase& c = GetParam();
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(RunWorker(c.kind), 99u) << round;
        EXPECT_EQ(g_result.code, c.code);
        const ReportShape shape = ThisArchitecture();
        const std::regex head(
            "\nModule: tovrin_crash_test\\.exe\n"
            "Exception Code:  " + std::string(c.name) + " \\([0-9A-F]{8}\\)\n"
            "Exception Flags: 00000000\n"
            "Fault address:   " + shape.address + " [0-9A-F]{3}:[0-9A-F]{8}\\(rva:[0-9A-F]{8}\\) [^\n]+\n"
            "Registers:\n" + shape.registers + "Call stack:\n" + shape.stackHeader + "[\\s\\S]*");
        EXPECT_TRUE(std::regex_match(g_result.report, head)) << g_result.report;
        const std::vector<LogLine> lines = g_log->take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "RunInstall() Failed down with SE_Exception, " + g_result.report);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultAnywhere,
    ::testing::Values(FaultCase{kRuntimeLength, 0xC0000005, "ACCESS_VIOLATION"},
                      FaultCase{kInlinedCopy, 0xC0000005, "ACCESS_VIOLATION"},
                      FaultCase{kUnderNoThrow, 0xC0000005, "ACCESS_VIOLATION"},
                      FaultCase{kArchivePath, 0xC0000005, "ACCESS_VIOLATION"},
                      FaultCase{kStackOverflow, 0xC00000FD, "STACK_OVERFLOW"}));

// Whether another thread can take the lock now.
bool OtherThreadTakes(CRITICAL_SECTION* lock) {
    struct Try {
        static unsigned __stdcall run(void* l) {
            CRITICAL_SECTION* const cs = static_cast<CRITICAL_SECTION*>(l);
            if (!TryEnterCriticalSection(cs))
                return 0;
            LeaveCriticalSection(cs);
            return 1;
        }
    };
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Try::run, lock, 0, nullptr));
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return code == 1;
}

// A fault in the C runtime skips the frames that held a lock of the work:
// the guard leaves it, so the clean-up after the fault and the other
// threads can take it.
TEST(FaultUnderALock, TheNamedLockIsFreeAfterwards) {
    InitializeCriticalSection(&g_workLock);
    ReleaseOnFaultReturn(&g_workLock);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(RunWorker(kRuntimeUnderLock), 99u) << round;
        EXPECT_EQ(g_result.code, 0xC0000005u);
        EXPECT_TRUE(OtherThreadTakes(&g_workLock)) << round;
    }
    g_log->take();
}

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
        // Wine's own writer takes 7 to 20 s on a busy machine, several test
        // programs sharing one wineserver: a dump gets the time it needs.
        // Only the bound's own test (a writer that never ends) sets it short.
        bound_ = g_dwCrashDumpWaitMs;
        g_dwCrashDumpWaitMs = 600000;
        g_log->take();
    }
    void TearDown() override {
        g_dwCrashDumpWaitMs = bound_;
        CloseCrashHandler();
        type_.reset();
        directory_.reset();
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), KEY_WOW64_32KEY, 0);
        g_log->take();
    }

    std::wstring key_, folder_;
    std::unique_ptr<RegistryValue> type_, directory_;
    DWORD bound_ = 0;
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

// A dump asked for at a stack overflow is written from a thread of its own:
// the faulting thread has no stack left for the writer.
TEST_F(Dump, WrittenForAStackOverflow) {
    type_->setDword(1);
    directory_->setText(folder_);
    ASSERT_EQ(RunWorker(kStackOverflow), 99u);
    EXPECT_EQ(g_result.code, 0xC00000FDu);
    ASSERT_FALSE(g_result.dumpPath.empty()) << g_result.report;
    EXPECT_EQ(readFile(std::wstring(g_result.dumpPath.begin(), g_result.dumpPath.end())).substr(0, 4), "MDMP");
    DeleteFileA(g_result.dumpPath.c_str());
}

// The dump writer is looked for in the program's folder, then in "Common"
// below the product's installation root, then by the system's search.
// The stand-in writer as "dbghelp.dll" in "Common" below a product root
// named by the registry, for as long as it lives.
class FakeWriterInCommon {
public:
    // One product root for the whole test program: the crash handler keeps
    // the first "Common" folder it found for the life of the process.
    FakeWriterInCommon()
        : root_(tempFolder() + ProductRoot()),
          common_(root_ + L"\\Common"),
          rootValue_(HKEY_LOCAL_MACHINE, L"Software\\Ostrand\\Quovex", L"InstallationRootDirectory") {
        CreateDirectoryW(root_.c_str(), nullptr);
        CreateDirectoryW(common_.c_str(), nullptr);
        std::string fake = FAKE_DBGHELP_PATH;
        std::replace(fake.begin(), fake.end(), '/', '\\');
        // Still there and loaded when a writer that faulted never freed it.
        const std::string copy = Narrow(common_ + L"\\dbghelp.dll");
        EXPECT_TRUE(CopyFileA(("Z:" + fake).c_str(), copy.c_str(), FALSE) ||
                    GetFileAttributesA(copy.c_str()) != INVALID_FILE_ATTRIBUTES);
        rootValue_.setText(root_ + L"\\");
    }
    ~FakeWriterInCommon() { DeleteFileW((common_ + L"\\dbghelp.dll").c_str()); }
    const std::wstring& common() const { return common_; }

private:
    static const std::wstring& ProductRoot() {
        static const std::wstring root = uniqueName(L"product");
        return root;
    }

    std::wstring root_, common_;
    RegistryValue rootValue_;
};

TEST_F(Dump, WriterFromTheCommonFolderBeforeTheSystemOne) {
    FakeWriterInCommon writer;
    EXPECT_EQ(std::string(GetCommonFolder()), Narrow(writer.common()));

    type_->setDword(1);
    directory_->setText(folder_);
    ASSERT_EQ(RunWorker(kWriteNull), 99u);
    ASSERT_FALSE(g_result.dumpPath.empty());
    EXPECT_EQ(readFile(std::wstring(g_result.dumpPath.begin(), g_result.dumpPath.end())), "FAKE");
    DeleteFileA(g_result.dumpPath.c_str());
}

// A writer that faults, or that has not ended within the bound, is given up:
// no dump is named, the report carries the fault itself, the thread ends
// with 99, and the file begun is removed.
class FailingDumpWriter : public Dump, public ::testing::WithParamInterface<const char*> {};

TEST_P(FailingDumpWriter, IsSkipped) {
    FakeWriterInCommon writer;
    type_->setDword(1);
    directory_->setText(folder_);
    // Events of this test program's own: other copies may run beside it.
    const std::string tag = std::to_string(GetCurrentProcessId());
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, ("QvFakeDbghelpRelease" + tag).c_str());
    HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, ("QvFakeDbghelpEntered" + tag).c_str());
    SetEnvironmentVariableA("QV_FAKE_DBGHELP_TAG", tag.c_str());
    SetEnvironmentVariableA("QV_FAKE_DBGHELP", GetParam());
    // The bound's own case: a writer that does not end until released.
    const bool bHangs = std::string(GetParam()) == "hang";
    if (bHangs)
        g_dwCrashDumpWaitMs = 2000;
    const DWORD result = RunWorker(kWriteNull);
    SetEnvironmentVariableA("QV_FAKE_DBGHELP", nullptr);
    const std::wstring pattern = folder_ + L"\\Mini*.DMP";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    // A writer that was in its wait when given up had made its file.
    if (bHangs && WaitForSingleObject(entered, 0) == WAIT_OBJECT_0) {
        EXPECT_NE(search, INVALID_HANDLE_VALUE) << "the writer waits with its file made";
    }
    if (search != INVALID_HANDLE_VALUE)
        FindClose(search);
    SetEvent(release);
    ASSERT_EQ(result, 99u);
    EXPECT_TRUE(g_result.dumpPath.empty()) << g_result.dumpPath;
    EXPECT_NE(g_result.report.find("Exception Code:  ACCESS_VIOLATION"), std::string::npos) << g_result.report;
    const ULONGLONG end = GetTickCount64() + 300000;
    for (;;) {
        search = FindFirstFileW(pattern.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE || GetTickCount64() > end)
            break;
        FindClose(search);
        Sleep(100);
    }
    EXPECT_EQ(search, INVALID_HANDLE_VALUE) << "a dump file was left";
    CloseHandle(entered);
    CloseHandle(release);
}

INSTANTIATE_TEST_SUITE_P(Writers, FailingDumpWriter, ::testing::Values("fault", "hang"));

// A full-memory dump of the launcher never goes through a link: a dump
// folder that is one is unusable, and the launcher's own folder serves.
TEST_F(Dump, FolderThatIsALinkIsNotUsed) {
    // Made by crash_fixture.sh: Wine makes no links itself.
    const std::wstring link = L"C:\\qvcrashlinks\\link";
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "no linked folder made by crash_fixture.sh";
    type_->setDword(3);
    directory_->setText(link);
    char path[522] = {};
    EXPECT_EQ(ReadCrashDumpSettings(path), 2);
    const std::string program = Narrow(programFolder());
    EXPECT_EQ(std::string(path).substr(0, program.size() + 5), program + "\\Mini") << path;
    char folder[522];
    std::strcpy(folder, Narrow(link).c_str());
    EXPECT_FALSE(MakeCrashDumpFileName(folder));
}

// The dump file is made new, never one found under its name, with an access
// list of its own that only LocalSystem, the Administrators and the
// launcher's account are on.
HANDLE WINAPI RecordDumpCreation(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE model);
DWORD g_dumpDisposition = 0;
std::string g_dumpSddl;

HANDLE WINAPI RecordDumpCreation(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE model) {
    g_dumpDisposition = disposition;
    g_dumpSddl = "<none>";
    LPSTR text = nullptr;
    if (security && security->lpSecurityDescriptor &&
        ConvertSecurityDescriptorToStringSecurityDescriptorA(security->lpSecurityDescriptor, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text, nullptr)) {
        g_dumpSddl = text;
        LocalFree(text);
    }
    return CreateFileA(name, access, share, security, disposition, flags, model);
}

TEST_F(Dump, FileIsNewWithAProtectedAccessList) {
    type_->setDword(1);
    directory_->setText(folder_);
    g_pfnCreateCrashDumpFileA = RecordDumpCreation;
    ASSERT_EQ(RunWorker(kWriteNull), 99u);
    g_pfnCreateCrashDumpFileA = ::CreateFileA;
    ASSERT_FALSE(g_result.dumpPath.empty());
    DeleteFileA(g_result.dumpPath.c_str());
    EXPECT_EQ(g_dumpDisposition, static_cast<DWORD>(CREATE_NEW));
    const std::string own = OwnAccountSidText();
    EXPECT_EQ(g_dumpSddl, "D:P(A;;FA;;;SY)(A;;FA;;;BA)" + (own.empty() ? std::string() : "(A;;FA;;;" + own + ")"));
    EXPECT_EQ(CrashDumpFileSddl("S-1-5-18"), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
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

#if defined(__i386__)
__attribute__((noinline)) void SomeCode() {
    g_sink = 2;
}
#endif

// A made-up stack: a context at code whose frames lie in an array.
#if defined(__i386__)
typedef DWORD StackSlot;
StackSlot FramedCode() {
    return reinterpret_cast<DWORD>(&SomeCode);
}
void StartWalk(CONTEXT& context, StackSlot code, const StackSlot* frame) {
    context.Eip = code;
    context.Ebp = reinterpret_cast<DWORD>(frame);
}
#else
typedef DWORD64 StackSlot;
StackSlot FramedCode() {
    return reinterpret_cast<DWORD64>(CrashTestFramedBody);
}
// Inside the body the stack pointer is the frame pointer.
void StartWalk(CONTEXT& context, StackSlot code, const StackSlot* frame) {
    context.Rip = code;
    context.Rsp = context.Rbp = reinterpret_cast<DWORD64>(frame);
}
#endif

#if defined(__i386__)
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
#else
// The frames are left through the function tables: a frame's line is
// written from its address, then the frame is left; the walk ends at a null
// return address, at a stack that does not go up to the callers, at stack
// it cannot read, and at code it has no unwind information for.
TEST(CallStack, EndsAtAFrameThatLoopsOrGoesDown) {
    InitCrashHandler(nullptr, nullptr);
    const StackSlot code = FramedCode();
    alignas(16) StackSlot frames[16] = {};
    auto at = [&](int slot) { return reinterpret_cast<StackSlot>(&frames[slot]); };
    CONTEXT context = {};
    auto countFrames = [&]() {
        StartWalk(context, code, &frames[0]);
        char report[4096] = "";
        AppendCallStack(&context, report);
        std::string text = report;
        int n = 0;
        for (std::size_t pos = 0; (pos = text.find("tovrin_crash_test.exe\n", pos)) != std::string::npos; ++pos)
            ++n;
        return n;
    };
    // A chain of three: frames[0] -> frames[4] -> frames[8], where the
    // return address is null.
    auto chainOfThree = [&]() {
        std::fill(std::begin(frames), std::end(frames), 0);
        frames[0] = at(4);
        frames[1] = code + 1;
        frames[4] = at(8);
        frames[5] = code + 2;
        frames[8] = 0;
        frames[9] = 0;
    };
    chainOfThree();
    EXPECT_EQ(countFrames(), 3);
    // One more frame before the null return address: four.
    frames[8] = at(12);
    frames[9] = code + 3;
    EXPECT_EQ(countFrames(), 4);
    // The third frame's return address lies in the program's data, which has
    // no unwind information: its line is the last.
    frames[5] = reinterpret_cast<StackSlot>(&g_sink);
    EXPECT_EQ(countFrames(), 3);
    // Loops back to itself: leaving the third frame does not move the stack.
    chainOfThree();
    frames[4] = at(4);
    EXPECT_EQ(countFrames(), 3);
    // Goes downwards: leaving the third frame moves the stack down.
    frames[4] = at(0);
    EXPECT_EQ(countFrames(), 3);
    // A frame pointer to nothing readable: the third frame cannot be left.
    frames[4] = 0;
    EXPECT_EQ(countFrames(), 3);
    frames[4] = 0x10;
    EXPECT_EQ(countFrames(), 3);
    // Not aligned: the third frame's rbp is 4 bytes off frames[8]. The return
    // address read through it is a real one (the halves of code + 3 in
    // frames[9] and frames[10]), so only the stack's alignment ends the walk.
    frames[4] = at(8) + 4;
    frames[9] = (code + 3) << 32;
    frames[10] = (code + 3) >> 32;
    EXPECT_EQ(countFrames(), 3);
    // An address outside every module ends it before its line.
    chainOfThree();
    frames[5] = 0x10;
    EXPECT_EQ(countFrames(), 2);
    CloseCrashHandler();
}
#endif

TEST(CrashReport, StaysWithinItsBuffer) {
    InitCrashHandler(nullptr, nullptr);
    // A long chain of frames: the report stops before its limit.
    static StackSlot frames[4000];
    const StackSlot code = FramedCode();
    for (int i = 0; i + 2 < 4000; i += 2) {
        frames[i] = reinterpret_cast<StackSlot>(&frames[i + 2]);
        frames[i + 1] = code;
    }
    CONTEXT context = {};
    StartWalk(context, code, &frames[0]);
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

// A number shorter than its 4 bytes is no setting: the caller's default
// counts, never a number made of its bytes.
class ShortNumber : public testing::TestWithParam<DWORD> {};

TEST_P(ShortNumber, TakesTheDefault) {
    const std::wstring key = L"SOFTWARE\\Ostrand\\Quovex\\" + uniqueName(L"short");
    {
        RegistryValue number(HKEY_LOCAL_MACHINE, key, L"Number");
        const BYTE bytes[] = {0x44, 0x33, 0x22};
        number.set(REG_DWORD, bytes, GetParam());
        EXPECT_EQ(ReadRegistryDword(HKEY_LOCAL_MACHINE, key, L"Number", 7), 7u);
    }
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), KEY_WOW64_32KEY, 0);
}

INSTANTIATE_TEST_SUITE_P(Bytes, ShortNumber, testing::Values(1u, 2u, 3u));

}  // namespace
