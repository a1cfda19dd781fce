// Makes guarded calls into delay-loaded DLLs and prints each result.
//   delayload_probe CALL[@NAMESPACE]...
// CALL is init, add, ordinal, missing, absent, none, or direct (the DLL's
// own function as the entry); without "@" the
// namespace is null. Prints "CALL CODE [MODULE] VALUE" per call.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "delayload/delay_load.h"

extern "C" {
int __stdcall QvSampleInit();
int __cdecl QvSampleAdd(int a, int b);
int __stdcall QvSampleByOrdinal();
int __stdcall QvSampleMissing();
int __stdcall QvAbsentInit();
}

namespace {

int value = 0;

void callInit() { value = QvSampleInit(); }
void callAdd() { value = QvSampleAdd(2, 3); }
void callOrdinal() { value = QvSampleByOrdinal(); }
void callMissing() { value = QvSampleMissing(); }
void callAbsent() { value = QvAbsentInit(); }

struct Call {
    const char* name;
    LumoDelayLoadEntry entry;
};

const Call kCalls[] = {
    {"init", &callInit}, {"add", &callAdd}, {"ordinal", &callOrdinal},
    {"missing", &callMissing}, {"absent", &callAbsent}, {"none", nullptr},
    {"direct", lumoDelayLoadEntry(&QvSampleInit)},
};

std::wstring widen(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    for (size_t i = 0; i < text.size(); ++i) wide[i] = static_cast<unsigned char>(text[i]);
    return wide;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        size_t at = argument.find('@');
        std::string name = argument.substr(0, at);
        std::wstring ns = at == std::string::npos ? std::wstring() : widen(argument.substr(at + 1));
        const Call* call = nullptr;
        for (const Call& candidate : kCalls)
            if (name == candidate.name) call = &candidate;
        if (!call) {
            std::printf("unknown call %s\n", name.c_str());
            return 2;
        }
        value = 0;
        LumoDelayLoadError error;
        std::memset(&error, 'z', sizeof(error));
        int code = LumoDelayLoadInvoke(at == std::string::npos ? nullptr : ns.c_str(), call->entry, &error);
        std::printf("%s %d [%s] %d\n", name.c_str(), code, error.code == code ? error.moduleName : "?", value);
        std::fflush(stdout);
    }
    return 0;
}
