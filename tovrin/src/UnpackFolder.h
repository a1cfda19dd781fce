// The unpack folder below the temporary folder belongs to the launcher: it is
// made with a protected access list (LocalSystem, the Administrators and the
// launcher's own account), and a folder found there that someone else owns
// or may write to, or that is a link, is removed (never through a link) and
// made again.
#pragma once

#include <windows.h>

#include <string>

// The launcher's own account (its token's user); empty when unknown.
std::string OwnAccountSidText();

// The access list of a new unpack folder: SYSTEM, Administrators and the
// account given as SDDL SID text (when not empty), full access, inherited by
// everything below, inheritance from the parent turned off.
std::string UnpackDirSddl(const std::string& ownSid);

// Whether a folder with this owner and access list may be used as the unpack
// folder: owned by SYSTEM, the Administrators or ownSid, and no allow entry
// (also one only inherited below) gives anyone else a right to change,
// add, delete or re-permit anything. A missing access list grants everyone
// everything and is refused.
bool IsUnpackDirSecurityTrusted(PSID pOwner, PACL pDacl, PSID pOwnSid);

// Whether the folder at pszPath is the launcher's: a real folder (no link)
// owned by SYSTEM, the Administrators or the launcher's own account and,
// with bOthersMayNotWrite, one whose access list lets nobody else change
// anything in it (IsUnpackDirSecurityTrusted). *ppszWhy says why not.
bool IsLauncherFolder(const char* pszPath, bool bOthersMayNotWrite, const char** ppszWhy);

// What PrepareUnpackDir found.
enum class UnpackDirState {
    Created,   // made new with the protected access list
    Existing,  // a folder of the launcher's, kept (the caller empties it)
    Failed     // GetLastError() tells why
};

// Makes sure the folder exists and belongs to the launcher; a foreign,
// writable or linked folder of that name is removed and made again.
UnpackDirState PrepareUnpackDir(const char* pszPath);

// The unpack folder's full path when it is not a hot-fix folder: "IHTEMP"
// in the temporary folder, or in the Windows folder when the temporary path
// cannot be had or is too long; never a relative path. False when neither
// fits in nSize.
bool DefaultUnpackDirPath(char* pszPath, size_t nSize, bool bWindowsFolder);

// Test seams: the temporary path as GetTempPathA gives it, and the creation
// of the unpack folder with its security attributes (Wine keeps no access
// lists on files, so tests read the list given here).
extern DWORD(WINAPI* g_pfnGetTempPathA)(DWORD, LPSTR);
extern BOOL(WINAPI* g_pfnCreateUnpackDirectoryA)(LPCSTR, LPSECURITY_ATTRIBUTES);
