// The unpack folder: its access list read back from a real folder, a folder
// made beforehand by someone else replaced, the owner and access-list
// decision over crafted security descriptors (Wine enforces no file access
// lists, so the decision is tested on its own), the path when the temporary
// folder cannot be used, and folders and files never written through links.
#include "PackageTestSupport.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

#include <qvtl/Handle.h>
#include <qvtl/Security.h>

#include "UnpackFolder.h"

using namespace packagetest;

namespace {

// The owner and access list of a folder as SDDL text, and whether the list
// is protected from inheritance.
struct FolderSecurity {
    // Stays empty when the folder cannot be opened or its descriptor cannot be turned into text.
    std::string sddl;
    bool bProtected = false;
    // Set once the descriptor was obtained, even if its conversion to text failed; tells an
    // unreadable folder from one with an unprotected list.
    bool bRead = false;
};

FolderSecurity readSecurity(const std::string& path) {
    FolderSecurity result;
    // READ_CONTROL is enough for owner and access list, and FILE_FLAG_BACKUP_SEMANTICS is what
    // lets CreateFile open a folder at all.
    HANDLE h = CreateFileA(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return result;
    // Owns the descriptor that GetSecurityInfo allocates. owner and dacl point into that memory
    // and must not be freed on their own.
    qv::LocalMemory sd;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, sd.receive()) == ERROR_SUCCESS) {
        LPSTR text = nullptr;
        if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
                sd.get(), SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
            result.sddl = text;
            LocalFree(text);
        }
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(sd.get(), &control, &revision);
        result.bProtected = (control & SE_DACL_PROTECTED) != 0;
        result.bRead = true;
    }
    CloseHandle(h);
    return result;
}

// False when the SDDL text does not parse, and also when something of that name already exists,
// since CreateDirectoryA does not replace it.
bool createWithSddl(const std::string& path, const std::string& sddl) {
    qv::security::SecurityDescriptor sd(sddl);
    return sd && CreateDirectoryA(path.c_str(), sd.attributes()) != FALSE;
}

// CREATE_ALWAYS empties an existing file of that name; the parent folder has to exist.
bool writeFile(const std::string& path, const std::string& text) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
    return true;
}

// True for folders as well as files, since both have attributes.
bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// --- The decision over owner and access list ------------------------------------

struct SecurityCase {
    const char* name;
    const char* sddl;  // "OWN" stands for the launcher's own account
    bool trusted;
};

// googletest finds this operator when it prints a parameter, so a failure shows the case's name
// and not the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const SecurityCase& c) { return os << c.name; }

class UnpackDirSecurity : public ::testing::TestWithParam<SecurityCase> {};

TEST_P(UnpackDirSecurity, OwnerAndWritersDecide) {
    const SecurityCase& c = GetParam();
    // A fixed stand-in for the launcher's account, so that the decision does
    // not depend on who runs the test.
    const std::string own = "S-1-5-21-1-2-3-1001";
    std::string sddl = c.sddl;
    // Replaces each "OWN", as one case holds two. "O:OWND:P" becomes "O:S-1-5-21-1-2-3-1001D:P".
    // The loop ends because the inserted SID does not contain "OWN" itself.
    for (size_t at; (at = sddl.find("OWN")) != std::string::npos;) sddl.replace(at, 3, own);
    const qv::security::SecurityDescriptor sd(sddl);
    ASSERT_NE(sd.get(), nullptr) << sddl;
    qv::LocalMemory ownSid;
    ASSERT_TRUE(ConvertStringSidToSidA(own.c_str(), ownSid.receive()));
    // Points into sd afterwards, and stays null for the case whose text has no "O:" part.
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted);
    EXPECT_EQ(IsUnpackDirSecurityTrusted(owner, sd.dacl(), ownSid.get()), c.trusted) << sddl;
}

// The refused cases with a user, another account or no owner grant access to SYSTEM alone, so the
// owner decides there. The later refused ones are owned by SYSTEM or Administrators, so an entry
// of the list decides. "WD" has two meanings by position: in the last field it is Everyone, in the
// rights field of UsersMayChangeTheList it is the right to change the list. An inherit-only entry
// is accepted for the creator owner but refused for Users.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackDirSecurity,
    ::testing::Values(
        SecurityCase{"LauncherMade", "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
        SecurityCase{"OwnAccountOwner", "O:OWND:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OWN)", true},
        SecurityCase{"AdministratorsOwnerUsersRead", "O:BAD:(A;OICI;FR;;;BU)(A;OICI;FA;;;SY)", true},
        SecurityCase{"DenyEntriesTakeOnly", "O:SYD:(D;;FA;;;WD)(A;;FA;;;SY)", true},
        SecurityCase{"CreatorOwnerInherited", "O:SYD:(A;OICIIO;FA;;;CO)(A;;FA;;;SY)", true},
        SecurityCase{"UserOwner", "O:BUD:P(A;OICI;FA;;;SY)", false},
        SecurityCase{"OtherUserOwner", "O:S-1-5-21-1-2-3-1002D:P(A;OICI;FA;;;SY)", false},
        SecurityCase{"NoOwner", "D:P(A;OICI;FA;;;SY)", false},
        SecurityCase{"EveryoneFull", "O:SYD:(A;OICI;FA;;;WD)", false},
        SecurityCase{"UsersMayAddFiles", "O:SYD:(A;;0x2;;;BU)(A;;FA;;;SY)", false},
        SecurityCase{"UsersMayAddFolders", "O:SYD:(A;;0x4;;;BU)(A;;FA;;;SY)", false},
        SecurityCase{"UsersMayChangeTheList", "O:SYD:(A;;WD;;;BU)(A;;FA;;;SY)", false},
        SecurityCase{"UsersMayDeleteChildren", "O:SYD:(A;;0x40;;;BU)(A;;FA;;;SY)", false},
        SecurityCase{"GenericWriteToUsers", "O:SYD:(A;;GW;;;BU)", false},
        SecurityCase{"WriteOnlyInheritedBelow", "O:SYD:(A;OICIIO;FW;;;BU)(A;;FA;;;SY)", false},
        SecurityCase{"AuthenticatedUsersModify", "O:BAD:(A;OICI;0x1301bf;;;AU)", false}));

// --- A real folder ------------------------------------------------------------------

class UnpackDirFolder : public ::testing::Test {
protected:
    // Must be declared before dir_, whose initialiser uses it; members are initialised in the
    // order of their declaration.
    ScratchFolder scratch_{L"unpackdir"};
    // Only the path is formed here; each test decides whether a folder, a file or nothing is there
    // beforehand.
    std::string dir_ = scratch_ / "IHTEMP";
};

// The access list given at creation (Wine keeps none on files, so it is
// taken where the folder is made), and the folder as the file system shows
// it afterwards.
std::string g_createdSddl;
bool g_createdProtected = false;

// Stands in for the folder creation and keeps its results in globals, as a plain function pointer
// carries no context. Both are cleared first, so a call without a descriptor leaves empty text and
// not that of an earlier call. Only the access list is converted, so the text starts with "D:" and
// holds no owner.
BOOL WINAPI recordingCreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES sa) {
    g_createdSddl.clear();
    g_createdProtected = false;
    if (sa && sa->lpSecurityDescriptor) {
        LPSTR text = nullptr;
        if (ConvertSecurityDescriptorToStringSecurityDescriptorA(sa->lpSecurityDescriptor, SDDL_REVISION_1,
                                                                 DACL_SECURITY_INFORMATION, &text, nullptr)) {
            g_createdSddl = text;
            LocalFree(text);
        }
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(sa->lpSecurityDescriptor, &control, &revision);
        g_createdProtected = (control & SE_DACL_PROTECTED) != 0;
    }
    // The real call comes last, so the error code it sets reaches the caller and is not
    // overwritten by the conversions above.
    return CreateDirectoryA(path, sa);
}

TEST_F(UnpackDirFolder, IsMadeWithAProtectedAccessList) {
    g_pfnCreateUnpackDirectoryA = recordingCreateDirectoryA;
    const UnpackDirState state = PrepareUnpackDir(dir_.c_str());
    // Put back before the first ASSERT, which would leave the test at once and keep the recording
    // function in place for later tests.
    g_pfnCreateUnpackDirectoryA = ::CreateDirectoryA;
    ASSERT_EQ(state, UnpackDirState::Created);
    const std::string own = OwnAccountSidText();
    ASSERT_FALSE(own.empty());
    EXPECT_TRUE(g_createdProtected);
    // Exactly SYSTEM, Administrators and the launcher's account, full
    // access, inherited by everything below; nothing from the parent.
    ASSERT_EQ(g_createdSddl.compare(0, 3, "D:P"), 0) << g_createdSddl;
    // Compared from the first parenthesis on, since further control flags may stand between "D:P"
    // and the entries.
    EXPECT_EQ(g_createdSddl.substr(g_createdSddl.find('(')),
              "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + own + ")");

    // Read back: whatever the file system keeps passes the launcher's own
    // check (no other account may write).
    const FolderSecurity security = readSecurity(dir_);
    ASSERT_TRUE(security.bRead);
    // The text is parsed again to get a descriptor whose owner and list can be handed to the
    // check.
    const qv::security::SecurityDescriptor sd(security.sddl);
    ASSERT_NE(sd.get(), nullptr) << security.sddl;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted);
    qv::LocalMemory ownSid;
    ASSERT_TRUE(ConvertStringSidToSidA(own.c_str(), ownSid.receive()));
    EXPECT_TRUE(IsUnpackDirSecurityTrusted(owner, sd.dacl(), ownSid.get())) << security.sddl;
    // A second call must accept what the first one made. If the launcher refused its own folder,
    // it would replace it at each start and report Created.
    EXPECT_EQ(PrepareUnpackDir(dir_.c_str()), UnpackDirState::Existing) << security.sddl;
}

// In Windows a null access list means no restriction at all, unlike an empty one, which grants
// nothing. The first call has SYSTEM as owner, so the missing list is the only ground for refusal;
// the second lacks the owner too.
TEST(UnpackDirSecurityNull, MissingAccessListGrantsEveryoneAndIsRefused) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &size));
    EXPECT_FALSE(IsUnpackDirSecurityTrusted(sid, nullptr, nullptr));
    EXPECT_FALSE(IsUnpackDirSecurityTrusted(nullptr, nullptr, nullptr));
}

TEST_F(UnpackDirFolder, OwnFolderIsKept) {
    ASSERT_EQ(PrepareUnpackDir(dir_.c_str()), UnpackDirState::Created);
    // A marker: if it is still there after the second call, the folder was neither replaced nor
    // emptied.
    ASSERT_TRUE(writeFile(dir_ + "\\left.txt", "left"));
    EXPECT_EQ(PrepareUnpackDir(dir_.c_str()), UnpackDirState::Existing);
    EXPECT_TRUE(exists(dir_ + "\\left.txt")) << "the install thread empties it under the semaphore";
}

struct ForeignCase {
    const char* name;
    const char* sddl;
};

std::ostream& operator<<(std::ostream& os, const ForeignCase& c) { return os << c.name; }

// Adds the parameter through WithParamInterface because UnpackDirFolder already derives from Test;
// TestWithParam would bring in a second Test base.
class ForeignFolder : public UnpackDirFolder, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignFolder, IsReplaced) {
    ASSERT_TRUE(createWithSddl(dir_, GetParam().sddl));
    // A first run serves as a probe. Where the file system drops the access list, the folder looks
    // like the launcher's own and is kept, so there is nothing to test.
    if (PrepareUnpackDir(dir_.c_str()) == UnpackDirState::Existing)
        GTEST_SKIP() << "this file system keeps no such access list: " << readSecurity(dir_).sddl;
    // The probe has replaced the foreign folder by a good one, so that one is removed and the
    // foreign one made again, this time with contents. RemoveDirectoryA suffices because the
    // folder is still empty.
    RemoveDirectoryA(dir_.c_str());
    ASSERT_TRUE(createWithSddl(dir_, GetParam().sddl));
    ASSERT_TRUE(CreateDirectoryA((dir_ + "\\planted").c_str(), nullptr));
    // A file inside a subfolder, so that the replacement has to clear a whole tree;
    // RemoveDirectoryA alone fails on a folder that is not empty.
    ASSERT_TRUE(writeFile(dir_ + "\\planted\\version.dll", "planted"));
    EXPECT_EQ(PrepareUnpackDir(dir_.c_str()), UnpackDirState::Created);
    EXPECT_FALSE(exists(dir_ + "\\planted")) << "nothing of the foreign folder stays";
    const FolderSecurity after = readSecurity(dir_);
    // Also guards the searches below: had the folder not been read, the text would be empty and
    // they would find nothing, but bProtected would be false.
    EXPECT_TRUE(after.bProtected) << after.sddl;
    // The closing parenthesis ties the match to the account at the end of an entry, so "WD" among
    // the rights would not count.
    EXPECT_EQ(after.sddl.find(";WD)"), std::string::npos) << after.sddl;
    EXPECT_EQ(after.sddl.find(";BU)"), std::string::npos) << after.sddl;
    EXPECT_EQ(after.sddl.find("O:BU"), std::string::npos) << after.sddl;
}

INSTANTIATE_TEST_SUITE_P(Cases, ForeignFolder,
                         ::testing::Values(ForeignCase{"EveryoneMayWrite", "D:P(A;OICI;FA;;;WD)"},
                                           ForeignCase{"UsersOwnIt", "O:BUD:P(A;OICI;FA;;;BU)"}));

TEST_F(UnpackDirFolder, FileOfThatNameIsReplaced) {
    ASSERT_TRUE(writeFile(dir_, "not a folder"));
    EXPECT_EQ(PrepareUnpackDir(dir_.c_str()), UnpackDirState::Created);
    const DWORD attributes = GetFileAttributesA(dir_.c_str());
    // The first test is needed because INVALID_FILE_ATTRIBUTES has every bit set, the directory
    // bit included.
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
}

TEST_F(UnpackDirFolder, MissingParentFailsWithPathNotFound) {
    // Two levels are missing here. The parent is not made along the way, and the reason must still
    // be in GetLastError when the call returns.
    const std::string deep = scratch_ / "missing\\IHTEMP";
    EXPECT_EQ(PrepareUnpackDir(deep.c_str()), UnpackDirState::Failed);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// --- The path when the temporary folder cannot be used --------------------------

const char* g_fakeTemp = nullptr;
// Kept apart from the text, so that a case can report a length that does not match it, as TooLong
// does.
DWORD g_fakeTempResult = 0;

// Copies the text only if it fits with its terminator, but returns the chosen number in any case,
// as GetTempPathA returns the needed size when the buffer is too small.
DWORD WINAPI fakeGetTempPathA(DWORD size, LPSTR buffer) {
    if (g_fakeTemp && strlen(g_fakeTemp) < size) strcpy(buffer, g_fakeTemp);
    return g_fakeTempResult;
}

struct TempPathCase {
    const char* name;
    const char* temp;
    DWORD result;
    bool windowsFolder;  // expected fallback
};

std::ostream& operator<<(std::ostream& os, const TempPathCase& c) { return os << c.name; }

class UnpackDirPath : public ::testing::TestWithParam<TempPathCase> {
protected:
    // Restores the real function even when an ASSERT has left the test early.
    void TearDown() override { g_pfnGetTempPathA = ::GetTempPathA; }
};

TEST_P(UnpackDirPath, IsAlwaysAFullPath) {
    const TempPathCase& c = GetParam();
    g_fakeTemp = c.temp;
    g_fakeTempResult = c.result;
    g_pfnGetTempPathA = fakeGetTempPathA;
    char windows[MAX_PATH];
    const UINT length = GetWindowsDirectoryA(windows, MAX_PATH);
    ASSERT_GT(length, 0u);
    // Starts with a known text, so a call that reports success without writing a path is noticed.
    char path[520] = "unset";
    ASSERT_TRUE(DefaultUnpackDirPath(path, sizeof path, false));
    // The temporary path ends in a backslash and the Windows folder normally does not, so only the
    // latter gets one: "C:\windows\temp\" gives "C:\windows\temp\IHTEMP".
    const std::string expected = c.windowsFolder ? std::string(windows) + "\\IHTEMP" : std::string(c.temp) + "IHTEMP";
    EXPECT_STRCASEEQ(path, expected.c_str());
    // With true as last argument the Windows folder is expected in all cases, also where the
    // temporary folder is usable.
    ASSERT_TRUE(DefaultUnpackDirPath(path, sizeof path, true));
    EXPECT_STRCASEEQ(path, (std::string(windows) + "\\IHTEMP").c_str());
}

// 16 is the length of "C:\windows\temp\" without terminator. 0 is how GetTempPathA reports
// failure, and a result above MAX_PATH means that the path did not fit. "C:temp\" names a drive
// but no root, so it would depend on that drive's current folder and counts as relative.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackDirPath,
    ::testing::Values(TempPathCase{"Usable", "C:\\windows\\temp\\", 16, false},
                      TempPathCase{"Fails", "", 0, true},
                      TempPathCase{"TooLong", "C:\\x\\", MAX_PATH + 10, true},
                      TempPathCase{"Relative", "temp\\", 5, true},
                      TempPathCase{"DriveRelative", "C:temp\\", 7, true}));

}  // namespace
