// Signature check of unpacked packages made by the package generator, with
// the crypto DLL double (real SHA-1, base64 and DSA through bcrypt) loaded
// through the delay-load resolver of this program's namespace.
#include "PackageTestSupport.h"

#include <fakes/fake_recorder.h>

#include <cstdint>
#include <string>
#include <vector>

#include <qvarchive/vfs.h>

#include "PackageExtraction.h"
#include "SetupPrograms.h"
#include "SignatureCheck.h"

using namespace packagetest;

namespace {

// The keys below hang under this namespace's branch, which the environment deletes as a whole when
// the run ends. A key added for these tests is cleaned up with it only if it starts with
// kNamespaceKey.
const std::string kNamespace = "qvtestsig";
const std::string kNamespaceKey = "SOFTWARE\\Quovex\\NS\\" + kNamespace;
const std::string kCertificatesKey = kNamespaceKey + "\\Certificates";
// This key lies outside kNamespaceKey, so the environment's clean-up does not reach it. The
// fixture deletes it before and after each test instead.
const std::string kAgentKey = "Software\\Ostrand\\Quovex\\Management Agent";

std::string packagesDir() {
    return windowsPath(QV_PACKAGES_DIR);
}

std::string keyBytes(const char* name) {
    return readFile(packagesDir() + "\\" + name);
}

// This program belongs to the namespace qvtestsig, whose delay-load key
// names the crypto DLL double.
class NamespaceEnvironment : public ::testing::Environment {
public:
    // The DLL's value first points into the scratch folder at a path where nothing exists, so the
    // bind test can see a failure. The double takes its place only when useDoubleDll() runs.
    void SetUp() override {
        std::string folder = narrow(launchertest::programFolder());
        writeTextValue(kNamespaceKey + "\\Tellwyn", "InstallPath", folder);
        writeTextValue(kNamespaceKey + "\\LUMO\\DelayLoad", "qvclm.dll", scratch_.path() + "\\absent\\qvclm.dll");
    }
    void TearDown() override { deleteKey(kNamespaceKey); }

    // Overwrites the value that SetUp wrote, and has to run before the initialize_hash() call that
    // is meant to succeed. It is static because the suite set-up calls it without an environment
    // object at hand.
    static void useDoubleDll() {
        writeTextValue(kNamespaceKey + "\\LUMO\\DelayLoad", "qvclm.dll", windowsPath(QV_QVCLM_DLL));
    }

private:
    ScratchFolder scratch_;
};

// Registered while globals are initialised, before the tests start. GoogleTest takes ownership of
// the object and deletes it, so this pointer must not be deleted here.
const ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

// Runs first: the DLL is not where the registry says.
TEST(SignatureDll, MissingDllFailsTheBind) {
    // The result depends on order: once a suite built on the fixture below has set the path of the
    // double, the value no longer names an absent file. GoogleTest runs suites in the order they
    // are registered, so shuffling the tests would break this expectation.
    launchertest::LogCapture log;
    EXPECT_FALSE(initialize_hash());
    EXPECT_TRUE(contains(log.messages("initialize_hash"), "Failed to delay-load qvclm.dll"));
}

// Shared ground for the tests below. Each test gets its own scratch folder, log capture and record
// file, fills unpackDir_ by unpack() or by hand, runs the check, and then looks at the copied log
// lines and at what the DLL double recorded.
class Signature : public ::testing::Test {
protected:
    // Derived parameterised suites inherit this, so it runs once for each of those suites and not
    // once for the program. initialize_hash() therefore has to succeed on repeated calls as well.
    static void SetUpTestSuite() {
        NamespaceEnvironment::useDoubleDll();
        ASSERT_TRUE(initialize_hash());
    }

    void SetUp() override {
        unpackDir_ = scratch_ / "IHTEMP";
        recordPath_ = scratch_ / "records.txt";
        // The doubles write their records to the file named here, so the variable has to be set
        // before the check makes its first call. records() reads the same file back.
        SetEnvironmentVariableA("QV_FAKE_LOG", recordPath_.c_str());
        // The default key source is the registry with the matching key. Tests of other sources
        // delete this value first, because a pass could otherwise come from here.
        writeBinaryValue(kCertificatesKey, "Admin.pub", keyBytes("admin.pub"));
        // An agent's key would be read before the registry's, so a leftover entry could decide a
        // test that never installed an agent.
        deleteKey(kAgentKey);
    }
    // Environment variables belong to the process and outlive a test. Without the reset, a failure
    // injected through QVCLM_FAIL would carry over into the tests that follow. A null value
    // removes the variable.
    void TearDown() override {
        SetEnvironmentVariableA("QV_FAKE_LOG", nullptr);
        SetEnvironmentVariableA("QVCLM_FAIL", nullptr);
        deleteKey(kCertificatesKey);
        deleteKey(kAgentKey);
    }

    void unpack(const char* variant) { copyTree(packagesDir() + "\\" + variant, unpackDir_); }

    // Runs the whole check on unpackDir_. A null keyPath is passed on as an empty path with the
    // flag 0, any other as the path with the flag 1. The log is copied into lines_ afterwards, so
    // logged() and loggedPart() mean something only after this call.
    bool check(int useAllPair = 0, const char* keyPath = nullptr) {
        char before[MAX_PATH] = {};
        GetCurrentDirectoryA(MAX_PATH, before);
        bool passed = CheckSignatureAtFile(unpackDir_.c_str(), keyPath ? keyPath : "", keyPath ? 1 : 0, useAllPair);
        char after[MAX_PATH] = {};
        GetCurrentDirectoryA(MAX_PATH, after);
        // The check must leave the process's current directory as it found it, on failure as well
        // as on success. Having the comparison here covers every test that goes through this
        // helper.
        EXPECT_STREQ(before, after);
        lines_ = log_.messages();
        return passed;
    }

    // The management agent's folder with its admin.pub.
    std::string installAgent() {
        const std::string agent = scratch_ / "agent";
        CreateDirectoryA(agent.c_str(), nullptr);
        writeFile(agent + "\\admin.pub", keyBytes("admin.pub"));
        writeTextValue(kAgentKey, "InstallationDirectory", agent);
        return agent;
    }

    // Takes a complete message, while loggedPart() is for messages with a path or number in them
    // that the test does not spell out. Both search lines_, not the live log.
    bool logged(const std::string& text) const { return contains(lines_, text); }
    bool loggedPart(const std::string& text) const { return containsPart(lines_, text); }
    std::vector<std::string> records() {
        // The path is widened character by character, which is right for plain ASCII paths only.
        return qv::fake::readRecords(std::wstring(recordPath_.begin(), recordPath_.end()));
    }

    launchertest::LogCapture log_;
    ScratchFolder scratch_;
    std::string unpackDir_;
    std::string recordPath_;
    std::vector<std::string> lines_;
};

// The check stops at the first step that fails, so these lines tell where a package was refused:
// the files against the manifest, the manifest against the .sf file, then the .sf file against its
// signature block.
const char kStep1Failed[] = "Error: Can't check hash in manifest file.";
const char kStep2Failed[] = "Error: Can't check hash in QVA signature file.";
const char kStep3Failed[] = "Error: Can't check digest signature in QVA file.";
const char kPassed[] = "Signature of the package is checked successfully";

struct VariantCase {
    const char* variant;
    // 0 judges the admin.sf and admin.kxs pair, 1 the all.sf and all.kxs pair.
    int useAllPair;
    const char* outcome;   // kPassed or the failing step's line
    const char* detail;    // a further line that must be there, or ""
};

class SignatureVariants : public Signature, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(SignatureVariants, PassOrFailAtTheRightStep) {
    const VariantCase& c = GetParam();
    unpack(c.variant);
    // The expected return value is derived from the outcome line, so a row cannot contradict
    // itself. Wrapping one side in std::string compares the text; two bare char pointers would be
    // compared by address.
    EXPECT_EQ(check(c.useAllPair), c.outcome == std::string(kPassed));
    EXPECT_TRUE(logged(c.outcome));
    if (*c.detail) {
        EXPECT_TRUE(loggedPart(c.detail)) << c.detail << "\n" << ::testing::PrintToString(lines_);
    }
    // A refusal logs this closing line in addition to the line of the failing step, whichever step
    // that was.
    if (c.outcome != std::string(kPassed)) {
        EXPECT_TRUE(logged("The package didn't pass signature checking"));
    }
}

// The rows pin the step as well as the verdict. For example, admin_sf_changed fails at step 3 with
// the admin pair but passes with the all pair, since only the chosen pair is judged, while
// sf_changed fails with both. name_listed_twice_case shows that names differing only in case count
// as the same name.
INSTANTIATE_TEST_SUITE_P(Packages, SignatureVariants, ::testing::Values(
    VariantCase{"signed", 0, kPassed, "Digest signature in QVA file is checked."},
    VariantCase{"signed", 1, kPassed, "Hash in QVA signature file is checked."},
    VariantCase{"sha_digest", 0, kPassed, ""},
    VariantCase{"payload_changed", 0, kStep1Failed, "Error: file data/deep/er/text.txt failed hash check"},
    VariantCase{"section_changed", 0, kStep2Failed, "Error: file data/empty.txt failed hash check"},
    VariantCase{"sf_changed", 0, kStep3Failed, ""},
    VariantCase{"sf_changed", 1, kStep3Failed, ""},
    VariantCase{"admin_sf_changed", 0, kStep3Failed, ""},
    VariantCase{"admin_sf_changed", 1, kPassed, ""},
    VariantCase{"other_key", 0, kStep3Failed, ""},
    VariantCase{"sf_missing_entry", 0, kStep2Failed, "Error: manifest section of data/empty.txt is not signed in ("},
    VariantCase{"sha256_only", 0, kStep1Failed, "Error: Wrong algorithm specified in file"},
    VariantCase{"digest_19_bytes", 0, kStep1Failed, "Error: file data/empty.txt has no valid SHA1 digest"},
    VariantCase{"long_section", 0, kStep2Failed, "Error - manifest section of [data/empty.txt] too big (len=["},
    // Signed packages whose manifest was edited afterwards, .sf and .kxs
    // untouched: each edit is refused by the manifest's one reading.
    VariantCase{"second_entry_extra_name", 0, kStep1Failed, "lists the name [setup/fake_setup.exe] twice"},
    VariantCase{"nul_in_main_section", 0, kStep1Failed, ") holds a NUL byte"},
    VariantCase{"two_names_in_entry", 0, kStep1Failed, "has a second name in the section of [setup/version.dll]"},
    VariantCase{"name_listed_twice", 0, kStep1Failed, "lists the name [data/empty.txt] twice"},
    VariantCase{"name_listed_twice_case", 1, kStep1Failed, "lists the name [DATA/Empty.txt] twice"},
    VariantCase{"nul_in_sf", 0, kStep2Failed, "admin.sf) holds a NUL byte"},
    VariantCase{"nul_in_sf", 1, kStep2Failed, "all.sf) holds a NUL byte"},
    VariantCase{"main_section_changed", 0, kStep2Failed, ") does not match the manifest"},
    // Name lines continued as signed-JAR manifests continue lines, signed as
    // written: a name is read from its own line alone, so a continued one is
    // refused rather than read as a name the signer never wrote.
    VariantCase{"name_continued_long", 0, kStep1Failed, "continues a name or digest line with [ nnnn"},
    VariantCase{"name_continued_other", 0, kStep1Failed, "continues a name or digest line with [ l]"}),
    [](const ::testing::TestParamInfo<VariantCase>& info) {
        // GoogleTest demands unique test names. Some variants appear once per pair, so the suffix
        // keeps them apart: signed becomes signed_admin and signed_all.
        return std::string(info.param.variant) + (info.param.useAllPair ? "_all" : "_admin");
    });

// The check before anything is written, on the package's manifest,
// signature file and signature block as bytes: the same verdict at the same
// step, with the same lines, as the check of the unpacked files for every
// variant that steps 2 and 3 judge; step 1 (the files' digests) is not its
// own, so a changed payload passes it. A missing signature file or block
// fails as a missing file does.
const char kEarlyPassed[] = "The manifest's signature is checked; the files are checked once unpacked";

struct EarlyCase {
    const char* variant;
    int useAllPair;
    const char* outcome;  // kEarlyPassed or the failing step's line
    const char* detail;   // a further line part, or ""
    const char* without;  // "sf" or "kxs": the package lacks that file, or ""
};

// Reuses the fixture for its key, log and scratch folder, but not check(), which works on unpacked
// files.
class SignatureBeforeUnpacking : public Signature, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(SignatureBeforeUnpacking, JudgesTheManifestAsTheCheckOfTheFilesDoes) {
    const EarlyCase& c = GetParam();
    const std::string tree = packagesDir() + "\\" + c.variant + "\\META-INF\\";
    const std::string pair = c.useAllPair ? "all" : "admin";
    // The three parts are read straight from the variant's tree in the packages folder and handed
    // over in memory, so unpackDir_ stays empty. A verdict that relied on files there would show
    // up as a failed row.
    const std::string manifest = readFile(tree + "MANIFEST.MF");
    const std::string sf = readFile(tree + pair + ".sf");
    const std::string kxs = readFile(tree + pair + ".kxs");
    CreateDirectoryA(unpackDir_.c_str(), nullptr);  // holds nothing but would hold the package copy
    // A null pointer stands for a part the package does not have, which differs from an empty one.
    // The strings are read in either case and must outlive the call, as only their addresses are
    // passed.
    const bool passed = CheckSignatureOfPackage(unpackDir_.c_str(), manifest, std::string(c.without) == "sf" ? nullptr : &sf,
                                                std::string(c.without) == "kxs" ? nullptr : &kxs, "", 0, c.useAllPair);
    // check() is not used here, so the log has to be copied by hand before logged() can find
    // anything.
    lines_ = log_.messages();
    EXPECT_EQ(passed, c.outcome == std::string(kEarlyPassed)) << ::testing::PrintToString(lines_);
    EXPECT_TRUE(logged(c.outcome)) << ::testing::PrintToString(lines_);
    EXPECT_FALSE(logged("Hash in manifest file is checked.")) << "the files' digests are not this check's";
    EXPECT_FALSE(logged(kPassed)) << "the package is not checked whole yet";
    if (*c.detail) {
        EXPECT_TRUE(loggedPart(c.detail)) << c.detail << "\n" << ::testing::PrintToString(lines_);
    }
    if (c.outcome != std::string(kEarlyPassed)) {
        EXPECT_TRUE(logged("The package didn't pass signature checking"));
    }
}

// payload_changed passes here although the check of the unpacked files refuses it at step 1. In
// the last two rows the absent part decides the step: without the .sf file step 2 fails, without
// the .kxs file step 2 still passes and step 3 fails.
INSTANTIATE_TEST_SUITE_P(Packages, SignatureBeforeUnpacking, ::testing::Values(
    EarlyCase{"signed", 0, kEarlyPassed, "Digest signature in QVA file is checked.", ""},
    EarlyCase{"signed", 1, kEarlyPassed, "Hash in QVA signature file is checked.", ""},
    EarlyCase{"payload_changed", 0, kEarlyPassed, "", ""},
    EarlyCase{"section_changed", 0, kStep2Failed, "Error: file data/empty.txt failed hash check", ""},
    EarlyCase{"sf_changed", 0, kStep3Failed, "", ""},
    EarlyCase{"admin_sf_changed", 0, kStep3Failed, "", ""},
    EarlyCase{"admin_sf_changed", 1, kEarlyPassed, "", ""},
    EarlyCase{"other_key", 0, kStep3Failed, "", ""},
    EarlyCase{"sf_missing_entry", 0, kStep2Failed, "Error: manifest section of data/empty.txt is not signed in (", ""},
    EarlyCase{"long_section", 0, kStep2Failed, "Error - manifest section of [data/empty.txt] too big (len=[", ""},
    EarlyCase{"nul_in_sf", 0, kStep2Failed, "admin.sf) holds a NUL byte", ""},
    EarlyCase{"main_section_changed", 0, kStep2Failed, ") does not match the manifest", ""},
    EarlyCase{"signed", 0, kStep2Failed, "Error: 5 Can't open file (", "sf"},
    EarlyCase{"signed", 0, kStep3Failed, "Error: 1 Can't open file (", "kxs"}),
    [](const ::testing::TestParamInfo<EarlyCase>& info) {
        // The absent part has to be in the name too, because signed with the admin pair occurs
        // three times: signed_admin, signed_admin_without_sf and signed_admin_without_kxs.
        return std::string(info.param.variant) + (info.param.useAllPair ? "_all" : "_admin") +
               (*info.param.without ? std::string("_without_") + info.param.without : std::string());
    });

TEST_F(Signature, VerificationGetsTheAgreedParameters) {
    unpack("signed");
    ASSERT_TRUE(check());
    // The double's records show what crossed the DLL boundary, which the verdict alone would not.
    // The digest length of 20 is the size of a SHA-1 value in bytes.
    EXPECT_TRUE(containsPart(records(), "qvclm_PublicKeyVerifySignature kind=1 params=20,44534131,0,1,0 digest=20"));
    EXPECT_TRUE(contains(records(), "qvclm_PublicKeyVerifySignature valid=1"));
    // The imported key has to be released again after the verification.
    EXPECT_TRUE(contains(records(), "qvclm_PublicKeyFree key 0"));
    // Helpers of the check log under their names without the anonymous namespace.
    EXPECT_NE(log_.all().find(" ::ComputeHash: File name = package.ini\r\n"), std::string::npos);
    // The raw log text is searched here because the function name in front of the message and the
    // line end after it are part of what is expected.
    EXPECT_NE(log_.all().find(" CheckSignatureAtFile: Hash in manifest file is checked.\r\n"), std::string::npos);
}

// The install thread's road through a signed package: copy, unpack, file
// check, signature check, the package's own setup program, the result.
TEST_F(Signature, SignedPackageIsUnpackedCheckedAndInstalled) {
    // The launcher keeps its arguments and results in globals shared by the whole program, so they
    // are reset before this test and again at its end.
    resetLauncherState();
    CreateDirectoryA(unpackDir_.c_str(), nullptr);
    strcpy(g_CommandLineArgs.szUnpackDir, unpackDir_.c_str());
    // A fresh key name for each run keeps results left by an aborted run from being taken for this
    // one's.
    const std::string resultKey = "SOFTWARE\\QvTest\\Flow\\" + narrow(launchertest::uniqueName(L"f"));
    g_CommandLineArgs.bRegistryKey = 1;
    strcpy(g_CommandLineArgs.szRegistryKey, resultKey.c_str());
    g_ResultPresentation.dwRegistryWait = 0;

    VfsFinalize();
    ASSERT_NE(InitArchiveLibrary(), 0);
    ASSERT_TRUE(CopyFileA((packagesDir() + "\\signed.jar").c_str(), (unpackDir_ + "\\signed.jar").c_str(), FALSE));
    int diskError = -1;
    // The given path only supplies the package's name: what gets unpacked is the copy placed in
    // the unpack folder just before.
    ASSERT_EQ(UnpackPackage("C:\\given\\signed.jar", unpackDir_.c_str(), &diskError), 1);
    // The copy goes before the files are checked, so that the folder holds only what came out of
    // the package.
    DeleteFileA((unpackDir_ + "\\signed.jar").c_str());
    ASSERT_EQ(VerifyFilesInManifest(unpackDir_.c_str(), "signed.jar", 0, 0), 1);
    ASSERT_TRUE(CheckSignatureAtFile(unpackDir_.c_str(), "", 0, 0));

    g_hExitWindowsEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(CreateSpyRegistryThread(), 0);
    // The starting values differ from the expected 0, so a result that InstallPhase never wrote
    // cannot pass for success.
    int result = -1, rebootExt = -1, rebootTime = -1;
    char message[6000] = {};
    InstallPhase((unpackDir_ + "\\PACKAGE.INI").c_str(), &result, &rebootExt, &rebootTime, message, sizeof message);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(rebootExt, 0);
    EXPECT_TRUE(containsPart(records(), "fake_setup start p1 "));
    // The thread gets up to five seconds to end before its handle and the events are closed, since
    // closing a handle that another thread still waits on is undefined.
    WaitForSingleObject(g_hSpyRegistryThread, 5000);
    // The list holds the addresses of the globals, not their values, so that each one can be set
    // to null and no later code meets a closed handle.
    for (HANDLE* handle : {&g_hSpyRegistryThread, &g_hStopSpyRegistryEvent, &g_hExitWindowsEvent}) {
        CloseHandle(*handle);
        *handle = nullptr;
    }

    GetTrapsInfo(result);
    DisplayResultsToUser(result);
    // Starts at a value other than the expected one, so a failed read is not mistaken for status
    // 0.
    DWORD status = 9;
    EXPECT_TRUE(readDword(resultKey, "STATUS", status));
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(keyExists(resultKey + "\\ResultReady"));
    deleteKey(resultKey);
    deleteKey(SETUP_REG_BRANCH);
    deleteKey(SETUP_REG_BRANCH_EXT);
    resetLauncherState();
}

// Key sources: /K file first (the agent's admin.pub copied there when it
// is missing), else the agent's own admin.pub, then the registry.
TEST_F(Signature, AgentKeyIsUsedWithoutKeyPath) {
    unpack("signed");
    // With the registry's key gone, only the agent's admin.pub can make the check pass.
    deleteKey(kCertificatesKey);
    installAgent();
    EXPECT_TRUE(check());
}

TEST_F(Signature, KeyBesideTheUnpackFolderIsNeverRead) {
    unpack("signed");
    deleteKey(kCertificatesKey);
    // This is the right key, one level above the unpack folder. If the check ever looked there it
    // would pass, so the expected failure is what proves the folder is not a source.
    writeFile(scratch_ / "admin.pub", keyBytes("admin.pub"));
    EXPECT_FALSE(check());
    EXPECT_TRUE(logged("Error: Can't read admin key from registry"));
    EXPECT_TRUE(logged(kStep3Failed));
}

TEST_F(Signature, KeyPathIsReadBeforeTheRegistry) {
    unpack("signed");
    const std::string key = scratch_ / "given.pub";
    // The file holds another key while the registry still holds the right one. Failure thus shows
    // both that the file comes first and that a readable key which does not fit is not followed by
    // a try with the registry.
    writeFile(key, keyBytes("other.pub"));
    EXPECT_FALSE(check(0, key.c_str()));
    EXPECT_TRUE(logged(kStep3Failed));
}

TEST_F(Signature, MissingKeyPathFallsBackToTheRegistry) {
    unpack("signed");
    const std::string key = scratch_ / "absent.pub";
    // No agent is installed here, so there is nothing to copy to the absent path and the
    // registry's key decides. The failed open is still logged although the check passes.
    EXPECT_TRUE(check(0, key.c_str()));
    EXPECT_TRUE(logged("Error: Can't open file (" + key + ")"));
}

TEST_F(Signature, MissingKeyPathGetsTheAgentsKey) {
    unpack("signed");
    deleteKey(kCertificatesKey);
    const std::string agent = installAgent();
    const std::string key = scratch_ / "copied.pub";
    EXPECT_TRUE(check(0, key.c_str()));
    // The agent's key is left behind as a new file at the given path, byte for byte, and not just
    // used for this one check.
    EXPECT_EQ(readFile(key), keyBytes("admin.pub"));
    EXPECT_TRUE(loggedPart("Copied from (" + agent + "\\admin.pub) to (" + key + "), (ec = 0)"));
}

TEST_F(Signature, EmptyKeyFileIsNotUsed) {
    unpack("signed");
    const std::string key = scratch_ / "empty.pub";
    writeFile(key, "");
    // An empty file counts as unreadable, not as a wrong key, so the search goes on to the
    // registry and the check passes.
    EXPECT_TRUE(check(0, key.c_str()));
    EXPECT_TRUE(logged("Error: Can't read admin key from (" + key + ")"));
}

struct DllFailureCase {
    // Name of the call the double should fail, handed over through QVCLM_FAIL.
    const char* fail;
    const char* outcome;
    const char* detail;
};

class SignatureDllFailures : public Signature, public ::testing::WithParamInterface<DllFailureCase> {};

TEST_P(SignatureDllFailures, FailTheCheck) {
    unpack("signed");
    // Set only after the suite set-up has bound the DLL, so what fails is a call during the check
    // and not the loading.
    SetEnvironmentVariableA("QVCLM_FAIL", GetParam().fail);
    EXPECT_FALSE(check());
    EXPECT_TRUE(logged(GetParam().outcome));
    if (*GetParam().detail) {
        EXPECT_TRUE(loggedPart(GetParam().detail)) << GetParam().detail;
    }
}

// The failing step follows from where a call is first needed: hashing and base64 already serve the
// file digests of step 1, the key calls only step 3. A failed decoding is reported just like a
// digest of the wrong length.
INSTANTIATE_TEST_SUITE_P(Calls, SignatureDllFailures, ::testing::Values(
    DllFailureCase{"HashAlloc", kStep1Failed, "compute_file_digest(): null hash allocated"},
    DllFailureCase{"HashUpdate", kStep1Failed, "compute_file_digest(): hash update failed!"},
    DllFailureCase{"HashFinal", kStep1Failed, "compute_file_digest(): hash final failed!"},
    DllFailureCase{"DecodeBase64", kStep1Failed, "has no valid SHA1 digest"},
    DllFailureCase{"PublicKeyImport", kStep3Failed, "Failed to use provided public key data: -1"},
    DllFailureCase{"PublicKeyVerifySignature", kStep3Failed, ""}),
    [](const ::testing::TestParamInfo<DllFailureCase>& info) { return std::string(info.param.fail); });

// Hand-made manifests for the entry reader: a.txt holds "abc".
const char kAbcDigest[] = "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=";

struct ManifestCase {
    const char* label;
    std::string manifest;
    bool step1Passes;
    const char* detail;
};

class ManifestEntries : public Signature, public ::testing::WithParamInterface<ManifestCase> {};

// The folder has no signature files, so the check fails in every row, at step 2 at the latest.
// Whether the manifest was read as expected therefore shows in the log line of step 1, not in the
// return value.
TEST_P(ManifestEntries, AreReadLineByLine) {
    CreateDirectoryA(unpackDir_.c_str(), nullptr);
    CreateDirectoryA((unpackDir_ + "\\META-INF").c_str(), nullptr);
    writeFile(unpackDir_ + "\\a.txt", "abc");
    writeFile(unpackDir_ + "\\META-INF\\MANIFEST.MF", GetParam().manifest);
    EXPECT_FALSE(check());
    EXPECT_EQ(logged("Hash in manifest file is checked."), GetParam().step1Passes);
    if (*GetParam().detail) {
        EXPECT_TRUE(loggedPart(GetParam().detail)) << GetParam().detail;
    }
}

// The empty line closes the main section. Without it the first Name line would belong to that
// section and be refused, as the NameInsideMainSection row shows.
const std::string kHead = "Manifest-Version: 1.0\r\n\r\n";
const std::string kDigest = std::string("SHA1-Digest: ") + kAbcDigest;

// The limit counts the digest's value with its trailing blanks. The value has 28 characters, so 99
// blanks make 127, which passes, and 100 make 128, which is refused with len=[128]. Blanks before,
// inside and after the value are otherwise ignored. Plain passes step 1 and then stops at the
// absent signature file.
INSTANTIATE_TEST_SUITE_P(Lines, ManifestEntries, ::testing::Values(
    ManifestCase{"Plain", kHead + "Name: a.txt\r\n" + kDigest + "\r\n\r\n", true, "Error: 5 Can't open file ("},
    ManifestCase{"BlanksAroundTheValue", kHead + "Name: a.txt\r\nSHA1-Digest:    qZk+NkcG gWq6PiVxeFDCbJzQ2J0=  \r\n\r\n",
                 true, ""},
    ManifestCase{"Longest", kHead + "Name: a.txt\r\n" + kDigest + std::string(99, ' ') + "\r\n\r\n", true, ""},
    ManifestCase{"TooLong", kHead + "Name: a.txt\r\n" + kDigest + std::string(100, ' ') + "\r\n\r\n", false,
                 "Error: Hash line too big (len=[128]) to contain a valid SHA1 hash"},
    ManifestCase{"NameThenEmptyLine", kHead + "Name: a.txt\r\n\r\n", false, "Error: Wrong algorithm specified in file"},
    ManifestCase{"NameIsLastLine", kHead + "Name: a.txt\r\n", false, ""},
    ManifestCase{"MissingFile", kHead + "Name: b.txt\r\n" + kDigest + "\r\n\r\n", false, "Error: 6 Can't open file (b.txt)"},
    // An entry on the last line, without LF, is an entry like any other: the
    // file check would let b.txt pass, so its digest is demanded.
    ManifestCase{"LastLineWithoutEnd", kHead + "Name: a.txt\r\n" + kDigest + "\r\n\r\nName: b.txt", false,
                 "Error: Wrong algorithm specified in file"},
    ManifestCase{"NameInsideEntry", kHead + "Name: a.txt\r\n" + kDigest + "\r\nName: b.txt\r\n\r\n", false,
                 "has a second name in the section of [b.txt]"},
    ManifestCase{"NameInsideMainSection", "Manifest-Version: 1.0\r\nName: a.txt\r\n" + kDigest + "\r\n\r\n", false,
                 "has a second name in the section of [a.txt]"},
    ManifestCase{"EmptyName", kHead + "Name: \r\n" + kDigest + "\r\n\r\n", false, "has an empty name"},
    ManifestCase{"DigestWithoutEnd", kHead + "Name: a.txt\r\n" + kDigest, true, ""},
    // A line that begins with a blank would continue the name or digest
    // line before it: the manifest is refused.
    ManifestCase{"ContinuedName", kHead + "Name: a.t\r\n xt\r\n" + kDigest + "\r\n\r\n", false,
                 "continues a name or digest line with [ xt]"},
    ManifestCase{"ContinuedDigest", kHead + "Name: a.txt\r\n" + kDigest + "\r\n AAAA\r\n\r\n", false,
                 "continues a name or digest line with [ AAAA]"},
    ManifestCase{"WrongDigest", kHead + "Name: a.txt\r\nSHA1-Digest: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n", false,
                 "Error: file a.txt failed hash check"}),
    [](const ::testing::TestParamInfo<ManifestCase>& info) { return std::string(info.param.label); });

// Files of about a read piece and more: every byte, up to the last one of a
// short final piece, goes into the digest (digests from Python's hashlib).
struct DigestCase {
    const char* label;
    size_t size;
    // Digest of the generated bytes before any change, so a changed row carries the same text as
    // its unchanged twin.
    const char* digest;
    bool lastByteChanged;  // the file differs from the hashed bytes in its last byte
};

class FileDigests : public Signature, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(FileDigests, CoverTheWholeFile) {
    const DigestCase& c = GetParam();
    std::string data(c.size, '\0');
    // The digests in the table belong to exactly this pattern, so changing the formula invalidates
    // them all. Each byte is the top byte of a 32-bit product that wraps: index 1 gives 0x9E3779B1
    // and so 0x9E, index 2 gives 0x3C6EF362 and so 0x3C. Neighbouring bytes differ, so skipped or
    // swapped pieces alter the digest.
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>((static_cast<uint32_t>(i) * 2654435761u) >> 24);
    // Flipping the lowest bit is certain to change the byte, whatever it was. back() needs a size
    // above zero, which the rows keep to.
    if (c.lastByteChanged) data.back() = static_cast<char>(data.back() ^ 1);
    CreateDirectoryA(unpackDir_.c_str(), nullptr);
    CreateDirectoryA((unpackDir_ + "\\META-INF").c_str(), nullptr);
    writeFile(unpackDir_ + "\\big.bin", data);
    writeFile(unpackDir_ + "\\META-INF\\MANIFEST.MF",
              kHead + "Name: big.bin\r\nSHA1-Digest: " + c.digest + "\r\n\r\n");
    EXPECT_FALSE(check());  // no signature files: step 2 fails in every case
    EXPECT_EQ(logged("Hash in manifest file is checked."), !c.lastByteChanged);
    // Checked in both directions, so an unchanged file must not log a mismatch and a changed one
    // must.
    EXPECT_EQ(logged("Error: file big.bin failed hash check"), c.lastByteChanged);
}

// The sizes lie around multiples of 1 MiB: 1048577 bytes leave one byte after the first full
// piece, 3145733 leave five after the third. A reader that dropped such a remainder would fail the
// unchanged rows and miss the changed last byte in the others.
INSTANTIATE_TEST_SUITE_P(Sizes, FileDigests, ::testing::Values(
    DigestCase{"OneMiBLessOne", (1u << 20) - 1, "rES0+3MNm46TML+3rii/o/uF7nI=", false},
    DigestCase{"OneMiB", 1u << 20, "wFhRnrnT40Jr9yLpAL6urn0QAIE=", false},
    DigestCase{"OneMiBAndOne", (1u << 20) + 1, "Z6Q9ozH2oxlzXZXBYP/7wl1dHj8=", false},
    DigestCase{"OneMiBAndOneLastByteChanged", (1u << 20) + 1, "Z6Q9ozH2oxlzXZXBYP/7wl1dHj8=", true},
    DigestCase{"ThreeMiBAndFive", (3u << 20) + 5, "8bsYEdDCO8XveeK+KKOX4QZpNb8=", false},
    DigestCase{"ThreeMiBAndFiveLastByteChanged", (3u << 20) + 5, "8bsYEdDCO8XveeK+KKOX4QZpNb8=", true}),
    [](const ::testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.label); });

TEST_F(Signature, SectionWithoutEmptyLineAtTheEndFails) {
    CreateDirectoryA(unpackDir_.c_str(), nullptr);
    CreateDirectoryA((unpackDir_ + "\\META-INF").c_str(), nullptr);
    writeFile(unpackDir_ + "\\a.txt", "abc");
    // The manifest ends right after the digest line. That is enough for step 1, but step 2 hashes
    // the section up to and including its empty line and finds none.
    writeFile(unpackDir_ + "\\META-INF\\MANIFEST.MF", kHead + "Name: a.txt\r\n" + kDigest + "\r\n");
    // The signature file has to exist and list a.txt, or step 2 would fail for another reason
    // before it looks for the end of the section.
    writeFile(unpackDir_ + "\\META-INF\\admin.sf",
              "Signature-Version: 1.0\r\n\r\nName: a.txt\r\nSHA1-Digest: " + std::string(kAbcDigest) + "\r\n\r\n");
    EXPECT_FALSE(check());
    EXPECT_TRUE(logged("Hash in manifest file is checked."));
    EXPECT_TRUE(logged("Error - read whole file, but did not find empty line"));
    EXPECT_TRUE(logged(kStep2Failed));
}

}  // namespace
