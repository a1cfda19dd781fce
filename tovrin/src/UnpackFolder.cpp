// The launcher's own unpack folder: made with a protected access list; a
// folder of that name that is a link, not a folder, foreign or writable by
// others is removed without following links and made again.
#include "UnpackFolder.h"

#include "InstallThread.h"

#include <qvlogging/LogStatement.h>
#include <qvtl/Handle.h>
#include <qvtl/Security.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <memory>
#include <new>

DWORD(WINAPI* g_pfnGetTempPathA)(DWORD, LPSTR) = ::GetTempPathA;
BOOL(WINAPI* g_pfnCreateUnpackDirectoryA)(LPCSTR, LPSECURITY_ATTRIBUTES) = ::CreateDirectoryA;

namespace {

// Rights that let someone add, change, delete or re-permit something in a
// folder (or, through an inherited entry, in what the launcher writes there).
const ACCESS_MASK kChangeRights = GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | WRITE_DAC | WRITE_OWNER |
                                  DELETE | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                  FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD;

// A well-known SID that cannot be built counts as no match, so a failure here can only make the
// checks stricter.
bool IsWellKnown(PSID pSid, WELL_KNOWN_SID_TYPE type) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD cbSid = sizeof sid;
    return CreateWellKnownSid(type, nullptr, sid, &cbSid) && EqualSid(pSid, sid);
}

// IsValidSid comes first because EqualSid is undefined for a malformed SID. pOwnSid may be null
// when the own account is unknown; then only LocalSystem and the Administrators match.
bool IsLauncherAccount(PSID pSid, PSID pOwnSid) {
    return IsValidSid(pSid) &&
           (IsWellKnown(pSid, WinLocalSystemSid) || IsWellKnown(pSid, WinBuiltinAdministratorsSid) ||
            (pOwnSid && IsValidSid(pOwnSid) && EqualSid(pSid, pOwnSid)));
}

// INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would pass
// for a link.
bool IsLinkAttributes(DWORD dwAttributes) {
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Creates the folder with the protected access list.
bool CreateProtectedDirectory(const char* pszPath) {
    qv::security::SecurityDescriptor sd(UnpackDirSddl(OwnAccountSidText()));
    // Without a descriptor nothing is created, since null security attributes would give the
    // folder the entries inherited from its parent.
    if (!sd) return false;
    return g_pfnCreateUnpackDirectoryA(pszPath, sd.attributes()) != FALSE;
}

}  // namespace

// The reason is written before each test, so whichever test returns false leaves the matching text
// behind. After a true result *ppszWhy still holds the text of the last test and means nothing.
bool IsLauncherFolder(const char* pszPath, bool bOthersMayNotWrite, const char** ppszWhy) {
    *ppszWhy = "is a link";
    if (IsLinkAttributes(GetFileAttributesA(pszPath))) return false;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, and
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all. The checks below use this one
    // handle, so they describe the same object even if the name changes hands meanwhile.
    const qv::KernelHandle file(CreateFileA(pszPath, READ_CONTROL,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                            nullptr));
    *ppszWhy = "cannot be opened";
    if (!file) return false;
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(file.get(), &info)) return false;
    *ppszWhy = "is a link";
    // Asked again on the opened object, because the name may have come to stand for a link after
    // the first look.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    *ppszWhy = "is not a folder";
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    PSID pOwner = nullptr;
    PACL pDacl = nullptr;
    // pOwner and pDacl point into this block, so it has to live until the last check has used
    // them.
    qv::LocalMemory sd;
    *ppszWhy = "has an access list that cannot be read";
    if (GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &pOwner,
                        nullptr, &pDacl, nullptr, sd.receive()) != ERROR_SUCCESS)
        return false;
    qv::LocalMemory own;
    const std::string ownSid = OwnAccountSidText();
    if (!ownSid.empty()) ConvertStringSidToSidA(ownSid.c_str(), own.receive());
    if (!bOthersMayNotWrite) {
        *ppszWhy = "belongs to another account";
        return pOwner && IsLauncherAccount(pOwner, own.get());
    }
    *ppszWhy = "belongs to another account or may be written by others";
    return IsUnpackDirSecurityTrusted(pOwner, pDacl, own.get());
}

namespace {

// Removes what stands at pszPath: a link itself (never what it points to),
// a file, or a folder with everything below it.
void RemoveWithoutFollowing(const char* pszPath) {
    const DWORD dwAttributes = GetFileAttributesA(pszPath);
    if (dwAttributes == INVALID_FILE_ATTRIBUTES) return;
    if (IsLinkAttributes(dwAttributes)) {
        // A link to a folder goes with RemoveDirectoryA, a link to a file with DeleteFileA; trying
        // both spares finding out which kind it is.
        if (!RemoveDirectoryA(pszPath)) DeleteFileA(pszPath);
        return;
    }
    if (!(dwAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // DeleteFileA refuses a read-only file, so that attribute is cleared first.
        SetFileAttributesA(pszPath, dwAttributes & ~FILE_ATTRIBUTE_READONLY);
        DeleteFileA(pszPath);
        return;
    }
    // RemoveDirectoryA takes only an empty folder. No failure is reported from here;
    // PrepareUnpackDir notices it when creating the folder again fails.
    EmptyDirectory(pszPath);
    RemoveDirectoryA(pszPath);
}

}  // namespace

std::string OwnAccountSidText() {
    std::string sid;
    qv::KernelHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) return sid;
    DWORD dwSize = 0;
    // This call is expected to fail and only delivers the needed size. If the size stays 0, the
    // one-byte buffer makes the second call fail and the result is empty.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &dwSize);
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[dwSize ? dwSize : 1]);
    LPSTR pszSid = nullptr;
    if (buffer && GetTokenInformation(token.get(), TokenUser, buffer.get(), dwSize, &dwSize) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &pszSid)) {
        const qv::LocalMemory text(pszSid);
        sid = pszSid;
    }
    return sid;
}

std::string UnpackDirSddl(const std::string& ownSid) {
    std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    // These two SIDs are the accounts already named as SY and BA, so they get no second entry. An
    // own SID of S-1-5-21-1-2-3-1001 adds "(A;OICI;FA;;;S-1-5-21-1-2-3-1001)".
    if (!ownSid.empty() && ownSid != "S-1-5-18" && ownSid != "S-1-5-32-544")
        sddl += "(A;OICI;FA;;;" + ownSid + ")";
    return sddl;
}

bool IsUnpackDirSecurityTrusted(PSID pOwner, PACL pDacl, PSID pOwnSid) {
    if (!pOwner || !IsLauncherAccount(pOwner, pOwnSid)) return false;
    if (!pDacl) return false;
    // Entries are judged one by one, so an allow entry counts even when an earlier deny entry
    // would cancel it. A list without entries passes, as it grants nobody anything.
    for (DWORD i = 0; i < pDacl->AceCount; ++i) {
        void* pAce = nullptr;
        if (!GetAce(pDacl, i, &pAce)) return false;
        const ACE_HEADER* pHeader = static_cast<const ACE_HEADER*>(pAce);
        switch (pHeader->AceType) {
        case ACCESS_DENIED_ACE_TYPE:
        case ACCESS_DENIED_OBJECT_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
            continue;  // takes rights away only
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
            // The callback form starts with the same header, mask and SID, so one cast serves
            // both; its condition is not evaluated and the grant counts in full.
            const ACCESS_ALLOWED_ACE* pAllowed = static_cast<const ACCESS_ALLOWED_ACE*>(pAce);
            PSID pSid = const_cast<DWORD*>(&pAllowed->SidStart);
            // Read and execute for Users (0x1200A9) shares no bit with kChangeRights and passes;
            // with FILE_APPEND_DATA added (0x1200AD) the folder is refused. CREATOR OWNER is only
            // a placeholder that inheritance replaces with the account creating an item.
            if ((pAllowed->Mask & kChangeRights) && !IsLauncherAccount(pSid, pOwnSid) &&
                !IsWellKnown(pSid, WinCreatorOwnerSid))
                return false;
            continue;
        }
        default:
            return false;  // an entry the check does not read grants too much
        }
    }
    return true;
}

bool DefaultUnpackDirPath(char* pszPath, size_t nSize, bool bWindowsFolder) {
    char szFolder[MAX_PATH + 1] = {0};
    DWORD dwLength = 0;
    if (!bWindowsFolder) {
        dwLength = g_pfnGetTempPathA(sizeof szFolder, szFolder);
        // Only a full path counts: "C:\..." or "\\server\...".
        const bool bFull = dwLength >= 3 && ((szFolder[1] == ':' && (szFolder[2] == '\\' || szFolder[2] == '/')) ||
                                             (szFolder[0] == '\\' && szFolder[1] == '\\'));
        // A length of 0 sends control to the Windows folder below, just as bWindowsFolder does.
        // GetTempPathA returns the needed size when the buffer is too small, hence the upper
        // bound. "C:tmp" is dropped too, because its third character is no slash.
        if (dwLength == 0 || dwLength >= sizeof szFolder || !bFull) dwLength = 0;
    }
    if (dwLength == 0) {
        dwLength = GetWindowsDirectoryA(szFolder, MAX_PATH);
        if (dwLength == 0 || dwLength >= MAX_PATH) return false;
    }
    std::string path(szFolder, dwLength);
    // "C:\Temp\" is used as it is, while "C:\Windows" first gets a separator.
    if (path.back() != '\\' && path.back() != '/') path += '\\';
    path += UNPACK_DIR_NAME;
    // size() leaves out the terminator, so equality with nSize is already too long for the strcpy.
    if (path.size() >= nSize || path.size() >= MAX_PATH) return false;
    strcpy(pszPath, path.c_str());
    return true;
}

UnpackDirState PrepareUnpackDir(const char* pszPath) {
    if (CreateProtectedDirectory(pszPath)) return UnpackDirState::Created;
    DWORD dwError = GetLastError();
    if (dwError != ERROR_ALREADY_EXISTS) return UnpackDirState::Failed;
    const char* pszWhy = "";
    if (IsLauncherFolder(pszPath, true, &pszWhy)) {
        // The checks in between may have changed the last error, so the caller gets the reason for
        // Existing again.
        SetLastError(ERROR_ALREADY_EXISTS);
        return UnpackDirState::Existing;
    }
    QV_LOG(3, "CreateUnpackDir") << "The directory [" << pszPath << "] " << pszWhy << "; replacing it";
    RemoveWithoutFollowing(pszPath);
    if (CreateProtectedDirectory(pszPath)) return UnpackDirState::Created;
    // Saved before logging, which may overwrite the last error, and put back for the caller
    // afterwards.
    dwError = GetLastError();
    QV_LOG(2, "CreateUnpackDir") << "Error: The directory [" << pszPath << "] could not be replaced, error "
                                 << dwError;
    SetLastError(dwError);
    return UnpackDirState::Failed;
}
