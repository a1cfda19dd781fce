// Signature check: manifest digests, signature-file digests and the DSA
// signature, with hashing and key work done by the crypto DLL.
#include "SignatureCheck.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <delayload/delay_load.h>
#include <qvlogging/LogStatement.h>
#include <qvlogging/Logger.h>
#include <qvtl/Namespace.h>
#include <qvtl/Str.h>

#include "ManifestFile.h"
#include "RegistryAndFiles.h"
#include "qvclm.h"

using QvLumoLogging::Debug;
using QvLumoLogging::Error;
using QvLumoLogging::Information;
using QvLumoLogging::Warning;

namespace {

const size_t kPathSize = 520;
const size_t kMaxDigestText = 127;
const uint32_t kDecodedSize = 256;
const size_t kDigestSize = 20;
const size_t kMaxSection = 768;
const size_t kMaxKey = 2048;
// A file's digest reads it in pieces of 1 MiB: one read and one hash call
// per MiB, not per KiB, on packages of hundreds of MB.
const size_t kDigestPiece = 1 << 20;

const char* const kMetaInfNames[] = {"manifest.MF", "all.sf", "admin.sf", "all.kxs", "admin.kxs"};
const char kAgentKey[] = "Software\\Ostrand\\Quovex\\Management Agent";

// Closes a runtime file on every way out.
class File {
public:
    File(const char* path, const char* mode) : file_(fopen(path, mode)) {}
    ~File() { close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    FILE* get() const { return file_; }
    void close() {
        if (file_) fclose(file_);
        file_ = nullptr;
    }

private:
    FILE* file_;
};

// Makes the unpack folder the process's current folder and restores the
// previous one on every way out.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const char* dir) {
        DWORD length = GetCurrentDirectoryA(sizeof szSaved_, szSaved_);
        bSaved_ = length > 0 && length < sizeof szSaved_;
        bChanged_ = SetCurrentDirectoryA(dir) != 0;
    }
    ~CurrentDirectory() {
        if (bSaved_) SetCurrentDirectoryA(szSaved_);
    }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;
    bool changed() const { return bChanged_; }

private:
    char szSaved_[kPathSize];
    bool bSaved_ = false;
    bool bChanged_ = false;
};

// unpackDir\META-INF\<file of the kind>; false when it does not fit.
bool BuildMetaInfPath(char* szOut, const char* unpackDir, int kind) {
    int n = snprintf(szOut, kPathSize, "%s\\META-INF\\%s", unpackDir, kMetaInfNames[kind]);
    return n > 0 && static_cast<size_t>(n) < kPathSize;
}

// Replaces the line by the text after its first colon, blanks after the
// colon skipped. 0 when there is no colon (the line stays).
int ExtractLineValue(char* line) {
    char* colon = strchr(line, ':');
    if (!colon) return 0;
    const char* value = colon + 1;
    while (*value == ' ') ++value;
    memmove(line, value, strlen(value) + 1);
    return 1;
}

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// How the digest of a file went: its hash calls, or that the file could
// not be opened.
enum class FileDigestResult { kOk, kNotOpened, kNullHash, kUpdateFailed, kFinalFailed };

// SHA-1 of the open file from its position to its end, without a log line;
// the position is restored afterwards (not after a failed allocation).
FileDigestResult HashOpenFile(FILE* file, unsigned char digest[20]) {
    memset(digest, 0, kDigestSize);
    long position = ftell(file);
    QVCLM_HANDLE hHash = nullptr;
    if (qvclm_HashAlloc(&hHash, 0, 0) != 0) return FileDigestResult::kNullHash;
    std::vector<unsigned char> buffer(kDigestPiece);
    FileDigestResult result = FileDigestResult::kOk;
    size_t count;
    while ((count = fread(buffer.data(), 1, buffer.size(), file)) > 0) {
        if (qvclm_HashUpdate(hHash, buffer.data(), static_cast<uint32_t>(count), 0) != 0) {
            result = FileDigestResult::kUpdateFailed;
            break;
        }
    }
    if (result == FileDigestResult::kOk && qvclm_HashFinal(hHash, digest, 0) != 0)
        result = FileDigestResult::kFinalFailed;
    qvclm_HashFree(hHash, 0);
    fseek(file, position, SEEK_SET);
    return result;
}

// The lines of compute_file_digest for how a digest went.
void LogFileDigest(FileDigestResult result) {
    const char* const kFunction = "`anonymous-namespace'::compute_file_digest";
    switch (result) {
    case FileDigestResult::kNullHash:
        QV_LOG(Error, kFunction) << "compute_file_digest(): null hash allocated";
        break;
    case FileDigestResult::kUpdateFailed:
        QV_LOG(Error, kFunction) << "compute_file_digest(): hash update failed!";
        break;
    case FileDigestResult::kFinalFailed:
        QV_LOG(Error, kFunction) << "compute_file_digest(): hash final failed!";
        break;
    case FileDigestResult::kOk:
        QV_LOG(Information, kFunction) << "compute_file_digest(): hash final OK";
        break;
    default:
        break;
    }
}

// Runs work(0) to work(count - 1) on up to kWorkers threads at once (the
// calling thread waits); each index is taken by one thread.
void RunOnWorkers(size_t count, const std::function<void(size_t)>& work) {
    const size_t kWorkers = 4;
    std::mutex mutex;
    size_t next = 0;
    const auto run = [&] {
        for (;;) {
            size_t index;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (next >= count) return;
                index = next++;
            }
            work(index);
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 1; i < kWorkers && i < count; ++i) threads.emplace_back(run);
    run();
    for (std::thread& thread : threads) thread.join();
}

// The digests of the files the entries name (relative to the current
// folder), made several files at once, each file by one thread with a hash
// context of its own.
struct FileDigest {
    FileDigestResult result = FileDigestResult::kNotOpened;
    unsigned char digest[kDigestSize] = {};
};

std::vector<FileDigest> HashNamedFiles(const std::vector<ManifestEntry>& entries) {
    std::vector<FileDigest> digests(entries.size());
    RunOnWorkers(entries.size(), [&](size_t i) {
        File target(entries[i].name.c_str(), "rb");
        if (target.get()) digests[i].result = HashOpenFile(target.get(), digests[i].digest);
    });
    return digests;
}

// SHA-1 of bytes in memory through the crypto DLL; false when a hash call
// failed (the digest then holds zeros or what the final call wrote).
bool compute_buffer_digest(const void* data, size_t length, unsigned char digest[20]) {
    memset(digest, 0, kDigestSize);
    QVCLM_HANDLE hHash = nullptr;
    if (qvclm_HashAlloc(&hHash, 0, 0) != 0) return false;
    bool bDone = qvclm_HashUpdate(hHash, data, static_cast<uint32_t>(length), 0) == 0 &&
                 qvclm_HashFinal(hHash, digest, 0) == 0;
    qvclm_HashFree(hHash, 0);
    return bDone;
}

// SHA-1 of the manifest section whose "Name: " line names name, hashed from
// the bytes of the one reading of the manifest. False when the section is
// not found, not ended by an empty line, or too long.
bool compute_section_digest(const ManifestFile& manifest, unsigned char digest[20], const char* name) {
    memset(digest, 0, kDigestSize);
    const ManifestEntry* section = nullptr;
    for (const ManifestEntry& entry : manifest.entries)
        if (entry.name == name) section = &entry;
    if (!section) {
        QV_LOG(Error, "`anonymous-namespace'::compute_section_digest") << "Error - read whole file, but did not find Name line";
        return false;
    }
    if (!section->sectionEnded) {
        QV_LOG(Error, "`anonymous-namespace'::compute_section_digest") << "Error - read whole file, but did not find empty line";
        return false;
    }
    if (section->sectionLength > kMaxSection) {
        QV_LOG(Error, "`anonymous-namespace'::compute_section_digest")
            << "Error - manifest section of [" << name << "] too big (len=[" << section->sectionLength << "])";
        return false;
    }
    compute_buffer_digest(manifest.bytes.data() + section->sectionStart, section->sectionLength, digest);
    return true;
}

// Decodes a digest text of the file's own into the 20 bytes it must hold.
bool DecodeDigestText(const std::string& text, const char* name, unsigned char decoded[kDecodedSize]) {
    std::string filtered;
    for (char c : text)
        if (IsBase64Char(c)) filtered += c;
    QV_LOG(Information, "`anonymous-namespace'::ComputeHash") << "File " << name << " sha1 from manifest: " << filtered
                                       << " len=" << filtered.size();
    memset(decoded, 0, kDecodedSize);
    uint32_t decodedLength = kDecodedSize;
    int decodeResult = qvclm_DecodeBase64(filtered.c_str(), static_cast<uint32_t>(filtered.size()), decoded,
                                          &decodedLength);
    QV_LOG(Information, "`anonymous-namespace'::ComputeHash") << "  ret=" << decodeResult << " decoded len=" << decodedLength;
    if (decodeResult != 0 || decodedLength != kDigestSize) {
        QV_LOG(Error, "`anonymous-namespace'::ComputeHash") << "Error: file " << name << " has no valid SHA1 digest";
        return false;
    }
    return true;
}

bool SameDigest(const unsigned char decoded[kDecodedSize], const unsigned char digest[kDigestSize],
                const std::string& name) {
    if (memcmp(decoded, digest, kDigestSize) == 0) return true;
    QV_LOG(Error, "`anonymous-namespace'::ComputeHash") << "Error: file " << name << " failed hash check";
    for (size_t i = 0; i < kDigestSize; ++i) QV_LOG(Error, "`anonymous-namespace'::ComputeHash") << static_cast<char>(decoded[i]);
    for (size_t i = 0; i < kDigestSize; ++i) QV_LOG(Error, "`anonymous-namespace'::ComputeHash") << static_cast<char>(digest[i]);
    return false;
}

// The digest an entry gives (its last digest line that is not too big),
// decoded; false, with the check's lines, when it gives none that decodes
// to 20 bytes.
bool EntryDigest(const ManifestEntry& entry, unsigned char decoded[kDecodedSize]) {
    QV_LOG(Information, "`anonymous-namespace'::ComputeHash") << "File name = " << entry.name;
    std::string digestText;
    bool bDigest = false;
    for (const std::string& digestLine : entry.digestLines) {
        std::vector<char> value(digestLine.begin(), digestLine.end());
        value.push_back('\0');
        ExtractLineValue(value.data());
        size_t length = strlen(value.data());
        if (length >= kMaxDigestText + 1) {
            QV_LOG(Error, "`anonymous-namespace'::ComputeHash") << "Error: Hash line too big (len=[" << length
                                                                << "]) to contain a valid SHA1 hash";
        } else {
            digestText = value.data();
            bDigest = true;
        }
    }
    if (!bDigest) {
        QV_LOG(Error, "`anonymous-namespace'::ComputeHash") << "Error: Wrong algorithm specified in file";
        return false;
    }
    return DecodeDigestText(digestText, entry.name.c_str(), decoded);
}

// The file an entry names, relative to the current folder, against the
// entry's decoded digest; made gives the file's digest when it was made
// already.
bool CheckFileDigest(const ManifestEntry& entry, const unsigned char decoded[kDecodedSize],
                     const FileDigest* made = nullptr) {
    QV_LOG(Information, "`anonymous-namespace'::ComputeHash") << "Computing hash for file or section of file";
    FileDigest own;
    if (!made) {
        File target(entry.name.c_str(), "rb");
        if (target.get()) own.result = HashOpenFile(target.get(), own.digest);
        made = &own;
    }
    if (made->result == FileDigestResult::kNotOpened) {
        QV_LOG(Error, "`anonymous-namespace'::ComputeHash") << "Error: 6 Can't open file (" << entry.name << ")";
        return false;
    }
    LogFileDigest(made->result);
    return SameDigest(decoded, made->digest, entry.name);
}

// Splits the META-INF file at path from its bytes (null: there is no such
// file); errorNumber goes into the message of a file that is missing.
bool ParseMetaInfFile(const std::string* bytes, const char* path, int errorNumber, ManifestFile& out) {
    std::string why;
    if (!bytes) {
        QV_LOG(Error, "`anonymous-namespace'::ComputeHash") << "Error: " << errorNumber << " Can't open file (" << path << ")";
        return false;
    }
    if (!ParseManifestText(*bytes, out, &why)) {
        QV_LOG(Error, "`anonymous-namespace'::ComputeHash") << "Error: file (" << path << ") " << why;
        return false;
    }
    return true;
}

// Reads and splits the META-INF file at path.
bool LoadManifestFile(const char* path, int errorNumber, ManifestFile& out) {
    std::string bytes, why;
    const bool bRead = ReadManifestFile(path, bytes, &why);
    return ParseMetaInfFile(bRead ? &bytes : nullptr, path, errorNumber, out);
}

// Where a check takes a META-INF file from: the unpack folder, or, with
// bPackage, the bytes read from the package (null: the package has none).
struct MetaInfSource {
    bool bPackage = false;
    const std::string* bytes = nullptr;
};

// The digest of the whole manifest that a signature file's main section
// gives ("SHA1-Digest-Manifest" or "SHA-Digest-Manifest"), each one checked.
bool CheckWholeManifestDigest(const ManifestFile& signature, const ManifestFile& manifest, const char* sfPath) {
    for (const std::string& mainLine : signature.mainLines) {
        if (mainLine.compare(0, 21, "SHA1-Digest-Manifest:") != 0 && mainLine.compare(0, 20, "SHA-Digest-Manifest:") != 0)
            continue;
        std::vector<char> value(mainLine.begin(), mainLine.end());
        value.push_back('\0');
        ExtractLineValue(value.data());
        unsigned char decoded[kDecodedSize];
        unsigned char digest[kDigestSize];
        if (!DecodeDigestText(value.data(), "META-INF/MANIFEST.MF", decoded)) return false;
        compute_buffer_digest(manifest.bytes.data(), manifest.bytes.size(), digest);
        if (!SameDigest(decoded, digest, "META-INF/MANIFEST.MF")) {
            QV_LOG(Error, "`anonymous-namespace'::ComputeHash") << "Error: the manifest's digest in (" << sfPath
                                                                << ") does not match the manifest";
            return false;
        }
    }
    return true;
}

// Mode 0: reads the manifest into manifest and checks every entry against
// its file. Mode 1 (all.sf) or 2 (admin.sf): reads the signature file into
// signature, checks the manifest's whole digest where the signature file
// gives it, every signature-file entry against its manifest section, and
// that every manifest entry is named in the signature file.
// source: where the walked file comes from (modes 1 and 2 only).
int ComputeHash(int mode, const char* unpackDir, ManifestFile& manifest, ManifestFile& signature,
                const MetaInfSource& source = MetaInfSource()) {
    CurrentDirectory cwd(unpackDir);
    char szPath[kPathSize];
    if (!cwd.changed() || !BuildMetaInfPath(szPath, unpackDir, mode)) {
        QV_LOG(Error, "`anonymous-namespace'::ComputeHash") << "Error: Can't use the unpack directory (" << unpackDir << ")";
        return 0;
    }
    ManifestFile& walked = mode == 0 ? manifest : signature;
    if (source.bPackage ? !ParseMetaInfFile(source.bytes, szPath, 5, walked)
                        : !LoadManifestFile(szPath, mode == 0 ? 4 : 5, walked))
        return 0;
    if (mode == 0 && !IsCheckedManifest(unpackDir, walked.bytes)) {
        QV_LOG(Error, "`anonymous-namespace'::ComputeHash") << "Error: file (" << szPath
                                                            << ") is not the manifest that the file check read";
        return 0;
    }
    // Mode 0: the files are hashed several at once first; their lines
    // follow entry by entry.
    const std::vector<FileDigest> fileDigests = mode == 0 ? HashNamedFiles(walked.entries) : std::vector<FileDigest>();
    for (size_t i = 0; i < walked.entries.size(); ++i) {
        const ManifestEntry& entry = walked.entries[i];
        const char* szName = entry.name.c_str();
        unsigned char decoded[kDecodedSize];
        if (!EntryDigest(entry, decoded)) return 0;

        unsigned char digest[kDigestSize];
        if (mode == 0) {
            if (!CheckFileDigest(entry, decoded, &fileDigests[i])) return 0;
            continue;
        }
        QV_LOG(Information, "`anonymous-namespace'::ComputeHash") << "Computing hash for section in this file";
        if (!compute_section_digest(manifest, digest, szName)) return 0;
        if (!SameDigest(decoded, digest, entry.name)) return 0;
    }

    if (mode != 0) {
        if (!CheckWholeManifestDigest(signature, manifest, szPath)) return 0;
        std::set<std::string> signedNames;
        for (const ManifestEntry& entry : signature.entries) signedNames.insert(entry.name);
        for (const ManifestEntry& entry : manifest.entries) {
            if (!signedNames.count(entry.name)) {
                QV_LOG(Error, "`anonymous-namespace'::ComputeHash") << "Error: manifest section of " << entry.name
                                             << " is not signed in (" << szPath << ")";
                return 0;
            }
        }
    }
    return 1;
}

std::vector<unsigned char> ReadKeyFromFile(const char* path) {
    std::vector<unsigned char> key;
    File file(path, "rb");
    if (!file.get()) {
        QV_LOG(Error, "`anonymous-namespace'::ReadKeyFromFile") << "Error: Can't open file (" << path << ")";
        return key;
    }
    key.resize(kMaxKey);
    key.resize(fread(key.data(), 1, kMaxKey, file.get()));
    if (key.empty()) {
        QV_LOG(Error, "`anonymous-namespace'::ReadKeyFromFile") << "Error: Can't read admin key from (" << path << ")";
    }
    return key;
}

std::vector<unsigned char> ReadKeyFromRegistry() {
    std::vector<unsigned char> key =
        ReadRegistryBinary(getModuleRegistryRoot(nullptr) + L"\\Certificates", L"Admin.pub");
    if (key.empty()) {
        QV_LOG(Error, "`anonymous-namespace'::ReadKeyFromRegistry") << "Error: Can't read admin key from registry";
    }
    return key;
}

void CopyFileIfMissing(const char* from, const char* to) {
    if (GetFileAttributesA(to) != INVALID_FILE_ATTRIBUTES) return;
    DWORD dwError = GetLastError();
    QV_LOG(Information, "`anonymous-namespace'::CopyFileIfMissing") << "Missing file (" << to << "), (ec = " << dwError << ")";
    DWORD dwCopyError = CopyFileA(from, to, TRUE) ? 0 : GetLastError();
    QV_LOG(Information, "`anonymous-namespace'::CopyFileIfMissing")
        << "Copied from (" << from << ") to (" << to << "), (ec = " << dwCopyError << ")";
}

std::string GetManagementAgentFolder() {
    std::wstring folder = ReadRegistryString(HKEY_LOCAL_MACHINE, qv::str::toUnicodeNoThrow(kAgentKey, CP_ACP),
                                             L"InstallationDirectory", L"");
    return qv::str::toMultibyteNoThrow(folder, CP_ACP);
}

// Releases the imported key on every way out.
class PublicKey {
public:
    ~PublicKey() { qvclm_PublicKeyFree(handle, 0); }
    QVCLM_HANDLE handle = nullptr;
};

// 1 when the signature block of kind 3 (all.kxs) or 4 (admin.kxs) verifies
// over the SHA-1 digest of its signature file. source: where the block comes
// from.
int Check_DSA(int kind, const char* unpackDir, const char* keyPath, int keyPathGiven, const ManifestFile& signature,
              const MetaInfSource& source = MetaInfSource()) {
    CurrentDirectory cwd(unpackDir);
    PublicKey key;
    char szPath[kPathSize];
    if (!cwd.changed() || !BuildMetaInfPath(szPath, unpackDir, kind)) {
        QV_LOG(Error, "`anonymous-namespace'::Check_DSA") << "Error: Can't use the unpack directory (" << unpackDir << ")";
        return 0;
    }
    unsigned char block[kMaxSignatureBlockSize];
    size_t blockLength = 0;
    if (source.bPackage) {
        if (!source.bytes) {
            QV_LOG(Error, "`anonymous-namespace'::Check_DSA") << "Error: 1 Can't open file (" << szPath << ")";
            return 0;
        }
        blockLength = source.bytes->size() < sizeof block ? source.bytes->size() : sizeof block;
        memcpy(block, source.bytes->data(), blockLength);
    } else {
        File file(szPath, "rb");
        if (!file.get()) {
            QV_LOG(Error, "`anonymous-namespace'::Check_DSA") << "Error: 1 Can't open file (" << szPath << ")";
            return 0;
        }
        blockLength = fread(block, 1, sizeof block, file.get());
    }
    if (blockLength == 0) {
        QV_LOG(Error, "`anonymous-namespace'::Check_DSA") << "Error: Can't read signature block from (" << szPath << ")";
        return 0;
    }

    // Without a key path of the caller's, the key is read only from places
    // that only administrators can write: the agent's folder, the registry.
    std::string agentFolder = GetManagementAgentFolder();
    std::vector<unsigned char> keyData;
    if (keyPathGiven) {
        if (!agentFolder.empty()) CopyFileIfMissing((agentFolder + "\\admin.pub").c_str(), keyPath);
        keyData = ReadKeyFromFile(keyPath);
    } else if (!agentFolder.empty()) {
        keyData = ReadKeyFromFile((agentFolder + "\\admin.pub").c_str());
    }
    if (keyData.empty()) keyData = ReadKeyFromRegistry();
    if (keyData.empty()) return 0;

    int code = qvclm_PublicKeyImport(&key.handle, keyData.data(), static_cast<uint32_t>(keyData.size()), 0, 0);
    if (code != 0) {
        QV_LOG(Error, "`anonymous-namespace'::Check_DSA") << "Failed to use provided public key data: " << code;
        return 0;
    }

    // The signature file as the section check read it.
    unsigned char digest[kDigestSize];
    compute_buffer_digest(signature.bytes.data(), signature.bytes.size(), digest);
    const QvclmVerifyParams params = {kDigestSize, QVCLM_SCHEME_DSA_SHA1, 0, 1, 0};
    int valid = 0;
    qvclm_PublicKeyVerifySignature(key.handle, QVCLM_VERIFY_SIGNATURE, &params, digest, kDigestSize, block,
                                   static_cast<uint32_t>(blockLength), &valid, 0);
    return valid ? 1 : 0;
}

// The lines of a step of the check that failed, and that ended the check.
void LogStepFailed(int step) {
    static const char* const kFailure[] = {"Error: Can't check hash in manifest file.",
                                           "Error: Can't check hash in QVA signature file.",
                                           "Error: Can't check digest signature in QVA file."};
    QV_LOG(Error, "CheckSignatureAtFile") << kFailure[step];
    QV_LOG(Warning, "CheckSignatureAtFile") << "The package didn't pass signature checking";
}

// Steps firstStep to 2 of the check (0 the manifest's file digests, 1 the
// signature file's digests, 2 the DSA signature), each followed by its line;
// the first that fails ends the check. passedLine: the line of a check that
// passed.
bool RunSteps(int firstStep, const std::function<int(int)>& runStep, const char* passedLine) {
    static const char* const kSuccess[] = {"Hash in manifest file is checked.",
                                           "Hash in QVA signature file is checked.",
                                           "Digest signature in QVA file is checked."};
    for (int step = firstStep; step < 3; ++step) {
        if (!runStep(step)) {
            LogStepFailed(step);
            return false;
        }
        QV_LOG(Information, "CheckSignatureAtFile") << kSuccess[step];
    }
    QV_LOG(Information, "CheckSignatureAtFile") << passedLine;
    return true;
}

// A SHA-1 context of the crypto DLL, released on every way out.
class HashContext {
public:
    HashContext() {
        if (qvclm_HashAlloc(&handle_, 0, 0) != 0) handle_ = nullptr;
    }
    ~HashContext() {
        if (handle_) qvclm_HashFree(handle_, 0);
    }
    HashContext(const HashContext&) = delete;
    HashContext& operator=(const HashContext&) = delete;
    // False once an update failed (the digest then stays zeros).
    void update(const void* data, uint32_t length) {
        bUpdated_ = bUpdated_ && handle_ && qvclm_HashUpdate(handle_, data, length, 0) == 0;
    }
    void final(unsigned char digest[kDigestSize]) {
        memset(digest, 0, kDigestSize);
        if (bUpdated_ && handle_) qvclm_HashFinal(handle_, digest, 0);
    }

private:
    QVCLM_HANDLE handle_ = nullptr;
    bool bUpdated_ = true;
};

// The manifest's file digests checked on each member's bytes before the
// extraction writes them: the first step of the check, with its lines. The
// members are hashed by the threads that read them, several at once; their
// verdicts come in archive order once every member has been read
// (CheckUnmatched), before anything is written. A member that does not
// match ends the check as the first step fails.
class ManifestDigestCheck : public MemberCheck {
public:
    ManifestDigestCheck(const char* unpackDir, const std::string& manifestBytes) : unpackDir_(unpackDir) {
        std::string why;
        if (!ParseManifestText(manifestBytes, manifest_, &why)) manifest_ = ManifestFile();
        for (const ManifestEntry& entry : manifest_.entries) entries_[ManifestNameKey(entry.name)] = &entry;
    }
    bool Covers(const std::string& path) const override { return entries_.count(path) != 0; }
    void Begin(size_t index, const std::string& path) override {
        std::map<std::string, const ManifestEntry*>::const_iterator found = entries_.find(path);
        std::lock_guard<std::mutex> lock(mutex_);
        Pending& pending = pending_[index];
        pending = Pending();
        pending.entry = found == entries_.end() ? nullptr : found->second;
        pending.hash.reset(new HashContext());
    }
    // Hashed on the reading thread; the map's lock only finds the member.
    void Add(size_t index, const char* data, uint32_t count) override { At(index).hash->update(data, count); }
    void End(size_t index) override {
        Pending& pending = At(index);
        std::lock_guard<std::mutex> lock(mutex_);
        pending.hash->final(pending.digest);
        pending.hash.reset();
        pending.bEnded = true;
    }
    bool Judge() override {
        std::lock_guard<std::mutex> lock(mutex_);
        // With the lines of the first step.
        for (std::pair<const size_t, Pending>& each : pending_) {
            Pending& pending = each.second;
            if (bRefused_ || !pending.bEnded) break;
            if (pending.bJudged) continue;
            unsigned char decoded[kDecodedSize] = {};
            if (!pending.entry || !EntryDigest(*pending.entry, decoded)) return Refuse();
            QV_LOG(Information, "`anonymous-namespace'::ComputeHash") << "Computing hash for file or section of file";
            if (!SameDigest(decoded, pending.digest, pending.entry->name)) return Refuse();
            pending.bJudged = true;
        }
        return !bRefused_;
    }
    void Restart() override {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.clear();
    }
    bool CheckUnmatched() override {
        // Every member has been read: every verdict comes.
        if (!Judge()) return false;
        for (std::pair<const size_t, Pending>& each : pending_) matched_.insert(each.second.entry);
        CurrentDirectory cwd(unpackDir_.c_str());
        for (const ManifestEntry& entry : manifest_.entries) {
            if (matched_.count(&entry)) continue;
            if (!cwd.changed() || !EntryDigest(entry, decoded_) || !CheckFileDigest(entry, decoded_)) return Refuse();
        }
        return true;
    }
    bool Refused() const override { return bRefused_; }

private:
    // A member read, its verdict to come.
    struct Pending {
        const ManifestEntry* entry = nullptr;
        std::unique_ptr<HashContext> hash;   // until its End
        unsigned char digest[kDigestSize] = {};
        bool bEnded = false;
        bool bJudged = false;
    };

    Pending& At(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_[index];
    }

    bool Refuse() {
        if (!bRefused_) LogStepFailed(0);
        bRefused_ = true;
        return false;
    }

    std::string unpackDir_;
    ManifestFile manifest_;
    std::map<std::string, const ManifestEntry*> entries_;  // by ManifestNameKey of their names
    std::set<const ManifestEntry*> matched_;
    std::mutex mutex_;                      // guards pending_'s shape and the DLL's context calls
    std::map<size_t, Pending> pending_;     // by the member's index in the listing
    unsigned char decoded_[kDecodedSize] = {};
    bool bRefused_ = false;
};

}  // namespace

std::unique_ptr<MemberCheck> MakeManifestDigestCheck(const char* unpackDir, const std::string& manifestBytes) {
    return std::unique_ptr<MemberCheck>(new ManifestDigestCheck(unpackDir, manifestBytes));
}

bool initialize_hash() {
    std::wstring ns = getModuleNamespace(nullptr);
    if (LumoDelayLoadInvoke(ns.c_str(), lumoDelayLoadEntry(&QVCLMDelayLoadInit), nullptr) != 0) {
        QV_LOG(Error, "initialize_hash") << "Failed to delay-load qvclm.dll";
        return false;
    }
    return true;
}

bool CheckSignatureAtFile(const char* unpackDir, const char* keyPath, int keyPathGiven, int useAllPair) {
    QV_LOG(Debug, "CheckSignatureAtFile");
    // The manifest and the signature file are read once; every step works
    // on those bytes.
    ManifestFile manifest;
    ManifestFile signature;
    return RunSteps(0, [&](int step) {
        if (step == 0) return ComputeHash(0, unpackDir, manifest, signature);
        if (step == 1) return ComputeHash(useAllPair ? 1 : 2, unpackDir, manifest, signature);
        return Check_DSA(useAllPair ? 3 : 4, unpackDir, keyPath, keyPathGiven, signature);
    }, "Signature of the package is checked successfully");
}

bool CheckSignatureOfPackage(const char* unpackDir, const std::string& manifestBytes,
                             const std::string* signatureFile, const std::string* signatureBlock,
                             const char* keyPath, int keyPathGiven, int useAllPair) {
    QV_LOG(Information, "CheckSignatureOfPackage") << "Checking the package's manifest signature before unpacking";
    ManifestFile manifest;
    ManifestFile signature;
    std::string why;
    // The manifest passed the listing's file check, so it parses.
    if (!ParseManifestText(manifestBytes, manifest, &why)) {
        QV_LOG(Error, "CheckSignatureOfPackage") << "Manifest file refused: it " << why;
        return false;
    }
    MetaInfSource fromSignatureFile;
    fromSignatureFile.bPackage = true;
    fromSignatureFile.bytes = signatureFile;
    MetaInfSource fromSignatureBlock;
    fromSignatureBlock.bPackage = true;
    fromSignatureBlock.bytes = signatureBlock;
    return RunSteps(1, [&](int step) {
        if (step == 1) return ComputeHash(useAllPair ? 1 : 2, unpackDir, manifest, signature, fromSignatureFile);
        return Check_DSA(useAllPair ? 3 : 4, unpackDir, keyPath, keyPathGiven, signature, fromSignatureBlock);
    }, "The manifest's signature is checked; the files are checked once unpacked");
}
