#include <qvlogging/FileContext.h>
#include <qvlogging/Logger.h>

#include <sddl.h>
#include <ntsecapi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cwchar>
#include <vector>

namespace QvLumoLogging {

const wchar_t* const kSettingsKey = L"SOFTWARE\\Quovex\\LUMO\\Logging";

namespace {

const wchar_t* const kShellFoldersKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
const wchar_t* const kFolderAcl = L"D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GRGX;;;AU)";
const wchar_t* const kPrivateAcl = L"D:(A;;GA;;;SY)(A;;GA;;;BA)";
const wchar_t* const kMutexAcl = L"D:(A;;GA;;;SY)(A;;GA;;;BA)";
const DWORD kUnset = 0xFFFFFFFF;

bool isDefaultNamespace(const std::wstring& ns) {
    return ns.empty() || ns == L"default" || ns == L"tq_default" || ns == L"wmk_default";
}

// Queries one DWORD value; false when the key or value is missing or of another type.
bool queryDword(const std::wstring& key, const wchar_t* name, DWORD& value) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                      &handle) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, data = 0, size = sizeof data;
    const LONG rc = RegQueryValueExW(handle, name, nullptr, &type,
                                     reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(handle);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data)
        return false;
    value = data;
    return true;
}

std::wstring expand(const wchar_t* text) {
    wchar_t buffer[MAX_PATH * 2];
    const DWORD n = ExpandEnvironmentStringsW(text, buffer, MAX_PATH * 2);
    if (n == 0 || n > MAX_PATH * 2)
        return std::wstring();
    std::wstring result(buffer);
    // An undefined variable is left as it was: that is no folder.
    return result == text ? std::wstring() : result;
}

// Creates a named object or opens the one that exists; an existing one that
// an account the writer does not trust made first is closed: its maker could
// hold it, or reach what it guards.
template <class Create, class Open, class Trusted>
HANDLE trustedObject(Create create, Open open, Trusted trusted) {
    HANDLE object = create();
    bool existed = object && GetLastError() == ERROR_ALREADY_EXISTS;
    if (!object && GetLastError() == ERROR_ACCESS_DENIED) {
        object = open();
        existed = true;
    }
    if (object && existed && !trusted(FileSystem::objectOwner(object))) {
        CloseHandle(object);
        object = nullptr;
    }
    return object;
}

// Security attributes from an SDDL string; null (default security) for none.
std::unique_ptr<SecurityAttributes> attributesFor(const std::wstring& sddl) {
    return std::unique_ptr<SecurityAttributes>(sddl.empty() ? nullptr : new SecurityAttributes(sddl.c_str()));
}

SECURITY_ATTRIBUTES* raw(const std::unique_ptr<SecurityAttributes>& security) {
    return security ? security->get() : nullptr;
}

// The text of a lock file that sends the writers to the log's own mutex name.
const char kOwnNameText[] = "00000000000000000000000000000000";

// The text of a lock file: 32 hex digits, read from its start; empty when it
// holds anything else (a file cut short, or damaged).
std::string lockText(const FileSystem::FileHandle& file) {
    char text[33] = {};
    DWORD read = 0;
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) ||
        !ReadFile(file.get(), text, 33, &read, nullptr) || read != 32)
        return std::string();
    for (int i = 0; i < 32; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return std::string();
    return std::string(text, 32);
}

// The text a writer puts in a new lock file: the log's own name when its
// mutex is one the writers can trust, else 128 random bits as the private
// part of a name nobody else knows; empty when no random bits can be had.
std::string newLockText(bool ownNameUsable) {
    if (ownNameUsable)
        return kOwnNameText;
    unsigned char random[16];
    if (!RtlGenRandom(random, sizeof random))
        return std::string();
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", random[i]);
    std::string result(text, 32);
    // The one text that names the log's own mutex is never a private part.
    return result == kOwnNameText ? std::string() : result;
}

// Writes the text over the whole file and flushes it: the writer holds the
// file alone meanwhile, and the text is on the disk before any other writer
// can read it. A text cut short by a crash reads as damaged.
// The Windows error when the text could not be written whole (0 when it was,
// or when there was no text to write).
DWORD writeLockText(const FileSystem::FileHandle& file, const std::string& text) {
    LARGE_INTEGER start{};
    DWORD written = 0;
    if (text.empty())
        return 0;
    if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) ||
        !WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size() || !SetEndOfFile(file.get()))
        return GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
    FlushFileBuffers(file.get());
    return 0;
}

// Whether an opened lock file is a file of its own: no folder, no link, and
// no second name (a hard link to the log, say, whose lines its text would
// overwrite).
bool ownFile(const FileSystem::FileHandle& file) {
    BY_HANDLE_FILE_INFORMATION info{};
    return file && GetFileInformationByHandle(file.get(), &info) && info.nNumberOfLinks <= 1 &&
           !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

FileSystem::FileHandle openLockFile(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                                    SECURITY_ATTRIBUTES* security = nullptr) {
    return FileSystem::FileHandle(CreateFileW(path.c_str(), access, share, security, disposition,
                                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

class TokenHandle {
public:
    TokenHandle() {
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &handle_))
            handle_ = nullptr;
    }
    ~TokenHandle() {
        if (handle_)
            CloseHandle(handle_);
    }
    TokenHandle(const TokenHandle&) = delete;
    TokenHandle& operator=(const TokenHandle&) = delete;

    // The token information of one class; empty on failure.
    std::vector<unsigned char> query(TOKEN_INFORMATION_CLASS what) const {
        std::vector<unsigned char> data;
        if (!handle_)
            return data;
        DWORD size = 0;
        GetTokenInformation(handle_, what, nullptr, 0, &size);
        if (size == 0)
            return data;
        data.resize(size);
        if (!GetTokenInformation(handle_, what, data.data(), size, &size))
            data.clear();
        return data;
    }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace

ProcessToken::~ProcessToken() = default;

bool ProcessToken::isAdministrator() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators))
        return false;
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, administrators, &member))
        member = FALSE;
    FreeSid(administrators);
    return member != FALSE;
}

bool ProcessToken::isLowIntegrity() {
    const std::vector<unsigned char> data = TokenHandle().query(TokenIntegrityLevel);
    if (data.empty())
        return false;
    PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(data.data())->Label.Sid;
    if (!IsValidSid(sid) || *GetSidSubAuthorityCount(sid) == 0)
        return false;
    return *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1) ==
           SECURITY_MANDATORY_LOW_RID;
}

std::wstring ProcessToken::userSid() {
    const std::vector<unsigned char> data = TokenHandle().query(TokenUser);
    if (data.empty())
        return std::wstring();
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(data.data())->User.Sid,
                                &text))
        return std::wstring();
    std::wstring result(text);
    LocalFree(text);
    return result;
}

SecurityAttributes::SecurityAttributes(const wchar_t* sddl) {
    attributes_ = static_cast<SECURITY_ATTRIBUTES*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(SECURITY_ATTRIBUTES)));
    if (!attributes_)
        throw std::bad_alloc();
    attributes_->nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes_->bInheritHandle = FALSE;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                             nullptr))
        attributes_->lpSecurityDescriptor = descriptor;
}

SecurityAttributes::~SecurityAttributes() {
    if (attributes_->lpSecurityDescriptor)
        LocalFree(attributes_->lpSecurityDescriptor);
    HeapFree(GetProcessHeap(), 0, attributes_);
}

DWORD readDwordSetting(const wchar_t* name, const std::wstring& component,
                       const std::wstring& fileName, DWORD defaultValue) {
    const std::wstring key = kSettingsKey;
    DWORD value = 0;
    if (queryDword(key + L"\\" + component + L"\\" + fileName, name, value) && value != kUnset)
        return value;
    if (queryDword(key + L"\\" + component, name, value) && value != kUnset)
        return value;
    if (queryDword(key, name, value))
        return value;
    return defaultValue;
}

std::wstring readRegistryText(HKEY hive, const wchar_t* key, const wchar_t* value, REGSAM view) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(hive, key, 0, KEY_QUERY_VALUE | view, &handle) != ERROR_SUCCESS)
        return std::wstring();
    std::wstring text;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(handle, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(handle, value, nullptr, &type,
                             reinterpret_cast<BYTE*>(buffer.data()), &size) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ)) {
            text.assign(buffer.data(), size / sizeof(wchar_t));
            if (!text.empty() && text.back() == L'\0')
                text.pop_back();
        }
    }
    RegCloseKey(handle);
    return text;
}

std::uint32_t kilobytesToBytes(DWORD kilobytes) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(kilobytes) * 1024u;
    return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(bytes);
}

// --- FileContextBase -------------------------------------------------------

FileContextBase::FileContextBase(FileSystem::Path* pathOps, std::wstring ns,
                                 std::wstring component, std::wstring fileName,
                                 std::uint32_t flags, ProcessToken* token)
    : path_(pathOps),
      namespace_(std::move(ns)),
      component_(std::move(component)),
      fileName_(std::move(fileName)),
      flags_(flags),
      token_(token ? token : new ProcessToken()) {}

FileContextBase::~FileContextBase() = default;

bool FileContextBase::initialize() {
    if (initialised_)
        return false;
    int kind = 1;
    if (token_->isAdministrator()) {
        isAdministrator_ = true;
        security_.reset(new SecurityAttributes((flags_ & 32) ? kPrivateAcl : kFolderAcl));
        kind = 0;
    } else if (token_->isLowIntegrity()) {
        isLowIntegrity_ = true;
        kind = 2;
    }
    initialised_ = true;
    return buildPath(rootFolder(kind), isAdministrator_);
}

std::wstring FileContextBase::rootFolder(int kind) {
    std::wstring root;
    switch (kind) {
    case 0:
        root = readRegistryText(HKEY_LOCAL_MACHINE, kSettingsKey, L"RootPath", KEY_WOW64_32KEY);
        if (root.empty())
            root = readRegistryText(HKEY_LOCAL_MACHINE, kShellFoldersKey, L"Common AppData", 0);
        if (root.empty())
            root = expand(L"%ProgramData%");
        break;
    case 1:
        root = readRegistryText(HKEY_CURRENT_USER, kSettingsKey, L"RootPath", KEY_WOW64_32KEY);
        if (root.empty())
            root = readRegistryText(HKEY_CURRENT_USER, kShellFoldersKey, L"Local AppData", 0);
        if (root.empty())
            root = expand(L"%LOCALAPPDATA%");
        break;
    default:
        root = readRegistryText(HKEY_CURRENT_USER, kShellFoldersKey,
                                L"{A520A1A4-1780-4FF6-BD18-167343C5AF16}", 0);
        break;
    }
    return root;
}

bool FileContextBase::buildPath(const std::wstring& root, bool isAdministrator) {
    // Without a root the folders would land at the top of the current drive.
    if (root.empty()) {
        logFilePath_.clear();
        return false;
    }
    std::wstring dir = root + L"\\Quovex";
    if (isDefaultNamespace(namespace_))
        dir += L"\\Log\\" + component_;
    else
        dir += L"\\NS\\" + namespace_ + L"\\Log\\" + component_;
    if (!path_->createDirectories(dir, root.size() + 1, security_ ? security_->get() : nullptr) ||
        (isAdministrator && !ownedByTrustedAccounts(dir, root.size() + 1))) {
        logFilePath_.clear();
        return false;
    }
    logFilePath_ = dir + L"\\" + fileName_;
    // The root may be named in another form than the system's own; the check
    // of each opened file looks only at the part below it.
    root_ = root;
    realRoot_ = path_->realPath(root);
    if (isAdministrator && (flags_ & 8))
        logFilePath_ += L"." + token_->userSid();
    // A file name given in its short (8.3) form opens the current file of its
    // long one: the long name is taken, so that the lock file and the older
    // generations are those of every other writer of that file.
    const std::wstring listed = path_->listedName(numberedPath(0));
    const std::wstring leaf = logFilePath_.substr(dir.size() + 1) + L".log";
    if (listed.size() > 4 &&
        CompareStringOrdinal(listed.c_str(), static_cast<int>(listed.size()), leaf.c_str(),
                             static_cast<int>(leaf.size()), TRUE) != CSTR_EQUAL &&
        CompareStringOrdinal(listed.c_str() + listed.size() - 4, 4, L".log", 4, TRUE) == CSTR_EQUAL)
        logFilePath_ = dir + L"\\" + listed.substr(0, listed.size() - 4);
    return true;
}

bool FileContextBase::ownedByTrustedAccounts(const std::wstring& dir, std::size_t start) {
    // Someone else's folder could hold links or files of their choosing: an
    // elevated writer logs nothing rather than write through it.
    for (std::size_t end = start; end <= dir.size(); ++end) {
        if (end < dir.size() && dir[end] != L'\\' && dir[end] != L'/')
            continue;
        if (!isTrustedOwner(path_->owner(dir.substr(0, end))))
            return false;
    }
    return true;
}

std::wstring FileContextBase::numberedPath(int k) const {
    if (k == 0)
        return logFilePath_ + L".log";
    return logFilePath_ + L"." + std::to_wstring(k) + L".log";
}

bool FileContextBase::setAside(const std::wstring& path) {
    // A file deleted while another process holds it open keeps its name until
    // the last handle closes; under a name of its own it frees the old one at
    // once. A name still taken by an earlier such file is skipped.
    const DWORD tick = GetTickCount();
    for (DWORD i = 0; i < 16; ++i) {
        const std::wstring aside = path + L"__delete_" + std::to_wstring(tick + i);
        if (path_->fileExists(aside))
            continue;
        if (!path_->move(path, aside))
            return false;
        // A read-only file would otherwise wait for the restart under that name.
        path_->makeWritable(aside);
        path_->remove(aside);
        return true;
    }
    return false;
}

void FileContextBase::discard(const std::wstring& path) {
    if (!setAside(path))
        path_->remove(path);
}

void FileContextBase::sweepSetAside(int count) {
    // "<file>.log__delete_<tick>", "<file>.<k>.log__delete_<tick>": nothing else
    // of the folder (other logs' generations, their lock files) is touched.
    const std::size_t slash = logFilePath_.find_last_of(L"\\/");
    const std::wstring name = logFilePath_.substr(slash + 1);
    for (const std::wstring& found : path_->filesLike(logFilePath_ + L"*.log__delete_*")) {
        const std::wstring leaf = found.substr(found.find_last_of(L"\\/") + 1);
        bool ours = false;
        for (int k = 0; k <= count && !ours; ++k) {
            const std::wstring prefix = name + (k ? L"." + std::to_wstring(k) : L"") + L".log__delete_";
            ours = leaf.size() > prefix.size() &&
                   CompareStringOrdinal(leaf.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                                        static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL &&
                   leaf.find_first_not_of(L"0123456789", prefix.size()) == std::wstring::npos;
        }
        if (!ours)
            continue;
        // A link is deleted as itself; only a file loses its read-only attribute.
        if (!(GetFileAttributesW(found.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT))
            path_->makeWritable(found);
        path_->remove(found);
    }
}

bool FileContextBase::shift(const std::wstring& from, const std::wstring& to) {
    // A process that holds either file without sharing its deletion (a log
    // viewer) blocks the rename; the bytes move then, and the names stay.
    return path_->move(from, to) ||
           path_->moveContent(from, to, security_ ? security_->get() : nullptr);
}

FileSystem::FileHandle FileContextBase::pinSoon(const std::wstring& path) {
    // A reader that opens and closes the file again and again leaves it free
    // now and then: quick tries catch such a moment.
    FileSystem::FileHandle pinned = path_->pin(path);
    for (int tries = 1; !pinned && tries < kPinTries; ++tries) {
        SwitchToThread();
        pinned = path_->pin(path);
    }
    return pinned;
}

bool FileContextBase::makeRoom(int k, int count) {
    const std::wstring path = numberedPath(k);
    if (!path_->taken(path))
        return true;
    if (!path_->fileExists(path))
        return false;  // a folder stays where it is
    // Held from here on, it cannot be pinned by another process meanwhile;
    // a generation held beyond moving and writing keeps its name and lines.
    const FileSystem::FileHandle pinned = pinSoon(path);
    if (!pinned)
        return false;
    if (k < count && makeRoom(k + 1, count) && shift(path, numberedPath(k + 1)))
        return true;
    // The oldest goes, and so does a generation whose older neighbour stays:
    // its lines have no place left in the order. Set aside, else emptied.
    return setAside(path) || path_->truncate(path);
}

bool FileContextBase::rotate(int count) {
    // What a writer that died in an earlier rotation set aside goes now.
    sweepSetAside(count);
    // Nothing moves unless the current file can follow: held from here on,
    // it cannot be pinned by another process meanwhile. A current file that
    // can be neither written nor moved (a reader that shares nothing more)
    // leaves the older generations as they are.
    const FileSystem::FileHandle current = pinSoon(numberedPath(0));
    if (!current)
        return false;
    // The current file becomes the previous generation; past a folder at a
    // generation's name, the next name.
    int target = 1;
    while (target <= count && path_->taken(numberedPath(target)) && !path_->fileExists(numberedPath(target)))
        ++target;
    if (target > count)
        return false;
    // A first generation that is only the beginning of the current file is
    // a copy of it cut short (its writer died): the current file replaces it.
    // Otherwise the generations move up first, oldest first; when the
    // previous one is held beyond moving, nothing moves and the current file
    // waits, so that the generations stay in their order.
    if (!(target == 1 && path_->isBeginningOf(numberedPath(1), numberedPath(0))) &&
        !makeRoom(target, count))
        return false;
    return shift(numberedPath(0), numberedPath(target));
}

bool FileContextBase::isTrustedOwner(const std::wstring& owner) {
    const std::wstring self = token_->userSid();
    return owner == L"S-1-5-18" || owner == L"S-1-5-32-544" || (!self.empty() && owner == self);
}

std::wstring FileContextBase::objectSecurity() const {
    // The owner is named: the default owner of a token may be a group that
    // no other writer of the log trusts.
    if (isAdministrator_)
        return std::wstring(L"O:BA") + kMutexAcl;
    const std::wstring self = token_->userSid();
    return self.empty() ? std::wstring() : L"O:" + self;
}

// --- FileContext -----------------------------------------------------------

FileContext::FileContext(FileSystem::Path* pathOps, std::wstring ns, std::wstring component,
                         std::wstring fileName, int level, std::uint32_t flags,
                         ProcessToken* token)
    : FileContextBase(pathOps, std::move(ns), std::move(component), std::move(fileName), flags,
                      token),
      defaultLevel_(level),
      file_(path_->newFile()) {}

FileContext::~FileContext() {
    // Lines still held get one more wait for the mutex before the log ends.
    finish();
    if (rotations_)
        UnmapViewOfFile(const_cast<LONG*>(rotations_));
    if (rotationSection_)
        CloseHandle(rotationSection_);
    if (mutex_)
        CloseHandle(mutex_);
    file_.reset();
}

bool FileContext::reload() {
    maximumSize_ = kilobytesToBytes(readDwordSetting(L"LogMaxSizeKB", component_, fileName_, 50));
    if (!initialize())
        return false;
    file_->setRoot(root_, realRoot_);
    file_->setFolder(logFilePath_.substr(0, logFilePath_.find_last_of(L"\\/")));
    resolved_ = resolvedPath();
    if (flags_ & 1) {
        mutex_ = CreateMutexW(nullptr, FALSE, nullptr);
        return true;
    }
    // A name that another account took first is not used: its maker could
    // hold it and stall or silence every writer. The choice between the
    // log's own name and a private one is written in a lock file beside the
    // log, which every writer follows and holds open.
    takeLock(kLockTries);
    return true;
}

int FileContext::logLevel() {
    return static_cast<int>(readDwordSetting(L"LogLevel", component_, fileName_,
                                             static_cast<DWORD>(defaultLevel_)));
}

bool FileContext::debugOutput() {
    return readDwordSetting(L"DebugOutputLogging", component_, fileName_, 0) != 0;
}

void FileContext::takeLock(int tries) {
    lockTried_ = GetTickCount();
    if (chooseLock(tries))
        openRotationCount();
}

void FileContext::openRotationCount() {
    if (rotations_)
        UnmapViewOfFile(const_cast<LONG*>(rotations_));
    if (rotationSection_)
        CloseHandle(rotationSection_);
    rotations_ = nullptr;
    // Writers of other processes tell their rotations through a shared count;
    // without it (no section) each line checks the file.
    rotationSection_ = lockName_.empty() ? nullptr : createRotationSection(lockName_ + L"|rotations");
    if (rotationSection_) {
        rotations_ = static_cast<volatile LONG*>(
            MapViewOfFile(rotationSection_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(LONG)));
        if (!rotations_) {
            CloseHandle(rotationSection_);
            rotationSection_ = nullptr;
        }
    }
}

std::string FileContext::finish() {
    if (!held_.empty()) {
        if (lockFile(kEndWait)) {
            writeHeld();
            ReleaseMutex(mutex_);
        } else {
            droppedWithoutLock_ += static_cast<long>(held_.size());
            untold_ += static_cast<long>(held_.size());
            held_.clear();
            heldBytes_ = 0;
        }
    }
    std::string notice;
    notice.swap(notice_);
    if (untold_ > 0)
        notice = "Lines dropped: " + std::to_string(untold_) + " (the mutex " + wideToUtf8(lockName_) +
                 " was not had in time before the log ended)";
    untold_ = 0;
    return notice;
}

void FileContext::writeLast(const std::string& line) {
    const DWORD free = mutex_ ? WaitForSingleObject(mutex_, 0) : WAIT_FAILED;
    if (free == WAIT_OBJECT_0 || free == WAIT_ABANDONED) {
        append(line);
        ReleaseMutex(mutex_);
        return;
    }
    if (logFilePath_.empty())
        return;
    // Without the mutex nothing is rotated or moved: one append, never past a
    // link, a second name or a file of UTF-16 text.
    const FileSystem::FileHandle end(CreateFileW(
        numberedPath(0).c_str(), FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, raw(security_), OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    unsigned char head[2] = {0, 0};
    DWORD done = 0;
    if (!ownFile(end) || (ReadFile(end.get(), head, 2, &done, nullptr) && done == 2 && head[0] == 0xFF && head[1] == 0xFE))
        return;
    WriteFile(end.get(), line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
}

bool FileContext::lockFile(DWORD wait) {
    // A lock file that another process holds beyond reading kept the set-up
    // from its lock: tried again once a second, so the log goes on after it.
    if (!mutex_ && !logFilePath_.empty() && !(flags_ & 1) && GetTickCount() - lockTried_ >= 1000)
        takeLock(1);
    if (!mutex_)
        return false;
    const DWORD result = WaitForSingleObject(mutex_, wait);
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED)
        return false;
    if (lockBypassed_)
        followLockFile();
    return true;
}

std::string FileContext::takeNotice() {
    // Said once a line has reached the file, so that a full disk does not swallow it.
    std::string notice;
    if (lineWritten_)
        notice.swap(notice_);
    return notice;
}

std::wstring FileContext::resolvedPath() const {
    const std::size_t slash = logFilePath_.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return logFilePath_;
    std::wstring folder = path_->realPath(logFilePath_.substr(0, slash));
    if (folder.empty())
        return logFilePath_;
    // A folder the system names outside the root's own path (a drive letter
    // made for a folder below the root after some writers started) is named
    // as below the root, each level as the folder above lists it: every
    // writer gives the same, whenever it started.
    const std::wstring realRoot = path_->realPath(root_);
    const std::wstring root = FileSystem::fullPath(root_), asked = FileSystem::fullPath(logFilePath_.substr(0, slash));
    auto below = [](const std::wstring& path, const std::wstring& top) {
        return path.size() > top.size() && (path[top.size()] == L'\\' || top.back() == L'\\') &&
               CompareStringOrdinal(path.c_str(), static_cast<int>(top.size()), top.c_str(),
                                    static_cast<int>(top.size()), TRUE) == CSTR_EQUAL;
    };
    if (!realRoot.empty() && !below(folder, realRoot) && below(asked, root)) {
        std::wstring anchored = realRoot;
        while (!anchored.empty() && anchored.back() == L'\\')
            anchored.pop_back();
        std::size_t at = root.size();
        while (at < asked.size()) {
            while (at < asked.size() && asked[at] == L'\\')
                ++at;
            const std::size_t end = std::min(asked.find(L'\\', at), asked.size());
            if (end == at)
                break;
            const std::wstring listed = path_->listedName(anchored + L"\\" + asked.substr(at, end - at));
            anchored += L"\\" + (listed.empty() ? asked.substr(at, end - at) : listed);
            at = end;
        }
        folder = anchored;
    }
    std::wstring name = logFilePath_.substr(slash + 1);
    // Letter case as on the disk: that of whatever stands at the lock file's
    // name (a link to nothing or a loop too, as the folder lists it), else
    // that of the current file.
    const std::wstring lock = path_->realPath(lockFilePath());
    const std::size_t leaf = lock.find_last_of(L'\\');
    if (leaf != std::wstring::npos && lock.size() == leaf + 1 + name.size() + 5)
        return folder + L"\\" + lock.substr(leaf + 1, name.size());
    for (const wchar_t* extension : {L".lock", L".log"}) {
        const std::wstring listed = path_->listedName(logFilePath_ + extension);
        if (listed.size() == name.size() + std::wcslen(extension))
            return folder + L"\\" + listed.substr(0, name.size());
    }
    // A folder held without sharing cannot be listed; the current file in it
    // can still be opened, and its final path has the case of its entry.
    const std::wstring current = path_->realPath(numberedPath(0));
    const std::size_t cut = current.find_last_of(L'\\');
    if (cut != std::wstring::npos && current.size() == cut + 1 + name.size() + 4 &&
        CompareStringOrdinal(current.c_str() + cut + 1, static_cast<int>(name.size()), name.c_str(),
                             static_cast<int>(name.size()), TRUE) == CSTR_EQUAL)
        return folder + L"\\" + current.substr(cut + 1, name.size());
    return folder + L"\\" + name;
}

void FileContext::followLockFile() {
    const std::wstring file = lockFilePath();
    FileSystem::FileHandle held = openLockFile(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (!held && GetLastError() == ERROR_FILE_NOT_FOUND) {
        // Made anew for the mutex held now, the log's own.
        const std::unique_ptr<SecurityAttributes> security = attributesFor(
            isAdministrator_ ? std::wstring(L"O:BAD:P") + (kMutexAcl + 2) : objectSecurity());
        const FileSystem::FileHandle fresh =
            openLockFile(file, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, raw(security));
        if (fresh)
            writeLockText(fresh, kOwnNameText);
        return;  // held from the next line on
    }
    if (!ownFile(held))
        return;
    const std::string text = lockText(held);
    if (text.empty()) {
        // Damaged: written anew when no other writer holds it.
        held.reset();
        const FileSystem::FileHandle alone = openLockFile(file, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
        if (ownFile(alone) && lockText(alone).empty())
            writeLockText(alone, kOwnNameText);
        return;
    }
    resolved_ = resolvedPath();
    std::wstring name = mutexName(isLowIntegrity_);
    if (text != kOwnNameText)
        name += L"|" + std::wstring(text.begin(), text.end());
    if (name != lockName_) {
        // The mutex the file names is taken before the one held is given
        // back: no line of another writer slips in between.
        const HANDLE next = openTrustedMutex(name);
        const DWORD wait = next ? WaitForSingleObject(next, 500) : WAIT_FAILED;
        if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
            if (next)
                CloseHandle(next);
            return;
        }
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
        mutex_ = next;
        lockName_ = name;
        openRotationCount();
        // Lines of the other mutex's writers may have gone by: the file is opened anew.
        file_->close();
    }
    lockFile_ = std::move(held);
    lockBypassed_ = false;
}

void FileContext::write(const std::string& line) {
    // A line that waited its time for the mutex in vain is kept and goes
    // before the next line that gets it: a writer that holds the mutex long
    // (a rotation moving bytes, a busy machine) costs time, not lines.
    if (!lockFile()) {
        hold(line);
        return;
    }
    writeHeld();
    append(line);
    ReleaseMutex(mutex_);
}

void FileContext::hold(const std::string& line) {
    if (heldBytes_ + line.size() > kHeldBytes) {
        ++droppedWithoutLock_;
        ++untold_;
        return;
    }
    held_.push_back(line);
    heldBytes_ += line.size();
}

void FileContext::append(const std::string& line) {
    // Each line goes through the size test: the file ends at most one line past its limit.
    lineWritten_ = false;
    if (ensureOpen()) {
        file_->write(line.data(), static_cast<std::uint32_t>(line.size()));
        lineWritten_ = file_->lastWriteWhole();
    } else {
        ++droppedWithoutFile_;
    }
}

void FileContext::writeHeld() {
    std::vector<std::string> held;
    held.swap(held_);
    heldBytes_ = 0;
    for (const std::string& line : held)
        append(line);
    if (untold_ > 0 && notice_.empty()) {
        notice_ = "Lines dropped: " + std::to_string(untold_) + " (the mutex " + wideToUtf8(lockName_) +
                  " was not had in time while " + std::to_string(kHeldBytes) + " bytes of lines waited for it)";
        untold_ = 0;
    }
}

void FileContext::leaveAfterFault() {
    // A thread that does not own the mutex gets ERROR_NOT_OWNER.
    for (int n = 0; mutex_ && n < 64 && ReleaseMutex(mutex_); ++n) {
    }
}

void FileContext::flush() {
    if (!lockFile())
        return;
    writeHeld();
    file_->flush();
    ReleaseMutex(mutex_);
}

bool FileContext::openCurrent() {
    if (rotations_)
        rotationsAtOpen_ = *rotations_;
    return file_->open(numberedPath(0), security_ ? security_->get() : nullptr);
}

bool FileContext::rotatedSinceOpen() {
    if (rotations_)
        return *rotations_ != rotationsAtOpen_;
    return !file_->isFileAt(numberedPath(0));
}

HANDLE FileContext::openTrustedMutex(const std::wstring& name) {
    const std::unique_ptr<SecurityAttributes> security = attributesFor(objectSecurity());
    return trustedObject(
        [&] { return CreateMutexW(raw(security), FALSE, name.c_str()); },
        [&] { return OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL, FALSE, name.c_str()); },
        [this](const std::wstring& owner) { return isTrustedOwner(owner); });
}

bool FileContext::chooseLock(int tries) {
    // Readable by the writers' accounts only, in a folder that only they can
    // write to: nobody else learns a private name, so nobody else makes it first.
    const std::unique_ptr<SecurityAttributes> security = attributesFor(
        isAdministrator_ ? std::wstring(L"O:BAD:P") + (kMutexAcl + 2) : objectSecurity());
    const std::wstring file = lockFilePath();
    auto ownNameUsable = [&] {
        const HANDLE own = openTrustedMutex(mutexName(isLowIntegrity_));
        if (own)
            CloseHandle(own);
        return own != nullptr;
    };
    auto use = [&](const std::wstring& name, FileSystem::FileHandle& held) {
        mutex_ = openTrustedMutex(name);
        if (!mutex_)
            return false;
        lockName_ = name;
        lockFile_ = std::move(held);
        return true;
    };
    // Why the file at the lock file's name cannot serve; empty while it may.
    std::wstring obstacle;
    DWORD openError = 0;
    for (int attempt = 0; attempt < tries && obstacle.empty(); ++attempt) {
        if (attempt > 0)
            Sleep(attempt < 10 ? 1 : 10);
        openError = 0;
        // Held open, shared for reading only, the file can be neither deleted
        // nor changed while a writer that follows it lives.
        FileSystem::FileHandle held = openLockFile(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
        if (!held) {
            const DWORD error = GetLastError();
            const DWORD attributes = GetFileAttributesW(file.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                obstacle = L"a folder has its name";
            else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
                obstacle = L"a link has its name";
            else if (error == ERROR_FILE_NOT_FOUND || attributes == INVALID_FILE_ATTRIBUTES) {
                // The first writer writes the choice alone, whole and flushed,
                // before any other can read it; others retry meanwhile.
                resolved_ = resolvedPath();
                const FileSystem::FileHandle fresh =
                    openLockFile(file, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, raw(security));
                if (fresh) {
                    // A full disk leaves the new file empty: then it cannot serve.
                    if (const DWORD failed = writeLockText(fresh, newLockText(ownNameUsable())))
                        obstacle = L"it could not be written, error " + std::to_wstring(failed);
                } else if ((GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) &&
                         GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES)
                    obstacle = L"a link to nothing has its name";
            } else {
                // Held by another process beyond reading, or refused to us:
                // a writer making the file lets go at once, others may not.
                openError = error;
            }
            continue;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileInformationByHandle(held.get(), &info) &&
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
            obstacle = L"a link has its name";
            continue;
        }
        // Another file's second name: its bytes are no lock text, and are never written over.
        if (!ownFile(held)) {
            obstacle = L"a file with another name has its name";
            continue;
        }
        // Every spelling of the log's path meets at this file: the mutex's
        // name follows the file's own path.
        resolved_ = resolvedPath();
        const std::wstring canonical = mutexName(isLowIntegrity_);
        const std::string text = lockText(held);
        if (!text.empty()) {
            std::wstring name = canonical;
            if (text != kOwnNameText)
                name += L"|" + std::wstring(text.begin(), text.end());
            if (use(name, held))
                return true;
        }
        // A damaged file, or one whose mutex another account made first, is
        // written anew once no other writer holds it.
        held.reset();
        const FileSystem::FileHandle alone = openLockFile(file, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
        if (ownFile(alone)) {
            const DWORD failed = lockText(alone) == text ? writeLockText(alone, newLockText(ownNameUsable())) : 0;
            if (failed)
                obstacle = L"it could not be written, error " + std::to_wstring(failed);
            continue;
        }
        // Other writers hold a damaged file: all of them take the log's own
        // name, until the last has gone and the file can be written anew.
        if (text.empty()) {
            held = openLockFile(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
            if (held && lockText(held).empty() && use(canonical, held))
                return true;
        }
    }
    if (obstacle.empty() && openError == 0)
        return false;
    if (obstacle.empty())
        obstacle = L"it could not be opened, error " + std::to_wstring(openError);
    // Nothing that stands at the name holds a writer of the log (a writer
    // holds a real lock file, and then it opens for reading): every writer
    // that finds it so takes the log's own mutex, until the file serves again.
    // The current file is made first when missing: its name, as the first
    // writer spelled it, gives the letter case of the mutex's name to all.
    const FileSystem::FileHandle current(CreateFileW(
        numberedPath(0).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        raw(security_), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    resolved_ = resolvedPath();
    FileSystem::FileHandle none;
    lockBypassed_ = true;
    if (use(mutexName(isLowIntegrity_), none)) {
        notice_ = wideToUtf8(L"The lock file " + file + L" is not used (" + obstacle +
                             L"): the writers of this log take the mutex " + lockName_);
        return true;
    }
    // The log's own name was made first by an account not trusted: the
    // writers that find it so meet at a second name, else each writer
    // serialises its own threads only. The log goes on either way.
    const std::wstring second = mutexName(isLowIntegrity_) + L"|without lock file";
    if (use(second, none)) {
        notice_ = wideToUtf8(L"The lock file " + file + L" is not used (" + obstacle + L") and the mutex " +
                             mutexName(isLowIntegrity_) + L" was made by another account: the writers of this log take the mutex " +
                             lockName_);
        return true;
    }
    mutex_ = CreateMutexW(nullptr, FALSE, nullptr);
    if (!mutex_)
        return false;
    lockName_.clear();
    notice_ = wideToUtf8(L"The lock file " + file + L" is not used (" + obstacle + L") and the mutexes " +
                         mutexName(isLowIntegrity_) + L" and " + second +
                         L" were made by another account: this writer locks out only its own threads");
    return true;
}

bool FileContext::pausing() {
    if (rotationPause_ <= 0)
        return false;
    --rotationPause_;
    return true;
}

HANDLE FileContext::createRotationSection(const std::wstring& name) {
    // Made with the mutex's security, so that whoever can take the mutex can
    // open it, and whoever made it first controls the count: only the
    // writer's own account, the system and the administrators are believed.
    const std::unique_ptr<SecurityAttributes> security = attributesFor(objectSecurity());
    return trustedObject(
        [&] {
            return CreateFileMappingW(INVALID_HANDLE_VALUE, raw(security), PAGE_READWRITE, 0, sizeof(LONG),
                                      name.c_str());
        },
        [&] { return OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE, name.c_str()); },
        [this](const std::wstring& owner) { return isTrustedOwner(owner); });
}

bool FileContext::ensureOpen() {
    // While a rotation that failed pauses, a full current file takes the
    // lines at its end: they are not lost, and no line pays for the retry.
    if (file_->isOpen()) {
        // Another process may have rotated the file away since the last line
        // (its size limit can be smaller than ours): then the handle is stale.
        if (!rotatedSinceOpen() && (file_->seekEnd() < maximumSize_ || pausing()))
            return true;
        file_->close();
    }
    if (logFilePath_.empty())
        return false;
    // Set-aside files of a writer that died in a rotation go at the next start.
    if (!swept_) {
        swept_ = true;
        sweepSetAside(2);
    }
    if (openCurrent() && file_->isPlainText() &&
        (file_->seekEnd() < maximumSize_ || pausing()))
        return true;
    file_->close();
    // A current file that cannot be opened, or is not plain text, waits too.
    if (pausing())
        return false;
    const bool rotated = rotate(2);
    // Every writer that holds the old file open reopens before its next line;
    // a rotation that could not run is tried again only after a pause.
    if (rotated && rotations_)
        InterlockedIncrement(rotations_);
    if (!rotated)
        rotationPause_ = kRotationPause;
    const bool opened = openCurrent();
    file_->seekEnd();
    // When the rotation could not run, the line goes to the end of the
    // current file, unless that one is not plain text.
    if (opened && !rotated && !file_->isPlainText()) {
        file_->close();
        return false;
    }
    return opened;
}

void FileContext::removeFile(const std::wstring& path) {
    discard(path);
}

std::wstring FileContext::rotationCountName(bool isLowIntegrity) const {
    // '|' never stands in a file path, so no mutex of another log has this name.
    return mutexName(isLowIntegrity) + L"|rotations";
}

std::wstring FileContext::mutexName(bool isLowIntegrity) const {
    std::wstring name = isLowIntegrity ? L"Local\\QvLumoLogging_" : L"Global\\QvLumoLogging_";
    // The path as the system resolves it: writers that spell it otherwise
    // (letter case, "/" for "\\", a trailing dot) share the mutex.
    for (wchar_t c : resolved_.empty() ? logFilePath_ : resolved_)
        name += c == L'\\' ? L'_' : c;
    return name;
}

}  // namespace QvLumoLogging
