// The module's entry points: DllMain and the two exports.

#include "classfactory.h"
#include "clsid.h"
#include "dllmain.h"
#include "../base/module.h"

#include <new>

const CLSID CLSID_ShellExtension = QUORVANE_CLSID_INIT;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        g_hInstance = instance;
        // Without a slot every scan refuses to open; the module still loads.
        AllocScanSlot();
        break;
    case DLL_THREAD_DETACH:
        FreeScan();
        break;
    case DLL_PROCESS_DETACH:
        // At process exit (reserved set) the system takes everything back.
        if (reserved == NULL)
            FreeScanSlot();
        break;
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void **ppv)
{
    if (ppv == NULL)
        return E_POINTER;
    *ppv = NULL;
    if (memcmp(&rclsid, &CLSID_ShellExtension, sizeof(CLSID)) != 0)
        return CLASS_E_CLASSNOTAVAILABLE;

    CClassFactory *factory = new (std::nothrow) CClassFactory();
    if (factory == NULL)
        return E_OUTOFMEMORY;
    HRESULT result = factory->QueryInterface(riid, ppv);
    factory->Release();
    return result;
}

STDAPI DllCanUnloadNow()
{
    return g_objectCount != 0 ? S_FALSE : S_OK;
}
