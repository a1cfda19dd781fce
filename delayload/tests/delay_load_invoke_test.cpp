// Guarded calls: result codes, the DLL's name, the lock on every way out.
#include <gtest/gtest.h>
#include <windows.h>
#include <delayimp.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "delayload/delay_load.h"
#include "delayload/delay_load_resolver.h"
#include "seh_guard.h"

// Called directly by callWithOldDescriptor, with a descriptor built by hand in place of a linker
// thunk.
extern "C" FARPROC WINAPI __delayLoadHelper2(PCImgDelayDescr descriptor, FARPROC* importSlot);

namespace {

// Tests take this value before and after a guarded call; equal values show that the guard's frame
// was unregistered.
const void* exceptionList() {
    return qv::delayload::exceptionListHead();
}

// Releases the lock at once after a successful try, so the check itself cannot block the next
// guarded call.
bool lockIsFree() {
    std::mutex& lock = LumoDelayLoadContext::instance().lock();
    if (!lock.try_lock()) return false;
    lock.unlock();
    return true;
}

// Filled with 'z' so that a field the call fails to write shows up: the code would not read as 0,
// nor the name as empty.
LumoDelayLoadError garbageRecord() {
    LumoDelayLoadError record;
    memset(&record, 'z', sizeof(record));
    return record;
}

// Entries take no arguments and return nothing, so what they see goes out through globals.
std::wstring seenNamespace;
int entryCalls = 0;
void noteNamespace() {
    ++entryCalls;
    seenNamespace = LumoDelayLoadContext::instance().getNamespace();
}

TEST(DelayLoadInvoke, NullEntryIsInvalidParameter) {
    LumoDelayLoadError record = garbageRecord();
    EXPECT_EQ(LumoDelayLoadInvoke(L"ns", nullptr, &record), 3);
    EXPECT_EQ(record.code, 3);
    EXPECT_STREQ(record.moduleName, "");
    // Without a record the code must still come back as the return value, with nothing written
    // through the null pointer.
    EXPECT_EQ(LumoDelayLoadInvoke(L"ns", nullptr, nullptr), 3);
    EXPECT_TRUE(lockIsFree());
}

TEST(DelayLoadInvoke, CallsEntryUnderTheNamespace) {
    LumoDelayLoadError record = garbageRecord();
    // Other tests run the same entry, so the count starts afresh here.
    entryCalls = 0;
    EXPECT_EQ(LumoDelayLoadInvoke(L"tq_default", &noteNamespace, &record), 0);
    EXPECT_EQ(entryCalls, 1);
    EXPECT_EQ(seenNamespace, L"tq_default");
    EXPECT_EQ(record.code, 0);
    EXPECT_STREQ(record.moduleName, "");

    // A null namespace must replace the previous "tq_default" with an empty one rather than leave
    // it in force.
    EXPECT_EQ(LumoDelayLoadInvoke(nullptr, &noteNamespace, nullptr), 0);
    EXPECT_EQ(seenNamespace, L"");
    EXPECT_EQ(entryCalls, 2);
    EXPECT_TRUE(lockIsFree());
}

// Raises what the delay-load helper raises, with a chosen DLL name.
struct RaisedFailure {
    const char* label;
    DWORD exceptionCode;
    int expectedCode;
    size_t nameLength;  // 0: no info record
};

RaisedFailure currentFailure;
std::string currentName;

// The info record and its name live on this stack frame. The filter copies the name before the
// frame is unwound, so the pointers are still good when it reads them.
void raiseFailure() {
    DelayLoadInfo info = {};
    info.cb = sizeof(info);
    info.szDll = currentName.c_str();
    ULONG_PTR argument = reinterpret_cast<ULONG_PTR>(&info);
    // With no parameters the filter has no info record to read, and the name must stay empty.
    RaiseException(currentFailure.exceptionCode, 0, currentFailure.nameLength ? 1 : 0, &argument);
    ADD_FAILURE() << "execution went on after the exception";
}

class DelayLoadFailure : public testing::TestWithParam<RaisedFailure> {};

TEST_P(DelayLoadFailure, BecomesCodeAndName) {
    currentFailure = GetParam();
    currentName.assign(currentFailure.nameLength, 'n');
    // A distinct first letter shows whether the copy starts at the beginning of the name. An empty
    // string has no first letter to replace.
    if (!currentName.empty()) currentName[0] = 'Q';
    const void* before = exceptionList();
    LumoDelayLoadError record = garbageRecord();
    EXPECT_EQ(LumoDelayLoadInvoke(L"default", &raiseFailure, &record), currentFailure.expectedCode);
    EXPECT_EQ(record.code, currentFailure.expectedCode);
    // A name of 300 characters comes back as its first 259, one of 259 comes back whole, and
    // length 0 expects an empty name.
    EXPECT_EQ(std::string(record.moduleName), currentName.substr(0, 259));
    EXPECT_EQ(exceptionList(), before);
    EXPECT_TRUE(lockIsFree());
}

// The codes are written out as numbers, independent of the macro the code under test uses:
// 0xC06D007E carries ERROR_MOD_NOT_FOUND, 126 or 0x7E, in its low word.
INSTANTIATE_TEST_SUITE_P(Codes, DelayLoadFailure, testing::Values(
    RaisedFailure{"ModuleNotFound", 0xC06D007E, 1, 12},
    RaisedFailure{"ProcNotFound", 0xC06D007F, 2, 12},
    RaisedFailure{"InvalidParameter", 0xC06D0057, 3, 12},
    RaisedFailure{"LongestName", 0xC06D007E, 1, 259},
    RaisedFailure{"NameCut", 0xC06D007E, 1, 300},
    RaisedFailure{"NoInfoRecord", 0xC06D007F, 2, 0}),
    [](const testing::TestParamInfo<RaisedFailure>& info) { return std::string(info.param.label); });

// A descriptor of the old form (addresses, not offsets) is refused. Only a
// 32-bit image can hold one; a 64-bit program refuses it without a name.
const char kOldDllName[] = "olddll.dll";
void callWithOldDescriptor() {
    static HMODULE module = nullptr;
    static FARPROC slot = nullptr;
    ImgDelayDescr descriptor = {};
    // Without dlattrRva the helper raises before it looks at the import tables or the slot, so
    // those fields can stay zero.
    descriptor.grAttrs = 0;
    // In a 64-bit build the cast cuts the address short, which does no harm: the helper reads this
    // field as an address only on x86.
    descriptor.rvaDLLName = static_cast<RVA>(reinterpret_cast<UINT_PTR>(kOldDllName));
    descriptor.rvaHmod = static_cast<RVA>(reinterpret_cast<UINT_PTR>(&module));
    __delayLoadHelper2(&descriptor, &slot);
}

TEST(DelayLoadInvoke, OldDescriptorIsInvalidParameter) {
    LumoDelayLoadError record = garbageRecord();
    EXPECT_EQ(LumoDelayLoadInvoke(L"", &callWithOldDescriptor, &record), 3);
    EXPECT_STREQ(record.moduleName, sizeof(void*) == 4 ? "olddll.dll" : "");
    EXPECT_TRUE(lockIsFree());
}

void throwCxx() {
    throw std::runtime_error("from the entry");
}

TEST(DelayLoadInvoke, CxxExceptionPassesAndFreesTheLock) {
    const void* before = exceptionList();
    LumoDelayLoadError record = garbageRecord();
    EXPECT_THROW(LumoDelayLoadInvoke(L"x", &throwCxx, &record), std::runtime_error);
    EXPECT_EQ(exceptionList(), before);
    EXPECT_TRUE(lockIsFree());
    // A lock left held by the throwing call would keep this second call from reaching its entry.
    EXPECT_EQ(LumoDelayLoadInvoke(L"y", &noteNamespace, &record), 0);
    EXPECT_EQ(seenNamespace, L"y");
}

// Not one of the three codes that delayLoadFilter takes, so the inner guard must decline it.
const DWORD kForeignCode = 0xE0424242;
void raiseForeign() {
    RaiseException(kForeignCode, 0, 0, nullptr);
}
// Runs inside the outer guard of the test below, so two guard frames are nested when the exception
// is raised.
void guardedForeignCall(void*) {
    LumoDelayLoadInvoke(L"z", &raiseForeign, nullptr);
    ADD_FAILURE() << "the guarded call took a foreign exception";
}

TEST(DelayLoadInvoke, ForeignExceptionPassesAndFreesTheLock) {
    const void* before = exceptionList();
    DWORD seen = 0;
    // The inner filter declines, then this outer filter takes the exception and unwinds through
    // the inner frame. That unwind runs the inner guard's hook, which must free the context's
    // lock. The address of seen arrives as the filter's argument.
    bool returned = qv::delayload::runUnderExceptionFrame(
        &guardedForeignCall, nullptr,
        [](const EXCEPTION_RECORD& record, void* argument) {
            *static_cast<DWORD*>(argument) = record.ExceptionCode;
            return record.ExceptionCode == kForeignCode;
        },
        nullptr, &seen);
    EXPECT_FALSE(returned);
    EXPECT_EQ(seen, kForeignCode);
    EXPECT_EQ(exceptionList(), before);
    EXPECT_TRUE(lockIsFree());
}

// The second thread's call waits until the first one's entry has returned.
HANDLE firstEntered;
HANDLE firstMayReturn;
// Atomic because the test reads it while the second thread may be running; the strings are read
// only after both joins.
std::atomic<bool> secondRan{false};
std::wstring firstSawAtEnd;
std::wstring secondSaw;

void firstEntry() {
    SetEvent(firstEntered);
    // The wait is bounded, so a test that goes wrong does not hang here for good.
    WaitForSingleObject(firstMayReturn, 10000);
    // Read after the wait on purpose: had the second call got in meanwhile, this would show
    // "second".
    firstSawAtEnd = LumoDelayLoadContext::instance().getNamespace();
}
void secondEntry() {
    secondRan = true;
    secondSaw = LumoDelayLoadContext::instance().getNamespace();
}

TEST(DelayLoadInvoke, ThreadsAreSerialised) {
    firstEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    firstMayReturn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int firstCode = -1;
    int secondCode = -1;
    std::thread first([&] { firstCode = LumoDelayLoadInvoke(L"first", &firstEntry, nullptr); });
    // Once this event is set the first thread is inside its entry and holds the lock, so the
    // second thread is sure to come later.
    ASSERT_EQ(WaitForSingleObject(firstEntered, 10000), WAIT_OBJECT_0);
    std::thread second([&] { secondCode = LumoDelayLoadInvoke(L"second", &secondEntry, nullptr); });
    // Gives the second thread time to reach the lock; without the pause secondRan could be false
    // merely because the thread had not started.
    Sleep(300);
    EXPECT_FALSE(secondRan);
    SetEvent(firstMayReturn);
    first.join();
    second.join();
    EXPECT_EQ(firstCode, 0);
    EXPECT_EQ(secondCode, 0);
    EXPECT_TRUE(secondRan);
    EXPECT_EQ(firstSawAtEnd, L"first");
    EXPECT_EQ(secondSaw, L"second");
    CloseHandle(firstEntered);
    CloseHandle(firstMayReturn);
}

}  // namespace
