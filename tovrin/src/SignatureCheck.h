// Signature check of an unpacked package: file digests in the manifest,
// section digests in a signature file, and the DSA signature of that file
// through the crypto DLL qvclm.
#pragma once

#include <memory>
#include <string>

#include "PackageExtraction.h"

// Binds the crypto DLL; false when it cannot be loaded.
bool initialize_hash();

// The three steps of the check on the folder unpackDir. keyPath is the
// public key file given on the command line (keyPathGiven non-zero), else
// the key comes from the management agent's folder or the registry.
// useAllPair selects all.sf/all.kxs, else admin.sf/admin.kxs. Every file
// the manifest lists is hashed where it lies in unpackDir.
bool CheckSignatureAtFile(const char* unpackDir, const char* keyPath, int keyPathGiven, int useAllPair);

// Before anything of the package is written: the second and third steps
// (the signature file's digests of the manifest and of its sections, and the
// signature file's DSA signature) on the package's own files as read from
// its archive, with the check's own log lines. The file digests need the
// written files and stay with CheckSignatureAtFile. signatureFile and
// signatureBlock are null when the package has no such file (or it is too
// big to read); unpackDir names the files in the log lines.
bool CheckSignatureOfPackage(const char* unpackDir, const std::string& manifestBytes,
                             const std::string* signatureFile, const std::string* signatureBlock,
                             const char* keyPath, int keyPathGiven, int useAllPair);

// With /S, the first step of the check (the manifest's file digests) made
// on each member's bytes before the extraction writes them, for
// UnpackPackage: the members whose files the manifest names must match their
// digests, each before anything of it is written; a member that does not
// refuses the package with the step's lines. After them, the names that no
// member came to are checked on the unpack folder as the step checks them.
// manifestBytes: the manifest as the package's listing read it (its
// signature already checked).
std::unique_ptr<MemberCheck> MakeManifestDigestCheck(const char* unpackDir, const std::string& manifestBytes);
