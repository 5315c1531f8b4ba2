// The selection as the shell hands it to a handler: its own data object over
// folders of one parent, made through the desktop folder.
#ifndef SHELLHOST_SELECTION_H
#define SHELLHOST_SELECTION_H

#include <windows.h>
#include <shlobj.h>
#include <shellapi.h>

#include <string>
#include <vector>

class Selection {
public:
    Selection() = default;
    ~Selection();
    Selection(const Selection &) = delete;
    Selection &operator=(const Selection &) = delete;

    // Parses every folder, binds to their common parent and asks it for one
    // IDataObject over all of them. On failure returns false with `error`.
    bool Open(const std::vector<std::string> &folders, HWND owner, std::string &error);

    IDataObject *dataObject() const { return m_dataObject; }
    // The parent folder's identifier list and the class key of folders,
    // which the shell passes to IShellExtInit::Initialize.
    PCIDLIST_ABSOLUTE parentList() const { return m_parentList; }
    HKEY classKey() const { return m_classKey; }

    // The paths that the data object's drop handle names, read back.
    std::vector<std::string> DropPaths() const;

private:
    IShellFolder *m_parent = nullptr;
    IDataObject *m_dataObject = nullptr;
    PIDLIST_ABSOLUTE m_parentList = nullptr;
    std::vector<PIDLIST_ABSOLUTE> m_lists;
    HKEY m_classKey = NULL;
};

#endif
