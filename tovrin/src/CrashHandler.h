// Crash handler: a machine fault (access violation, division by zero, ...)
// on a thread that installed the translator becomes an SE_Exception thrown
// from the faulting instruction. The exception carries a text report of the
// fault and, when the debug key asks for it, the name of a minidump file.
#pragma once

#include <windows.h>

#include <string>

// A machine fault, thrown by SeTranslator.
class SE_Exception {
public:
    // Writes the minidump (when asked for), then builds the report.
    // faultingThread: the thread the dump names (0: the calling one).
    SE_Exception(unsigned code, EXCEPTION_POINTERS* pointers, DWORD faultingThread = 0);

    unsigned code() const { return m_code; }
    const char* report() const { return m_report; }
    // Empty when no dump was written.
    const char* dumpPath() const { return m_dumpPath; }

private:
    unsigned m_code;
    char m_report[4096];
    char m_dumpPath[522];
};

// Per-thread structured-exception translator.
typedef void (*SeTranslatorFunction)(unsigned code, EXCEPTION_POINTERS* pointers);

// Once, before any thread that may fault exists. module null: the program.
// debugKey: HKLM key of the dump settings (null or empty: never a dump).
void InitCrashHandler(HMODULE module, const char* debugKey);
void CloseCrashHandler();

// Makes SeTranslator the calling thread's translator; returns the previous.
SeTranslatorFunction InstallSeTranslator();
void RestoreSeTranslator(SeTranslatorFunction previous);

// Builds an SE_Exception and throws it; never returns.
[[noreturn]] void SeTranslator(unsigned code, EXCEPTION_POINTERS* pointers);

// Calls body(argument) on a thread that installed the translator, so that
// every fault inside ends as an SE_Exception out of this call, also where
// it cannot be thrown from the faulting instruction: in code without unwind
// information (the C runtime, other modules) or where the compiler expected
// no exception (a copy written inline). Such a fault leaves the frames
// between it and this call without running their destructors. Any other
// exception that would end the program on the way out of body comes out
// as a std::runtime_error.
void RunWithFaultGuard(void (*body)(void*), void* argument);

// A lock that guarded work may hold (at most four are named, once, before
// the threads start): when a fault goes back to the guard past the frames
// that held it, the guard leaves it as often as they entered it, so that
// the clean-up after the fault and the other threads can still take it.
void ReleaseOnFaultReturn(CRITICAL_SECTION* lock);

// A call that gives back what guarded work may hold other than the named
// locks (at most four, named once before the threads start): the guard
// makes it on the way back from a fault, after leaving the named locks.
void CallOnFaultReturn(void (*call)());

// A fault on a thread without a translator: the handler gets a copy of the
// fault (valid for the rest of the process's life) on the faulting thread,
// which it must not return to (it ends the process, or the thread waits).
// Before the call the named locks and calls of the guard (below) are given
// back for that thread. Only the first such fault is handed on: a thread
// that faults while it is handled waits for the process's end. Null: such
// a fault goes to the filter that was there before (the program's end).
typedef void (*UntranslatedFaultHandler)(EXCEPTION_POINTERS* fault, DWORD faultingThread);
void SetUntranslatedFaultHandler(UntranslatedFaultHandler handler);

// A thread that called std::terminate or abort() is handed to that handler
// as a fault with this code (the system's "fatal application exit"), at the
// call, with the thread's context there.
const DWORD kAbnormalEndCode = 0x40000015;

// Whether a fault has been seen on any thread of the process (other than in
// a dump's writing), or an abnormal end (above): set as the fault is first
// seen, before its report or its handler. NoteFaultSeen sets it for an end
// that no filter sees (a thread the system ended) and, the first time, the
// event named by SetFaultSeenEvent (set at once when a fault came earlier).
// No allocation, no lock.
bool HasAFaultBeenSeen();
void NoteFaultSeen();
void SetFaultSeenEvent(HANDLE hEvent);

// Orders a run's complete values against a fault: true when no fault was
// seen before this call (nor will be counted before it), so the values are
// complete before any fault; false once one was.
bool ClaimResultsBeforeAnyFault();

// The last machine fault that began on the thread (one with a translator),
// copied as its dispatch began; false when none was seen. For a thread that
// the system ended before its fault reached the translator (no stack left):
// its report can still be made, from another thread. The copy stays valid
// until the next call.
bool LastFaultSeenOn(DWORD dwThread, EXCEPTION_POINTERS* pointers);

// The steps of a report, also used on their own by the tests.
// The dump is written on a thread of its own (the faulting thread may have
// no stack left); a writer that faults or has not ended after
// g_dwCrashDumpWaitMs is given up, and no dump is named.
// The file of a writer that is given up is deleted when its handle closes:
// when the writer ends, or with the process if it never does.
// faultingThread: the thread the dump names (0: the calling one).
void WriteCrashDump(EXCEPTION_POINTERS* pointers, char* dumpPath, DWORD faultingThread = 0);
extern DWORD g_dwCrashDumpWaitMs;
// The MINIDUMP_TYPE to write (dumpPath gets the file name), or -1: no dump.
int ReadCrashDumpSettings(char* dumpPath);
// Appends the dump file name to a folder (buffer of 522); false when the
// folder is unusable: missing, too long, a link, or owned by an account
// other than LocalSystem, the Administrators or the launcher's own.
bool MakeCrashDumpFileName(char* folder);
// The access list of a dump file: LocalSystem, the Administrators and the
// account given as SDDL SID text (when not empty), nothing inherited.
std::string CrashDumpFileSddl(const std::string& ownSid);
// Test seam: the creation of the dump file with its security attributes
// (Wine keeps no access lists on files, so tests read the list given here).
extern HANDLE(WINAPI* g_pfnCreateCrashDumpFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                                  HANDLE);
// The folder "Common" below the product's installation root, or empty.
const char* GetCommonFolder();
void BuildCrashReport(EXCEPTION_POINTERS* pointers, const char* dumpPath, char* report);
const char* ExceptionCodeName(DWORD code);
// modulePath receives at most 260 characters.
bool LocateAddressInModule(const void* address, char* modulePath, DWORD* section, DWORD* offset,
                           DWORD* rva);
void AppendCallStack(const CONTEXT* context, char* report);
