// Package extraction through the archive library, and the check of the
// unpacked files against the manifest's names.
#pragma once

#include <cstddef>
#include <set>
#include <string>

// Starts the archive library (native file system and container driver).
int InitArchiveLibrary();

// Writes every member of the package copy unpackDir\<file name of
// packagePath> below unpackDir. 1 on success, else 0; *diskError is 112
// when a file creation or write failed because the disk is full. Shuts the
// archive library down at its end.
int UnpackPackage(const char* packagePath, const char* unpackDir, int* diskError);

// Checks that every file below unpackDir is named in META-INF/MANIFEST.MF,
// apart from every file below META-INF, the package copy packageCopyName
// (may be null), info.iad when allowExtraFiles, and thumbs.db/desktop.ini,
// which wipeUnwantedFiles deletes. 1 passed, 0 failed.
int VerifyFilesInManifest(const char* unpackDir, const char* packageCopyName, int allowExtraFiles,
                          int wipeUnwantedFiles);

// The same check made before anything is written, on the package copy
// unpackDir\<file name of packagePath>: its listing read as the files the
// extraction would write, against the manifest member read from the
// package. 0, with the file check's log lines, when a member would fail the
// file check; else 1 (also when the package cannot be opened or listed, or
// the extraction would refuse its listing: the extraction then fails it).
int VerifyPackageListing(const char* packagePath, const char* unpackDir, const char* packageCopyName,
                         int allowExtraFiles, int wipeUnwantedFiles);

// Checks root/subPath and its subfolders (subPath null: root itself).
int VerifyFilesInDirectory(const char* root, const char* subPath, const std::set<std::string>& names,
                           const char* packageCopyName, int allowExtraFiles, int wipeUnwantedFiles);

// dir '/' name into out (1024 bytes, may be dir itself); the length, or 0
// when the result would not fit.
size_t CombinePath(const char* dir, const char* name, char* out);

// Creates the folder path and its missing parents; non-zero on success.
int CreateDirectoryTree(const char* path);
