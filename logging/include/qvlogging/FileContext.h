// One log file: where it lies, its folders and access lists, rotation, the
// cross-process mutex around every write, and the logging settings.
#pragma once

#include <qvlogging/FileSystem.h>

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QvLumoLogging {

// Registry key of the logging settings (HKLM / HKCU, 32-bit view).
extern const wchar_t* const kSettingsKey;

// The process token as the file context sees it. Tests replace it to reach
// the ordinary-user and low-integrity branches.
class ProcessToken {
public:
    virtual ~ProcessToken();
    // Member of the built-in Administrators group, enabled for the calling thread.
    virtual bool isAdministrator();
    // Token integrity level exactly low (0x1000).
    virtual bool isLowIntegrity();
    // The token user's SID in string form; empty when it cannot be read.
    virtual std::wstring userSid();
};

// A SECURITY_ATTRIBUTES record on the process heap with its descriptor made
// from an SDDL string (null descriptor = default security).
class SecurityAttributes {
public:
    explicit SecurityAttributes(const wchar_t* sddl);
    ~SecurityAttributes();
    SecurityAttributes(const SecurityAttributes&) = delete;
    SecurityAttributes& operator=(const SecurityAttributes&) = delete;
    SECURITY_ATTRIBUTES* get() const { return attributes_; }

private:
    SECURITY_ATTRIBUTES* attributes_ = nullptr;
};

// A DWORD setting: {component}\{file} subkey, then {component}, then the key
// itself, then the default. 0xFFFFFFFF in a subkey counts as not set.
DWORD readDwordSetting(const wchar_t* name, const std::wstring& component,
                       const std::wstring& fileName, DWORD defaultValue);
// A REG_SZ / REG_EXPAND_SZ value as stored (not expanded); empty on any failure.
std::wstring readRegistryText(HKEY hive, const wchar_t* key, const wchar_t* value, REGSAM view);
// LogMaxSizeKB in bytes, clamped to the largest 32-bit size.
std::uint32_t kilobytesToBytes(DWORD kilobytes);

class FileContextBase {
public:
    // Takes ownership of pathOps and token (a null token means the real one).
    FileContextBase(FileSystem::Path* pathOps, std::wstring ns, std::wstring component,
                    std::wstring fileName, std::uint32_t flags, ProcessToken* token = nullptr);
    virtual ~FileContextBase();
    FileContextBase(const FileContextBase&) = delete;
    FileContextBase& operator=(const FileContextBase&) = delete;

    // Sets up folders and the file path once; false when already tried or failed.
    virtual bool initialize();
    // Shifts the numbered files up by one and drops the oldest, which is
    // first moved aside so that a process still holding it open cannot keep
    // its name taken. A file that another process holds without sharing its
    // deletion keeps its name: its bytes move, or it is emptied. The order
    // holds whatever is held: .1 is always the previous file, .2 the one
    // before; a generation whose older neighbour is held beyond moving is
    // dropped, and while the previous one is held so, nothing moves. Past a
    // folder at a generation's name the current file takes the next name.
    // Nothing moves unless the current file can: it is held open for that
    // first. A first older generation that is only the beginning of the
    // current file (a copy cut short) is dropped. True only when the current
    // file moved.
    virtual bool rotate(int count);
    virtual bool buildPath(const std::wstring& root, bool isAdministrator);
    virtual std::wstring numberedPath(int k) const;

    const std::wstring& logFilePath() const { return logFilePath_; }
    bool isAdministrator() const { return isAdministrator_; }
    bool isLowIntegrity() const { return isLowIntegrity_; }

protected:
    // The root folder for the process kind (0 administrator, 1 user, 2 low integrity).
    virtual std::wstring rootFolder(int kind);
    // Every folder level of dir from index start on is owned by the local
    // system, the Administrators group or the process's own account.
    bool ownedByTrustedAccounts(const std::wstring& dir, std::size_t start);
    // Moves the file to a free name "<path>__delete_<tick>" and deletes it
    // there; false when it could not be moved.
    bool setAside(const std::wstring& path);
    // setAside, else deletes the file under its own name (or at the restart).
    void discard(const std::wstring& path);
    // Frees generation k for the one below it: moves its lines up one name
    // (after making room there), or drops them when they cannot go up in
    // order (the oldest, or one whose older neighbour is held). False when it
    // is held beyond moving and emptying, or is a folder: it then keeps what
    // it holds. Nothing is ever left to be deleted at the restart under a
    // generation's name.
    bool makeRoom(int k, int count);
    // Path::pin, tried kPinTries times before the file counts as held.
    FileSystem::FileHandle pinSoon(const std::wstring& path);
    static const int kPinTries = 24;
    // Deletes the files that rotations set aside ("<generation>__delete_<tick>")
    // and left behind, their writer having died before it deleted them.
    void sweepSetAside(int count);
    // Renames from to to, or moves its bytes when either name is held.
    bool shift(const std::wstring& from, const std::wstring& to);
    // The local system, the Administrators group or the process's own account.
    bool isTrustedOwner(const std::wstring& owner);
    // The security of the log's named objects and private files as SDDL:
    // owned by the Administrators with the mutex's access list for an
    // administrator, else owned by the process's own account with the
    // default access list; empty when the account cannot be read.
    std::wstring objectSecurity() const;

    std::unique_ptr<FileSystem::Path> path_;
    std::wstring namespace_;
    std::wstring component_;
    std::wstring fileName_;
    std::uint32_t flags_;
    bool initialised_ = false;
    std::wstring logFilePath_;
    // The root folder as configured and as the system names it.
    std::wstring root_;
    std::wstring realRoot_;
    std::unique_ptr<SecurityAttributes> security_;
    bool isAdministrator_ = false;
    bool isLowIntegrity_ = false;
    std::unique_ptr<ProcessToken> token_;
};

class FileContext : public FileContextBase {
public:
    FileContext(FileSystem::Path* pathOps, std::wstring ns, std::wstring component,
                std::wstring fileName, int level, std::uint32_t flags,
                ProcessToken* token = nullptr);
    ~FileContext() override;

    // Re-reads the size limit; on the first successful call also sets up the
    // file path and the mutex and returns true.
    virtual bool reload();
    virtual void write(const std::string& line);
    virtual void flush();
    virtual int logLevel();
    virtual bool debugOutput();
    virtual bool ensureOpen();
    virtual void removeFile(const std::wstring& path);
    virtual std::wstring mutexName(bool isLowIntegrity) const;
    // Gives back the file mutex as often as the calling thread holds it (a
    // write that a machine fault left without its release).
    void leaveAfterFault();

    std::uint32_t maximumSize() const { return maximumSize_; }
    bool hasMutex() const { return mutex_ != nullptr; }
    // The name of the mutex in use: mutexName, or, when another account had
    // made an object of that name first, a private name. Which of the two is
    // kept in lockFilePath, the same for every writer of the log.
    const std::wstring& lockName() const { return lockName_; }
    // The file beside the log that says which mutex its writers take: 32
    // zeros for mutexName, else 32 hex digits, the private part of the name.
    std::wstring lockFilePath() const { return logFilePath_ + L".lock"; }
    // Attempts to read or write the lock file while other writers write or
    // rewrite it.
    static const int kLockTries = 200;
    // Lines a failed rotation waits before it is tried again.
    static const int kRotationPause = 64;
    // The name of the shared rotation count beside the mutex named mutexName
    // (beside the private one, lockName() + "|rotations", when that is in use).
    std::wstring rotationCountName(bool isLowIntegrity) const;
    // Whether this writer shares the rotation count of its file.
    bool hasRotationCount() const { return rotations_ != nullptr; }
    // Whether the writer took the log's own mutex because what stands at the
    // lock file's name could not be used as one (a folder, a link, a file
    // nobody can open); it follows the lock file again once it can.
    bool lockFileBypassed() const { return lockBypassed_; }
    // Why the lock file was not used, once, for the log, or how many lines
    // were dropped; empty otherwise.
    std::string takeNotice();
    // Lines kept while the mutex could not be had, waiting for the next
    // write that has it; at most kHeldBytes of them.
    std::size_t heldLines() const { return held_.size(); }
    static const std::size_t kHeldBytes = 65536;
    // Lines dropped for good: no room left among the held lines (or the
    // mutex not had when the log ends), or no current file to write to.
    long linesDroppedWithoutLock() const { return droppedWithoutLock_; }
    long linesDroppedWithoutFile() const { return droppedWithoutFile_; }
    // The end of the log: the lines still held wait once more, up to
    // kEndWait ms, for the mutex. What is then to be said of lines dropped
    // without it (those lines counted, the log not yet told); empty when
    // nothing was lost.
    std::string finish();
    static const DWORD kEndWait = 3000;
    // The last line of the log (what finish had to say): appended under the
    // mutex when it is free, else through a handle that only appends, so
    // that it lands whole after the lines of the writer holding the mutex.
    void writeLast(const std::string& line);

protected:
    // Waits up to wait ms (500 unless said) for the file mutex; false when not obtained.
    bool lockFile(DWORD wait = 500);
    // Opens numberedPath(0) and notes the rotation count it was opened at.
    bool openCurrent();
    // The shared rotation count's section; null when it cannot be made or
    // opened, or when another account made it first.
    HANDLE createRotationSection(const std::wstring& name);
    // Creates the named mutex, or opens the one that exists; null when it
    // cannot be had or another account made it first.
    HANDLE openTrustedMutex(const std::wstring& name);
    // Takes the mutex that lockFilePath names (written first when missing,
    // written anew when damaged or when another account made its mutex) and
    // holds that file open; false when none could be had in tries attempts.
    bool chooseLock(int tries);
    // chooseLock, then the rotation count beside the mutex.
    void takeLock(int tries);
    // Maps the rotation count beside the mutex in use.
    void openRotationCount();
    // The log file path as the system resolves it: the folder as it names
    // it, the file name as the lock file has it on the disk (as given while
    // there is none). Every spelling of one log's path gives the same.
    std::wstring resolvedPath() const;
    // With the log's own mutex held after the lock file was bypassed: takes
    // up the lock file once it can be read (made anew when missing or
    // damaged), moving to the mutex it names.
    void followLockFile();
    // Counts one line of a pause after a failed rotation; false when none is on.
    bool pausing();
    // With the mutex held: appends the line to the current file, or counts it dropped.
    void append(const std::string& line);
    // With the mutex held: the held lines first, in their order, then what
    // is to be said of the lines dropped meanwhile.
    void writeHeld();
    // Keeps a line that found the mutex taken, or counts it dropped when
    // the held lines already fill kHeldBytes.
    void hold(const std::string& line);
    // Whether the open file may no longer be the current one: another writer
    // has rotated since it was opened (or, without the shared count, the
    // current name names another file).
    bool rotatedSinceOpen();

    int defaultLevel_;
    HANDLE mutex_ = nullptr;
    // Rotations of this file by every writer, in a small shared section made
    // beside the mutex and raised under it; null when it could not be mapped.
    HANDLE rotationSection_ = nullptr;
    volatile LONG* rotations_ = nullptr;
    LONG rotationsAtOpen_ = 0;
    std::uint32_t maximumSize_ = 50000;
    std::wstring lockName_;
    // resolvedPath, the path in the mutex's name.
    std::wstring resolved_;
    bool lockBypassed_ = false;
    std::string notice_;
    // Whether set-aside files were looked for since the writer started.
    bool swept_ = false;
    // The lock file, held open while this writer follows it.
    FileSystem::FileHandle lockFile_;
    // When the lock was last tried for (tick count).
    DWORD lockTried_ = 0;
    // Lines left before a rotation that failed is tried again.
    int rotationPause_ = 0;
    std::vector<std::string> held_;
    std::size_t heldBytes_ = 0;
    long droppedWithoutLock_ = 0, droppedWithoutFile_ = 0;
    // Lines dropped for want of the mutex that the log has not been told of yet.
    long untold_ = 0;
    // Whether the last line reached the file whole.
    bool lineWritten_ = true;
    std::unique_ptr<FileSystem::File> file_;
};

}  // namespace QvLumoLogging
