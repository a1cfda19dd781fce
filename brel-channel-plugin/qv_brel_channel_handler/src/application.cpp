/*
 * Runs one command per process and answers the caller on standard output, with details going to
 * the log. The init command opens the settings store and prints a subscribe line when the
 * activation flag is set. The install command passes through gates in a fixed order: integrity
 * check, installer present, installer's check run, then the installation with the plugin stopped.
 * The result of the gate that ends the run becomes the printed status number, and an exception
 * from one of them becomes status 2. The DLL behind each product API is loaded explicitly for the
 * namespace before its other functions are called.
 */
#include "application.h"

#include "halden_settings.h"
#include "plugin_stop_guard.h"

#include <delayload/delay_load.h>
#include <product_api/lumo_halden.h>
#include <product_api/merex2.h>
#include <qvlogging/LogStatement.h>
#include <qvlogging/QvLumoLog.h>
#include <qvtl/Exception.h>
#include <qvtl/Namespace.h>
#include <qvtl/Str.h>
#include <qvtl/Win32Registry.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>

#ifndef QV_BREL_VERSION
// Fallback for a build that does not define the version; wmain logs it.
#define QV_BREL_VERSION "0.0.0"
#endif

namespace brel {
namespace detail {

// waitForProcess makes its waits through this pointer, so replacing it replaces the time-out of
// both the check and the installation.
WaitFunction waitForObject = &qv::sync::details::waitForSingleObject;

}  // namespace detail
}  // namespace brel

namespace {

using QvLumoLogging::Debug;
using QvLumoLogging::Error;
using QvLumoLogging::Information;
using QvLumoLogging::Verbose;
using QvLumoLogging::Warning;

// Printed after "subscribe" by init and required as the second argument of install, so both
// commands must agree on it.
const wchar_t kChannel[] = L"brel-win";
const wchar_t kActivationKey[] = L"windows.brelwick.activated";
// The well-known SID of the Local System account; the flag is read as that user's setting, whoever
// runs the handler.
const wchar_t kSystemUser[] = L"S-1-5-18";
const wchar_t kClientName[] = L"brel-channel-handler";
const wchar_t kPluginName[] = L"BrelHandlerPlugin";
const wchar_t kPublisher[] = L"qvc services publisher brelwick windows";
const wchar_t kInstaller[] = L"install.exe";
// Used twice: joined to the package folder to find the manifest, and as the bare name that
// verification ignores.
const wchar_t kManifest[] = L"brel-win.mf";
const wchar_t kDebugKey[] = L"SOFTWARE\\Quovex_Debug\\Tellwyn";
// Applies to the check and to the installation separately, so one install command can wait twice
// this long, 60 minutes.
const int kInstallMinutes = 30;
// The child gets no console window and does not inherit the handler's error mode.
const DWORD kInstallerFlags = CREATE_NO_WINDOW | CREATE_DEFAULT_ERROR_MODE;

// Runs its function when it ends unless dismissed.
class ScopeGuard {
public:
    explicit ScopeGuard(std::function<void()> function) : m_function(std::move(function)) {}
    // The function runs inside a destructor, so an exception leaving it would end the process.
    // Guards in one scope run in reverse order of declaration.
    ~ScopeGuard()
    {
        if (!m_dismissed)
            m_function();
    }
    // A copy would run the same function a second time, for example destroying one context twice.
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    void dismiss() { m_dismissed = true; }

private:
    std::function<void()> m_function;
    bool m_dismissed = false;
};

// Building a std::wstring from a null pointer is undefined, so null becomes an empty text here.
std::wstring textOf(const wchar_t* text)
{
    return text ? std::wstring(text) : std::wstring();
}

std::wstring joinPath(const std::wstring& folder, const wchar_t* name)
{
    // The path operator adds a separator only when the folder lacks one: "C:\p" and "C:\p\" both
    // give "C:\p\install.exe".
    return (std::filesystem::path(folder) / name).wstring();
}

std::string haldenErrorText(int error)
{
    // The text belongs to the DLL, so it is copied into the result and not freed.
    const wchar_t* text = LumoHalden_ErrorAsString(error);
    return text ? qv::str::unicodeToUtf8(text) : std::string();
}

// Gives null both when the DLL does not load and when the store does not open, with the reason
// logged. Callers need only the null test.
std::unique_ptr<LumoHalden::Settings> CreateHalden(const std::wstring& ns)
{
    LumoDelayLoadError error = {};
    // Loading through the do-nothing export turns a missing DLL into an error code here, before
    // the first real call needs it.
    const int code = LumoDelayLoadInvoke(ns.c_str(), lumoDelayLoadEntry(&LumoHalden_DelayLoadInitialize), &error);
    if (code != 0) {
        QV_LOG(Error, "`anonymous-namespace'::CreateHalden")
            << "Failed to delay load " << error.moduleName << " " << code;
        return nullptr;
    }
    std::unique_ptr<LumoHalden::Settings> settings(new LumoHalden::Settings(ns, kSystemUser, kClientName));
    // The error is read while the object still lives; returning null then destroys it, and its
    // destructor closes nothing for handle 0.
    if (settings->handle() == 0) {
        QV_LOG(Error, nullptr) << "Failed to open halden handle. Error: " << haldenErrorText(settings->lastError());
        return nullptr;
    }
    return settings;
}

// Answers false for everything but a readable value of exactly 1. A missing value is logged at
// Debug level and other failures at Error, but the caller sees the same false.
bool GetHaldenValue(LumoHalden::Settings& settings, const std::wstring& key)
{
    int error = 0;
    const unsigned char value = LumoHalden_GetBool(settings.handle(), key.c_str(), 0, &error);
    settings.setLastError(error);
    if (error == LumoHaldenOk)
        return value == 1;
    if (error == LumoHaldenValueNotFound) {
        QV_LOG(Debug, "`anonymous-namespace'::GetHaldenValue") << "Value '" << key << "' not found";
        return false;
    }
    QV_LOG(Error, "`anonymous-namespace'::GetHaldenValue")
        << "Failed to read value '" << key << "': " << haldenErrorText(error);
    return false;
}

std::wstring merexErrorText(int code)
{
    return textOf(merex2_error_string_wchar(code));
}

// Must keep the signature and calling convention of merex2_log_callback_wchar, since the verifier
// calls it through that pointer type.
void MEREX2_CALL merexLog(int level, const wchar_t* file, int line, void*, const wchar_t* message)
{
    QV_LOG(Verbose, nullptr) << "Merex2: " << level << ":" << message << ", filename: " << file << ", line: " << line;
}

// Both installer runs start here, so they share the flags, the lack of redirection and the default
// credentials, and differ only in their arguments.
std::shared_ptr<qv::process::Process> startInstaller(const std::wstring& installerPath, const std::wstring& arguments)
{
    return std::make_shared<qv::process::Process>(installerPath, arguments, std::wstring(), kInstallerFlags,
                                                  qv::process::RedirectNone, qv::users::Credentials());
}

}  // namespace

std::wstring quoteArgument(const std::wstring& argument)
{
    // Backslashes count only before a quote: doubled there, and at the end
    // (before the closing quote); a quote itself is escaped.
    std::wstring quoted = L"\"";
    // Length of the run of backslashes not yet written; how many to write is known only once the
    // next character is seen.
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // A run of n becomes 2n + 1 before a quote. For a\"b one backslash is pending, so three
        // are written and then the quote, giving "a\\\"b".
        if (c == L'"')
            quoted.append(backslashes * 2 + 1, L'\\');
        else
            quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

std::wstring getDebugRoot()
{
    Win32Registry registry;
    registry.setRoot(HKEY_LOCAL_MACHINE);
    // Names the 32-bit registry view, so the same key is read whatever the bitness of the handler.
    registry.setViewFlags(KEY_WOW64_32KEY);
    std::wstring root;
    if (registry.readString(std::wstring(kDebugKey), std::wstring(L"Merex2Root"), root))
        return root;
    // Returns a fresh empty text, so nothing that a failed read may have left in root gets out.
    return std::wstring();
}

// Separates two kinds of failure that handleInstallCall reports differently: a false result
// becomes status 10, an exception status 2.
bool checkIntegrity(const std::wstring& folder, const std::wstring& ns)
{
    // Tested before the verifier is loaded, so a missing folder gives false even where the DLL is
    // absent.
    if (!std::filesystem::exists(std::filesystem::path(folder))) {
        QV_LOG(Error, "checkIntegrity") << "Package path: " << folder << " doesn't exist.";
        return false;
    }

    LumoDelayLoadError loadError = {};
    const int code = LumoDelayLoadInvoke(ns.c_str(), lumoDelayLoadEntry(&merex2_dll_donothing), &loadError);
    if (code != 0) {
        const std::wstring reason = L"Failed to delay load '" +
                                    qv::str::toUnicodeNoThrow(loadError.moduleName, CP_ACP) + L"' from namespace '" +
                                    ns + L"'. Error code:" + std::to_wstring(code);
        QV_THROW(reason.c_str(), L"checkIntegrity");
    }

    int error = 0;
    merex2_ctx context = merex2_create(&error);
    if (!context)
        QV_THROW((L"Failed to init merex2. Error: '" + merexErrorText(error)).c_str(), L"checkIntegrity");
    // Set up directly after creation, so that the throws and returns below also destroy the
    // context.
    ScopeGuard destroyContext([context] { merex2_destroy(context); });

    error = merex2_set_namespace_wchar(context, ns.c_str());
    if (error != 0)
        QV_THROW((L"Failed to set merex2 namespace. Error: '" + merexErrorText(error)).c_str(), L"checkIntegrity");
    // Comes before the manifest context is made, so the callback is in place for that step too.
    // The result is ignored: the check goes on without log messages.
    merex2_set_log_callback_wchar(context, &merexLog, nullptr);

    const std::wstring manifestPath = joinPath(folder, kManifest);
    merex2_manifest_ctx manifest =
        merex2_manifest_context_create_wchar(context, folder.c_str(), manifestPath.c_str(), kPublisher, &error);
    if (!manifest)
        QV_THROW((L"Failed to create merex2 manifest. Error: '" + merexErrorText(error)).c_str(), L"checkIntegrity");
    // Declared after destroyContext and therefore run before it: the manifest context goes first,
    // then the verifier context it was made from.
    ScopeGuard destroyManifest([manifest] { merex2_manifest_context_destroy(manifest); });

    std::wstring root = getDebugRoot();
    if (!root.empty()) {
        root = joinPath(root, L"Acl");
        QV_LOG(Debug, "checkIntegrity") << "Using extra ACL path: " << root;
        // A refusal is only logged; verification then runs without the extra folder.
        error = merex2_set_extra_acl_directory_wchar(manifest, root.c_str());
        if (error != 0) {
            QV_LOG(Warning, "checkIntegrity")
                << "Merex2 set extra acl directory failed. Error: " << merexErrorText(error);
        }
    }

    // The manifest lies in the folder being verified, so it is excluded by name before the
    // verification starts.
    merex2_ignore_filename_wchar(manifest, kManifest);

    const int result = merex2_verify_manifest(manifest, nullptr, nullptr, nullptr, nullptr);
    if (result != 0) {
        QV_LOG(Error, "checkIntegrity") << "Merex2 verification failed. Result: " << merexErrorText(result);
        return false;
    }
    return true;
}

bool waitForProcess(const std::shared_ptr<qv::process::Process>& process, int minutes)
{
    const qv::SharedKernelHandle& handle = process->processHandle();
    // Zero or negative minutes only poll: the answer is whether the process has already ended.
    if (minutes <= 0)
        return brel::detail::waitForObject(handle, 0);
    // INFINITE itself would wait without a limit, so the longest single wait is one millisecond
    // less, 4294967294.
    const uint64_t longest = INFINITE - 1;
    // Computed in 64 bits because 71583 minutes are 4294980000 ms, just past 32 bits. That total
    // becomes one wait of 4294967294 and a last one of 12706.
    uint64_t total = static_cast<uint64_t>(minutes) * 60000u;
    while (total > longest) {
        if (brel::detail::waitForObject(handle, static_cast<DWORD>(longest)))
            return true;
        total -= longest;
    }
    return brel::detail::waitForObject(handle, static_cast<DWORD>(total));
}

// Works in a fixed order: cut at the first NUL, refuse a leading '-', then quote if needed. The
// text "a b", NUL, " --x" is cut to a b and returned as "a b" in quotes. The empty default passes
// through as nothing.
std::wstring namespaceArgument(const std::wstring& ns)
{
    // The name ends at its first NUL, as everywhere else: past it the command
    // line itself would end and lose the arguments after the namespace.
    const std::wstring name = ns.substr(0, ns.find(L'\0'));
    // A name that begins like an option would be read as one (after
    // "--namespace" with nothing, the default, comes "--check"), so it cannot
    // reach the installer as a namespace at all.
    if (!name.empty() && name[0] == L'-')
        QV_THROW((L"Namespace '" + name + L"' cannot be passed to the installer").c_str(), L"namespaceArgument");
    // The installer reads the namespace as it stands; only a text that the
    // child would split or unquote (a blank, a tab, a quotation mark) goes in
    // quotes, so that it cannot add arguments of its own.
    if (name.find_first_of(L" \t\"") == std::wstring::npos)
        return name;
    return quoteArgument(name);
}

// Any exit code but 0 means that an installation is needed, negative ones included. Throws when
// the namespace cannot be passed on or the time runs out.
bool isInstallNeeded(const std::wstring& installerPath, const std::wstring& ns)
{
    auto process = startInstaller(installerPath, L"--namespace " + namespaceArgument(ns) + L" --check");
    // A check that hangs must not hold the handler forever: it gets the
    // installation's time and is then ended and counted as failed.
    if (!waitForProcess(process, kInstallMinutes)) {
        TerminateProcess(process->processHandle()->get(), 1);
        QV_THROW(L"Installation check timeout exceeded", L"isInstallNeeded");
    }
    return process->getReturnCode() != 0;
}

// Maps the installer's exit code to a status: 0 becomes 1; 3, 7 and 20 pass through; others become
// 2.
int executeInstaller(const std::wstring& installerPath, const std::wstring& ns)
{
    auto process = startInstaller(installerPath, L"--namespace " + namespaceArgument(ns));
    // Unlike the check, an installation past its limit is not terminated. It goes on running after
    // the handler has reported status 2.
    if (!waitForProcess(process, kInstallMinutes)) {
        QV_LOG(Warning, "executeInstaller") << "Installation timeout exceeded, it will be retried later.";
        return 2;
    }
    const DWORD code = process->getReturnCode();
    if (code == 0) {
        QV_LOG(Information, "executeInstaller") << "Installation succeeded.";
        return 1;
    }
    QV_LOG(Error, "executeInstaller") << "Installation failed. Error code: " << code;
    // Exit code 20 gives 20, while 5 gives 2. An exit code of -1 arrives as 4294967295 and also
    // gives 2.
    return (code == 3 || code == 7 || code == 20) ? static_cast<int>(code) : 2;
}

int handleInitCall(const std::wstring& ns)
{
    QV_LOG(Information, "handleInitCall") << "Subscribing to channel";
    std::unique_ptr<LumoHalden::Settings> settings = CreateHalden(ns);
    if (!settings) {
        QV_LOG(Error, "handleInitCall") << "Halden is unreachable, subscribing will be skipped.";
        return 1;
    }
    if (GetHaldenValue(*settings, kActivationKey)) {
        // Only this line goes to standard output; reasons for not subscribing go to the log, and
        // the exit code stays 0.
        std::wcout << L"subscribe " << kChannel << std::endl;
    } else {
        QV_LOG(Information, "handleInitCall") << "Plugin isn't activated, subscribing will be skipped.";
    }
    settings.reset();
    return 0;
}

int handleInstallCall(const std::wstring& folder, const std::wstring& ns)
{
    // Holds unless a step below sets something else, so a throw anywhere in the block ends as 2.
    int status = 2;
    try {
        QV_LOG(Information, "handleInstallCall") << "Checking integrity...";
        if (!checkIntegrity(folder, ns)) {
            QV_LOG(Error, "handleInstallCall") << "Integrity check failed";
            status = 10;
        } else {
            const std::wstring installerPath = joinPath(folder, kInstaller);
            if (!std::filesystem::exists(std::filesystem::path(installerPath))) {
                QV_LOG(Error, "handleInstallCall") << "Expected installation file doesn't exist, skip that version.";
                status = 3;
            } else if (!isInstallNeeded(installerPath, ns)) {
                QV_LOG(Information, "handleInstallCall") << "There is no need to install";
                status = 1;
            } else {
                // Made only after the check asked for an installation, so the plugin is not
                // stopped for nothing. The guard ends with this block, so the plugin is started
                // again before the status is printed, also when executeInstaller throws.
                PluginStopGuard guard(kPluginName, ns);
                status = executeInstaller(installerPath, ns);
            }
        }
    } catch (const std::exception& e) {
        QV_LOG(Error, "handleInstallCall") << e.what();
        status = 2;
    }
    // Reached by the refusals and the caught exceptions as well as by success; the exit code is 0
    // for each of them, so the outcome is in this line alone.
    std::wcout << L"status " << status << std::endl;
    return 0;
}

int wmain(int argc, wchar_t** argv)
{
    // The namespace picks both the log and the DLLs to load, so it is found first.
    const std::wstring ns = getModuleNamespace(nullptr);
    QvLumoLogInitNsW(ns.c_str(), L"brel", L"channel_handler", 4, 0);
    QvLumoLogW(4, L"Binary version: %ls, compilation time: %ls %ls", QV_WIDEN(QV_BREL_VERSION), QV_WIDEN(__DATE__),
               QV_WIDEN(__TIME__));

    // Stays 1 for a command line that matches neither form. Words are compared with case and the
    // argument count must be exact; the version is only logged.
    int exitCode = 1;
    if (argc == 2 && std::wstring(argv[1]) == L"init") {
        exitCode = handleInitCall(ns);
    } else if (argc == 5 && std::wstring(argv[1]) == L"install" && std::wstring(argv[2]) == kChannel) {
        QV_LOG(Information, "wmain") << "Installing version " << argv[3] << " from " << argv[4];
        exitCode = handleInstallCall(argv[4], ns);
    }
    return exitCode;
}
