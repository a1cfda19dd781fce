// qvzep-reset: asks the update agent to re-initialise itself.
#include <windows.h>
#include <conio.h>
#include <getopt.h>

#include <qvlogging/QvLumoLog.h>
#include <qvtl/Namespace.h>
#include <qvtl/Security.h>
#include <qvtl/Str.h>
#include <zep/QVZepApi.h>

#include <cstdio>
#include <string>

namespace {

const wchar_t kVersion[] = L"4.1.73";
const wchar_t kApplicationName[] = L"ZEP Reset";

void printBanner()
{
    printf("\n");
    printf("Quovex ZEP/PRAX2 Reset Tool (%s)\n", qv::str::unicodeToUtf8(kVersion).c_str());
    printf("Copyright (C) Quovex. All rights reserved.\n");
    printf("\n");
    printf("-? for help\n");
    printf("\n");
}

void printUsage()
{
    printf("This tool will re-initialize Quovex Zepmoor and Server versions 6.00 and later. \n");
    printf("\n");
    printf("qvzep-reset [-options]\n");
    printf(" [options]\n");
    printf("   -s       silent, do not ask to confirm\n");
    printf("   -v       verbose mode\n");
}

// One key from the console, after dropping keys typed before the question.
bool userConfirms()
{
    printf("Are you sure you want to reset Zepmoor? (Y/N)\r\n");
    fflush(stdout);
    // A key left in the buffer would otherwise answer the question before the user has seen it.
    while (_kbhit())
        _getch();
    // _getch needs no Enter and does not echo; a key other than y or Y counts as a refusal.
    const int key = _getch();
    return key == 'y' || key == 'Y';
}

}  // namespace

// Returns true only when QVZEP_Reset returns 0, which means the reset is scheduled, not that it
// has finished. Each outcome is both printed and logged.
bool reset_prax2(const std::wstring& ns)
{
    // The log is opened before the handle is created, so that a failed initialisation is logged
    // too.
    QvLumoLogInitNsA(nullptr, "ZEP", "ZEP", 4, 0);
    QvLumoLogFunctionA(4, "reset_prax2", "Quovex ZEP/PRAX2 Reset Tool (%s) was run",
                       qv::str::unicodeToUtf8(kVersion).c_str());
    bool result = false;
    auto handle = Zep::Api::QVZepHandle::create(kApplicationName, kVersion, ns);
    if (!handle->isInitialized()) {
        QvLumoLogFunctionA(2, "reset_prax2", "Failed to initialize ZEP API");
        printf("ERROR: Failed to initialize ZEP API\n");
    } else {
        const int code = QVZEP_Reset(handle->getApiHandle());
        if (code == 0) {
            QvLumoLogFunctionA(4, "reset_prax2", "PRAX2 reset operation was successfully scheduled");
            printf("PRAX2 reset operation was successfully scheduled\n");
            result = true;
        } else {
            QvLumoLogFunctionA(2, "reset_prax2", "PRAX2 reset failed, error = %d", code);
            printf("ERROR: PRAX2 reset failed, error = %d\n", code);
        }
    }
    QvLumoLogClose();
    // The handle has to stay alive through QVZEP_Reset, which works on its API handle; it is
    // released once the outcome is recorded.
    handle.reset();
    return result;
}

// Exit codes: 0 reset scheduled or usage shown, 1 reset failed, 5 not an administrator, 6 declined
// by the user.
int main(int argc, char** argv)
{
    bool silent = false;
    bool verbose = false;
    bool accepted = true;
    for (int option; (option = getopt_long(argc, argv, "?ivs", nullptr, nullptr)) != -1;) {
        switch (option) {
        case 's':
            silent = true;
            break;
        case 'v':
            verbose = true;
            break;
        // Accepted without effect, so -i does not lead to the usage text as an unknown option
        // would.
        case 'i':
            break;
        default:
            accepted = false;
            break;
        }
    }

    printBanner();
    // Comes before the administrator check, so the usage can be read without elevated rights.
    if (!accepted) {
        printUsage();
        return 0;
    }
    if (!qv::security::isCurrentUserAdministrator()) {
        printf("ERROR: Running this tool requires administrator privilidges\n");
        return 5;
    }
    // Asked after the administrator check, so a user who could not go on anyway is not questioned.
    // With -s the console is not read at all.
    if (!silent && !userConfirms()) {
        printf("ERROR: Interrupted by the user\n");
        return 6;
    }
    const std::wstring ns = getModuleNamespace(GetModuleHandleW(nullptr));
    if (verbose && !ns.empty())
        printf("Application namespace: %ls\n", ns.c_str());
    return reset_prax2(ns) ? 0 : 1;
}
