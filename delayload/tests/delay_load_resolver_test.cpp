// The DLL resolver against real registry values and real DLL copies, and
// whole delay-loads through a probe program.
#include <gtest/gtest.h>
#include <windows.h>
#include <delayimp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "delayload/delay_load_resolver.h"
#include "fakes/fake_recorder.h"
#include <qvtest/support.h>

// The tests write registry values under HKLM, place DLL copies in a temporary folder and check
// which copy the resolver picks, what last error it leaves and what the DLLs recorded. The
// DelayLoadFiles fixture owns the keys, the copies and the call log, and it must point QV_FAKE_LOG
// at that log before a DLL is loaded, since records() reads the results back from there. Tests in
// this process set the namespace on the one shared LumoDelayLoadContext before each load, so
// nothing may rely on its earlier value. Tests of whole delay-loads start a probe program instead,
// so that each starts with no DLL loaded. Writing to HKLM and to the system folder needs
// administrator rights.
extern "C" IMAGE_DOS_HEADER __ImageBase;
// The helper that delay-load thunks call at the first use of an import. Calling it directly lets a
// test hand it a descriptor built by hand.
extern "C" FARPROC WINAPI __delayLoadHelper2(PCImgDelayDescr descriptor, FARPROC* importSlot);

namespace {

const wchar_t kAlphaKey[] = L"SOFTWARE\\Quovex\\NS\\alpha\\LUMO\\DelayLoad";
const wchar_t kBetaKey[] = L"SOFTWARE\\Quovex\\NS\\beta\\LUMO\\DelayLoad";
const wchar_t kDefaultNsKey[] = L"SOFTWARE\\Quovex\\NS\\default\\LUMO\\DelayLoad";
// The search cases pair these keys with namespaces: 100 with "default", 1400 with "tq_default" and
// 1500 with "wmk_default". The special DLL names also reach 1400 from "default".
const wchar_t kProduct100[] = L"SOFTWARE\\Quovex\\LUMO\\Delay loading\\100";
const wchar_t kProduct1400[] = L"SOFTWARE\\Quovex\\LUMO\\Delay loading\\1400";
const wchar_t kProduct1500[] = L"SOFTWARE\\Quovex\\LUMO\\Delay loading\\1500";
const wchar_t kTestKey[] = L"SOFTWARE\\QuovexDelayLoadTest";

// The product registers its DLLs in the 32-bit view, where the resolver looks
// in both builds; the tests write and remove their values there too.
const REGSAM kView = KEY_WOW64_32KEY;

// These trees are deleted whole, before and after each test, so values put below them by anything
// else on the machine are lost too.
const wchar_t* const kKeysToClear[] = {
    L"SOFTWARE\\Quovex\\NS\\alpha", L"SOFTWARE\\Quovex\\NS\\beta", L"SOFTWARE\\Quovex\\NS\\default",
    L"SOFTWARE\\Quovex\\LUMO\\Delay loading", kTestKey,
};

// Folders under the test's own temporary folder that hold a DLL copy.
const wchar_t* const kCopies[] = {L"ns", L"p100", L"p1400", L"p1500"};

using qvtest::windowsPath;

// The returned length leaves out the NUL, so it is the string's length. A failed call returns 0
// and gives an empty string, which matches no copy's path.
std::wstring modulePath(HMODULE module) {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, length);
}

// Ignores case, because the loader may report a path in other capitals than it was given. Nothing
// else is normalised: a short name and its long form count as different.
bool samePath(const std::wstring& a, const std::wstring& b) {
    return lstrcmpiW(a.c_str(), b.c_str()) == 0;
}

std::wstring systemFolder() {
    wchar_t path[MAX_PATH];
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    return std::wstring(path, length);
}

// Creates the key with its missing parents. A failed assertion here leaves only this helper; the
// calling test is marked as failed but runs on.
void writeValue(const std::wstring& key, const std::wstring& name, DWORD type, const void* data, DWORD size) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | kView, nullptr,
                              &handle, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(handle, name.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(handle);
}

// Text with its terminating NUL; '|' stands for an embedded NUL.
void writeText(const std::wstring& key, const std::wstring& name, DWORD type, std::wstring text) {
    // For example "<ns>|<p100>|", once expanded, becomes two paths that each end in a NUL. The
    // terminator added below then makes the double NUL that ends a REG_MULTI_SZ.
    std::replace(text.begin(), text.end(), L'|', L'\0');
    // The extra character is the terminator, which c_str() guarantees behind the text. Embedded
    // NULs are covered because the size comes from the string, not from a scan.
    writeValue(key, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// A key with everything below it, in the tests' view.
void deleteTree(const std::wstring& key) {
    qvtest::deleteKeyTree(key, kView);
}

void clearKeys() {
    for (const wchar_t* key : kKeysToClear) deleteTree(key);
    // The shared parents go from the innermost outwards, because RegDeleteKeyExW refuses a key
    // that still has subkeys. A parent with other content below it therefore stays, and the
    // results are ignored since a missing key is normal here.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quovex\\LUMO", kView, 0);
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quovex\\NS", kView, 0);
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quovex", kView, 0);
}

class DelayLoadFiles : public testing::Test {
protected:
    // A fatal failure in here skips the test body, but TearDown still runs and removes whatever
    // had been made.
    void SetUp() override {
        // Keys left by an interrupted run would change the search order, so they go before
        // anything else happens.
        clearKeys();
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // GetTempPathW ends its result with a backslash, so none is added before the name. The
        // process id keeps test processes that run at the same time apart.
        root_ = std::wstring(temp) + L"qvdl-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        CreateDirectoryW(root_.c_str(), nullptr);
        for (const wchar_t* copy : kCopies) {
            CreateDirectoryW((root_ + copy).c_str(), nullptr);
            // FALSE allows overwriting, so a folder left by an earlier process with the same id
            // does no harm.
            ASSERT_TRUE(CopyFileW(windowsPath(QV_SAMPLE_DLL).c_str(), copyPath(copy).c_str(), FALSE));
        }
        CreateDirectoryW((root_ + L"plain").c_str(), nullptr);
        ASSERT_TRUE(CopyFileW(windowsPath(QV_SAMPLE_PLAIN_DLL).c_str(),
                              (root_ + L"plain\\qvsample_plain.dll").c_str(), FALSE));
        log_ = root_ + L"calls.log";
        // Tests count records exactly, so the log has to start empty.
        DeleteFileW(log_.c_str());
        SetEnvironmentVariableW(L"QV_FAKE_LOG", log_.c_str());
    }

    // Files go before their folders because RemoveDirectoryW only removes an empty folder. A DLL
    // that is still loaded cannot be deleted, which is why the tests free each module they loaded.
    void TearDown() override {
        SetEnvironmentVariableW(L"QV_FAKE_LOG", nullptr);
        clearKeys();
        for (const std::wstring& file : extraFiles_) DeleteFileW(file.c_str());
        for (const wchar_t* copy : kCopies) {
            DeleteFileW(copyPath(copy).c_str());
            RemoveDirectoryW((root_ + copy).c_str());
        }
        DeleteFileW((root_ + L"plain\\qvsample_plain.dll").c_str());
        RemoveDirectoryW((root_ + L"plain").c_str());
        DeleteFileW(log_.c_str());
        RemoveDirectoryW(root_.c_str());
    }

    // The copies share one file name and differ only in their folder, so the full path of a loaded
    // module tells which registry value was followed.
    std::wstring copyPath(const std::wstring& copy) const { return root_ + copy + L"\\qvsample.dll"; }

    // Replaces "<copy>" by the path of that DLL copy.
    std::wstring expand(std::wstring text) const {
        for (const wchar_t* copy : kCopies) {
            std::wstring marker = std::wstring(L"<") + copy + L">";
            // Searches from the start again after each replacement. This ends because a path
            // cannot contain '<', so no replacement brings in a new marker.
            for (size_t at; (at = text.find(marker)) != std::wstring::npos;)
                text.replace(at, marker.size(), copyPath(copy));
        }
        return text;
    }

    std::vector<std::string> records() const { return qv::fake::readRecords(log_); }

    std::wstring root_;
    std::wstring log_;
    // Files a test puts outside root_, deleted by TearDown.
    std::vector<std::wstring> extraFiles_;
};

// readDelayLoadPath: what each kind of value gives.
struct PathCase {
    const char* label;
    DWORD type;            // REG_NONE: no value at all
    std::vector<BYTE> data;
    std::wstring expected;
    DWORD error;           // last error when the result is empty
};

// Copies the text without a terminator, so the caller chooses the stored size. "C:\a.dll" has 8
// characters: 16 bytes as it is, 17 with one extra byte for an odd size, 18 with two for a proper
// NUL.
std::vector<BYTE> bytesOf(const std::wstring& text, size_t extraBytes = 0) {
    std::vector<BYTE> bytes(reinterpret_cast<const BYTE*>(text.data()),
                            reinterpret_cast<const BYTE*>(text.data()) + text.size() * 2);
    bytes.insert(bytes.end(), extraBytes, 0);
    return bytes;
}

class ReadDelayLoadPath : public DelayLoadFiles, public testing::WithParamInterface<PathCase> {};

TEST_F(DelayLoadFiles, ReadPathWithoutKeyIsBadKey) {
    // Clearing the last error first proves that the code seen afterwards was set by the call.
    // SetUp has removed the key, so this is the missing-key case.
    SetLastError(0);
    EXPECT_EQ(readDelayLoadPath(HKEY_LOCAL_MACHINE, kTestKey, L"qvsample.dll", kView), L"");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BADKEY));
}

TEST_P(ReadDelayLoadPath, GivesTextOrError) {
    const PathCase& c = GetParam();
    // This unrelated value makes the key exist even when the case writes none. "Missing" thus
    // tests a key without the value, ERROR_INVALID_NAME, and not an absent key, ERROR_BADKEY.
    writeText(kTestKey, L"other.dll", REG_SZ, L"C:\\other.dll");
    if (c.type != REG_NONE)
        writeValue(kTestKey, L"qvsample.dll", c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
    SetLastError(0);
    // Asks in capitals for a value written in small letters, since registry value names ignore
    // case.
    std::wstring path = readDelayLoadPath(HKEY_LOCAL_MACHINE, kTestKey, L"QVSAMPLE.DLL", kView);
    EXPECT_EQ(path, c.expected);
    if (c.expected.empty()) {
        EXPECT_EQ(GetLastError(), c.error);
    }
}

const DWORD kDword = 1;
// Only string types are accepted, and one terminator is dropped when present. In the multi-string
// case 18 characters and one NUL are stored, and all 18 come back, including the NUL after each
// path. The explicit length 18 is needed because building a wstring from the literal alone would
// stop at the first NUL. With 17 bytes the odd last byte is ignored.
INSTANTIATE_TEST_SUITE_P(Values, ReadDelayLoadPath, testing::Values(
    PathCase{"Missing", REG_NONE, {}, L"", ERROR_INVALID_NAME},
    PathCase{"Dword", REG_DWORD, std::vector<BYTE>(4, 1), L"", ERROR_INVALID_NAME},
    PathCase{"Binary", REG_BINARY, bytesOf(L"C:\\a.dll", 2), L"", ERROR_INVALID_NAME},
    PathCase{"Sz", REG_SZ, bytesOf(L"C:\\a.dll", 2), L"C:\\a.dll", 0},
    PathCase{"SzWithoutNul", REG_SZ, bytesOf(L"C:\\a.dll"), L"C:\\a.dll", 0},
    PathCase{"SzOddSize", REG_SZ, bytesOf(L"C:\\a.dll", 1), L"C:\\a.dll", 0},
    PathCase{"ExpandSzNotExpanded", REG_EXPAND_SZ, bytesOf(L"%TEMP%\\a.dll", 2), L"%TEMP%\\a.dll", 0},
    PathCase{"MultiSzKeepsTheRest", REG_MULTI_SZ, bytesOf(std::wstring(L"C:\\a.dll\0C:\\b.dll\0", 18), 2),
             std::wstring(L"C:\\a.dll\0C:\\b.dll\0", 18), 0}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.label); });

// The search order of loadDelayLoadedLibrary.
struct RegValue {
    // For a REG_DWORD the data text is ignored and kDword is written.
    const wchar_t* key;
    const wchar_t* name;
    DWORD type;
    const wchar_t* data;  // "<copy>" for a copy's path, '|' for an embedded NUL
};

struct SearchCase {
    const char* label;
    const wchar_t* ns;
    const char* dll;
    std::vector<RegValue> values;
    const wchar_t* loadedCopy;  // null: nothing loads
    DWORD error;                // last error then
};

class LoadDelayLoadedLibrary : public DelayLoadFiles, public testing::WithParamInterface<SearchCase> {};

TEST_P(LoadDelayLoadedLibrary, FollowsTheSearchOrder) {
    const SearchCase& c = GetParam();
    for (const RegValue& value : c.values) {
        if (value.type == REG_DWORD)
            writeValue(value.key, value.name, REG_DWORD, &kDword, sizeof(kDword));
        else
            writeText(value.key, value.name, value.type, expand(value.data));
    }
    // Points at a folder that does hold qvsample.dll. If the resolver expanded %QVSAMPLE_DIR% the
    // load would succeed, so the expected failure shows that the text is used as written.
    SetEnvironmentVariableW(L"QVSAMPLE_DIR", (root_ + L"ns").c_str());
    LumoDelayLoadContext::instance().setNamespace(c.ns);
    SetLastError(0);
    HMODULE module = loadDelayLoadedLibrary(c.dll);
    // Read at once, because the calls that follow may change the last error.
    DWORD error = GetLastError();
    SetEnvironmentVariableW(L"QVSAMPLE_DIR", nullptr);
    if (c.loadedCopy) {
        ASSERT_NE(module, nullptr) << "error " << error;
        EXPECT_TRUE(samePath(modulePath(module), copyPath(c.loadedCopy)));
        FreeLibrary(module);
    } else {
        EXPECT_EQ(module, nullptr);
        EXPECT_EQ(error, c.error);
        // Even a load that should have failed is released, so that its file can be deleted and the
        // next case starts without it.
        if (module) FreeLibrary(module);
    }
}

// The namespace's own key comes first, then the product key that belongs to a default namespace. A
// missing key, a missing value, a wrong type or a path that does not load moves the search on.
// When nothing loads, the error tells how far the registry got: ERROR_BADKEY without the key,
// ERROR_INVALID_NAME without the value, ERROR_MOD_NOT_FOUND when the named file did not load or no
// namespace was set. "Default" is not "default" in the table, so 100 is skipped there, while
// dorvo32.dll and dorvo64.dll under "default" try 100 and then 1400.
INSTANTIATE_TEST_SUITE_P(Order, LoadDelayLoadedLibrary, testing::Values(
    SearchCase{"NamespaceKey", L"alpha", "qvsample.dll",
               {{kAlphaKey, L"qvsample.dll", REG_SZ, L"<ns>"}}, L"ns", 0},
    SearchCase{"NamespaceKeyBeforeProductKey", L"default", "qvsample.dll",
               {{kDefaultNsKey, L"qvsample.dll", REG_SZ, L"<ns>"}, {kProduct100, L"qvsample.dll", REG_SZ, L"<p100>"}},
               L"ns", 0},
    SearchCase{"DefaultUsesProduct100", L"default", "qvsample.dll",
               {{kProduct100, L"qvsample.dll", REG_SZ, L"<p100>"}, {kProduct1400, L"qvsample.dll", REG_SZ, L"<p1400>"}},
               L"p100", 0},
    SearchCase{"TqDefaultUsesProduct1400", L"tq_default", "qvsample.dll",
               {{kProduct100, L"qvsample.dll", REG_SZ, L"<p100>"}, {kProduct1400, L"qvsample.dll", REG_SZ, L"<p1400>"}},
               L"p1400", 0},
    SearchCase{"WmkDefaultUsesProduct1500", L"wmk_default", "qvsample.dll",
               {{kProduct1500, L"qvsample.dll", REG_SZ, L"<p1500>"}}, L"p1500", 0},
    SearchCase{"TableNamesAreCaseSensitive", L"Default", "qvsample.dll",
               {{kProduct100, L"qvsample.dll", REG_SZ, L"<p100>"}}, nullptr, ERROR_BADKEY},
    SearchCase{"OtherNamespaceSkipsProductKeys", L"alpha", "qvsample.dll",
               {{kProduct100, L"qvsample.dll", REG_SZ, L"<p100>"}}, nullptr, ERROR_BADKEY},
    SearchCase{"NamespaceValueMissing", L"alpha", "qvsample.dll",
               {{kAlphaKey, L"other.dll", REG_SZ, L"<ns>"}}, nullptr, ERROR_INVALID_NAME},
    SearchCase{"NamespaceFileMissingFallsThrough", L"default", "qvsample.dll",
               {{kDefaultNsKey, L"qvsample.dll", REG_SZ, L"C:\\nowhere\\qvsample.dll"},
                {kProduct100, L"qvsample.dll", REG_SZ, L"<p100>"}}, L"p100", 0},
    SearchCase{"WrongTypeFallsThrough", L"default", "qvsample.dll",
               {{kDefaultNsKey, L"qvsample.dll", REG_DWORD, L""}, {kProduct100, L"qvsample.dll", REG_SZ, L"<p100>"}},
               L"p100", 0},
    SearchCase{"SpecialNameInCapitalsUses1400", L"default", "DORVO32.DLL",
               {{kProduct1400, L"dorvo32.dll", REG_SZ, L"<p1400>"}}, L"p1400", 0},
    SearchCase{"SpecialNamePrefersProduct100", L"default", "dorvo64.dll",
               {{kProduct100, L"dorvo64.dll", REG_SZ, L"<p100>"}, {kProduct1400, L"dorvo64.dll", REG_SZ, L"<p1400>"}},
               L"p100", 0},
    SearchCase{"SpecialNameOnlyUnderDefault", L"alpha", "dorvo32.dll",
               {{kProduct1400, L"dorvo32.dll", REG_SZ, L"<p1400>"}}, nullptr, ERROR_BADKEY},
    SearchCase{"OtherNameNotSpecial", L"default", "dorvo.dll",
               {{kProduct1400, L"dorvo.dll", REG_SZ, L"<p1400>"}}, nullptr, ERROR_BADKEY},
    SearchCase{"MultiStringLoadsFirstPath", L"alpha", "qvsample.dll",
               {{kAlphaKey, L"qvsample.dll", REG_MULTI_SZ, L"<ns>|<p100>|"}}, L"ns", 0},
    SearchCase{"ExpandStringLoadsAsWritten", L"alpha", "qvsample.dll",
               {{kAlphaKey, L"qvsample.dll", REG_EXPAND_SZ, L"<p1400>"}}, L"p1400", 0},
    SearchCase{"ExpandStringNotExpanded", L"alpha", "qvsample.dll",
               {{kAlphaKey, L"qvsample.dll", REG_EXPAND_SZ, L"%QVSAMPLE_DIR%\\qvsample.dll"}}, nullptr,
               ERROR_MOD_NOT_FOUND},
    SearchCase{"NoNamespaceNotFound", L"", "qvsample.dll", {}, nullptr, ERROR_MOD_NOT_FOUND}),
    [](const testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.label); });

// The start of a record of the notification, with the record size of this build.
const std::string kNotified =
    "LumoDelayLoadDependencies size=" + std::to_string(sizeof(LumoDelayLoadSettings)) + " ";

// Comparing at position 0 is valid for a line of any length; one shorter than the prefix just
// compares as different. The prefix may stop in the middle of a record, which leaves its remaining
// fields unchecked.
size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; });
}

// The expected record includes the structure's size, so a layout that differs between resolver and
// DLL shows up here as a missing match.
TEST_F(DelayLoadFiles, NotifiesALoadedDll) {
    writeText(kAlphaKey, L"qvsample.dll", REG_SZ, copyPath(L"ns"));
    LumoDelayLoadContext::instance().setNamespace(L"alpha");
    HMODULE module = loadDelayLoadedLibrary("qvsample.dll");
    ASSERT_NE(module, nullptr);
    FreeLibrary(module);
    std::vector<std::string> lines = records();
    EXPECT_EQ(countPrefix(lines, kNotified + "flags=0 ns=alpha dir=(null)"), 1u);
    EXPECT_EQ(countPrefix(lines, "QVDelayLoadDependencies"), 0u);
}

TEST_F(DelayLoadFiles, DllWithoutNotificationIsUsedAsIs) {
    writeText(kAlphaKey, L"qvsample_plain.dll", REG_SZ, root_ + L"plain\\qvsample_plain.dll");
    LumoDelayLoadContext::instance().setNamespace(L"alpha");
    HMODULE module = loadDelayLoadedLibrary("qvsample_plain.dll");
    ASSERT_NE(module, nullptr);
    using Init = int(WINAPI*)();
    // A 32-bit stdcall export can carry a decorated name: an underscore in front and "@" with the
    // bytes of arguments behind, here 0. In 64-bit builds the name is plain.
    Init init = reinterpret_cast<Init>(reinterpret_cast<void*>(GetProcAddress(module, sizeof(void*) == 4 ? "_QvSampleInit@0" : "QvSampleInit")));
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init(), 0);
    FreeLibrary(module);
    std::vector<std::string> lines = records();
    EXPECT_EQ(countPrefix(lines, "attach "), 1u);
    EXPECT_EQ(countPrefix(lines, "QvSampleInit"), 1u);
    // The DLL attached and answered a call, yet no notification was recorded: its absence must not
    // make the load fail.
    EXPECT_EQ(countPrefix(lines, "LumoDelayLoadDependencies"), 0u);
}

TEST_F(DelayLoadFiles, SystemFolderLast) {
    std::wstring inSystem = systemFolder() + L"\\qvdlsys.dll";
    // Noted before the copy is made, so that TearDown removes the file from the system folder even
    // if a later assertion ends the test.
    extraFiles_.push_back(inSystem);
    ASSERT_TRUE(CopyFileW(copyPath(L"ns").c_str(), inSystem.c_str(), FALSE));
    // The three values cover no namespace, one with only its own key and one that also has product
    // keys. No key lists this DLL yet, so each search ends at the system folder.
    for (const wchar_t* ns : {L"", L"beta", L"default"}) {
        LumoDelayLoadContext::instance().setNamespace(ns);
        HMODULE module = loadDelayLoadedLibrary("qvdlsys.dll");
        ASSERT_NE(module, nullptr);
        EXPECT_TRUE(samePath(modulePath(module), inSystem));
        FreeLibrary(module);
    }
    // A DLL that a key names wins over the system folder's.
    writeText(kBetaKey, L"qvdlsys.dll", REG_SZ, copyPath(L"p100"));
    LumoDelayLoadContext::instance().setNamespace(L"beta");
    HMODULE module = loadDelayLoadedLibrary("qvdlsys.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(samePath(modulePath(module), copyPath(L"p100")));
    FreeLibrary(module);

    std::vector<std::string> lines = records();
    // Four loads give four notifications. An empty namespace is passed as null, and "beta" counts
    // twice: once from the system folder and once for the copy its key names.
    EXPECT_EQ(countPrefix(lines, kNotified + "flags=0 ns=(null) dir=(null)"), 1u);
    EXPECT_EQ(countPrefix(lines, kNotified + "flags=0 ns=beta dir=(null)"), 2u);
    EXPECT_EQ(countPrefix(lines, kNotified + "flags=0 ns=default dir=(null)"), 1u);
}

// A delay-import descriptor of this program's own making, for one function.
struct CraftedImport {
    char dll[16] = "qvsample.dll";
    HMODULE module = nullptr;
    // The second, zero entry of each table ends it, as in a table the linker writes.
    IMAGE_THUNK_DATA addresses[2] = {};
    IMAGE_THUNK_DATA names[2] = {};
    IMAGE_THUNK_DATA bound[2] = {};
    // Laid out like IMAGE_IMPORT_BY_NAME: the hint, then the name directly behind it.
    struct {
        WORD hint;
        char name[16];
    } byName = {0, "QvSampleAdd"};
    ImgDelayDescr descriptor = {};
};
// Has to be a global. The descriptor holds 32-bit offsets from this program's image base, and an
// object on the stack or heap need not lie within their reach. It must be writable too, because
// the module handle and the address slot are filled in during the load.
CraftedImport crafted;

// The address must lie inside this program's image; the cast to 32 bits would cut off a larger
// distance in a 64-bit build.
RVA rvaOf(const void* address) {
    return static_cast<RVA>(static_cast<const char*>(address) - reinterpret_cast<const char*>(&__ImageBase));
}

// Only its address matters: it is compared with what the helper returns and is never called.
int boundStandIn(int, int) { return -1; }

TEST_F(DelayLoadFiles, BoundImportUsedOnlyWhenItFits) {
    writeText(kAlphaKey, L"qvsample.dll", REG_SZ, copyPath(L"ns"));
    LumoDelayLoadContext::instance().setNamespace(L"alpha");
    ImgDelayDescr& d = crafted.descriptor;
    // Says that the descriptor's fields are offsets from the image base and not pointers.
    d.grAttrs = dlattrRva;
    d.rvaDLLName = rvaOf(crafted.dll);
    d.rvaHmod = rvaOf(&crafted.module);
    d.rvaIAT = rvaOf(crafted.addresses);
    d.rvaINT = rvaOf(crafted.names);
    // With its top bit clear the entry means an import by name, and its value is the offset of the
    // hint and name.
    crafted.names[0].u1.AddressOfData = rvaOf(&crafted.byName);
    crafted.bound[0].u1.Function = reinterpret_cast<UINT_PTR>(&boundStandIn);
    FARPROC* slot = reinterpret_cast<FARPROC*>(&crafted.addresses[0]);

    // No bound table is set yet, so this call loads the DLL and looks the function up. The address
    // is both returned and stored in the slot.
    FARPROC resolved = __delayLoadHelper2(&d, slot);
    ASSERT_NE(crafted.module, nullptr);
    FARPROC real = GetProcAddress(crafted.module, "QvSampleAdd");
    EXPECT_EQ(resolved, real);
    EXPECT_EQ(*slot, real);

    const char* image = reinterpret_cast<const char*>(crafted.module);
    // A module handle is the address of the image's DOS header, whose e_lfanew is the offset of
    // the NT headers.
    const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        image + reinterpret_cast<const IMAGE_DOS_HEADER*>(image)->e_lfanew);
    // A bound address is valid only for a DLL at its preferred base. Without this the next
    // expectation would fail for a reason that has nothing to do with the time stamp.
    ASSERT_EQ(nt->OptionalHeader.ImageBase, reinterpret_cast<UINT_PTR>(crafted.module)) << "not at its preferred base";
    d.rvaBoundIAT = rvaOf(crafted.bound);
    d.dwTimeStamp = nt->FileHeader.TimeDateStamp;
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(__delayLoadHelper2(&d, slot)), crafted.bound[0].u1.Function);
    // A stamp that is off by one marks the bound table as made for another build of the DLL, and
    // the helper goes back to the real lookup.
    d.dwTimeStamp = nt->FileHeader.TimeDateStamp + 1;
    EXPECT_EQ(__delayLoadHelper2(&d, slot), real);

    std::vector<std::string> lines = records();
    // Three helper calls but one attach and one notification: the later calls reuse the handle
    // kept in crafted.module.
    EXPECT_EQ(countPrefix(lines, "attach "), 1u);
    EXPECT_EQ(countPrefix(lines, "LumoDelayLoadDependencies"), 1u);
    FreeLibrary(crafted.module);
}

// Whole delay-loads in a fresh process each.
class DelayLoadProbe : public DelayLoadFiles {
protected:
    // Runs the probe with the given calls and returns its output as lines. A start that fails or
    // an exit code other than 0 is reported without ending the test, which then also compares the
    // lines.
    std::vector<std::string> run(const std::wstring& arguments) {
        const qvtest::PipedProcess probe =
            qvtest::startPiped(L"\"" + windowsPath(QV_PROBE_EXE) + L"\" " + arguments);
        const bool started = probe.started;
        std::string output;
        if (started) {
            char buffer[4096];
            DWORD got = 0;
            while (ReadFile(probe.output, buffer, sizeof(buffer), &got, nullptr) && got > 0) output.append(buffer, got);
            // Waiting comes after the pipe is read to its end; the other way round, a probe that
            // filled the pipe would block and never exit. If it is still running after 30 seconds,
            // its exit code reads as STILL_ACTIVE, which is not 0 and fails the check below.
            WaitForSingleObject(probe.info.hProcess, 30000);
            DWORD exitCode = 1;
            GetExitCodeProcess(probe.info.hProcess, &exitCode);
            EXPECT_EQ(exitCode, 0u) << output;
            CloseHandle(probe.info.hProcess);
            CloseHandle(probe.info.hThread);
            CloseHandle(probe.output);
        }
        EXPECT_TRUE(started) << "cannot start the probe: " << GetLastError();
        output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
        std::vector<std::string> lines;
        // "a\nb\n" and "a\nb" both give two lines: a last line without a newline is kept, and a
        // final newline adds no empty one.
        for (size_t start = 0, end; start < output.size(); start = end + 1) {
            end = output.find('\n', start);
            if (end == std::string::npos) end = output.size();
            lines.push_back(output.substr(start, end - start));
        }
        return lines;
    }
};

// The first call loads the copy listed for "alpha". The calls for "beta" then use that same DLL
// although beta's key names another copy, because a loaded DLL is not searched for again.
TEST_F(DelayLoadProbe, LoadsOnceWithTheNamespaceOfTheLoadingCall) {
    writeText(kAlphaKey, L"qvsample.dll", REG_SZ, copyPath(L"ns"));
    writeText(kBetaKey, L"qvsample.dll", REG_SZ, copyPath(L"p100"));
    // The probe inherits this variable, and its init call then reports 7.
    SetEnvironmentVariableW(L"QV_SAMPLE_INIT_RESULT", L"7");
    std::vector<std::string> lines = run(L"init@alpha add@beta ordinal@beta");
    SetEnvironmentVariableW(L"QV_SAMPLE_INIT_RESULT", nullptr);
    // Each line holds the call, a status, the DLL's name in brackets when that DLL or its function
    // was not found, and the result. The 5 is the sum of the 2 and 3 recorded below.
    EXPECT_EQ(lines, (std::vector<std::string>{"init 0 [] 7", "add 0 [] 5", "ordinal 0 [] 42"}));

    std::vector<std::string> calls = records();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "attach " + qv::fake::utf8(copyPath(L"ns").c_str()));
    EXPECT_EQ(countPrefix(calls, "attach "), 1u);
    EXPECT_EQ(countPrefix(calls, "LumoDelayLoadDependencies"), 1u);
    EXPECT_EQ(countPrefix(calls, kNotified + "flags=0 ns=alpha dir=(null)"), 1u);
    EXPECT_EQ(countPrefix(calls, "QvSampleAdd 2 3"), 1u);
}

// "gamma" has no key, so the first call ends with status 1, but the failure is not kept: the next
// call loads through "alpha". After that "gamma" works as well, since the DLL is already there.
// Only the direct call that succeeded reaches QvSampleInit, hence one record.
TEST_F(DelayLoadProbe, TheDllsOwnFunctionAsEntry) {
    writeText(kAlphaKey, L"qvsample.dll", REG_SZ, copyPath(L"ns"));
    EXPECT_EQ(run(L"direct@gamma direct@alpha add@gamma"),
              (std::vector<std::string>{"direct 1 [qvsample.dll] 0", "direct 0 [] 0", "add 0 [] 5"}));
    std::vector<std::string> calls = records();
    EXPECT_EQ(countPrefix(calls, "QvSampleInit"), 1u);
    EXPECT_EQ(countPrefix(calls, kNotified + "flags=0 ns=alpha dir=(null)"), 1u);
}

// What the probe prints for its calls, with the DLL listed for "alpha" only.
struct ProbeCase {
    const char* label;
    const wchar_t* arguments;
    std::vector<std::string> lines;
};

class ProbeLines : public DelayLoadProbe, public testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeLines, AsExpected) {
    writeText(kAlphaKey, L"qvsample.dll", REG_SZ, copyPath(L"ns"));
    EXPECT_EQ(run(GetParam().arguments), GetParam().lines);
}

// Status 1 means the DLL was not found and 2 that it lacks the function; 3 comes without a DLL
// name. The calls of one case run in order in a single process, so the second case shows two
// failed searches followed by a successful one.
INSTANTIATE_TEST_SUITE_P(Calls, ProbeLines, testing::Values(
    ProbeCase{"ReportsMissingDllFunctionAndEntry", L"absent@alpha missing@alpha init@alpha none@alpha none",
              {"absent 1 [qvabsent.dll] 0", "missing 2 [qvsample.dll] 0", "init 0 [] 0", "none 3 [] 0",
               "none 3 [] 0"}},
    ProbeCase{"NotFoundIsSearchedAgainByTheNextCall", L"init@gamma init init@alpha",
              {"init 1 [qvsample.dll] 0", "init 1 [qvsample.dll] 0", "init 0 [] 0"}}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.label); });

}  // namespace
