// Child program of the process tests. The first argument picks what it does:
//   info          prints its command line and working folder, exits 0
//   exit N        exits with code N
//   sleep MS      sleeps, exits 0
//   line          reads one line from standard input, answers on both streams
//   trickle       writes "a", waits 300 ms, writes "b", exits
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

void writeTo(HANDLE stream, const std::string& text)
{
    DWORD written = 0;
    WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string utf8(const wchar_t* text)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(size > 0 ? size - 1 : 0, '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], size, nullptr, nullptr);
    return result;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"info") {
        wchar_t folder[MAX_PATH] = {};
        GetCurrentDirectoryW(MAX_PATH, folder);
        writeTo(out, "cmd=" + utf8(GetCommandLineW()) + "\ncwd=" + utf8(folder) + "\n");
        return 0;
    }
    if (mode == L"exit" && argc > 2)
        return static_cast<int>(wcstol(argv[2], nullptr, 10));
    if (mode == L"sleep" && argc > 2) {
        Sleep(static_cast<DWORD>(wcstoul(argv[2], nullptr, 10)));
        return 0;
    }
    if (mode == L"line") {
        std::string line;
        char c = 0;
        DWORD read = 0;
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        while (ReadFile(in, &c, 1, &read, nullptr) && read == 1 && c != '\n')
            line += c;
        writeTo(out, "got:" + line + "\n");
        writeTo(err, "err:" + line + "\n");
        return 0;
    }
    if (mode == L"trickle") {
        writeTo(out, "a");
        Sleep(300);
        writeTo(out, "b");
        return 0;
    }
    return 99;
}
