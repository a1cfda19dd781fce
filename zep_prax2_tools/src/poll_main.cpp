// qvzep-poll: makes the update agent check for new updates now and, with -w,
// waits for the outcome.
#include <windows.h>
#include <getopt.h>

#include <qvtl/Namespace.h>
#include <qvtl/Str.h>
#include <zep/QVZepApi.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

const wchar_t kVersion[] = L"4.1.73";
const wchar_t kApplicationName[] = L"ZEP Poll";

struct Options {
    bool wait = false;
    bool verbose = false;
    int64_t timeoutSeconds = 1800;  // 0: no limit
};
// Filled by parse_options before the other steps of main read it.
Options g_options;

// Checksum of the last download name printed, exchanged by the notification thread.
std::atomic<uint32_t> g_lastDownloadChecksum{0};

// CRC-32 as zlib computes it (reflected 0xEDB88320, inverted in and out).
uint32_t crc32(const char* data, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<unsigned char>(data[i]);
        // The term 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    // Empty input gives ~0xFFFFFFFF = 0, the same value g_lastDownloadChecksum starts with.
    return ~crc;
}

// Progress line per agent state; null: nothing printed.
const char* const kStateLines[] = {
    "Comm: Unknown\n",                           // 0
    "Comm: Suspended\n",                         // 1
    "Comm: Suspended by scheduler\n",            // 2
    "Comm: No network connection\n",            // 3
    nullptr,                                     // 4
    "Comm: Connecting\n",                        // 5
    nullptr,                                     // 6 downloading: see print_status
    "Comm: Download completed\n",                // 7
    nullptr,                                     // 8
    "Comm: Waiting\n",                           // 9
    nullptr,                                     // 10
    "Comm: Checked, no new updates available\n", // 11
    "Comm: Checked, new updates downloaded\n",   // 12
    "Comm: Check failed\n",                      // 13
    "Comm: Ready\n",                             // 14
};

void printUsage()
{
    printf("This tool will force Quovex Zepmoor to poll the server for new updates. \n");
    printf("\n");
    printf("qvzep-poll [-options]\n");
    printf(" [options]\n");
    printf("   -w       wait for the result before exiting\n");
    printf("   -t <sec> time to wait if -w specified (default is infinite)\n");
    printf("   -v       verbose mode\n");
}

void printBanner()
{
    printf("\n");
    printf("Quovex ZEP/PRAX2 Poll Tool (%s)\n", qv::str::unicodeToUtf8(kVersion).c_str());
    printf("Copyright (C) Quovex. All rights reserved.\n");
    printf("\n");
    printf("-? for help\n");
    printf("\n");
}

}  // namespace

// Fills g_options and returns false for -?, an unknown option or -t without a value. Parsing goes
// on after such an option, and the caller then shows the usage.
bool parse_options(int argc, char** argv)
{
    bool accepted = true;
    for (int option; (option = getopt_long(argc, argv, "?vwt:", nullptr, nullptr)) != -1;) {
        switch (option) {
        case 'w':
            g_options.wait = true;
            break;
        case 'v':
            g_options.verbose = true;
            break;
        case 't':
            // Text without digits gives 0, which means no limit; a number too large for 64 bits is
            // clamped to the nearest bound.
            g_options.timeoutSeconds = std::strtoll(optarg, nullptr, 10);
            break;
        default:
            accepted = false;
            break;
        }
    }
    return accepted;
}

// Runs on the notification thread for each status record while main waits.
void print_status(const qvzep_status_t& status)
{
    // The state indexes kStateLines, so values such as -1 or 15 must be turned away first.
    if (status.state < 0 || status.state >= static_cast<int32_t>(sizeof(kStateLines) / sizeof(kStateLines[0])))
        return;
    if (status.state == QVZEP_STATE_DOWNLOADING) {
        // The agent's text is read only within the record.
        const char* item = reinterpret_cast<const char*>(&status) + QVZEP_STATUS_ITEM_OFFSET;
        const std::string name(item, strnlen(item, QVZEP_STATUS_SIZE - QVZEP_STATUS_ITEM_OFFSET));
        // The checksum is exchanged even for an empty name. After a.cab, an empty name stores 0,
        // so a following a.cab is printed again, while a.cab twice in a row is printed once.
        const uint32_t checksum = crc32(name.data(), name.size());
        if (g_lastDownloadChecksum.exchange(checksum) != checksum && !name.empty())
            printf("Comm: Downloading %s\n", name.c_str());
    } else if (kStateLines[status.state]) {
        printf("%s", kStateLines[status.state]);
    }
    // Without the flush, progress would sit in the buffer when stdout is a pipe or a file.
    fflush(stdout);
}

// Exit codes: 0 success or usage, 1 registration failed, 2 API not initialised, 4 check refused or
// failed, 5 timeout.
int main(int argc, char** argv)
{
    const bool accepted = parse_options(argc, argv);
    printBanner();
    if (!accepted) {
        printUsage();
        return 0;
    }

    const std::wstring ns = getModuleNamespace(GetModuleHandleW(nullptr));
    if (g_options.verbose && !ns.empty())
        printf("Application namespace: %ls\n", ns.c_str());

    auto handle = Zep::Api::QVZepHandle::create(kApplicationName, kVersion, ns);
    if (!handle->isInitialized()) {
        printf("ERROR: Failed to initialize ZEP API\n");
        return 2;
    }

    std::shared_ptr<Zep::Api::QVZepProgress> progress;
    if (g_options.wait) {
        // Registered before the check is forced, so an outcome that comes at once is not missed. A
        // null function only suppresses the progress lines; the wait works without it.
        progress = Zep::Api::QVZepProgress::create(
            handle, g_options.verbose ? Zep::Api::QVZepProgress::StatusFunction(print_status) : nullptr);
        if (!progress->isRegistered()) {
            printf("ERROR: Could not register callback\n");
            return 1;
        }
    }

    if (QVZEP_ForceCheckNow(handle->getApiHandle()) != 0) {
        printf("ERROR: Could not force check\n");
        return 4;
    }

    int exitCode = 0;
    if (g_options.wait) {
        int code = 0;
        const bool succeeded = progress->wait(g_options.timeoutSeconds, code);
        // Ends the registration before the result is printed, so that no progress line can follow
        // the result.
        progress.reset();
        if (succeeded) {
            printf("Successfully forced zep update\n");
        } else if (code == 1) {
            printf("ERROR: Timeout\n");
            exitCode = 5;
        } else {
            printf("ERROR: ZEP update check failed\n");
            exitCode = 4;
        }
    } else {
        printf("Successfully forced zep update\n");
    }
    // Releases the registration before the handle it depends on; without -w the pointer is null
    // and this does nothing. The early returns get the same order from the reverse destruction of
    // locals.
    progress.reset();
    handle.reset();
    return exitCode;
}
