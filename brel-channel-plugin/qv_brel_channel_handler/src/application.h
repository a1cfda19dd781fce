// The channel handler's commands: "init" answers whether to subscribe to the
// update channel, "install" verifies, checks and installs one update package.
#pragma once

#include <qvtl/Process.h>
#include <qvtl/Sync.h>

#include <windows.h>

#include <memory>
#include <string>

// Exit code 0 when the settings store was reached, else 1.
int handleInitCall(const std::wstring& ns);
// Prints "status N"; returns 0.
int handleInstallCall(const std::wstring& folder, const std::wstring& ns);
// The installer's check run: true when its exit code is not 0.
bool isInstallNeeded(const std::wstring& installerPath, const std::wstring& ns);
// The installation with its time limit; gives the status number.
int executeInstaller(const std::wstring& installerPath, const std::wstring& ns);
// True when the process ended within the given minutes.
bool waitForProcess(const std::shared_ptr<qv::process::Process>& process, int minutes);
// False when the folder is missing or does not match its manifest; throws
// qv::BaseException when the verifier cannot be set up.
bool checkIntegrity(const std::wstring& folder, const std::wstring& ns);
// The verifier's debug folder from the registry, or empty.
std::wstring getDebugRoot();
// One command-line argument as the child's argument parser reads it back:
// always quoted, so an empty text stays an (empty) argument.
std::wstring quoteArgument(const std::wstring& argument);
// The namespace as the installer's argument: as it stands (nothing at all for
// the default, empty one), quoted only when it holds a blank, a tab or a
// quotation mark.
std::wstring namespaceArgument(const std::wstring& ns);

namespace brel {
namespace detail {

// The wait under waitForProcess; tests replace it.
using WaitFunction = bool (*)(const qv::SharedKernelHandle& handle, DWORD milliseconds);
extern WaitFunction waitForObject;

}  // namespace detail
}  // namespace brel
