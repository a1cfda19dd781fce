// Log files: folder layout, access lists, settings, rotation, the file mutex.
#include "TestSupport.h"

#include <qvlogging/FileContext.h>
#include <qvlogging/Logger.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

using namespace QvLumoLogging;
using namespace logtest;

namespace {

class FakeToken : public ProcessToken {
public:
    FakeToken(bool admin, bool low) : admin_(admin), low_(low) {}
    bool isAdministrator() override { return admin_; }
    bool isLowIntegrity() override { return low_; }
    // The real account: the folders this process makes are its own.
    std::wstring userSid() override { return ProcessToken().userSid(); }

private:
    bool admin_, low_;
};

std::unique_ptr<FileContext> makeContext(const std::wstring& ns, const std::wstring& component,
                                         const std::wstring& file, std::uint32_t flags = 0,
                                         bool admin = true, bool low = false,
                                         FileSystem::Path* path = nullptr) {
    return std::unique_ptr<FileContext>(new FileContext(path ? path : new FileSystem::Path(), ns,
                                                        component, file, 4, flags,
                                                        new FakeToken(admin, low)));
}

std::wstring root() {
    return LogRootEnvironment::root();
}

std::wstring dacl(const std::wstring& path, SE_OBJECT_TYPE type = SE_FILE_OBJECT) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), type, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return L"(unreadable)";
    wchar_t* text = nullptr;
    std::wstring result;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
        result = text;
        LocalFree(text);
    }
    LocalFree(sd);
    return result;
}

const ::testing::Environment* const kRoot =
    ::testing::AddGlobalTestEnvironment(new LogRootEnvironment());

}  // namespace

// --- folder layout ---------------------------------------------------------

struct LayoutCase {
    const wchar_t* ns;
    const wchar_t* middle;  // between the root and the component
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, PathFollowsNamespace) {
    const std::wstring component = uniqueName(L"layout");
    auto context = makeContext(GetParam().ns, component, L"app");
    ASSERT_TRUE(context->reload());
    const std::wstring dir = root() + GetParam().middle + component;
    EXPECT_EQ(context->logFilePath(), dir + L"\\app");
    EXPECT_EQ(context->numberedPath(0), dir + L"\\app.log");
    EXPECT_EQ(context->numberedPath(2), dir + L"\\app.2.log");
    EXPECT_TRUE(exists(dir));
    context->write("x\r\n");
    EXPECT_EQ(readFile(dir + L"\\app.log"), "x\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Namespaces, Layout,
    ::testing::Values(LayoutCase{L"", L"\\Quovex\\Log\\"},
                      LayoutCase{L"default", L"\\Quovex\\Log\\"},
                      LayoutCase{L"tq_default", L"\\Quovex\\Log\\"},
                      LayoutCase{L"wmk_default", L"\\Quovex\\Log\\"},
                      LayoutCase{L"Default", L"\\Quovex\\NS\\Default\\Log\\"},
                      LayoutCase{L"acme", L"\\Quovex\\NS\\acme\\Log\\"}));

TEST(Layout, PerUserFileAppendsSidForAdministrators) {
    auto admin = makeContext(L"", L"peruser", L"app", PerUserFile);
    ASSERT_TRUE(admin->reload());
    const std::wstring sid = ProcessToken().userSid();
    ASSERT_EQ(sid.substr(0, 6), L"S-1-5-");
    EXPECT_EQ(admin->logFilePath(), root() + L"\\Quovex\\Log\\peruser\\app." + sid);
}

TEST(Layout, ResetToolDefaultsToRootPathThenCommonAppData) {
    auto context = makeContext(L"", L"ZEP", L"ZEP");
    ASSERT_TRUE(context->reload());
    EXPECT_EQ(context->numberedPath(0), root() + L"\\Quovex\\Log\\ZEP\\ZEP.log");

    RegistryValue rootPath(HKEY_LOCAL_MACHINE, settingsKey(), L"RootPath");
    rootPath.remove();
    const std::wstring common = readRegistryText(
        HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
        L"Common AppData", 0);
    ASSERT_FALSE(common.empty());
    auto fallback = makeContext(L"", L"ZEP", L"ZEP");
    ASSERT_TRUE(fallback->reload());
    EXPECT_EQ(fallback->numberedPath(0), common + L"\\Quovex\\Log\\ZEP\\ZEP.log");
}

TEST(Layout, ComponentWithSlashGetsEveryFolderLevel) {
    const std::wstring outer = uniqueName(L"Pellacor");
    auto context = makeContext(L"", outer + L"/tovrin", L"tovrin_1");
    ASSERT_TRUE(context->reload());
    EXPECT_EQ(context->logFilePath(), root() + L"\\Quovex\\Log\\" + outer + L"/tovrin\\tovrin_1");
    EXPECT_TRUE(exists(root() + L"\\Quovex\\Log\\" + outer + L"\\tovrin"));
    // The name follows the path as the system resolves it, so that writers
    // spelling it with '\\' or '/' derive the same mutex.
    std::wstring expected = L"Global\\QvLumoLogging_" + root() + L"\\Quovex\\Log\\" + outer +
                            L"\\tovrin\\tovrin_1";
    for (std::size_t i = std::wstring(L"Global\\").size(); i < expected.size(); ++i)
        if (expected[i] == L'\\')
            expected[i] = L'_';
    EXPECT_EQ(context->mutexName(false), expected);
    context->write("line\r\n");
    EXPECT_EQ(readFile(root() + L"\\Quovex\\Log\\" + outer + L"\\tovrin\\tovrin_1.log"),
              "line\r\n");
}

// --- process kinds -----------------------------------------------------------

TEST(ProcessKind, OrdinaryUserUsesCurrentUserRootAndDefaultSecurity) {
    const std::wstring userRoot = root() + L"\\user";
    CreateDirectoryW(userRoot.c_str(), nullptr);
    RegistryValue value(HKEY_CURRENT_USER, settingsKey(), L"RootPath");
    value.setText(userRoot);
    auto context = makeContext(L"", L"user", L"app", 0, false, false);
    ASSERT_TRUE(context->reload());
    EXPECT_EQ(context->logFilePath(), userRoot + L"\\Quovex\\Log\\user\\app");
    EXPECT_FALSE(context->isAdministrator());
    EXPECT_EQ(context->mutexName(false).rfind(L"Global\\QvLumoLogging_", 0), 0u);
    EXPECT_TRUE(context->hasMutex());
    // The rotation count is the user's own, so that the user's other writers believe it.
    ASSERT_TRUE(context->hasRotationCount());
    HANDLE section = OpenFileMappingW(READ_CONTROL, FALSE, context->rotationCountName(false).c_str());
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(FileSystem::objectOwner(section), ProcessToken().userSid());
    CloseHandle(section);
}

TEST(ProcessKind, OrdinaryUserFallsBackToLocalAppData) {
    RegistryValue value(HKEY_CURRENT_USER, settingsKey(), L"RootPath");
    value.remove();
    const std::wstring local = root() + L"\\local";
    CreateDirectoryW(local.c_str(), nullptr);
    RegistryValue shell(HKEY_CURRENT_USER,
                        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                        L"Local AppData", 0);
    shell.setText(local);
    auto context = makeContext(L"", L"user", L"app", 0, false, false);
    ASSERT_TRUE(context->reload());
    EXPECT_EQ(context->logFilePath(), local + L"\\Quovex\\Log\\user\\app");
}

TEST(ProcessKind, LowIntegrityUsesLocalAppDataLowAndLocalMutex) {
    const std::wstring low = root() + L"\\low";
    CreateDirectoryW(low.c_str(), nullptr);
    RegistryValue shell(HKEY_CURRENT_USER,
                        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                        L"{A520A1A4-1780-4FF6-BD18-167343C5AF16}", 0);
    shell.setText(low, REG_EXPAND_SZ);
    auto context = makeContext(L"acme", L"low", L"app", 0, false, true);
    ASSERT_TRUE(context->reload());
    EXPECT_TRUE(context->isLowIntegrity());
    EXPECT_EQ(context->logFilePath(), low + L"\\Quovex\\NS\\acme\\Log\\low\\app");
    EXPECT_EQ(context->mutexName(true).rfind(L"Local\\QvLumoLogging_", 0), 0u);
    context->write("low\r\n");
    EXPECT_EQ(readFile(context->numberedPath(0)), "low\r\n");
}

TEST(ProcessKind, LowIntegrityWithoutRootWritesNothing) {
    RegistryValue shell(HKEY_CURRENT_USER,
                        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                        L"{A520A1A4-1780-4FF6-BD18-167343C5AF16}", 0);
    shell.remove();
    auto context = makeContext(L"", L"low", L"app", 0, false, true);
    EXPECT_FALSE(context->reload());
    EXPECT_TRUE(context->logFilePath().empty());
    EXPECT_FALSE(context->hasMutex());
}

// --- access lists ------------------------------------------------------------

struct AclCase {
    std::uint32_t flags;
    const wchar_t* sddl;
};

class AccessList : public ::testing::TestWithParam<AclCase> {};

std::wstring descriptorText(PSECURITY_DESCRIPTOR sd) {
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text,
                                                              nullptr))
        return L"(none)";
    std::wstring result(text);
    LocalFree(text);
    return result;
}

// The access list of a kernel object as SDDL text.
std::wstring objectAccessList(HANDLE object) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                        nullptr, &sd) != ERROR_SUCCESS)
        return L"(unreadable)";
    std::wstring text = descriptorText(sd);
    LocalFree(sd);
    return text;
}

// The SDDL text as Windows writes it back (the order of rights may differ).
std::wstring canonical(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
        return L"(invalid)";
    std::wstring text = descriptorText(sd);
    LocalFree(sd);
    return text;
}

// Whether this file system keeps the access list a folder is created with.
bool fileSecurityIsKept() {
    const std::wstring probe = root() + L"\\" + uniqueName(L"aclprobe");
    SecurityAttributes sa(L"D:(A;;GA;;;WD)");
    if (!CreateDirectoryW(probe.c_str(), sa.get()))
        return false;
    return dacl(probe) == L"D:(A;;GA;;;WD)";
}

TEST_P(AccessList, RecordCarriesTheDescriptor) {
    SecurityAttributes sa(GetParam().sddl);
    ASSERT_NE(sa.get(), nullptr);
    EXPECT_EQ(sa.get()->nLength, sizeof(void*) == 4 ? 12u : 24u);
    EXPECT_FALSE(sa.get()->bInheritHandle);
    EXPECT_EQ(descriptorText(sa.get()->lpSecurityDescriptor), canonical(GetParam().sddl));
}

TEST_P(AccessList, MutexIsForSystemAndAdministrators) {
    auto context = makeContext(L"acme", uniqueName(L"acl"), L"app", GetParam().flags);
    ASSERT_TRUE(context->reload());
    HANDLE mutex = OpenMutexW(READ_CONTROL, FALSE, context->mutexName(false).c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(objectAccessList(mutex), L"D:(A;;GA;;;SY)(A;;GA;;;BA)");
    CloseHandle(mutex);
}

TEST_P(AccessList, FoldersAndFileCarryTheList) {
    if (!fileSecurityIsKept())
        GTEST_SKIP() << "this file system does not keep file access lists";
    const std::wstring component = uniqueName(L"acl");
    auto context = makeContext(L"acme", component, L"app", GetParam().flags);
    ASSERT_TRUE(context->reload());
    context->write("x\r\n");
    EXPECT_EQ(dacl(root() + L"\\Quovex\\NS\\acme\\Log\\" + component),
              canonical(GetParam().sddl));
    EXPECT_EQ(dacl(context->numberedPath(0)), canonical(GetParam().sddl));
}

INSTANTIATE_TEST_SUITE_P(
    Flags, AccessList,
    ::testing::Values(AclCase{0, L"D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GRGX;;;AU)"},
                      AclCase{32, L"D:(A;;GA;;;SY)(A;;GA;;;BA)"}));

// --- reparse points through a fake of the path operations ---------------------

class FakePath : public FileSystem::Path {
public:
    std::map<std::wstring, DWORD> attributesOf;  // paths that exist
    bool removeFails = false;
    std::vector<std::wstring> removed, made;

protected:
    DWORD attributes(const std::wstring& path) override {
        auto it = attributesOf.find(path);
        return it == attributesOf.end() ? INVALID_FILE_ATTRIBUTES : it->second;
    }
    bool removeLink(const std::wstring& path, DWORD) override {
        removed.push_back(path);
        if (removeFails)
            return false;
        attributesOf.erase(path);
        return true;
    }
    bool makeDirectory(const std::wstring& path, SECURITY_ATTRIBUTES*) override {
        made.push_back(path);
        attributesOf[path] = FILE_ATTRIBUTE_DIRECTORY;
        return true;
    }
};

TEST(Reparse, JunctionInThePathIsReplacedByAFolder) {
    FakePath fake;
    fake.attributesOf[L"C:\\root\\Quovex"] = FILE_ATTRIBUTE_DIRECTORY;
    fake.attributesOf[L"C:\\root\\Quovex\\Log"] =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    ASSERT_TRUE(fake.createDirectories(L"C:\\root\\Quovex\\Log\\ZEP", 8, nullptr));
    EXPECT_EQ(fake.removed, std::vector<std::wstring>{L"C:\\root\\Quovex\\Log"});
    EXPECT_EQ(fake.made,
              (std::vector<std::wstring>{L"C:\\root\\Quovex\\Log", L"C:\\root\\Quovex\\Log\\ZEP"}));
}

TEST(Reparse, RootItselfIsNotExamined) {
    FakePath fake;
    fake.attributesOf[L"C:\\root"] = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    ASSERT_TRUE(fake.createDirectories(L"C:\\root\\Quovex", 8, nullptr));
    EXPECT_TRUE(fake.removed.empty());
    EXPECT_EQ(fake.made, std::vector<std::wstring>{L"C:\\root\\Quovex"});
}

TEST(Reparse, JunctionThatCannotBeRemovedLeavesTheContextWithoutLog) {
    auto* fake = new FakePath();
    fake->removeFails = true;
    fake->attributesOf[root() + L"\\Quovex"] = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    auto context = makeContext(L"", L"junction", L"app", 0, true, false, fake);
    EXPECT_FALSE(context->reload());
    EXPECT_TRUE(context->logFilePath().empty());
    context->write("lost\r\n");
    EXPECT_FALSE(context->reload());  // no retry
}

// Another process creates the folder between the test and the creation.
class RacingPath : public FileSystem::Path {
protected:
    DWORD attributes(const std::wstring&) override { return INVALID_FILE_ATTRIBUTES; }
};

TEST(Reparse, FolderMadeMeanwhileByAnotherProcessCounts) {
    const std::wstring dir = root() + L"\\" + uniqueName(L"race");
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((dir + L"\\Log").c_str(), nullptr));
    RacingPath racing;
    EXPECT_TRUE(racing.createDirectories(dir + L"\\Log", root().size() + 1, nullptr));
    const std::wstring file = dir + L"\\file";
    writeFile(file, "x");
    EXPECT_FALSE(racing.createDirectories(file, root().size() + 1, nullptr));
}

// --- settings ----------------------------------------------------------------

struct SettingCase {
    const char* name;
    DWORD fileKey, componentKey, rootKey;  // 0 = absent; kWrongType = a REG_SZ
    DWORD expected;
};
const DWORD kAbsent = 0, kWrongType = 0xDEAD;

class Settings : public ::testing::TestWithParam<SettingCase> {};

TEST_P(Settings, Precedence) {
    const SettingCase& c = GetParam();
    const std::wstring component = uniqueName(L"settings");
    RegistryValue atFile(HKEY_LOCAL_MACHINE, settingsKey(component + L"\\app"), L"LogLevel");
    RegistryValue atComponent(HKEY_LOCAL_MACHINE, settingsKey(component), L"LogLevel");
    RegistryValue atRoot(HKEY_LOCAL_MACHINE, settingsKey(), L"LogLevel");
    RegistryValue* places[] = {&atFile, &atComponent, &atRoot};
    const DWORD values[] = {c.fileKey, c.componentKey, c.rootKey};
    for (int i = 0; i < 3; ++i) {
        if (values[i] == kWrongType)
            places[i]->setText(L"5");
        else if (values[i] == kAbsent)
            places[i]->remove();
        else
            places[i]->setDword(values[i]);
    }
    EXPECT_EQ(readDwordSetting(L"LogLevel", component, L"app", 4), c.expected);
    FileContext context(new FileSystem::Path(), L"", component, L"app", 3, 0);
    EXPECT_EQ(static_cast<DWORD>(context.logLevel()), c.expected == 4 ? 3u : c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Places, Settings,
    ::testing::Values(SettingCase{"none", kAbsent, kAbsent, kAbsent, 4},
                      SettingCase{"file", 6, 5, 2, 6},
                      SettingCase{"component", kAbsent, 5, 2, 5},
                      SettingCase{"root", kAbsent, kAbsent, 2, 2},
                      SettingCase{"unsetFile", 0xFFFFFFFF, 5, 2, 5},
                      SettingCase{"unsetBoth", 0xFFFFFFFF, 0xFFFFFFFF, 2, 2},
                      SettingCase{"unsetRootCounts", kAbsent, kAbsent, 0xFFFFFFFF, 0xFFFFFFFF},
                      SettingCase{"wrongType", kWrongType, kWrongType, 1, 1}),
    [](const ::testing::TestParamInfo<SettingCase>& info) { return info.param.name; });

// A number shorter than its 4 bytes is no setting: the places above it and
// then the default count, never a number made of its bytes.
class ShortSetting : public ::testing::TestWithParam<DWORD> {};

TEST_P(ShortSetting, FallsBackToTheDefault) {
    const std::wstring component = uniqueName(L"short");
    RegistryValue atFile(HKEY_LOCAL_MACHINE, settingsKey(component + L"\\app"), L"LogMaxSizeKB");
    RegistryValue atComponent(HKEY_LOCAL_MACHINE, settingsKey(component), L"LogMaxSizeKB");
    RegistryValue atRoot(HKEY_LOCAL_MACHINE, settingsKey(), L"LogMaxSizeKB");
    const BYTE bytes[] = {0x10, 0x20, 0x30};
    atFile.set(REG_DWORD, bytes, GetParam());
    atComponent.set(REG_DWORD, bytes, GetParam());
    atRoot.remove();
    EXPECT_EQ(readDwordSetting(L"LogMaxSizeKB", component, L"app", 50), 50u);
    auto context = makeContext(L"", component, L"app");
    context->reload();
    EXPECT_EQ(context->maximumSize(), 51200u);
}

INSTANTIATE_TEST_SUITE_P(Bytes, ShortSetting, ::testing::Values(1u, 2u, 3u));

TEST(Settings, MaxSizeDefaultsTo50KiB) {
    auto context = makeContext(L"", uniqueName(L"size"), L"app");
    EXPECT_EQ(context->maximumSize(), 50000u);
    context->reload();
    EXPECT_EQ(context->maximumSize(), 51200u);
}

TEST(Settings, MaxSizeUnsetAtFileKeyTakesComponentKey) {
    const std::wstring component = uniqueName(L"size");
    RegistryValue atFile(HKEY_LOCAL_MACHINE, settingsKey(component + L"\\app"), L"LogMaxSizeKB");
    RegistryValue atComponent(HKEY_LOCAL_MACHINE, settingsKey(component), L"LogMaxSizeKB");
    atFile.setDword(0xFFFFFFFF);
    atComponent.setDword(100);
    auto context = makeContext(L"", component, L"app");
    context->reload();
    EXPECT_EQ(context->maximumSize(), 100u * 1024u);
    atComponent.setDword(0x400000);  // 4 GiB would wrap to 0 in 32 bits
    context->reload();
    EXPECT_EQ(context->maximumSize(), 0xFFFFFFFFu);
}

TEST(Settings, KilobytesAreClampedNotWrapped) {
    EXPECT_EQ(kilobytesToBytes(0), 0u);
    EXPECT_EQ(kilobytesToBytes(50), 51200u);
    EXPECT_EQ(kilobytesToBytes(0x3FFFFF), 0xFFFFFC00u);
    EXPECT_EQ(kilobytesToBytes(0x400000), 0xFFFFFFFFu);
    EXPECT_EQ(kilobytesToBytes(0x400001), 0xFFFFFFFFu);
    EXPECT_EQ(kilobytesToBytes(0xFFFFFFFF), 0xFFFFFFFFu);
}

TEST(Settings, RootTextDropsOneTrailingNulAndRejectsOtherTypes) {
    RegistryValue value(HKEY_CURRENT_USER, settingsKey(L"texttest"), L"T");
    value.setText(L"C:\\x");
    EXPECT_EQ(readRegistryText(HKEY_CURRENT_USER, settingsKey(L"texttest").c_str(), L"T",
                               KEY_WOW64_32KEY),
              L"C:\\x");
    value.set(REG_SZ, L"C:\\y", 4 * sizeof(wchar_t));  // stored without NUL
    EXPECT_EQ(readRegistryText(HKEY_CURRENT_USER, settingsKey(L"texttest").c_str(), L"T",
                               KEY_WOW64_32KEY),
              L"C:\\y");
    value.setDword(7);
    EXPECT_EQ(readRegistryText(HKEY_CURRENT_USER, settingsKey(L"texttest").c_str(), L"T",
                               KEY_WOW64_32KEY),
              L"");
}

// --- rotation ----------------------------------------------------------------

class Rotation : public ::testing::Test {
protected:
    void SetUp() override {
        component_ = uniqueName(L"rotate");
        size_.reset(new RegistryValue(HKEY_LOCAL_MACHINE, settingsKey(component_), L"LogMaxSizeKB"));
        size_->setDword(1);
        context_ = makeContext(L"", component_, L"app");
        ASSERT_TRUE(context_->reload());
        ASSERT_EQ(context_->maximumSize(), 1024u);
    }
    std::wstring path(int k) { return context_->numberedPath(k); }

    std::wstring component_;
    std::unique_ptr<RegistryValue> size_;
    std::unique_ptr<FileContext> context_;
};

TEST_F(Rotation, FileAtTheLimitIsRotatedBeforeTheNextLine) {
    writeFile(path(0), std::string(1024, 'a'));
    context_->write("new\r\n");
    EXPECT_EQ(readFile(path(0)), "new\r\n");
    EXPECT_EQ(readFile(path(1)), std::string(1024, 'a'));
}

TEST_F(Rotation, FileOneByteBelowTakesOneMoreLine) {
    writeFile(path(0), std::string(1023, 'a'));
    context_->write("more\r\n");
    EXPECT_EQ(readFile(path(0)), std::string(1023, 'a') + "more\r\n");
    EXPECT_FALSE(exists(path(1)));
    context_->write("next\r\n");  // now past the limit
    EXPECT_EQ(readFile(path(0)), "next\r\n");
}

TEST_F(Rotation, OlderFilesShiftAndTheOldestIsDeleted) {
    writeFile(path(0), std::string(1024, '0'));
    writeFile(path(1), "one");
    writeFile(path(2), "two");
    context_->write("line\r\n");
    EXPECT_EQ(readFile(path(0)), "line\r\n");
    EXPECT_EQ(readFile(path(1)), std::string(1024, '0'));
    EXPECT_EQ(readFile(path(2)), "one");
    EXPECT_FALSE(exists(context_->logFilePath() + L".3.log"));
}

TEST_F(Rotation, Utf16FileIsNeverAppendedTo) {
    writeFile(path(0), "\xFF\xFEh\0i\0");
    context_->write("line\r\n");
    EXPECT_EQ(readFile(path(0)), "line\r\n");
    EXPECT_EQ(readFile(path(1)).substr(0, 2), "\xFF\xFE");
}

TEST_F(Rotation, HardLinkedFileIsRefused) {
    const std::wstring other = root() + L"\\" + uniqueName(L"other") + L".txt";
    writeFile(other, "secret");
    ASSERT_TRUE(CreateHardLinkW(path(0).c_str(), other.c_str(), nullptr));
    context_->write("line\r\n");
    EXPECT_EQ(readFile(other), "secret");
    EXPECT_EQ(readFile(path(0)), "line\r\n");
}

TEST_F(Rotation, LinesFromTwoContextsAreAppendedAtTheEnd) {
    auto second = makeContext(L"", component_, L"app");
    ASSERT_TRUE(second->reload());
    context_->write("a1\r\n");
    second->write("b1\r\n");
    context_->write("a2\r\n");
    EXPECT_EQ(readFile(path(0)), "a1\r\nb1\r\na2\r\n");
}

TEST_F(Rotation, RemoveFileDeletesIt) {
    writeFile(path(1), "old");
    context_->removeFile(path(1));
    EXPECT_FALSE(exists(path(1)));
    FileSystem::Path ops;
    EXPECT_TRUE(ops.remove(path(1)));  // absent counts as removed
}

// --- an elevated writer is not redirected ------------------------------------

// Reports a chosen owner for one folder level; the rest is the real file system.
class OwnedPath : public FileSystem::Path {
public:
    OwnedPath(std::wstring level, std::wstring sid) : level_(std::move(level)), sid_(std::move(sid)) {}
    std::wstring owner(const std::wstring& path) override {
        return path == level_ ? sid_ : L"S-1-5-32-544";
    }

private:
    std::wstring level_, sid_;
};

struct OwnerCase {
    const char* name;
    const wchar_t* level;  // below the root
    const wchar_t* owner;  // null: the process's own account
    bool admin;
    bool logs;
};

class FolderOwner : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(FolderOwner, ElevatedWriterUsesOnlyFoldersOfTrustedAccounts) {
    const OwnerCase& c = GetParam();
    const std::wstring component = uniqueName(L"owner");
    const std::wstring levelPath =
        std::wstring(c.level) == L"component"
            ? root() + L"\\Quovex\\Log\\" + component
            : root() + L"\\Quovex" + (*c.level ? L"\\" : L"") + c.level;
    auto context = makeContext(L"", component, L"app", 0, c.admin, false,
                               new OwnedPath(levelPath, c.owner ? c.owner : ProcessToken().userSid()));
    EXPECT_EQ(context->reload(), c.logs);
    EXPECT_EQ(context->logFilePath().empty(), !c.logs);
    context->write("line\r\n");
    if (c.logs)
        EXPECT_EQ(readFile(context->numberedPath(0)), "line\r\n");
    else
        EXPECT_FALSE(exists(root() + L"\\Quovex\\Log\\" + component + L"\\app.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderOwner,
    ::testing::Values(
        OwnerCase{"ProductFolderOfAUser", L"", L"S-1-5-21-1-2-3-1001", true, false},
        OwnerCase{"LogFolderOfAUser", L"Log", L"S-1-5-21-1-2-3-1001", true, false},
        OwnerCase{"ComponentFolderOfAUser", L"component", L"S-1-5-21-1-2-3-1001", true, false},
        OwnerCase{"UnreadableOwner", L"Log", L"", true, false},
        OwnerCase{"AuthenticatedUsers", L"Log", L"S-1-5-11", true, false},
        OwnerCase{"System", L"", L"S-1-5-18", true, true},
        OwnerCase{"Administrators", L"Log", L"S-1-5-32-544", true, true},
        OwnerCase{"OwnAccount", L"component", nullptr, true, true},
        OwnerCase{"NotElevatedKeepsItsFolders", L"Log", L"S-1-5-21-1-2-3-1001", false, true}),
    [](const ::testing::TestParamInfo<OwnerCase>& info) { return std::string(info.param.name); });

class Links : public Rotation {};

TEST_F(Links, SymbolicLinkAtTheLogFileIsNotFollowed) {
    const std::wstring target = root() + L"\\" + uniqueName(L"target") + L".txt";
    writeFile(target, "secret");
    if (!CreateSymbolicLinkW(path(0).c_str(), target.c_str(), 0))
        GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
    if (readFile(path(0)) != "secret")
        GTEST_SKIP() << "this file system does not follow the link";
    context_->write("line\r\n");
    EXPECT_EQ(readFile(target), "secret");
    EXPECT_EQ(readFile(path(0)), "line\r\n");
}

TEST_F(Links, FolderLinkOnTheWayIsRefused) {
    // The file is reached through a linked folder: its final path differs.
    const std::wstring real = root() + L"\\" + uniqueName(L"realdir");
    const std::wstring linked = root() + L"\\" + uniqueName(L"linkdir");
    ASSERT_TRUE(CreateDirectoryW(real.c_str(), nullptr));
    if (!CreateSymbolicLinkW(linked.c_str(), real.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY))
        GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
    HANDLE probe = CreateFileW((linked + L"\\probe").c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << "this file system does not follow the link";
    CloseHandle(probe);
    FileSystem::File file;
    EXPECT_FALSE(file.open(linked + L"\\app.log", nullptr));
    EXPECT_FALSE(file.isOpen());
    EXPECT_TRUE(file.open(real + L"\\app.log", nullptr));
}

// The path the system reports for the open file, as a link would change it.
class RedirectedFile : public FileSystem::File {
public:
    explicit RedirectedFile(std::wstring reached) : reached_(std::move(reached)) {}

protected:
    std::wstring openedPath() override { return reached_; }

private:
    std::wstring reached_;
};

TEST(FinalPath, FileReachedUnderAnotherNameIsRefused) {
    const std::wstring dir = root() + L"\\" + uniqueName(L"final");
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    const std::wstring asked = dir + L"\\app.log";
    RedirectedFile elsewhere(L"C:\\windows\\system32\\drivers\\etc\\hosts");
    EXPECT_FALSE(elsewhere.open(asked, nullptr));
    EXPECT_FALSE(elsewhere.isOpen());
    RedirectedFile unknown(L"");
    EXPECT_FALSE(unknown.open(asked, nullptr));
    RedirectedFile sameInOtherCase(dir + L"\\APP.LOG");
    EXPECT_TRUE(sameInOtherCase.open(asked, nullptr));
}

TEST(FinalPath, FileOpensUnderEveryFormOfItsOwnName) {
    const std::wstring dir = root() + L"\\" + uniqueName(L"Final");
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    writeFile(dir + L"\\App.log", "x");
    for (const std::wstring& name :
         {dir + L"\\App.log", dir + L"\\app.LOG", dir + L"\\.\\App.log", dir + L"\\..\\" +
                                                                           dir.substr(dir.rfind(L'\\') + 1) + L"\\App.log"}) {
        FileSystem::File file;
        EXPECT_TRUE(file.open(name, nullptr)) << std::string(name.begin(), name.end());
    }
}

TEST(FinalPath, BelowARootReachedUnderAnotherNameOnlyThePartBelowCounts) {
    const std::wstring dir = root() + L"\\" + uniqueName(L"aliased");
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((dir + L"\\Quovex").c_str(), nullptr));
    const std::wstring asked = dir + L"\\Quovex\\app.log";
    // The system names the root Q:\real (a substituted drive, a long name).
    RedirectedFile below(L"Q:\\real\\Quovex\\app.log");
    below.setRoot(dir, L"Q:\\real");
    EXPECT_TRUE(below.open(asked, nullptr));
    RedirectedFile elsewhereBelow(L"Q:\\real\\other\\app.log");
    elsewhereBelow.setRoot(dir, L"Q:\\real");
    EXPECT_FALSE(elsewhereBelow.open(asked, nullptr));
    // The name as asked no longer counts once the root is known under its real name.
    RedirectedFile asAsked(asked);
    asAsked.setRoot(dir, L"Q:\\real");
    EXPECT_FALSE(asAsked.open(asked, nullptr));
    // Outside the root the whole path is compared, as without a root.
    RedirectedFile outside(L"Q:\\real\\x.log");
    outside.setRoot(dir + L"\\Quovex", L"Q:\\real");
    EXPECT_FALSE(outside.open(root() + L"\\" + uniqueName(L"out") + L".log", nullptr));
}

// A log root given under another name than the system's own: every line is
// still written (the check of the final path covers only the part below it).
struct AliasCase {
    const char* name;
    // Makes another name for folder; empty when this system has none.
    std::wstring (*alias)(const std::wstring& folder);
    void (*undo)(const std::wstring& alias);
};

std::wstring shortName(const std::wstring& folder) {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetShortPathNameW(folder.c_str(), buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH || _wcsicmp(buffer, folder.c_str()) == 0)
        return std::wstring();
    return buffer;
}

void keep(const std::wstring&) {}

std::wstring substitutedDrive(const std::wstring& folder) {
    const DWORD used = GetLogicalDrives();
    for (wchar_t letter = L'Q'; letter <= L'Y'; ++letter) {
        if (used & (1u << (letter - L'A')))
            continue;
        const std::wstring drive = std::wstring(1, letter) + L":";
        if (!DefineDosDeviceW(0, drive.c_str(), folder.c_str()))
            return std::wstring();
        if (GetFileAttributesW((drive + L"\\").c_str()) == INVALID_FILE_ATTRIBUTES) {
            DefineDosDeviceW(DDD_REMOVE_DEFINITION, drive.c_str(), nullptr);
            return std::wstring();
        }
        return drive + L"\\aliased";
    }
    return std::wstring();
}

void removeDrive(const std::wstring& alias) {
    DefineDosDeviceW(DDD_REMOVE_DEFINITION, alias.substr(0, 2).c_str(), nullptr);
}

class AliasedRoot : public ::testing::TestWithParam<AliasCase> {};

TEST_P(AliasedRoot, EveryLineIsWritten) {
    const std::wstring parent = root() + L"\\" + uniqueName(L"a root with a long name");
    ASSERT_TRUE(CreateDirectoryW(parent.c_str(), nullptr));
    const std::wstring real = parent + L"\\aliased";
    ASSERT_TRUE(CreateDirectoryW(real.c_str(), nullptr));
    const std::wstring alias = GetParam().alias(std::string(GetParam().name) == "SubstitutedDrive" ? parent : real);
    if (alias.empty())
        GTEST_SKIP() << "no such name on this system";
    {
        FileSystem::Path ops;
        const std::wstring resolved = ops.realPath(alias);
        if (resolved.empty() || _wcsicmp(resolved.c_str(), alias.c_str()) == 0) {
            GetParam().undo(alias);
            GTEST_SKIP() << "this system reports the other name as the real one";
        }
    }
    RegistryValue rootPath(HKEY_LOCAL_MACHINE, settingsKey(), L"RootPath");
    rootPath.setText(alias);
    const std::wstring component = uniqueName(L"alias");
    auto context = makeContext(L"", component, L"app");
    ASSERT_TRUE(context->reload());
    EXPECT_EQ(context->logFilePath().substr(0, alias.size()), alias);
    context->write("line\r\n");
    context.reset();
    EXPECT_EQ(readFile(real + L"\\Quovex\\Log\\" + component + L"\\app.log"), "line\r\n");
    GetParam().undo(alias);
}

INSTANTIATE_TEST_SUITE_P(Names, AliasedRoot,
                         ::testing::Values(AliasCase{"ShortName", &shortName, &keep},
                                           AliasCase{"SubstitutedDrive", &substitutedDrive, &removeDrive}),
                         [](const ::testing::TestParamInfo<AliasCase>& info) {
                             return std::string(info.param.name);
                         });

// A file system in which the log file's name is a symbolic link to target:
// opened with the reparse-point flag it is the link itself (a stand-in file
// here, reported as a reparse point); without the flag the system follows it
// and opens, or creates, the target.
class LinkAtPath : public FileSystem::File {
public:
    LinkAtPath(std::wstring link, std::wstring standIn, std::wstring target)
        : link_(std::move(link)), standIn_(std::move(standIn)), target_(std::move(target)) {}

protected:
    HANDLE createHandle(const std::wstring& path, DWORD flags, SECURITY_ATTRIBUTES* security) override {
        openedLink_ = false;
        if (_wcsicmp(path.c_str(), link_.c_str()) != 0)
            return File::createHandle(path, flags, security);
        if (flags & FILE_FLAG_OPEN_REPARSE_POINT) {
            openedLink_ = true;
            return File::createHandle(standIn_, flags & ~FILE_FLAG_OPEN_REPARSE_POINT, security);
        }
        return File::createHandle(target_, flags, security);
    }
    bool information(BY_HANDLE_FILE_INFORMATION& info) override {
        const bool ok = File::information(info);
        if (ok && openedLink_)
            info.dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        return ok;
    }
    std::wstring openedPath() override { return openedLink_ ? link_ : File::openedPath(); }

private:
    std::wstring link_, standIn_, target_;
    bool openedLink_ = false;
};

struct LinkCase {
    const char* name;
    bool targetExists;
};

class LinkAtTheLogFile : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkAtTheLogFile, IsOpenedAsItselfAndRefused) {
    const std::wstring dir = root() + L"\\" + uniqueName(L"linked");
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    const std::wstring link = dir + L"\\app.log", standIn = dir + L"\\link", target = dir + L"\\target";
    writeFile(standIn, "");
    if (GetParam().targetExists)
        writeFile(target, "secret");
    LinkAtPath file(link, standIn, target);
    EXPECT_FALSE(file.open(link, nullptr));
    EXPECT_FALSE(file.isOpen());
    // Nothing was made or opened where the link points.
    if (GetParam().targetExists)
        EXPECT_EQ(readFile(target), "secret");
    else
        EXPECT_FALSE(exists(target)) << "the link was followed";
}

INSTANTIATE_TEST_SUITE_P(Targets, LinkAtTheLogFile,
                         ::testing::Values(LinkCase{"TargetMissing", false}, LinkCase{"TargetExists", true}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                             return std::string(info.param.name);
                         });

// The generations of a log file as they lie in its folder: the sizes of the
// current file, .1 and .2 (0 when missing), the names of files set aside for
// deletion (still there while another process holds them) and of any other file.
struct Generations {
    std::uint64_t size[3] = {0, 0, 0};
    std::vector<std::wstring> discarded;
    std::vector<std::wstring> others;
};

Generations generations(const FileContext& context) {
    Generations result;
    const std::wstring base = context.logFilePath();
    const std::wstring dir = base.substr(0, base.find_last_of(L'\\'));
    const std::wstring lock = context.lockFilePath().substr(dir.size() + 1);
    std::wstring names[3];
    for (int k = 0; k < 3; ++k) {
        const std::wstring path = context.numberedPath(k);
        names[k] = path.substr(dir.size() + 1);
    }
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return result;
    do {
        const std::wstring name = data.cFileName;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        bool generation = false;
        for (int k = 0; k < 3; ++k)
            if (_wcsicmp(name.c_str(), names[k].c_str()) == 0) {
                // Read back: a folder entry may lag behind a writer that holds the file.
                result.size[k] = readFile(context.numberedPath(k)).size();
                generation = true;
            }
        if (generation || _wcsicmp(name.c_str(), lock.c_str()) == 0)
            continue;  // the lock file beside the log is no generation
        if (name.find(L"__delete_") != std::wstring::npos)
            result.discarded.push_back(name);
        else
            result.others.push_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return result;
}

// Writers of one file with different size limits, as happens when processes
// read LogMaxSizeKB at different times. Lines carry a writer tag and a number.
class SharedFile : public ::testing::Test {
protected:
    void SetUp() override {
        component_ = uniqueName(L"shared");
        size_.reset(new RegistryValue(HKEY_LOCAL_MACHINE, settingsKey(component_), L"LogMaxSizeKB"));
    }
    std::unique_ptr<FileContext> writer(DWORD kilobytes) {
        size_->setDword(kilobytes);
        auto context = makeContext(L"", component_, L"app");
        EXPECT_TRUE(context->reload());
        return context;
    }
    static void line(FileContext& context, char tag, int n, std::size_t width = 100) {
        std::string text = std::string(1, tag) + std::to_string(n) + " ";
        text.resize(width - 2, '.');
        context.write(text + "\r\n");
    }
    // Lines 1 to 6 of the writer tagged 'L' are the last of its lines that
    // exist, and the last lines of the current file.
    void expectLinesOneToSixEndTheLog(const FileContext& context) {
        const std::vector<int> found = numbers(context, 'L');
        EXPECT_EQ(std::vector<int>(found.end() - std::min<std::size_t>(found.size(), 6), found.end()),
                  (std::vector<int>{1, 2, 3, 4, 5, 6}));
        const std::vector<std::string> current = splitLines(readFile(context.numberedPath(0)));
        ASSERT_GE(current.size(), 6u);
        EXPECT_EQ(current.back().substr(0, 3), "L6 ");
    }
    // The lines of one writer that are left, oldest generation first: its
    // last ones, ending with line last, in order and without a gap.
    void expectLastLinesWithoutAGap(const FileContext& context, char tag, int last) {
        const std::vector<int> found = numbers(context, tag);
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.back(), last);
        for (std::size_t i = 1; i < found.size(); ++i)
            ASSERT_EQ(found[i], found[i - 1] + 1) << "lines lost or out of order after line " << found[i - 1];
    }
    // The numbers of the lines of one writer in every generation that exists.
    std::vector<int> numbers(const FileContext& context, char tag) {
        std::vector<int> found;
        for (int k = 2; k >= 0; --k)
            for (const std::string& l : splitLines(readFile(context.numberedPath(k))))
                if (!l.empty() && l[0] == tag)
                    found.push_back(std::stoi(l.substr(1)));
        return found;
    }

    // The shared rotation count of the log, read-only; null when it cannot be mapped.
    struct CountView {
        explicit CountView(const FileContext& context)
            : section(OpenFileMappingW(FILE_MAP_READ, FALSE, context.rotationCountName(false).c_str())),
              count(section ? static_cast<const volatile LONG*>(
                                  MapViewOfFile(section, FILE_MAP_READ, 0, 0, sizeof(LONG)))
                            : nullptr) {}
        ~CountView() {
            if (count)
                UnmapViewOfFile(const_cast<LONG*>(count));
            if (section)
                CloseHandle(section);
        }
        HANDLE section;
        const volatile LONG* count;
    };

    std::wstring component_;
    std::unique_ptr<RegistryValue> size_;
};

// Writers learn of each other's rotations through the shared count; a writer
// that cannot map it checks the file itself before each line.
struct FollowCase {
    const char* name;
    bool countBlocked;  // another object holds the count's name
};

class FollowsRotation : public SharedFile, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(FollowsRotation, WriterWithALargerLimitFollowsTheCurrentFile) {
    HANDLE blocker = nullptr;
    if (GetParam().countBlocked) {
        std::wstring name = writer(1)->rotationCountName(false);
        blocker = CreateMutexW(nullptr, FALSE, name.c_str());
        ASSERT_NE(blocker, nullptr);
    }
    auto large = writer(64);
    auto small = writer(1);
    EXPECT_EQ(large->hasRotationCount(), !GetParam().countBlocked);
    EXPECT_EQ(small->hasRotationCount(), !GetParam().countBlocked);
    line(*large, 'L', 0);
    for (int i = 0; i < 60; ++i)  // five rotations: the file large held is gone
        line(*small, 'S', i);
    for (int i = 1; i <= 6; ++i)
        line(*large, 'L', i);
    // The lines follow the small writer's last lines in the current file.
    expectLinesOneToSixEndTheLog(*large);
    if (blocker)
        CloseHandle(blocker);
}

INSTANTIATE_TEST_SUITE_P(Writers, FollowsRotation,
                         ::testing::Values(FollowCase{"SharedCount", false},
                                           FollowCase{"EachLineChecks", true}),
                         [](const ::testing::TestParamInfo<FollowCase>& info) {
                             return std::string(info.param.name);
                         });

// The count lies beside the file's mutex: same name and namespace with a
// suffix no path can produce, the mutex's access list; raised at each rotation.
TEST_F(SharedFile, RotationCountIsSharedBesideTheMutexAndRaisedAtEachRotation) {
    auto context = writer(1);
    ASSERT_TRUE(context->hasRotationCount());
    EXPECT_EQ(context->rotationCountName(false), context->mutexName(false) + L"|rotations");
    EXPECT_EQ(context->rotationCountName(true), context->mutexName(true) + L"|rotations");
    HANDLE section = OpenFileMappingW(FILE_MAP_READ | READ_CONTROL, FALSE,
                                      context->rotationCountName(false).c_str());
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(objectAccessList(section), L"D:(A;;GA;;;SY)(A;;GA;;;BA)");
    EXPECT_EQ(FileSystem::objectOwner(section), L"S-1-5-32-544");
    const volatile LONG* count =
        static_cast<const volatile LONG*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, sizeof(LONG)));
    ASSERT_NE(count, nullptr);
    const LONG before = *count;
    writeFile(context->numberedPath(0), std::string(1024, 'a'));
    context->write("x\r\n");  // the file is at its limit: rotated first
    EXPECT_EQ(*count, before + 1);
    context->write("y\r\n");
    EXPECT_EQ(*count, before + 1);
    // A second writer of the file shares the count.
    auto second = writer(1);
    for (int i = 0; i < 11; ++i)  // 6 + 11 x 100 bytes: past the limit
        line(*second, 'S', i);
    EXPECT_EQ(*count, before + 1);
    line(*second, 'S', 11);
    EXPECT_EQ(*count, before + 2);
    UnmapViewOfFile(const_cast<LONG*>(count));
    CloseHandle(section);
}

TEST_F(SharedFile, IdleHolderOfAnOldGenerationLosesNoGeneration) {
    auto idle = writer(64);
    auto small = writer(1);
    line(*idle, 'I', 0);  // then idle, holding what becomes .1 and .2
    const int count = 60;
    for (int i = 0; i < count; ++i)
        line(*small, 'S', i);
    // The held generation does not stop the rotation: every file stays within
    // the small writer's limit and one line, and no generation is added.
    const Generations files = generations(*small);
    EXPECT_EQ(files.others, std::vector<std::wstring>()) << "files beside the three generations";
    for (int k = 0; k <= 2; ++k)
        EXPECT_LE(files.size[k], 1024u + 100u) << "generation " << k;
    // Each rotated generation was filled to the limit: 11 lines of 100 bytes.
    EXPECT_EQ(files.size[1], 1100u);
    EXPECT_EQ(files.size[2], 1100u);
    // Every line since the oldest generation began is there, in order and
    // without a gap; the older ones (the idle writer's too) have aged out.
    const std::vector<int> found = numbers(*small, 'S');
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back(), count - 1);
    for (std::size_t i = 1; i < found.size(); ++i)
        ASSERT_EQ(found[i], found[i - 1] + 1) << "lines lost after line " << found[i - 1];
    EXPECT_EQ(found.size() * 100, files.size[0] + files.size[1] + files.size[2]);
    EXPECT_TRUE(numbers(*small, 'I').empty());
}

// Processes with different size limits share one file: two of them open it
// and go idle, three others write with limits of 1 and 2 KiB (many rotations),
// then the idle ones write again. The idle ones hold old generations open all
// along; still every file keeps within its limit and one line, no generation
// is added, and every line written since the oldest generation began is in
// one of the generations that exist, once.
TEST(SharedFileProcesses, NoLineIsLostUnderRotation) {
    const std::wstring component = uniqueName(L"multi");
    RegistryValue size(HKEY_LOCAL_MACHINE, settingsKey(component), L"LogMaxSizeKB");
    struct Writer {
        std::wstring tag;
        DWORD kilobytes;
        int lines;
        bool idle;
        HANDLE process = nullptr;
    };
    std::vector<Writer> writers = {{L"I1", 64, 6, true},   {L"I2", 64, 6, true},
                                   {L"W1", 1, 150, false}, {L"W2", 1, 150, false},
                                   {L"W3", 2, 150, false}};
    const std::wstring idleGo = uniqueName(L"qvlogtest_idlego");
    const std::wstring writeGo = uniqueName(L"qvlogtest_writego");
    HANDLE idleEvent = CreateEventW(nullptr, TRUE, FALSE, idleGo.c_str());
    HANDLE writeEvent = CreateEventW(nullptr, TRUE, FALSE, writeGo.c_str());
    for (Writer& w : writers) {
        // Each process reads the limit with its first line, before it reports ready.
        size.setDword(w.kilobytes);
        const std::wstring ready = uniqueName(L"qvlogtest_ready");
        HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
        w.process = startProcess(L"logging_test_helper.exe",
                                 L"pause - " + component + L" app " + w.tag + L" " + ready + L" " +
                                     (w.idle ? idleGo : writeGo) + L" " + std::to_wstring(w.lines));
        ASSERT_NE(w.process, nullptr);
        ASSERT_EQ(WaitForSingleObject(readyEvent, 30000), WAIT_OBJECT_0);
        CloseHandle(readyEvent);
    }
    auto finish = [&](bool idle) {
        for (Writer& w : writers)
            if (w.idle == idle) {
                ASSERT_EQ(WaitForSingleObject(w.process, 60000), WAIT_OBJECT_0);
                DWORD code = 1;
                GetExitCodeProcess(w.process, &code);
                EXPECT_EQ(code, 0u) << std::string(w.tag.begin(), w.tag.end());
                CloseHandle(w.process);
            }
    };
    auto context = makeContext(L"", component, L"app");
    ASSERT_TRUE(context->reload());
    // The longest line (a start banner) is shorter than this.
    const std::size_t lineLength = 100;
    SetEvent(writeEvent);
    finish(false);
    {
        // The idle writers still hold old generations open.
        const Generations files = generations(*context);
        EXPECT_EQ(files.others, std::vector<std::wstring>()) << "files beside the three generations";
        for (int k = 0; k <= 2; ++k)
            EXPECT_LE(files.size[k], 2048u + lineLength) << "generation " << k;
        // Rotated generations reached the smaller limit at least.
        EXPECT_GE(files.size[1], 1024u);
        EXPECT_GE(files.size[2], 1024u);
    }
    SetEvent(idleEvent);
    finish(true);
    CloseHandle(idleEvent);
    CloseHandle(writeEvent);

    const Generations files = generations(*context);
    EXPECT_EQ(files.others, std::vector<std::wstring>()) << "files beside the three generations";
    EXPECT_EQ(files.discarded, std::vector<std::wstring>()) << "set aside and never deleted";
    EXPECT_LE(files.size[1], 2048u + lineLength);
    EXPECT_LE(files.size[2], 2048u + lineLength);
    // The idle writers' twelve lines and two end lines went to the end of the
    // current file, which stays far below their own limit.
    EXPECT_LE(files.size[0], 2048u + 15 * lineLength);

    // The numbers each writer left, oldest generation first.
    std::map<std::string, std::vector<int>> found;
    std::uint64_t bytes = 0;
    for (int k = 2; k >= 0; --k)
        for (const std::string& l : splitLines(readFile(context->numberedPath(k)))) {
            bytes += l.size() + 2;
            const std::size_t text = l.find("Helper::pause: ");
            if (text == std::string::npos)
                continue;  // start banners
            const std::size_t tag = text + 15, number = l.find(' ', tag);
            ASSERT_NE(number, std::string::npos) << l;
            found[l.substr(tag, number - tag)].push_back(std::atoi(l.c_str() + number + 1));
            EXPECT_LE(l.size() + 2, lineLength) << l;
        }
    EXPECT_EQ(bytes, files.size[0] + files.size[1] + files.size[2]) << "lines cut or run together";
    for (const Writer& w : writers) {
        const std::string tag(w.tag.begin(), w.tag.end());
        const std::vector<int>& numbers = found[tag];
        if (w.idle) {
            // Line 0 went long ago; lines 1 to 6 came last.
            std::vector<int> expected;
            for (int i = 1; i <= w.lines; ++i)
                expected.push_back(i);
            EXPECT_EQ(numbers, expected) << tag;
            continue;
        }
        // What is left of a busy writer is the end of its lines, without a gap.
        if (numbers.empty())
            continue;
        EXPECT_EQ(numbers.back(), w.lines) << tag;
        for (std::size_t i = 1; i < numbers.size(); ++i)
            ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << tag << " lost lines after " << numbers[i - 1];
    }
}

TEST(PathOperations, FileInUseIsDeletedAtRestart) {
    const std::wstring file = root() + L"\\" + uniqueName(L"inuse") + L".log";
    writeFile(file, "busy");
    HANDLE busy = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(busy, INVALID_HANDLE_VALUE);
    RegistryValue pending(HKEY_LOCAL_MACHINE,
                          L"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                          L"PendingFileRenameOperations", 0);
    FileSystem::Path ops;
    EXPECT_TRUE(ops.remove(file));
    CloseHandle(busy);
    EXPECT_TRUE(exists(file));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                            0, KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);
    std::vector<wchar_t> data(65536);
    DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    const LONG rc = RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(data.data()), &size);
    RegCloseKey(key);
    ASSERT_EQ(rc, ERROR_SUCCESS);
    const std::wstring operations(data.data(), size / sizeof(wchar_t));
    EXPECT_NE(operations.find(file.substr(2)), std::wstring::npos);
}

// --- the file mutex -----------------------------------------------------------

TEST(FileMutex, WithoutSetUpEveryWriteIsDropped) {
    auto context = makeContext(L"", uniqueName(L"nomutex"), L"app");
    context->write("x\r\n");
    EXPECT_FALSE(context->hasMutex());
}

TEST(FileMutex, LocalLockOnlyUsesAnUnnamedMutex) {
    auto context = makeContext(L"", uniqueName(L"local"), L"app", LocalLockOnly);
    ASSERT_TRUE(context->reload());
    EXPECT_TRUE(context->hasMutex());
    HANDLE named = OpenMutexW(SYNCHRONIZE, FALSE, context->mutexName(false).c_str());
    EXPECT_EQ(named, nullptr);
    context->write("x\r\n");
    EXPECT_EQ(readFile(context->numberedPath(0)), "x\r\n");
}

// Waits for a helper process to end, expects exit code 0 and closes it.
void expectEndsWell(HANDLE process) {
    EXPECT_EQ(WaitForSingleObject(process, 120000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(process);
}

class HelperEvents {
public:
    HelperEvents() {
        ready_name = uniqueName(L"qvlogtest_ready");
        release_name = uniqueName(L"qvlogtest_release");
        ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
        release = CreateEventW(nullptr, TRUE, FALSE, release_name.c_str());
    }
    ~HelperEvents() {
        CloseHandle(ready);
        CloseHandle(release);
    }
    std::wstring ready_name, release_name;
    HANDLE ready, release;
};

// Starts a helper that makes the mutex name first (as the account of token,
// null: this one's; with sddl as its access list) and holds it until the
// events' release.
HANDLE startSquatter(const std::wstring& name, const HelperEvents& events, HANDLE token,
                     const wchar_t* sddl = nullptr) {
    return startProcess(L"logging_test_helper.exe",
                        L"squat \"" + name + L"\" " + events.ready_name + L" " + events.release_name +
                            (sddl ? L" " + std::wstring(sddl) : L""),
                        {}, token);
}

// Another process holds the mutex past the 500 ms a line waits for it: the
// line is not lost but kept, and goes before the next line that gets the
// mutex, or before the log ends; what does not fit among the kept lines is
// counted, and the log says how many.
enum class AfterHolder { NextLine, Flush, End, Overflow };

class HeldMutex : public ::testing::TestWithParam<AfterHolder> {};

TEST_P(HeldMutex, LineWaitsItsTimeAndIsKept) {
    const AfterHolder after = GetParam();
    const std::wstring component = uniqueName(L"held");
    RegistryValue size(HKEY_LOCAL_MACHINE, settingsKey(component), L"LogMaxSizeKB");
    size.setDword(1024);
    auto context = makeContext(L"", component, L"app");
    ASSERT_TRUE(context->reload());
    context->write("before\r\n");
    HelperEvents events;
    HANDLE helper = startProcess(L"logging_test_helper.exe",
                                 L"hold \"" + context->mutexName(false) + L"\" " +
                                     events.ready_name + L" " + events.release_name);
    ASSERT_NE(helper, nullptr);
    ASSERT_EQ(WaitForSingleObject(events.ready, 20000), WAIT_OBJECT_0);
    // The write still waits for the mutex, and returns without it.
    const ULONGLONG start = GetTickCount64();
    context->write("kept\r\n");
    EXPECT_GE(GetTickCount64() - start, 450u);
    std::string expected = "before\r\nkept\r\n";
    if (after == AfterHolder::Overflow) {
        // Lines past what may be kept are dropped and counted.
        const std::string big = std::string(8000, 'b') + "\r\n";
        std::size_t keptBytes = 6;
        while (keptBytes + big.size() <= QvLumoLogging::FileContext::kHeldBytes) {
            context->write(big);
            expected += big;
            keptBytes += big.size();
        }
        context->write(big);
    }
    EXPECT_EQ(readFile(context->numberedPath(0)), "before\r\n");
    SetEvent(events.release);
    WaitForSingleObject(helper, 20000);
    CloseHandle(helper);
    const std::wstring path = context->numberedPath(0);
    switch (after) {
    case AfterHolder::NextLine:
        context->write("after\r\n");
        expected += "after\r\n";
        EXPECT_EQ(context->takeNotice(), "");
        break;
    case AfterHolder::Flush:
        context->flush();
        break;
    case AfterHolder::End:
        context.reset();
        break;
    case AfterHolder::Overflow:
        context->write("after\r\n");
        expected += "after\r\n";
        EXPECT_EQ(context->linesDroppedWithoutLock(), 1);
        EXPECT_NE(context->takeNotice().find("Lines dropped: 1 "), std::string::npos);
        break;
    }
    EXPECT_EQ(readFile(path), expected);
}

std::string afterHolderName(const ::testing::TestParamInfo<AfterHolder>& info) {
    static const char* const names[] = {"ByTheNextLine", "ByAFlush", "WhenTheLogEnds", "PastWhatMayBeKept"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(FileMutex, HeldMutex,
                         ::testing::Values(AfterHolder::NextLine, AfterHolder::Flush, AfterHolder::End,
                                           AfterHolder::Overflow),
                         afterHolderName);

// A process that returns from its main function with its log open while
// another process holds the log's mutex: the lines it kept for the mutex are
// written when the holder lets go before the log's end has waited its time,
// and what is lost for good is said in the log. No line goes without a word.
enum class HolderAtEnd { LetsGoSoon, KeepsHolding };

class EndOfProcess : public ::testing::TestWithParam<HolderAtEnd> {};

TEST_P(EndOfProcess, KeptLinesAreWrittenOrCounted) {
    const std::wstring component = uniqueName(L"ending");
    RegistryValue size(HKEY_LOCAL_MACHINE, settingsKey(component), L"LogMaxSizeKB");
    size.setDword(1024);
    auto probe = makeContext(L"", component, L"app");
    ASSERT_TRUE(probe->reload());
    HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, probe->lockName().c_str());
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(WaitForSingleObject(mutex, 10000), WAIT_OBJECT_0);
    HelperEvents events;
    const int count = 3;
    HANDLE helper = startProcess(L"logging_test_helper.exe", L"write - " + component + L" app " +
                                                                 std::to_wstring(count) + L" E - " + events.ready_name);
    ASSERT_NE(helper, nullptr);
    if (GetParam() == HolderAtEnd::LetsGoSoon) {
        // Each line waited 500 ms in vain; the end waits longer than that.
        EXPECT_EQ(WaitForSingleObject(events.ready, 60000), WAIT_OBJECT_0);
        Sleep(1500);
        ReleaseMutex(mutex);
        expectEndsWell(helper);
    } else {
        expectEndsWell(helper);
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
    std::set<int> found;
    long dropped = 0;
    for (const std::string& l : splitLines(readFile(probe->numberedPath(0)))) {
        const std::size_t at = l.find("Helper::write: E ");
        if (at != std::string::npos)
            found.insert(std::atoi(l.c_str() + at + 17));
        const std::size_t said = l.find(".W: Lines dropped: ");
        if (said != std::string::npos) {
            EXPECT_EQ(dropped, 0) << "said once";
            EXPECT_EQ(l.compare(0, 2, "20"), 0) << "a whole line: " << l;
            dropped = std::atol(l.c_str() + said + 19);
        }
    }
    std::printf("  %d of %d lines written, %ld said lost\n", static_cast<int>(found.size()), count, dropped);
    EXPECT_LE(static_cast<long>(count - found.size()), dropped)
        << found.size() << " of " << count << " lines written, " << dropped << " said lost";
    if (GetParam() == HolderAtEnd::KeepsHolding) {
        EXPECT_TRUE(found.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(FileMutex, EndOfProcess,
                         ::testing::Values(HolderAtEnd::LetsGoSoon, HolderAtEnd::KeepsHolding),
                         [](const ::testing::TestParamInfo<HolderAtEnd>& info) {
                             return std::string(info.param == HolderAtEnd::LetsGoSoon ? "HolderLetsGoSoon"
                                                                                      : "HolderKeepsHolding");
                         });

TEST(FileMutex, AbandonedMutexCountsAsObtained) {
    auto context = makeContext(L"", uniqueName(L"abandoned"), L"app");
    ASSERT_TRUE(context->reload());
    HelperEvents events;
    HANDLE helper = startProcess(L"logging_test_helper.exe",
                                 L"abandon \"" + context->mutexName(false) + L"\" " +
                                     events.ready_name);
    ASSERT_NE(helper, nullptr);
    ASSERT_EQ(WaitForSingleObject(helper, 20000), WAIT_OBJECT_0);
    CloseHandle(helper);
    context->write("after\r\n");
    context->write("again\r\n");
    EXPECT_EQ(readFile(context->numberedPath(0)), "after\r\nagain\r\n");
}

// --- generations held by other processes ---------------------------------------

// Another process holds one generation open for reading, as a log viewer
// does: sharing reading and writing but not deletion (or only reading), so
// that the file can be neither renamed nor deleted. 200 lines of 100 bytes
// against a limit of 1 KiB then still rotate: every file keeps within its
// limit and one line, and each rotated generation that stays holds the lines
// just before the next one. Lines leave only with the generation the
// rotation drops: the oldest, or, when the oldest cannot even be written,
// the one that would have moved onto it. No generation's name is ever left
// to be deleted at the next restart: only files set aside may be.
// The restart deletes only what rotations set aside: every deletion waiting
// for it below folder, beyond those of before, is of a file set aside.
void expectOnlySetAsideFilesWaitForTheRestart(const std::wstring& folder,
                                              const std::vector<std::wstring>& before) {
    for (const std::wstring& path : deletionsAtRestart(folder)) {
        if (std::find(before.begin(), before.end(), path) == before.end()) {
            EXPECT_NE(path.find(L"__delete_"), std::wstring::npos)
                << "deleted at the restart: " << std::string(path.begin(), path.end());
        }
    }
}

struct HolderCase {
    const char* name;
    int held;                   // the generation held open
    DWORD share;                // what the holder shares
    std::vector<int> rotated;   // the rotated generations that keep lines, oldest first
};

class HeldGeneration : public SharedFile, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(HeldGeneration, EveryFileStaysWithinItsLimitAndNoLineIsLost) {
    const HolderCase& c = GetParam();
    RegistryValue pending(HKEY_LOCAL_MACHINE, kSessionManager, L"PendingFileRenameOperations", 0);
    auto context = writer(1);
    // Three generations of earlier lines: A (oldest), B, C (current).
    const char tags[3] = {'C', 'B', 'A'};
    const int earlier[3] = {5, 10, 10};
    for (int k = 0; k <= 2; ++k) {
        std::string text;
        for (int i = 0; i < earlier[k]; ++i)
            text += std::string(1, tags[k]) + std::to_string(i) + " " + std::string(94, '.') + "\r\n";
        writeFile(context->numberedPath(k), text);
    }
    const std::string heldBefore = readFile(context->numberedPath(c.held));
    const std::wstring base = context->logFilePath();
    const std::wstring folder = base.substr(0, base.find_last_of(L'\\'));
    const std::vector<std::wstring> pendingBefore = deletionsAtRestart(folder);

    HelperEvents events;
    HANDLE holder = startProcess(L"logging_test_helper.exe",
                                 L"view \"" + context->numberedPath(c.held) + L"\" " +
                                     std::to_wstring(c.share) + L" " + events.ready_name + L" " +
                                     events.release_name);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(WaitForSingleObject(events.ready, 20000), WAIT_OBJECT_0);
    const int count = 200;
    for (int i = 0; i < count; ++i)
        line(*context, 'L', i);
    const Generations files = generations(*context);
    const std::string heldAfter = readFile(context->numberedPath(c.held));
    SetEvent(events.release);
    WaitForSingleObject(holder, 20000);
    CloseHandle(holder);

    expectOnlySetAsideFilesWaitForTheRestart(folder, pendingBefore);
    EXPECT_EQ(files.others, std::vector<std::wstring>()) << "files beside the three generations";
    EXPECT_EQ(files.discarded, std::vector<std::wstring>()) << "set aside and never deleted";
    for (int k = 0; k <= 2; ++k)
        EXPECT_LE(files.size[k], 1024u + 100u) << "generation " << k;
    // The lines of the generations that stay, oldest first: the last ones
    // written, without a gap; each rotated one was filled to the limit
    // (11 lines), so no rotation dropped more than one generation.
    std::vector<int> found;
    std::uint64_t bytes = files.size[0];
    for (int k : c.rotated) {
        EXPECT_EQ(files.size[k], 1100u) << "generation " << k;
        bytes += files.size[k];
        for (const std::string& l : splitLines(readFile(context->numberedPath(k))))
            found.push_back(l[0] == 'L' ? std::stoi(l.substr(1)) : -1);
    }
    for (const std::string& l : splitLines(readFile(context->numberedPath(0))))
        found.push_back(l[0] == 'L' ? std::stoi(l.substr(1)) : -1);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back(), count - 1);
    for (std::size_t i = 1; i < found.size(); ++i)
        ASSERT_EQ(found[i], found[i - 1] + 1) << "lines lost after line " << found[i - 1];
    EXPECT_EQ(found.size() * 100, bytes) << "lines cut or run together";
    // A generation that could not even be written kept what it held.
    if (std::find(c.rotated.begin(), c.rotated.end(), c.held) == c.rotated.end() && c.held != 0) {
        EXPECT_EQ(heldAfter, heldBefore);
    }
}

const DWORD kViewerShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldGeneration,
    ::testing::Values(HolderCase{"ViewerOfTheOldest", 2, kViewerShare, {2, 1}},
                      HolderCase{"ViewerOfThePrevious", 1, kViewerShare, {2, 1}},
                      HolderCase{"ViewerOfTheCurrent", 0, kViewerShare, {2, 1}},
                      HolderCase{"ReaderOfTheOldest", 2, FILE_SHARE_READ, {1}}),
    [](const ::testing::TestParamInfo<HolderCase>& info) { return std::string(info.param.name); });

// Another process holds the previous generation beyond moving: it shares
// neither deletion nor writing, for the whole run or opening and closing it
// again and again. The generations stay in their order: while it is held
// .1 and .2 keep what they held and the current file takes the lines; a
// rotation that runs puts the current file at .1 and the previous one at
// .2. No line of a generation is lost, and nothing but a file set aside
// waits for the restart to be deleted.
struct PreviousHolderCase {
    const char* name;
    DWORD share;
    bool flicker;  // opened and closed again and again
};

class HeldPrevious : public SharedFile, public ::testing::WithParamInterface<PreviousHolderCase> {};

TEST_P(HeldPrevious, GenerationsKeepTheirOrderAndNoneWaitsForTheRestart) {
    const PreviousHolderCase& c = GetParam();
    RegistryValue pending(HKEY_LOCAL_MACHINE, kSessionManager, L"PendingFileRenameOperations", 0);
    auto log = writer(1);
    const std::wstring base = log->logFilePath();
    const std::wstring folder = base.substr(0, base.find_last_of(L'\\'));
    const std::vector<std::wstring> pendingBefore = deletionsAtRestart(folder);
    int n = 0;
    for (; n < 30; ++n)  // every generation exists
        line(*log, 'L', n);
    const std::string previous = readFile(log->numberedPath(1));
    const std::string oldest = readFile(log->numberedPath(2));
    HelperEvents events;
    HANDLE holder = startProcess(L"logging_test_helper.exe",
                                 std::wstring(c.flicker ? L"flicker" : L"view") + L" \"" + log->numberedPath(1) +
                                     L"\" " + std::to_wstring(c.share) + L" " + events.ready_name + L" " +
                                     events.release_name);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(WaitForSingleObject(events.ready, 20000), WAIT_OBJECT_0);
    for (; n < 230; ++n)
        line(*log, 'L', n);
    SetEvent(events.release);
    WaitForSingleObject(holder, 20000);
    CloseHandle(holder);
    // Read once the holder has gone (it may not share reading).
    const std::string heldPrevious = readFile(log->numberedPath(1));
    const std::string heldOldest = readFile(log->numberedPath(2));
    if (!c.flicker) {
        EXPECT_EQ(heldPrevious, previous) << "the held generation changed";
        EXPECT_EQ(heldOldest, oldest) << "the generation before it moved";
    }
    for (; n < 300; ++n)
        line(*log, 'L', n);
    expectOnlySetAsideFilesWaitForTheRestart(folder, pendingBefore);
    // Oldest first, each generation's lines come before the next one's and
    // the last lines written, without a gap; .1 and .2 hold whole generations.
    const Generations files = generations(*log);
    EXPECT_EQ(files.others, std::vector<std::wstring>()) << "files beside the three generations";
    EXPECT_GE(files.size[1], 1024u);
    EXPECT_GE(files.size[2], 1024u);
    expectLastLinesWithoutAGap(*log, 'L', n - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldPrevious,
    ::testing::Values(PreviousHolderCase{"SharingReading", FILE_SHARE_READ, false},
                      PreviousHolderCase{"SharingNothing", 0, false},
                      PreviousHolderCase{"SharingWriting", FILE_SHARE_WRITE, false},
                      PreviousHolderCase{"ReadingOpenedAgainAndAgain", FILE_SHARE_READ, true},
                      PreviousHolderCase{"NothingOpenedAgainAndAgain", 0, true}),
    [](const ::testing::TestParamInfo<PreviousHolderCase>& info) { return std::string(info.param.name); });

// When every generation above the current one is held beyond moving,
// deleting and writing, nothing rotates: the lines go on at the end of the
// current file, and the other writers are not sent to reopen it.
TEST_F(SharedFile, RotationCountStaysWhenNothingRotated) {
    RegistryValue pending(HKEY_LOCAL_MACHINE, kSessionManager, L"PendingFileRenameOperations", 0);
    auto context = writer(1);
    ASSERT_TRUE(context->hasRotationCount());
    std::vector<HANDLE> readers;
    for (int k = 1; k <= 2; ++k) {
        writeFile(context->numberedPath(k), "old\r\n");
        readers.push_back(CreateFileW(context->numberedPath(k).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_NE(readers.back(), INVALID_HANDLE_VALUE);
    }
    writeFile(context->numberedPath(0), std::string(1022, 'a') + "\r\n");  // at the limit
    HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, context->rotationCountName(false).c_str());
    ASSERT_NE(section, nullptr);
    const volatile LONG* count =
        static_cast<const volatile LONG*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, sizeof(LONG)));
    ASSERT_NE(count, nullptr);
    const LONG before = *count;
    for (int i = 0; i < 3; ++i)
        line(*context, 'L', i);
    EXPECT_EQ(*count, before);
    const std::vector<std::string> lines = splitLines(readFile(context->numberedPath(0)));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].substr(0, 3), "L2 ");
    for (HANDLE reader : readers)
        CloseHandle(reader);
    UnmapViewOfFile(const_cast<LONG*>(count));
    CloseHandle(section);
}

TEST(PathOperations, DeletionAtRestartIsScheduledOnce) {
    const std::wstring folder = root() + L"\\" + uniqueName(L"once");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    RegistryValue pending(HKEY_LOCAL_MACHINE, kSessionManager, L"PendingFileRenameOperations", 0);
    const std::wstring file = folder + L"\\busy.log";
    writeFile(file, "busy");
    HANDLE busy = CreateFileW(file.c_str(), GENERIC_READ, kViewerShare, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(busy, INVALID_HANDLE_VALUE);
    FileSystem::Path ops;
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(ops.remove(file));
    CloseHandle(busy);
    EXPECT_EQ(deletionsAtRestart(folder).size(), 1u);
}

// --- a rotation count made first by someone else ---------------------------------

// Whoever makes the count first controls it. One made by another account,
// frozen or raised on every line, is not used: the writers check the file
// before each line, and a writer with a larger limit still writes after the
// lines of a writer that rotated five times meanwhile; none of its lines is
// lost. One made by the writer's own account, the system or the
// administrators is shared.
enum class Steer { None, Frozen, Raced };

struct CountOwnerCase {
    const char* name;
    const wchar_t* owner;  // SDDL owner; null: the process's own account
    Steer steer;
    bool used;
};

class RotationCountOwner : public SharedFile, public ::testing::WithParamInterface<CountOwnerCase> {};

TEST_P(RotationCountOwner, IsUsedOnlyWhenATrustedAccountMadeIt) {
    const CountOwnerCase& c = GetParam();
    // A writer without the shared mutex names the count without making it.
    auto probe = makeContext(L"", component_, L"app", LocalLockOnly);
    ASSERT_TRUE(probe->reload());
    const std::wstring owner = c.owner ? c.owner : ProcessToken().userSid();
    SecurityAttributes made((L"O:" + owner + L"D:(A;;GA;;;WD)").c_str());
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, made.get(), PAGE_READWRITE, 0,
                                        sizeof(LONG), probe->rotationCountName(false).c_str());
    ASSERT_NE(section, nullptr);
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    volatile LONG* count =
        static_cast<volatile LONG*>(MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(LONG)));
    ASSERT_NE(count, nullptr);
    // Its maker keeps it at one value, or raises it before every line.
    auto steer = [&] {
        if (c.steer == Steer::Frozen)
            *count = 7;
        else if (c.steer == Steer::Raced)
            InterlockedIncrement(count);
    };
    steer();
    auto large = writer(64);
    auto small = writer(1);
    EXPECT_EQ(large->hasRotationCount(), c.used);
    EXPECT_EQ(small->hasRotationCount(), c.used);
    line(*large, 'L', 0);
    for (int i = 0; i < 60; ++i) {  // five rotations: the file large opened is gone
        steer();
        line(*small, 'S', i);
        steer();
    }
    for (int i = 1; i <= 6; ++i) {
        steer();
        line(*large, 'L', i);
    }
    expectLinesOneToSixEndTheLog(*large);
    // The small writer's lines since the oldest generation began, without a gap.
    expectLastLinesWithoutAGap(*small, 'S', 59);
    UnmapViewOfFile(const_cast<LONG*>(count));
    CloseHandle(section);
}

INSTANTIATE_TEST_SUITE_P(
    Makers, RotationCountOwner,
    ::testing::Values(CountOwnerCase{"OtherUserFrozen", L"S-1-5-21-1-2-3-1001", Steer::Frozen, false},
                      CountOwnerCase{"OtherUserRaced", L"S-1-5-21-1-2-3-1001", Steer::Raced, false},
                      CountOwnerCase{"AuthenticatedUsersFrozen", L"AU", Steer::Frozen, false},
                      CountOwnerCase{"EveryoneRaced", L"WD", Steer::Raced, false},
                      CountOwnerCase{"System", L"SY", Steer::None, true},
                      CountOwnerCase{"Administrators", L"BA", Steer::None, true},
                      CountOwnerCase{"OwnAccount", nullptr, Steer::None, true}),
    [](const ::testing::TestParamInfo<CountOwnerCase>& info) { return std::string(info.param.name); });

// A read-only oldest generation (as a copy tool or an archiver may leave it)
// goes like any other: set aside and deleted at once, leaving no file beside
// the generations and nothing to delete at the restart; the others move up
// with their lines.
TEST_F(SharedFile, ReadOnlyOldestGenerationGoesWithoutWaitingForTheRestart) {
    RegistryValue pending(HKEY_LOCAL_MACHINE, kSessionManager, L"PendingFileRenameOperations", 0);
    auto log = writer(1);
    const std::wstring base = log->logFilePath();
    const std::wstring folder = base.substr(0, base.find_last_of(L'\\'));
    const std::vector<std::wstring> pendingBefore = deletionsAtRestart(folder);
    writeFile(log->numberedPath(0), std::string(1022, 'c') + "\r\n");  // at the limit
    writeFile(log->numberedPath(1), "previous\r\n");
    writeFile(log->numberedPath(2), "oldest\r\n");
    ASSERT_TRUE(SetFileAttributesW(log->numberedPath(2).c_str(), FILE_ATTRIBUTE_READONLY));
    line(*log, 'L', 0);
    line(*log, 'L', 1);
    for (int k = 0; k <= 2; ++k)
        SetFileAttributesW(log->numberedPath(k).c_str(), FILE_ATTRIBUTE_NORMAL);
    const Generations files = generations(*log);
    EXPECT_EQ(files.discarded, std::vector<std::wstring>()) << "set aside and never deleted";
    EXPECT_EQ(files.others, std::vector<std::wstring>()) << "files beside the three generations";
    EXPECT_EQ(deletionsAtRestart(folder), pendingBefore) << "deletions left for the restart";
    EXPECT_EQ(readFile(log->numberedPath(2)), "previous\r\n");
    EXPECT_EQ(readFile(log->numberedPath(1)), std::string(1022, 'c') + "\r\n");
    EXPECT_EQ(numbers(*log, 'L'), (std::vector<int>{0, 1}));
}

// --- a current file that cannot be written -------------------------------------

// A writer of 25 lines of 100 bytes against 1 KiB leaves three generations. Another process then holds the current
// file open for reading while a new writer process logs 200 lines. Shared
// only for reading, for nothing or only for writing, the file can be neither
// written nor moved: those lines are lost, but every generation keeps what
// it held. Shared for reading and deletion, it moves on as ever and none of
// them is lost. After the holder has gone the log goes on where it stands.
struct CurrentHolderCase {
    const char* name;
    DWORD share;
    bool movable;
};

class HeldCurrentFile : public SharedFile, public ::testing::WithParamInterface<CurrentHolderCase> {};

TEST_P(HeldCurrentFile, OlderGenerationsStayWhileItCanNeitherBeWrittenNorMoved) {
    const CurrentHolderCase& c = GetParam();
    RegistryValue pending(HKEY_LOCAL_MACHINE, kSessionManager, L"PendingFileRenameOperations", 0);
    auto first = writer(1);
    for (int i = 0; i < 25; ++i)
        line(*first, 'A', i);
    first.reset();
    auto log = writer(1);
    std::string before[3];
    for (int k = 0; k <= 2; ++k)
        before[k] = readFile(log->numberedPath(k));
    ASSERT_EQ(splitLines(before[0]).size(), 3u);  // lines 22-24; 11-21 in .1, 0-10 in .2

    HelperEvents events;
    HANDLE holder = startProcess(L"logging_test_helper.exe",
                                 L"view \"" + log->numberedPath(0) + L"\" " + std::to_wstring(c.share) +
                                     L" " + events.ready_name + L" " + events.release_name);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(WaitForSingleObject(events.ready, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(runProcess(L"logging_test_helper.exe", L"write - " + component_ + L" app 200 W"), 0);
    SetEvent(events.release);
    WaitForSingleObject(holder, 20000);
    CloseHandle(holder);
    // Read once the holder has gone (it may not share reading).
    std::string after[3];
    for (int k = 0; k <= 2; ++k)
        after[k] = readFile(log->numberedPath(k));

    if (c.movable) {
        // The new writer's lines since the oldest generation began, without a gap.
        std::vector<int> found;
        for (int k = 2; k >= 0; --k)
            for (const std::string& l : splitLines(readFile(log->numberedPath(k)))) {
                const std::size_t at = l.find("Helper::write: W ");
                if (at != std::string::npos)
                    found.push_back(std::atoi(l.c_str() + at + 17));
            }
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.back(), 199);
        for (std::size_t i = 1; i < found.size(); ++i)
            ASSERT_EQ(found[i], found[i - 1] + 1) << "lines lost after line " << found[i - 1];
    } else {
        for (int k = 0; k <= 2; ++k)
            EXPECT_EQ(after[k], before[k]) << "generation " << k;
        // The next lines follow the whole history.
        for (int i = 0; i < 4; ++i)
            line(*log, 'M', i);
        std::vector<int> all;
        for (int i = 0; i < 25; ++i)
            all.push_back(i);
        EXPECT_EQ(numbers(*log, 'A'), all);
        EXPECT_EQ(numbers(*log, 'M'), (std::vector<int>{0, 1, 2, 3}));
    }
    // Later lines rotate as ever: every file within its limit and one line.
    for (int i = 4; i < 40; ++i)
        line(*log, 'M', i);
    const Generations files = generations(*log);
    EXPECT_EQ(files.others, std::vector<std::wstring>()) << "files beside the three generations";
    EXPECT_EQ(files.discarded, std::vector<std::wstring>()) << "set aside and never deleted";
    for (int k = 0; k <= 2; ++k)
        EXPECT_LE(files.size[k], 1024u + 100u) << "generation " << k;
    expectLastLinesWithoutAGap(*log, 'M', 39);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldCurrentFile,
    ::testing::Values(CurrentHolderCase{"SharingReading", FILE_SHARE_READ, false},
                      CurrentHolderCase{"SharingNothing", 0, false},
                      CurrentHolderCase{"SharingWriting", FILE_SHARE_WRITE, false},
                      CurrentHolderCase{"SharingReadingAndDeletion", FILE_SHARE_READ | FILE_SHARE_DELETE, true}),
    [](const ::testing::TestParamInfo<CurrentHolderCase>& info) { return std::string(info.param.name); });

// --- a rotation that cannot run -------------------------------------------------

// Counts the attempts to move a current file named app.log away.
class CountingPath : public FileSystem::Path {
public:
    int currentMoves = 0;
    bool move(const std::wstring& from, const std::wstring& to) override {
        if (from.size() >= 8 && _wcsicmp(from.c_str() + from.size() - 8, L"\\app.log") == 0)
            ++currentMoves;
        return Path::move(from, to);
    }
};

// With .1 and .2 held by readers that share only reading, the current file
// at its limit cannot rotate: its lines go on at its end, none is lost, and
// the rotation is not tried again for every line. Once the readers have
// gone it runs again, within one pause.
TEST_F(SharedFile, RotationThatCannotRunIsNotTriedForEveryLine) {
    RegistryValue pending(HKEY_LOCAL_MACHINE, kSessionManager, L"PendingFileRenameOperations", 0);
    size_->setDword(1);
    auto* path = new CountingPath();
    auto log = makeContext(L"", component_, L"app", 0, true, false, path);
    ASSERT_TRUE(log->reload());
    writeFile(log->numberedPath(0), std::string(1022, 'a') + "\r\n");  // at the limit
    std::vector<HANDLE> holders;
    std::vector<std::unique_ptr<HelperEvents>> events;
    for (int k = 1; k <= 2; ++k) {
        writeFile(log->numberedPath(k), "old " + std::to_string(k) + "\r\n");
        events.emplace_back(new HelperEvents());
        holders.push_back(startProcess(L"logging_test_helper.exe",
                                       L"view \"" + log->numberedPath(k) + L"\" " +
                                           std::to_wstring(FILE_SHARE_READ) + L" " +
                                           events.back()->ready_name + L" " + events.back()->release_name));
        ASSERT_NE(holders.back(), nullptr);
        ASSERT_EQ(WaitForSingleObject(events.back()->ready, 20000), WAIT_OBJECT_0);
    }
    const int count = 200;
    for (int i = 0; i < count; ++i)
        line(*log, 'L', i);
    const int attempts = path->currentMoves;
    const std::string held[2] = {readFile(log->numberedPath(1)), readFile(log->numberedPath(2))};
    for (std::size_t h = 0; h < holders.size(); ++h) {
        SetEvent(events[h]->release);
        WaitForSingleObject(holders[h], 20000);
        CloseHandle(holders[h]);
    }
    // Each attempt tries the two names above the current file.
    EXPECT_LE(attempts, 2 * (count / 32 + 1)) << "the rotation was tried again line after line";
    EXPECT_EQ(held[0], "old 1\r\n");
    EXPECT_EQ(held[1], "old 2\r\n");
    std::vector<int> all;
    for (int i = 0; i < count; ++i)
        all.push_back(i);
    EXPECT_EQ(numbers(*log, 'L'), all) << "lines lost while the rotation could not run";

    for (int i = 0; i < FileContext::kRotationPause + 6; ++i)
        line(*log, 'M', i);
    const Generations files = generations(*log);
    EXPECT_LE(files.size[0], 1024u + 100u) << "no rotation after the readers had gone";
    EXPECT_EQ(numbers(*log, 'L'), all);
    const std::vector<int> later = numbers(*log, 'M');
    ASSERT_EQ(later.size(), static_cast<std::size_t>(FileContext::kRotationPause + 6));
    EXPECT_EQ(later.back(), FileContext::kRotationPause + 5);
    EXPECT_EQ(files.others, std::vector<std::wstring>()) << "files beside the three generations";
}

// A folder that takes the name of a generation. At .1 the rotation goes on
// through .2: every file stays within its limit and one line, and the lines
// since .2 began are all there. At the current file's name nothing can be
// written and nothing rotates: the count that sends other writers to reopen
// the file stays as it was.
struct FolderCase {
    const char* name;
    int generation;
};

class FolderAtAGenerationName : public SharedFile, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FolderAtAGenerationName, LimitsKeptAndRotationsCountedOnlyWhenTheyRan) {
    const int g = GetParam().generation;
    auto log = writer(1);
    ASSERT_TRUE(log->hasRotationCount());
    ASSERT_TRUE(CreateDirectoryW(log->numberedPath(g).c_str(), nullptr));
    const CountView view(*log);
    ASSERT_NE(view.count, nullptr);
    const LONG before = *view.count;
    for (int i = 0; i < 200; ++i)
        line(*log, 'L', i);
    const LONG rotations = *view.count - before;
    const Generations files = generations(*log);
    if (g == 0) {
        EXPECT_EQ(rotations, 0) << "rotations counted that did not happen";
        EXPECT_EQ(files.size[1] + files.size[2], 0u);
    } else {
        EXPECT_GE(rotations, 200 / 11 - 1);
        EXPECT_LE(files.size[0], 1024u + 100u);
        EXPECT_EQ(files.size[2], 1100u);
        expectLastLinesWithoutAGap(*log, 'L', 199);
    }
    EXPECT_EQ(files.others, std::vector<std::wstring>()) << "files beside the generations";
    RemoveDirectoryW(log->numberedPath(g).c_str());
}

INSTANTIATE_TEST_SUITE_P(Names, FolderAtAGenerationName,
                         ::testing::Values(FolderCase{"Current", 0}, FolderCase{"Previous", 1}),
                         [](const ::testing::TestParamInfo<FolderCase>& info) {
                             return std::string(info.param.name);
                         });

// A writer that died while it copied the current file to .1 (as it does
// when a viewer keeps the current file from being renamed) left only its
// beginning there, cut in the middle of a line. The next rotation puts the
// current file in its place: no line stands twice, and .2 keeps what it
// held. With and without the viewer.
class CopyCutShort : public SharedFile, public ::testing::WithParamInterface<bool> {};

TEST_P(CopyCutShort, IsReplacedByTheCurrentFile) {
    auto log = writer(1);
    std::string current;
    for (int i = 0; i < 11; ++i) {
        std::string text = "L" + std::to_string(i) + " ";
        text.resize(98, '.');
        current += text + "\r\n";
    }
    writeFile(log->numberedPath(0), current);
    writeFile(log->numberedPath(1), current.substr(0, 550));
    writeFile(log->numberedPath(2), "older\r\n");
    HelperEvents events;
    HANDLE viewer = nullptr;
    if (GetParam()) {
        viewer = startProcess(L"logging_test_helper.exe",
                              L"view \"" + log->numberedPath(0) + L"\" " + std::to_wstring(kViewerShare) +
                                  L" " + events.ready_name + L" " + events.release_name);
        ASSERT_NE(viewer, nullptr);
        ASSERT_EQ(WaitForSingleObject(events.ready, 20000), WAIT_OBJECT_0);
    }
    line(*log, 'N', 0);
    if (viewer) {
        SetEvent(events.release);
        WaitForSingleObject(viewer, 20000);
        CloseHandle(viewer);
    }
    EXPECT_EQ(readFile(log->numberedPath(1)), current);
    EXPECT_EQ(readFile(log->numberedPath(2)), "older\r\n");
    EXPECT_EQ(numbers(*log, 'L'), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(numbers(*log, 'N'), std::vector<int>{0});
}

INSTANTIATE_TEST_SUITE_P(Viewer, CopyCutShort, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "CurrentFileViewed" : "Alone");
                         });

// --- a mutex name taken by another account ----------------------------------------

// A process that is no administrator makes the log's mutex first and owns it.
// Such a mutex is not used: each line of the administrator's writers is
// written, and writers in several processes still write whole lines, each
// once. One that the Administrators made is the log's own: while its holder
// owns it, the lines wait and are dropped as ever.
struct SquatterCase {
    const char* name;
    const wchar_t* sddl;  // null: default security
    bool restricted;      // started without the Administrators group
    bool used;
};

class MutexSquatter : public SharedFile, public ::testing::WithParamInterface<SquatterCase> {};

// Whether a helper's log line is whole: a time stamp, ids, level and text as
// written, the text a tag and a number.
bool wholeHelperLine(const std::string& l, std::string& tag, int& number) {
    const std::size_t at = l.find("]  I: Helper::write: ");
    if (l.size() < 24 || l.compare(0, 2, "20") != 0 || l[23] != ' ' || at == std::string::npos)
        return false;
    const std::string text = l.substr(at + 21);
    const std::size_t blank = text.find(' ');
    if (blank == std::string::npos || blank == 0 || text.size() <= blank + 1 ||
        text.find_first_not_of("0123456789", blank + 1) != std::string::npos)
        return false;
    tag = text.substr(0, blank);
    number = std::atoi(text.c_str() + blank + 1);
    return true;
}

// A file for the list of lines a writer helper drops ("threads ... LIST").
std::wstring dropList() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp) + uniqueName(L"qvdropped") + L".txt";
}

// The lines the writers dropped because the log's mutex was not had within
// its wait, by tag, read from their lists (which go): the one loss the log
// allows, as on a busy machine. A line dropped for any other reason, or a
// thread left owning the mutex after its last line, fails the test.
std::map<std::string, std::set<int>> droppedAfterTheWait(const std::vector<std::wstring>& lists) {
    std::map<std::string, std::set<int>> dropped;
    std::size_t total = 0;
    for (const std::wstring& list : lists) {
        std::istringstream in(readFile(list));
        std::string tag, why;
        int number = 0;
        while (in >> tag >> number >> why)
            if (why == "unlocked" && dropped[tag].insert(number).second)
                ++total;
            else
                ADD_FAILURE() << "writer " << tag << " line " << number << ": " << why;
        DeleteFileW(list.c_str());
    }
    if (total)
        std::printf("  lines dropped after the wait for the mutex: %u\n", static_cast<unsigned>(total));
    return dropped;
}

// The numbers 0 to count - 1 but those dropped.
std::vector<int> unlisted(int count, const std::set<int>& dropped) {
    std::vector<int> numbers;
    for (int i = 0; i < count; ++i)
        if (!dropped.count(i))
            numbers.push_back(i);
    return numbers;
}

TEST_P(MutexSquatter, IsUsedOnlyWhenATrustedAccountMadeIt) {
    const SquatterCase& c = GetParam();
    // A writer without the shared mutex names it without making it.
    auto probe = makeContext(L"", component_, L"app", LocalLockOnly);
    ASSERT_TRUE(probe->reload());
    const std::wstring name = probe->mutexName(false);
    HANDLE token = c.restricted ? tokenWithoutAdministrators() : nullptr;
    ASSERT_TRUE(token || !c.restricted);
    HelperEvents events;
    HANDLE squatter = startSquatter(name, events, token, c.sddl);
    ASSERT_NE(squatter, nullptr);
    ASSERT_EQ(WaitForSingleObject(events.ready, 20000), WAIT_OBJECT_0);

    auto log = writer(1024);
    EXPECT_EQ(log->lockName() == name, c.used);
    EXPECT_TRUE(log->hasRotationCount());  // beside the mutex in use
    for (int i = 0; i < 3; ++i)
        line(*log, 'L', i);
    if (c.used) {
        EXPECT_TRUE(numbers(*log, 'L').empty()) << "lines written past the holder of the mutex";
    } else {
        // Three writer processes at once, then three more lines here.
        const std::wstring go = uniqueName(L"qvlogtest_go");
        HANDLE goEvent = CreateEventW(nullptr, TRUE, FALSE, go.c_str());
        const std::vector<std::string> tags = {"P", "Q", "R"};
        std::vector<HANDLE> writers;
        for (const std::string& tag : tags)
            writers.push_back(startProcess(L"logging_test_helper.exe", L"write - " + component_ + L" app 300 " +
                                                                           widen(tag) + L" " + go));
        SetEvent(goEvent);
        for (HANDLE w : writers) {
            ASSERT_NE(w, nullptr);
            expectEndsWell(w);
        }
        CloseHandle(goEvent);
        for (int i = 3; i < 6; ++i)
            line(*log, 'L', i);
        std::map<std::string, std::vector<int>> found;
        for (const std::string& l : splitLines(readFile(log->numberedPath(0)))) {
            std::string tag;
            int number = 0;
            if (l.empty() || l.find("***  LOG") != std::string::npos)
                continue;  // start and end lines
            if (l[0] == 'L') {
                EXPECT_EQ(l.size(), 98u) << l;
                found["L"].push_back(std::atoi(l.c_str() + 1));
            } else if (wholeHelperLine(l, tag, number)) {
                found[tag].push_back(number);
            } else {
                ADD_FAILURE() << "torn line: " << l;
            }
        }
        EXPECT_EQ(found["L"], (std::vector<int>{0, 1, 2, 3, 4, 5}));
        std::vector<int> all;
        for (int i = 0; i < 300; ++i)
            all.push_back(i);
        for (const std::string& tag : tags)
            EXPECT_EQ(found[tag], all) << "writer " << tag;
    }
    SetEvent(events.release);
    WaitForSingleObject(squatter, 20000);
    DWORD code = 1;
    GetExitCodeProcess(squatter, &code);
    EXPECT_EQ(code, 0u) << "the squatter did not make the mutex first";
    CloseHandle(squatter);
    if (token)
        CloseHandle(token);
}

INSTANTIATE_TEST_SUITE_P(
    Makers, MutexSquatter,
    ::testing::Values(SquatterCase{"NoAdministratorDefaultSecurity", nullptr, true, false},
                      SquatterCase{"NoAdministratorOpenToEveryone", L"D:(A;;GA;;;WD)", true, false},
                      SquatterCase{"OtherUser", L"O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)", true, false},
                      SquatterCase{"NoAdministratorShuttingEveryoneOut", L"D:(D;;GA;;;WD)", true, false},
                      SquatterCase{"Administrators", L"O:BAD:(A;;GA;;;SY)(A;;GA;;;BA)", false, true}),
    [](const ::testing::TestParamInfo<SquatterCase>& info) { return std::string(info.param.name); });

// --- every writer of a log on one lock ------------------------------------------------

// Four writer processes of two threads each share one log while other
// processes play with what the writers' lock rests on: a process that is no
// administrator makes the log's mutex first (and ends before the last writers
// start), the lock file beside the log is deleted between the writers' starts
// or found damaged, a process holds the log's folder open without sharing
// (every search of the folder then fails) while writers start or write.
// Every writer takes the same lock: with a limit of 2 KiB every file keeps
// within it and one line and what each thread left is its last lines without
// a gap; without rotation every line is there, once and whole. A line that a
// writer dropped after the wait for the mutex (a busy machine) is the only
// one that may be missing.
enum class LockFileBefore { None, Zeros, Empty };

struct OneLockCase {
    const char* name;
    DWORD kilobytes;
    bool squatter;            // a process without administrator rights makes the mutex first
    bool squatterLeaves;      // ... and ends after the first writer started
    LockFileBefore lockFile;  // what the lock file holds before any writer starts
    bool deleteLockFile;      // the lock file is deleted before each further writer starts
    bool folderHeldAtStarts;  // the folder is held without sharing while the further writers start
    bool folderHeldWriting;   // ... and while they all write
};

class OneLock : public SharedFile, public ::testing::WithParamInterface<OneLockCase> {};

TEST_P(OneLock, EveryWriterTakesTheSameLock) {
    const OneLockCase& c = GetParam();
    size_->setDword(c.kilobytes);
    // A writer without the shared mutex names the files and the mutex.
    auto probe = makeContext(L"", component_, L"app", LocalLockOnly);
    ASSERT_TRUE(probe->reload());
    const std::wstring base = probe->logFilePath();
    const std::wstring folder = base.substr(0, base.find_last_of(L'\\'));
    if (c.lockFile != LockFileBefore::None)
        writeFile(probe->lockFilePath(), c.lockFile == LockFileBefore::Zeros ? std::string(32, '\0') : "");
    HANDLE token = nullptr;
    HANDLE squatter = nullptr;
    HelperEvents squat;
    if (c.squatter) {
        token = tokenWithoutAdministrators();
        ASSERT_NE(token, nullptr);
        squatter = startSquatter(probe->mutexName(false), squat, token);
        ASSERT_NE(squatter, nullptr);
        ASSERT_EQ(WaitForSingleObject(squat.ready, 20000), WAIT_OBJECT_0);
    }
    // Lets a helper that waits for its release event end.
    auto release = [](HANDLE& process, const HelperEvents& events) {
        if (!process)
            return;
        SetEvent(events.release);
        EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
        CloseHandle(process);
        process = nullptr;
    };
    HANDLE holder = nullptr;
    HelperEvents hold;
    auto holdFolder = [&] {
        holder = startProcess(L"logging_test_helper.exe", L"view \"" + folder + L"\" 0 " + hold.ready_name + L" " +
                                                              hold.release_name);
        ASSERT_NE(holder, nullptr);
        ASSERT_EQ(WaitForSingleObject(hold.ready, 20000), WAIT_OBJECT_0);
        WIN32_FIND_DATAW data;
        EXPECT_EQ(FindFirstFileW((folder + L"\\*").c_str(), &data), INVALID_HANDLE_VALUE)
            << "the folder can still be searched";
    };

    const int processes = 4, threads = 2, count = 400;
    const std::wstring go = uniqueName(L"qvlogtest_go");
    HANDLE goEvent = CreateEventW(nullptr, TRUE, FALSE, go.c_str());
    std::vector<HANDLE> writers;
    std::vector<std::wstring> lists;
    for (int p = 0; p < processes; ++p) {
        if (p == 1) {
            if (c.squatterLeaves)
                release(squatter, squat);
            if (c.folderHeldAtStarts)
                holdFolder();
        }
        if (p > 0 && c.deleteLockFile)
            DeleteFileW(probe->lockFilePath().c_str());
        const std::wstring ready = uniqueName(L"qvlogtest_ready");
        HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
        lists.push_back(dropList());
        writers.push_back(startProcess(L"logging_test_helper.exe",
                                       L"threads - " + component_ + L" app " + std::to_wstring(threads) + L" " +
                                           std::to_wstring(count) + L" " + std::wstring(1, L'P' + p) + L" " +
                                           ready + L" " + go + L" \"" + lists.back() + L"\""));
        ASSERT_NE(writers.back(), nullptr);
        ASSERT_EQ(WaitForSingleObject(readyEvent, 30000), WAIT_OBJECT_0);
        CloseHandle(readyEvent);
    }
    if (!c.folderHeldWriting)
        release(holder, hold);
    else if (!holder)
        holdFolder();
    SetEvent(goEvent);
    for (HANDLE w : writers)
        expectEndsWell(w);
    CloseHandle(goEvent);
    release(holder, hold);
    release(squatter, squat);
    if (token)
        CloseHandle(token);

    const std::size_t lineLength = 100;  // longer than any line of the helper
    const Generations files = generations(*probe);
    EXPECT_EQ(files.others, std::vector<std::wstring>()) << "files beside the three generations";
    std::map<std::string, std::vector<int>> found;
    std::uint64_t bytes = 0;
    for (int k = 2; k >= 0; --k)
        for (const std::string& l : splitLines(readFile(probe->numberedPath(k)))) {
            bytes += l.size() + 2;
            std::string tag;
            int number = 0;
            if (l.empty() || l.find("***  LOG") != std::string::npos)
                continue;  // start and end lines
            if (wholeHelperLine(l, tag, number))
                found[tag].push_back(number);
            else
                ADD_FAILURE() << "torn line: " << l;
        }
    EXPECT_EQ(bytes, files.size[0] + files.size[1] + files.size[2]) << "lines cut or run together";
    const std::uint64_t limit = c.kilobytes * 1024u;
    for (int k = 0; k <= 2; ++k)
        EXPECT_LE(files.size[k], limit + lineLength) << "generation " << k;
    if (c.kilobytes <= 64) {
        // Rotated generations were filled to the limit.
        EXPECT_GE(files.size[1], limit);
        EXPECT_GE(files.size[2], limit);
    }
    const std::map<std::string, std::set<int>> dropped = droppedAfterTheWait(lists);
    for (int p = 0; p < processes; ++p)
        for (int t = 0; t < threads; ++t) {
            const std::string tag = std::string(1, static_cast<char>('P' + p)) + std::to_string(t);
            const std::vector<int>& numbers = found[tag];
            const auto listed = dropped.find(tag);
            auto wasDropped = [&](int i) { return listed != dropped.end() && listed->second.count(i) > 0; };
            std::vector<int> written;
            for (int i = 0; i < count; ++i)
                if (!wasDropped(i))
                    written.push_back(i);
            if (c.kilobytes > 64) {
                EXPECT_EQ(numbers, written) << "writer " << tag;
                continue;
            }
            if (numbers.empty())
                continue;
            ASSERT_FALSE(written.empty()) << tag;
            EXPECT_EQ(numbers.back(), written.back()) << tag;
            // In order, and every line between two that are left was dropped.
            for (std::size_t i = 1; i < numbers.size(); ++i) {
                ASSERT_GT(numbers[i], numbers[i - 1]) << tag << " out of order after " << numbers[i - 1];
                for (int gap = numbers[i - 1] + 1; gap < numbers[i]; ++gap)
                    ASSERT_TRUE(wasDropped(gap)) << tag << " lost line " << gap;
            }
        }
    // A damaged lock file was replaced by one that names a lock.
    const std::string lock = readFile(probe->lockFilePath());
    EXPECT_EQ(lock.size(), 32u);
    EXPECT_EQ(lock.find_first_not_of("0123456789abcdef"), std::string::npos) << "lock file: " << lock;
}

INSTANTIATE_TEST_SUITE_P(
    Makers, OneLock,
    ::testing::Values(
        OneLockCase{"FolderHeldWhileWriting", 2, false, false, LockFileBefore::None, false, false, true},
        OneLockCase{"SquatterGoneFolderHeldAtStarts", 2, true, true, LockFileBefore::None, false, true, false},
        OneLockCase{"SquatterGoneFolderHeldAtStartsNoRotation", 1024, true, true, LockFileBefore::None, false, true,
                    false},
        OneLockCase{"LockFileDeletedBetweenStarts", 2, true, false, LockFileBefore::None, true, false, false},
        OneLockCase{"LockFileDeletedBetweenStartsNoRotation", 1024, true, false, LockFileBefore::None, true, false,
                    false},
        OneLockCase{"SquatterGoneLockFileDeleted", 1024, true, true, LockFileBefore::None, true, false, false},
        OneLockCase{"LockFileOfZeros", 1024, false, false, LockFileBefore::Zeros, false, false, false},
        OneLockCase{"LockFileEmpty", 1024, false, false, LockFileBefore::Empty, false, false, false},
        OneLockCase{"LockFileOfZerosSquatted", 1024, true, false, LockFileBefore::Zeros, false, false, false},
        OneLockCase{"LockFileEmptyFolderHeld", 2, false, false, LockFileBefore::Empty, false, true, true}),
    [](const ::testing::TestParamInfo<OneLockCase>& info) { return std::string(info.param.name); });

// Another process holds the lock file beside the log so that no writer can
// read it (open without sharing). A writer that starts meanwhile cannot learn
// which mutex the log's writers take: it writes nothing while the file is
// held, and once it is free it takes the same lock as the others and writes.
TEST_F(SharedFile, LockFileHeldBeyondReadingLeavesTheWritersOnTheLogsOwnMutex) {
    auto first = writer(1024);
    line(*first, 'F', 0);
    const std::wstring lockName = first->lockName();
    const std::wstring lockFile = first->lockFilePath();
    first.reset();
    HelperEvents events;
    HANDLE holder = startProcess(L"logging_test_helper.exe", L"view \"" + lockFile + L"\" 0 " +
                                                                 events.ready_name + L" " + events.release_name);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(WaitForSingleObject(events.ready, 20000), WAIT_OBJECT_0);
    // Nobody can read the file: the writer takes the log's own mutex and says why.
    auto log = writer(1024);
    EXPECT_TRUE(log->hasMutex());
    EXPECT_TRUE(log->lockFileBypassed());
    EXPECT_EQ(log->lockName(), log->mutexName(false));
    EXPECT_NE(log->takeNotice().find("could not be opened"), std::string::npos);
    line(*log, 'L', 0);
    EXPECT_EQ(numbers(*log, 'L'), (std::vector<int>{0}));
    // Once the holder has gone, the writer follows the file again.
    SetEvent(events.release);
    expectEndsWell(holder);
    line(*log, 'L', 1);
    EXPECT_FALSE(log->lockFileBypassed());
    EXPECT_EQ(log->lockName(), lockName);
    line(*log, 'L', 2);
    EXPECT_EQ(numbers(*log, 'L'), (std::vector<int>{0, 1, 2}));
}

// Whatever stands at the lock file's name (a folder, a link to nothing, a
// file another process holds without sharing), every writer of the log goes
// on under one lock, the log's own mutex, and the log says once per writer
// why the lock file was not used. Three writer processes of two threads and
// this process: every line once and whole.
struct LockObstacleCase {
    const char* name;
    const char* reason;    // in the line that says why
    bool squatted = false;  // the log's own mutex made first by a process that is no administrator
};

class LockObstacle : public SharedFile, public ::testing::WithParamInterface<LockObstacleCase> {};

TEST_P(LockObstacle, WritersGoOnUnderTheLogsOwnMutex) {
    const LockObstacleCase& c = GetParam();
    auto probe = makeContext(L"", component_, L"app", LocalLockOnly);
    ASSERT_TRUE(probe->reload());
    const std::wstring lockFile = probe->lockFilePath();
    const std::wstring folder = lockFile.substr(0, lockFile.find_last_of(L'\\'));
    HANDLE holder = nullptr;
    HelperEvents events;
    const std::string name = c.name;
    const std::string linked = "a line of the log before\r\n";
    HANDLE squatter = nullptr, token = nullptr;
    HelperEvents squat;
    if (c.squatted) {
        token = tokenWithoutAdministrators();
        ASSERT_NE(token, nullptr);
        squatter = startSquatter(probe->mutexName(false), squat, token);
        ASSERT_NE(squatter, nullptr);
        ASSERT_EQ(WaitForSingleObject(squat.ready, 20000), WAIT_OBJECT_0);
    }
    if (name == "Folder" || name == "FolderAndMutexSquatted") {
        ASSERT_TRUE(CreateDirectoryW(lockFile.c_str(), nullptr));
    } else if (name == "HardLinkToTheLog") {
        // The log's former current file, as the previous generation, has a second name there.
        writeFile(probe->numberedPath(1), linked);
        ASSERT_TRUE(CreateHardLinkW(lockFile.c_str(), probe->numberedPath(1).c_str(), nullptr));
    } else if (name == "LinkToNothing") {
        if (!makeLinkToNothing(lockFile))
            GTEST_SKIP() << "no symbolic link can be made here";
    } else {
        writeFile(lockFile, std::string(32, '0'));
        holder = startProcess(L"logging_test_helper.exe", L"view \"" + lockFile + L"\" 0 " + events.ready_name +
                                                              L" " + events.release_name);
        ASSERT_NE(holder, nullptr);
        ASSERT_EQ(WaitForSingleObject(events.ready, 20000), WAIT_OBJECT_0);
    }
    auto log = writer(1024);
    EXPECT_TRUE(log->lockFileBypassed());
    EXPECT_EQ(log->lockName(), log->mutexName(false) + (c.squatted ? L"|without lock file" : L""));
    EXPECT_NE(log->takeNotice().find(c.reason), std::string::npos);
    const int count = 300;
    const std::wstring go = uniqueName(L"qvlogtest_go");
    HANDLE goEvent = CreateEventW(nullptr, TRUE, FALSE, go.c_str());
    std::vector<HANDLE> writers;
    std::vector<std::wstring> lists;
    for (int p = 0; p < 3; ++p) {
        const std::wstring ready = uniqueName(L"qvlogtest_ready");
        HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
        lists.push_back(dropList());
        writers.push_back(startProcess(L"logging_test_helper.exe", L"threads - " + component_ + L" app 2 " +
                                                                       std::to_wstring(count) + L" " +
                                                                       std::wstring(1, L'P' + p) + L" " + ready +
                                                                       L" " + go + L" \"" + lists.back() + L"\""));
        ASSERT_NE(writers.back(), nullptr);
        ASSERT_EQ(WaitForSingleObject(readyEvent, 30000), WAIT_OBJECT_0);
        CloseHandle(readyEvent);
    }
    SetEvent(goEvent);
    for (int i = 0; i < count; ++i)
        line(*log, 'L', i);
    for (HANDLE w : writers)
        expectEndsWell(w);
    CloseHandle(goEvent);
    if (holder) {
        SetEvent(events.release);
        expectEndsWell(holder);
    }
    if (squatter) {
        SetEvent(squat.release);
        expectEndsWell(squatter);
        CloseHandle(token);
    }
    // The file with a second name there keeps its bytes: no lock text is written over them.
    if (name == "HardLinkToTheLog") {
        EXPECT_EQ(readFile(lockFile), linked);
    }
    std::map<std::string, std::vector<int>> found;
    int notices = 0;
    for (const std::string& l : splitLines(readFile(log->numberedPath(0)))) {
        std::string tag;
        int number = 0;
        if (l.empty() || l.find("***  LOG") != std::string::npos)
            continue;
        if (l.find("is not used (") != std::string::npos && l.find(c.reason) != std::string::npos)
            ++notices;
        else if (l[0] == 'L')
            found["L"].push_back(std::atoi(l.c_str() + 1));
        else if (wholeHelperLine(l, tag, number))
            found[tag].push_back(number);
        else
            ADD_FAILURE() << "torn line: " << l;
    }
    EXPECT_EQ(notices, 3) << "one line from each writer process";
    std::vector<int> all;
    for (int i = 0; i < count; ++i)
        all.push_back(i);
    EXPECT_EQ(found["L"], all);
    // Every line of the writers but those they dropped after the wait for the mutex.
    std::map<std::string, std::set<int>> dropped = droppedAfterTheWait(lists);
    for (int p = 0; p < 3; ++p)
        for (int t = 0; t < 2; ++t) {
            const std::string tag = std::string(1, static_cast<char>('P' + p)) + std::to_string(t);
            EXPECT_EQ(found[tag], unlisted(count, dropped[tag])) << "writer " << tag;
        }
    RemoveDirectoryW(lockFile.c_str());
    DeleteFileW(lockFile.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    AtTheName, LockObstacle,
    ::testing::Values(LockObstacleCase{"Folder", "a folder has its name"},
                      LockObstacleCase{"LinkToNothing", "a link to nothing has its name"},
                      LockObstacleCase{"FileHeldWithoutSharing", "could not be opened"},
                      LockObstacleCase{"HardLinkToTheLog", "a file with another name has its name"},
                      LockObstacleCase{"FolderAndMutexSquatted", "was made by another account", true}),
    [](const ::testing::TestParamInfo<LockObstacleCase>& info) { return std::string(info.param.name); });

// Writers that spell the log's path otherwise (letter case of a folder or
// of the file name, a trailing dot, "/" for "\", the 8.3 short name of a
// folder or of the current file) write one file: they take
// one lock, named after the file as the system resolves it, and two writer
// processes of two threads, one spelling each, keep every line once and whole.
struct SpellingCase {
    const char* name;
    const wchar_t* folder;  // below the component; null: the component's 8.3 short name, then "\\sub"
    const wchar_t* file;      // null: the 8.3 short name of the current file "applicationlog.log"
    bool linkAtLock = false;  // a link to nothing at the lock file's name
    bool folderHeld = false;  // the log's folder held without sharing while the writers run
};

class Spelling : public SharedFile, public ::testing::WithParamInterface<SpellingCase> {};

TEST_P(Spelling, WritersOfOneFileTakeOneLock) {
    const SpellingCase& c = GetParam();
    size_->setDword(1024);
    RegistryValue size(HKEY_LOCAL_MACHINE, settingsKey(component_ + L"\\sub"), L"LogMaxSizeKB");
    size.setDword(1024);
    const std::wstring firstFile = c.file ? L"app" : L"applicationlog";
    std::wstring secondFile = c.file ? c.file : L"";
    auto probe = makeContext(L"", component_ + L"\\sub", firstFile, LocalLockOnly);
    ASSERT_TRUE(probe->reload());
    if (!c.file) {
        // The current file, spelled by the short name the system gives it.
        writeFile(probe->numberedPath(0), "");
        wchar_t shortName[MAX_PATH] = {};
        const DWORD n = GetShortPathNameW(probe->numberedPath(0).c_str(), shortName, MAX_PATH);
        ASSERT_GT(n, 0u);
        ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
        secondFile = std::wstring(shortName).substr(std::wstring(shortName).find_last_of(L'\\') + 1);
        secondFile.resize(secondFile.find_last_of(L'.'));
        if (CompareStringOrdinal(secondFile.c_str(), -1, firstFile.c_str(), -1, TRUE) == CSTR_EQUAL)
            GTEST_SKIP() << "no short name differs from the file's own";
    }
    std::wstring secondComponent = component_ + (c.folder ? c.folder : L"");
    if (!c.folder) {
        // The component's folder by the short name the system gives it.
        std::wstring full = probe->logFilePath();
        full.resize(full.find_last_of(L'\\'));
        full.resize(full.find_last_of(L'\\'));
        wchar_t shortName[MAX_PATH] = {};
        const DWORD n = GetShortPathNameW(full.c_str(), shortName, MAX_PATH);
        ASSERT_GT(n, 0u);
        ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
        const std::wstring leaf = std::wstring(shortName).substr(std::wstring(shortName).find_last_of(L'\\') + 1);
        if (leaf == component_)
            GTEST_SKIP() << "no short name differs from the folder's own";
        secondComponent = leaf + L"\\sub";
    }
    if (c.linkAtLock && !makeLinkToNothing(probe->lockFilePath()))
        GTEST_SKIP() << "no symbolic link can be made here";
    HelperEvents hold;
    HANDLE holder = nullptr;
    if (c.folderHeld) {
        const std::wstring folder = probe->logFilePath().substr(0, probe->logFilePath().find_last_of(L'\\'));
        holder = startProcess(L"logging_test_helper.exe",
                              L"view \"" + folder + L"\" 0 " + hold.ready_name + L" " + hold.release_name);
        ASSERT_NE(holder, nullptr);
        ASSERT_EQ(WaitForSingleObject(hold.ready, 20000), WAIT_OBJECT_0);
    }
    RegistryValue otherSize(HKEY_LOCAL_MACHINE, settingsKey(secondComponent), L"LogMaxSizeKB");
    otherSize.setDword(1024);
    auto first = makeContext(L"", component_ + L"\\sub", firstFile);
    ASSERT_TRUE(first->reload());
    auto second = makeContext(L"", secondComponent, secondFile);
    ASSERT_TRUE(second->reload());
    EXPECT_EQ(first->lockName(), second->lockName());
    EXPECT_EQ(first->lockName(), first->mutexName(false));
    // Each writes one line of its own first: both land in the one current file.
    first->write("first\r\n");
    second->write("second\r\n");
    EXPECT_EQ(readFile(first->numberedPath(0)), "first\r\nsecond\r\n");
    EXPECT_FALSE(exists(first->numberedPath(1)));
    first.reset();
    second.reset();
    const int count = 400;
    const std::wstring go = uniqueName(L"qvlogtest_go");
    HANDLE goEvent = CreateEventW(nullptr, TRUE, FALSE, go.c_str());
    std::vector<HANDLE> writers;
    std::vector<std::wstring> lists;
    const std::wstring spelled[2][2] = {{component_ + L"\\sub", firstFile}, {secondComponent, secondFile}};
    for (int p = 0; p < 2; ++p) {
        const std::wstring ready = uniqueName(L"qvlogtest_ready");
        HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
        lists.push_back(dropList());
        writers.push_back(startProcess(L"logging_test_helper.exe", L"threads - \"" + spelled[p][0] + L"\" " +
                                                                       spelled[p][1] + L" 2 " + std::to_wstring(count) +
                                                                       L" " + std::wstring(1, L'P' + p) + L" " +
                                                                       ready + L" " + go + L" \"" + lists.back() +
                                                                       L"\""));
        ASSERT_NE(writers.back(), nullptr);
        ASSERT_EQ(WaitForSingleObject(readyEvent, 30000), WAIT_OBJECT_0);
        CloseHandle(readyEvent);
    }
    SetEvent(goEvent);
    for (HANDLE w : writers)
        expectEndsWell(w);
    CloseHandle(goEvent);
    if (holder) {
        SetEvent(hold.release);
        expectEndsWell(holder);
    }
    std::map<std::string, std::vector<int>> found;
    for (const std::string& l : splitLines(readFile(probe->numberedPath(0)))) {
        std::string tag;
        int number = 0;
        if (l.empty() || l.find("***  LOG") != std::string::npos || l == "first" || l == "second" ||
            l.find("is not used (") != std::string::npos)
            continue;
        if (wholeHelperLine(l, tag, number))
            found[tag].push_back(number);
        else
            ADD_FAILURE() << "torn line: " << l;
    }
    std::map<std::string, std::set<int>> dropped = droppedAfterTheWait(lists);
    for (const char* tag : {"P0", "P1", "Q0", "Q1"})
        EXPECT_EQ(found[tag], unlisted(count, dropped[tag])) << "writer " << tag;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Spelling,
    ::testing::Values(SpellingCase{"FolderCase", L"\\SUB", L"app"}, SpellingCase{"FileNameCase", L"\\sub", L"APP"},
                      SpellingCase{"TrailingDot", L"\\sub.", L"app"},
                      SpellingCase{"ForwardSlash", L"/sub", L"app"},
                      SpellingCase{"FileNameCaseLinkAtLock", L"\\sub", L"APP", true},
                      SpellingCase{"ShortFolderName", nullptr, L"app"},
                      SpellingCase{"ShortFileName", L"\\sub", nullptr},
                      SpellingCase{"FileNameCaseLinkAtLockFolderHeld", L"\\sub", L"APP", true, true}),
    [](const ::testing::TestParamInfo<SpellingCase>& info) { return std::string(info.param.name); });

// A drive letter made for the log's component folder while a writer runs:
// a writer started afterwards is told the drive's path as its file's final
// path. It writes the same file under the same lock: no line is lost, no
// generation emptied.
TEST_F(SharedFile, DriveLetterMadeWhileWritingChangesNothing) {
    auto first = writer(1024);
    line(*first, 'A', 0);
    std::wstring folder = first->logFilePath();
    folder.resize(folder.find_last_of(L'\\'));
    const std::wstring drives = unixName(L"C:\\");
    const std::wstring target = unixName(folder);
    if (drives.empty() || target.empty())
        GTEST_SKIP() << "no host names here";
    wchar_t letter = 0;
    for (wchar_t d = L'M'; d <= L'Y' && !letter; ++d)
        if (GetDriveTypeW((std::wstring(1, d) + L":\\").c_str()) == DRIVE_NO_ROOT_DIR)
            letter = d;
    ASSERT_NE(letter, 0);
    // "<prefix>/dosdevices/c:/": the drive letters are the links beside "c:".
    const std::wstring dosdevices = drives.substr(0, drives.find_last_of(L'/', drives.size() - 2) + 1);
    const std::wstring link = dosdevices + static_cast<wchar_t>(towlower(letter)) + L":";
    const std::wstring done = first->logFilePath() + L".made";
    const std::wstring make = L"ln -s '" + target + L"' '" + link + L"' && : > '" + unixName(done) + L"'";
    ASSERT_TRUE(hostShell(make, done)) << wideToUtf8(make);
    HANDLE helper = startProcess(L"logging_test_helper.exe", L"write - " + component_ + L" app 300 B");
    ASSERT_NE(helper, nullptr);
    for (int i = 1; i <= 300; ++i)
        line(*first, 'A', i);
    expectEndsWell(helper);
    line(*first, 'A', 301);
    EXPECT_TRUE(hostShell(L"rm -f '" + link + L"' && : > '" + unixName(done) + L"'", done));
    first.reset();
    std::vector<int> a, b;
    for (const std::string& l : splitLines(readFile(folder + L"\\app.log"))) {
        std::string tag;
        int number = 0;
        if (!l.empty() && l[0] == 'A')
            a.push_back(std::atoi(l.c_str() + 1));
        else if (wholeHelperLine(l, tag, number) && tag == "B")
            b.push_back(number);
    }
    std::vector<int> all;
    for (int i = 0; i <= 301; ++i)
        all.push_back(i);
    EXPECT_EQ(a, all);
    all.resize(300);
    EXPECT_EQ(b, all);
    EXPECT_FALSE(exists(folder + L"\\app.1.log"));
}

// Files a rotation set aside and a writer that died left behind go at the
// next writer's start or the next rotation; files of other logs stay.
class SetAsideLeft : public SharedFile, public ::testing::WithParamInterface<bool> {};

TEST_P(SetAsideLeft, GoesAtTheNextStartOrRotation) {
    const bool atRotation = GetParam();
    auto log = writer(1);
    line(*log, 'L', 0);
    const std::wstring base = log->logFilePath();
    const std::vector<std::wstring> ours = {base + L".log__delete_123", base + L".1.log__delete_4567",
                                            base + L".2.log__delete_4294967295"};
    const std::vector<std::wstring> theirs = {base + L"x.2.log__delete_5", base + L".2.log__delete_5x",
                                              base + L".2.log.bak"};
    for (const std::wstring& path : ours)
        writeFile(path, std::string(1000, 'x'));
    for (const std::wstring& path : theirs)
        writeFile(path, "other");
    SetFileAttributesW(ours[1].c_str(), FILE_ATTRIBUTE_READONLY);
    if (atRotation) {
        for (int i = 1; i < 12; ++i)
            line(*log, 'L', i);  // past 1 KiB: a rotation
        EXPECT_GT(readFile(log->numberedPath(1)).size(), 0u);
    } else {
        log.reset();
        log = writer(1);
        line(*log, 'L', 1);
    }
    for (const std::wstring& path : ours)
        EXPECT_FALSE(exists(path)) << "left: " << wideToUtf8(path);
    for (const std::wstring& path : theirs)
        EXPECT_TRUE(exists(path)) << "gone: " << wideToUtf8(path);
    EXPECT_EQ(deletionsAtRestart(base.substr(0, base.find_last_of(L'\\'))), std::vector<std::wstring>());
    for (const std::wstring& path : theirs)
        DeleteFileW(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(When, SetAsideLeft, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "AtTheNextRotation" : "AtTheNextStart");
                         });
