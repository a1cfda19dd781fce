// Signature check of an unpacked package: file digests in the manifest,
// section digests in a signature file, and the DSA signature of that file
// through the crypto DLL qvclm.
#pragma once

// Binds the crypto DLL; false when it cannot be loaded.
bool initialize_hash();

// The three steps of the check on the folder unpackDir. keyPath is the
// public key file given on the command line (keyPathGiven non-zero), else
// the key comes from the management agent's folder or the registry.
// useAllPair selects all.sf/all.kxs, else admin.sf/admin.kxs.
bool CheckSignatureAtFile(const char* unpackDir, const char* keyPath, int keyPathGiven, int useAllPair);
