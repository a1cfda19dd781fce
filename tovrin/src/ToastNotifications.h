// Restart toasts through the product's toast library qvtn (Windows 8 and
// later), shown while the countdown dialog is open. The library calls back
// through delegate objects whose memory layout it knows: a pointer to a table
// of two operations (destroy, invoke), then the target function.
#pragma once

#include <windows.h>
#include <shobjidl.h>

#include <string>

#include <qvtl/Handle.h>

namespace qv {
namespace ToastNotifications {
// 0 user cancelled, 1 application hid it, 2 timed out.
enum DismissalReason : INT32 { UserCanceled = 0, ApplicationHidden = 1, TimedOut = 2 };
}  // namespace ToastNotifications

// Delegate interfaces as the toast library sees them: the object starts with
// its table of operations, called with the object in ECX.
template <typename R> struct Delegate0;
template <typename R, typename A> struct Delegate1;

template <> struct Delegate0<void> {
    struct Operations {
        void(__thiscall* destroy)(Delegate0* self, unsigned int flags);
        void(__thiscall* invoke)(Delegate0* self);
    };
    const Operations* operations;
    void invoke() { operations->invoke(this); }
};

template <typename A> struct Delegate1<void, A> {
    struct Operations {
        void(__thiscall* destroy)(Delegate1* self, unsigned int flags);
        void(__thiscall* invoke)(Delegate1* self, A argument);
    };
    const Operations* operations;
    void invoke(A argument) { operations->invoke(this, argument); }
};

template <typename R> struct StaticDelegate0;
template <typename R, typename A> struct StaticDelegate1;

// Calls a plain function without arguments.
template <> struct StaticDelegate0<void> : Delegate0<void> {
    explicit StaticDelegate0(void (*pfn)()) : function(pfn) { operations = &kOperations; }
    void (*function)();

private:
    static void __thiscall destroyOp(Delegate0* self, unsigned int) {
        static_cast<StaticDelegate0*>(self)->function = nullptr;
    }
    static void __thiscall invokeOp(Delegate0* self) {
        if (void (*pfn)() = static_cast<StaticDelegate0*>(self)->function)
            pfn();
    }
    static constexpr Operations kOperations = {&destroyOp, &invokeOp};
};

// Calls a plain function with the argument.
template <typename A> struct StaticDelegate1<void, A> : Delegate1<void, A> {
    using Base = Delegate1<void, A>;
    explicit StaticDelegate1(void (*pfn)(A)) : function(pfn) { this->operations = &kOperations; }
    void (*function)(A);

private:
    static void __thiscall destroyOp(Base* self, unsigned int) {
        static_cast<StaticDelegate1*>(self)->function = nullptr;
    }
    static void __thiscall invokeOp(Base* self, A argument) {
        if (void (*pfn)(A) = static_cast<StaticDelegate1*>(self)->function)
            pfn(argument);
    }
    static constexpr typename Base::Operations kOperations = {&destroyOp, &invokeOp};
};

}  // namespace qv

using ActivatedDelegate = qv::Delegate0<void>;
using DismissedDelegate = qv::Delegate1<void, qv::ToastNotifications::DismissalReason>;
using FailedDelegate = qv::Delegate1<void, long>;

// The application user-model id of the product's toasts and shortcut.
extern const wchar_t* const TOAST_APPLICATION_ID;

// The loaded toast library; every address is null when it is not there.
class ToastNotificationLibrary {
public:
    // Loads the library from the full path; an empty or relative path loads
    // nothing (there is no search for the library by name).
    explicit ToastNotificationLibrary(const std::wstring& dllPath);
    ~ToastNotificationLibrary();
    ToastNotificationLibrary(const ToastNotificationLibrary&) = delete;
    ToastNotificationLibrary& operator=(const ToastNotificationLibrary&) = delete;

    bool IsMetroUIActive();
    std::wstring GetShortcutApplicationId(IShellLinkA* pLink);
    void ShowToastNotification(const wchar_t* pszAppId, const wchar_t* const* ppszTexts,
                               ActivatedDelegate* pActivated, DismissedDelegate* pDismissed,
                               FailedDelegate* pFailed);
    bool IsLoaded() const { return m_hModule.valid(); }

private:
    typedef HRESULT(__stdcall* GetShortcutApplicationIdFn)(IShellLinkA*, wchar_t**);
    typedef HRESULT(__stdcall* IsMetroUIActiveFn)();
    typedef HRESULT(__stdcall* ShowToastNotificationFn)(const wchar_t*, const wchar_t* const*,
                                                          ActivatedDelegate*, DismissedDelegate*,
                                                          FailedDelegate*);
    qv::ModuleHandle m_hModule;
    GetShortcutApplicationIdFn m_pfnGetShortcutApplicationId;
    IsMetroUIActiveFn m_pfnIsMetroUIActive;
    ShowToastNotificationFn m_pfnShowToastNotification;
};

// Called by the countdown dialog when it opens and when its re-show timer
// fires. When the product's shortcut is missing, the start-menu program is
// started to recreate it and the toast follows once the program has ended
// (TOAST_MENU_PROGRAM_TIMER, at most MENU_PROGRAM_WAIT_MS): the dialog does
// not wait for it.
void ShowRebootToast();
// The dialog's TOAST_MENU_PROGRAM_TIMER: the toast once the start-menu
// program has ended or has had its time.
void OnMenuProgramTimer();
// When the countdown dialog has ended: the start-menu program is no longer
// waited for (it is left to run).
void EndMenuProgramWait();
const DWORD MENU_PROGRAM_WAIT_MS = 30000;

// Callbacks of the toast library (through the process-wide delegates).
void OnToastActivated();
void OnToastDismissed(qv::ToastNotifications::DismissalReason reason);
void OnToastFailed(long hr);

// Whether a shortcut with the product's application id lies in the folder or below.
bool FindProductShortcut(const std::wstring& folder);

// Starts "program" arguments by the program's full path and waits; the exit
// code, or 0xFFFFFFFF when it cannot be started.
DWORD RunProgramAndWait(const std::wstring& program, const std::wstring& arguments);

std::wstring GetLastInstalledProductName();
// The product user interface's folder from the registry; empty when unknown
// or not an absolute path.
std::wstring GetProductGuiFolder();
std::wstring NarrowToWide(const std::string& text, UINT codePage);

// The process-wide toast library, created on first use (the DLL in the
// product GUI folder).
ToastNotificationLibrary& GetToastNotificationLibrary();
