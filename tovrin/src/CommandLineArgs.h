// The launcher's command line: one process-wide record, filled once by Parse
// on the main thread and read directly by the rest of the launcher.
#pragma once

#include <windows.h>

#include <string>

struct CommandLineArgs {
    CommandLineArgs();

    // Parses the full command line of the process (program name first).
    // Returns true when the command line names a run mode.
    bool Parse(const char* commandLine);

    char szUnpackDir[520];
    char szPackagePath[520];
    char szRegistryKey[512];
    char szDestinationDir[520];
    char szUnpackedPackageDir[520];
    char szPublicKeyDir[520];
    char szLanguage[520];
    char szPassword[520];
    char szUser[520];
    INT32 nTimeout;
    UINT32 bPackagePath;
    UINT32 bRegistryKey;
    UINT32 bLogonScript;
    UINT32 bUnattended;
    UINT32 bQuiet;
    UINT32 bForced;
    UINT32 bCheckSignature;
    UINT32 bCleanDir;
    UINT32 bStartQVMA;
    UINT32 bTimeout;
    UINT32 bDestinationDir;
    UINT32 bUnpackedPackageDir;
    UINT32 bPublicKeyDir;
    UINT32 bExtractOnly;
    UINT32 bInstallOnly;
    UINT32 bVerbose;
    UINT32 bNoReboot;
    UINT32 bNoRebootPrompt;
    UINT32 bNoSpawnProcess;
    UINT32 bHotFix;
    UINT32 bLanguage;
    UINT32 bPassword;
    UINT32 bUser;
    UINT32 bGUIProcess;
    const char* pszSignatureFileSpec;
    UINT32 bAllowExtraFiles;
    UINT32 bWipeUnwantedFiles;
};

// The wait for one setup program in milliseconds: /T seconds times 1000,
// computed in 64 bits; a limit past the largest finite wait (0xFFFFFFFE ms)
// waits that long, /T of 0 or less does not wait. INFINITE without /T.
DWORD SetupTimeoutMilliseconds(const CommandLineArgs& args);

// The launcher's command line, parsed by WinMain.
extern CommandLineArgs g_CommandLineArgs;

// Where an option of the command line starts: a '/' at the start of the text
// (its first two characters) or right after a blank. Any other '/' belongs to
// a value. pszText is the whole command line, pszAt a character of it.
bool IsOptionStart(const char* pszText, const char* pszAt);

// The next character of ANSI text (a double-byte character counts as one).
const char* NextAnsiChar(const char* psz);

// Copy of a command line fit for a log line: the value of every /PASSWORD
// option is written as "<password>".
std::string MaskPasswords(const char* pszCommandLine);

// Called with each heap copy of a password (or of a command line that holds
// one) after its wipe, just before it is freed; null unless a test sets it.
extern void (*g_pfnCredentialCopyFreed)(const void* pCopy, size_t cbCopy);
