// Manifest-verifier double. Records every call; answers as the environment
// says (each 0 by default):
//   QV_MEREX2_CREATE_ERROR     merex2_create fails with this error
//   QV_MEREX2_NAMESPACE_ERROR  merex2_set_namespace_wchar result
//   QV_MEREX2_MANIFEST_ERROR   merex2_manifest_context_create_wchar fails with this error
//   QV_MEREX2_ACL_ERROR        merex2_set_extra_acl_directory_wchar result
//   QV_MEREX2_VERIFY_RESULT    merex2_verify_manifest result
//   QV_MEREX2_LOG_MESSAGE      text that verification hands the log callback (level 3)
#include <product_api/merex2.h>

#include <cstdint>
#include <string>

#include "fakes/fake_recorder.h"

using qv::fake::record;
using qv::fake::setting;
using qv::fake::settingInt;
using qv::fake::utf8;

namespace {

// What a merex2_ctx handle really points to. It holds the callback from its registration until
// verification uses it.
struct Context {
    merex2_log_callback_wchar callback = nullptr;
    void* userData = nullptr;
};

// What a merex2_manifest_ctx handle points to. The owner is borrowed, so the context must still
// exist when the manifest is verified.
struct ManifestContext {
    Context* owner;
};

// For log text only: unsigned long has 32 bits on Windows, so a 64-bit pointer loses its upper
// half and must not be turned back.
unsigned long number(const void* pointer)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace

extern "C" {

int MEREX2_CALL merex2_dll_donothing(void)
{
    record("merex2_dll_donothing");
    return 0;
}

// The error is written on success too, as 0. A non-null result belongs to the caller until
// merex2_destroy.
merex2_ctx MEREX2_CALL merex2_create(int* error)
{
    *error = settingInt("QV_MEREX2_CREATE_ERROR", 0);
    record("merex2_create");
    return *error ? nullptr : reinterpret_cast<merex2_ctx>(new Context());
}

// The namespace is only recorded; the result comes from the environment and the context is not
// touched.
int MEREX2_CALL merex2_set_namespace_wchar(merex2_ctx, const wchar_t* ns)
{
    record("merex2_set_namespace_wchar ns=%s", utf8(ns).c_str());
    return settingInt("QV_MEREX2_NAMESPACE_ERROR", 0);
}

// A later call replaces both values, and a null callback turns messages off. The context is
// dereferenced, so it must come from a successful merex2_create.
int MEREX2_CALL merex2_set_log_callback_wchar(merex2_ctx context, merex2_log_callback_wchar callback, void* userData)
{
    record("merex2_set_log_callback_wchar callback=%s user=%lu", callback ? "set" : "null", number(userData));
    Context* c = reinterpret_cast<Context*>(context);
    c->callback = callback;
    c->userData = userData;
    return 0;
}

merex2_manifest_ctx MEREX2_CALL merex2_manifest_context_create_wchar(merex2_ctx context, const wchar_t* folder,
                                                                     const wchar_t* manifest,
                                                                     const wchar_t* publisher, int* error)
{
    record("merex2_manifest_context_create_wchar folder=%s manifest=%s publisher=%s", utf8(folder).c_str(),
           utf8(manifest).c_str(), utf8(publisher).c_str());
    *error = settingInt("QV_MEREX2_MANIFEST_ERROR", 0);
    // A scripted failure allocates nothing, so the caller has no manifest context to destroy.
    if (*error)
        return nullptr;
    return reinterpret_cast<merex2_manifest_ctx>(new ManifestContext{reinterpret_cast<Context*>(context)});
}

int MEREX2_CALL merex2_set_extra_acl_directory_wchar(merex2_manifest_ctx, const wchar_t* folder)
{
    record("merex2_set_extra_acl_directory_wchar folder=%s", utf8(folder).c_str());
    return settingInt("QV_MEREX2_ACL_ERROR", 0);
}

int MEREX2_CALL merex2_ignore_filename_wchar(merex2_manifest_ctx, const wchar_t* name)
{
    record("merex2_ignore_filename_wchar name=%s", utf8(name).c_str());
    return 0;
}

// Reads no files: the four pointers are only recorded, and the result is the scripted one whether
// or not a message is sent.
int MEREX2_CALL merex2_verify_manifest(merex2_manifest_ctx manifest, void* a, void* b, void* c, void* d)
{
    record("merex2_verify_manifest %lu %lu %lu %lu", number(a), number(b), number(c), number(d));
    const std::string message = setting("QV_MEREX2_LOG_MESSAGE");
    Context* owner = reinterpret_cast<ManifestContext*>(manifest)->owner;
    if (!message.empty() && owner->callback) {
        // Widens byte by byte, which keeps ASCII text as it is. The callback runs before this
        // function returns, and its text pointer is valid only during that call.
        const std::wstring wide(message.begin(), message.end());
        owner->callback(3, L"verify.cpp", 42, owner->userData, wide.c_str());
    }
    return settingInt("QV_MEREX2_VERIFY_RESULT", 0);
}

// Frees only the manifest's own record; the owning context stays usable and needs its own
// merex2_destroy.
void MEREX2_CALL merex2_manifest_context_destroy(merex2_manifest_ctx manifest)
{
    record("merex2_manifest_context_destroy");
    delete reinterpret_cast<ManifestContext*>(manifest);
}

void MEREX2_CALL merex2_destroy(merex2_ctx context)
{
    record("merex2_destroy");
    delete reinterpret_cast<Context*>(context);
}

// The text is kept per thread, so a returned pointer holds until the same thread calls again; code
// 5 gives "merex2 error 5".
const wchar_t* MEREX2_CALL merex2_error_string_wchar(int code)
{
    record("merex2_error_string_wchar %d", code);
    static thread_local std::wstring text;
    text = L"merex2 error " + std::to_wstring(code);
    return text.c_str();
}

}  // extern "C"
