// The install semaphore: keeps installations of launcher instances apart.
// Taking it is best effort: the installation goes on without it when it
// cannot be had in time.
#pragma once

#include <windows.h>

// Name of the install semaphore (session namespace, no "Global\" prefix).
extern const wchar_t* const kInstallSemaphoreName;

class CProtectingSemaphore {
public:
    // Creates or opens the semaphore and waits for its one unit.
    explicit CProtectingSemaphore(const wchar_t* name);
    // Gives the unit back when it is held.
    ~CProtectingSemaphore();
    CProtectingSemaphore(const CProtectingSemaphore&) = delete;
    CProtectingSemaphore& operator=(const CProtectingSemaphore&) = delete;

    // Null or INVALID_HANDLE_VALUE: running without the semaphore.
    HANDLE m_hSemaphore;
};

// Attempts and waits of the semaphore; tests shorten them.
struct ProtectingSemaphoreTimings {
    DWORD dwAttempts;        // to create or open
    DWORD dwRetryPauseMs;    // after a failed attempt, also after the last
    DWORD dwWaitMs;          // for the unit
    DWORD dwReleasePauseMs;  // after the release
};
extern ProtectingSemaphoreTimings g_ProtectingSemaphoreTimings;

// The steps of building the semaphore's access list; tests make one fail
// (kNone: none fails).
enum class SemaphoreSecurityStep {
    kNone,
    kToken,        // owner and group from the token
    kReadDacl,     // the descriptor's DACL read before one is set
    kSystemSid,    // LocalSystem's SID made
    kSystemEntry,  // its entry added
    kAdminsSid,    // the Administrators' SID made
    kAdminsEntry,  // their entry added
    kSetDacl,      // the DACL set into the descriptor
};
extern SemaphoreSecurityStep g_SemaphoreSecurityFailingStep;

// Gives back every unit that a semaphore object of this process holds now,
// once: the object's own release then finds it given back and skips it.
// For the end of the process after a crash, when the object that holds the
// unit will never be destroyed. Returns how many were given back.
int GiveBackHeldSemaphores();
// Whether an object of this process holds a unit now.
bool IsSemaphoreUnitHeld();
// For the end after a crash that the clean-up could not bring: waits up to
// dwWaitMs for the unit of the named semaphore (when it exists) without a
// log line or an allocation, and notes it held as an object does (given
// back by GiveBackHeldSemaphores). False when it was not had.
bool TakeSemaphoreUnitPlainly(const wchar_t* name, DWORD dwWaitMs);
