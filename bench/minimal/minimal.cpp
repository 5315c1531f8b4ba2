// The least a folder context-menu handler can be: a class factory and an
// object that keeps the data object, inserts one item and copies one help
// text, with the same platform calls as the product's handler and nothing
// more. The right-click benchmark measures the product against it.

#include <windows.h>
#include <shlobj.h>

#include <new>

#include "minimal.h"

namespace {

// Serves one COM class whose objects add a single item to a context menu. DllGetClassObject hands
// out a factory, the factory makes handlers, and a handler takes its data object in Initialize
// before the shell asks for the menu item and its help text. Factories and handlers share one
// module-wide count, raised in their constructors and lowered in their destructors, which decides
// whether the DLL may unload.
HINSTANCE g_module;
LONG g_objects;

// Gives NULL on failure, and since the class operators new are noexcept, the constructor is then
// skipped. The memory is not zeroed, so constructors must set every field.
void *Allocate(SIZE_T size)
{
    return HeapAlloc(GetProcessHeap(), 0, size);
}

class CHandler final : public IContextMenu, public IShellExtInit {
public:
    CHandler() : m_count(1), m_data(NULL) { InterlockedIncrement(&g_objects); }

    static void *operator new(size_t size, const std::nothrow_t &) noexcept { return Allocate(size); }
    static void operator delete(void *memory) noexcept { HeapFree(GetProcessHeap(), 0, memory); }

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        *ppv = NULL;
        // Both bases derive from IUnknown, so one must be chosen; answering with the same one each
        // time keeps the object's COM identity.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IContextMenu))
            *ppv = static_cast<IContextMenu *>(this);
        else if (IsEqualIID(riid, IID_IShellExtInit))
            *ppv = static_cast<IShellExtInit *>(this);
        else
            return E_NOINTERFACE;
        m_count++;
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_count; }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The local copy is needed because m_count is gone once the object deletes itself.
        ULONG count = --m_count;
        if (count == 0)
            delete this;
        return count;
    }

    STDMETHODIMP QueryContextMenu(HMENU menu, UINT position, UINT first, UINT, UINT flags) override
    {
        // The low four bits must all be clear: flags of 0x10 still insert the item, 0x04 does not.
        if ((flags & 0x0F) == CMF_NORMAL)
            InsertMenuA(menu, position, MF_BYPOSITION | MF_STRING, first, "&Item");
        return 1;
    }
    STDMETHODIMP InvokeCommand(CMINVOKECOMMANDINFO *) override { return S_OK; }
    STDMETHODIMP GetCommandString(UINT_PTR, UINT kind, UINT *, CHAR *buffer, UINT size) override
    {
        // The copy is cut to fit and still terminated: a size of 10 gives "Help text" and its zero
        // byte.
        if (kind == GCS_HELPTEXTA && size > 0)
            lstrcpynA(buffer, "Help text of the one item.", size);
        return S_OK;
    }

    STDMETHODIMP Initialize(PCIDLIST_ABSOLUTE, IDataObject *data, HKEY) override
    {
        // A repeated call drops the reference from the one before; the destructor drops the last.
        if (m_data != NULL)
            m_data->Release();
        m_data = data;
        if (m_data != NULL)
            m_data->AddRef();
        return S_OK;
    }

private:
    ~CHandler()
    {
        if (m_data != NULL)
            m_data->Release();
        InterlockedDecrement(&g_objects);
    }

    ULONG m_count;
    IDataObject *m_data;
};

class CFactory final : public IClassFactory {
public:
    CFactory() : m_count(1) { InterlockedIncrement(&g_objects); }

    static void *operator new(size_t size, const std::nothrow_t &) noexcept { return Allocate(size); }
    static void operator delete(void *memory) noexcept { HeapFree(GetProcessHeap(), 0, memory); }

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        *ppv = NULL;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory))
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory *>(this);
        m_count++;
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_count; }
    STDMETHODIMP_(ULONG) Release() override
    {
        ULONG count = --m_count;
        if (count == 0)
            delete this;
        return count;
    }

    STDMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override
    {
        *ppv = NULL;
        if (outer != NULL)
            return CLASS_E_NOAGGREGATION;
        CHandler *handler = new (std::nothrow) CHandler();
        if (handler == NULL)
            return E_OUTOFMEMORY;
        // The new handler starts at 1 and a successful query makes it 2, so the Release leaves the
        // caller's one reference. If the interface is refused, the same Release takes 1 to 0 and
        // frees the handler.
        HRESULT result = handler->QueryInterface(riid, ppv);
        handler->Release();
        return result;
    }
    STDMETHODIMP LockServer(BOOL) override { return E_NOTIMPL; }

private:
    ~CFactory() { InterlockedDecrement(&g_objects); }

    ULONG m_count;
};

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        g_module = instance;
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void **ppv)
{
    *ppv = NULL;
    if (!IsEqualCLSID(rclsid, CLSID_MinimalHandler))
        return CLASS_E_CLASSNOTAVAILABLE;
    CFactory *factory = new (std::nothrow) CFactory();
    if (factory == NULL)
        return E_OUTOFMEMORY;
    HRESULT result = factory->QueryInterface(riid, ppv);
    factory->Release();
    return result;
}

STDAPI DllCanUnloadNow()
{
    // A handler still held through any interface keeps this at S_FALSE, and so does a factory.
    return g_objects != 0 ? S_FALSE : S_OK;
}
