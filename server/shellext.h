// The context-menu handler for folders.
#ifndef QUORVANE_SHELLEXT_H
#define QUORVANE_SHELLEXT_H

#include <windows.h>
#include <shlobj.h>

// Adds one item to the context menu and runs the modal scan dialog: Initialize stores the
// selection's data object, and InvokeCommand later takes the CF_HDROP handle from it.
class CShellExtension final : public IContextMenu, public IShellExtInit {
public:
    // The count starts at 1, a reference the creator must give up with Release.
    CShellExtension();

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IContextMenu
    STDMETHODIMP QueryContextMenu(HMENU menu, UINT position, UINT firstCommand, UINT lastCommand,
                                  UINT flags) override;
    STDMETHODIMP InvokeCommand(CMINVOKECOMMANDINFO *info) override;
    STDMETHODIMP GetCommandString(UINT_PTR command, UINT kind, UINT *reserved, CHAR *buffer,
                                  UINT size) override;

    // IShellExtInit
    STDMETHODIMP Initialize(PCIDLIST_ABSOLUTE folder, IDataObject *dataObject, HKEY progId) override;

private:
    // Private because Release deletes the object at count zero.
    ~CShellExtension();

    ULONG m_refCount;
    // An owned reference, NULL until Initialize supplies one; a repeated Initialize releases the
    // previous object first.
    IDataObject *m_dataObject;
};

#endif
