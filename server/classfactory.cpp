/*
 * Implements a COM class factory that creates a CShellExtension and returns the interface the
 * caller asked for. The factory lives by its own reference count and is included in g_objectCount
 * from construction to destruction.
 */
#include "classfactory.h"
#include "shellext.h"
#include "../base/module.h"

#include <new>

// The creator starts out owning one reference, so a matching Release must follow.
CClassFactory::CClassFactory() : m_refCount(1)
{
    InterlockedIncrement(&g_objectCount);
}

CClassFactory::~CClassFactory()
{
    InterlockedDecrement(&g_objectCount);
}

// IUnknown

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void **ppv)
{
    if (ppv == NULL)
        return E_POINTER;
    *ppv = NULL;
    if (memcmp(&riid, &IID_IUnknown, sizeof(IID)) == 0 ||
        memcmp(&riid, &IID_IClassFactory, sizeof(IID)) == 0) {
        *ppv = static_cast<IClassFactory *>(this);
        m_refCount++;
        return S_OK;
    }
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef()
{
    return ++m_refCount;
}

STDMETHODIMP_(ULONG) CClassFactory::Release()
{
    // The local copy is needed because m_refCount no longer exists after the delete.
    ULONG count = --m_refCount;
    if (count == 0)
        delete this;
    return count;
}

// IClassFactory

STDMETHODIMP CClassFactory::CreateInstance(IUnknown *outer, REFIID riid, void **ppv)
{
    if (ppv == NULL)
        return E_POINTER;
    *ppv = NULL;
    if (outer != NULL)
        return CLASS_E_NOAGGREGATION;

    CShellExtension *extension = new (std::nothrow) CShellExtension();
    if (extension == NULL)
        return E_OUTOFMEMORY;
    HRESULT result = extension->QueryInterface(riid, ppv);
    // Drops the local reference whether or not the query succeeded; on success the caller keeps
    // the one QueryInterface added.
    extension->Release();
    return result;
}

STDMETHODIMP CClassFactory::LockServer(BOOL)
{
    return E_NOTIMPL;
}
