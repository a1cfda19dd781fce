#include "InstallThread.h"
#include "InstanceCrash.h"

#include "CommandLineArgs.h"
#include "CrashHandler.h"
#include "LauncherResult.h"
#include "ManifestFile.h"
#include "PackageExtraction.h"
#include "ProcessCreation.h"
#include "ProgressDialogs.h"
#include "ProtectingSemaphore.h"
#include "RebootHandling.h"
#include "RegistryAndFiles.h"
#include "Results.h"
#include "SetupPrograms.h"
#include "SignatureCheck.h"
#include "UnpackFolder.h"
#include "WindowsVersion.h"

#include <qvlogging/LogStatement.h>
#include <qvlogging/Logger.h>

#include <cstring>
#include <memory>

void (*g_pfnInstallStepProbe)(const char* pszStep) = NULL;

namespace
{
const DWORD PHASE_PAUSE_MS = 1000;          // after the unpack and clean-up phases, without /Q
const DWORD GUI_CLOSE_WAIT_MS = 5000;       // for the GUI child after TOVRIN_GUI_CLOSE
const int CLEANUP_ATTEMPTS = 5;
const DWORD CLEANUP_FIRST_PAUSE_MS = 3000;  // doubled after each failed attempt
const DWORD QVMA_START_TIMEOUT_MS = 60000;
const DWORD QVMA_POLL_MS = 500;
const int PACKAGE_INI_PATH_SIZE = 520;

char g_szCopiedPackageName[520];
// The unpack folder existed before this run (a leftover or another
// launcher's): emptied only once the semaphore is held.
bool g_bUnpackDirExisted = false;

// A step begins (tests probe it here): not after a fault on any thread.
void ProbeStep(const char* pszStep)
{
    if (g_pfnInstallStepProbe)
        g_pfnInstallStepProbe(pszStep);
    StopIfFaulted();
}

bool IsLink(DWORD dwAttributes)
{
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

void SetPhase(HANDLE hEvent)
{
    if (hEvent)
        SetEvent(hEvent);
}

void ResetNamedEvents()
{
    HANDLE handles[] = {g_hPhaseUnpackEvent,    g_hPhaseInstallEvent,       g_hPhaseCleanupEvent,
                        g_hPhaseInstallOkEvent, g_hQueryRebootEvent,        g_hRebootCountdownOldEvent,
                        g_hRebootCountdownEvent, g_hGUICloseEvent};
    for (HANDLE hEvent : handles)
        if (hEvent)
            ResetEvent(hEvent);
}

// The in-process progress dialog: only without /Q, without a GUI child and
// on Windows older than Vista.
void SetDialogState(bool bInProcessDialog, int nState)
{
    if (bInProcessDialog)
        TOVRIN_SetProgressDialogState(nState);
}

// "PACKAGE.INI" in the unpack folder itself; its path, or false.
// Signals the unpack phase; before Vista without a GUI child the progress
// dialog is shown in this process. Returns whether it was.
bool BeginUnpackPhase()
{
    const CommandLineArgs& args = g_CommandLineArgs;
    SetPhase(g_hPhaseUnpackEvent);
    bool bGUIProcessStarted = false;
    {
        GUIProcessLockGuard lock;
        bGUIProcessStarted = g_bGUIProcessStarted;
    }
    const bool bInProcessDialog = !args.bQuiet && !bGUIProcessStarted && !IsWindowsVersionOrLater(6, 0);
    if (!args.bQuiet)
    {
        if (bInProcessDialog)
        {
            TOVRIN_ShowProgressDialog(g_hInstance);
            TOVRIN_SetProgressDialogState(PROGRESS_STATE_UNPACK);
        }
        Sleep(PHASE_PAUSE_MS);
    }
    return bInProcessDialog;
}

bool FindPackageIni(char* pszIniPath)
{
    std::string pattern = std::string(g_CommandLineArgs.szUnpackDir) + "\\PACKAGE.INI";
    WIN32_FIND_DATAA fd;
    HANDLE hFind = FindFirstFileA(pattern.c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE)
        return false;
    FindClose(hFind);
    if (pattern.size() >= static_cast<size_t>(PACKAGE_INI_PATH_SIZE))
        return false;
    strcpy(pszIniPath, pattern.c_str());
    return true;
}

// The extraction's failure: its line, 503 when the disk is full, else 301.
int UnpackFailed(const char* pszFailureLine, int nDiskError)
{
    const CommandLineArgs& args = g_CommandLineArgs;
    if (pszFailureLine)
    {
        QV_LOG(4, "RunInstall") << pszFailureLine;
    }
    QV_LOG(4, "RunInstall") << "UnpackPackage [ PacketName:'" << args.szPackagePath
                            << "', UnpackDir:'" << args.szUnpackDir
                            << "' ] Failed with error: " << nDiskError;
    return nDiskError == ERROR_DISK_FULL ? RESULT_DISK_FULL : RESULT_UNPACK_FAILED;
}

// The signature check's failure line of the installation flow: 103.
int SignatureCheckFailed(bool bHotFixLine)
{
    const CommandLineArgs& args = g_CommandLineArgs;
    QV_LOG(2, "RunInstall") << (bHotFixLine ? "Failed CheckSignatureAtFile [ PacketName:'"
                                            : "CheckSignatureAtFile [ PacketName:'")
                            << args.szPackagePath << "', UnpackDir:'" << args.szUnpackDir << "' ]"
                            << (bHotFixLine ? "" : " Failed");
    return RESULT_JAR_CORRUPTED;
}

// 503 when the extraction failed because the disk is full, else 301; 0 on
// success. listing: the package's listing made for the checks before it;
// pCheck: the check of each member's bytes before they are written, whose
// refusal gives the signature check's 103.
int Unpack(const char* pszFailureLine, const PackageListing* pListing = NULL, MemberCheck* pCheck = NULL)
{
    const CommandLineArgs& args = g_CommandLineArgs;
    int nDiskError = 0;
    ProbeStep("unpack");
    if (UnpackPackage(args.szPackagePath, args.szUnpackDir, &nDiskError, pListing, pCheck))
    {
        QV_LOG(4, "RunInstall") << "UnpackPackage [ PacketName:'" << args.szPackagePath
                                << "', UnpackDir:'" << args.szUnpackDir << "' ] Succeeded";
        return RESULT_OK;
    }
    if (pCheck && pCheck->Refused())
        return SignatureCheckFailed(false);
    return UnpackFailed(pszFailureLine, nDiskError);
}

// The signature-file pair: true for "all", false for "admin".
int UseAllSignaturePair()
{
    const char* pszSpec = g_CommandLineArgs.pszSignatureFileSpec;
    if (pszSpec)
        return strcmp(pszSpec, "all") == 0 ? 1 : 0;
    return g_CommandLineArgs.bHotFix ? 1 : 0;
}

// Binds the crypto DLL once per process: the check before the extraction
// and the one after it share the bind.
bool BindCryptoDll()
{
    static bool s_bBound = false;
    if (!s_bBound)
        s_bBound = initialize_hash();
    return s_bBound;
}

// The crypto DLL and the signature check: 0, 1007 or 103. pListing: the
// check before the extraction, on the package's files as its listing read
// them; else the check of the unpacked files.
int CheckSignature(bool bHotFixLine, const PackageListing* pListing = NULL)
{
    const CommandLineArgs& args = g_CommandLineArgs;
    const int nUseAll = UseAllSignaturePair();
    if (!BindCryptoDll())
    {
        QV_LOG(2, "RunInstall") << "Failed to load qvclm.dll";
        return RESULT_CRYPTO_DLL_MISSING;
    }
    bool bPassed = false;
    if (pListing)
    {
        const PackageFile& sf = pListing->signatureFiles[nUseAll];
        const PackageFile& kxs = pListing->signatureBlocks[nUseAll];
        bPassed = CheckSignatureOfPackage(args.szUnpackDir, pListing->manifest.bytes,
                                          sf.readable ? &sf.bytes : NULL, kxs.readable ? &kxs.bytes : NULL,
                                          args.szPublicKeyDir, args.bPublicKeyDir, nUseAll);
    }
    else
        bPassed = CheckSignatureAtFile(args.szUnpackDir, args.szPublicKeyDir, args.bPublicKeyDir, nUseAll) != 0;
    if (!bPassed)
        return SignatureCheckFailed(bHotFixLine);
    return RESULT_OK;
}

// The report: trap information, then boxes and the result values.
void ReportResult(int nResultCode)
{
    ProbeStep("report");
    if (g_bPassSetupResult)
        GetTrapsInfoFromSetupFiles(nResultCode);
    else
        GetTrapsInfo(nResultCode);
    DisplayResultsToUser(nResultCode);
}

// With /C at the end of the installation flow: empty and remove the unpack
// folder, retrying with growing pauses.
void CleanUnpackDir()
{
    StopIfFaulted();
    const char* pszDir = g_CommandLineArgs.szUnpackDir;
    DWORD dwPause = CLEANUP_FIRST_PAUSE_MS;
    for (int nAttempt = 0; nAttempt < CLEANUP_ATTEMPTS; ++nAttempt)
    {
        QV_LOG(4, "RunInstall") << "Cleanup [" << pszDir << "]";
        EmptyDirectory(pszDir);
        DWORD dwError = RemoveDirectoryA(pszDir) ? ERROR_SUCCESS : GetLastError();
        if (dwError == ERROR_SUCCESS || dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND)
        {
            QV_LOG(4, "RunInstall") << "Temporary directory cleaned";
            return;
        }
        QV_LOG(4, "RunInstall") << "Can't remove temporary directory [" << pszDir << "] - Error code=["
                                << dwError << "]";
        Sleep(dwPause);
        dwPause *= 2;
    }
    QV_LOG(4, "RunInstall") << "Temporary directory WAS NOT cleaned";
}

void DeleteSourcePackage()
{
    StopIfFaulted();
    const char* pszPath = g_CommandLineArgs.szPackagePath;
    if (GetPathType(pszPath) <= 0)
        return;
    DWORD dwAttributes = GetFileAttributesA(pszPath);
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesA(pszPath, dwAttributes & ~FILE_ATTRIBUTE_READONLY);
    if (DeleteFileA(pszPath))
    {
        QV_LOG(4, "RunInstall") << "The source package [" << pszPath << "] was successfully deleted";
    }
    else
    {
        DWORD dwError = GetLastError();
        QV_LOG(2, "RunInstall") << "Error: Can not remove the source package [" << pszPath
                                << "] due to error " << dwError;
    }
}

// With /S, before anything is written: the file check and the manifest's
// signature on the package's listing and its files below META-INF. A file
// the check cannot read gives what the extraction gives it (301).
int CheckBeforeUnpacking(const PackageListing& listing, const std::string& head)
{
    const CommandLineArgs& args = g_CommandLineArgs;
    const int nVerdict = VerifyPackageListing(listing, g_szCopiedPackageName[0] ? g_szCopiedPackageName : NULL,
                                              args.bAllowExtraFiles, args.bWipeUnwantedFiles);
    if (nVerdict == 0)
    {
        QV_LOG(2, "RunInstall") << head << "' ] Failed";
        return RESULT_JAR_CORRUPTED;
    }
    if (nVerdict < 0 || CheckPackageFilesReadable(listing) < 0)
        return UnpackFailed(NULL, 0);
    return CheckSignature(false, &listing);
}

bool PackageCopyPath(char* pszTarget, size_t nSize);

// With /S the package copy is held from before it is listed until the
// extraction has written every member: opened for reading and shared for
// reading alone, so that no one can write, rename or delete it meanwhile
// (the archive library's own opens only read). A writer that holds it open
// already makes the hold fail, and the package is refused before anything
// is read from it.
qv::KernelHandle HoldPackageCopy()
{
    char szCopy[520];
    qv::KernelHandle hold;
    if (PackageCopyPath(szCopy, sizeof szCopy))
        hold.reset(CreateFileA(szCopy, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               NULL));
    if (!hold)
    {
        DWORD dwError = GetLastError();
        QV_LOG(2, "RunInstall") << "Error: Can't hold the package copy against writing, error code: " << dwError;
    }
    return hold;
}

// With /S the folders that lead to the package copy are held against
// renaming from before the copy is made until the setup programs have run: each is opened sharing reading and writing but not deletion, so
// that the unpack folder or a folder above it cannot be moved away and
// another put at its name between two opens of the copy by name, before
// the written files are read again, or before the setup programs start from
// it. Files inside can still be
// made and deleted (a hold that only reads attributes would not count in
// the sharing checks of a rename). The drive's root is left alone (it
// cannot be renamed).
// Empty, logged, when a folder cannot be held.
std::vector<qv::KernelHandle> HoldCopyFolders()
{
    std::vector<qv::KernelHandle> holds;
    char szFull[MAX_PATH * 2];
    const DWORD dwLength = GetFullPathNameA(g_CommandLineArgs.szUnpackDir, sizeof szFull, szFull, NULL);
    DWORD dwError = dwLength == 0 ? GetLastError() : ERROR_SUCCESS;
    if (dwLength >= sizeof szFull)
        dwError = ERROR_FILENAME_EXCED_RANGE;
    std::string folder = dwError == ERROR_SUCCESS ? std::string(szFull, dwLength) : std::string();
    const auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
    // The root is not held: a drive ("C:", "\\?\C:") or a share
    // ("\\server\share", "\\?\UNC\server\share").
    const auto nextSeparator = [&](size_t from) {
        const size_t at = folder.find_first_of("\\/", from);
        return at == std::string::npos ? folder.size() : at;
    };
    size_t rootLength = folder.find(':') != std::string::npos ? folder.find(':') + 1 : 0;
    if (rootLength == 0 && folder.size() > 2 && isSeparator(folder[0]) && isSeparator(folder[1]))
    {
        const bool bLongUnc = folder.size() > 8 && _strnicmp(folder.c_str() + 2, "?\\UNC\\", 6) == 0;
        rootLength = nextSeparator(nextSeparator(bLongUnc ? 8 : 2) + 1);
    }
    // Each level below the root, the deepest first: "C:\a\b" holds "C:\a\b"
    // and "C:\a".
    for (;;)
    {
        while (folder.size() > rootLength && isSeparator(folder.back()))
            folder.pop_back();
        const size_t cut = folder.find_last_of("\\/");
        if (dwError != ERROR_SUCCESS || rootLength == 0 || folder.size() <= rootLength || cut == std::string::npos ||
            cut < rootLength)
            break;
        qv::KernelHandle hold(CreateFileA(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL));
        if (!hold)
            dwError = GetLastError();
        else
            holds.push_back(std::move(hold));
        folder.resize(cut);
    }
    if (dwError != ERROR_SUCCESS || holds.empty())
    {
        QV_LOG(2, "RunInstall") << "Error: Can't hold the folders of the package copy against renaming, error code: "
                                << (dwError != ERROR_SUCCESS ? dwError : ERROR_BAD_PATHNAME);
        holds.clear();
    }
    return holds;
}

// Restart settings of one run, filled by the install phase.
struct RebootSettings
{
    int nRebootExt;
    int nRebootTime;
    char szMessage[REBOOT_MESSAGE_SIZE];
};

// The installation flow (not hot-fix mode); nResultCode is not 0 when the
// unpack folder cannot be used.
int RunInstallationFlow(RebootSettings& reboot, int nResultCode)
{
    const CommandLineArgs& args = g_CommandLineArgs;
    bool bInstallPhaseRan = false;
    char szIniPath[PACKAGE_INI_PATH_SIZE] = {0};

    QV_LOG(4, "RunInstall") << "logon or non-logon installation mode";
    const bool bInProcessDialog = BeginUnpackPhase();

    if (args.bLogonScript && nResultCode == RESULT_OK)
        nResultCode = CheckQVMAPresenceAndAdminRights();
    // With /S the folders are held from before the copy is made: a folder
    // moved away while the copy is written could leave another package at
    // the copy's name.
    std::vector<qv::KernelHandle> folderHolds;
    if (nResultCode == RESULT_OK && args.bCheckSignature)
    {
        ProbeStep("hold folders");
        folderHolds = HoldCopyFolders();
        if (folderHolds.empty())
            nResultCode = UnpackFailed(NULL, 0);
    }
    if (nResultCode == RESULT_OK)
        nResultCode = CopyPackageToUnpackDir();
    const std::string head = std::string("VerifyFilesInManifest [ PacketName:'") + args.szPackagePath +
                             "', UnpackDir:'" + args.szUnpackDir;
    // The package is listed once; the checks before the extraction and the
    // extraction take that listing. A package that cannot be listed is left
    // to the extraction, which fails it with its own lines.
    PackageListing listing;
    bool bListed = false;
    if (nResultCode == RESULT_OK)
    {
        qv::KernelHandle hold;
        if (args.bCheckSignature)
        {
            ProbeStep("hold copy");
            hold = HoldPackageCopy();
            if (!hold)
                nResultCode = UnpackFailed(NULL, 0);
        }
        bListed = nResultCode == RESULT_OK &&
                  ListPackage(args.szPackagePath, args.szUnpackDir, args.bCheckSignature != 0, listing) != 0;
        if (bListed && args.bCheckSignature)
            nResultCode = CheckBeforeUnpacking(listing, head);
        // With /S each member listed in the manifest is written only once
        // its bytes match their digest (the manifest's signature holds).
        std::unique_ptr<MemberCheck> pCheck;
        if (bListed && args.bCheckSignature)
            pCheck = MakeManifestDigestCheck(args.szUnpackDir, listing.manifest.bytes);
        if (nResultCode == RESULT_OK)
            nResultCode = Unpack(NULL, bListed ? &listing : NULL, pCheck.get());
        hold.reset();
        DeletePackageFromUnpackDir();
        ProbeStep("written");
    }
    if (nResultCode == RESULT_OK && args.bCheckSignature)
    {
        if (g_szCopiedPackageName[0])
        {
            QV_LOG(4, "RunInstall") << head << "', CopiedPackageToUnpackDir:'" << g_szCopiedPackageName
                                    << "' ]";
        }
        if (!VerifyFilesInManifest(args.szUnpackDir, g_szCopiedPackageName[0] ? g_szCopiedPackageName : NULL,
                                   args.bAllowExtraFiles, args.bWipeUnwantedFiles))
        {
            QV_LOG(2, "RunInstall") << head << "' ] Failed";
            nResultCode = RESULT_JAR_CORRUPTED;
        }
        else if (!bListed || !IsCheckedManifest(args.szUnpackDir, listing.manifest.bytes))
        {
            // The files are checked against the manifest of the package
            // that was listed and checked before the writing, no other.
            QV_LOG(2, "RunInstall") << "Error: the unpack folder's manifest is not the one of the package checked "
                                       "before the writing";
            nResultCode = SignatureCheckFailed(false);
        }
        else
            // Every file the manifest lists is hashed again where it was
            // written: what the folder holds is what the setup programs get.
            nResultCode = CheckSignature(false);
    }
    if (nResultCode == RESULT_OK)
    {
        if (!FindPackageIni(szIniPath))
        {
            QV_LOG(2, "RunInstall") << "Error: Can't find file package.ini in the package";
            nResultCode = RESULT_NO_PACKAGE_INI;
        }
        else
            nResultCode = CreateSpyRegistryThread();
    }

    SetPhase(g_hPhaseInstallEvent);
    SetDialogState(bInProcessDialog, PROGRESS_STATE_INSTALL);
    if (nResultCode == RESULT_OK)
    {
        ProbeStep("install");
        InstallPhase(szIniPath, &nResultCode, &reboot.nRebootExt, &reboot.nRebootTime, reboot.szMessage,
                     REBOOT_MESSAGE_SIZE);
        bInstallPhaseRan = true;
    }

    folderHolds.clear();
    SetPhase(g_hPhaseCleanupEvent);
    if (!args.bQuiet)
    {
        SetDialogState(bInProcessDialog, PROGRESS_STATE_CLEANUP);
        Sleep(PHASE_PAUSE_MS);
    }
    if (!args.bLogonScript && nResultCode != SETUP_RESULT_CONTINUE_AFTER_REBOOT)
        DeleteSourcePackage();
    ReportResult(nResultCode);
    if (args.bCleanDir && !g_bSessionEnding)
        CleanUnpackDir();

    const int nRebootRequest = GetRebootRequest();
    QV_LOG(4, "RunInstall") << "Got reboot request: " << nRebootRequest;
    if (args.bStartQVMA && nRebootRequest == REBOOT_REQUEST_NONE && !g_bSessionEnding &&
        !StartQVMA(QVMA_START_TIMEOUT_MS))
    {
        QV_LOG(4, "RunInstall") << "Failed to restart QVMA in 60 secs.";
    }

    SetPhase(g_hPhaseInstallOkEvent);
    SetDialogState(bInProcessDialog, PROGRESS_STATE_DONE);
    if (!g_bSessionEnding)
        processRebootRequest(reboot.nRebootExt, reboot.nRebootTime, reboot.szMessage, &nResultCode,
                             "Logon mode", bInstallPhaseRan);
    return nResultCode;
}

// /E: copy, unpack and check; nothing reported, no phase events.
int RunExtractOnly()
{
    const CommandLineArgs& args = g_CommandLineArgs;
    int nResultCode = CopyPackageToUnpackDir();
    if (nResultCode == RESULT_OK)
    {
        nResultCode = Unpack("Failed to unpack package");
        if (!VerifyFilesInManifest(args.szUnpackDir, g_szCopiedPackageName, 0, args.bWipeUnwantedFiles))
        {
            QV_LOG(4, "RunInstall") << "Hot-fix extract only - failed to verify files in manifest";
            nResultCode = RESULT_JAR_CORRUPTED;
        }
    }
    if (nResultCode == RESULT_OK)
    {
        QV_LOG(4, "RunInstall") << "Unpack package operation is success";
        DeletePackageFromUnpackDir();
    }
    else
        EmptyDirectory(args.szUnpackDir);
    return nResultCode;
}

// /P /K /S: the file check and the signature check of an unpacked folder.
int RunCheckSignatureOnly()
{
    const CommandLineArgs& args = g_CommandLineArgs;
    if (!VerifyFilesInManifest(args.szUnpackDir, NULL, args.bAllowExtraFiles, args.bWipeUnwantedFiles))
    {
        QV_LOG(4, "RunInstall") << "Hot-fix check signature only - failed to verify files in manifest";
        return RESULT_JAR_CORRUPTED;
    }
    return CheckSignature(true);
}

// /P /O: the install phase on an unpacked folder.
int RunInstallOnly(RebootSettings& reboot)
{
    const CommandLineArgs& args = g_CommandLineArgs;
    int nResultCode = RESULT_OK;
    bool bInstallPhaseRan = false;
    char szIniPath[PACKAGE_INI_PATH_SIZE] = {0};

    const bool bInProcessDialog = BeginUnpackPhase();
    if (!FindPackageIni(szIniPath))
    {
        QV_LOG(2, "RunInstall") << "Error: Can't find file package.ini in the package";
        nResultCode = RESULT_NO_PACKAGE_INI;
    }
    SetPhase(g_hPhaseInstallEvent);
    SetDialogState(bInProcessDialog, PROGRESS_STATE_INSTALL);
    if (nResultCode == RESULT_OK)
    {
        CreateSpyRegistryThread();
        ProbeStep("install");
        InstallPhase(szIniPath, &nResultCode, &reboot.nRebootExt, &reboot.nRebootTime, reboot.szMessage,
                     REBOOT_MESSAGE_SIZE);
        bInstallPhaseRan = true;
    }
    SetPhase(g_hPhaseCleanupEvent);
    if (!args.bQuiet)
    {
        SetDialogState(bInProcessDialog, PROGRESS_STATE_CLEANUP);
        Sleep(PHASE_PAUSE_MS);
    }
    ReportResult(nResultCode);
    if (args.bCleanDir && !g_bSessionEnding)
        EmptyDirectory(args.szUnpackDir);

    const int nRebootRequest = GetRebootRequest();
    QV_LOG(4, "RunInstall") << "Got reboot request: " << nRebootRequest;
    if (args.bStartQVMA && nRebootRequest == REBOOT_REQUEST_NONE && !g_bSessionEnding &&
        !StartQVMA(QVMA_START_TIMEOUT_MS))
    {
        QV_LOG(4, "RunInstall") << "Failed to restart QVMA in 60 secs";
    }

    SetPhase(g_hPhaseInstallOkEvent);
    SetDialogState(bInProcessDialog, PROGRESS_STATE_DONE);
    processRebootRequest(reboot.nRebootExt, reboot.nRebootTime, reboot.szMessage, &nResultCode,
                         "Install Only", bInstallPhaseRan);
    return nResultCode;
}

int RunHotFixFlow(RebootSettings& reboot)
{
    QV_LOG(4, "RunInstall") << "Hot-fix installation mode";
    if (g_CommandLineArgs.bExtractOnly)
        return RunExtractOnly();
    if (g_CommandLineArgs.bCheckSignature)
        return RunCheckSignatureOnly();
    return RunInstallOnly(reboot);
}

// The end of every run, also after an exception: the GUI child is asked to
// close (and terminated when it does not), and, unless the session is
// ending, the hidden window is closed so that WinMain leaves its loop.
void CloseGUIAndWindow(HWND hInvisibleWnd)
{
    // No watch may start a child after this point.
    StopSpyRegistry();
    PROCESS_INFORMATION child = {};
    {
        GUIProcessLockGuard lock;
        child = g_GUIProcessInfo;
        g_GUIProcessInfo.hThread = NULL;
        g_GUIProcessInfo.hProcess = NULL;
    }
    DWORD dwExitCode = 0;
    if (child.hProcess && GetExitCodeProcess(child.hProcess, &dwExitCode) && dwExitCode == STILL_ACTIVE)
    {
        QV_LOG(4, "RunInstall") << "Signaling for GUI process to close";
        SetPhase(g_hGUICloseEvent);
        WaitForSingleObject(child.hProcess, GUI_CLOSE_WAIT_MS);
        if (GetExitCodeProcess(child.hProcess, &dwExitCode) && dwExitCode == STILL_ACTIVE)
        {
            QV_LOG(4, "RunInstall") << "Terminating GUI process by force";
            TerminateProcess(child.hProcess, 0xFFFFFFFF);
        }
        else
        {
            QV_LOG(4, "RunInstall") << "GUI process returned " << dwExitCode;
        }
    }
    if (child.hThread)
        CloseHandle(child.hThread);
    if (child.hProcess)
        CloseHandle(child.hProcess);
    if (!g_bSessionEnding && hInvisibleWnd)
        SendMessageA(hInvisibleWnd, WM_CLOSE, 0, 0);
}

bool IsSemaphoreHeld(const CProtectingSemaphore& semaphore)
{
    return semaphore.m_hSemaphore != NULL && semaphore.m_hSemaphore != INVALID_HANDLE_VALUE;
}

// Steps 2 to the end of one run, with the semaphore taken.
int RunWithSemaphore(HWND hInvisibleWnd, std::unique_ptr<CProtectingSemaphore>& semaphore)
{
    if (g_pfnInstallStepProbe)
        g_pfnInstallStepProbe("semaphore");
    // After a fault seen elsewhere before this wait, the crash's end takes
    // the unit: this thread waits for the process's end instead.
    if (!ClaimSemaphoreWait())
        StopIfFaulted();
    semaphore.reset(new CProtectingSemaphore(kInstallSemaphoreName));
    g_lSemaphoreWaitOver = 1;
    // A fault on another thread meanwhile: its end has the unit.
    StopIfFaulted();

    std::unique_ptr<RebootSettings> reboot(new RebootSettings());
    {
        GUIProcessLockGuard lock;
        g_GUIProcessInfo.hProcess = NULL;
        g_GUIProcessInfo.hThread = NULL;
        g_GUIProcessInfo.dwProcessId = static_cast<DWORD>(-1);
        g_GUIProcessInfo.dwThreadId = static_cast<DWORD>(-1);
    }
    ResetNamedEvents();

    // A folder left over, or one that another launcher filled, is emptied
    // only by the launcher that holds the semaphore; one that stays a link
    // is never unpacked into.
    int nResultCode = RESULT_OK;
    if (g_bUnpackDirExisted && !g_CommandLineArgs.bHotFix)
    {
        if (IsSemaphoreHeld(*semaphore))
        {
            QV_LOG(4, "RunInstall") << "Emptying the unpack directory left over [" << g_CommandLineArgs.szUnpackDir
                                    << "]";
            EmptyDirectory(g_CommandLineArgs.szUnpackDir);
        }
        else
        {
            QV_LOG(3, "RunInstall") << "The unpack directory is not emptied without the queue semaphore ["
                                    << g_CommandLineArgs.szUnpackDir << "]";
        }
        if (IsLink(GetFileAttributesA(g_CommandLineArgs.szUnpackDir)))
        {
            QV_LOG(2, "RunInstall") << "Error: The unpack directory [" << g_CommandLineArgs.szUnpackDir
                                    << "] is a link and could not be replaced";
            nResultCode = RESULT_TEMP_DIR_FAILED;
        }
    }

    // Result values of an earlier run go only once this launcher holds the
    // semaphore: before that they may be those of one that still runs.
    if (g_CommandLineArgs.bRegistryKey)
    {
        if (IsSemaphoreHeld(*semaphore))
            ClearRegistryResults();
        else
        {
            QV_LOG(3, "RunInstall") << "The earlier results are not cleared without the queue semaphore ["
                                    << g_CommandLineArgs.szRegistryKey << "]";
        }
    }

    CheckGUIState(TRUE);

    if (g_CommandLineArgs.bHotFix)
        nResultCode = RunHotFixFlow(*reboot);
    else
        nResultCode = RunInstallationFlow(*reboot, nResultCode);
    CloseGUIAndWindow(hInvisibleWnd);
    return nResultCode;
}

// One run on the install thread, for the fault guard.
struct InstallRun
{
    HWND hInvisibleWnd;
    std::unique_ptr<CProtectingSemaphore>* pSemaphore;
    int nResultCode;
};

void RunInstallBody(void* pRun)
{
    InstallRun& run = *static_cast<InstallRun*>(pRun);
    run.nResultCode = RunWithSemaphore(run.hInvisibleWnd, *run.pSemaphore);
}

// The logger's locks, when a fault sent this thread back past a log call.
void LeaveLoggerAfterFault()
{
    QvLumoLogging::LoggerWin::instance().leaveAfterFault();
}

// How a guarded step ended: normally, by a fault (with its report) or by
// another exception.
struct StepEnd
{
    enum { kNone, kFault, kOther } how;
    char szReport[4096];
};

// Runs a step under a guard of its own. Nothing is logged here: the log
// line may be what faulted.
void RunGuardedStep(void (*step)(void*), void* argument, StepEnd& end)
{
    end.how = StepEnd::kNone;
    try
    {
        RunWithFaultGuard(step, argument);
    }
    catch (const SE_Exception& e)
    {
        end.how = StepEnd::kFault;
        strncpy(end.szReport, e.report(), sizeof end.szReport - 1);
        end.szReport[sizeof end.szReport - 1] = '\0';
    }
    catch (...)
    {
        end.how = StepEnd::kOther;
    }
}

// The line of a step that did not end normally, under a guard of its own:
// a write that faults again loses the line, nothing else.
void LogStepEnd(StepEnd& end)
{
    if (end.how == StepEnd::kNone)
        return;
    StepEnd lost;
    RunGuardedStep(
        [](void* p) {
            const StepEnd& e = *static_cast<const StepEnd*>(p);
            if (e.how == StepEnd::kFault)
                QV_LOG(2, "RunInstall") << "RunInstall() Failed down with SE_Exception, " << e.szReport;
            else
                QV_LOG(2, "RunInstall") << "RunInstall() Failed down with Exception";
        },
        &end, lost);
}

// Runs a step under a guard of its own and logs how it ended when that was
// not normally: false when it faulted or threw.
bool RunGuarded(void (*step)(void*), void* argument)
{
    StepEnd end;
    RunGuardedStep(step, argument, end);
    LogStepEnd(end);
    return end.how == StepEnd::kNone;
}

// After a fault or an exception: the caller under /R gets the internal
// error's values, which stand as long as a run's own do before the
// semaphore goes; the GUI child and the hidden window are closed. Each step
// is guarded, and a step that fails again falls back to a plainer one.
void FinishAfterFault(HWND hInvisibleWnd)
{
    ReportCrashValues(RunGuarded);
    // Complete values stand their time, also when an exception cut it short.
    WaitOutResultsHold();
    if (!RunGuarded([](void* p) { CloseGUIAndWindow(static_cast<HWND>(p)); }, hInvisibleWnd))
    {
        // The child is ended by force; the main thread waits in its message
        // loop for the window to close.
        RunGuarded([](void*) {
            GUIProcessLockGuard lock;
            if (g_GUIProcessInfo.hProcess)
                TerminateProcess(g_GUIProcessInfo.hProcess, 0xFFFFFFFF);
        }, nullptr);
        PostMessageA(hInvisibleWnd, WM_CLOSE, 0, 0);
    }
}

// Gives the semaphore back; when that faults, its unit is released directly
// (a second release of the one unit fails harmlessly).
void ReleaseSemaphoreGuarded(std::unique_ptr<CProtectingSemaphore>& semaphore)
{
    WaitOutResultsHold();
    HANDLE hSemaphore = semaphore ? semaphore->m_hSemaphore : NULL;
    if (!RunGuarded([](void* p) { static_cast<std::unique_ptr<CProtectingSemaphore>*>(p)->reset(); }, &semaphore))
    {
        if (hSemaphore != NULL && hSemaphore != INVALID_HANDLE_VALUE)
            ReleaseSemaphore(hSemaphore, 1, NULL);
        semaphore.release();
    }
}

} // namespace

unsigned __stdcall RunInstall(void* pInvisibleWnd)
{
    HWND hInvisibleWnd = static_cast<HWND>(pInvisibleWnd);
    QV_LOG(4, "RunInstall") << "RunInstall(): hInvisibleWnd=" << static_cast<const void*>(hInvisibleWnd);
    SeTranslatorFunction previous = InstallSeTranslator();
    // Room that the system keeps for a stack overflow's dispatch and report.
    ULONG ulGuarantee = 64 * 1024;
    SetThreadStackGuarantee(&ulGuarantee);

    int nResultCode = RESULT_OK;
    std::unique_ptr<CProtectingSemaphore> semaphore;
    // Every fault of the run, wherever it happens, comes out of here.
    InstallRun run = {hInvisibleWnd, &semaphore, RESULT_OK};
    // The clean-up below and the registry-watch thread take them again.
    ReleaseOnFaultReturn(&g_GUIProcessLock);
    CallOnFaultReturn(LeaveLoggerAfterFault);
    if (RunGuarded(RunInstallBody, &run))
    {
        nResultCode = run.nResultCode;
    }
    else
    {
        nResultCode = RESULT_UNDEFINED_ERROR;
        // 99 is the launcher's own code, never a setup's to pass through.
        g_bPassSetupResult = false;
        FinishAfterFault(hInvisibleWnd);
    }
    ReleaseSemaphoreGuarded(semaphore);
    RestoreSeTranslator(previous);
    g_lInstallThreadReturned = 1;
    return static_cast<unsigned>(nResultCode);
}

int CreateUnpackDir()
{
    CommandLineArgs& args = g_CommandLineArgs;
    g_bUnpackDirExisted = false;
    DWORD dwError = ERROR_SUCCESS;
    bool bCreated = false;
    if (args.bHotFix && !args.bExtractOnly)
    {
        strcpy(args.szUnpackDir, args.szUnpackedPackageDir);
        bCreated = true;
    }
    else if (args.bHotFix)
    {
        strcpy(args.szUnpackDir, args.szDestinationDir);
        bCreated = CreateDirectoryA(args.szUnpackDir, NULL) || GetLastError() == ERROR_ALREADY_EXISTS;
        if (!bCreated)
            dwError = GetLastError();
    }
    else
    {
        // "IHTEMP" in the temporary folder, or in the Windows folder when
        // the temporary folder cannot be had or does not exist; the folder
        // is the launcher's own (UnpackFolder.h).
        for (int nFolder = 0; nFolder < 2 && !bCreated; ++nFolder)
        {
            const bool bWindowsFolder = nFolder == 1;
            if (!DefaultUnpackDirPath(args.szUnpackDir, sizeof args.szUnpackDir, bWindowsFolder))
            {
                dwError = ERROR_PATH_NOT_FOUND;
                continue;
            }
            const UnpackDirState state = PrepareUnpackDir(args.szUnpackDir);
            if (state != UnpackDirState::Failed)
            {
                g_bUnpackDirExisted = state == UnpackDirState::Existing;
                bCreated = true;
            }
            else
            {
                dwError = GetLastError();
                if (dwError != ERROR_PATH_NOT_FOUND)
                    break;
            }
        }
    }
    if (bCreated)
    {
        QV_LOG(4, "CreateUnpackDir") << "Unpack directory is created. Path is " << args.szUnpackDir;
    }
    else
    {
        QV_LOG(2, "CreateUnpackDir") << "Error: Can't create  unpack directory " << dwError;
    }
    return bCreated ? 1 : 0;
}

const char* GetCopiedPackageName()
{
    return g_szCopiedPackageName;
}

namespace
{
// The copy's file name: the package path's last component.
const char* PackageFileName()
{
    const char* pszPath = g_CommandLineArgs.szPackagePath;
    const char* pszSlash = strrchr(pszPath, '\\');
    return pszSlash ? pszSlash + 1 : pszPath;
}

// unpack folder + "\" + the package's file name; false when it does not fit.
bool PackageCopyPath(char* pszTarget, size_t nSize)
{
    const std::string target = std::string(g_CommandLineArgs.szUnpackDir) + "\\" + PackageFileName();
    if (target.size() >= nSize)
        return false;
    strcpy(pszTarget, target.c_str());
    return true;
}

void ClearReadOnly(const char* pszTarget, const char* pszFunction)
{
    DWORD dwAttributes = GetFileAttributesA(pszTarget);
    if (GetPathType(pszTarget) == 1 && dwAttributes != INVALID_FILE_ATTRIBUTES &&
        (dwAttributes & FILE_ATTRIBUTE_READONLY))
    {
        SetFileAttributesA(pszTarget, dwAttributes & ~FILE_ATTRIBUTE_READONLY);
        QV_LOG(4, pszFunction) << "Read only attribute removed from the package file '" << pszTarget << "'";
    }
}
} // namespace

int CopyPackageToUnpackDir()
{
    const CommandLineArgs& args = g_CommandLineArgs;
    QV_LOG(4, "CopyPackageToUnpackDir") << "CopyPackageToUnpackDir()";
    ProbeStep("copy");
    if (GetPathType(args.szUnpackDir) < 1)
    {
        QV_LOG(4, "CopyPackageToUnpackDir") << "UnpackDir [" << args.szUnpackDir
                                            << "] does not exist... Create it again...";
        CreateUnpackDir();
    }
    char szTarget[520];
    DWORD dwError = ERROR_SUCCESS;
    if (!PackageCopyPath(szTarget, sizeof szTarget))
    {
        QV_LOG(2, "CopyPackageToUnpackDir") << "Error: Can't copy the package to unpack dir ("
                                            << ERROR_FILENAME_EXCED_RANGE << ")";
        return RESULT_JAR_NOT_FOUND;
    }
    ClearReadOnly(szTarget, "CopyPackageToUnpackDir");
    if (!CopyFileA(args.szPackagePath, szTarget, FALSE))
    {
        dwError = GetLastError();
        QV_LOG(2, "CopyPackageToUnpackDir") << "Error: 1 Can't copy file [" << args.szPackagePath << "] to ["
                                            << szTarget << "], error code: " << dwError;
        if (dwError == ERROR_ALREADY_EXISTS || dwError == ERROR_FILE_EXISTS || dwError == ERROR_PATH_NOT_FOUND)
        {
            if (!DeleteFileA(szTarget))
            {
                DWORD dwDeleteError = GetLastError();
                QV_LOG(2, "CopyPackageToUnpackDir") << "Error: Can't delete file [" << szTarget
                                                    << "], error code: " << dwDeleteError;
            }
            if (CopyFileA(args.szPackagePath, szTarget, FALSE))
                dwError = ERROR_SUCCESS;
            else
            {
                dwError = GetLastError();
                QV_LOG(2, "CopyPackageToUnpackDir") << "Error: 2 Can't copy file [" << args.szPackagePath
                                                    << "] to [" << szTarget << "], error code: " << dwError;
            }
        }
    }
    if (dwError == ERROR_DISK_FULL)
    {
        QV_LOG(2, "CopyPackageToUnpackDir") << "Error: Can't copy the package to unpack dir (Disk full)";
        return RESULT_DISK_FULL;
    }
    if (dwError != ERROR_SUCCESS)
    {
        QV_LOG(2, "CopyPackageToUnpackDir") << "Error: Can't copy the package to unpack dir (" << dwError << ")";
        return RESULT_JAR_NOT_FOUND;
    }
    strcpy(g_szCopiedPackageName, PackageFileName());
    QV_LOG(4, "CopyPackageToUnpackDir") << "The package [" << g_szCopiedPackageName << "] was copied to unpack dir";
    return RESULT_OK;
}

void DeletePackageFromUnpackDir()
{
    StopIfFaulted();
    QV_LOG(4, "DeletePackageFromUnpackDir") << "DeletePackageFromUnpackDir()";
    char szTarget[520];
    if (!PackageCopyPath(szTarget, sizeof szTarget))
        return;
    ClearReadOnly(szTarget, "DeletePackageFromUnpackDir");
    if (DeleteFileA(szTarget))
    {
        QV_LOG(4, "DeletePackageFromUnpackDir") << "The package is deleted from unpack dir";
    }
    else
    {
        DWORD dwError = GetLastError();
        QV_LOG(4, "DeletePackageFromUnpackDir") << "Error: Can't delete the package from unpack dir (" << dwError
                                                << ")";
    }
}

namespace
{
bool IsDotEntry(const char* pszName)
{
    return strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0;
}

// Empties the current folder: its files and links first, then each real
// sub-folder, entered, emptied and removed.
void EmptyCurrentDirectory()
{
    WIN32_FIND_DATAA fd;
    HANDLE hFind = FindFirstFileA("*.*", &fd);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    do
    {
        const bool bFolder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!bFolder)
        {
            SetFileAttributesA(fd.cFileName, fd.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
            DeleteFileA(fd.cFileName);
        }
        else if (IsLink(fd.dwFileAttributes))
            RemoveDirectoryA(fd.cFileName);  // the link itself, never its target
    } while (FindNextFileA(hFind, &fd));
    FindClose(hFind);

    char szHere[MAX_PATH + 1];
    DWORD dwLength = GetCurrentDirectoryA(sizeof szHere, szHere);
    if (dwLength == 0 || dwLength >= sizeof szHere)
        return;
    hFind = FindFirstFileA("*.*", &fd);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    do
    {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IsDotEntry(fd.cFileName))
            continue;
        // Looked at again right before entering: a link is never entered.
        if (IsLink(GetFileAttributesA(fd.cFileName)))
        {
            RemoveDirectoryA(fd.cFileName);
            continue;
        }
        if (SetCurrentDirectoryA(fd.cFileName))
        {
            EmptyCurrentDirectory();
            SetCurrentDirectoryA(szHere);
        }
        RemoveDirectoryA(fd.cFileName);
    } while (FindNextFileA(hFind, &fd));
    FindClose(hFind);
}
} // namespace

void EmptyDirectory(const char* pszDir)
{
    StopIfFaulted();
    if (IsLink(GetFileAttributesA(pszDir)))
    {
        // Never emptied through a link: the link goes, a real folder comes.
        QV_LOG(3, "EmptyDirectory") << "The directory [" << pszDir << "] is a link; replacing it by a directory";
        if (!RemoveDirectoryA(pszDir))
            DeleteFileA(pszDir);
        CreateDirectoryA(pszDir, NULL);
        return;
    }
    char szSaved[MAX_PATH + 1];
    DWORD dwLength = GetCurrentDirectoryA(sizeof szSaved, szSaved);
    const bool bSaved = dwLength > 0 && dwLength < sizeof szSaved;
    if (SetCurrentDirectoryA(pszDir))
    {
        EmptyCurrentDirectory();
        if (bSaved)
            SetCurrentDirectoryA(szSaved);
    }
}

bool HasAdminRights()
{
    SC_HANDLE hManager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CREATE_SERVICE);
    if (!hManager)
        return false;
    CloseServiceHandle(hManager);
    return true;
}

bool IsQVMAAbsent()
{
    Win32Registry registry = LauncherRegistry();
    return !registry.keyExists(RegistryName(QVMA_SERVICE_KEY), KEY_READ, nullptr);
}

int CheckQVMAPresenceAndAdminRights()
{
    QV_LOG(4, "CheckQVMAPresenceAndAdminRights") << "CheckQVMAPresenceAndAdminRights()";
    if (!HasAdminRights())
    {
        QV_LOG(2, "CheckQVMAPresenceAndAdminRights") << "Error: Process hasn't admin rights";
        return RESULT_NO_ADMIN_RIGHTS;
    }
    if (g_CommandLineArgs.bForced || IsQVMAAbsent())
        return RESULT_OK;
    QV_LOG(2, "CheckQVMAPresenceAndAdminRights") << "Error: QVMA installed already";
    return RESULT_AGENT_INSTALLED;
}

bool StartQVMA(DWORD dwTimeOut)
{
    StopIfFaulted();
    QV_LOG(4, "StartQVMA") << "StartQVMA() timeOut: " << dwTimeOut;
    SC_HANDLE hManager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (!hManager)
    {
        DWORD dwError = GetLastError();
        QV_LOG(2, "StartQVMA") << "Error: Can't open SCManager: " << dwError;
        return false;
    }
    SC_HANDLE hService = OpenServiceA(hManager, QVMA_SERVICE_NAME, SERVICE_ALL_ACCESS);
    if (!hService)
    {
        DWORD dwError = GetLastError();
        QV_LOG(2, "StartQVMA") << "Error: Can't open QVMA service: " << dwError;
        CloseServiceHandle(hManager);
        return false;
    }
    SERVICE_STATUS status = {};
    bool bRunning = QueryServiceStatus(hService, &status) && status.dwCurrentState == SERVICE_RUNNING;
    if (bRunning)
    {
        QV_LOG(4, "StartQVMA") << "QVMA service already run";
    }
    else
    {
        StartServiceA(hService, 0, NULL);
        const bool bEndless = dwTimeOut == 0xFFFFFFFF;
        DWORD dwPolls = dwTimeOut / QVMA_POLL_MS + (dwTimeOut % QVMA_POLL_MS == 0 ? 1 : 0);
        for (DWORD i = 0; bEndless || i < dwPolls; ++i)
        {
            Sleep(QVMA_POLL_MS);
            bRunning = QueryServiceStatus(hService, &status) && status.dwCurrentState == SERVICE_RUNNING;
            if (bRunning)
                break;
        }
    }
    CloseServiceHandle(hService);
    CloseServiceHandle(hManager);
    return bRunning;
}
