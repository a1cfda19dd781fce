// The one reading of a package's manifest and signature files. The file
// check and the signature check both take their entries from here, so a
// name the file check lets pass is a name whose digest the signature check
// verifies.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One entry: a section that begins with its "Name: " line.
struct ManifestEntry {
    std::string name;                      // the text after "Name: "
    std::vector<std::string> digestLines;  // the entry's "SHA-Digest"/"SHA1-Digest" lines, whole
    size_t sectionStart = 0;               // offset of the "Name: " line
    size_t sectionLength = 0;              // up to and with the empty line that ends it
    bool sectionEnded = false;             // an empty line ends the section
};

struct ManifestFile {
    std::string bytes;                     // the file as read
    std::vector<std::string> mainLines;    // lines of the main section (before the first entry)
    std::vector<ManifestEntry> entries;    // in file order
};

// Largest manifest or signature file that is read.
const size_t kMaxManifestFileSize = 16 * 1024 * 1024;
// Bytes of a signature block that are read (the rest of the file is not).
const size_t kMaxSignatureBlockSize = 512;

// Reads the file whole. False when it cannot be opened or read, or is
// larger than kMaxManifestFileSize; *why says which.
bool ReadManifestFile(const char* path, std::string& bytes, std::string* why);

// Splits the text into its main section and entries. Lines end at LF; CR
// characters before the LF are dropped; sections are separated by empty
// lines. An entry is a section whose first line begins with "Name: ";
// a section without such a line adds nothing. False, with *why, when the
// text holds a NUL byte, a "Name: " line that does not begin its section
// (two names in one entry), an empty name, a name listed twice (compared by
// ManifestNameKey, as the file check compares paths), or a
// "Name: " or digest line continued by a line that begins with a blank.
bool ParseManifestText(const std::string& bytes, ManifestFile& out, std::string* why);

// The name in upper case by the multibyte rules of the ANSI code page, one
// character at a time: a double-byte character, or under code page 65001 a
// UTF-8 sequence, is folded as one character (a full-width letter gets its
// capital), never its trail byte alone; a
// character keeps its bytes when its capital is not in the code page in as
// many bytes. The key has the name's length. *converted (when given) is
// false when some character does not convert from the code page (an
// invalid sequence, a lead byte at the end), whose bytes then stay. The file
// check, the check of the package's listing and the manifest's duplicate
// names all compare names by this key.
std::string ManifestNameKey(const std::string& name, bool* converted = nullptr);

// The manifest text that the file check of this process last accepted for
// the folder unpackDir, so that the signature check verifies the same text.
void RememberCheckedManifest(const char* unpackDir, const std::string& bytes);
// True when no manifest was accepted for unpackDir in this process, or the
// accepted text equals bytes.
bool IsCheckedManifest(const char* unpackDir, const std::string& bytes);
