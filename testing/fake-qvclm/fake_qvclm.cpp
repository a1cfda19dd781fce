// The crypto DLL for tests: real SHA-1 (bcrypt), base64 and DSA 1024/160
// verification (bcrypt, V1 public blob), every call recorded.
//   QV_FAKE_LOG           file that the calls are appended to
//   QVCLM_INIT_RESULT     what QVCLMDelayLoadInit returns (default 0)
//   QVCLM_FAIL            comma-separated function names (without the
//                         "qvclm_" prefix) that fail with -1
// Key bytes: a BCRYPT_DSA_PUBLIC_BLOB (V1). Signature block: DER DSA-Sig
// (SEQUENCE of INTEGER r, INTEGER s).
#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakes/fake_recorder.h"
#include "qvclm.h"

using qv::fake::record;

namespace {

// Commas around both the list and the name make only whole entries match: "HashFinal" is found in
// "HashFinal,HashFree", but "Hash" is not. Blanks are not trimmed.
bool failing(const char* name) {
    std::string list = "," + qv::fake::setting("QVCLM_FAIL") + ",";
    return list.find(std::string(",") + name + ",") != std::string::npos;
}

// The handle given to callers points to this object, which owns both bcrypt handles until
// qvclm_HashFree.
struct Hash {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

struct Key {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
};

// Gives the 6-bit value of a character, for example 27 for "b", and -1 for anything outside the
// alphabet, including "=" and line breaks.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// One DER INTEGER at p (within end) as a 20-byte big-endian number.
bool readInteger(const unsigned char*& p, const unsigned char* end, unsigned char out[20]) {
    if (end - p < 2 || p[0] != 0x02) return false;
    size_t length = p[1];
    p += 2;
    if (static_cast<size_t>(end - p) < length) return false;
    const unsigned char* value = p;
    // p is the caller's pointer and moves past the whole INTEGER, so the next call starts at the
    // following one.
    p += length;
    // DER puts a zero byte before a number whose top bit is set, so a 160-bit value may take 21
    // bytes. Leading zeros are dropped until 20 remain.
    while (length > 20 && *value == 0) {
        ++value;
        --length;
    }
    if (length > 20) return false;
    memset(out, 0, 20);
    // Right-aligned, as shorter numbers need zeros in front: 19 bytes land at out + 1 and out[0]
    // stays 0.
    memcpy(out + 20 - length, value, length);
    return true;
}

// Turns the DER pair into the fixed form that bcrypt expects, r in the first 20 bytes and s in the
// last 20. The two INTEGERs must fill the sequence exactly: with 20 value bytes each they take 22
// + 22 = 44, the body length in der[1].
bool derToRaw(const unsigned char* der, size_t length, unsigned char raw[40]) {
    if (length < 2 || der[0] != 0x30) return false;
    size_t body = der[1];
    if (body + 2 > length) return false;
    const unsigned char* p = der + 2;
    const unsigned char* end = p + body;
    return readInteger(p, end, raw) && readInteger(p, end, raw + 20) && p == end;
}

}  // namespace

extern "C" {

int __stdcall QVCLMDelayLoadInit(void) {
    record("QVCLMDelayLoadInit");
    return qv::fake::settingInt("QVCLM_INIT_RESULT", 0);
}

int __cdecl qvclm_HashAlloc(QVCLM_HANDLE* handle, uint32_t algorithm, uint32_t flags) {
    record("qvclm_HashAlloc %u %u", algorithm, flags);
    *handle = nullptr;
    // A failure requested by the environment returns -1, while a failure of bcrypt itself returns
    // -2, so a test can tell them apart.
    if (failing("HashAlloc")) return -1;
    Hash* hash = new Hash;
    // The algorithm argument is only recorded; SHA-1 is used whatever it says. If the second call
    // fails the provider is already open, which is why the cleanup tests its handle.
    if (BCryptOpenAlgorithmProvider(&hash->algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0) != 0 ||
        BCryptCreateHash(hash->algorithm, &hash->hash, nullptr, 0, nullptr, 0, 0) != 0) {
        if (hash->algorithm) BCryptCloseAlgorithmProvider(hash->algorithm, 0);
        delete hash;
        return -2;
    }
    *handle = hash;
    return 0;
}

int __cdecl qvclm_HashUpdate(QVCLM_HANDLE handle, const void* data, uint32_t length, uint32_t flags) {
    record("qvclm_HashUpdate %u %u", length, flags);
    if (failing("HashUpdate") || !handle) return -1;
    Hash* hash = static_cast<Hash*>(handle);
    return BCryptHashData(hash->hash, static_cast<PUCHAR>(const_cast<void*>(data)), length, 0) == 0 ? 0 : -2;
}

int __cdecl qvclm_HashFinal(QVCLM_HANDLE handle, unsigned char* digest, uint32_t flags) {
    record("qvclm_HashFinal %u", flags);
    if (failing("HashFinal") || !handle) return -1;
    Hash* hash = static_cast<Hash*>(handle);
    // Writes 20 bytes, the size of a SHA-1 digest, so the caller's buffer must hold that many. The
    // handle still has to be freed afterwards.
    return BCryptFinishHash(hash->hash, digest, 20, 0) == 0 ? 0 : -2;
}

int __cdecl qvclm_HashFree(QVCLM_HANDLE handle, uint32_t flags) {
    // Records whether a handle was passed rather than its address, which would differ from run to
    // run.
    record("qvclm_HashFree %s %u", handle ? "hash" : "null", flags);
    Hash* hash = static_cast<Hash*>(handle);
    if (!hash) return -1;
    // The hash goes before the provider it was created from.
    BCryptDestroyHash(hash->hash);
    BCryptCloseAlgorithmProvider(hash->algorithm, 0);
    delete hash;
    return 0;
}

// On entry *length is the capacity of out, and on success it becomes the number of bytes written.
// On an error it keeps its old value, although some bytes may already be in out.
int __cdecl qvclm_DecodeBase64(const char* text, uint32_t textLength, unsigned char* out,
                               uint32_t* length) {
    // The text comes with a length and need not end in a NUL, hence the bounded format.
    record("qvclm_DecodeBase64 %.*s %u %u", static_cast<int>(textLength), text, textLength, *length);
    if (failing("DecodeBase64")) return -1;
    uint32_t written = 0;
    uint32_t bits = 0;
    int count = 0;
    for (uint32_t i = 0; i < textLength; ++i) {
        // The first "=" ends the input; whatever follows is not looked at.
        if (text[i] == '=') break;
        int value = base64Value(text[i]);
        if (value < 0) return -3;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        // Four 6-bit values make 24 bits, written as three bytes from the highest down.
        if (++count == 4) {
            for (int k = 2; k >= 0; --k) {
                if (written >= *length) return -4;
                out[written++] = static_cast<unsigned char>(bits >> (8 * k));
            }
            bits = 0;
            count = 0;
        }
    }
    // A remainder of two characters gives one byte and three give two. For "TQ==" the values 19
    // and 16 make 1232, and shifting by 6 * 2 - 8 = 4 gives 77, the letter "M".
    for (int k = 0; k < count - 1; ++k) {
        if (written >= *length) return -4;
        out[written++] = static_cast<unsigned char>(bits >> (6 * count - 8 * (k + 1)));
    }
    *length = written;
    return 0;
}

// Sets *handle only on success; unlike qvclm_HashAlloc it doesn't clear it first.
int __cdecl qvclm_PublicKeyImport(QVCLM_HANDLE* handle, const unsigned char* data, uint32_t length,
                                  uint32_t reserved1, uint32_t reserved2) {
    record("qvclm_PublicKeyImport %u %u %u", length, reserved1, reserved2);
    if (failing("PublicKeyImport")) return -1;
    Key* key = new Key;
    if (BCryptOpenAlgorithmProvider(&key->algorithm, BCRYPT_DSA_ALGORITHM, nullptr, 0) != 0) {
        delete key;
        return -2;
    }
    NTSTATUS status = BCryptImportKeyPair(key->algorithm, nullptr, BCRYPT_DSA_PUBLIC_BLOB, &key->key,
                                          const_cast<PUCHAR>(data), length, 0);
    // No key exists at this point, so only the provider is closed. The bcrypt status is passed on
    // unchanged and tells the caller why the blob was refused.
    if (status != 0) {
        BCryptCloseAlgorithmProvider(key->algorithm, 0);
        delete key;
        return static_cast<int>(status);
    }
    *handle = key;
    return 0;
}

int __cdecl qvclm_PublicKeyVerifySignature(QVCLM_HANDLE handle, uint32_t kind,
                                           const QvclmVerifyParams* params,
                                           const unsigned char* digest, uint32_t digestLength,
                                           const unsigned char* signature,
                                           uint32_t signatureLength, int* valid, uint32_t flags) {
    // Missing params are recorded as zeros, so the call is logged before its arguments are
    // checked.
    record("qvclm_PublicKeyVerifySignature kind=%u params=%u,%08X,%u,%u,%u digest=%u block=%u flags=%u",
           kind, params ? params->digestLength : 0, params ? params->scheme : 0,
           params ? params->reserved1 : 0, params ? params->version : 0,
           params ? params->reserved2 : 0, digestLength, signatureLength, flags);
    *valid = 0;
    if (failing("PublicKeyVerifySignature")) return -1;
    // Every field must have its one accepted value, so a caller that fills the structure
    // differently gets -3 instead of a verification result.
    if (!handle || kind != QVCLM_VERIFY_SIGNATURE || !params || params->digestLength != 20 ||
        params->scheme != QVCLM_SCHEME_DSA_SHA1 || params->reserved1 != 0 || params->version != 1 ||
        params->reserved2 != 0 || digestLength != 20)
        return -3;
    unsigned char raw[40];
    if (!derToRaw(signature, signatureLength, raw)) return -4;
    Key* key = static_cast<Key*>(handle);
    // A signature that doesn't match is no call error: the function returns 0 and leaves the
    // verdict in *valid. Any bcrypt failure counts as not valid too.
    NTSTATUS status = BCryptVerifySignature(key->key, nullptr, const_cast<PUCHAR>(digest), 20, raw,
                                            sizeof raw, 0);
    *valid = status == 0 ? 1 : 0;
    // A second entry with the verdict; calls that returned early have only the first.
    record("qvclm_PublicKeyVerifySignature valid=%d", *valid);
    return 0;
}

int __cdecl qvclm_PublicKeyFree(QVCLM_HANDLE handle, uint32_t flags) {
    record("qvclm_PublicKeyFree %s %u", handle ? "key" : "null", flags);
    Key* key = static_cast<Key*>(handle);
    if (!key) return -1;
    // As with the hash, the key is destroyed before its provider is closed, and a null handle has
    // already returned -1.
    BCryptDestroyKey(key->key);
    BCryptCloseAlgorithmProvider(key->algorithm, 0);
    delete key;
    return 0;
}

}  // extern "C"
