/*
 * Compares getKnownFolderPath with the shell's own answers and then bends the registry to reach
 * its special cases. Without a SID the lookup uses the current user's settings and can fall back
 * to the shell; with a SID it depends on that user's loaded hive and gives an empty string when a
 * per-user value cannot be read. Several tests change real values under HKEY_LOCAL_MACHINE and
 * HKEY_CURRENT_USER, so they need write access and must not run side by side. SavedValue and
 * OtherProfile undo these changes in their destructors, also when an ASSERT leaves a test early.
 */
#include <qvtl/KnownFolders.h>
#include <qvtl/Win32Registry.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>
#include <shlobj.h>

#include <string>

namespace {

using qv::folders::getKnownFolderPath;

// Relative to a user's hive, whereas the two keys after it are read under HKEY_LOCAL_MACHINE.
const wchar_t kShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
const wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
const wchar_t kProfileList[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// A user whose hive is not loaded.
const wchar_t kOtherSid[] = L"S-1-5-21-1111-2222-3333-1001";

// Gives an empty string when the shell has no path. Tests assert that the result is not empty
// before comparing, as two empty strings would otherwise agree.
std::wstring shellPath(int csidl)
{
    wchar_t buffer[MAX_PATH] = {};
    return SHGetFolderPathW(nullptr, csidl, nullptr, 0, buffer) == S_OK ? buffer : L"";
}

std::wstring env(const wchar_t* name)
{
    wchar_t buffer[4096] = {};
    DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
    // The returned length excludes the terminator, and a variable that is not set gives 0 and so
    // an empty string.
    return std::wstring(buffer, n);
}

std::wstring expand(const std::wstring& text)
{
    wchar_t buffer[4096] = {};
    ExpandEnvironmentStringsW(text.c_str(), buffer, 4096);
    return buffer;
}

std::wstring currentUserSid()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    // Holds the TOKEN_USER structure and the SID its pointer refers to, so the SID has to be
    // converted while this buffer exists.
    BYTE buffer[256];
    DWORD size = 0;
    std::wstring result;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
            // Copied before LocalFree releases the text that the conversion allocated.
            result = text;
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return result;
}

// Saves a value and puts it back (or removes it) at the end of a test.
class SavedValue {
public:
    // Must be constructed before the test touches the value, since the state found here is what
    // the destructor restores.
    SavedValue(HKEY root, const std::wstring& key, const std::wstring& name)
        : m_root(root), m_key(key), m_name(name)
    {
        Win32Registry reg;
        reg.setRoot(root);
        // Raw bytes and type are kept, so an expandable string comes back as one and not as a
        // plain string.
        m_had = reg.readValue(key, name, m_data, m_type);
    }
    ~SavedValue()
    {
        HKEY k = nullptr;
        if (RegOpenKeyExW(m_root, m_key.c_str(), 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS)
            return;
        // A value that did not exist before is deleted instead of being written back empty.
        if (m_had)
            RegSetValueExW(k, m_name.c_str(), 0, m_type, m_data.data(), static_cast<DWORD>(m_data.size()));
        else
            RegDeleteValueW(k, m_name.c_str());
        RegCloseKey(k);
    }
    // Not copyable: a second object would restore the same value again, possibly over a later
    // change.
    SavedValue(const SavedValue&) = delete;
    SavedValue& operator=(const SavedValue&) = delete;

private:
    HKEY m_root;
    std::wstring m_key, m_name;
    std::vector<BYTE> m_data;
    DWORD m_type = 0;
    bool m_had = false;
};

// A profile on record for kOtherSid, whose hive is not loaded.
class OtherProfile {
public:
    // The key is created first, because the value is written into it. The path is stored as given,
    // with any %variables% still in it.
    explicit OtherProfile(const std::wstring& profilePath)
    {
        m_reg.createKey(kProfileList, kOtherSid);
        m_reg.writeString(std::wstring(kProfileList) + L"\\" + kOtherSid, L"ProfileImagePath", profilePath);
    }
    // Removes the whole key, so the invented user leaves no entry in the profile list.
    ~OtherProfile() { m_reg.deleteTree(kProfileList, kOtherSid); }

private:
    Win32Registry m_reg;
};

// Pairs an id of getKnownFolderPath with the shell's CSIDL for the same folder.
struct FolderCase {
    int id;
    int csidl;
};

class KnownFolderMatchesShell : public ::testing::TestWithParam<FolderCase> {};

// With the registry in its normal state every folder agrees with the shell.
TEST_P(KnownFolderMatchesShell, CurrentUser)
{
    const auto& c = GetParam();
    const std::wstring expected = shellPath(c.csidl);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, getKnownFolderPath(c.id)) << c.id;
    // An empty SID means the same as none: the current user.
    EXPECT_EQ(expected, getKnownFolderPath(c.id, L"")) << c.id;
}

// Id 7 is absent because it has no folder, which IdsWithoutFolderAreEmpty checks.
INSTANTIATE_TEST_SUITE_P(Ids, KnownFolderMatchesShell,
                         ::testing::Values(FolderCase{0, CSIDL_COMMON_APPDATA},
                                           FolderCase{1, CSIDL_COMMON_DESKTOPDIRECTORY},
                                           FolderCase{2, CSIDL_COMMON_STARTMENU},
                                           FolderCase{3, CSIDL_COMMON_PROGRAMS},
                                           FolderCase{4, CSIDL_COMMON_STARTUP},
                                           FolderCase{6, CSIDL_PROGRAM_FILESX86},
                                           FolderCase{8, CSIDL_APPDATA}, FolderCase{9, CSIDL_LOCAL_APPDATA},
                                           FolderCase{10, CSIDL_DESKTOPDIRECTORY},
                                           FolderCase{11, CSIDL_PERSONAL}, FolderCase{12, CSIDL_MYPICTURES},
                                           FolderCase{13, CSIDL_MYMUSIC}, FolderCase{14, CSIDL_MYVIDEO},
                                           FolderCase{15, CSIDL_FAVORITES}, FolderCase{16, CSIDL_STARTMENU},
                                           FolderCase{17, CSIDL_PROGRAMS}, FolderCase{18, CSIDL_STARTUP},
                                           FolderCase{19, CSIDL_INTERNET_CACHE},
                                           FolderCase{20, CSIDL_PROFILE}));

TEST(KnownFolders, ProgramFilesInThe32BitView)
{
    if (sizeof(void*) == 8)
        GTEST_SKIP() << "\"Program Files (x86)\" from a default-view read: only a 32-bit process on 64-bit Windows "
                        "has it";
    // No root is set here, and the tests rely on HKEY_LOCAL_MACHINE being the default. In a 32-bit
    // process on 64-bit Windows this read is redirected, so ProgramFilesDir already names the x86
    // folder.
    Win32Registry reg;
    std::wstring pf;
    ASSERT_TRUE(reg.readString(kCurrentVersion, L"ProgramFilesDir", pf));
    EXPECT_EQ(pf, getKnownFolderPath(qv::folders::ProgramFiles));
    EXPECT_EQ(L"C:\\Program Files (x86)", getKnownFolderPath(qv::folders::ProgramFilesX86));
}

TEST(KnownFolders, ProgramFilesX86FallsBackToProgramFilesDir)
{
    // Both values are saved before either is altered.
    SavedValue x86(HKEY_LOCAL_MACHINE, kCurrentVersion, L"ProgramFilesDir (x86)");
    SavedValue pf(HKEY_LOCAL_MACHINE, kCurrentVersion, L"ProgramFilesDir");
    Win32Registry reg;
    ASSERT_TRUE(reg.deleteValue(kCurrentVersion, L"ProgramFilesDir (x86)"));
    // An invented path, so the result can have come from nowhere but this value.
    ASSERT_TRUE(reg.writeString(kCurrentVersion, L"ProgramFilesDir", std::wstring(L"D:\\Only Programs")));
    EXPECT_EQ(L"D:\\Only Programs", getKnownFolderPath(qv::folders::ProgramFilesX86));
}

TEST(KnownFolders, IdsWithoutFolderAreEmpty)
{
    // Includes numbers outside the range of ids, which the int parameter lets through; they yield
    // an empty string, not an error.
    for (int id : {7, 21, 22, 100, -1}) {
        EXPECT_EQ(L"", getKnownFolderPath(id)) << id;
        EXPECT_EQ(L"", getKnownFolderPath(id, currentUserSid())) << id;
    }
}

TEST(KnownFolders, UserProfile)
{
    // Two sources for one folder: without a SID the process environment, with a SID the profile
    // list entry, which may contain variables and is expanded for the comparison.
    EXPECT_EQ(env(L"USERPROFILE"), getKnownFolderPath(qv::folders::UserProfile));
    const std::wstring sid = currentUserSid();
    Win32Registry reg;
    std::wstring profile;
    ASSERT_TRUE(reg.readString(std::wstring(kProfileList) + L"\\" + sid, L"ProfileImagePath", profile));
    EXPECT_EQ(expand(profile), getKnownFolderPath(qv::folders::UserProfile, sid));
}

TEST(KnownFolders, SidOfCurrentUserReadsItsHive)
{
    const std::wstring sid = currentUserSid();
    ASSERT_FALSE(sid.empty());
    EXPECT_EQ(shellPath(CSIDL_APPDATA), getKnownFolderPath(qv::folders::AppData, sid));
    EXPECT_EQ(shellPath(CSIDL_PERSONAL), getKnownFolderPath(qv::folders::Personal, sid));
    // Machine-wide ids ignore the SID.
    EXPECT_EQ(shellPath(CSIDL_COMMON_APPDATA), getKnownFolderPath(qv::folders::CommonAppData, sid));
}

TEST(KnownFolders, UnloadedHiveGivesEmptyWithoutAskingTheShell)
{
    // Even with a profile on record the per-user values cannot be read.
    OtherProfile profile(L"C:\\users\\other");
    // The folder value lives in the unloaded hive and is out of reach, while the profile path is
    // found in the machine-wide profile list.
    EXPECT_EQ(L"", getKnownFolderPath(qv::folders::LocalAppData, kOtherSid));
    EXPECT_EQ(L"C:\\users\\other", getKnownFolderPath(qv::folders::UserProfile, kOtherSid));
}

TEST(KnownFolders, MissingValueFallsBackToTheShellForTheCurrentUserOnly)
{
    const std::wstring expected = shellPath(CSIDL_LOCAL_APPDATA);
    ASSERT_FALSE(expected.empty());
    SavedValue keep(HKEY_CURRENT_USER, kShellFolders, L"Local AppData");
    Win32Registry user;
    user.setRoot(HKEY_CURRENT_USER);
    ASSERT_TRUE(user.deleteValue(kShellFolders, L"Local AppData"));
    // With the value gone, the shell supplies the path.
    EXPECT_EQ(expected, getKnownFolderPath(qv::folders::LocalAppData));

    const std::wstring sid = currentUserSid();
    // Deleted again in case the shell call has written the value back, which would hide the case
    // under test. The result is not checked because the value may well be absent already.
    user.deleteValue(kShellFolders, L"Local AppData");
    // Naming a SID rules out the shell fallback, even when it is the current user's own.
    EXPECT_EQ(L"", getKnownFolderPath(qv::folders::LocalAppData, sid));
}

TEST(KnownFolders, ValueWithProfileReferenceUsesThatUsersProfile)
{
    // The current user's hive, with a profile folder on record that differs
    // from this process's %USERPROFILE%.
    const std::wstring sid = currentUserSid();
    const std::wstring profileKey = std::wstring(kProfileList) + L"\\" + sid;
    SavedValue profile(HKEY_LOCAL_MACHINE, profileKey, L"ProfileImagePath");
    SavedValue favorites(HKEY_CURRENT_USER, kShellFolders, L"Favorites");
    Win32Registry reg;
    // Has to differ from the real profile folder, otherwise the two results below could not be
    // told apart.
    ASSERT_TRUE(reg.writeString(profileKey, L"ProfileImagePath", std::wstring(L"%SystemDrive%\\users\\else")));
    Win32Registry user;
    user.setRoot(HKEY_CURRENT_USER);
    ASSERT_TRUE(user.writeString(kShellFolders, L"Favorites", std::wstring(L"%USERPROFILE%\\Favorites")));

    EXPECT_EQ(env(L"SystemDrive") + L"\\users\\else\\Favorites", getKnownFolderPath(qv::folders::Favorites, sid));
    EXPECT_EQ(env(L"USERPROFILE") + L"\\Favorites", getKnownFolderPath(qv::folders::Favorites));
}

TEST(ExpandUserProfile, ReplacesOrClears)
{
    OtherProfile profile(L"%SystemDrive%\\users\\other");

    // Two references in the exact spelling and one in lower case: both of the former are replaced
    // and the last stays. %SystemDrive% from the stored profile also survives, so expanding it is
    // left to the caller.
    std::wstring path = L"%USERPROFILE%\\a;%USERPROFILE%\\b;%userprofile%";
    qv::folders::expandUserProfile(path, kOtherSid);
    EXPECT_EQ(L"%SystemDrive%\\users\\other\\a;%SystemDrive%\\users\\other\\b;%userprofile%", path);

    path = L"%USERPROFILE%\\x";
    // No profile is on record for this SID, so the whole path is cleared and not left pointing
    // into somebody else's profile.
    qv::folders::expandUserProfile(path, L"S-1-5-21-9-9-9-9");
    EXPECT_EQ(L"", path);
}

}  // namespace
