/*
 * Starts a child process, under the caller's account or another one, with its standard streams
 * redirected to pipes on request. The constructor resolves the path, builds the command line and
 * picks the folder; createProcess then opens the pipes and chooses among three system calls.
 * Without credentials it uses CreateProcessW, with them CreateProcessAsUserW if the assign-token
 * right was granted and the account belongs to the administrators, else CreateProcessWithLogonW.
 * After a successful start the object keeps the process handles and its own pipe ends, wrapped in
 * streams. A failed start leaves by exception.
 */
#include <qvtl/Process.h>

#include <qvtl/Exception.h>
#include <qvtl/Privileges.h>
#include <qvlogging/LogStatement.h>
#include <qvlogging/Logger.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace qv {
namespace process {

namespace detail {

// One table for the whole process, built on first use and handed out by reference, so a replaced
// entry affects each later call made through it. The null entry is passwordCopyFreed, which is why
// its caller tests it first.
SystemCalls& systemCalls()
{
    static SystemCalls calls = {&::CreateProcessW, &::LogonUserW, &::DuplicateTokenEx, &::CreateProcessAsUserW,
                                &::CreateProcessWithLogonW, nullptr, &::GetTokenInformation};
    return calls;
}

// Only the file name goes in as the program's own argument, since the full path is passed
// separately. For C:\Tools\my app.exe and -v the result is "my app.exe" -v, quoted because of the
// space. Arguments that already begin with a space get no second one.
std::wstring commandLineFor(const std::wstring& absolutePath, const std::wstring& arguments)
{
    std::wstring line = std::filesystem::path(absolutePath).filename().wstring();
    if (line.find_first_of(L" \t") != std::wstring::npos)
        line = L"\"" + line + L"\"";
    if (!arguments.empty()) {
        if (arguments[0] != L' ')
            line += L' ';
        line += arguments;
    }
    return line;
}

// Returns an empty string if there is no separator or only a leading one; createProcess turns that
// into a null folder, and the child then starts in the caller's current directory.
std::wstring folderOf(const std::wstring& absolutePath)
{
    size_t end = absolutePath.find_last_of(L"\\/");
    if (end == std::wstring::npos)
        return std::wstring();
    // Drops a run of separators, so C:\a\\b.exe gives C:\a and not C:\a\.
    while (end > 0 && (absolutePath[end - 1] == L'\\' || absolutePath[end - 1] == L'/'))
        --end;
    std::wstring folder = absolutePath.substr(0, end);
    // C:\app.exe is cut to C:, which Windows reads as the current directory on that drive, so the
    // root's backslash is put back.
    if (folder.size() == 2 && folder[1] == L':')
        folder += L'\\';
    return folder;
}

bool hasEffectiveAdminRights(HANDLE token)
{
    const wchar_t* const function = L"qv::process::detail::hasEffectiveAdminRights";
    DWORD size = 0;
    const auto getTokenInformation = systemCalls().getTokenInformation;
    // The first call only asks for the size and is expected to fail with
    // ERROR_INSUFFICIENT_BUFFER; another error means that the token can't be read.
    if (!getTokenInformation(token, TokenGroups, nullptr, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        const DWORD error = GetLastError();
        QV_THROW_WIN32(error, L"GetTokenInformation failed", function);
    }
    // Never smaller than the fixed structure, so GroupCount can be read whatever size was
    // reported.
    std::vector<BYTE> buffer(size > sizeof(TOKEN_GROUPS) ? size : sizeof(TOKEN_GROUPS));
    if (!getTokenInformation(token, TokenGroups, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
        const DWORD error = GetLastError();
        QV_THROW_WIN32(error, L"GetTokenInformation failed", function);
    }
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                                  0, 0, 0, &administrators)) {
        const DWORD error = GetLastError();
        QV_THROW_WIN32(error, L"AllocateAndInitializeSid failed", function);
    }
    // The search must finish before FreeSid, because it compares against this SID.
    const bool found = hasGroup(*reinterpret_cast<const TOKEN_GROUPS*>(buffer.data()), administrators);
    FreeSid(administrators);
    return found;
}

bool hasGroup(const TOKEN_GROUPS& groups, PSID group)
{
    // Whatever the group's attributes: a deny-only or disabled entry counts too.
    for (DWORD i = 0; i < groups.GroupCount; ++i)
        if (EqualSid(groups.Groups[i].Sid, group))
            return true;
    return false;
}

}  // namespace detail

namespace {

using QvLumoLogging::Error;
using QvLumoLogging::Information;

// The wide name goes into exceptions and the narrow one below into log entries; keep the two texts
// the same.
const wchar_t kCreateProcess[] = L"qv::process::Process::createProcess";
const char kCreateProcessName[] = "qv::process::Process::createProcess";

// Call it directly after the failed system call: another call in between could replace the error
// code that is read here.
[[noreturn]] void throwLastError(const wchar_t* reason)
{
    const DWORD error = GetLastError();
    throw Win32Exception(error, reason, kCreateProcess, QV_WIDEN(__FILE__), __LINE__);
}

// Wipes a copied secret on every way out.
class WipeOnExit {
public:
    // Holds a reference, so the guard must be declared after the string it wipes; it is then
    // destroyed first, while the buffer still exists.
    explicit WipeOnExit(std::wstring& secret) : m_secret(secret) {}
    ~WipeOnExit()
    {
        users::wipe(m_secret);
        // Wiping leaves the capacity as it was, so the hook gets the address and full byte size of
        // the buffer just zeroed.
        if (detail::systemCalls().passwordCopyFreed)
            detail::systemCalls().passwordCopyFreed(m_secret.data(), m_secret.capacity() * sizeof(wchar_t));
    }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::wstring& m_secret;
};

// The attribute list that limits inheritance to the given handles.
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE>& handles)
    {
        // With nothing to inherit no list is built and get() returns null.
        if (handles.empty())
            return;
        SIZE_T size = 0;
        // This call fails by design: it only stores the needed byte count in size, so its result
        // is not checked.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        m_buffer.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_buffer.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
            throwLastError(L"InitializeProcThreadAttributeList failed");
        m_list = list;
        // The list stores the pointer to the handle array and not a copy. The caller's vector must
        // therefore outlive this object and must not grow or shrink meanwhile.
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                       handles.size() * sizeof(HANDLE), nullptr, nullptr))
            throwLastError(L"UpdateProcThreadAttribute failed");
    }
    ~InheritedHandles()
    {
        if (m_list)
            DeleteProcThreadAttributeList(m_list);
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return m_list; }

private:
    std::vector<unsigned char> m_buffer;
    LPPROC_THREAD_ATTRIBUTE_LIST m_list = nullptr;
};

// Advisory only: an account that cannot log on is logged, the logon decides.
void checkAccountState(const users::Credentials& credentials)
{
    try {
        // This loads the level 1 data, and the three checks below read their flags from that one
        // buffer. They stop at the first state that applies, so a disabled account is not also
        // reported as locked out.
        auto properties = users::getUserAccountProperties(credentials.account());
        if (properties->isDisabled())
            throw Win32Exception(GetLastError(), L"Account is disabled", kCreateProcess, QV_WIDEN(__FILE__),
                                 __LINE__);
        if (properties->isLockedOut())
            throw Win32Exception(GetLastError(), L"Account is locked out", kCreateProcess, QV_WIDEN(__FILE__),
                                 __LINE__);
        if (properties->isPasswordExpired())
            throw Win32Exception(GetLastError(), L"Account has expired password", kCreateProcess,
                                 QV_WIDEN(__FILE__), __LINE__);
    } catch (const std::exception& e) {
        QV_LOG(Error, kCreateProcessName) << e;
    }
}

}  // namespace

Process::Process(const std::wstring& executable, const std::wstring& arguments, const std::wstring& workingFolder,
                 DWORD creationFlags, int redirection, const users::Credentials& credentials)
{
    // Made absolute first, so the existence check, the folder and the launch all refer to the same
    // file even if the current directory changes.
    const std::wstring application = std::filesystem::absolute(std::filesystem::path(executable)).wstring();
    if (!std::filesystem::exists(std::filesystem::path(application)))
        QV_THROW(L"Executable file does not exists", L"qv::process::Process::Process");
    const std::wstring line = detail::commandLineFor(application, arguments);
    // CreateProcessW may write into its command line, so it gets a mutable buffer, with the
    // terminator added by hand.
    std::vector<wchar_t> commandLine(line.begin(), line.end());
    commandLine.push_back(L'\0');
    const std::wstring folder = workingFolder.empty() ? detail::folderOf(application) : workingFolder;
    createProcess(application, commandLine.data(), folder, creationFlags, redirection, credentials);
}

void Process::createProcess(const std::wstring& application, wchar_t* commandLine, const std::wstring& workingFolder,
                            DWORD creationFlags, int redirection, const users::Credentials& credentials)
{
    const detail::SystemCalls& calls = detail::systemCalls();
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    // A stream that is not redirected keeps this value, which also marks it as absent when the
    // inheritable handles are collected below.
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = INVALID_HANDLE_VALUE;
    startup.hStdError = INVALID_HANDLE_VALUE;
    pipe::Pipe input, output, error;
    if (redirection & RedirectInput) {
        // The child reads its input, so it gets the read end and the write end stays here; for
        // output and error it is the reverse.
        input = pipe::createPipe(true, false);
        startup.hStdInput = input.read.get();
    }
    if (redirection & RedirectOutput) {
        output = pipe::createPipe(false, true);
        startup.hStdOutput = output.write.get();
    }
    if (redirection & RedirectError) {
        error = pipe::createPipe(false, true);
        startup.hStdError = error.write.get();
    }
    if (redirection & (RedirectInput | RedirectOutput | RedirectError))
        startup.dwFlags |= STARTF_USESTDHANDLES;

    // The child inherits its own pipe ends and nothing else: an inherited
    // handle of ours (the host's standard output, say) would outlive us in it.
    std::vector<HANDLE> inherited;
    for (HANDLE end : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        if (end != INVALID_HANDLE_VALUE && std::find(inherited.begin(), inherited.end(), end) == inherited.end())
            inherited.push_back(end);
    // Declared after the vector it points into, so it is destroyed before it.
    InheritedHandles handleList(inherited);
    STARTUPINFOEXW extended = {};
    extended.StartupInfo = startup;
    const BOOL inherit = inherited.empty() ? FALSE : TRUE;
    // The larger size and the attribute list go together with EXTENDED_STARTUPINFO_PRESENT in the
    // launch calls. Without handles the structure keeps the plain size and the flag is left out; a
    // mix of the two would be rejected.
    if (inherit) {
        extended.StartupInfo.cb = sizeof(extended);
        extended.lpAttributeList = handleList.get();
    }

    const wchar_t* app = application.empty() ? nullptr : application.c_str();
    const wchar_t* folder = workingFolder.empty() ? nullptr : workingFolder.c_str();
    PROCESS_INFORMATION info = {};

    // Empty credentials start the child as the caller, with no logon and no extra right.
    if (credentials.isEmpty()) {
        if (!calls.createProcess(app, commandLine, nullptr, nullptr, inherit,
                                 creationFlags | (inherit ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr, folder,
                                 &extended.StartupInfo, &info))
            throwLastError(L"Can't create process");
    } else {
        QV_LOG(Information, kCreateProcessName)
            << "Launching process '" << std::wstring(commandLine) << "' with credentials: '"
            << credentials.toLogString() << "'";
        // A local array because lpDesktop takes a non-const pointer; it lives until both possible
        // launch calls below are done.
        wchar_t desktop[] = L"winsta0\\default";
        if (creationFlags & CREATE_NO_WINDOW) {
            // Windows ignores CREATE_NO_WINDOW when CREATE_NEW_CONSOLE is set, as it is below, so
            // the request becomes a console window that starts minimised.
            creationFlags &= ~static_cast<DWORD>(CREATE_NO_WINDOW);
            startup.dwFlags |= STARTF_USESHOWWINDOW;
            startup.wShowWindow = SW_FORCEMINIMIZE;
        } else {
            startup.lpDesktop = desktop;
        }
        creationFlags |= CREATE_NEW_CONSOLE;
        // The extended structure was copied from startup earlier, so these later changes must be
        // repeated in it. CreateProcessAsUserW reads the extended one, CreateProcessWithLogonW the
        // plain one.
        extended.StartupInfo.dwFlags = startup.dwFlags;
        extended.StartupInfo.wShowWindow = startup.wShowWindow;
        extended.StartupInfo.lpDesktop = startup.lpDesktop;

        checkAccountState(credentials);

        // The right to start a process with another token, for this start only.
        std::shared_ptr<priveleges::IPrivilegesGrantScope> grantScope;
        // Failing to get the right is not fatal: it is logged, granted stays false and the scheme
        // without the right is used. The scope is declared outside the try block so that a right
        // obtained there lasts through the launch.
        bool granted = false;
        try {
            auto holder = priveleges::makePrivilegesHolder(credentials.account().qualifiedName(users::SamCompatible),
                                                           std::wstring());
            grantScope = priveleges::makePrivilegesGrantScope(holder);
            granted = grantScope->grantTemporary(L"SeAssignPrimaryTokenPrivilege");
        } catch (const std::exception& e) {
            QV_LOG(Error, kCreateProcessName) << e;
            granted = false;
        }

        const std::wstring user = credentials.account().userName();
        const std::wstring domain = credentials.account().domain();
        std::wstring password = credentials.password();
        WipeOnExit wipePassword(password);

        HANDLE rawToken = nullptr;
        // Runs for both schemes, so credentials that fail this logon end the start here, before a
        // child exists.
        if (!calls.logonUser(user.c_str(), domain.c_str(), password.c_str(), LOGON32_LOGON_NETWORK,
                             LOGON32_PROVIDER_DEFAULT, &rawToken))
            throwLastError(L"LogonUser failed");
        winapi::AutoHandle token(rawToken);

        // The token's groups are read only if the right was granted; without it
        // CreateProcessAsUserW is not tried at all.
        if (granted && detail::hasEffectiveAdminRights(token.get())) {
            QV_LOG(Information, kCreateProcessName) << "Using elevated run scheme";
            // Should the thread fail to return to its own account, the process
            // ends; the right granted for this start goes first.
            users::ImpersonatedScope impersonation(token.get(), [&grantScope]() { grantScope.reset(); });
            // A network logon yields an impersonation token, while CreateProcessAsUserW needs a
            // primary one, hence the copy. On leaving the block the primary token is closed first,
            // then the thread returns to its own account, and only after that does the granted
            // right end.
            HANDLE rawPrimary = nullptr;
            if (!calls.duplicateTokenEx(token.get(), MAXIMUM_ALLOWED, nullptr, SecurityDelegation, TokenPrimary,
                                        &rawPrimary))
                throwLastError(L"DuplicateTokenEx failed");
            winapi::AutoHandle primary(rawPrimary);
            if (!calls.createProcessAsUser(primary.get(), app, commandLine, nullptr, nullptr, inherit,
                                           creationFlags | (inherit ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
                                           folder, &extended.StartupInfo, &info))
                throwLastError(L"CreateProcessAsUser failed");
        } else {
            QV_LOG(Information, kCreateProcessName) << "Using non-elevated run scheme";
            // This call logs on again by itself from the name and password. It has no inherit
            // parameter, so it gets the plain startup structure without the handle list.
            if (!calls.createProcessWithLogon(user.c_str(), domain.c_str(), password.c_str(), LOGON_WITH_PROFILE,
                                              app, commandLine, creationFlags, nullptr, folder, &startup, &info))
                throwLastError(L"CreateProcessWithLogonW failed");
        }
    }

    m_process = KernelHandle::make(info.hProcess);
    m_thread = KernelHandle::make(info.hThread);
    // Only our ends are moved out. If a write end of the child's output stayed open here, reading
    // that output would not reach its end when the child exits.
    m_inputPipe = std::move(input.write);
    m_outputPipe = std::move(output.read);
    m_errorPipe = std::move(error.read);
    // Buffers and streams are created for all three channels, redirected or not. Each stream
    // points to its buffer and each buffer is given a raw handle, so the pipes have to outlive
    // both.
    m_inputBuffer.reset(new detail::opipestreambuf(m_inputPipe.get()));
    m_outputBuffer.reset(new detail::ipipestreambuf(m_outputPipe.get()));
    m_errorBuffer.reset(new detail::ipipestreambuf(m_errorPipe.get()));
    m_inputStream.reset(new std::ostream(m_inputBuffer.get()));
    m_outputStream.reset(new std::istream(m_outputBuffer.get()));
    m_errorStream.reset(new std::istream(m_errorBuffer.get()));
    // The child's ends of the pipes close with the local pipes here.
}

// Does not wait: while the child runs the code is STILL_ACTIVE (259), which can't be told from a
// child that exited with 259.
DWORD Process::getReturnCode() const
{
    DWORD code = 0;
    if (!GetExitCodeProcess(m_process->get(), &code)) {
        const DWORD error = GetLastError();
        QV_THROW_WIN32(error, L"", L"qv::process::Process::getReturnCode");
    }
    return code;
}

}  // namespace process
}  // namespace qv
