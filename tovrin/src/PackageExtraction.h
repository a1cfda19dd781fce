// Package extraction through the archive library, and the check of the
// unpacked files against the manifest's names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Starts the archive library (native file system and container driver).
int InitArchiveLibrary();

// What the listing says of a member.
struct ListedMember {
    std::string name;
    uint32_t size;
    uint32_t packedSize;
    bool isDirectory;
};

// A file below META-INF that the checks before the extraction read, as the
// package's listing gave it.
struct PackageFile {
    bool found = false;     // a file member comes to this file
    bool tooBig = false;    // larger than that file may be
    bool readable = false;  // read (a signature block: its first bytes)
    std::string member;     // the member's name
    std::string bytes;
    std::string failure;    // why it could not be read, in the extraction's words
};

// The package copy's listing, made once and handed to every check before
// the extraction and to the extraction itself. It decodes nothing: each
// member's size is the one the package records. The files below META-INF
// are read while the listing stands on them (the only time a ZIP member can
// be opened), when asked; only they are decoded.
struct PackageListing {
    std::vector<ListedMember> members;
    PackageFile manifest;
    PackageFile signatureFiles[2];   // by pair: [0] admin.sf, [1] all.sf
    PackageFile signatureBlocks[2];  // [0] admin.kxs, [1] all.kxs
};

// The check that each member's bytes pass before the extraction writes any
// of them (with /S: the manifest's file digests). No member is written
// before every covered member has passed and every name it covers has been
// found.
class MemberCheck {
public:
    virtual ~MemberCheck() = default;
    // path: the file a member comes to, as the file check names it (upper
    // case, '/' between folders). True when its bytes must pass the check.
    virtual bool Covers(const std::string& path) const = 0;
    // Starts the check of the member at index (in the listing) that comes
    // to path. Several members may be checked at once, each on one thread:
    // Begin, Add and End of one member come from the thread that read it.
    virtual void Begin(size_t index, const std::string& path) = 0;
    // The member's next bytes.
    virtual void Add(size_t index, const char* data, uint32_t count) = 0;
    // Ends the member's bytes; its verdict comes with Judge or
    // CheckUnmatched.
    virtual void End(size_t index) = 0;
    // The verdicts of the members ended by now, in archive order up to the
    // first one not ended; false refuses the package (the check said why).
    virtual bool Judge() = 0;
    // Forgets every member begun: they are all read again.
    virtual void Restart() = 0;
    // After every covered member has been read: their verdicts in archive
    // order, then the names that no member came to, checked on what the
    // unpack folder holds; false refuses the package.
    virtual bool CheckUnmatched() = 0;
    // Whether the check refused the package.
    virtual bool Refused() const = 0;
};

// Lists the package copy unpackDir\<file name of packagePath> once, reading
// its manifest, signature files and signature blocks with readMetaInf. 1
// when it is a ZIP that lists to its end and the extraction would take its
// listing; else 0 without a log line (the extraction then fails it with its
// own lines).
int ListPackage(const char* packagePath, const char* unpackDir, bool readMetaInf, PackageListing& listing);

// Writes every member of the package copy unpackDir\<file name of
// packagePath> below unpackDir. 1 on success, else 0; *diskError is 112
// when a file creation or write failed because the disk is full. listing,
// when given, is the package's listing by ListPackage: the extraction takes
// its members as they were checked, else it lists the package itself first.
// The extraction's own walk decodes each member once, as it writes it.
// Shuts the archive library down at its end. check, when given (with a
// listing), is asked about every file member before anything is written: a
// first walk reads every file member whole, writing nothing, on several
// threads (each through an archive handle of its own, reading the members
// that fall to it), hands each covered one to the check and keeps the
// bytes of some in memory (each at most kHeldMemberSize, all together at
// most kKeptMembersSize); once every one has been read, every covered one
// has matched and CheckUnmatched has passed, a second walk writes every
// member in archive order, the kept ones from memory, the others decoded
// again. Both walks open the package alike, through as many handles, and
// open every member the write walk reads through the same handle in the
// same order; the kept ones are left unopened only while their handle did
// not run out of its decoding budget, so each member decodes the same in
// both. A member that cannot be read, a refused name and a refusal of the
// check (0 and check->Refused()) all end the extraction before anything is
// written; only a failure to write may end it after.
int UnpackPackage(const char* packagePath, const char* unpackDir, int* diskError,
                  const PackageListing* listing = nullptr, MemberCheck* check = nullptr);

// Largest member that a check keeps in memory to write it from there, and
// the most it keeps at once; the other members are decoded twice (to be
// checked, then to be written).
const uint32_t kHeldMemberSize = 32u * 1024 * 1024;
const uint64_t kKeptMembersSize = 48u * 1024 * 1024;

// Checks that every file below unpackDir is named in META-INF/MANIFEST.MF,
// apart from every file below META-INF, the package copy packageCopyName
// (may be null), info.iad when allowExtraFiles, and thumbs.db/desktop.ini,
// which wipeUnwantedFiles deletes. 1 passed, 0 failed.
int VerifyFilesInManifest(const char* unpackDir, const char* packageCopyName, int allowExtraFiles,
                          int wipeUnwantedFiles);

// The same check made before anything is written, on the listing of the
// package copy (ListPackage with its files below META-INF): the members read
// as the files the extraction would write, against the manifest read from
// the package. 1 passes; 0 fails, with the file check's log lines; -1 when
// the manifest member cannot be read (the extraction would fail at it), with
// the extraction's lines.
int VerifyPackageListing(const PackageListing& listing, const char* packageCopyName, int allowExtraFiles,
                         int wipeUnwantedFiles);

// -1, with the extraction's lines, when a file below META-INF that the
// listing read cannot be read (the extraction would fail at it); else 1.
int CheckPackageFilesReadable(const PackageListing& listing);

// Checks root/subPath and its subfolders (subPath null: root itself).
int VerifyFilesInDirectory(const char* root, const char* subPath, const std::set<std::string>& names,
                           const char* packageCopyName, int allowExtraFiles, int wipeUnwantedFiles);

// dir '/' name into out (1024 bytes, may be dir itself); the length, or 0
// when the result would not fit.
size_t CombinePath(const char* dir, const char* name, char* out);

// Creates the folder path and its missing parents; non-zero on success.
int CreateDirectoryTree(const char* path);
