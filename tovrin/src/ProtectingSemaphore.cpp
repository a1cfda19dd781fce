// The install semaphore.
#include "ProtectingSemaphore.h"

#include <qvlogging/LogStatement.h>
#include <qvlogging/Logger.h>
#include <qvtl/Handle.h>
#include <qvtl/Security.h>

#include <sddl.h>

#include <string>
#include <vector>

const wchar_t* const kInstallSemaphoreName = L"{D8FE3C24-4FA8-4d08-96B1-5C931F6E2947}";

ProtectingSemaphoreTimings g_ProtectingSemaphoreTimings = {21, 30000, 600000, 1000};

namespace {

const char kConstructor[] = "CProtectingSemaphore::CProtectingSemaphore";
const char kDestructor[] = "CProtectingSemaphore::~CProtectingSemaphore";

// Full access for LocalSystem, then for the Administrators group.
const wchar_t kSemaphoreDacl[] = L"D:(A;;0x1F0003;;;SY)(A;;0x1F0003;;;BA)";

bool IsHeld(HANDLE h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// String form of one SID of the token (TokenOwner or TokenPrimaryGroup).
bool TokenSidString(HANDLE hToken, TOKEN_INFORMATION_CLASS infoClass, std::wstring& sidText) {
    DWORD cb = 0;
    GetTokenInformation(hToken, infoClass, nullptr, 0, &cb);
    if (cb == 0)
        return false;
    std::vector<BYTE> buffer(cb);
    if (!GetTokenInformation(hToken, infoClass, buffer.data(), cb, &cb))
        return false;
    // TOKEN_OWNER and TOKEN_PRIMARY_GROUP both hold one SID pointer.
    PSID pSid = infoClass == TokenOwner
                    ? reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner
                    : reinterpret_cast<TOKEN_PRIMARY_GROUP*>(buffer.data())->PrimaryGroup;
    LPWSTR pszSid = nullptr;
    if (!ConvertSidToStringSidW(pSid, &pszSid))
        return false;
    const qv::LocalMemory text(pszSid);
    sidText = pszSid;
    return true;
}

// Owner and primary group of the calling thread's token (the process token
// when the thread has none) in SDDL form; empty on failure.
std::wstring TokenOwnerAndGroup() {
    qv::KernelHandle token;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.receive()) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive()))
        return std::wstring();
    std::wstring owner, group;
    const bool bOk = TokenSidString(token.get(), TokenOwner, owner) &&
                     TokenSidString(token.get(), TokenPrimaryGroup, group);
    return bOk ? L"O:" + owner + L"G:" + group : std::wstring();
}

// The semaphore's security descriptor; none means default security.
qv::security::SecurityDescriptor ComposeSecurityDescriptor() {
    const std::wstring ownerAndGroup = TokenOwnerAndGroup();
    if (ownerAndGroup.empty())
        return qv::security::SecurityDescriptor();
    qv::security::SecurityDescriptor sd(ownerAndGroup + kSemaphoreDacl);
    if (!sd) {
        QV_LOG(QvLumoLogging::Error, kConstructor)
            << "ConvertStringSecurityDescriptorToSecurityDescriptor() failed: " << sd.error();
        return sd;
    }
    QV_LOG(QvLumoLogging::Debug, kConstructor) << "Security descriptor was composed successfully";
    return sd;
}

}  // namespace

CProtectingSemaphore::CProtectingSemaphore(const wchar_t* name) : m_hSemaphore(nullptr) {
    const ProtectingSemaphoreTimings& timings = g_ProtectingSemaphoreTimings;
    qv::security::SecurityDescriptor sd = ComposeSecurityDescriptor();

    bool bHave = false;
    for (DWORD dwAttempt = 0; dwAttempt < timings.dwAttempts && !bHave; ++dwAttempt) {
        QV_LOG(QvLumoLogging::Debug, kConstructor) << "Try to create queue semaphore";
        m_hSemaphore = CreateSemaphoreW(sd.attributes(), 1, 1, name);
        DWORD dwError = GetLastError();
        if (IsHeld(m_hSemaphore)) {
            QV_LOG(QvLumoLogging::Debug, kConstructor)
                << (dwError == ERROR_ALREADY_EXISTS ? "Queue semaphore was opened successfully"
                                                    : "Queue semaphore was created successfully");
            bHave = true;
            break;
        }
        QV_LOG(QvLumoLogging::Error, kConstructor)
            << "Can't create queue semaphore, error: " << dwError;
        m_hSemaphore = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name);
        dwError = GetLastError();
        if (IsHeld(m_hSemaphore)) {
            QV_LOG(QvLumoLogging::Debug, kConstructor) << "Queue semaphore was opened successfully";
            bHave = true;
            break;
        }
        QV_LOG(QvLumoLogging::Error, kConstructor)
            << "Can't open queue semaphore, error: " << dwError;
        Sleep(timings.dwRetryPauseMs);
    }

    if (bHave) {
        const DWORD dwWait = WaitForSingleObject(m_hSemaphore, timings.dwWaitMs);
        if (dwWait == WAIT_OBJECT_0) {
            QV_LOG(QvLumoLogging::Debug, kConstructor) << "Queue semaphore was locked successfully";
        } else {
            QV_LOG(QvLumoLogging::Error, kConstructor)
                << "Queue semaphore was not locked, error: " << static_cast<int>(dwWait);
            CloseHandle(m_hSemaphore);
            m_hSemaphore = INVALID_HANDLE_VALUE;
        }
    }
}

CProtectingSemaphore::~CProtectingSemaphore() {
    if (IsHeld(m_hSemaphore)) {
        QV_LOG(QvLumoLogging::Debug, kDestructor) << "Queue semaphore was released successfully";
        ReleaseSemaphore(m_hSemaphore, 1, nullptr);
        Sleep(g_ProtectingSemaphoreTimings.dwReleasePauseMs);
        CloseHandle(m_hSemaphore);
    }
    m_hSemaphore = nullptr;
}
