// The context-menu handlers of folders, found in the registry as the shell
// finds them, and one menu built from them as the shell builds it.
#ifndef SHELLHOST_HANDLERS_H
#define SHELLHOST_HANDLERS_H

#include <windows.h>
#include <shlobj.h>

#include <string>
#include <vector>

class Selection;

struct HandlerEntry {
    std::string name;       // the key's name under ContextMenuHandlers
    CLSID clsid;
    std::string clsidText;
    std::string server;     // InprocServer32, as registered (may be empty)
};

// Directory\shellex\ContextMenuHandlers of the user's classes, then of the
// machine's; a name registered in both is taken from the user's.
std::vector<HandlerEntry> FindFolderHandlers();

// One context menu: every handler created, initialised with the selection
// and asked to fill the same popup menu. The destructor does the final
// Release of each handler and destroys the menu.
class ContextMenu {
public:
    struct Item {
        UINT id;
        std::string text;       // as in the menu, '&' included
        size_t handler;         // index into handlers()
    };
    struct Live {
        HandlerEntry entry;
        IContextMenu *menu = nullptr;
        UINT first = 0;
        UINT count = 0;
    };

    ContextMenu() = default;
    ~ContextMenu() { Release(); }
    ContextMenu(const ContextMenu &) = delete;
    ContextMenu &operator=(const ContextMenu &) = delete;

    // Builds the menu; reports every step. False when no handler could add
    // itself at all.
    bool Build(const std::vector<HandlerEntry> &entries, const Selection &selection);

    HMENU menu() const { return m_menu; }
    const std::vector<Live> &handlers() const { return m_handlers; }
    std::vector<Item> Items() const;
    // The handler whose command range holds `id`, or null.
    const Live *Owner(UINT id) const;

    std::string HelpText(UINT id) const;
    HRESULT Invoke(UINT id, HWND owner) const;

    void Release();

private:
    HMENU m_menu = NULL;
    std::vector<Live> m_handlers;
};

// Text of a menu item without its access-key marks ("&Quorvane" gives
// "Quorvane", "A&&B" gives "A&B").
std::string PlainItemText(const std::string &text);

// Lets COM unload what it may (DllCanUnloadNow through CoFreeUnusedLibraries)
// and reports, for each handler's module, whether it went. False when a
// module that had been loaded stayed.
bool UnloadHandlers(const std::vector<HandlerEntry> &entries);

#endif
