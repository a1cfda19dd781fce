// The install phase: the setup programs of package.ini run one after
// another, with the setup handshake in the registry, and the restart
// settings read from the package's product settings file.
#pragma once

#include <windows.h>

// Registry keys of the setup handshake (HKLM, 32-bit view).
#define SETUP_REG_BRANCH_EXT "SOFTWARE\\Ostrand\\Quovex\\QVSetup"
#define SETUP_REG_BRANCH "SOFTWARE\\Ostrand\\Quovex\\Setup"

// The handshake version the launcher announces to setup programs.
#define TOVRIN_HANDSHAKE_VERSION 430

// Runs the install phase for the unpacked package whose package.ini is
// pszIniPath: handshake version, the programs, the end of the registry
// watch, the restart settings (pszMessage gets RebootMessageUTF8 in the
// ANSI code page, at most nMessageSize - 1 bytes).
void InstallPhase(const char* pszIniPath, int* pnResultCode, int* pnRebootExt, int* pnRebootTime,
                  char* pszMessage, int nMessageSize);

// Writes TOVRIN_REQUEST_REBOOT = 0 and TOVRIN_VERSION = dwVersion.
void SetTNversionToRegistry(DWORD dwVersion);

// Runs Program1, Program2, ... of package.ini; *pnResultCode is the first
// non-zero result, 0 when all succeeded, 302 when there is no Program1.
void InstallPrograms(const char* pszIniPath, int* pnResultCode);

// Starts the registry-watch thread: 0, or 300 when it cannot be started.
int CreateSpyRegistryThread();
// The registry-watch thread: ends with the value of RESULT_SETUP, or -1
// when stopped.
DWORD WINAPI SpyRegistry(LPVOID);
// Stops the registry-watch thread and waits for its end (nothing when none
// runs).
void StopSpyRegistry();
// 1 with the value of RESULT_SETUP when a setup has written it, else 0.
int ReadResultSetup(DWORD* pdwValue);
// Reads UID, DESCRIPTION_RESULT_SETUP (kept in the trap record) and
// RESULT_CODE: 0 when RESULT_CODE was read, else -1 (*pnResultCode 0).
int GetRegistrySetupEx(int* pnResultCode);
// Writes RESULT_TOVRIN = 1.
void ReplyToSetup();
// RebootExt, RebootTime and RebootMessageUTF8 of the product settings file
// that package.hdr names.
void GetInfoFromSetupFiles(int* pnRebootExt, int* pnRebootTime, char* pszMessage, int nMessageSize);

// The setup program that runs now (0: none).
extern volatile DWORD g_dwRunningSetupProcessId;
