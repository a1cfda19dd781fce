// Results for the launcher's caller: the trap information, the message
// boxes and the usage text, and the result values under the /R key.
#pragma once

#include <windows.h>

// What the management system is told about the result, as an SNMP-style
// trap. One process-wide record; its texts are malloc'ed.
struct TrapInfo {
    INT32 nTrapNumb;          // 0 success, a launcher code, or a setup's trap
    UINT16 nTrapParamNumb;    // entries of ppszTrapParam
    char* pszTrapID;          // trap OID, dotted decimal
    char** ppszTrapParam;     // trap parameters
    char* pszDescription;     // error description
    char* pszUID;             // the setup's UID
    int nProgramNumb;         // the setup program that ran last
};

extern TrapInfo launVal;

// SNMP enterprise OID of the launcher's traps; its internal-error trap is
// this OID followed by ".11".
extern const char TrapEnterpriseOid[];

// Frees the texts of launVal and clears them.
void ReleaseTrapInfo();

// Trap information for a launcher result code.
void GetTrapsInfo(int nResultCode);
// Trap information for a setup program's result code, from package.ini.
void GetTrapsInfoFromSetupFiles(int nResultCode);
// The usage box (code 10), the failure box of an attended logon-script run
// and, with /R, the result values.
void DisplayResultsToUser(int nResultCode);
// Deletes the ResultReady subkey and the result values of an earlier run
// under the /R key, so that a caller never reads them as this run's.
void ClearRegistryResults();
// Writes the result values and the ResultReady subkey (last) under the /R key.
void SetRegistryKeys(int nResultCode);
// After an exception on the install thread: with /R, the values of the
// internal error (99) and ResultReady, unless this run's values were
// complete already; a set of this run's own that was cut short is cleared
// first. True when it wrote them.
bool ReportInternalError();
// When that failed too (a second fault): the internal error's values
// written directly, with no log line and no allocation (true when the key
// could be opened); then MarkResultsReadyPlainly creates ResultReady (true
// when it exists), whatever of the values could be written.
bool ReportInternalErrorPlainly();
bool MarkResultsReadyPlainly();
// Makes, before any fault, what the plain writes above need (the key names
// as wide text): called once the command line is known.
void PreparePlainResults();
// Values complete up to ResultReady stand for their caller as long as the
// wait after them (g_ResultPresentation.dwRegistryWait) from the moment
// ResultReady came, whatever happens meanwhile: whoever gives the semaphore
// back first waits out what is left of it. No allocation, no lock.
void WaitOutResultsHold();
// This run's values (or a crash's) were written up to ResultReady.
bool AreResultsComplete();
// Writes one value under HKLM\pszKey, creating the key when needed.
bool SetRegistryKeyValue(const char* pszKey, const char* pszName, DWORD dwType, DWORD dwSize, const void* pData);

// How the results reach the user; tests replace the box.
struct ResultPresentation {
    // Shows a box with the caption string captionId and the text.
    void (*pfnShowBox)(UINT captionId, const char* pszText, UINT flags);
    // Wait after the result values were written, in milliseconds.
    DWORD dwRegistryWait;
};
extern ResultPresentation g_ResultPresentation;
