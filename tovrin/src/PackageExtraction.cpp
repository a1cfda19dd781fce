// Package extraction and the file check against the manifest.
#include "PackageExtraction.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <qvarchive/vfs.h>
#include <qvlogging/LogStatement.h>
#include <qvlogging/Logger.h>
#include <qvtl/Handle.h>

#include "InstallThread.h"
#include "ManifestFile.h"

using QvLumoLogging::Error;
using QvLumoLogging::Information;
using QvLumoLogging::Warning;

namespace {

const size_t kCombinedSize = 1024;
const size_t kCopyPathSize = 520;
const size_t kTargetSize = 260;
const int32_t kBlockSize = 10240;
// The block in which the walks of an extraction with a check read members.
const size_t kWalkBlockSize = 1 << 20;
// What one write call takes of a member kept in memory.
const size_t kKeptWriteSize = 1 << 20;

const char* const kUnwantedFiles[] = {"thumbs.db", "desktop.ini"};
// Every file below this folder passes the file check (signature files of
// any signer); with /S the setup programs are still taken only from the
// manifest.
const char kMetaInfFolder[] = "META-INF/";
const char kManifestPath[] = "META-INF/MANIFEST.MF";
// The signature files and blocks, by pair (0 admin, 1 all), as WrittenPath
// gives their names.
const char* const kSignatureFilePaths[] = {"META-INF/ADMIN.SF", "META-INF/ALL.SF"};
const char* const kSignatureBlockPaths[] = {"META-INF/ADMIN.KXS", "META-INF/ALL.KXS"};

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// Upper case by the ANSI code page's multibyte rules (the same folding the
// manifest's names get).
std::string ToUpper(const std::string& text) {
    return ManifestNameKey(text);
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    return ToUpper(a) == ToUpper(b);
}

// The path components of a member name ('/' and '\' both separate).
std::vector<std::string> SplitComponents(const char* name) {
    std::vector<std::string> parts(1);
    for (const char* p = name; *p; ++p) {
        if (IsDBCSLeadByte(static_cast<unsigned char>(*p)) && p[1]) {
            parts.back() += *p++;
            parts.back() += *p;
        } else if (IsSeparator(*p)) {
            parts.emplace_back();
        } else {
            parts.back() += *p;
        }
    }
    return parts;
}

// The part of a path component that Windows matches against its device
// names: up to the first '.', without the blanks before it.
std::wstring DeviceStem(const std::wstring& component) {
    std::wstring stem = component.substr(0, component.find(L'.'));
    while (!stem.empty() && stem.back() == L' ') stem.pop_back();
    for (wchar_t& c : stem)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return stem;
}

bool IsDeviceStem(const std::wstring& stem) {
    static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$", L"CLOCK$"};
    for (const wchar_t* device : kDevices)
        if (stem == device) return true;
    if (stem.size() != 4 || (stem.compare(0, 3, L"COM") != 0 && stem.compare(0, 3, L"LPT") != 0)) return false;
    // COM0 to COM9 and LPT0 to LPT9, and with a superscript one, two or three.
    const wchar_t last = stem[3];
    return (last >= L'0' && last <= L'9') || last == L'\u00B9' || last == L'\u00B2' || last == L'\u00B3';
}

// The component read as text of the ANSI code page, and, where its bytes
// are UTF-8 (a ZIP may store names so), read as UTF-8 too.
std::vector<std::wstring> ComponentReadings(const std::string& component) {
    std::vector<std::wstring> readings;
    const int length = static_cast<int>(component.size());
    for (UINT codePage : {static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_UTF8)}) {
        const DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
        int n = MultiByteToWideChar(codePage, flags, component.data(), length, nullptr, 0);
        if (n <= 0) continue;
        std::wstring wide(static_cast<size_t>(n), L'\0');
        if (MultiByteToWideChar(codePage, flags, component.data(), length, &wide[0], n) == n)
            readings.push_back(wide);
    }
    return readings;
}

// A name that Windows opens as a device, not a file, whatever its
// extension: CON, PRN, AUX, NUL, CONIN$, CONOUT$, CLOCK$, COM0-COM9,
// LPT0-LPT9, COM and LPT with a superscript digit 1 to 3.
bool IsDeviceName(const std::string& component) {
    for (const std::wstring& reading : ComponentReadings(component))
        if (IsDeviceStem(DeviceStem(reading))) return true;
    return false;
}

// A component that Windows may take for the short (8.3) name of another
// file or folder: at most 8 characters, a '~', at most 3 after a dot.
bool IsShortNameForm(const std::string& component) {
    const size_t dot = component.find('.');
    const std::string base = component.substr(0, dot);
    return base.find('~') != std::string::npos && base.size() <= 8 &&
           (dot == std::string::npos || component.size() - dot - 1 <= 3);
}

// A member name that would leave the unpack folder or name something other
// than a plain file or folder, or that Windows would not take as written,
// is refused: a stream (':'), a device, a character that no file name may
// hold, a component ending in a dot or a blank (Windows drops them from the
// last component and keeps them in the others, so the file would not be the
// one the name says), and a component that may be another file's short
// name.
bool IsSafeMemberName(const char* name) {
    if (IsSeparator(name[0])) return false;
    for (const char* p = name; *p; ++p) {
        if (IsDBCSLeadByte(static_cast<unsigned char>(*p)) && p[1]) {
            ++p;  // a trail byte may take any value
        } else if (static_cast<unsigned char>(*p) < 0x20 || strchr(":*?\"<>|", *p)) {
            return false;
        }
    }
    for (const std::string& component : SplitComponents(name)) {
        if (component.empty()) continue;
        if (component.back() == '.' || component.back() == ' ') return false;
        if (IsDeviceName(component) || IsShortNameForm(component)) return false;
    }
    return true;
}

// The file a member name comes to on Windows, as one key: '\' read as '/',
// empty components dropped, the dots and blanks at the end of each
// component removed (Windows drops them), and letters folded as the file
// system folds them (the name read in the ANSI code page), else A to Z.
std::string MemberNameKey(const char* name) {
    std::string key;
    for (std::string component : SplitComponents(name)) {
        while (!component.empty() && (component.back() == '.' || component.back() == ' ')) component.pop_back();
        if (component.empty()) continue;
        if (!key.empty()) key += '/';
        key += component;
    }
    const int length = static_cast<int>(key.size());
    const int n = length ? MultiByteToWideChar(CP_ACP, 0, key.data(), length, nullptr, 0) : 0;
    if (n > 0) {
        std::wstring wide(static_cast<size_t>(n), L'\0');
        if (MultiByteToWideChar(CP_ACP, 0, key.data(), length, &wide[0], n) == n) {
            CharUpperBuffW(&wide[0], static_cast<DWORD>(n));
            const int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
            std::string folded(static_cast<size_t>(m > 0 ? m : 0), '\0');
            if (m > 0 && WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, &folded[0], m, nullptr, nullptr) == m)
                return folded;
        }
    }
    return ToUpper(key);
}

// Writes the whole block; a write that stops short is taken up again, so a
// full disk shows as the failure of the next write.
bool WriteAll(HANDLE hFile, const char* data, DWORD count) {
    while (count > 0) {
        DWORD dwWritten = 0;
        if (!WriteFile(hFile, data, count, &dwWritten, nullptr)) return false;
        if (dwWritten == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        data += dwWritten;
        count -= dwWritten;
    }
    return true;
}

bool IsLinkAttributes(DWORD dwAttributes) {
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A folder that exists as a real folder, not a link to one.
bool IsRealFolder(const std::string& path) {
    const DWORD dwAttributes = GetFileAttributesA(path.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !IsLinkAttributes(dwAttributes);
}

// Creates the member's folders below unpackDir one level at a time (the
// first levels of name, all of them with bAll, else all but the file name).
// A level that exists must be a real folder: nothing is created through a
// link.
bool CreateMemberFolders(const char* unpackDir, const char* name, bool bAll) {
    std::string path = unpackDir;
    if (!IsRealFolder(path)) {
        QV_LOG(Error, "UnpackPackage") << "The unpack folder [" << path << "] is a link or no folder";
        return false;
    }
    std::vector<std::string> parts = SplitComponents(name);
    if (!bAll) parts.pop_back();
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        path += "\\" + part;
        if (CreateDirectoryA(path.c_str(), nullptr)) continue;
        const DWORD dwError = GetLastError();
        if (dwError == ERROR_ALREADY_EXISTS && IsRealFolder(path)) continue;
        QV_LOG(Error, "UnpackPackage") << "Couldn't create folder [" << path << "], error " << dwError
                                       << (dwError == ERROR_ALREADY_EXISTS ? " (a link or a file)" : "");
        return false;
    }
    return true;
}

// An existing file that the extraction would write through: a link, or a
// file with more than one name (a hard link to a file elsewhere).
bool IsLinkedFile(const std::string& target) {
    const DWORD dwAttributes = GetFileAttributesA(target.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    if (IsLinkAttributes(dwAttributes)) return true;
    const qv::KernelHandle existing(CreateFileA(target.c_str(), FILE_READ_ATTRIBUTES,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info = {};
    if (existing.get() == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(existing.get(), &info)) return false;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || info.nNumberOfLinks > 1;
}

// What a block of a member's data handed on asks for next.
enum class BlockTaken { kMore, kEnough, kFailed };

// Reads the open member from its start in blocks of buffer's size, handing each
// block to take, until a short block ends the member or take has enough.
// Nothing beyond the member's listed size is handed on (the size it decodes
// to, or as recorded for one too large to decode whole while listing). False
// with the extraction's words for why in failure, or with failure empty when
// take failed (and said why itself).
bool ReadMemberBlocks(VfsHandle hMember, const std::string& name, uint32_t size, std::vector<char>& buffer,
                      const std::function<BlockTaken(const char*, uint32_t)>& take, std::string& failure) {
    failure.clear();
    if (!VfsSeek(hMember, 0, VFS_SEEK_SET)) {
        failure = "Couldn't seek in member [" + name + "], error " + std::to_string(VfsGetLastError());
        return false;
    }
    uint32_t total = 0;
    uint32_t count = 0;
    do {
        if (!VfsRead(hMember, buffer.data(), static_cast<int32_t>(buffer.size()), &count)) {
            failure = "Couldn't read member [" + name + "], error " + std::to_string(VfsGetLastError());
            return false;
        }
        if (count > size - total) {
            failure = "Member [" + name + "] gives more than its " + std::to_string(size) + " bytes";
            return false;
        }
        total += count;
        const BlockTaken next = take(buffer.data(), count);
        if (next == BlockTaken::kFailed) return false;
        if (next == BlockTaken::kEnough) return true;
    } while (count == buffer.size());
    if (total < size) {
        failure = "Member [" + name + "] gave " + std::to_string(total) + " of its " + std::to_string(size) + " bytes";
        return false;
    }
    return true;
}

std::string WrittenPath(const std::string& name);

// A member name the extraction may write below unpackDir (logged when
// not).
bool IsWritableMember(const VfsFindData& data, const char* unpackDir) {
    if (!IsSafeMemberName(data.name)) {
        QV_LOG(Error, "UnpackPackage") << "Refused member name [" << data.name << "]";
        return false;
    }
    if (std::string(unpackDir).size() + 1 + std::strlen(data.name) >= kTargetSize) {
        QV_LOG(Error, "UnpackPackage") << "Target path too long for member [" << data.name << "]";
        return false;
    }
    return true;
}

// Hands the whole member (index in the listing) to check block by block;
// nothing of it is written here. With bKeep its bytes are also kept in kept
// (reserved at the member's size), else dropped (the member is then decoded
// again to be written). Its verdict comes once every member has been read.
// False fails the extraction (a member that cannot be read, logged here).
bool CheckMember(size_t index, VfsHandle hMember, const VfsFindData& data, MemberCheck& check,
                 std::vector<char>& buffer, bool bKeep, std::vector<char>& kept) {
    check.Begin(index, WrittenPath(data.name));
    // Never more than the listed size is read.
    if (bKeep) kept.reserve(data.size);
    const auto take = [&](const char* block, uint32_t count) {
        if (bKeep) kept.insert(kept.end(), block, block + count);
        check.Add(index, block, count);
        return BlockTaken::kMore;
    };
    std::string failure;
    if (data.size == 0 || ReadMemberBlocks(hMember, data.name, data.size, buffer, take, failure)) {
        check.End(index);
        return true;
    }
    QV_LOG(Error, "UnpackPackage") << failure;
    return false;
}

// Writes one member below unpackDir: from kept when given (its bytes as the
// check read them), else read from hMember. False fails the extraction.
bool ExtractMember(VfsHandle hMember, const VfsFindData& data, const char* unpackDir, int* diskError,
                   std::vector<char>& buffer, const std::vector<char>* kept = nullptr) {
    if (!IsWritableMember(data, unpackDir)) return false;
    const std::string target = std::string(unpackDir) + "\\" + data.name;
    // A folder entry (also one that a name ending in a separator marks
    // without the folder attribute) creates its folders and nothing else.
    const size_t nameLength = std::strlen(data.name);
    if (data.isDirectory || (nameLength > 0 && IsSeparator(data.name[nameLength - 1])))
        return CreateMemberFolders(unpackDir, data.name, true);
    if (!CreateMemberFolders(unpackDir, data.name, false)) return false;

    // Never written through a link: an existing link or hard link of the
    // member's name is refused, and the file is opened as what it is.
    if (IsLinkedFile(target)) {
        QV_LOG(Error, "UnpackPackage") << "Error CreateFile " << target << " is a link";
        return false;
    }
    const qv::KernelHandle file(CreateFileA(target.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        // A file member whose file cannot be made fails the extraction,
        // whatever holds its name (a folder, a read-only file).
        DWORD dwError = GetLastError();
        if (dwError == ERROR_DISK_FULL) *diskError = ERROR_DISK_FULL;
        QV_LOG(Error, "UnpackPackage") << "Error CreateFile " << target << " Error code == " << dwError;
        return false;
    }
    BY_HANDLE_FILE_INFORMATION opened = {};
    if (GetFileInformationByHandle(file.get(), &opened) &&
        ((opened.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || opened.nNumberOfLinks > 1)) {
        QV_LOG(Error, "UnpackPackage") << "Error CreateFile " << target << " is a link";
        return false;
    }
    if (data.size == 0) return true;

    const auto write = [&](const char* block, uint32_t count) {
        if (WriteAll(file.get(), block, count)) return BlockTaken::kMore;
        DWORD dwError = GetLastError();
        if (dwError == ERROR_DISK_FULL) *diskError = ERROR_DISK_FULL;
        QV_LOG(Error, "UnpackPackage") << "Error WriteFile " << target << " Error code == " << dwError;
        return BlockTaken::kFailed;
    };
    // A member kept by the check is written from memory, in pieces of
    // kKeptWriteSize.
    if (kept) {
        for (size_t at = 0; at < kept->size(); at += kKeptWriteSize) {
            const size_t left = kept->size() - at;
            const uint32_t count = static_cast<uint32_t>(left < kKeptWriteSize ? left : kKeptWriteSize);
            if (write(kept->data() + at, count) == BlockTaken::kFailed) return false;
        }
        return true;
    }
    std::string failure;
    if (ReadMemberBlocks(hMember, data.name, data.size, buffer, write, failure)) return true;
    if (!failure.empty()) {
        QV_LOG(Error, "UnpackPackage") << failure;
    }
    return false;
}

bool IsFolderEntry(const ListedMember& member) {
    return member.isDirectory || (!member.name.empty() && IsSeparator(member.name.back()));
}

// Lists the whole package once. False when the listing cannot start or ends
// with an error other than the end of the list (the library refuses a
// damaged directory so). bLog: log why. visit, when given, is called with
// each member while the listing stands on it (the only time a ZIP member
// can be opened).
bool ListMembers(VfsHandle hArchive, std::vector<ListedMember>& members, bool bLog = true,
                 const std::function<void(const ListedMember&)>& visit = nullptr) {
    VfsFindHandle hFind = 0;
    VfsFindData data = {};
    if (!VfsFindFirst(&hFind, hArchive, &data)) {
        if (bLog) {
            QV_LOG(Error, "UnpackPackage") << "Couldn't list the package, error " << VfsGetLastError();
        }
        return false;
    }
    do {
        members.push_back(ListedMember{data.name, data.size, data.packedSize, data.isDirectory != 0});
        if (visit) visit(members.back());
    } while (VfsFindNext(hFind, &data));
    const uint32_t error = VfsGetLastError();
    VfsFindClose(hFind);
    if (error != VFS_E_NO_MORE_FILES) {
        if (bLog) {
            QV_LOG(Error, "UnpackPackage") << "Couldn't list the package, error " << error;
        }
        return false;
    }
    return true;
}

// The members of the listing, checked as a whole before anything is
// written: every name safe, no two names that come to one file, and packed
// data that fits in the package side by side (members whose data overlaps
// another's would not). False refuses the package; bLog: log why.
bool CheckListing(const std::vector<ListedMember>& members, uint64_t packageSize, const std::string& copyPath,
                  bool bLog = true) {
    // The package copy lies in the unpack folder beside the members.
    const size_t slash = copyPath.rfind('\\');
    const std::string copyName = copyPath.substr(slash + 1);
    const size_t unpackDirLength = slash;
    std::set<std::string> keys;
    const std::string copyKey = MemberNameKey(copyName.c_str());
    std::set<std::string> files = {copyKey};
    std::set<std::string> folders;
    uint64_t packed = 0;
    const auto refuse = [&](const ListedMember& member, const char* why) {
        if (bLog) {
            QV_LOG(Error, "UnpackPackage") << "Refused member name [" << member.name << "]" << why;
        }
        return false;
    };
    for (const ListedMember& member : members) {
        if (!IsSafeMemberName(member.name.c_str())) return refuse(member, "");
        if (unpackDirLength + 1 + member.name.size() >= kTargetSize) return refuse(member, ": the path is too long");
        const std::string key = MemberNameKey(member.name.c_str());
        if (!keys.insert(key).second) return refuse(member, ": another member comes to the same file");
        if (key == copyKey) return refuse(member, ": the package copy has that name");
        // Every folder on the way; a file may not have a folder's name.
        for (size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1))
            folders.insert(key.substr(0, at));
        (IsFolderEntry(member) ? folders : files).insert(key);
        packed += member.packedSize;
    }
    for (const ListedMember& member : members) {
        const std::string key = MemberNameKey(member.name.c_str());
        if (files.count(key) && folders.count(key))
            return refuse(member, ": a file and a folder come to the same name");
        // The copy is a file: no member may need its name as a folder.
        if (key.size() > copyKey.size() && key.compare(0, copyKey.size(), copyKey) == 0 &&
            key[copyKey.size()] == '/')
            return refuse(member, ": the package copy has that name");
    }
    if (packed > packageSize) {
        if (bLog) {
            QV_LOG(Error, "UnpackPackage") << "Refused package: its members' packed data (" << packed
                                           << " bytes) does not fit in its " << packageSize << " bytes side by side";
        }
        return false;
    }
    return true;
}

uint64_t FileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA attributes = {};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &attributes)) return 0;
    return (static_cast<uint64_t>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
}

// A folder of the walk must lead to a file that the manifest names (or lie
// in META-INF): an empty folder or one holding no listed file could take
// the place of a file that a setup program looks for.
bool FolderLeadsToListedFile(const std::string& path, const std::set<std::string>& names) {
    if (path + "/" == kMetaInfFolder || path.compare(0, sizeof kMetaInfFolder - 1, kMetaInfFolder) == 0) return true;
    const std::string prefix = path + "/";
    std::set<std::string>::const_iterator next = names.lower_bound(prefix);
    return next != names.end() && next->compare(0, prefix.size(), prefix) == 0;
}

bool VerifyFolder(const char* relativePath, const std::set<std::string>& names) {
    const std::string path = ToUpper(relativePath);
    if (FolderLeadsToListedFile(path, names)) return true;
    QV_LOG(Error, "VerifyFilesInDirectory") << "Folder [" << path << "] holds no file listed in the manifest";
    return false;
}

// Why a file passes the file check, or that it does not, in the check's
// order: named in the manifest, below META-INF, an allowed extra file, an
// unwanted file to delete, the package copy.
enum class FileRule { kListed, kMetaInf, kExtraFile, kUnwanted, kPackageCopy, kNotListed };

// path: the file's relative path in upper case; fileName: its own name.
// *unwanted receives the unwanted-file list's name for kUnwanted.
FileRule JudgeFile(const std::string& path, const std::string& fileName, const std::set<std::string>& names,
                   const char* packageCopyName, int allowExtraFiles, int wipeUnwantedFiles, const char** unwanted) {
    if (names.count(path)) return FileRule::kListed;
    if (path.compare(0, sizeof kMetaInfFolder - 1, kMetaInfFolder) == 0) return FileRule::kMetaInf;
    *unwanted = nullptr;
    if (wipeUnwantedFiles) {
        for (const char* candidate : kUnwantedFiles)
            if (!*unwanted && EqualsIgnoreCase(fileName, candidate)) *unwanted = candidate;
    }
    if (allowExtraFiles && EqualsIgnoreCase(path, "info.iad")) return FileRule::kExtraFile;
    if (*unwanted) return FileRule::kUnwanted;
    if (packageCopyName && EqualsIgnoreCase(path, packageCopyName)) return FileRule::kPackageCopy;
    return FileRule::kNotListed;
}

void LogNotListed(const char* function, const std::string& path) {
    QV_LOG(Error, function) << "File [" << path << "] is not listed in the manifest";
}

void LogNotListedBefore(const char* function, const std::string& path) {
    QV_LOG(Error, function) << "File [" << path << "] in not listed in the manifest";
}

// The check of one file of the walk; false fails the whole check.
bool VerifyFile(const char* root, const char* subPath, const char* fileName, const std::set<std::string>& names,
                const char* packageCopyName, int allowExtraFiles, int wipeUnwantedFiles) {
    const std::string relative = subPath ? std::string(subPath) + "/" + fileName : std::string(fileName);
    bool bConverted = true;
    const std::string path = ManifestNameKey(relative, &bConverted);
    if (!bConverted) {
        QV_LOG(Error, "VerifyFilesInDirectory") << "Failed to convert string '" << relative << "' to upper case";
    }
    QV_LOG(Information, "VerifyFilesInDirectory") << "Processing file: [" << path << "]";
    const char* unwanted = nullptr;
    const FileRule rule =
        JudgeFile(path, fileName, names, packageCopyName, allowExtraFiles, wipeUnwantedFiles, &unwanted);
    if (rule == FileRule::kListed) return true;
    LogNotListedBefore("VerifyFilesInDirectory", path);
    switch (rule) {
    case FileRule::kMetaInf:
        return true;
    case FileRule::kExtraFile:
        QV_LOG(Information, "VerifyFilesInDirectory")
            << "Discovered [" << path << "], and allowing it since ALLOW_EXTRA_FILES have been specified";
        return true;
    case FileRule::kUnwanted: {
        std::string target = std::string(root) + "\\" + (subPath ? std::string(subPath) + "\\" : std::string()) +
                             unwanted;
        for (char& c : target)
            if (c == '/') c = '\\';
        if (target.size() >= kTargetSize) {
            QV_LOG(Information, "VerifyFilesInDirectory")
                << "Failed to remove extra file [" << target << "] - Error code=[" << ERROR_FILENAME_EXCED_RANGE
                << "]";
            return false;
        }
        if (DeleteFileA(target.c_str())) {
            QV_LOG(Information, "VerifyFilesInDirectory") << "Removed extra file [" << target << "]";
            return true;
        }
        DWORD dwError = GetLastError();
        QV_LOG(Information, "VerifyFilesInDirectory")
            << "Failed to remove extra file [" << target << "] - Error code=[" << dwError << "]";
        return false;
    }
    case FileRule::kPackageCopy:
        QV_LOG(Information, "VerifyFilesInDirectory")
            << "Packet file [" << packageCopyName << "] has previously been moved to unpack dir, ignoring it";
        return true;
    default:
        LogNotListed("VerifyFilesInDirectory", path);
        return false;
    }
}

// The relative path, in upper case, of the file or folder that a member
// name comes to once written: its name as the file system keeps it (read
// back in the ANSI code page), the dots and blanks at the end of each
// component removed and empty components dropped, '/' between folders.
std::string WrittenPath(const std::string& name) {
    std::string kept = name;
    const int length = static_cast<int>(name.size());
    const int n = length ? MultiByteToWideChar(CP_ACP, 0, name.data(), length, nullptr, 0) : 0;
    if (n > 0) {
        std::wstring wide(static_cast<size_t>(n), L'\0');
        MultiByteToWideChar(CP_ACP, 0, name.data(), length, &wide[0], n);
        const int m = WideCharToMultiByte(CP_ACP, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
        if (m > 0) {
            kept.assign(static_cast<size_t>(m), '\0');
            WideCharToMultiByte(CP_ACP, 0, wide.data(), n, &kept[0], m, nullptr, nullptr);
        }
    }
    std::string path;
    for (std::string component : SplitComponents(kept.c_str())) {
        while (!component.empty() && (component.back() == '.' || component.back() == ' ')) component.pop_back();
        if (component.empty()) continue;
        if (!path.empty()) path += '/';
        path += component;
    }
    return ToUpper(path);
}

// Reads the member the listing stands on into file, in the blocks the
// extraction reads: whole when it holds at most limit bytes (a larger one is
// only marked too big), or, with bFirstBytes, its first limit bytes. A
// member that cannot be read so keeps the extraction's words for why. The
// listing gave the size as recorded; the open decodes the member and gives
// its size as the extraction's listing will (never smaller).
void ReadPackageFile(VfsHandle hArchive, const ListedMember& member, size_t limit, bool bFirstBytes,
                     PackageFile& file) {
    file = PackageFile();
    file.found = true;
    file.member = member.name;
    if (!bFirstBytes && member.size > limit) {
        file.tooBig = true;
        return;
    }
    VfsHandle hMember = 0;
    VfsOpenInfo info = {};
    if (!VfsOpenA(&hMember, hArchive, member.name.c_str(), 0, 0, 0, 0, 0, &info)) {
        file.failure = "Couldn't open member [" + member.name + "], error " + std::to_string(VfsGetLastError());
        return;
    }
    uint32_t size = member.size;
    if (!VfsGetSize(hMember, &size)) size = member.size;
    if (!bFirstBytes && size > limit) {
        VfsClose(hMember);
        file.tooBig = true;
        return;
    }
    std::vector<char> buffer(kBlockSize);
    // The first bytes are in the first block.
    static_assert(static_cast<size_t>(kBlockSize) > kMaxSignatureBlockSize, "a signature block's first bytes fit in one read");
    const auto keep = [&](const char* block, uint32_t count) {
        file.bytes.append(block, count);
        return bFirstBytes ? BlockTaken::kEnough : BlockTaken::kMore;
    };
    file.readable = ReadMemberBlocks(hMember, member.name, size, buffer, keep, file.failure);
    VfsClose(hMember);
    if (file.readable && file.bytes.size() > limit) file.bytes.resize(limit);
    if (!file.readable) file.bytes.clear();
}

// Reads the member the listing stands on when it is the manifest, a
// signature file or a signature block: each read as the checks after the
// extraction read that file.
void ReadMetaInfFile(VfsHandle hArchive, const ListedMember& member, PackageListing& listing) {
    if (IsFolderEntry(member)) return;
    const std::string path = WrittenPath(member.name);
    if (path == kManifestPath)
        ReadPackageFile(hArchive, member, kMaxManifestFileSize, false, listing.manifest);
    for (int pair = 0; pair < 2; ++pair) {
        if (path == kSignatureFilePaths[pair])
            ReadPackageFile(hArchive, member, kMaxManifestFileSize, false, listing.signatureFiles[pair]);
        if (path == kSignatureBlockPaths[pair])
            ReadPackageFile(hArchive, member, kMaxSignatureBlockSize, true, listing.signatureBlocks[pair]);
    }
}

// A file of the package that cannot be read fails the package as the
// extraction fails it there.
void LogUnreadable(const char* function, const PackageFile& file) {
    QV_LOG(Error, function) << file.failure;
    QV_LOG(Error, function) << "Couldn't unpack the package";
}

std::string CopyPath(const char* packagePath, const char* unpackDir) {
    const char* fileName = strrchr(packagePath, '\\');
    fileName = fileName ? fileName + 1 : packagePath;
    return std::string(unpackDir) + "\\" + fileName;
}

// The file check's verdict on the members of a listing, from the manifest
// member among them. 1 passes, 0 fails (with the file check's log lines),
// -1 when the manifest member cannot be read (with the extraction's lines).
int JudgeListing(const std::vector<ListedMember>& members, const PackageFile& manifestMember,
                 const char* packageCopyName, int allowExtraFiles, int wipeUnwantedFiles) {
    const char* const kFunction = "VerifyPackageListing";
    if (!manifestMember.found) {
        QV_LOG(Error, kFunction) << "Failed to open MANIFEST.MF";
        return 0;
    }
    if (manifestMember.tooBig) {
        QV_LOG(Error, kFunction) << "Failed to read a chunk from manifest file";
        return 0;
    }
    if (!manifestMember.readable) {
        LogUnreadable(kFunction, manifestMember);
        return -1;
    }
    ManifestFile manifest;
    std::string why;
    if (!ParseManifestText(manifestMember.bytes, manifest, &why)) {
        QV_LOG(Error, kFunction) << "Manifest file refused: it " << why;
        return 0;
    }
    std::set<std::string> names;
    for (const ManifestEntry& entry : manifest.entries) names.insert(ManifestNameKey(entry.name));

    for (const ListedMember& member : members) {
        const std::string path = WrittenPath(member.name);
        if (path.empty()) continue;  // names no file; the extraction judges it
        // Every folder on the way, and a folder member itself.
        const bool bFolder = IsFolderEntry(member);
        for (size_t slash = path.find('/'); ; slash = path.find('/', slash + 1)) {
            if (slash == std::string::npos && !bFolder) break;
            const std::string folder = path.substr(0, slash);
            if (!FolderLeadsToListedFile(folder, names)) {
                QV_LOG(Error, kFunction) << "Folder [" << folder << "] holds no file listed in the manifest";
                return 0;
            }
            if (slash == std::string::npos) break;
        }
        if (bFolder) continue;
        const size_t slash = path.rfind('/');
        const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
        const char* unwanted = nullptr;
        if (JudgeFile(path, fileName, names, packageCopyName, allowExtraFiles, wipeUnwantedFiles, &unwanted) ==
            FileRule::kNotListed) {
            LogNotListedBefore(kFunction, path);
            LogNotListed(kFunction, path);
            return 0;
        }
    }
    return 1;
}

// The walk's member is the one the listing gave at its place: same name,
// packed size and kind; its size the same or grown from the one recorded
// to the one it decodes to.
bool IsAsListed(const ListedMember& listed, const VfsFindData& data) {
    return listed.name == data.name && data.size >= listed.size && listed.packedSize == data.packedSize &&
           listed.isDirectory == (data.isDirectory != 0);
}

// What the check walk of an extraction with a check leaves for the writing
// walk, by the listing's index (each member's entries written by the one
// thread that read it).
struct CheckedMembers {
    std::vector<char> covered;              // a file member the check passed
    std::vector<uint32_t> size;             // a covered member's size as checked
    std::vector<char> kept;                 // its bytes are in bytes
    std::vector<std::vector<char>> bytes;   // kept members' bytes
};

// Which covered members the check walk keeps in memory, by their listed
// sizes (the walk keeps a member only if its checked size still fits):
// deflated ones first, as they cost most to decode again, then stored
// ones, each in archive order, while they fit in kKeptMembersSize.
std::vector<bool> PlanKeptMembers(const std::vector<ListedMember>& members, const MemberCheck& check) {
    std::vector<bool> plan(members.size(), false);
    uint64_t total = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < members.size(); ++i) {
            const ListedMember& m = members[i];
            if (plan[i] || IsFolderEntry(m) || (m.packedSize < m.size) != (pass == 0)) continue;
            if (m.size > kHeldMemberSize || total + m.size > kKeptMembersSize) continue;
            if (!check.Covers(WrittenPath(m.name))) continue;
            plan[i] = true;
            total += m.size;
        }
    }
    return plan;
}

// Archive handles of the check walk of an extraction with a check: member
// index is read through handle index % kWalkHandles, each handle on a
// thread of its own.
const size_t kWalkHandles = 3;

// Opens the package copy as the walks of an extraction with a check open
// it: sizes as recorded, so that a compressed member is decoded whole at its
// own open. The archive's decoding budget is spent by those opens alone;
// each of parts handles read side by side gets 1/parts of it.
bool OpenForWalk(const std::string& copyPath, size_t parts, VfsHandle& hArchive) {
    VfsOpenInfo info = {};
    hArchive = 0;
    if (VfsOpenA(&hArchive, 0, copyPath.c_str(), 0, 0, 0, VFS_OPEN_SIZES_AS_RECORDED, 0, &info) && info.isArchive &&
        info.typeId == VFS_TYPE_PKZIP &&
        (parts == 1 || VfsSetOption(hArchive, VFS_OPTION_BUDGET_PARTS, static_cast<uint32_t>(parts))))
        return true;
    if (hArchive) VfsClose(hArchive);
    hArchive = 0;
    return false;
}

bool IsFolderMember(const VfsFindData& data) {
    const size_t length = std::strlen(data.name);
    return data.isDirectory || (length > 0 && IsSeparator(data.name[length - 1]));
}

// Opens the file member the walk stands on and gives its size as its open
// decoded it; false, logged, when it cannot be opened. The member is read
// once from its start to its end: its decoded bytes are not cached.
bool OpenWalkMember(VfsHandle hArchive, VfsFindData& data, VfsHandle& hMember) {
    VfsOpenInfo memberInfo = {};
    hMember = 0;
    if (!VfsOpenA(&hMember, hArchive, data.name, 0, 0, 0, 0, 0, &memberInfo)) {
        QV_LOG(Error, "UnpackPackage") << "Couldn't open member [" << data.name << "], error " << VfsGetLastError();
        hMember = 0;
        return false;
    }
    VfsSetOption(hMember, VFS_OPTION_CACHE_OFF, 0);
    uint32_t size = data.size;
    if (VfsGetSize(hMember, &size) && size > data.size) data.size = size;
    return true;
}

// One handle of a walk: the package copy opened as OpenForWalk and listed
// again.
struct WalkHandle {
    VfsHandle archive = 0;
    VfsFindHandle find = 0;
    VfsFindData data = {};
    bool bMore = false;
    ~WalkHandle() {
        if (find) VfsFindClose(find);
        if (archive) VfsClose(archive);
    }
};

// One walk of an extraction with a check over the package copy, through
// the handles first to last - 1 of count (each opened as OpenForWalk with
// count parts), each listing the whole package in step: every member must
// be found by each as the listing gave it at its place. Each member whose
// handle (index % count) is among them is handed to step, in archive order, under a name the
// extraction may write: a file member opened through its handle (its size
// as its open decoded it), unless unopened marks it, and a folder member
// with the handle 0 (the library does not open folder members; they carry
// no data). A member's open decodes it whole and spends its handle's
// decoding budget: while that budget lasts, each member decodes alike
// whatever was opened before it; budgetSpent, when given, tells by handle
// whether it ran out in this walk. stop, when set by another walk, ends
// this one as failed. False when the package cannot be opened or listed, a
// member is not as listed, cannot be opened or is refused by step, or a
// listing ends other than after the last member.
bool WalkMembers(const std::string& copyPath, const std::vector<ListedMember>& members, const char* unpackDir,
                 size_t count, size_t first, size_t last,
                 const std::function<bool(size_t, VfsFindData&, VfsHandle)>& step,
                 const std::vector<char>* unopened = nullptr, std::vector<int>* budgetSpent = nullptr,
                 const std::atomic<bool>* stop = nullptr) {
    std::vector<WalkHandle> handles(count);
    bool bPassed = true;
    for (size_t h = first; h < last && bPassed; ++h) {
        WalkHandle& handle = handles[h];
        if (!OpenForWalk(copyPath, count, handle.archive)) {
            QV_LOG(Error, "UnpackPackage") << "Couldn't open the archive package again";
            return false;
        }
        handle.bMore = VfsFindFirst(&handle.find, handle.archive, &handle.data) != 0;
        if (!handle.bMore) {
            QV_LOG(Error, "UnpackPackage") << "Couldn't list the package again, error " << VfsGetLastError();
            handle.find = 0;
            return false;
        }
    }
    size_t index = 0;
    for (; bPassed && index < members.size(); ++index) {
        for (size_t h = first; h < last && bPassed; ++h) {
            const WalkHandle& handle = handles[h];
            if (!handle.bMore || !IsAsListed(members[index], handle.data)) {
                QV_LOG(Error, "UnpackPackage") << "Member [" << (handle.bMore ? handle.data.name : "")
                                               << "] was not listed so before";
                bPassed = false;
            }
        }
        const size_t mine = index % count;
        if (bPassed && mine >= first && mine < last) {
            WalkHandle& handle = handles[mine];
            VfsHandle hMember = 0;
            const bool bOpen = !IsFolderMember(handle.data) && !(unopened && (*unopened)[index]);
            bPassed = !(stop && *stop) && IsWritableMember(handle.data, unpackDir) &&
                      (!bOpen || OpenWalkMember(handle.archive, handle.data, hMember)) &&
                      step(index, handle.data, hMember);
            if (hMember) VfsClose(hMember);
        }
        for (size_t h = first; h < last && bPassed; ++h) {
            WalkHandle& handle = handles[h];
            handle.bMore = VfsFindNext(handle.find, &handle.data) != 0;
            if (!handle.bMore && VfsGetLastError() != VFS_E_NO_MORE_FILES) bPassed = false;
        }
    }
    for (size_t h = first; h < last; ++h) {
        WalkHandle& handle = handles[h];
        if (handle.bMore) bPassed = false;
        if (budgetSpent && !VfsDecodeBudgetSpent(handle.archive, &(*budgetSpent)[h])) (*budgetSpent)[h] = 1;
    }
    return bPassed && index == members.size();
}

// The check walk's step: reads a file member whole, writing nothing; a
// covered one is handed to the check (its bytes kept in memory as planned
// while they fit in keptTotal's room), the others only read, so that a
// member that cannot be read or decoded fails the package before anything
// is written. Notes in checked each file member's size as read. With
// bJudge (a walk through one handle) the verdicts come as soon as they can.
// False refuses the package (check.Refused()) or fails the extraction.
bool CheckWalkStep(size_t index, const VfsFindData& data, VfsHandle hMember, MemberCheck& check,
                   const std::vector<bool>& keep, CheckedMembers& checked, std::atomic<uint64_t>& keptTotal,
                   bool bJudge, std::vector<char>& buffer) {
    if (!hMember) return true;
    checked.size[index] = data.size;
    if (check.Covers(WrittenPath(data.name))) {
        bool bKeep = keep[index] && data.size <= kHeldMemberSize;
        // Room for it among the kept members, taken before it is read.
        uint64_t total = keptTotal.load();
        for (;;) {
            if (!bKeep || total + data.size > kKeptMembersSize) {
                bKeep = false;
                break;
            }
            if (keptTotal.compare_exchange_weak(total, total + data.size)) break;
        }
        checked.covered[index] = true;
        checked.kept[index] = bKeep;
        if (!CheckMember(index, hMember, data, check, buffer, bKeep, checked.bytes[index])) return false;
        // The verdicts that can come by now: a member that does not match
        // ends the walk.
        if (!bJudge || check.Judge()) return true;
        QV_LOG(Error, "UnpackPackage") << "Nothing is written: the members up to [" << data.name
                                       << "] do not all match the manifest";
        return false;
    }
    if (data.size == 0) return true;
    // Read to its end and dropped: it is decoded again to be written.
    std::string failure;
    const auto drop = [](const char*, uint32_t) { return BlockTaken::kMore; };
    if (ReadMemberBlocks(hMember, data.name, data.size, buffer, drop, failure)) return true;
    QV_LOG(Error, "UnpackPackage") << failure;
    return false;
}

// The write walk's step, once every member has been read whole and every
// covered one has passed: writes the member, a kept one from memory, the
// others decoded again; a member that decodes to another size than the one
// it was checked at fails the extraction.
bool WriteWalkStep(size_t index, VfsFindData& data, VfsHandle hMember, const CheckedMembers& checked,
                   const char* unpackDir, int* diskError, std::vector<char>& buffer) {
    if (IsFolderMember(data)) return ExtractMember(0, data, unpackDir, diskError, buffer);
    // A kept member left unopened is written from memory at its checked size.
    if (!hMember) data.size = checked.size[index];
    if (data.size != checked.size[index]) {
        QV_LOG(Error, "UnpackPackage") << "Member [" << data.name << "] decodes to " << data.size
                                       << " bytes, checked at " << checked.size[index];
        return false;
    }
    return ExtractMember(hMember, data, unpackDir, diskError, buffer,
                         checked.kept[index] ? &checked.bytes[index] : nullptr);
}

// The check walk: reads every member whole and hands every covered one to
// the check, writing nothing, on count threads (member index through handle
// index % count, each handle with 1/count of the decoding budget).
// budgetSpent tells whether any handle ran out of its part. False fails
// the extraction.
bool CheckWalk(const std::string& copyPath, const std::vector<ListedMember>& members, MemberCheck& check,
               const char* unpackDir, size_t count, CheckedMembers& checked, bool& budgetSpent) {
    checked = CheckedMembers();
    checked.covered.assign(members.size(), 0);
    checked.size.assign(members.size(), 0);
    checked.kept.assign(members.size(), 0);
    checked.bytes.resize(members.size());
    const std::vector<bool> keep = PlanKeptMembers(members, check);
    std::atomic<uint64_t> keptTotal(0);
    std::atomic<bool> stop(false);
    std::vector<int> spent(count, 1);
    const auto walk = [&](size_t h) {
        std::vector<char> buffer(kWalkBlockSize);
        const auto checkStep = [&](size_t index, VfsFindData& data, VfsHandle hMember) {
            return CheckWalkStep(index, data, hMember, check, keep, checked, keptTotal, count == 1, buffer);
        };
        if (!WalkMembers(copyPath, members, unpackDir, count, h, h + 1, checkStep, nullptr, &spent, &stop))
            stop = true;
    };
    std::vector<std::thread> threads;
    for (size_t h = 1; h < count; ++h) threads.emplace_back(walk, h);
    walk(0);
    for (std::thread& thread : threads) thread.join();
    budgetSpent = false;
    for (int each : spent) budgetSpent = budgetSpent || each != 0;
    return !stop;
}

// An extraction with a check: a check walk reads every member whole and
// hands every covered one to the check, writing nothing, on kWalkHandles
// threads; once every member has been read, every covered one has passed
// and the names no member came to are checked, a write walk writes every
// member in archive order through one handle. While no handle of the check
// walk ran out of its part of the decoding budget, the whole budget of one
// handle was never reached, so no open was cut short by it: one handle
// reading the members in turn reads each of them the same way. Else, and
// when the walk failed, the check walk is made again through one handle,
// as the write walk reads, the verdicts coming as soon as they can.
// False refuses the package (check.Refused()) or fails the extraction; only
// a failure to write may come after something was written.
bool CheckAndWriteMembers(const std::string& copyPath, const std::vector<ListedMember>& members,
                          MemberCheck& check, const char* unpackDir, int* diskError) {
    CheckedMembers checked;
    bool bBudgetSpent = false;
    // A walk side by side that failed (or ran out of a part of the budget,
    // which may also have failed it) is made again through one handle: the
    // first fault in archive order is the one that fails the package.
    bool bPassed = CheckWalk(copyPath, members, check, unpackDir, kWalkHandles, checked, bBudgetSpent);
    if (!bPassed || bBudgetSpent) {
        QV_LOG(Information, "UnpackPackage") << "Every member is read again, in turn";
        check.Restart();
        bPassed = CheckWalk(copyPath, members, check, unpackDir, 1, checked, bBudgetSpent);
    }
    if (!bPassed) return false;
    if (!check.CheckUnmatched()) {
        QV_LOG(Error, "UnpackPackage") << "Nothing is written: the members do not all match the manifest";
        return false;
    }
    QV_LOG(Information, "UnpackPackage") << "Every member is read and checked; writing them";
    if (g_pfnInstallStepProbe) g_pfnInstallStepProbe("write members");
    // While the budget did not run out in the check walk, no open was cut
    // short by what was opened before it: the write walk may then leave kept
    // members unopened (each other member still decodes as it was checked,
    // with at least the budget it had then). Else it opens every member, as
    // the check walk did.
    std::vector<char> unopened(members.size(), 0);
    for (size_t i = 0; i < members.size(); ++i) unopened[i] = checked.kept[i] && !bBudgetSpent;
    std::vector<char> buffer(kWalkBlockSize);
    const auto writeStep = [&](size_t index, VfsFindData& data, VfsHandle hMember) {
        return WriteWalkStep(index, data, hMember, checked, unpackDir, diskError, buffer);
    };
    return WalkMembers(copyPath, members, unpackDir, 1, 0, 1, writeStep, &unopened);
}

}  // namespace

int InitArchiveLibrary() {
    return VfsInitialize(0xFFFFFFFE);
}

int ListPackage(const char* packagePath, const char* unpackDir, bool readMetaInf, PackageListing& listing) {
    listing = PackageListing();
    const std::string copyPath = CopyPath(packagePath, unpackDir);
    VfsHandle hArchive = 0;
    VfsOpenInfo info = {};
    // Sizes as recorded: the listing decodes nothing, only the members read
    // here are decoded (at their open).
    if (copyPath.size() >= kCopyPathSize ||
        !VfsOpenA(&hArchive, 0, copyPath.c_str(), 0, 0, 0, VFS_OPEN_SIZES_AS_RECORDED, 0, &info))
        return 0;
    const auto readMetaInfFile = [&](const ListedMember& member) {
        if (readMetaInf) ReadMetaInfFile(hArchive, member, listing);
    };
    const bool bListed = info.isArchive && info.typeId == VFS_TYPE_PKZIP &&
                         ListMembers(hArchive, listing.members, false, readMetaInfFile) &&
                         CheckListing(listing.members, FileSize(copyPath), copyPath, false);
    VfsClose(hArchive);
    if (!bListed) listing = PackageListing();
    return bListed ? 1 : 0;
}

int UnpackPackage(const char* packagePath, const char* unpackDir, int* diskError, const PackageListing* listing,
                  MemberCheck* check) {
    QV_LOG(Information, "UnpackPackage") << "UnpackPackage()";
    *diskError = 0;
    const std::string copyPath = CopyPath(packagePath, unpackDir);
    if (!listing) check = nullptr;

    bool bUnpacked = false;
    VfsHandle hArchive = 0;
    VfsFindHandle hFind = 0;
    VfsOpenInfo info = {};
    // A listing made only to be checked decodes nothing (sizes as
    // recorded); the extraction's own walk decodes each member whole before
    // it is read; the walks of an extraction with a check open the package
    // themselves.
    if (copyPath.size() >= kCopyPathSize ||
        !VfsOpenA(&hArchive, 0, copyPath.c_str(), 0, 0, 0, listing ? 0 : VFS_OPEN_SIZES_AS_RECORDED, 0, &info)) {
        hArchive = 0;
        QV_LOG(Error, "UnpackPackage") << "Couldn't open the archive package";
    } else if (!info.isArchive || info.typeId != VFS_TYPE_PKZIP) {
        QV_LOG(Error, "UnpackPackage") << "Type of the package is not a ZIP archive";
    } else if (check) {
        // Every member read whole and every covered one checked, writing
        // nothing; then, once every covered member has passed and the names
        // no member came to are checked, every member written.
        VfsClose(hArchive);
        hArchive = 0;
        bUnpacked = CheckAndWriteMembers(copyPath, listing->members, *check, unpackDir, diskError);
    } else {
        // The whole listing first, unless the caller's checks made it: a
        // listing that ends in an error or members that cannot all be what
        // they claim refuse the package before anything is written. Then the
        // extraction's own listing, on the package opened again (a ZIP
        // listing walks the central directory once per opening), which must
        // give the same members: same names, packed sizes and kinds, in the
        // same order and number; a size may only have grown from the one
        // recorded to the one the member decodes to.
        PackageListing own;
        bool bFailed = false;
        if (!listing) {
            bFailed = !ListMembers(hArchive, own.members) || !CheckListing(own.members, FileSize(copyPath), copyPath);
            listing = &own;
            if (!bFailed) {
                VfsClose(hArchive);
                hArchive = 0;
                info = VfsOpenInfo();
                if (!VfsOpenA(&hArchive, 0, copyPath.c_str(), 0, 0, 0, 0, 0, &info)) hArchive = 0;
                if (!hArchive || !info.isArchive || info.typeId != VFS_TYPE_PKZIP) {
                    QV_LOG(Error, "UnpackPackage") << "Couldn't open the archive package again";
                    bFailed = true;
                }
            }
        }
        const std::vector<ListedMember>& members = listing->members;

        VfsFindData data = {};
        std::vector<char> buffer(kBlockSize);
        bool bMore = false;
        if (!bFailed) {
            bMore = VfsFindFirst(&hFind, hArchive, &data) != 0;
            if (!bMore) {
                QV_LOG(Error, "UnpackPackage") << "Couldn't list the package again, error " << VfsGetLastError();
                hFind = 0;
                bFailed = true;
            }
        }
        size_t index = 0;
        while (bMore && !bFailed) {
            if (index >= members.size() || !IsAsListed(members[index], data)) {
                QV_LOG(Error, "UnpackPackage") << "Member [" << data.name << "] was not listed so before";
                bFailed = true;
                break;
            }
            ++index;
            VfsHandle hMember = 0;
            VfsOpenInfo memberInfo = {};
            // The library does not open folder members; they carry no data.
            if (IsFolderMember(data)) {
                bFailed = !ExtractMember(0, data, unpackDir, diskError, buffer);
                if (!bFailed) bMore = VfsFindNext(hFind, &data) != 0;
                continue;
            }
            if (!VfsOpenA(&hMember, hArchive, data.name, 0, 0, 0, 0, 0, &memberInfo)) {
                QV_LOG(Error, "UnpackPackage") << "Couldn't open member [" << data.name << "], error "
                                               << VfsGetLastError();
                bFailed = true;
                break;
            }
            bFailed = !ExtractMember(hMember, data, unpackDir, diskError, buffer);
            VfsClose(hMember);
            if (!bFailed) bMore = VfsFindNext(hFind, &data) != 0;
        }
        bUnpacked = !bFailed && VfsGetLastError() == VFS_E_NO_MORE_FILES && index == members.size();
    }
    if (hFind) VfsFindClose(hFind);
    if (hArchive) VfsClose(hArchive);
    VfsFinalize();
    if (bUnpacked) {
        QV_LOG(Information, "UnpackPackage") << "The package is unpacked";
        return 1;
    }
    if (check && check->Refused()) {
        QV_LOG(Error, "UnpackPackage") << "The package is refused: it does not match its manifest";
        return 0;
    }
    QV_LOG(Error, "UnpackPackage") << "Couldn't unpack the package";
    return 0;
}

int VerifyPackageListing(const PackageListing& listing, const char* packageCopyName, int allowExtraFiles,
                         int wipeUnwantedFiles) {
    QV_LOG(Information, "VerifyPackageListing") << "VerifyPackageListing()";
    const int verdict = JudgeListing(listing.members, listing.manifest, packageCopyName, allowExtraFiles,
                                     wipeUnwantedFiles);
    if (verdict == 0) {
        QV_LOG(Warning, "VerifyPackageListing") << "Files NOT verfied according to manifest file!";
    } else if (verdict > 0) {
        QV_LOG(Information, "VerifyPackageListing") << "Every member of the package passes the file check";
    }
    return verdict;
}

int CheckPackageFilesReadable(const PackageListing& listing) {
    for (const PackageFile* file : {&listing.manifest, &listing.signatureFiles[0], &listing.signatureFiles[1],
                                    &listing.signatureBlocks[0], &listing.signatureBlocks[1]}) {
        if (file->found && !file->tooBig && !file->readable) {
            LogUnreadable("VerifyPackageListing", *file);
            return -1;
        }
    }
    return 1;
}

int CreateDirectoryTree(const char* path) {
    if (CreateDirectoryA(path, nullptr)) return 1;
    DWORD dwError = GetLastError();
    if (dwError == ERROR_ALREADY_EXISTS) return 1;
    if (dwError != ERROR_PATH_NOT_FOUND) return 0;

    char szParent[kTargetSize];
    size_t length = strlen(path);
    if (length >= sizeof szParent) return 0;
    memcpy(szParent, path, length + 1);
    while (length > 0) {
        char c = szParent[--length];
        szParent[length] = '\0';
        if (IsSeparator(c)) {
            if (!CreateDirectoryTree(szParent)) return 0;
            return CreateDirectoryA(path, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
        }
    }
    return 0;
}

size_t CombinePath(const char* dir, const char* name, char* out) {
    if (!dir && !name) {
        QV_LOG(Error, "CombinePath") << "Directory not specified";
        return 0;
    }
    if (!out) {
        QV_LOG(Error, "CombinePath") << "Output directory-buffer not specified";
        return 0;
    }
    const std::string d = dir ? dir : "";
    const std::string n = name ? name : "";
    const bool bSeparator = !d.empty() && !IsSeparator(d.back());
    const size_t length = d.size() + n.size() + (bSeparator ? 1 : 0);
    if (length > kCombinedSize - 1) {
        QV_LOG(Error, "CombinePath") << "Buffer is not big enough to store output directory";
        return 0;
    }
    const std::string result = bSeparator ? d + "/" + n : d + n;
    memcpy(out, result.c_str(), length + 1);
    return length;
}

int VerifyFilesInManifest(const char* unpackDir, const char* packageCopyName, int allowExtraFiles,
                          int wipeUnwantedFiles) {
    QV_LOG(Information, "VerifyFilesInManifest") << "VerifyFilesInManifest()";
    if (!unpackDir) {
        QV_LOG(Error, "VerifyFilesInManifest") << "Directory not specified";
        return 0;
    }
    char szManifest[kCombinedSize];
    if (!CombinePath(unpackDir, "META-INF/MANIFEST.MF", szManifest)) {
        QV_LOG(Error, "VerifyFilesInManifest") << "Failed to combine path to MANIFEST.MF";
        return 0;
    }
    QV_LOG(Information, "VerifyFilesInManifest") << "Opening manifest file [" << szManifest << "]";
    // The names come from the same reading of the manifest that the
    // signature check uses, so every name let pass here has its digest
    // verified there.
    std::string text, why;
    if (!ReadManifestFile(szManifest, text, &why)) {
        QV_LOG(Error, "VerifyFilesInManifest")
            << (why == "cannot be opened" ? "Failed to open MANIFEST.MF" : "Failed to read a chunk from manifest file");
        return 0;
    }
    ManifestFile manifest;
    if (!ParseManifestText(text, manifest, &why)) {
        QV_LOG(Error, "VerifyFilesInManifest") << "Manifest file refused: it " << why;
        return 0;
    }
    std::set<std::string> names;
    for (const ManifestEntry& entry : manifest.entries) {
        bool bConverted = true;
        std::string name = ManifestNameKey(entry.name, &bConverted);
        if (!bConverted) {
            QV_LOG(Error, "VerifyFilesInManifest") << "Failed to convert string '" << entry.name << "' to upper case";
        }
        QV_LOG(Information, "VerifyFilesInManifest") << "Manifest file entry: [" << name << "]";
        names.insert(name);
    }
    RememberCheckedManifest(unpackDir, text);

    if (VerifyFilesInDirectory(unpackDir, nullptr, names, packageCopyName, allowExtraFiles, wipeUnwantedFiles)) {
        QV_LOG(Information, "VerifyFilesInManifest") << "Files verfied according to manifest file";
        return 1;
    }
    QV_LOG(Warning, "VerifyFilesInManifest") << "Files NOT verfied according to manifest file!";
    return 0;
}

int VerifyFilesInDirectory(const char* root, const char* subPath, const std::set<std::string>& names,
                           const char* packageCopyName, int allowExtraFiles, int wipeUnwantedFiles) {
    if (!root) return 0;
    char szSearch[kCombinedSize];
    if (!CombinePath(root, subPath, szSearch) || !CombinePath(szSearch, "*.*", szSearch)) {
        QV_LOG(Error, "VerifyFilesInDirectory") << "Failed to combine path";
        return 0;
    }
    WIN32_FIND_DATAA found;
    HANDLE hFind = FindFirstFileA(szSearch, &found);
    if (hFind == INVALID_HANDLE_VALUE) {
        QV_LOG(Error, "VerifyFilesInDirectory") << "Failed to find first file";
        return 0;
    }
    int nPassed = 1;
    do {
        if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0) continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            char szSub[kCombinedSize];
            if (!CombinePath(subPath, found.cFileName, szSub)) {
                QV_LOG(Error, "VerifyFilesInDirectory") << "Failed to combine path";
                nPassed = 0;
            } else if (!VerifyFolder(szSub, names)) {
                nPassed = 0;
            } else {
                nPassed = VerifyFilesInDirectory(root, szSub, names, packageCopyName, allowExtraFiles,
                                                 wipeUnwantedFiles);
            }
        } else {
            nPassed = VerifyFile(root, subPath, found.cFileName, names, packageCopyName, allowExtraFiles,
                                 wipeUnwantedFiles)
                          ? 1
                          : 0;
        }
    } while (nPassed && FindNextFileA(hFind, &found));
    if (nPassed) {
        DWORD dwError = GetLastError();
        if (dwError != ERROR_NO_MORE_FILES) {
            QV_LOG(Error, "VerifyFilesInDirectory") << "FindNextFile error. Error [" << dwError << "]";
            nPassed = 0;
        }
    }
    FindClose(hFind);
    return nPassed;
}
