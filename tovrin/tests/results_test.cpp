// Results for the caller: trap information, the /R values with ResultReady,
// and which box an attended run shows (through the box seam).
#include "PackageTestSupport.h"

#include "Localization.h"

#include <string>
#include <vector>

using namespace packagetest;

namespace {

// One call to the box seam, kept for later checks. The text is copied into a string so that it
// stays readable after the launcher's own buffer has gone or been reused.
struct ShownBox {
    UINT captionId;
    std::string text;
    UINT flags;
};
// Global because recordBox is a plain function pointer target with no context argument. SetUp
// empties it; otherwise the size checks would also count boxes of an earlier test in the same
// process.
std::vector<ShownBox> shownBoxes;

// Takes the place of the real box through pfnShowBox and returns at once, so an attended run can
// be tested with nobody there to press a button. The text must not be null, since a string is
// built from it.
void recordBox(UINT captionId, const char* text, UINT flags) {
    shownBoxes.push_back({captionId, text, flags});
}

// The OID expected wherever the trap is not described by the setup's own package.ini keys: for
// failures of the launcher itself and for a setup failure without trap keys.
const std::string kInternalOid = std::string(TrapEnterpriseOid) + ".11";

// Expected box texts are fetched through localize at run time, so the tests compare with what the
// resources hold and not with a copied literal. The buffer starts zeroed: if nothing is written to
// it, the result is an empty string.
std::string resourceText(UINT id) {
    char buffer[1000] = {};
    localize(id, buffer, sizeof buffer);
    return buffer;
}

// Looks in the 64-bit registry view, to prove that a value meant for the 32-bit view did not land
// there. Without the explicit view flag a 32-bit process would be redirected to its own view. A
// key that fails to open for whatever reason counts as absent.
bool keyExists64(const std::string& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

// A test sets g_CommandLineArgs and launVal by hand, calls report() in place of the install
// thread, and then looks at three outputs: the registry values below key_, the recorded boxes and
// the captured log.
class Results : public ::testing::Test {
protected:
    // The reset comes first so that the settings after it stand. With pfnShowBox set here, no test
    // of this fixture opens a real box.
    void SetUp() override {
        resetLauncherState();
        shownBoxes.clear();
        g_ResultPresentation.pfnShowBox = &recordBox;
        g_ResultPresentation.dwRegistryWait = 0;
        // A name of its own for each test keeps values left by an interrupted run from being read
        // as this run's result.
        key_ = "SOFTWARE\\QvTest\\Results\\" + narrow(launchertest::uniqueName(L"r"));
        strcpy(g_CommandLineArgs.szUnpackDir, unpack_.path().c_str());
        // The CorruptedPackage case expects this very text back as TRAPPARAM0, so the two must be
        // changed together.
        strcpy(g_CommandLineArgs.szPackagePath, "C:\\pkg\\p.jar");
    }
    // GoogleTest calls this even when an ASSERT has ended the test early, so the key does not pile
    // up in the registry.
    void TearDown() override {
        deleteKey(key_);
        resetLauncherState();
    }

    // Tests that skip this call run without a result key, which is how
    // LauncherFailureBoxShowsTheTrapNumbersText checks that nothing is written then.
    void withRegistryKey() {
        g_CommandLineArgs.bRegistryKey = 1;
        strcpy(g_CommandLineArgs.szRegistryKey, key_.c_str());
    }

    // What the install thread does at its end.
    void report(int code) {
        // The trap information is gathered before the results are delivered. The flag picks its
        // source: with it set, a code such as 1603 is looked up in the setup's package.ini;
        // without it, a code such as 301 is treated as the launcher's own failure.
        if (g_bPassSetupResult)
            GetTrapsInfoFromSetupFiles(code);
        else
            GetTrapsInfo(code);
        DisplayResultsToUser(code);
    }

    // The odd preset keeps a missing value from passing for an expected number, above all 0.
    // EXPECT lets the test go on, so the preset is what the caller then compares.
    DWORD dword(const char* name) {
        DWORD value = 0xDEADBEEF;
        EXPECT_TRUE(readDword(key_, name, value)) << name;
        return value;
    }
    // Same idea as dword(): a missing text comes back as "(missing)" and cannot match an expected
    // empty text.
    std::string text(const char* name) {
        std::string value = "(missing)";
        EXPECT_TRUE(readText(key_, name, value)) << name;
        return value;
    }
    // Asks for existence alone, with null pointers for type and data, so values of any type and
    // size are found. It also answers false when the key itself is missing, so a false result
    // means something only next to a check that the key exists.
    bool has(const char* name) {
        HKEY h = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &h) != ERROR_SUCCESS)
            return false;
        bool found = RegQueryValueExA(h, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        RegCloseKey(h);
        return found;
    }

    launchertest::LogCapture log_;
    ScratchFolder unpack_;
    std::string key_;
};

TEST_F(Results, SuccessWritesStatusAndReadyKeyWithoutTrapDetails) {
    withRegistryKey();
    report(0);
    EXPECT_EQ(dword("STATUS"), 0u);
    EXPECT_EQ(dword("EXIT_CODE"), 0u);
    EXPECT_EQ(dword("OPERATION"), 9u);
    EXPECT_EQ(dword("TRAPNUM"), 0u);
    // TRAPNUM is written even on success, as 0, while these values are left out altogether and not
    // written as empty ones. A caller must therefore be ready for their absence.
    EXPECT_FALSE(has("TRAPOID"));
    EXPECT_FALSE(has("TRAPPARAMNUM"));
    EXPECT_FALSE(has("DESCRIPTION_ERROR"));
    EXPECT_FALSE(has("UID"));
    EXPECT_TRUE(keyExists(key_ + "\\ResultReady"));
    EXPECT_TRUE(shownBoxes.empty());
    auto lines = log_.messages("SetRegistryKeys");
    EXPECT_TRUE(contains(lines, "Written into '" + key_ + "\\EXIT_CODE': 0"));
    // The blank before OPERATION belongs to the logged text alone; the value itself is named
    // without it, as the read above shows.
    EXPECT_TRUE(contains(lines, "Written into '" + key_ + "\\ OPERATION': 9"));
    EXPECT_TRUE(contains(lines, "RESULT_READY flag writed for caller"));
}

// The values of an earlier run are gone once this run starts: a caller
// never reads them, nor an old ResultReady, as this run's result.
TEST_F(Results, EarlierRunsValuesAreClearedAtTheStart) {
    withRegistryKey();
    launVal.nTrapNumb = 0;
    // The four given bytes are the DWORD 1 in little-endian order, so a value that survived the
    // clearing would differ from the 0 that the successful run writes later.
    for (const char* name : {"STATUS", "EXIT_CODE", "OPERATION", "TRAPNUM", "TRAPPARAMNUM"})
        SetRegistryKeyValue(key_.c_str(), name, REG_DWORD, sizeof(DWORD), "\x01\0\0\0");
    // The size 4 counts the three letters and the terminator. TRAPPARAM12 shows that numbers of
    // two digits are cleared too; TRAPPARAMX shares the prefix but has no number after it and must
    // stay, as must CallerOwn.
    for (const char* name : {"DESCRIPTION_ERROR", "UID", "TRAPOID", "TRAPPARAM0", "TRAPPARAM12", "CallerOwn",
                             "TRAPPARAMX"})
        SetRegistryKeyValue(key_.c_str(), name, REG_SZ, 4, "old");
    HKEY ready = nullptr;
    // ResultReady is a subkey and not a value, so it is planted with RegCreateKeyEx, in the 32-bit
    // view that has() reads as well.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (key_ + "\\ResultReady").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &ready, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(ready);

    ClearRegistryResults();
    EXPECT_FALSE(keyExists(key_ + "\\ResultReady"));
    for (const char* name : {"STATUS", "EXIT_CODE", "OPERATION", "TRAPNUM", "TRAPPARAMNUM", "DESCRIPTION_ERROR",
                             "UID", "TRAPOID", "TRAPPARAM0", "TRAPPARAM12"})
        EXPECT_FALSE(has(name)) << name;
    // This also proves that the key still opens, without which the has() checks above would pass
    // for the wrong reason.
    EXPECT_TRUE(has("CallerOwn")) << "values of the caller's own stay";
    EXPECT_TRUE(has("TRAPPARAMX"));

    // This run's result: the values, then ResultReady.
    report(0);
    EXPECT_EQ(dword("STATUS"), 0u);
    EXPECT_FALSE(has("DESCRIPTION_ERROR"));
    EXPECT_TRUE(keyExists(key_ + "\\ResultReady"));
    ClearRegistryResults();   // an absent ResultReady is no error
    EXPECT_TRUE(log_.messages("ClearRegistryResults").empty());
}

TEST_F(Results, SuccessKeepsTheSetupsDescriptionAndUid) {
    withRegistryKey();
    // With code 0 both texts are still written once launVal holds them. The plain success test,
    // which sets neither, finds neither value.
    launVal.pszDescription = _strdup("all went well");
    launVal.pszUID = _strdup("uid-1");
    report(0);
    EXPECT_EQ(text("DESCRIPTION_ERROR"), "all went well");
    EXPECT_EQ(text("UID"), "uid-1");
}

// The exit code and the trap number are mapped separately from the launcher's code: 1002 becomes
// EXIT_CODE 13 but TRAPNUM 300. For parameters, 0 and -1 differ: 0 means TRAPPARAMNUM is written
// as 0, -1 means it is absent. An empty parameter means that TRAPPARAM0 must be absent.
struct LauncherCase {
    const char* label;
    int code;
    DWORD exitCode;
    DWORD trapNumber;
    int parameters;       // -1: no TRAPPARAMNUM
    const char* parameter;
};

class LauncherResults : public Results, public ::testing::WithParamInterface<LauncherCase> {};

// These cases leave g_bPassSetupResult unset, so report() takes the GetTrapsInfo branch. STATUS is
// 1 for each of them; what tells them apart is EXIT_CODE, TRAPNUM and the parameters.
TEST_P(LauncherResults, AreInternalErrorTraps) {
    const LauncherCase& c = GetParam();
    withRegistryKey();
    report(c.code);
    EXPECT_EQ(dword("STATUS"), 1u);
    EXPECT_EQ(dword("EXIT_CODE"), c.exitCode);
    EXPECT_EQ(dword("TRAPNUM"), c.trapNumber);
    EXPECT_EQ(text("TRAPOID"), kInternalOid);
    EXPECT_EQ(text("DESCRIPTION_ERROR"), "Internal Tovrn error");
    if (c.parameters < 0) {
        EXPECT_FALSE(has("TRAPPARAMNUM"));
    } else {
        EXPECT_EQ(dword("TRAPPARAMNUM"), static_cast<DWORD>(c.parameters));
    }
    if (*c.parameter) {
        EXPECT_EQ(text("TRAPPARAM0"), c.parameter);
    } else {
        EXPECT_FALSE(has("TRAPPARAM0"));
    }
}

// The two rows with trap 300 show that the trap number alone does not identify the failure: their
// exit codes are 13 and 1007. The row for 99 is the one in which even TRAPPARAMNUM is missing.
INSTANTIATE_TEST_SUITE_P(Codes, LauncherResults, ::testing::Values(
    LauncherCase{"CorruptedPackage", 103, 4, 103, 1, "C:\\pkg\\p.jar"},
    LauncherCase{"NoPackageIni", 4, 8, 4, 1, "PACKAGE.INI"},
    LauncherCase{"UnpackFailed", 301, 6, 301, 0, ""},
    LauncherCase{"TempFolderWithRegistryKey", 1002, 13, 300, 0, ""},
    LauncherCase{"CryptoDllWithRegistryKey", 1007, 1007, 300, 0, ""},
    LauncherCase{"UndefinedError", 99, 14, 99, -1, ""}),
    [](const ::testing::TestParamInfo<LauncherCase>& info) { return std::string(info.param.label); });

TEST_F(Results, ContinueAfterRestartHasItsOwnStatus) {
    withRegistryKey();
    // The code counts as the setup's own here. STATUS then carries 173 itself and not the 1 of the
    // launcher's failures, so a caller can tell a pending restart from an error by STATUS alone.
    g_bPassSetupResult = true;
    report(173);
    EXPECT_EQ(dword("STATUS"), 173u);
    EXPECT_EQ(dword("EXIT_CODE"), 173u);
}

TEST_F(Results, SetupFailureWithoutTrapKeysIsTrap10) {
    // The file has a [Run] section but no Program1Result keys, so the lookup for program 1 and
    // code 1603 finds nothing. The trap falls back to number 10 with the internal OID and no
    // parameters, while EXIT_CODE stays the setup's 1603.
    writeFile(unpack_ / "package.ini", "[Run]\r\nProgram1=x.exe\r\n");
    withRegistryKey();
    g_CommandLineArgs.bLogonScript = 1;
    launVal.nProgramNumb = 1;
    g_bPassSetupResult = true;
    report(1603);
    EXPECT_EQ(dword("TRAPNUM"), 10u);
    EXPECT_EQ(text("TRAPOID"), kInternalOid);
    EXPECT_EQ(dword("TRAPPARAMNUM"), 0u);
    EXPECT_EQ(dword("EXIT_CODE"), 1603u);
    ASSERT_EQ(shownBoxes.size(), 1u);
    EXPECT_EQ(shownBoxes[0].captionId, 1111u);
    // The MB_ constants are signed longs; the cast avoids a comparison of signed with unsigned.
    EXPECT_EQ(shownBoxes[0].flags, static_cast<UINT>(MB_OK | MB_SETFOREGROUND));
    EXPECT_EQ(shownBoxes[0].text, resourceText(1113) + "1603");
}

TEST_F(Results, SetupTrapKeysGiveNumberOidAndParameters) {
    // The number and the parameters are looked up by program and code (Program2Result5...), the
    // OID by program alone. Parameters count from 1 in the file and from 0 in the registry, so
    // TRAPPARAM1 becomes TRAPPARAM0. Reading stops at the first gap: number 3 is missing, so
    // number 4 is ignored and the count is 2. The key for code 6 must not be taken for code 5.
    writeFile(unpack_ / "package.ini",
              "[Run]\r\nProgram2Result5TrapNum=77\r\nProgram2ResultTRAPOID=1.2.3.4\r\n"
              "Program2Result5TRAPPARAM1=first\r\nProgram2Result5TRAPPARAM2=second\r\n"
              "Program2Result5TRAPPARAM4=after a gap\r\nProgram2Result6TrapNum=88\r\n");
    withRegistryKey();
    g_CommandLineArgs.bLogonScript = 1;
    launVal.nProgramNumb = 2;
    g_bPassSetupResult = true;
    report(5);
    EXPECT_EQ(dword("TRAPNUM"), 77u);
    EXPECT_EQ(text("TRAPOID"), "1.2.3.4");
    EXPECT_EQ(dword("TRAPPARAMNUM"), 2u);
    EXPECT_EQ(text("TRAPPARAM0"), "first");
    EXPECT_EQ(text("TRAPPARAM1"), "second");
    EXPECT_FALSE(has("TRAPPARAM2"));
    ASSERT_EQ(shownBoxes.size(), 1u);
    // The first parameter, if there is one, follows the code in parentheses; the test for trap 10
    // has none and ends after the code.
    EXPECT_EQ(shownBoxes[0].text, resourceText(1113) + "5 (first)");
    auto lines = log_.messages("GetTrapsInfoFromSetupFiles");
    EXPECT_TRUE(contains(lines, "szKey == Program2Result5TrapNum"));
    EXPECT_TRUE(contains(lines, "launVal.nTrapParamNumb == 2"));
}

TEST_F(Results, LauncherFailureBoxShowsTheTrapNumbersText) {
    g_CommandLineArgs.bLogonScript = 1;
    report(301);
    ASSERT_EQ(shownBoxes.size(), 1u);
    EXPECT_EQ(shownBoxes[0].captionId, 1111u);
    EXPECT_EQ(shownBoxes[0].text, resourceText(301));
    // Guards the line above, which would also hold if resource 301 were missing and both sides
    // were empty.
    EXPECT_NE(shownBoxes[0].text, "");
    // Without a result key on the command line, the run must not even create the key.
    EXPECT_FALSE(keyExists(key_));
}

struct BoxCase {
    const char* label;
    int code;
    UINT32 logonScript;
    UINT32 unattended;
    size_t boxes;
};

class ResultBoxes : public Results, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(ResultBoxes, ShownOnlyInAttendedLogonScriptFailures) {
    const BoxCase& c = GetParam();
    g_CommandLineArgs.bLogonScript = c.logonScript;
    g_CommandLineArgs.bUnattended = c.unattended;
    withRegistryKey();
    report(c.code);
    EXPECT_EQ(shownBoxes.size(), c.boxes);
    // Code 10 is the usage text, joined from two resources. The check of its beginning, a
    // starts-with test made from rfind at position 0, catches the case in which both resources
    // come back empty; it also ties the test to this English wording.
    if (c.code == 10 && !shownBoxes.empty()) {
        EXPECT_EQ(shownBoxes[0].text, resourceText(1114) + resourceText(1115));
        EXPECT_EQ(shownBoxes[0].text.rfind("Standard Usage:", 0), 0u) << shownBoxes[0].text;
    }
    // The usage text never writes result values.
    EXPECT_EQ(keyExists(key_ + "\\ResultReady"), c.code != 10);
}

// The three rows for 503 change one setting at a time: the box appears with the logon script form
// and without unattended mode. 1003 and 1004 show none although they are not 0 and the run is
// attended. Code 10 shows its box in each mode listed, even unattended.
INSTANTIATE_TEST_SUITE_P(Modes, ResultBoxes, ::testing::Values(
    BoxCase{"Success", 0, 1, 0, 0},
    BoxCase{"NoAdminRights", 1003, 1, 0, 0},
    BoxCase{"AgentInstalled", 1004, 1, 0, 0},
    BoxCase{"Failure", 503, 1, 0, 1},
    BoxCase{"FailureUnattended", 503, 1, 1, 0},
    BoxCase{"FailureOptionForm", 503, 0, 0, 0},
    BoxCase{"UsageUnattended", 10, 1, 1, 1},
    BoxCase{"UsageOptionForm", 10, 0, 0, 1}),
    [](const ::testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.label); });

TEST_F(Results, UnwritableKeyIsLoggedAndTheRestStillTried) {
    // The long key name makes each write fail. The log must still hold a line for the first value,
    // for a later one and for ResultReady, which proves that one failure does not end the
    // sequence.
    g_CommandLineArgs.bRegistryKey = 1;
    // A key name component longer than 255 characters cannot be created.
    strcpy(g_CommandLineArgs.szRegistryKey, ("SOFTWARE\\QvTest\\" + std::string(300, 'k')).c_str());
    report(0);
    auto lines = log_.messages("SetRegistryKeys");
    EXPECT_TRUE(contains(lines, "Error: Can't write to registry STATUS"));
    EXPECT_TRUE(contains(lines, "Error: Can't write to registry TRAP NUMBER"));
    // Compared in part, since an error code that the test does not fix follows the colon.
    EXPECT_TRUE(containsPart(lines, "Error: Can't write to registry RESULT_READY flag for caller: "));
}

// A value as the caller gets it: texts given in the ANSI code page are stored
// in UTF-16 byte for byte as given, other types as they are, all in the
// 32-bit view.
struct WrittenValue {
    // The length of the given string is handed over as the byte count, so its terminators and
    // embedded zeros are part of the case. The expected text matters for the three text types
    // alone; other types are compared with the given bytes.
    const char* what;
    DWORD type;
    std::string given;       // the bytes handed over
    std::wstring expected;   // for texts, the stored characters
};

// Builds the bytes from the machine's own ANSI code page, so the national text case needs no fixed
// encoding; that page must hold the letters used. The length is passed explicitly and not as -1,
// so a terminator inside the string is converted along with the rest. The first call measures, the
// second fills.
std::string ansi(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

class ResultValue : public Results, public ::testing::WithParamInterface<WrittenValue> {};

TEST_P(ResultValue, IsStoredAsTheAnsiCallStoresIt) {
    const WrittenValue& v = GetParam();
    ASSERT_TRUE(SetRegistryKeyValue(key_.c_str(), "v", v.type, static_cast<DWORD>(v.given.size()), v.given.data()));
    HKEY h = nullptr;
    // Read back with the wide call to see the stored UTF-16 itself; the ANSI call would convert it
    // again and could hide a wrong conversion. Widening the key character by character is right
    // for ASCII names alone.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, std::wstring(key_.begin(), key_.end()).c_str(), 0,
                            KEY_QUERY_VALUE | KEY_WOW64_32KEY, &h),
              ERROR_SUCCESS);
    BYTE data[256] = {};
    DWORD type = 0, size = sizeof data;
    ASSERT_EQ(RegQueryValueExW(h, L"v", nullptr, &type, data, &size), ERROR_SUCCESS);
    RegCloseKey(h);
    EXPECT_EQ(type, v.type) << v.what;
    const bool text = v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ;
    // The size comes back in bytes, hence the division by 2 for characters. Comparing the full
    // length also checks that no terminator was added or lost.
    if (text)
        EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(data), size / 2), v.expected) << v.what;
    else
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), v.given) << v.what;
    EXPECT_FALSE(keyExists64(key_)) << v.what;
}

// The explicit lengths include the terminators: "old" is 4 bytes, and the multiple texts are 6,
// with one zero after each text and one more to end the list. %TEMP% must be stored unexpanded.
INSTANTIATE_TEST_SUITE_P(Forms, ResultValue, ::testing::Values(
    WrittenValue{"dword", REG_DWORD, std::string("\x01\x02\x03\x04", 4), L""},
    WrittenValue{"binary", REG_BINARY, std::string("\0\xff\x01", 3), L""},
    WrittenValue{"empty binary", REG_BINARY, std::string(), L""},
    WrittenValue{"text", REG_SZ, std::string("old", 4), std::wstring(L"old", 4)},
    WrittenValue{"national text", REG_SZ, ansi(std::wstring(L"Gr\u00fc\u00dfe", 6)),
                 std::wstring(L"Gr\u00fc\u00dfe", 6)},
    WrittenValue{"expandable text", REG_EXPAND_SZ, std::string("%TEMP%", 7), std::wstring(L"%TEMP%", 7)},
    WrittenValue{"multiple texts", REG_MULTI_SZ, std::string("a\0bc\0\0", 6), std::wstring(L"a\0bc\0\0", 6)}));

// A missing key is made; both steps are logged as before the write.
TEST_F(Results, ValueOfAMissingKeyMakesTheKey) {
    log_.take();
    EXPECT_TRUE(SetRegistryKeyValue(key_.c_str(), "v", REG_DWORD, 4, "\x01\0\0\0"));
    EXPECT_EQ(dword("v"), 1u);
    // Code 2 is ERROR_FILE_NOT_FOUND from the open, after which the key is created. The second
    // write below finds the key and logs nothing.
    EXPECT_EQ(log_.messages("SetRegistryKeyValue"),
              (std::vector<std::string>{"RegOpenKeyEx() return retCode == 2", "RegCreateKeyEx() is success"}));
    EXPECT_TRUE(SetRegistryKeyValue(key_.c_str(), "w", REG_DWORD, 4, "\x02\0\0\0"));
    EXPECT_TRUE(log_.messages("SetRegistryKeyValue").empty());
    const std::string tooLong = "SOFTWARE\\QvTest\\" + std::string(300, 'k');
    EXPECT_FALSE(SetRegistryKeyValue(tooLong.c_str(), "v", REG_DWORD, 4, "\x01\0\0\0"));
    const std::vector<launchertest::LogLine> lines = log_.take();
    // Exactly two lines: the open fails, then the create fails, and the write is not attempted.
    // Both messages are compared up to the error code, which is left open.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message.rfind("RegOpenKeyEx() return retCode == ", 0), 0u) << lines[0].message;
    EXPECT_EQ(lines[1].tag, "*E");
    EXPECT_EQ(lines[1].message.rfind("RegCreateKeyEx() return retCode == ", 0), 0u) << lines[1].message;
}

}  // namespace
