// A scratch folder under the Windows temporary folder, removed with its
// files when the object goes away.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

class TempFolder {
public:
    TempFolder()
    {
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        static int serial;
        path_ = std::string(base) + "qvarchive-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(++serial);
        CreateDirectoryA(path_.c_str(), nullptr);
    }
    ~TempFolder()
    {
        for (const std::string& f : files_) {
            SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileA(f.c_str());
        }
        RemoveDirectoryA(path_.c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }

    // The full path of a file in the folder (removed at the end).
    std::string file(const std::string& name)
    {
        std::string full = path_ + "\\" + name;
        files_.push_back(full);
        return full;
    }

    // Writes a file and returns its full path.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::string full = file(name);
        HANDLE h = CreateFileA(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD done = 0;
        if (!bytes.empty())
            WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
        CloseHandle(h);
        return full;
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// n bytes of a pattern that differs at every position of a 4 KiB block.
inline std::vector<uint8_t> PatternBytes(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    return v;
}

} // namespace qvtest
