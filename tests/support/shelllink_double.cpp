/*
 * Replaces the class object for CLSID_ShellLink with a factory whose shortcut objects record each
 * call and hand most of them to a real shell shortcut. ShellLinkDouble takes the shell's own
 * factory first and registers DoubleFactory second; CreateInstance then wraps a real object in a
 * LinkObject, whose two member parts answer for IPersistFile and IShellLinkW. One
 * ShellLinkDoubleState, held through shared_ptr by the test's handle, the factory and the objects,
 * carries the call list, the counters and the settings. Setters write to that state and the
 * objects read it during a call, so a setting changes what they answer without touching the
 * objects themselves.
 */
#include "shelllink_double.h"

#include <shlobj.h>

#include <cstdio>
#include <functional>
#include <map>

namespace qt {

// Settings and results shared by the handle, the factory and the objects. Because the objects read
// it at call time, a changed setting also reaches objects that already exist.
struct ShellLinkDoubleState {
    IClassFactory *shellFactory = nullptr;   // the real one, taken before registering
    std::vector<std::string> calls;
    int created = 0;
    int alive = 0;

    // A success code here leaves creation alone; only a failing HRESULT makes CreateInstance stop
    // early.
    HRESULT createFails = S_OK;
    bool withoutPersistFile = false;
    // Keys in these three maps went through Lower(), and Resolve lowers the loaded path the same
    // way before looking it up.
    std::map<std::string, std::string> resolveFinds;   // lower-cased shortcut path -> target
    std::map<std::string, std::wstring> resolveFindsWide;
    std::map<std::string, std::function<void()>> whileResolving;
    // 0 means GetPath is not made to fail; otherwise the number, counted from 1, of the first
    // failing call on each object.
    int getPathFailsFrom = 0;
    // A flag apart from the text, so that an empty target can be reported too.
    bool reportTarget = false;
    std::string reportedTarget;
    bool withoutItemList = false;
    bool withoutWideInterface = false;
    bool reportWideTarget = false;
    std::wstring reportedWideTarget;

    ~ShellLinkDoubleState()
    {
        // Runs when the last holder lets go, which may be an object that outlives the
        // ShellLinkDouble. The pointer is still null if the shell's factory could not be had.
        if (shellFactory)
            shellFactory->Release();
    }
};

namespace {

std::string Lower(std::string text)
{
    // The buffer is changed in place and its length stays the same; an empty string has nothing to
    // convert.
    if (!text.empty())
        CharLowerBuffA(&text[0], (DWORD)text.size());
    return text;
}

// Converts to the ANSI code page for the call list. A character the code page lacks becomes a
// substitute, so the result may not lead back to the same path.
std::string Narrow(LPCOLESTR wide)
{
    if (wide == NULL)
        return "(null)";
    // With -1 as the length the size counts the terminating null: "abc" gives 4, so the string is
    // made 3 long and the null lands on its own terminator. An empty input gives 1 and skips the
    // second call.
    int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, NULL, 0, NULL, NULL);
    std::string text(size > 0 ? size - 1 : 0, '\0');
    if (size > 1)
        WideCharToMultiByte(CP_ACP, 0, wide, -1, &text[0], size, NULL, NULL);
    return text;
}

// Pads to the width of a pointer: 0x1002C becomes 0x0001002C in a 32-bit build and
// 0x000000000001002C in a 64-bit one. The longest text takes 19 chars with its null.
std::string Hex(DWORD_PTR value)
{
    char text[24];
    snprintf(text, sizeof text, sizeof(DWORD_PTR) > 4 ? "0x%016llX" : "0x%08llX",
             (unsigned long long)value);
    return text;
}

struct FlagName {
    DWORD value;
    const char *name;
};

// Joins the names of the set bits in table order, not in the order the caller wrote them, and ends
// with whatever the table does not know in hex. With the Resolve table, 0x10005 gives
// "SLR_NO_UI|SLR_UPDATE|0x10000".
std::string Flags(DWORD flags, const FlagName *names, size_t count)
{
    if (flags == 0)
        return "0";
    std::string text;
    for (size_t i = 0; i < count; i++) {
        if (flags & names[i].value) {
            if (!text.empty())
                text += "|";
            text += names[i].name;
            // Named bits are taken out, so that what is left after the loop is exactly the part
            // without a name.
            flags &= ~names[i].value;
        }
    }
    if (flags != 0) {
        if (!text.empty())
            text += "|";
        char rest[16];
        snprintf(rest, sizeof rest, "0x%lX", (unsigned long)flags);
        text += rest;
    }
    return text;
}

std::string GetPathFlags(DWORD flags)
{
    static const FlagName names[] = {
        {SLGP_SHORTPATH, "SLGP_SHORTPATH"}, {SLGP_UNCPRIORITY, "SLGP_UNCPRIORITY"},
        {SLGP_RAWPATH, "SLGP_RAWPATH"}};
    return Flags(flags, names, sizeof names / sizeof names[0]);
}

std::string ResolveFlags(DWORD flags)
{
    static const FlagName names[] = {
        {SLR_NO_UI, "SLR_NO_UI"},       {SLR_ANY_MATCH, "SLR_ANY_MATCH"},
        {SLR_UPDATE, "SLR_UPDATE"},     {SLR_NOUPDATE, "SLR_NOUPDATE"},
        {SLR_NOSEARCH, "SLR_NOSEARCH"}, {SLR_NOTRACK, "SLR_NOTRACK"},
        {SLR_NOLINKINFO, "SLR_NOLINKINFO"}, {SLR_INVOKE_MSI, "SLR_INVOKE_MSI"}};
    return Flags(flags, names, sizeof names / sizeof names[0]);
}

std::string StorageMode(DWORD mode)
{
    // STGM_READ is 0: the access bits name it only when they are all clear.
    static const char *access[] = {"STGM_READ", "STGM_WRITE", "STGM_READWRITE", "0x3"};
    // The low two bits are one number and not separate flags, so they index the table: mode 0x12
    // has 2 there and gives "STGM_READWRITE", followed by "|0x10" for the rest.
    std::string text = access[mode & 3];
    mode &= ~3u;
    if (mode != 0) {
        char rest[16];
        snprintf(rest, sizeof rest, "|0x%lX", (unsigned long)mode);
        text += rest;
    }
    return text;
}

std::string InterfaceName(REFIID iid)
{
    if (IsEqualIID(iid, IID_IUnknown))
        return "IID_IUnknown";
    if (IsEqualIID(iid, IID_IShellLinkA))
        return "IID_IShellLinkA";
    if (IsEqualIID(iid, IID_IShellLinkW))
        return "IID_IShellLinkW";
    if (IsEqualIID(iid, IID_IPersistFile))
        return "IID_IPersistFile";
    if (IsEqualIID(iid, IID_IPersist))
        return "IID_IPersist";
    if (IsEqualIID(iid, IID_IPersistStream))
        return "IID_IPersistStream";
    // A GUID in braces takes 38 characters and a null, so 64 is enough and the call cannot run out
    // of room.
    WCHAR text[64];
    StringFromGUID2(iid, text, 64);
    return Narrow(text);
}

class LinkObject;

// IPersistFile lives in a part of its own, so that a Release through it can
// be told from one through IShellLinkA.
class PersistPart final : public IPersistFile {
public:
    // Takes no reference on the owner: the part is a member of it, so both live equally long, and
    // a reference would keep the object alive for good.
    explicit PersistPart(LinkObject *owner) : m_owner(owner) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetClassID(CLSID *clsid) override;
    HRESULT STDMETHODCALLTYPE IsDirty() override;
    HRESULT STDMETHODCALLTYPE Load(LPCOLESTR path, DWORD mode) override;
    HRESULT STDMETHODCALLTYPE Save(LPCOLESTR path, BOOL remember) override;
    HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR path) override;
    HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR *path) override;

private:
    LinkObject *m_owner;
};

// IShellLinkW lives in a part of its own too. Its calls go to the real
// object's IShellLinkW.
class WidePart final : public IShellLinkW {
public:
    explicit WidePart(LinkObject *owner) : m_owner(owner) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetPath(LPWSTR file, int size, WIN32_FIND_DATAW *found,
                                      DWORD flags) override;
    HRESULT STDMETHODCALLTYPE GetIDList(PIDLIST_ABSOLUTE *list) override;
    HRESULT STDMETHODCALLTYPE SetIDList(PCIDLIST_ABSOLUTE list) override;
    HRESULT STDMETHODCALLTYPE GetDescription(LPWSTR text, int size) override;
    HRESULT STDMETHODCALLTYPE SetDescription(LPCWSTR text) override;
    HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPWSTR dir, int size) override;
    HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCWSTR dir) override;
    HRESULT STDMETHODCALLTYPE GetArguments(LPWSTR args, int size) override;
    HRESULT STDMETHODCALLTYPE SetArguments(LPCWSTR args) override;
    HRESULT STDMETHODCALLTYPE GetHotkey(WORD *key) override;
    HRESULT STDMETHODCALLTYPE SetHotkey(WORD key) override;
    HRESULT STDMETHODCALLTYPE GetShowCmd(int *show) override;
    HRESULT STDMETHODCALLTYPE SetShowCmd(int show) override;
    HRESULT STDMETHODCALLTYPE GetIconLocation(LPWSTR path, int size, int *icon) override;
    HRESULT STDMETHODCALLTYPE SetIconLocation(LPCWSTR path, int icon) override;
    HRESULT STDMETHODCALLTYPE SetRelativePath(LPCWSTR path, DWORD reserved) override;
    HRESULT STDMETHODCALLTYPE Resolve(HWND window, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE SetPath(LPCWSTR path) override;

private:
    // Records the call under the IShellLinkW:: prefix and returns the real object's wide
    // interface, borrowed, or null if it has none. The methods answer E_FAIL on null.
    IShellLinkW *Real(const char *call);
    LinkObject *m_owner;
};

// The object a caller gets in place of the shell's. It has one reference count for all its
// interfaces, writes each call down before acting on it, and passes the call to m_link or m_file
// unless a setting says otherwise.
class LinkObject final : public IShellLinkA {
public:
    // Takes over the caller's references to link and file without adding its own; the destructor
    // releases them.
    LinkObject(std::shared_ptr<ShellLinkDoubleState> state, IShellLinkA *link, IPersistFile *file)
        : m_state(std::move(state)), m_link(link), m_file(file), m_persist(this), m_wide(this)
    {
        m_state->created++;
        m_state->alive++;
    }

    // The list is in the shared state, so calls from several objects and from the factory stand in
    // one common order.
    void Record(const std::string &call) { m_state->calls.push_back(call); }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
    {
        // Both parts forward to this method, so the answer is the same whichever interface was
        // asked, as COM's identity rule demands for IUnknown.
        if (out == NULL)
            return E_POINTER;
        *out = NULL;
        // Recorded before the answer is known, so a refused request appears in the list as well.
        if (!IsEqualIID(iid, IID_IUnknown))
            Record("QueryInterface(" + InterfaceName(iid) + ")");
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IShellLinkA)) {
            *out = static_cast<IShellLinkA *>(this);
        } else if (IsEqualIID(iid, IID_IPersistFile) || IsEqualIID(iid, IID_IPersist)) {
            // The setting withholds IPersist along with IPersistFile, since the same part serves
            // both.
            if (m_state->withoutPersistFile)
                return E_NOINTERFACE;
            *out = static_cast<IPersistFile *>(&m_persist);
        } else if (IsEqualIID(iid, IID_IShellLinkW)) {
            if (m_state->withoutWideInterface)
                return E_NOINTERFACE;
            *out = static_cast<IShellLinkW *>(&m_wide);
        } else {
            // Interfaces the object does not implement itself are refused, not asked of the real
            // object: a pointer from there would bypass the recording and have another identity.
            return E_NOINTERFACE;
        }
        m_refCount++;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refCount; }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseThrough("IShellLinkA"); }

    // Shared end of every Release; the name tells the interface it came by. The call is recorded
    // first, because after the delete neither the members nor m_state may be touched, and the
    // count is returned from a local for the same reason.
    ULONG ReleaseThrough(const char *interfaceName)
    {
        Record(std::string("Release(") + interfaceName + ")");
        ULONG count = --m_refCount;
        if (count == 0)
            delete this;
        return count;
    }

    // IShellLinkA
    HRESULT STDMETHODCALLTYPE GetPath(LPSTR file, int size, WIN32_FIND_DATAA *found,
                                      DWORD flags) override
    {
        Record("GetPath(" + std::to_string(size) + ", " + GetPathFlags(flags) + ")");
        // Counts for each object from its creation, whether or not a failure is set. Calls through
        // IShellLinkW are not counted.
        m_getPathCalls++;
        // With getPathFailsFrom at 2, the first call goes on below and the second and later ones
        // fail. This comes before reportTarget, so the failure wins when both are set.
        if (m_state->getPathFailsFrom > 0 && m_getPathCalls >= m_state->getPathFailsFrom) {
            // The buffer is filled despite the failure, so a caller that ignores the result is
            // seen using this path. lstrcpynA writes at most size - 1 characters and a null.
            if (file != NULL && size > 0)
                lstrcpynA(file, "C:\\written-by-a-failed-GetPath", size);
            return E_FAIL;
        }
        // Only the path is replaced; the find data is left as the caller passed it.
        if (m_state->reportTarget) {
            if (file != NULL && size > 0)
                lstrcpynA(file, m_state->reportedTarget.c_str(), size);
            return S_OK;
        }
        return m_link->GetPath(file, size, found, flags);
    }
    HRESULT STDMETHODCALLTYPE GetIDList(PIDLIST_ABSOLUTE *list) override
    {
        Record("GetIDList");
        // S_FALSE passes SUCCEEDED(), so a caller has to look at the list pointer, which is
        // cleared here.
        if (m_state->withoutItemList) {
            if (list != NULL)
                *list = NULL;
            return S_FALSE;
        }
        return m_link->GetIDList(list);
    }
    HRESULT STDMETHODCALLTYPE SetIDList(PCIDLIST_ABSOLUTE list) override
    {
        Record("SetIDList");
        return m_link->SetIDList(list);
    }
    HRESULT STDMETHODCALLTYPE GetDescription(LPSTR text, int size) override
    {
        Record("GetDescription");
        return m_link->GetDescription(text, size);
    }
    HRESULT STDMETHODCALLTYPE SetDescription(LPCSTR text) override
    {
        Record("SetDescription");
        return m_link->SetDescription(text);
    }
    HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPSTR dir, int size) override
    {
        Record("GetWorkingDirectory");
        return m_link->GetWorkingDirectory(dir, size);
    }
    HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCSTR dir) override
    {
        Record("SetWorkingDirectory");
        return m_link->SetWorkingDirectory(dir);
    }
    HRESULT STDMETHODCALLTYPE GetArguments(LPSTR args, int size) override
    {
        Record("GetArguments");
        return m_link->GetArguments(args, size);
    }
    HRESULT STDMETHODCALLTYPE SetArguments(LPCSTR args) override
    {
        Record("SetArguments");
        return m_link->SetArguments(args);
    }
    HRESULT STDMETHODCALLTYPE GetHotkey(WORD *key) override
    {
        Record("GetHotkey");
        return m_link->GetHotkey(key);
    }
    HRESULT STDMETHODCALLTYPE SetHotkey(WORD key) override
    {
        Record("SetHotkey");
        return m_link->SetHotkey(key);
    }
    HRESULT STDMETHODCALLTYPE GetShowCmd(int *show) override
    {
        Record("GetShowCmd");
        return m_link->GetShowCmd(show);
    }
    HRESULT STDMETHODCALLTYPE SetShowCmd(int show) override
    {
        Record("SetShowCmd");
        return m_link->SetShowCmd(show);
    }
    HRESULT STDMETHODCALLTYPE GetIconLocation(LPSTR path, int size, int *icon) override
    {
        Record("GetIconLocation");
        return m_link->GetIconLocation(path, size, icon);
    }
    HRESULT STDMETHODCALLTYPE SetIconLocation(LPCSTR path, int icon) override
    {
        Record("SetIconLocation");
        return m_link->SetIconLocation(path, icon);
    }
    HRESULT STDMETHODCALLTYPE SetRelativePath(LPCSTR path, DWORD reserved) override
    {
        Record("SetRelativePath");
        return m_link->SetRelativePath(path, reserved);
    }
    HRESULT STDMETHODCALLTYPE Resolve(HWND window, DWORD flags) override
    {
        // Looks up the path last given to Load. A match in the two target maps is answered here;
        // without one the real object resolves.
        Record("Resolve(" + ShellLinkDouble::Window(window) + ", " + ResolveFlags(flags) + ")");
        // The action runs to its end on this thread before the target maps are searched, so a
        // target it sets through ResolveFinds already counts for this call.
        auto meanwhile = m_state->whileResolving.find(Lower(m_loaded));
        if (meanwhile != m_state->whileResolving.end())
            meanwhile->second();
        auto found = m_state->resolveFinds.find(Lower(m_loaded));
        auto foundWide = m_state->resolveFindsWide.find(Lower(m_loaded));
        if (found == m_state->resolveFinds.end() && foundWide == m_state->resolveFindsWide.end())
            return m_link->Resolve(window, flags);
        // As the shell does on finding the target: the object takes the new
        // path, and SLR_UPDATE writes it back to the file it came from.
        HRESULT result = E_NOINTERFACE;
        // If both maps name the shortcut, the ANSI target is used. The wide one needs the real
        // object's IShellLinkW; without that the result stays E_NOINTERFACE.
        if (found != m_state->resolveFinds.end())
            result = m_link->SetPath(found->second.c_str());
        else if (RealWide() != nullptr)
            result = RealWide()->SetPath(foundWide->second.c_str());
        // SetPath above and Save here go straight to the real object, so the list shows just the
        // Resolve and not calls the caller never made.
        if (SUCCEEDED(result) && (flags & SLR_UPDATE)) {
            // An ANSI byte yields at most one WCHAR, so the byte count plus one for the null is
            // enough: a path of 8 bytes gets 9 elements.
            std::vector<WCHAR> wide(m_loaded.size() + 1);
            MultiByteToWideChar(CP_ACP, 0, m_loaded.c_str(), -1, wide.data(), (int)wide.size());
            result = m_file->Save(wide.data(), TRUE);
        }
        // Other success codes from the real object are turned into S_OK.
        return SUCCEEDED(result) ? S_OK : result;
    }
    HRESULT STDMETHODCALLTYPE SetPath(LPCSTR path) override
    {
        Record(std::string("SetPath(") + (path ? path : "(null)") + ")");
        return m_link->SetPath(path);
    }

    // IPersistFile, through PersistPart
    HRESULT Load(LPCOLESTR path, DWORD mode)
    {
        // Remembered before the real Load runs, and so kept even if that fails; Resolve uses it as
        // its key and as the file to write back to. A null path is kept as "(null)".
        m_loaded = Narrow(path);
        Record("Load(" + m_loaded + ", " + StorageMode(mode) + ")");
        return m_file->Load(path, mode);
    }
    // Borrowed: the caller must not release it.
    IPersistFile *RealFile() { return m_file; }
    // Asks the real object on first use and keeps the reference until the destructor, so callers
    // must not release the result. While the answer is null, the next call asks again.
    IShellLinkW *RealWide()
    {
        if (m_wideLink == nullptr)
            m_link->QueryInterface(IID_IShellLinkW, (void **)&m_wideLink);
        return m_wideLink;
    }
    ShellLinkDoubleState &State() { return *m_state; }

private:
    // Private, so the object cannot be put on the stack or deleted from outside; it ends through
    // ReleaseThrough. The body runs before m_state is destroyed, so the counter can still be
    // lowered.
    ~LinkObject()
    {
        if (m_wideLink)
            m_wideLink->Release();
        m_file->Release();
        m_link->Release();
        m_state->alive--;
    }

    friend class PersistPart;
    friend class WidePart;
    // The object's own share of the state, so it can still record and count after the
    // ShellLinkDouble is gone.
    std::shared_ptr<ShellLinkDoubleState> m_state;
    IShellLinkA *m_link;
    IPersistFile *m_file;
    PersistPart m_persist;
    WidePart m_wide;
    IShellLinkW *m_wideLink = nullptr;
    // Starts at 1 for the maker; CreateInstance gives that reference up once the caller's has been
    // added.
    ULONG m_refCount = 1;
    int m_getPathCalls = 0;
    std::string m_loaded;
};

HRESULT PersistPart::QueryInterface(REFIID iid, void **out)
{
    // Asking the owner keeps one set of answers and one count, so a pointer got here holds the
    // whole object and not this part alone.
    return m_owner->QueryInterface(iid, out);
}
ULONG PersistPart::AddRef()
{
    return m_owner->AddRef();
}
ULONG PersistPart::Release()
{
    // The last Release may come through this part; the owner then deletes itself and the part with
    // it, so nothing may follow that uses a member.
    return m_owner->ReleaseThrough("IPersistFile");
}
HRESULT PersistPart::GetClassID(CLSID *clsid)
{
    m_owner->Record("GetClassID");
    return m_owner->RealFile()->GetClassID(clsid);
}
HRESULT PersistPart::IsDirty()
{
    m_owner->Record("IsDirty");
    return m_owner->RealFile()->IsDirty();
}
HRESULT PersistPart::Load(LPCOLESTR path, DWORD mode)
{
    // Recording is left to the owner, which also has to remember the path for Resolve.
    return m_owner->Load(path, mode);
}
HRESULT PersistPart::Save(LPCOLESTR path, BOOL remember)
{
    // The remembered path is not changed by a Save: Resolve keeps to the file last loaded.
    m_owner->Record("Save(" + Narrow(path) + ")");
    return m_owner->RealFile()->Save(path, remember);
}
HRESULT PersistPart::SaveCompleted(LPCOLESTR path)
{
    m_owner->Record("SaveCompleted");
    return m_owner->RealFile()->SaveCompleted(path);
}
HRESULT PersistPart::GetCurFile(LPOLESTR *path)
{
    m_owner->Record("GetCurFile");
    return m_owner->RealFile()->GetCurFile(path);
}

HRESULT WidePart::QueryInterface(REFIID iid, void **out)
{
    return m_owner->QueryInterface(iid, out);
}
ULONG WidePart::AddRef()
{
    return m_owner->AddRef();
}
ULONG WidePart::Release()
{
    return m_owner->ReleaseThrough("IShellLinkW");
}
// The prefix sets these entries apart from the ANSI ones, so that "IShellLinkW::GetPath(...)" and
// "GetPath(...)" can be told apart in the list.
IShellLinkW *WidePart::Real(const char *call)
{
    m_owner->Record(std::string("IShellLinkW::") + call);
    return m_owner->RealWide();
}
HRESULT WidePart::GetPath(LPWSTR file, int size, WIN32_FIND_DATAW *found, DWORD flags)
{
    // The text is a temporary that lives until the end of this statement; Real copies it into the
    // list before then.
    IShellLinkW *real = Real(("GetPath(" + std::to_string(size) + ", " + GetPathFlags(flags) + ")").c_str());
    ShellLinkDoubleState &state = m_owner->State();
    // Checked after Real, so the call is recorded in either case, and before real is used, so the
    // set target is reported even if the real object has no IShellLinkW.
    if (state.reportWideTarget) {
        if (file != NULL && size > 0)
            lstrcpynW(file, state.reportedWideTarget.c_str(), size);
        return S_OK;
    }
    return real ? real->GetPath(file, size, found, flags) : E_FAIL;
}
HRESULT WidePart::GetIDList(PIDLIST_ABSOLUTE *list)
{
    IShellLinkW *real = Real("GetIDList");
    return real ? real->GetIDList(list) : E_FAIL;
}
HRESULT WidePart::SetIDList(PCIDLIST_ABSOLUTE list)
{
    IShellLinkW *real = Real("SetIDList");
    return real ? real->SetIDList(list) : E_FAIL;
}
HRESULT WidePart::GetDescription(LPWSTR text, int size)
{
    IShellLinkW *real = Real("GetDescription");
    return real ? real->GetDescription(text, size) : E_FAIL;
}
HRESULT WidePart::SetDescription(LPCWSTR text)
{
    IShellLinkW *real = Real("SetDescription");
    return real ? real->SetDescription(text) : E_FAIL;
}
HRESULT WidePart::GetWorkingDirectory(LPWSTR dir, int size)
{
    IShellLinkW *real = Real("GetWorkingDirectory");
    return real ? real->GetWorkingDirectory(dir, size) : E_FAIL;
}
HRESULT WidePart::SetWorkingDirectory(LPCWSTR dir)
{
    IShellLinkW *real = Real("SetWorkingDirectory");
    return real ? real->SetWorkingDirectory(dir) : E_FAIL;
}
HRESULT WidePart::GetArguments(LPWSTR args, int size)
{
    IShellLinkW *real = Real("GetArguments");
    return real ? real->GetArguments(args, size) : E_FAIL;
}
HRESULT WidePart::SetArguments(LPCWSTR args)
{
    IShellLinkW *real = Real("SetArguments");
    return real ? real->SetArguments(args) : E_FAIL;
}
HRESULT WidePart::GetHotkey(WORD *key)
{
    IShellLinkW *real = Real("GetHotkey");
    return real ? real->GetHotkey(key) : E_FAIL;
}
HRESULT WidePart::SetHotkey(WORD key)
{
    IShellLinkW *real = Real("SetHotkey");
    return real ? real->SetHotkey(key) : E_FAIL;
}
HRESULT WidePart::GetShowCmd(int *show)
{
    IShellLinkW *real = Real("GetShowCmd");
    return real ? real->GetShowCmd(show) : E_FAIL;
}
HRESULT WidePart::SetShowCmd(int show)
{
    IShellLinkW *real = Real("SetShowCmd");
    return real ? real->SetShowCmd(show) : E_FAIL;
}
HRESULT WidePart::GetIconLocation(LPWSTR path, int size, int *icon)
{
    IShellLinkW *real = Real("GetIconLocation");
    return real ? real->GetIconLocation(path, size, icon) : E_FAIL;
}
HRESULT WidePart::SetIconLocation(LPCWSTR path, int icon)
{
    IShellLinkW *real = Real("SetIconLocation");
    return real ? real->SetIconLocation(path, icon) : E_FAIL;
}
HRESULT WidePart::SetRelativePath(LPCWSTR path, DWORD reserved)
{
    IShellLinkW *real = Real("SetRelativePath");
    return real ? real->SetRelativePath(path, reserved) : E_FAIL;
}
HRESULT WidePart::Resolve(HWND window, DWORD flags)
{
    // The maps of targets and actions are consulted by the ANSI Resolve; this one records the call
    // and lets the real object resolve.
    IShellLinkW *real = Real(("Resolve(" + ShellLinkDouble::Window(window) + ", " + ResolveFlags(flags) + ")").c_str());
    return real ? real->Resolve(window, flags) : E_FAIL;
}
HRESULT WidePart::SetPath(LPCWSTR path)
{
    IShellLinkW *real = Real("SetPath");
    return real ? real->SetPath(path) : E_FAIL;
}

// The class object COM hands out for CLSID_ShellLink while registered. COM holds references of its
// own, so the factory keeps a share of the state and does not depend on the ShellLinkDouble for
// it.
class DoubleFactory final : public IClassFactory {
public:
    explicit DoubleFactory(std::shared_ptr<ShellLinkDoubleState> state) : m_state(std::move(state)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
    {
        if (out == NULL)
            return E_POINTER;
        *out = NULL;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *out = static_cast<IClassFactory *>(this);
            // The caller's reference, as COM requires for each interface handed out.
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_refCount); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG count = InterlockedDecrement(&m_refCount);
        if (count == 0)
            delete this;
        return count;
    }

    // Makes a real shortcut, wraps it and answers with the asked interface. The request is
    // recorded before any check, so refused and failed creations are in the list as well.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID iid, void **out) override
    {
        if (out == NULL)
            return E_POINTER;
        *out = NULL;
        m_state->calls.push_back("CreateInstance(" + InterfaceName(iid) + ")");
        if (outer != NULL)
            return CLASS_E_NOAGGREGATION;
        if (FAILED(m_state->createFails))
            return m_state->createFails;

        IShellLinkA *link = NULL;
        HRESULT result = m_state->shellFactory->CreateInstance(NULL, IID_IShellLinkA, (void **)&link);
        if (FAILED(result))
            return result;
        IPersistFile *file = NULL;
        result = link->QueryInterface(IID_IPersistFile, (void **)&file);
        if (FAILED(result)) {
            // No LinkObject owns the link yet, so it has to be released here.
            link->Release();
            return result;
        }
        // From here the object owns link and file, and it counts in created even if the query
        // below fails.
        LinkObject *object = new LinkObject(m_state, link, file);
        // The maker's own reference goes again: a failed request destroys the
        // object, and the asking call is not recorded as the product's.
        size_t recorded = m_state->calls.size();
        // On success the count goes from 1 to 2 and Release brings it to 1, the caller's. On
        // failure it goes from 1 to 0 and the object is destroyed with the real one.
        result = object->QueryInterface(iid, out);
        object->Release();
        // Cuts off the entries made by the two calls above. If the list held 1 entry, it grew to 3
        // with the QueryInterface and the Release, and is 1 again. The state is reached through
        // the factory's own share, as the object may be gone.
        m_state->calls.resize(recorded);
        return result;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    std::shared_ptr<ShellLinkDoubleState> m_state;
    // The first reference belongs to the ShellLinkDouble constructor and is dropped in its
    // destructor.
    LONG m_refCount = 1;
};

} // namespace

ShellLinkDouble::ShellLinkDouble() : m_state(std::make_shared<ShellLinkDoubleState>())
{
    m_registration = CoGetClassObject(CLSID_ShellLink, CLSCTX_INPROC_SERVER, NULL, IID_IClassFactory,
                                      (void **)&m_state->shellFactory);
    if (FAILED(m_registration))
        return;
    m_factory = new DoubleFactory(m_state);
    // REGCLS_MULTIPLEUSE lets one registration serve any number of creations; a single-use one
    // would be spent on the first.
    m_registration = CoRegisterClassObject(CLSID_ShellLink, m_factory, CLSCTX_INPROC_SERVER,
                                           REGCLS_MULTIPLEUSE, &m_cookie);
}

ShellLinkDouble::~ShellLinkDouble()
{
    // The cookie means something only if the registration succeeded. The factory is released
    // separately, because it also exists when taking the shell's factory worked but registering
    // failed.
    if (SUCCEEDED(m_registration))
        CoRevokeClassObject(m_cookie);
    if (m_factory)
        m_factory->Release();
}

std::vector<std::string> ShellLinkDouble::calls() const
{
    // A copy: calls made later do not show up in it, and changing it leaves the record alone.
    return m_state->calls;
}

void ShellLinkDouble::ClearCalls()
{
    // Empties the list alone; created, alive and the settings stay as they are.
    m_state->calls.clear();
}

std::string ShellLinkDouble::Window(HWND window)
{
    // Used by both Resolve methods for their entries, so a test can build the expected text from
    // its own window handle.
    return Hex((DWORD_PTR)window);
}

int ShellLinkDouble::created() const
{
    return m_state->created;
}

int ShellLinkDouble::alive() const
{
    return m_state->alive;
}

void ShellLinkDouble::FailCreate(HRESULT result)
{
    // S_OK switches the failure off again.
    m_state->createFails = result;
}

void ShellLinkDouble::WithoutPersistFile()
{
    m_state->withoutPersistFile = true;
}

void ShellLinkDouble::ResolveFinds(const std::string &shortcut, const std::string &target)
{
    // Paths are compared as text, apart from case, so this must be spelled as Load will get it: a
    // relative and a full path to one file do not match. A second call for the same shortcut
    // replaces the first target.
    m_state->resolveFinds[Lower(shortcut)] = target;
}

void ShellLinkDouble::ResolveFindsW(const std::string &shortcut, const std::wstring &target)
{
    m_state->resolveFindsWide[Lower(shortcut)] = target;
}

void ShellLinkDouble::WhileResolving(const std::string &shortcut, std::function<void()> action)
{
    // The action stays in place and runs on each Resolve of this shortcut, not just on the first.
    m_state->whileResolving[Lower(shortcut)] = std::move(action);
}

void ShellLinkDouble::FailGetPathFrom(int n)
{
    // 0 or less switches the failure off. An object that has already made n calls fails from its
    // next one.
    m_state->getPathFailsFrom = n;
}

void ShellLinkDouble::ReportTarget(const std::string &target)
{
    m_state->reportTarget = true;
    // Kept in full; the cut to the buffer's size happens in each GetPath call.
    m_state->reportedTarget = target;
}

void ShellLinkDouble::WithoutItemList()
{
    m_state->withoutItemList = true;
}

void ShellLinkDouble::WithoutWideInterface()
{
    m_state->withoutWideInterface = true;
}

void ShellLinkDouble::ReportWideTarget(const std::wstring &target)
{
    m_state->reportWideTarget = true;
    m_state->reportedWideTarget = target;
}

} // namespace qt
