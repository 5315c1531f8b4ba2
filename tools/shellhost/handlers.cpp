/*
 * Reads the folder context-menu handlers from the registry, lets each one add its commands to a
 * shared popup menu, and later routes a chosen command back to the handler that added it. The link
 * between these steps is the identifier range: Build gives each handler the identifiers that
 * follow the previous handler's, and the listing, help text and invocation look up the owner by
 * range and pass on the offset within it. The handlers must be released before UnloadHandlers is
 * called, because a module with living objects declines to unload.
 */
#include "handlers.h"
#include "report.h"
#include "selection.h"

namespace {

// Opened below both the user's and the machine's root key, so it carries no root itself.
const char kHandlersKey[] = "Software\\Classes\\Directory\\shellex\\ContextMenuHandlers";

// The first command identifier the host hands out; 0 is TrackPopupMenu's
// "nothing chosen".
const UINT kFirstCommand = 1;
// The highest identifier each handler may use; the lowest moves up as handlers are added.
const UINT kLastCommand = 0x7FFF;

// A missing key, a missing value, a type other than text and a value too long for the buffer all
// come back as an empty string, which callers treat as not registered.
std::string ReadDefault(HKEY root, const std::string &path)
{
    HKEY key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::string();
    char value[1024] = "";
    // Registry text may be stored without its terminating null. One byte is held back here so that
    // there is room to add it below.
    DWORD type = 0, size = sizeof value - 1;
    LONG status = RegQueryValueExA(key, NULL, NULL, &type, (BYTE *)value, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::string();
    value[size < sizeof value ? size : sizeof value - 1] = '\0';
    // A server path may be registered with variables, such as %SystemRoot%. It is expanded because
    // ModuleLoaded later looks the module up by this text.
    if (type == REG_EXPAND_SZ) {
        char expanded[1024] = "";
        if (ExpandEnvironmentStringsA(value, expanded, sizeof expanded))
            return expanded;
    }
    return value;
}

// 38 characters are 32 hex digits, 4 hyphens and 2 braces. The check also keeps program
// identifiers out, since CLSIDFromString would look those up and accept them.
bool ParseClsid(const std::string &text, CLSID &clsid)
{
    if (text.size() != 38 || text[0] != '{')
        return false;
    WCHAR wide[64];
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide, 64);
    return SUCCEEDED(CLSIDFromString(wide, &clsid));
}

// Gives the standard braced form, whichever registry text the identifier was parsed from, for
// building the server's key path.
std::string ClsidText(const CLSID &clsid)
{
    WCHAR wide[64] = L"";
    StringFromGUID2(clsid, wide, 64);
    char text[64] = "";
    WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof text, NULL, NULL);
    return text;
}

// The user's registration wins over the machine's; empty when neither names a server.
std::string ServerOf(const std::string &clsidText)
{
    std::string path = "Software\\Classes\\CLSID\\" + clsidText + "\\InprocServer32";
    std::string server = ReadDefault(HKEY_CURRENT_USER, path);
    if (server.empty())
        server = ReadDefault(HKEY_LOCAL_MACHINE, path);
    return server;
}

// Appends to what is already in the list and skips names found there, so the root collected first
// takes precedence. Names are compared without case, as registry key names are.
void Collect(HKEY root, std::vector<HandlerEntry> &entries)
{
    HKEY key;
    if (RegOpenKeyExA(root, kHandlersKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    for (DWORD index = 0;; ++index) {
        char name[256];
        // The call overwrites size with the name's length, so it is set again on each turn.
        DWORD size = sizeof name;
        if (RegEnumKeyExA(key, index, name, &size, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
            break;
        bool known = false;
        for (const HandlerEntry &entry : entries)
            known |= lstrcmpiA(entry.name.c_str(), name) == 0;
        if (known)
            continue;
        HandlerEntry entry;
        entry.name = name;
        // The key's default value names the class; a key named by the CLSID
        // itself is the other form the shell accepts.
        std::string value = ReadDefault(key, name);
        // The name is tried only when the default value does not parse.
        if (!ParseClsid(value, entry.clsid) && !ParseClsid(name, entry.clsid)) {
            Report("handler", "%s has no class identifier (\"%s\"), passed over", name,
                   value.c_str());
            continue;
        }
        entry.clsidText = ClsidText(entry.clsid);
        entry.server = ServerOf(entry.clsidText);
        entries.push_back(entry);
    }
    RegCloseKey(key);
}

// GetModuleHandleA adds no reference, so asking does not itself keep the module loaded.
bool ModuleLoaded(const std::string &server)
{
    return !server.empty() && GetModuleHandleA(server.c_str()) != NULL;
}

} // namespace

std::vector<HandlerEntry> FindFolderHandlers()
{
    std::vector<HandlerEntry> entries;
    Collect(HKEY_CURRENT_USER, entries);
    Collect(HKEY_LOCAL_MACHINE, entries);
    return entries;
}

// Of a doubled mark the second is kept and stepped over; a single one is dropped, even at the end.
// "Save && &Exit" gives "Save & Exit".
std::string PlainItemText(const std::string &text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&')
                plain += text[++i];
            continue;
        }
        plain += text[i];
    }
    return plain;
}

// A handler that fails at any step is reported and passed over, and the rest still get their turn.
// Call it on a new or released object, since it replaces m_menu and appends to m_handlers.
bool ContextMenu::Build(const std::vector<HandlerEntry> &entries, const Selection &selection)
{
    m_menu = CreatePopupMenu();
    if (m_menu == NULL) {
        Fail("CreatePopupMenu failed %lu", GetLastError());
        return false;
    }
    UINT next = kFirstCommand;
    for (const HandlerEntry &entry : entries) {
        // The selection must reach the handler before it is asked for menu items, so creation asks
        // for the initialisation interface first.
        IShellExtInit *init = nullptr;
        HRESULT hr = CoCreateInstance(entry.clsid, NULL, CLSCTX_INPROC_SERVER, IID_IShellExtInit,
                                      (void **)&init);
        if (FAILED(hr)) {
            Fail("handler %s: CoCreateInstance %s", entry.name.c_str(), HrText(hr).c_str());
            continue;
        }
        hr = init->Initialize(selection.parentList(), selection.dataObject(), selection.classKey());
        if (FAILED(hr)) {
            Fail("handler %s: Initialize %s", entry.name.c_str(), HrText(hr).c_str());
            init->Release();
            continue;
        }
        Live live;
        live.entry = entry;
        hr = init->QueryInterface(IID_IContextMenu, (void **)&live.menu);
        // No longer needed whether or not the query worked; the object lives on through live.menu.
        init->Release();
        if (FAILED(hr) || live.menu == nullptr) {
            Fail("handler %s: no IContextMenu %s", entry.name.c_str(), HrText(hr).c_str());
            continue;
        }
        live.first = next;
        // Inserting at the current item count puts each handler's items below those of the
        // handlers before it.
        hr = live.menu->QueryContextMenu(m_menu, GetMenuItemCount(m_menu), next, kLastCommand,
                                         CMF_NORMAL);
        if (FAILED(hr)) {
            Fail("handler %s: QueryContextMenu %s", entry.name.c_str(), HrText(hr).c_str());
            live.menu->Release();
            continue;
        }
        // On success the code part is the highest offset used plus one, which can exceed the
        // number of items. If the first handler starts at 1 and returns 3, it owns 1 to 3 and the
        // next one starts at 4.
        live.count = HRESULT_CODE(hr);
        next += live.count;
        Report("query", "%s QueryContextMenu gave %u command(s)", entry.name.c_str(), live.count);
        // The reference in live.menu passes to the list, and ContextMenu::Release gives it back.
        m_handlers.push_back(live);
    }
    return !m_handlers.empty();
}

std::vector<ContextMenu::Item> ContextMenu::Items() const
{
    std::vector<Item> items;
    int count = GetMenuItemCount(m_menu);
    for (int position = 0; position < count; ++position) {
        char text[512] = "";
        MENUITEMINFOA info = {};
        info.cbSize = sizeof info;
        info.fMask = MIIM_ID | MIIM_FTYPE | MIIM_STRING;
        info.dwTypeData = text;
        info.cch = sizeof text;
        if (!GetMenuItemInfoA(m_menu, position, TRUE, &info) || (info.fType & MFT_SEPARATOR))
            continue;
        // Ranges do not overlap, so an item is listed at most once; one whose identifier falls in
        // no range is left out. Submenus are not entered.
        for (size_t h = 0; h < m_handlers.size(); ++h)
            if (info.wID >= m_handlers[h].first && info.wID < m_handlers[h].first + m_handlers[h].count)
                items.push_back({ info.wID, text, h });
    }
    return items;
}

// The range is half open, so a handler that added nothing owns no identifier. 0 has no owner
// because numbering starts at 1.
const ContextMenu::Live *ContextMenu::Owner(UINT id) const
{
    for (const Live &live : m_handlers)
        if (id >= live.first && id < live.first + live.count)
            return &live;
    return nullptr;
}

std::string ContextMenu::HelpText(UINT id) const
{
    const Live *live = Owner(id);
    if (!live)
        return std::string();
    char text[MAX_PATH] = "";
    // Handlers know their commands by offset: identifier 5 in a range that starts at 4 is command
    // 1.
    HRESULT hr = live->menu->GetCommandString(id - live->first, GCS_HELPTEXTA, NULL, text, MAX_PATH);
    if (FAILED(hr))
        return std::string();
    text[MAX_PATH - 1] = '\0';
    return text;
}

HRESULT ContextMenu::Invoke(UINT id, HWND owner) const
{
    const Live *live = Owner(id);
    if (!live)
        return E_INVALIDARG;
    CMINVOKECOMMANDINFO info = {};
    info.cbSize = sizeof info;
    info.hwnd = owner;
    // A verb whose high word is zero is read as a command offset rather than as a pointer to a
    // verb string.
    info.lpVerb = MAKEINTRESOURCEA(id - live->first);
    info.nShow = SW_SHOWNORMAL;
    return live->menu->InvokeCommand(&info);
}

// Can be called again, as the destructor does after an explicit call: the list is then empty and
// m_menu is null.
void ContextMenu::Release()
{
    for (Live &live : m_handlers) {
        ULONG left = live.menu->Release();
        Report("release", "%s final Release left %lu reference(s)", live.entry.name.c_str(),
               (unsigned long)left);
        live.menu = nullptr;
    }
    m_handlers.clear();
    if (m_menu) {
        DestroyMenu(m_menu);
        m_menu = NULL;
    }
}

bool UnloadHandlers(const std::vector<HandlerEntry> &entries)
{
    // Noted before COM is asked to unload, so that a module which was not loaded in the first
    // place is not reported as gone.
    std::vector<bool> loaded;
    for (const HandlerEntry &entry : entries)
        loaded.push_back(ModuleLoaded(entry.server));
    CoFreeUnusedLibraries();
    bool ok = true;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!loaded[i])
            continue;
        if (ModuleLoaded(entries[i].server)) {
            Fail("unload %s stayed loaded after CoFreeUnusedLibraries", entries[i].server.c_str());
            ok = false;
        } else {
            Report("unload", "%s unloaded", entries[i].server.c_str());
        }
    }
    return ok;
}
