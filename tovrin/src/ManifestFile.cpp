// Reading and splitting the manifest and the signature files.
#include "ManifestFile.h"

#include <windows.h>

#include <cstring>
#include <mutex>
#include <set>

namespace {

const char kNamePrefix[] = "Name: ";
const size_t kNamePrefixLength = sizeof kNamePrefix - 1;

// The text the file check accepted, and its folder.
std::mutex g_checkedLock;
std::string g_checkedDir;
std::string g_checkedBytes;
bool g_bChecked = false;

bool IsDigestLine(const std::string& line) {
    return line.find("SHA-Digest") != std::string::npos || line.find("SHA1-Digest") != std::string::npos;
}

bool Fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

}  // namespace

std::string ManifestNameKey(const std::string& name) {
    std::string out = name;
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (IsDBCSLeadByte(c) && i + 1 < out.size()) {
            ++i;
        } else if (c >= 'a' && c <= 'z') {
            out[i] = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

bool ReadManifestFile(const char* path, std::string& bytes, std::string* why) {
    bytes.clear();
    HANDLE hFile = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) return Fail(why, "cannot be opened");
    char piece[4096];
    bool bRead = true;
    for (;;) {
        DWORD dwRead = 0;
        if (!ReadFile(hFile, piece, sizeof piece, &dwRead, nullptr)) {
            bRead = false;
            if (why) *why = "cannot be read";
            break;
        }
        if (dwRead == 0) break;
        if (bytes.size() + dwRead > kMaxManifestFileSize) {
            bRead = false;
            if (why) *why = "is too big";
            break;
        }
        bytes.append(piece, dwRead);
    }
    CloseHandle(hFile);
    return bRead;
}

bool ParseManifestText(const std::string& bytes, ManifestFile& out, std::string* why) {
    out = ManifestFile();
    out.bytes = bytes;
    if (bytes.find('\0') != std::string::npos) return Fail(why, "holds a NUL byte");

    std::set<std::string> keys;
    bool bInSection = false;     // a section has begun and no empty line ended it
    bool bFirstSection = true;   // still in the file's first section
    bool bInEntry = false;       // the current section is an entry
    bool bNameOrDigest = false;  // the line before was a name or a digest line
    size_t start = 0;
    while (start < bytes.size()) {
        size_t lf = bytes.find('\n', start);
        const size_t next = lf == std::string::npos ? bytes.size() : lf + 1;
        size_t end = lf == std::string::npos ? bytes.size() : lf;
        while (end > start && bytes[end - 1] == '\r') --end;
        const std::string line = bytes.substr(start, end - start);

        // A line that begins with a blank continues the line before it in
        // signed-JAR manifests. Names and digests are read from their own
        // line alone, so one of them continued would be read as something
        // other than what was signed: the file is refused.
        if (!line.empty() && line[0] == ' ' && bNameOrDigest)
            return Fail(why, "continues a name or digest line with [" + line + "]");
        bNameOrDigest = line.compare(0, kNamePrefixLength, kNamePrefix) == 0 || IsDigestLine(line);

        if (line.empty()) {
            if (bInEntry) {
                out.entries.back().sectionLength = next - out.entries.back().sectionStart;
                out.entries.back().sectionEnded = true;
            }
            if (bInSection) bFirstSection = false;
            bInSection = bInEntry = false;
        } else if (line.compare(0, kNamePrefixLength, kNamePrefix) == 0) {
            if (bInSection) return Fail(why, "has a second name in the section of [" + line.substr(6) + "]");
            ManifestEntry entry;
            entry.name = line.substr(kNamePrefixLength);
            if (entry.name.empty()) return Fail(why, "has an empty name");
            if (!keys.insert(ManifestNameKey(entry.name)).second)
                return Fail(why, "lists the name [" + entry.name + "] twice");
            entry.sectionStart = start;
            entry.sectionLength = next - start;
            out.entries.push_back(entry);
            bInSection = bInEntry = true;
        } else {
            if (bInEntry) {
                if (IsDigestLine(line)) out.entries.back().digestLines.push_back(line);
                out.entries.back().sectionLength = next - out.entries.back().sectionStart;
            } else if (bFirstSection) {
                out.mainLines.push_back(line);
            }
            bInSection = true;
        }
        start = next;
    }
    return true;
}

void RememberCheckedManifest(const char* unpackDir, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(g_checkedLock);
    g_checkedDir = ManifestNameKey(unpackDir ? unpackDir : "");
    g_checkedBytes = bytes;
    g_bChecked = true;
}

bool IsCheckedManifest(const char* unpackDir, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(g_checkedLock);
    if (!g_bChecked || g_checkedDir != ManifestNameKey(unpackDir ? unpackDir : "")) return true;
    return g_checkedBytes == bytes;
}
