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

// The upper case of one character of the ANSI code page (one byte, a lead
// and a trail byte, or under UTF-8 a sequence of up to four bytes), written
// over it in place. It is taken only when
// the code page holds it exactly and in as many bytes: a name keeps its
// length, and no letter is folded to a stand-in such as '?' or to a letter
// of another shape (the Greek capital of the micro sign is not in code page
// 1252, so the sign stays). False when the character does not convert from
// the code page at all; its bytes stay.
bool FoldCharacter(char* bytes, int count, bool bUtf8) {
    wchar_t wide[2] = {};
    const int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, count, wide, 2);
    // One UTF-16 unit, or under UTF-8 a surrogate pair.
    if (units < 1 || (units == 2 && !bUtf8)) return false;
    wchar_t upper[2] = {wide[0], wide[1]};
    CharUpperBuffW(upper, static_cast<DWORD>(units));
    if (memcmp(upper, wide, sizeof upper) == 0) return true;
    char back[8] = {};
    BOOL bUsedDefault = FALSE;
    // UTF-8 takes neither best-fit flags nor a default character.
    const int n = WideCharToMultiByte(CP_ACP, bUtf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS, upper, units, back,
                                      sizeof back, nullptr, bUtf8 ? nullptr : &bUsedDefault);
    wchar_t again[2] = {};
    if (n != count || bUsedDefault || MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, back, n, again, 2) != units ||
        memcmp(again, upper, sizeof upper) != 0)
        return true;
    memcpy(bytes, back, static_cast<size_t>(n));
    return true;
}

// The bytes of the UTF-8 sequence that begins at text[i]: its lead byte and
// as many continuation bytes as the lead byte announces; 0 when text[i]
// begins no such sequence (a continuation byte, a lead byte of no
// character, or too few continuation bytes).
size_t Utf8SequenceLength(const std::string& text, size_t i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
    return length;
}

}  // namespace

std::string ManifestNameKey(const std::string& name, bool* converted) {
    std::string out = name;
    bool bConverted = true;
    const bool bUtf8 = GetACP() == CP_UTF8;
    for (size_t i = 0; i < out.size();) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (bUtf8 && c >= 0x80) {
            // Under UTF-8 a lead byte and its continuation bytes are one
            // character; a byte of no valid sequence keeps its bytes.
            const size_t length = Utf8SequenceLength(out, i);
            if (length) {
                bConverted &= FoldCharacter(&out[i], static_cast<int>(length), true);
                i += length;
            } else {
                bConverted = false;
                ++i;
            }
        } else if (IsDBCSLeadByte(c)) {
            // A lead byte and its trail byte are one character; a trail byte
            // is never read as a letter of its own.
            if (i + 1 < out.size()) {
                bConverted &= FoldCharacter(&out[i], 2, false);
            } else {
                bConverted = false;  // a lead byte without its trail byte
            }
            i += 2;
        } else {
            if (c >= 'a' && c <= 'z') {
                out[i] = static_cast<char>(c - 'a' + 'A');
            } else if (c >= 0x80) {
                bConverted &= FoldCharacter(&out[i], 1, false);
            }
            ++i;
        }
    }
    if (converted) *converted = bConverted;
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
