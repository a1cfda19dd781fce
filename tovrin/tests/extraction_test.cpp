// Package extraction through the archive library, checked against the
// generator's own unpacked tree, and the file check against the manifest.
#include "PackageTestSupport.h"

#include <qvarchive/vfs.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ManifestFile.h"
#include "PackageExtraction.h"
#include "decoders/decode_counter.h"

using namespace packagetest;

namespace {

std::string packagesDir() {
    return windowsPath(QV_PACKAGES_DIR);
}

// A scratch unpack folder and the log lines of the step under test.
class UnpackFolderTest : public ::testing::Test {
protected:
    bool logged(const std::string& text) const { return contains(lines_, text); }

    launchertest::LogCapture log_;
    ScratchFolder scratch_;
    std::string unpackDir_ = scratch_ / "IHTEMP";
    std::vector<std::string> lines_;
};

class Extraction : public UnpackFolderTest {
protected:
    void SetUp() override {
        CreateDirectoryA(unpackDir_.c_str(), nullptr);
        VfsFinalize();  // a test that failed before its extraction left it started
        ASSERT_NE(InitArchiveLibrary(), 0);
    }

    // Copies the package into the unpack folder as the install thread does
    // and unpacks it; with listing, lists it first with its files below
    // META-INF, as the install thread does with /S, and hands the listing
    // to the extraction (-1 when it does not list).
    int unpack(const std::string& package, const std::string& source = std::string(),
               PackageListing* listing = nullptr) {
        const std::string from = source.empty() ? packagesDir() + "\\" + package : source;
        EXPECT_TRUE(CopyFileA(from.c_str(), (unpackDir_ + "\\" + package).c_str(), FALSE)) << from;
        diskError_ = -1;
        const std::string path = "C:\\somewhere\\" + package;
        if (listing && !ListPackage(path.c_str(), unpackDir_.c_str(), true, *listing)) return -1;
        int result = UnpackPackage(path.c_str(), unpackDir_.c_str(), &diskError_, listing);
        lines_ = log_.messages();
        return result;
    }

    int diskError_ = -1;
};

class GoodPackages : public Extraction, public ::testing::WithParamInterface<const char*> {
protected:
    void expectUnpackedTree(const std::string& package, PackageListing* listing);
};

// Unpacked whole, by the extraction's own listing and by the listing made
// for the checks before it, whose files below META-INF are those of the
// package.
TEST_P(GoodPackages, UnpackToTheGeneratorsTree) {
    for (bool listedFirst : {false, true}) {
        SCOPED_TRACE(listedFirst ? "listed for the checks first" : "listed by the extraction");
        removeTree(unpackDir_);
        CreateDirectoryA(unpackDir_.c_str(), nullptr);
        VfsFinalize();
        ASSERT_NE(InitArchiveLibrary(), 0);
        PackageListing listing;
        expectUnpackedTree(GetParam(), listedFirst ? &listing : nullptr);
        if (!listedFirst) continue;
        const std::string tree = packagesDir() + "\\signed\\META-INF\\";
        EXPECT_TRUE(listing.manifest.readable);
        EXPECT_EQ(listing.manifest.bytes, readFile(tree + "MANIFEST.MF"));
        for (int pair = 0; pair < 2; ++pair) {
            const std::string name = pair ? "all" : "admin";
            EXPECT_EQ(listing.signatureFiles[pair].bytes, readFile(tree + name + ".sf")) << name;
            EXPECT_EQ(listing.signatureBlocks[pair].bytes, readFile(tree + name + ".kxs")) << name;
        }
    }
}

void GoodPackages::expectUnpackedTree(const std::string& package, PackageListing* listing) {
    ASSERT_EQ(unpack(package, std::string(), listing), 1) << ::testing::PrintToString(lines_);
    EXPECT_EQ(diskError_, 0);
    EXPECT_TRUE(logged("The package is unpacked"));
    std::vector<std::string> expected;
    listFiles(packagesDir() + "\\signed", "", expected);
    ASSERT_EQ(expected.size(), 13u);
    expected.push_back(package);
    std::vector<std::string> got;
    listFiles(unpackDir_, "", got);
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    for (const std::string& file : expected) {
        if (file == package) continue;
        std::string rel = file;
        for (char& c : rel)
            if (c == '/') c = '\\';
        EXPECT_EQ(readFile(unpackDir_ + "\\" + rel), readFile(packagesDir() + "\\signed\\" + rel)) << file;
    }
    EXPECT_EQ(readFile(unpackDir_ + "\\data\\empty.txt"), "");
    EXPECT_EQ(readFile(unpackDir_ + "\\data\\block10241.bin").size(), 10241u);
}

INSTANTIATE_TEST_SUITE_P(Zip, GoodPackages,
                         ::testing::Values("signed.jar", "with_folders.jar", "stored.jar", "jdk.jar",
                                           "recorded_small.jar"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

// What the archive library decodes to list a package once by itself, each
// deflated member whole (the listing gives every size exact so).
uint64_t decodedByOneListing(const std::string& path) {
    VfsHandle hArchive = 0;
    VfsOpenInfo info = {};
    EXPECT_EQ(VfsOpenA(&hArchive, 0, path.c_str(), 0, 0, 0, 0, 0, &info), 1) << path;
    const uint64_t before = qvtest::decodedBytes;
    VfsFindHandle hFind = 0;
    VfsFindData data = {};
    for (int ok = VfsFindFirst(&hFind, hArchive, &data); ok; ok = VfsFindNext(hFind, &data)) {
    }
    EXPECT_EQ(VfsGetLastError(), 18u);
    if (hFind) VfsFindClose(hFind);
    VfsClose(hArchive);
    return qvtest::decodedBytes - before;
}

// The package is decoded once: the listing that the checks take decodes
// nothing, and the extraction's walk decodes each member as it writes it.
// Only the files read for the signature check before the extraction are
// decoded twice.
struct DecodeCase {
    const char* package;
    bool listedFirst;    // a listing handed to the extraction (/S and the install's checks)
    bool readMetaInf;    // with the files below META-INF read (/S)
};

class DecodedOnce : public Extraction, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(DecodedOnce, ListingAndExtractionDecodeEachMemberOnce) {
    const DecodeCase& c = GetParam();
    const uint64_t once = decodedByOneListing(packagesDir() + "\\" + c.package);
    ASSERT_GT(once, 0u);
    ASSERT_TRUE(CopyFileA((packagesDir() + "\\" + c.package).c_str(), (unpackDir_ + "\\" + c.package).c_str(),
                          FALSE));
    const std::string path = std::string("C:\\somewhere\\") + c.package;
    qvtest::decodedBytes = 0;
    PackageListing listing;
    if (c.listedFirst) {
        ASSERT_EQ(ListPackage(path.c_str(), unpackDir_.c_str(), c.readMetaInf, listing), 1);
        if (!c.readMetaInf) {
            EXPECT_EQ(qvtest::decodedBytes, 0u);
        }
    }
    int diskError = -1;
    ASSERT_EQ(UnpackPackage(path.c_str(), unpackDir_.c_str(), &diskError, c.listedFirst ? &listing : nullptr), 1)
        << ::testing::PrintToString(log_.messages());
    uint64_t metaInf = 0;
    if (c.readMetaInf) {
        std::vector<std::string> files;
        listFiles(unpackDir_ + "\\META-INF", "", files);
        for (const std::string& file : files) metaInf += readFile(unpackDir_ + "\\META-INF\\" + file).size();
        EXPECT_GT(metaInf, 0u);
    }
    EXPECT_GE(qvtest::decodedBytes, once);
    EXPECT_LE(qvtest::decodedBytes, once + metaInf);
}

INSTANTIATE_TEST_SUITE_P(Zip, DecodedOnce,
                         ::testing::Values(DecodeCase{"signed.jar", false, false},
                                           DecodeCase{"signed.jar", true, false},
                                           DecodeCase{"signed.jar", true, true},
                                           DecodeCase{"jdk.jar", true, true}),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) {
                             std::string name = info.param.package;
                             name = name.substr(0, name.find('.'));
                             if (info.param.listedFirst) name += "_listed_first";
                             if (info.param.readMetaInf) name += "_meta_inf";
                             return name;
                         });

// The extraction walks the package again to open its members: a member
// that the checks' listing did not give so fails it.
TEST_F(Extraction, MemberNotInTheChecksListingFails) {
    PackageListing listing;
    ASSERT_EQ(unpack("listing_signed.jar", std::string(), &listing), 1);
    removeTree(unpackDir_);
    CreateDirectoryA(unpackDir_.c_str(), nullptr);
    ASSERT_NE(InitArchiveLibrary(), 0);
    ASSERT_TRUE(CopyFileA((packagesDir() + "\\listing_unlisted.jar").c_str(),
                          (unpackDir_ + "\\listing_signed.jar").c_str(), FALSE));
    EXPECT_EQ(UnpackPackage("C:\\somewhere\\listing_signed.jar", unpackDir_.c_str(), &diskError_, &listing), 0);
    lines_ = log_.messages();
    EXPECT_TRUE(logged("Member [data/unlisted.txt] was not listed so before")) << ::testing::PrintToString(lines_);
    EXPECT_TRUE(logged("Couldn't unpack the package"));
}

TEST_F(Extraction, ExistingFileIsReplaced) {
    writeFile(unpackDir_ + "\\package.ini", std::string(5000, 'x'));
    ASSERT_EQ(unpack("signed.jar"), 1);
    EXPECT_EQ(readFile(unpackDir_ + "\\package.ini"), readFile(packagesDir() + "\\signed\\package.ini"));
}

TEST_F(Extraction, ArchiveLibraryIsShutDownAfterwards) {
    ASSERT_EQ(unpack("signed.jar"), 1);
    EXPECT_NE(InitArchiveLibrary(), 0);
    VfsFinalize();
}

TEST_F(Extraction, PlainFileIsNotAZip) {
    EXPECT_EQ(unpack("plain.jar"), 0);
    EXPECT_TRUE(logged("Type of the package is not a ZIP archive"));
    EXPECT_TRUE(logged("Couldn't unpack the package"));
}

TEST_F(Extraction, LhaArchiveIsNotAZip) {
    EXPECT_EQ(unpack("lha.jar", windowsPath(QV_FIXTURES_DIR "/lha/lha213/lh5.lzh")), 0);
    EXPECT_TRUE(logged("Type of the package is not a ZIP archive"));
}

TEST_F(Extraction, MissingCopyCannotBeOpened) {
    int diskError = -1;
    EXPECT_EQ(UnpackPackage("C:\\x\\absent.jar", unpackDir_.c_str(), &diskError), 0);
    EXPECT_EQ(diskError, 0);
    EXPECT_TRUE(contains(log_.messages(), "Couldn't open the archive package"));
}

TEST_F(Extraction, ShortMemberFails) {
    EXPECT_EQ(unpack("short_member.jar"), 0);
    // The library finds the member damaged, or it delivers fewer bytes.
    EXPECT_TRUE(logged("Member [whole.txt] gave 100 of its 5000 bytes") ||
                logged("Couldn't seek in member [whole.txt], error 20"))
        << ::testing::PrintToString(lines_);
}

TEST_F(Extraction, FullDiskIsReported) {
    const std::string drive = windowsPath(QV_SMALL_DRIVE);
    ULARGE_INTEGER total = {};
    if (!GetDiskFreeSpaceExA((drive + "\\").c_str(), nullptr, &total, nullptr) || total.QuadPart > 1024 * 1024)
        GTEST_SKIP() << "no small drive at " << drive;
    unpackDir_ = drive + "\\" + narrow(launchertest::uniqueName(L"full"));
    CreateDirectoryA(unpackDir_.c_str(), nullptr);
    EXPECT_EQ(unpack("big.jar"), 0);
    EXPECT_EQ(diskError_, 112);
    EXPECT_TRUE(containsPart(lines_, "Error WriteFile " + unpackDir_ + "\\big.bin Error code == 112"))
        << ::testing::PrintToString(lines_);
    removeTree(unpackDir_);
}

TEST_F(Extraction, OtherWriteFailuresAreNoFullDisk) {
    // A member whose file another process holds open without sharing cannot
    // be created.
    writeFile(unpackDir_ + "\\package.ini", "held");
    const HANDLE held = CreateFileA((unpackDir_ + "\\package.ini").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(unpack("signed.jar"), 0);
    CloseHandle(held);
    EXPECT_EQ(diskError_, 0);
    EXPECT_TRUE(containsPart(lines_, "Error CreateFile " + unpackDir_ + "\\package.ini Error code == 32"))
        << ::testing::PrintToString(lines_);
}

// A file member whose file cannot be created because its name is taken (a
// folder, a read-only file: access denied) fails the extraction: it is never
// passed over as if it were a folder entry, and what has the name stays
// unchanged.
struct TakenCase {
    const char* name;
    const char* member;  // below the unpack folder
    bool folder;         // a folder has the name, else a read-only file
};

std::ostream& operator<<(std::ostream& os, const TakenCase& c) { return os << c.name; }

class TakenNames : public Extraction, public ::testing::WithParamInterface<TakenCase> {};

// Whether this platform refuses to write over a read-only file (Wine run by
// root writes over it).
bool readOnlyFilesAreKept(const std::string& folder) {
    const std::string probe = folder + "\\readonly.probe";
    writeFile(probe, "x");
    SetFileAttributesA(probe.c_str(), FILE_ATTRIBUTE_READONLY);
    const HANDLE h = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool kept = h == INVALID_HANDLE_VALUE;
    if (!kept) CloseHandle(h);
    SetFileAttributesA(probe.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(probe.c_str());
    return kept;
}

TEST_P(TakenNames, FailTheExtractionAndStayUnchanged) {
    const TakenCase& c = GetParam();
    const std::string target = unpackDir_ + "\\" + c.member;
    CreateDirectoryA((unpackDir_ + "\\data").c_str(), nullptr);
    if (c.folder) {
        ASSERT_TRUE(CreateDirectoryA(target.c_str(), nullptr));
    } else {
        if (!readOnlyFilesAreKept(unpackDir_)) GTEST_SKIP() << "this platform writes over read-only files";
        writeFile(target, "stale");
        SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_READONLY);
    }
    EXPECT_EQ(unpack("signed.jar"), 0) << ::testing::PrintToString(lines_);
    EXPECT_EQ(diskError_, 0);
    EXPECT_TRUE(logged("Couldn't unpack the package"));
    std::string member = c.member;  // as the package names it
    std::replace(member.begin(), member.end(), '\\', '/');
    EXPECT_TRUE(containsPart(lines_, "Error CreateFile " + unpackDir_ + "\\" + member + " Error code == "))
        << ::testing::PrintToString(lines_);
    const DWORD attributes = GetFileAttributesA(target.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, c.folder);
    if (!c.folder) {
        EXPECT_EQ(readFile(target), "stale");
    }
    SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(Names, TakenNames,
                         ::testing::Values(TakenCase{"Folder", "package.ini", true},
                                           TakenCase{"NestedFolder", "data\\empty.txt", true},
                                           TakenCase{"ReadOnlyFile", "data\\block10240.bin", false}),
                         [](const ::testing::TestParamInfo<TakenCase>& info) { return std::string(info.param.name); });

TEST_F(Extraction, OddButHarmlessNamesAreWritten) {
    ASSERT_EQ(unpack("fine_names.jar"), 1);
    for (const char* name : {"a..b.txt", "..a", "cone\\x.txt", "comx.txt", "lpt10.txt", "x\\.hidden", "conin.txt",
                             "clock.txt", "com.txt"})
        EXPECT_EQ(readFile(unpackDir_ + "\\" + name), "fine") << name;
}

class HostileNames : public Extraction, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostileNames, AreRefusedAndNothingLeavesTheFolder) {
    EXPECT_EQ(unpack(std::string("bad_") + GetParam() + ".jar"), 0);
    EXPECT_TRUE(logged("Couldn't unpack the package"));
    EXPECT_TRUE(containsPart(lines_, "Refused member name [") ||
                containsPart(lines_, "Target path too long for member ["));
    std::vector<std::string> outside;
    listFiles(scratch_.path(), "", outside);
    for (const std::string& file : outside) EXPECT_EQ(file.rfind("IHTEMP/", 0), 0u) << file;
    std::vector<std::string> inside;
    listFiles(unpackDir_, "", inside);
    for (const std::string& file : inside)
        EXPECT_TRUE(file == "first.txt" || file.rfind("bad_", 0) == 0) << file;
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNames, ::testing::Values(
    "parent", "parent_inner", "parent_end", "rooted", "rooted_back", "drive", "colon", "dots", "blank",
    "dot_blank", "device", "device_ext", "device_com", "device_lpt", "long_name",
    // Every name Windows opens as a device, also with an extension and with
    // dots and blanks at the end; the superscript digits both as ANSI bytes
    // and as UTF-8.
    "device_conin", "device_conout", "device_clock", "device_com0", "device_lpt0", "device_blank_ext",
    "device_dot_blank", "device_conin_blank", "device_com_sup1", "device_lpt_sup2", "device_lpt_sup3",
    "device_com_sup1_utf8", "device_lpt_sup2_utf8", "device_com_sup3_utf8",
    // Names Windows would not take as written (the file would not be the one
    // the name says, or could not be made): dots and blanks at the end of any
    // component, streams, characters no file name holds, short-name forms, a
    // file that another member needs as a folder, the package copy's name
    // (also as a folder on a member's path).
    "folder_blank", "folder_dot", "folder_dot_blank", "trailing_dot", "trailing_blank", "stream", "wildcard",
    "question", "quote", "angle", "pipe", "control", "short_folder", "short_file", "file_as_folder",
    "copy_name", "copy_folder"));

// Two members that come to one file on Windows (the same name, letters in
// another case, '\' for '/', dots and blanks at the end of a component, an
// empty component, a letter outside A to Z in another case): the package is
// refused before anything is written, whichever of the two comes first (a
// name with dots or blanks at the end of a component is refused as a name of
// its own).
class DuplicateNames : public Extraction, public ::testing::WithParamInterface<const char*> {};

TEST_P(DuplicateNames, AreRefusedBeforeAnythingIsWritten) {
    for (const char* order : {"_ab", "_ba"}) {
        const std::string package = std::string("dup_") + GetParam() + order + ".jar";
        VfsFinalize();
        ASSERT_NE(InitArchiveLibrary(), 0);
        EXPECT_EQ(unpack(package), 0) << package;
        EXPECT_TRUE(containsPart(lines_, "]: another member comes to the same file") ||
                    containsPart(lines_, "Refused member name [")) << package;
        std::vector<std::string> files;
        filesBelow(unpackDir_, files);
        EXPECT_EQ(files, std::vector<std::string>{package}) << "nothing but the package copy";
        DeleteFileA((unpackDir_ + "\\" + package).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Names, DuplicateNames, ::testing::Values(
    "same", "case", "backslash", "dot", "blank", "dot_blank", "folder_dot", "double_slash", "latin_case"));

// 21 central entries over one local record of 1 MiB (2 KB on disk): the
// package cannot honestly hold 21 MiB, and nothing of it is written.
TEST_F(Extraction, OverlappingMembersAreRefusedBeforeAnythingIsWritten) {
    EXPECT_EQ(unpack("overlap.jar"), 0);
    EXPECT_EQ(diskError_, 0);
    EXPECT_TRUE(logged("Couldn't unpack the package"));
    std::vector<std::string> files;
    const uint64_t written = filesBelow(unpackDir_, files);
    EXPECT_EQ(files, std::vector<std::string>{"overlap.jar"}) << "nothing but the package copy";
    EXPECT_LT(written, 1u << 20);
}

// The check of a package's listing before anything is written, against
// the file check of what the extraction wrote, under each option: both give
// the file check's result with its line, and a package that fails has
// nothing written but its copy.
struct ListingCase {
    const char* label;
    int passes[2][2];       // by allowExtraFiles, then wipeUnwantedFiles
    const char* line;       // the file check's line for the failing member
    unsigned codePage = 0;  // the ANSI code page its names are written in (0: any)
};

std::ostream& operator<<(std::ostream& os, const ListingCase& c) { return os << c.label; }

class ListingCheck : public Extraction, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingCheck, GivesTheFileChecksResultBeforeAnythingIsWritten) {
    const ListingCase& c = GetParam();
    if (c.codePage && GetACP() != c.codePage) GTEST_SKIP() << "names in code page " << c.codePage;
    const std::string package = std::string("listing_") + c.label + ".jar";
    for (int allow = 0; allow < 2; ++allow) {
        for (int wipe = 0; wipe < 2; ++wipe) {
            SCOPED_TRACE(::testing::Message() << "allowExtraFiles " << allow << ", wipeUnwantedFiles " << wipe);
            removeTree(unpackDir_);
            CreateDirectoryA(unpackDir_.c_str(), nullptr);
            VfsFinalize();
            ASSERT_NE(InitArchiveLibrary(), 0);
            ASSERT_TRUE(CopyFileA((packagesDir() + "\\" + package).c_str(), (unpackDir_ + "\\" + package).c_str(),
                                  FALSE));
            PackageListing listing;
            ASSERT_EQ(ListPackage(("C:\\somewhere\\" + package).c_str(), unpackDir_.c_str(), true, listing), 1);
            const int listed = VerifyPackageListing(listing, package.c_str(), allow, wipe);
            const std::vector<std::string> listingLines = log_.messages();
            std::vector<std::string> files;
            filesBelow(unpackDir_, files);
            EXPECT_EQ(files, std::vector<std::string>{package}) << "nothing is written by the listing's check";

            ASSERT_EQ(unpack(package), 1) << ::testing::PrintToString(lines_);
            DeleteFileA((unpackDir_ + "\\" + package).c_str());
            const int checked = VerifyFilesInManifest(unpackDir_.c_str(), package.c_str(), allow, wipe);
            const std::vector<std::string> checkLines = log_.messages();

            EXPECT_EQ(checked, c.passes[allow][wipe]) << ::testing::PrintToString(checkLines);
            EXPECT_EQ(listed, checked) << ::testing::PrintToString(listingLines);
            if (!checked) {
                EXPECT_TRUE(contains(checkLines, c.line)) << c.line;
                EXPECT_TRUE(contains(listingLines, c.line)) << ::testing::PrintToString(listingLines);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Packages, ListingCheck, ::testing::Values(
    ListingCase{"signed", {{1, 1}, {1, 1}}, ""},
    ListingCase{"second_signer", {{1, 1}, {1, 1}}, ""},
    ListingCase{"metainf_lower_case", {{1, 1}, {1, 1}}, ""},
    ListingCase{"backslash", {{1, 1}, {1, 1}}, ""},
    ListingCase{"unlisted", {{0, 0}, {0, 0}}, "File [DATA/UNLISTED.TXT] is not listed in the manifest"},
    ListingCase{"info_iad", {{0, 0}, {1, 1}}, "File [INFO.IAD] is not listed in the manifest"},
    ListingCase{"info_iad_below", {{0, 0}, {0, 0}}, "File [DATA/INFO.IAD] is not listed in the manifest"},
    ListingCase{"thumbs_db", {{0, 1}, {0, 1}}, "File [DATA/DEEP/THUMBS.DB] is not listed in the manifest"},
    ListingCase{"desktop_ini", {{0, 1}, {0, 1}}, "File [DESKTOP.INI] is not listed in the manifest"},
    ListingCase{"thumbs_db_alone", {{0, 0}, {0, 0}}, "Folder [OTHER] holds no file listed in the manifest"},
    ListingCase{"empty_folder", {{0, 0}, {0, 0}}, "Folder [EMPTY] holds no file listed in the manifest"},
    ListingCase{"no_manifest", {{0, 0}, {0, 0}}, "Failed to open MANIFEST.MF"},
    // Names in the ANSI code page: a letter listed in one case and stored in
    // the other is the listed file; bytes that differ where no letter's case
    // does (an accent, a double-byte character's trail byte) are another file.
    ListingCase{"cp1252_case", {{1, 1}, {1, 1}}, "", 1252},
    ListingCase{"cp1252_unaccented", {{0, 0}, {0, 0}}, "File [DATA/ETE.TXT] is not listed in the manifest", 1252},
    ListingCase{"cp932_full_width", {{1, 1}, {1, 1}}, "", 932},
    ListingCase{"cp932_trail_byte", {{0, 0}, {0, 0}}, "File [DATA/\x83\x61.TXT] is not listed in the manifest", 932},
    ListingCase{"cp932_trail_backslash", {{1, 1}, {1, 1}}, "", 932},
    ListingCase{"cp932_invalid_pair", {{0, 0}, {0, 0}}, "Files NOT verfied according to manifest file!", 932},
    ListingCase{"cp1252_utf8_member", {{0, 0}, {0, 0}}, "Files NOT verfied according to manifest file!", 1252},
    // Under UTF-8 a sequence of two or three bytes is one letter.
    ListingCase{"cp65001_case", {{1, 1}, {1, 1}}, "", 65001},
    ListingCase{"cp65001_unaccented", {{0, 0}, {0, 0}}, "File [DATA/ETE.TXT] is not listed in the manifest", 65001}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return std::string(info.param.label); });

TEST_F(Extraction, FoldersAreCreatedLevelByLevel) {
    const std::string deep = unpackDir_ + "\\a\\b/c\\d\\";
    EXPECT_NE(CreateDirectoryTree(deep.c_str()), 0);
    EXPECT_TRUE(exists(unpackDir_ + "\\a\\b\\c\\d"));
    EXPECT_NE(CreateDirectoryTree(deep.c_str()), 0);
    EXPECT_EQ(CreateDirectoryTree(("Q:\\" + std::string(300, 'z') + "\\y").c_str()), 0);
}

// The file check on the generator's unpacked tree.
class FileCheck : public UnpackFolderTest {
protected:
    void SetUp() override { copyTree(packagesDir() + "\\signed", unpackDir_); }
    int verify(const char* copyName = nullptr, int allowExtra = 0, int wipe = 0) {
        int result = VerifyFilesInManifest(unpackDir_.c_str(), copyName, allowExtra, wipe);
        lines_ = log_.messages();
        return result;
    }
};

TEST_F(FileCheck, SignedTreePasses) {
    EXPECT_EQ(verify(), 1);
    EXPECT_TRUE(logged("Files verfied according to manifest file"));
    EXPECT_TRUE(logged("Manifest file entry: [SETUP/FAKE_SETUP.EXE]"));
    EXPECT_TRUE(logged("File [META-INF/ALL.KXS] in not listed in the manifest"));
}

TEST_F(FileCheck, UnlistedFileFails) {
    writeFile(unpackDir_ + "\\data\\deep\\extra.txt", "x");
    EXPECT_EQ(verify(), 0);
    EXPECT_TRUE(logged("File [DATA/DEEP/EXTRA.TXT] is not listed in the manifest"));
    EXPECT_TRUE(logged("Files NOT verfied according to manifest file!"));
}

// Every file below META-INF passes (another signer's files too), each after
// the line that it is not in the manifest.
TEST_F(FileCheck, EveryFileUnderMetaInfPasses) {
    writeFile(unpackDir_ + "\\META-INF\\VENDOR.SF", "Signature-Version: 1.0\r\n");
    writeFile(unpackDir_ + "\\META-INF\\vendor.rsa", "block");
    CreateDirectoryA((unpackDir_ + "\\META-INF\\sub").c_str(), nullptr);
    writeFile(unpackDir_ + "\\META-INF\\sub\\unsigned.exe", "MZ");
    EXPECT_EQ(verify(), 1) << ::testing::PrintToString(lines_);
    for (const char* path : {"META-INF/VENDOR.SF", "META-INF/VENDOR.RSA", "META-INF/SUB/UNSIGNED.EXE"}) {
        const std::string before = std::string("File [") + path + "] in not listed in the manifest";
        const auto line = std::find(lines_.begin(), lines_.end(), before);
        EXPECT_NE(line, lines_.end()) << before;
        EXPECT_EQ(std::find(lines_.begin(), line, std::string("Processing file: [") + path + "]") + 1, line) << path;
    }
    EXPECT_FALSE(containsPart(lines_, "] is not listed in the manifest"));
}

TEST_F(FileCheck, ExtraFileOnlyAtTheTopAndWhenAllowed) {
    writeFile(unpackDir_ + "\\Info.IAD", "x");
    EXPECT_EQ(verify(nullptr, 0), 0);
    EXPECT_EQ(verify(nullptr, 1), 1);
    EXPECT_TRUE(logged("Discovered [INFO.IAD], and allowing it since ALLOW_EXTRA_FILES have been specified"));
    writeFile(unpackDir_ + "\\data\\info.iad", "x");
    EXPECT_EQ(verify(nullptr, 1), 0);
}

TEST_F(FileCheck, UnwantedFilesAreWipedOnlyWhenAsked) {
    writeFile(unpackDir_ + "\\data\\deep\\Thumbs.db", "x");
    writeFile(unpackDir_ + "\\DESKTOP.INI", "x");
    EXPECT_EQ(verify(nullptr, 0, 0), 0);
    EXPECT_TRUE(exists(unpackDir_ + "\\data\\deep\\Thumbs.db"));
    EXPECT_EQ(verify(nullptr, 0, 1), 1);
    EXPECT_FALSE(exists(unpackDir_ + "\\data\\deep\\Thumbs.db"));
    EXPECT_FALSE(exists(unpackDir_ + "\\DESKTOP.INI"));
    EXPECT_TRUE(logged("Removed extra file [" + unpackDir_ + "\\data\\deep\\thumbs.db]"));
}

TEST_F(FileCheck, PackageCopyPassesOnlyAtTheTop) {
    writeFile(unpackDir_ + "\\Package.JAR", "x");
    EXPECT_EQ(verify(), 0);
    EXPECT_EQ(verify("package.jar"), 1);
    EXPECT_TRUE(logged("Packet file [package.jar] has previously been moved to unpack dir, ignoring it"));
    writeFile(unpackDir_ + "\\data\\package.jar", "x");
    EXPECT_EQ(verify("package.jar"), 0);
}

// A folder below the unpack folder passes only on the way to a file the
// manifest names (or in META-INF): an empty folder named like a DLL beside
// the setup program would be found before the system's DLL.
struct FolderCase {
    const char* label;
    const char* folder;
    int passes;
};

class FileCheckFolders : public FileCheck, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FileCheckFolders, PassOnlyOnTheWayToAListedFile) {
    ASSERT_NE(CreateDirectoryTree((unpackDir_ + "\\" + GetParam().folder).c_str()), 0);
    EXPECT_EQ(verify(), GetParam().passes);
    if (!GetParam().passes) {
        EXPECT_TRUE(containsPart(lines_, "] holds no file listed in the manifest"));
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, FileCheckFolders, ::testing::Values(
    FolderCase{"NamedLikeADll", "setup\\version.dll", 0},
    FolderCase{"AtTheTop", "empty", 0},
    FolderCase{"BesideAListedFolder", "data\\deep\\other", 0},
    FolderCase{"NamedLikeAListedFilesStart", "data\\deep\\e", 0},
    FolderCase{"OnTheWayToAListedFile", "data\\deep\\er", 1},
    FolderCase{"InMetaInf", "META-INF\\sub", 1}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.label); });

// Manifests edited after signing: the file check refuses them before any
// name is taken from them.
class FileCheckRefuses : public UnpackFolderTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FileCheckRefuses, EditedManifest) {
    copyTree(packagesDir() + "\\" + GetParam(), unpackDir_);
    EXPECT_EQ(VerifyFilesInManifest(unpackDir_.c_str(), nullptr, 0, 0), 0);
    EXPECT_TRUE(containsPart(log_.messages(), "Manifest file refused: it "));
    EXPECT_FALSE(contains(log_.messages(), "Manifest file entry: [SETUP/VERSION.DLL]"));
}

INSTANTIATE_TEST_SUITE_P(Variants, FileCheckRefuses,
                         ::testing::Values("second_entry_extra_name", "nul_in_main_section", "two_names_in_entry",
                                           "name_listed_twice", "name_listed_twice_case", "name_continued_long",
                                           "name_continued_other"));

TEST_F(FileCheck, MissingManifestFails) {
    DeleteFileA((unpackDir_ + "\\META-INF\\MANIFEST.MF").c_str());
    EXPECT_EQ(verify(), 0);
    EXPECT_TRUE(logged("Failed to open MANIFEST.MF"));
    EXPECT_EQ(VerifyFilesInManifest(nullptr, nullptr, 0, 0), 0);
}

struct NameCase {
    const char* label;
    std::string manifest;
    int passes;
    unsigned codePage = 0;  // the ANSI code page its names are written in (0: any)
};

std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << c.label; }

class ManifestNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ManifestNames, MatchFilesIgnoringCase) {
    const unsigned codePage = GetParam().codePage;
    if (codePage && GetACP() != codePage) GTEST_SKIP() << "names in code page " << codePage;
    launchertest::LogCapture log;
    ScratchFolder scratch;
    const std::string dir = scratch / "u";
    CreateDirectoryA(dir.c_str(), nullptr);
    CreateDirectoryA((dir + "\\META-INF").c_str(), nullptr);
    CreateDirectoryA((dir + "\\setup").c_str(), nullptr);
    writeFile(dir + "\\setup\\prog.exe", "x");
    writeFile(dir + "\\a b.txt", "x");
    writeFile(dir + "\\META-INF\\MANIFEST.MF", GetParam().manifest);
    EXPECT_EQ(VerifyFilesInManifest(dir.c_str(), nullptr, 0, 0), GetParam().passes);
}

INSTANTIATE_TEST_SUITE_P(Lines, ManifestNames, ::testing::Values(
    NameCase{"CrLf", "Manifest-Version: 1.0\r\n\r\nName: setup/Prog.EXE\r\nX: y\r\n\r\nName: A B.txt\r\n\r\n", 1},
    NameCase{"Lf", "Name: setup/Prog.EXE\n\nName: A B.txt\n", 1},
    NameCase{"LastLineWithoutEnd", "Name: setup/prog.exe\r\n\r\nName: a b.txt", 1},
    // One name per entry, each name once, no NUL byte: else nothing passes.
    NameCase{"TwoNamesInOneEntry", "Name: setup/prog.exe\r\nName: a b.txt\r\n", 0},
    NameCase{"NameListedTwice", "Name: setup/prog.exe\r\n\r\nName: a b.txt\r\n\r\nName: SETUP/prog.exe\r\n", 0},
    // Twice in letters of the code page (1252: e acute and E acute).
    NameCase{"Cp1252NameListedTwice",
             "Name: setup/prog.exe\r\n\r\nName: a b.txt\r\n\r\nName: \xe9t\xe9.txt\r\n\r\nName: \xc9T\xc9.TXT\r\n", 0, 1252},
    // The same in UTF-8 (e acute 0xC3 0xA9, E acute 0xC3 0x89).
    NameCase{"Cp65001NameListedTwice",
             "Name: setup/prog.exe\r\n\r\nName: a b.txt\r\n\r\nName: \xc3\xa9t\xc3\xa9.txt\r\n\r\n"
             "Name: \xc3\x89T\xc3\x89.TXT\r\n", 0, 65001},
    NameCase{"NulByte", std::string("Name: setup/prog.exe\r\n\r\nName: a b.txt\r\n") + '\0' + "\r\n", 0},
    NameCase{"LeadingBlank", "Name: setup/prog.exe\r\n Name: a b.txt\r\n", 0},
    NameCase{"LowerCaseKey", "Name: setup/prog.exe\r\nname: a b.txt\r\n", 0},
    NameCase{"Continuation", "Name: setup/prog.exe\r\nName: a b\r\n .txt\r\n", 0},
    // A name or digest line continued on a line that begins with a blank
    // refuses the manifest, also when the name as first written is listed;
    // other lines may be continued.
    NameCase{"ContinuedListedName", "Name: setup/prog.exe\r\n\r\nName: a b.txt\r\n .bak\r\n", 0},
    NameCase{"LongNameSplit", "Name: setup/prog.exe\r\n\r\nName: a b.t\r\n xt\r\n", 0},
    NameCase{"ContinuedDigest", "Name: setup/prog.exe\r\nSHA1-Digest: AAAA\r\n AAAA\r\n\r\nName: a b.txt\r\n", 0},
    NameCase{"OtherLineContinued", "Name: setup/prog.exe\r\nX-Note: a\r\n b\r\n\r\nName: a b.txt\r\n", 1}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

// Names and paths are compared in upper case by the multibyte rules of the
// ANSI code page: each character, one byte or a double-byte pair, gets its
// capital when the code page holds it in as many bytes; a trail byte is
// never folded as a letter of its own. Each row is for one code page (the
// ctest entries with "_cp" run the rows of code pages 1252, 932 and 65001).
struct FoldCase {
    const char* label;
    std::string name;
    std::string key;
    bool converted;
};

std::ostream& operator<<(std::ostream& os, const FoldCase& c) { return os << c.label; }

class NameFolding : public ::testing::TestWithParam<FoldCase> {
protected:
    void expectFolded(unsigned codePage) {
        if (GetACP() != codePage) GTEST_SKIP() << "a row of code page " << codePage;
        const FoldCase& c = GetParam();
        bool converted = !c.converted;
        EXPECT_EQ(ManifestNameKey(c.name, &converted), c.key);
        EXPECT_EQ(converted, c.converted);
        EXPECT_EQ(ManifestNameKey(c.name), c.key);
        EXPECT_EQ(ManifestNameKey(c.key), c.key) << "a key folds to itself";
    }
};

class NameFolding1252 : public NameFolding {};
class NameFolding932 : public NameFolding {};
class NameFolding65001 : public NameFolding {};

TEST_P(NameFolding1252, GivesTheCodePagesCapitals) { expectFolded(1252); }
TEST_P(NameFolding932, GivesTheCodePagesCapitals) { expectFolded(932); }
TEST_P(NameFolding65001, GivesTheCodePagesCapitals) { expectFolded(65001); }

INSTANTIATE_TEST_SUITE_P(Cp1252, NameFolding1252, ::testing::Values(
    FoldCase{"Ascii", "setup/Prog-1_a.exe", "SETUP/PROG-1_A.EXE", true},
    FoldCase{"AccentedLetters", "setup/\xe9t\xe9 \xe0 \xe7" "a.txt", "SETUP/\xc9T\xc9 \xc0 \xc7" "A.TXT", true},
    FoldCase{"CapitalsStay", "SETUP/\xc9T\xc9.TXT", "SETUP/\xc9T\xc9.TXT", true},
    // Capitals that lie in 0x80-0x9F: S, Z caron, OE, Y diaeresis.
    FoldCase{"CapitalsInTheC1Range", "\x9a\x9e\x9c\xff", "\x8a\x8e\x8c\x9f", true},
    // Sharp s and the micro sign have no capital of one byte here;
    // multiplication and division signs, ordinals and digits are no letters.
    FoldCase{"NoCapital", "\xdf\xb5\xd7\xf7\xaa\xba\xb9", "\xdf\xb5\xd7\xf7\xaa\xba\xb9", true}),
    [](const ::testing::TestParamInfo<FoldCase>& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(Cp932, NameFolding932, ::testing::Values(
    FoldCase{"Ascii", "setup/Prog.exe", "SETUP/PROG.EXE", true},
    // Full-width a and Greek alpha: double-byte characters with a capital.
    FoldCase{"FullWidthAndGreek", "\x82\x81\x82\x9a/\x83\xbf.txt", "\x82\x60\x82\x79/\x83\x9f.TXT", true},
    // Katakana DI, SO and A: trail bytes 'a', '\\' and 'A' stay as they are.
    FoldCase{"TrailBytesStay", "data/\x83\x61\x83\x5c\x83\x41.txt", "DATA/\x83\x61\x83\x5c\x83\x41.TXT", true},
    // Half-width katakana are single bytes without case.
    FoldCase{"HalfWidthKatakana", "\xb1\xb2" "a", "\xb1\xb2" "A", true},
    // What does not convert keeps its bytes, the rest is folded.
    FoldCase{"LeadByteAtTheEnd", "abc\x83", "ABC\x83", false},
    FoldCase{"InvalidPair", "\x81\x20" "a", "\x81\x20" "A", false}),
    [](const ::testing::TestParamInfo<FoldCase>& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(Cp65001, NameFolding65001, ::testing::Values(
    FoldCase{"Ascii", "setup/Prog.exe", "SETUP/PROG.EXE", true},
    // e acute, a grave, c cedilla; y diaeresis, whose capital has other
    // bytes (0xC5 0xB8) but as many.
    FoldCase{"TwoByteLetters", "setup/\xc3\xa9t\xc3\xa9 \xc3\xa0\xc3\xa7\xc3\xbf.txt",
             "SETUP/\xc3\x89T\xc3\x89 \xc3\x80\xc3\x87\xc5\xb8.TXT", true},
    // Greek alpha, Cyrillic de; full-width a (three bytes).
    FoldCase{"GreekCyrillicFullWidth", "\xce\xb1\xd0\xb4\xef\xbd\x81", "\xce\x91\xd0\x94\xef\xbc\xa1", true},
    FoldCase{"CapitalsStay", "SETUP/\xc3\x89T\xc3\x89.TXT", "SETUP/\xc3\x89T\xc3\x89.TXT", true},
    // Dotless i and long s, whose capitals I and S have one byte, and a
    // character of four bytes without case, stay.
    FoldCase{"NoCapitalOfAsManyBytes", "\xc4\xb1\xc5\xbf\xf0\x9f\x98\x80", "\xc4\xb1\xc5\xbf\xf0\x9f\x98\x80", true},
    // Bytes of no valid sequence keep their bytes, the rest is folded: a
    // lone continuation byte, a lead byte at the end, an overlong form, an
    // encoded surrogate.
    FoldCase{"LoneContinuationByte", "a\x80" "b", "A\x80" "B", false},
    FoldCase{"LeadByteAtTheEnd", "abc\xc3", "ABC\xc3", false},
    FoldCase{"Overlong", "\xc0\xaf" "a", "\xc0\xaf" "A", false},
    FoldCase{"EncodedSurrogate", "\xed\xa0\x80" "a", "\xed\xa0\x80" "A", false}),
    [](const ::testing::TestParamInfo<FoldCase>& info) { return std::string(info.param.label); });

TEST(CombinePathTest, LimitsAndSeparators) {
    launchertest::LogCapture log;
    char out[1024];
    EXPECT_EQ(CombinePath("a", "b", out), 3u);
    EXPECT_STREQ(out, "a/b");
    EXPECT_EQ(CombinePath("a\\", "b", out), 3u);
    EXPECT_STREQ(out, "a\\b");
    EXPECT_EQ(CombinePath(nullptr, "b", out), 1u);
    EXPECT_EQ(CombinePath("a", nullptr, out), 2u);
    EXPECT_STREQ(out, "a/");
    EXPECT_EQ(CombinePath(nullptr, nullptr, out), 0u);
    const std::string dir(1000, 'd');
    EXPECT_EQ(CombinePath(dir.c_str(), std::string(22, 'n').c_str(), out), 1023u);
    EXPECT_EQ(CombinePath(dir.c_str(), std::string(23, 'n').c_str(), out), 0u);
    EXPECT_TRUE(contains(log.messages("CombinePath"), "Buffer is not big enough to store output directory"));
    strcpy(out, "dir");
    EXPECT_EQ(CombinePath(out, "*.*", out), 7u);
    EXPECT_STREQ(out, "dir/*.*");
}

}  // namespace
