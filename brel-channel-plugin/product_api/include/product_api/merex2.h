// The product's manifest verifier (merex2ns32.dll). All exports are cdecl;
// results and errors are 0 on success.
#pragma once

#define MEREX2_CALL __cdecl

extern "C" {

typedef struct merex2_context* merex2_ctx;                    // null on failure
typedef struct merex2_manifest_context* merex2_manifest_ctx;  // null on failure

// Called whenever the verifier logs.
typedef void(MEREX2_CALL* merex2_log_callback_wchar)(int level, const wchar_t* file, int line, void* userData,
                                                      const wchar_t* message);

// Does nothing; the first call loads the DLL.
int MEREX2_CALL merex2_dll_donothing(void);
merex2_ctx MEREX2_CALL merex2_create(int* error);
int MEREX2_CALL merex2_set_namespace_wchar(merex2_ctx context, const wchar_t* ns);
int MEREX2_CALL merex2_set_log_callback_wchar(merex2_ctx context, merex2_log_callback_wchar callback,
                                              void* userData);
merex2_manifest_ctx MEREX2_CALL merex2_manifest_context_create_wchar(merex2_ctx context, const wchar_t* folder,
                                                                     const wchar_t* manifest,
                                                                     const wchar_t* publisher, int* error);
int MEREX2_CALL merex2_set_extra_acl_directory_wchar(merex2_manifest_ctx manifest, const wchar_t* folder);
int MEREX2_CALL merex2_ignore_filename_wchar(merex2_manifest_ctx manifest, const wchar_t* name);
int MEREX2_CALL merex2_verify_manifest(merex2_manifest_ctx manifest, void* reserved1, void* reserved2,
                                       void* reserved3, void* reserved4);
void MEREX2_CALL merex2_manifest_context_destroy(merex2_manifest_ctx manifest);
void MEREX2_CALL merex2_destroy(merex2_ctx context);
// Owned by the DLL.
const wchar_t* MEREX2_CALL merex2_error_string_wchar(int code);

}  // extern "C"
