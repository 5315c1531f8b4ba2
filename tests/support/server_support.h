// Helpers for the server's tests: the built DLL loaded as the shell loads
// it, a data object of the test's own that counts what is done to it, and a
// hook that watches the dialogs of the thread and drives the scan dialog.
// Header only, shared by the server's test programs.
#ifndef QUORVANE_TEST_SERVER_SUPPORT_H
#define QUORVANE_TEST_SERVER_SUPPORT_H

#include "fixtures.h"

#include "res/resource.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <functional>
#include <string>
#include <vector>

namespace qt {

// The built trevasol.dll, loaded with LoadLibraryA, and its two exports.
class BuiltServer {
public:
    typedef HRESULT(STDAPICALLTYPE *GetClassObjectFn)(REFCLSID, REFIID, void **);
    typedef HRESULT(STDAPICALLTYPE *CanUnloadNowFn)();

    BuiltServer()
    {
        m_module = LoadLibraryA(BuiltDllPath().c_str());
        if (m_module == NULL) {
            ADD_FAILURE() << "cannot load " << BuiltDllPath() << ": " << GetLastError();
            return;
        }
        getClassObject = (GetClassObjectFn)(void *)GetProcAddress(m_module, "DllGetClassObject");
        canUnloadNow = (CanUnloadNowFn)(void *)GetProcAddress(m_module, "DllCanUnloadNow");
        if (getClassObject == NULL || canUnloadNow == NULL)
            ADD_FAILURE() << "the built DLL lacks DllGetClassObject or DllCanUnloadNow";
    }
    ~BuiltServer()
    {
        if (m_module != NULL)
            FreeLibrary(m_module);
    }
    BuiltServer(const BuiltServer &) = delete;
    BuiltServer &operator=(const BuiltServer &) = delete;

    bool ok() const { return getClassObject != NULL && canUnloadNow != NULL; }
    HMODULE module() const { return m_module; }

    // A new factory, or null (the test has then failed).
    IClassFactory *Factory(REFCLSID clsid)
    {
        IClassFactory *factory = NULL;
        HRESULT hr = getClassObject(clsid, IID_IClassFactory, (void **)&factory);
        EXPECT_EQ(S_OK, hr) << Hr(hr);
        return factory;
    }

    // A new extension object through a factory of its own, asked for
    // IContextMenu; the factory is released again.
    IContextMenu *Create(REFCLSID clsid)
    {
        IClassFactory *factory = Factory(clsid);
        if (factory == NULL)
            return NULL;
        IContextMenu *menu = NULL;
        HRESULT hr = factory->CreateInstance(NULL, IID_IContextMenu, (void **)&menu);
        EXPECT_EQ(S_OK, hr) << Hr(hr);
        factory->Release();
        return menu;
    }

    GetClassObjectFn getClassObject = NULL;
    CanUnloadNowFn canUnloadNow = NULL;

private:
    HMODULE m_module = NULL;
};

// What a test's own COM objects saw, in order ("data+", "data-",
// "GetData", "dialog shown", "medium released"...).
typedef std::vector<std::string> EventLog;

inline bool SameIid(REFIID a, REFIID b)
{
    return memcmp(&a, &b, sizeof(IID)) == 0;
}

// The unknown of a storage medium: ReleaseStgMedium calls its Release
// instead of freeing the global handle itself, so the handle is freed here.
class MediumOwner final : public IUnknown {
public:
    MediumOwner(EventLog *log, HGLOBAL memory) : m_log(log), m_memory(memory) {}
    ~MediumOwner()
    {
        if (m_memory != NULL)
            GlobalFree(m_memory);
    }

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        *ppv = NULL;
        if (!SameIid(riid, IID_IUnknown))
            return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override
    {
        if (refs == 0) {
            ADD_FAILURE() << "medium owner released once too often";
            return 0;
        }
        if (--refs == 0) {
            m_log->push_back("medium released");
            GlobalFree(m_memory);
            m_memory = NULL;
        }
        return refs;
    }

    ULONG refs = 0;

private:
    EventLog *m_log;
    HGLOBAL m_memory;
};

// A data object that hands out a drop handle for `paths` (or fails GetData
// with `failure`), counts its references and records each call. It lives on
// the test's stack: the test holds the first reference.
class CountingDataObject final : public IDataObject {
public:
    CountingDataObject(EventLog *log, const std::string &name) : m_log(log), m_name(name) {}
    ~CountingDataObject() { delete m_owner; }

    std::vector<std::string> paths;
    HRESULT failure = S_OK;
    // Hand the medium out with an owner of its own (pUnkForRelease).
    bool withOwner = false;

    ULONG refs = 1;
    int getDataCalls = 0;
    FORMATETC lastFormat = {};
    MediumOwner *owner() const { return m_owner; }

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        *ppv = NULL;
        if (!SameIid(riid, IID_IUnknown) && !SameIid(riid, IID_IDataObject))
            return E_NOINTERFACE;
        *ppv = static_cast<IDataObject *>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        m_log->push_back(m_name + "+");
        return ++refs;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        m_log->push_back(m_name + "-");
        if (refs == 0) {
            ADD_FAILURE() << m_name << " released once too often";
            return 0;
        }
        return --refs;
    }

    STDMETHODIMP GetData(FORMATETC *format, STGMEDIUM *medium) override
    {
        m_log->push_back("GetData");
        getDataCalls++;
        lastFormat = *format;
        if (FAILED(failure))
            return failure;
        HGLOBAL drop = MakeDrop(paths);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = drop;
        medium->pUnkForRelease = NULL;
        if (withOwner) {
            delete m_owner;
            m_owner = new MediumOwner(m_log, drop);
            m_owner->AddRef();
            medium->pUnkForRelease = m_owner;
        }
        return S_OK;
    }
    STDMETHODIMP GetDataHere(FORMATETC *, STGMEDIUM *) override { return E_NOTIMPL; }
    STDMETHODIMP QueryGetData(FORMATETC *) override { return E_NOTIMPL; }
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC *, FORMATETC *out) override
    {
        out->ptd = NULL;
        return E_NOTIMPL;
    }
    STDMETHODIMP SetData(FORMATETC *, STGMEDIUM *, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFormatEtc(DWORD, IEnumFORMATETC **out) override
    {
        *out = NULL;
        return E_NOTIMPL;
    }
    STDMETHODIMP DAdvise(FORMATETC *, DWORD, IAdviseSink *, DWORD *) override
    {
        return OLE_E_ADVISENOTSUPPORTED;
    }
    STDMETHODIMP DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA **out) override
    {
        *out = NULL;
        return OLE_E_ADVISENOTSUPPORTED;
    }

private:
    EventLog *m_log;
    std::string m_name;
    MediumOwner *m_owner = NULL;
};

// Watches every dialog created on this thread while it lives. When the scan
// dialog (the one with the status line and the About button) has run its
// WM_INITDIALOG, it records how the dialog was opened and posts `press` to
// it (IDOK is Start, IDCANCEL is Cancel; 0 presses nothing). Nothing here
// waits for activation or focus, which other processes on the same display
// may take. A watchdog timer closes the dialogs still open after `boundMs`,
// so that a fault ends the test with a failure instead of hanging it.
class DialogWatch {
public:
    explicit DialogWatch(int press, EventLog *log = NULL, DWORD boundMs = 120000)
        : m_press(press), m_log(log)
    {
        Current() = this;
        DWORD thread = GetCurrentThreadId();
        m_cbtHook = SetWindowsHookExA(WH_CBT, CbtProc, NULL, thread);
        m_returnHook = SetWindowsHookExA(WH_CALLWNDPROCRET, ReturnProc, NULL, thread);
        m_messageHook = SetWindowsHookExA(WH_GETMESSAGE, MessageProc, NULL, thread);
        if (m_cbtHook == NULL || m_returnHook == NULL || m_messageHook == NULL)
            ADD_FAILURE() << "cannot hook dialogs: " << GetLastError();
        m_timer = SetTimer(NULL, 0, boundMs, WatchdogProc);
    }
    ~DialogWatch()
    {
        if (m_timer)
            KillTimer(NULL, m_timer);
        for (HHOOK hook : { m_cbtHook, m_returnHook, m_messageHook })
            if (hook)
                UnhookWindowsHookEx(hook);
        Current() = NULL;
    }
    DialogWatch(const DialogWatch &) = delete;
    DialogWatch &operator=(const DialogWatch &) = delete;

    int dialogsCreated = 0;     // every #32770 window, message boxes included
    int scanDialogsShown = 0;
    HWND owner = NULL;          // the scan dialog's owner
    BOOL ownerEnabled = TRUE;   // whether that owner was enabled while the dialog ran
    HINSTANCE dialogModule = NULL; // the module its template came from
    std::string title;          // its title as it closed
    bool scanDialogDestroyed = false;
    bool timedOut = false;
    // Run inside the dialog's modal loop when the press is taken off the
    // queue, just before it is handled: the scan dialog is open and ready.
    std::function<void(HWND dialog)> beforePress;

private:
    static DialogWatch *&Current()
    {
        static thread_local DialogWatch *current;
        return current;
    }

    static bool IsDialog(HWND window)
    {
        char className[16] = "";
        GetClassNameA(window, className, sizeof className);
        return lstrcmpA(className, "#32770") == 0;
    }

    static LRESULT CALLBACK CbtProc(int code, WPARAM wParam, LPARAM lParam)
    {
        DialogWatch *self = Current();
        HWND window = (HWND)wParam;
        if (self != NULL && code == HCBT_CREATEWND && IsDialog(window)) {
            self->dialogsCreated++;
            self->m_dialogs.push_back(window);
        } else if (self != NULL && code == HCBT_DESTROYWND && window == self->m_scanDialog) {
            self->scanDialogDestroyed = true;
            char title[512] = "";
            GetWindowTextA(window, title, sizeof title);
            self->title = title;
            if (self->m_log)
                self->m_log->push_back("dialog destroyed");
        }
        return CallNextHookEx(NULL, code, wParam, lParam);
    }

    static LRESULT CALLBACK ReturnProc(int code, WPARAM wParam, LPARAM lParam)
    {
        DialogWatch *self = Current();
        const CWPRETSTRUCT *call = (const CWPRETSTRUCT *)lParam;
        if (self != NULL && code == HC_ACTION && call->message == WM_INITDIALOG &&
            IsDialog(call->hwnd) && GetDlgItem(call->hwnd, IDC_STATUS) != NULL &&
            GetDlgItem(call->hwnd, IDC_ABOUTBUTTON) != NULL) {
            HWND dialog = call->hwnd;
            self->m_scanDialog = dialog;
            self->scanDialogsShown++;
            self->owner = GetWindow(dialog, GW_OWNER);
            self->dialogModule = (HINSTANCE)GetWindowLongPtrA(dialog, GWLP_HINSTANCE);
            if (self->m_log)
                self->m_log->push_back("dialog shown");
            if (self->m_press != 0)
                PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(self->m_press, BN_CLICKED),
                             (LPARAM)GetDlgItem(dialog, self->m_press));
        }
        return CallNextHookEx(NULL, code, wParam, lParam);
    }

    static LRESULT CALLBACK MessageProc(int code, WPARAM wParam, LPARAM lParam)
    {
        DialogWatch *self = Current();
        const MSG *msg = (const MSG *)lParam;
        // The press taken off the queue: the dialog's modal loop is running.
        if (self != NULL && code == HC_ACTION && wParam == PM_REMOVE &&
            msg->hwnd == self->m_scanDialog && msg->hwnd != NULL && msg->message == WM_COMMAND &&
            LOWORD(msg->wParam) == self->m_press) {
            self->ownerEnabled = self->owner != NULL && IsWindowEnabled(self->owner);
            if (self->beforePress) {
                std::function<void(HWND)> action = std::move(self->beforePress);
                self->beforePress = nullptr;
                action(msg->hwnd);
            }
        }
        return CallNextHookEx(NULL, code, wParam, lParam);
    }

    static void CALLBACK WatchdogProc(HWND, UINT, UINT_PTR, DWORD)
    {
        DialogWatch *self = Current();
        if (self == NULL)
            return;
        self->timedOut = true;
        // No for a warning box, Cancel for the scan dialog; the timer fires
        // again should one of them open another.
        for (HWND dialog : self->m_dialogs) {
            if (IsWindow(dialog)) {
                PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
                PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            }
        }
    }

    int m_press;
    EventLog *m_log;
    HHOOK m_cbtHook = NULL;
    HHOOK m_returnHook = NULL;
    HHOOK m_messageHook = NULL;
    UINT_PTR m_timer = 0;
    HWND m_scanDialog = NULL;
    std::vector<HWND> m_dialogs;
};

// An invocation record for the numeric verb `offset`, owned by `window`.
inline CMINVOKECOMMANDINFO NumericVerb(HWND window, UINT offset)
{
    CMINVOKECOMMANDINFO info = {};
    info.cbSize = sizeof info;
    info.hwnd = window;
    info.lpVerb = MAKEINTRESOURCEA(offset);
    info.nShow = SW_SHOWNORMAL;
    return info;
}

} // namespace qt

#endif
