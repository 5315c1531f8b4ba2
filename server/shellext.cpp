#include "shellext.h"
#include "../base/module.h"
#include "../res/resource.h"
#include "../scan/scan.h"

CShellExtension::CShellExtension() : m_refCount(1), m_dataObject(NULL)
{
    InterlockedIncrement(&g_objectCount);
}

CShellExtension::~CShellExtension()
{
    if (m_dataObject != NULL)
        m_dataObject->Release();
    InterlockedDecrement(&g_objectCount);
}

// IUnknown

STDMETHODIMP CShellExtension::QueryInterface(REFIID riid, void **ppv)
{
    if (ppv == NULL)
        return E_POINTER;
    *ppv = NULL;
    if (memcmp(&riid, &IID_IUnknown, sizeof(IID)) == 0 ||
        memcmp(&riid, &IID_IContextMenu, sizeof(IID)) == 0)
        *ppv = static_cast<IContextMenu *>(this);
    else if (memcmp(&riid, &IID_IShellExtInit, sizeof(IID)) == 0)
        *ppv = static_cast<IShellExtInit *>(this);
    else
        return E_NOINTERFACE;
    m_refCount++;
    return S_OK;
}

STDMETHODIMP_(ULONG) CShellExtension::AddRef()
{
    return ++m_refCount;
}

STDMETHODIMP_(ULONG) CShellExtension::Release()
{
    ULONG count = --m_refCount;
    if (count == 0)
        delete this;
    return count;
}

// IContextMenu

STDMETHODIMP CShellExtension::QueryContextMenu(HMENU menu, UINT position, UINT firstCommand, UINT,
                                               UINT flags)
{
    UINT kind = flags & 0x0F;
    if (kind == CMF_NORMAL || kind == CMF_EXPLORE || kind == CMF_VERBSONLY)
        InsertMenuA(menu, position, MF_BYPOSITION | MF_STRING, firstCommand, "&Quorvane");
    return 1;
}

STDMETHODIMP CShellExtension::InvokeCommand(CMINVOKECOMMANDINFO *info)
{
    if (info == NULL)
        return E_INVALIDARG;
    // A verb given as a string; a numeric one is the command's offset.
    if (!IS_INTRESOURCE(info->lpVerb))
        return E_INVALIDARG;
    // The shell always initialises before invoking; without a selection
    // there is nothing to scan.
    if (m_dataObject == NULL)
        return E_FAIL;
    // The shell's window can invoke a command again while this thread's scan
    // is open or walking (through the walk's dispatch). That scan owns the
    // thread's drop handle and flag, so the new one opens nothing, before
    // any dialog could disable or enable a window.
    if (ScanRunning())
        return E_FAIL;

    FORMATETC format = { CF_HDROP, NULL, DVASPECT_CONTENT, -1, TYMED_HGLOBAL };
    STGMEDIUM medium;
    if (FAILED(m_dataObject->GetData(&format, &medium)))
        return E_FAIL;
    // Only a global handle can be a drop handle.
    if (medium.tymed != TYMED_HGLOBAL) {
        ReleaseStgMedium(&medium);
        return E_FAIL;
    }

    // The shell may release this object from inside the dialog's loop; the
    // reference held here keeps it, and so the module, until the scan is
    // over and this code is off the stack.
    AddRef();
    DialogBoxParamA(g_hInstance, MAKEINTRESOURCEA(IDD_SCAN), info->hwnd, ScanDlgProc,
                    (LPARAM)medium.hGlobal);
    ReleaseStgMedium(&medium);
    Release();
    return S_OK;
}

// The item's help text, shown in the shell's status bar while the item is
// highlighted.
#define QUORVANE_HELP_TEXT "Find and Delete Dead Link..."

STDMETHODIMP CShellExtension::GetCommandString(UINT_PTR, UINT kind, UINT *, CHAR *buffer, UINT size)
{
    switch (kind) {
    case GCS_HELPTEXTA:
        if (buffer == NULL)
            return E_POINTER;
        if (size > 0)
            lstrcpynA(buffer, QUORVANE_HELP_TEXT, size);
        return S_OK;
    case GCS_HELPTEXTW: {
        // The shells of the NT family ask for the wide text first, into a
        // buffer of `size` wide characters, and fall back to the ANSI one
        // only when this fails. Copied by hand, cut as lstrcpynA cuts the
        // ANSI text.
        if (buffer == NULL)
            return E_POINTER;
        static const WCHAR text[] = L"" QUORVANE_HELP_TEXT;
        WCHAR *wide = (WCHAR *)buffer;
        UINT length = 0;
        for (; length + 1 < size && text[length] != L'\0'; length++)
            wide[length] = text[length];
        if (size > 0)
            wide[length] = L'\0';
        return S_OK;
    }
    case GCS_VALIDATEA:
    case GCS_VALIDATEW:
        return S_OK;
    default:
        // The item has no language-independent verb (the shell matches
        // canonical verbs such as "delete" against this answer), and any
        // other kind asks for a string it does not have: nothing is written.
        return E_NOTIMPL;
    }
}

// IShellExtInit

STDMETHODIMP CShellExtension::Initialize(PCIDLIST_ABSOLUTE, IDataObject *dataObject, HKEY)
{
    if (m_dataObject != NULL) {
        m_dataObject->Release();
        m_dataObject = NULL;
    }
    if (dataObject != NULL) {
        m_dataObject = dataObject;
        m_dataObject->AddRef();
    }
    return S_OK;
}
