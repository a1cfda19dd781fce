// The product's crypto DLL qvclm.dll as the launcher calls it: SHA-1
// hashing, base64 decoding, public-key import and DSA signature checks.
// Every function returns 0 on success.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* QVCLM_HANDLE;

// Parameter record of qvclm_PublicKeyVerifySignature.
typedef struct QvclmVerifyParams {
    uint32_t digestLength;   // 20
    uint32_t scheme;         // QVCLM_SCHEME_DSA_SHA1
    uint32_t reserved1;      // 0
    uint32_t version;        // 1
    uint32_t reserved2;      // 0
} QvclmVerifyParams;

// Tells the DLL that a DSA signature over a SHA-1 digest is to be verified.
#define QVCLM_SCHEME_DSA_SHA1 0x44534131u

// Verification kinds (second argument of qvclm_PublicKeyVerifySignature).
#define QVCLM_VERIFY_SIGNATURE 1u

// Loads and binds the DLL; called through a guarded delay-load call.
int __stdcall QVCLMDelayLoadInit(void);

int __cdecl qvclm_HashAlloc(QVCLM_HANDLE* hash, uint32_t algorithm, uint32_t flags);
int __cdecl qvclm_HashUpdate(QVCLM_HANDLE hash, const void* data, uint32_t length, uint32_t flags);
int __cdecl qvclm_HashFinal(QVCLM_HANDLE hash, unsigned char* digest, uint32_t flags);
int __cdecl qvclm_HashFree(QVCLM_HANDLE hash, uint32_t flags);
// *length: the output buffer's size in, the decoded length out.
int __cdecl qvclm_DecodeBase64(const char* text, uint32_t textLength, unsigned char* out,
                               uint32_t* length);
// The key bytes are a public key blob as admin.pub holds it.
int __cdecl qvclm_PublicKeyImport(QVCLM_HANDLE* key, const unsigned char* data, uint32_t length,
                                  uint32_t reserved1, uint32_t reserved2);
// *valid becomes non-zero when the signature block verifies over the digest.
int __cdecl qvclm_PublicKeyVerifySignature(QVCLM_HANDLE key, uint32_t kind,
                                           const QvclmVerifyParams* params,
                                           const unsigned char* digest, uint32_t digestLength,
                                           const unsigned char* signature,
                                           uint32_t signatureLength, int* valid, uint32_t flags);
int __cdecl qvclm_PublicKeyFree(QVCLM_HANDLE key, uint32_t flags);

#ifdef __cplusplus
}
#endif
