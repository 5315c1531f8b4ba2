/*
 * Builds the shell's own data object for a set of sibling folders and holds everything it depends
 * on until destruction. Open checks the paths, turns them into identifier lists through the
 * desktop folder, binds to the parent and asks it for the data object. Whatever Open acquired
 * before a failure stays in the members, and the destructor frees it.
 */
#include "selection.h"
#include "report.h"

namespace {

// Expects a path without a trailing backslash: "Z:\a\b" gives "Z:\a" and "Z:\a" gives "Z:". With a
// trailing one the folder itself would come back as its parent.
std::string ParentOf(const std::string &path)
{
    size_t slash = path.find_last_of('\\');
    if (slash == std::string::npos || path.size() <= 3)
        return std::string();  // a drive root: its parent is the computer
    return path.substr(0, slash);
}

} // namespace

Selection::~Selection()
{
    if (m_dataObject)
        m_dataObject->Release();
    if (m_parent)
        m_parent->Release();
    for (PIDLIST_ABSOLUTE list : m_lists)
        CoTaskMemFree(list);
    if (m_parentList)
        CoTaskMemFree(m_parentList);
    if (m_classKey)
        RegCloseKey(m_classKey);
}

// `folders` must not be empty, as its first entry is the reference for the parent check and later
// the source of the parent's list.
bool Selection::Open(const std::vector<std::string> &folders, HWND owner, std::string &error)
{
    for (const std::string &folder : folders) {
        DWORD attributes = GetFileAttributesA(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            error = "not a folder: " + folder;
            return false;
        }
        // One GetUIObjectOf call covers children of a single folder, so a mixed selection is
        // refused here. The comparison ignores case, as Windows paths do.
        if (lstrcmpiA(ParentOf(folder).c_str(), ParentOf(folders[0]).c_str()) != 0) {
            error = "the folders are not in one parent: " + folders[0] + " and " + folder;
            return false;
        }
    }

    IShellFolder *desktop = nullptr;
    HRESULT hr = SHGetDesktopFolder(&desktop);
    if (FAILED(hr)) {
        error = "SHGetDesktopFolder failed " + HrText(hr);
        return false;
    }
    for (const std::string &folder : folders) {
        WCHAR wide[MAX_PATH];
        MultiByteToWideChar(CP_ACP, 0, folder.c_str(), -1, wide, MAX_PATH);
        PIDLIST_RELATIVE list = nullptr;
        hr = desktop->ParseDisplayName(owner, NULL, wide, NULL, &list, NULL);
        if (FAILED(hr)) {
            error = "ParseDisplayName failed " + HrText(hr) + " for " + folder;
            desktop->Release();
            return false;
        }
        m_lists.push_back((PIDLIST_ABSOLUTE)list);
    }
    desktop->Release();

    std::vector<PCUITEMID_CHILD> children;
    for (PIDLIST_ABSOLUTE list : m_lists) {
        IShellFolder *parent = nullptr;
        PCUITEMID_CHILD child = nullptr;
        // `child` points into `list` and is not a separate allocation. It must not be freed, and
        // it stays valid only while m_lists keeps the full list.
        hr = SHBindToParent(list, IID_IShellFolder, (void **)&parent, &child);
        if (FAILED(hr)) {
            error = "SHBindToParent failed " + HrText(hr);
            return false;
        }
        // Each bind returns its own reference to the same parent folder; the first is kept and the
        // others are released at once.
        if (m_parent == nullptr)
            m_parent = parent;
        else
            parent->Release();
        children.push_back(child);
    }

    hr = m_parent->GetUIObjectOf(owner, (UINT)children.size(), children.data(), IID_IDataObject,
                                 NULL, (void **)&m_dataObject);
    if (FAILED(hr) || m_dataObject == nullptr) {
        error = "GetUIObjectOf(IID_IDataObject) failed " + HrText(hr);
        m_dataObject = nullptr;
        return false;
    }

    // ILRemoveLastID cuts the list in place, so it works on a clone. Cutting m_lists[0] itself
    // would destroy the item that the first child pointer refers to.
    m_parentList = ILClone(m_lists[0]);
    if (m_parentList)
        ILRemoveLastID(m_parentList);
    RegOpenKeyExA(HKEY_CLASSES_ROOT, "Directory", 0, KEY_READ, &m_classKey);
    return true;
}

std::vector<std::string> Selection::DropPaths() const
{
    std::vector<std::string> paths;
    if (!m_dataObject)
        return paths;
    FORMATETC format = { CF_HDROP, NULL, DVASPECT_CONTENT, -1, TYMED_HGLOBAL };
    STGMEDIUM medium;
    if (FAILED(m_dataObject->GetData(&format, &medium)))
        return paths;
    if (medium.tymed == TYMED_HGLOBAL) {
        HDROP drop = (HDROP)medium.hGlobal;
        // The index 0xFFFFFFFF asks DragQueryFileA for the number of files instead of a name.
        UINT count = DragQueryFileA(drop, 0xFFFFFFFF, NULL, 0);
        for (UINT i = 0; i < count; ++i) {
            char path[MAX_PATH] = "";
            if (DragQueryFileA(drop, i, path, MAX_PATH))
                paths.push_back(path);
        }
    }
    // The paths have been copied into strings by now, so the medium that GetData handed over can
    // be released.
    ReleaseStgMedium(&medium);
    return paths;
}
