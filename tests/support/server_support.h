// Helpers for the server's tests: the built DLL loaded as the shell loads
// it and a data object of the test's own that counts what is done to it.
// The dialogs that the command opens are driven by ScanDriver.
// Header only, shared by the server's test programs.
#ifndef QUORVANE_TEST_SERVER_SUPPORT_H
#define QUORVANE_TEST_SERVER_SUPPORT_H

#include "fixtures.h"
#include "scan_driver.h"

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
