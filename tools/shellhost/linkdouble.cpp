/*
 * Puts a wrapper in place of the shell's shortcut object for code in this process that creates one
 * through COM. MovedTargetFinder fetches the real class factory and then registers its own under
 * the same class identifier, so new shortcut objects arrive as CLinkDouble objects around real
 * ones. Calls pass through to the real object, except that Load also remembers the file name and
 * Resolve first tries the list of moves. The moves and the real factory are shared by the whole
 * file, so only one finder can be in use at a time.
 */
#include "linkdouble.h"
#include "report.h"

#include <shlobj.h>

#include <string>

namespace {

std::vector<MovedTarget> s_moves;
// Holds a reference from the finder's constructor to its destructor. Each wrapper gets its real
// object from here.
IClassFactory *s_realFactory;

// True for folders as well as files; an empty path counts as absent.
bool Exists(const std::string &path)
{
    return !path.empty() && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Where a target that has gone now is, by the moves given; empty if none
// of them explains it.
std::string MovedPath(const std::string &target)
{
    // The first move that fits wins, so the order of the list matters when one folder lies inside
    // another.
    for (const MovedTarget &move : s_moves) {
        size_t n = move.from.size();
        if (target.size() < n || CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, target.c_str(),
                                                (int)n, move.from.c_str(), (int)n) != CSTR_EQUAL)
            continue;
        // The move may name the target itself rather than a folder above it.
        if (target.size() == n)
            return move.to;
        // The match must end at a folder boundary. With a move from C:\Docs-old to C:\Docs,
        // C:\docs-old\manual.txt becomes C:\Docs\manual.txt, while C:\Docs-older\a.txt is not
        // touched. A source given with a trailing backslash would match nothing below it.
        if (target[n] == '\\')
            return move.to + target.substr(n);
    }
    return std::string();
}

// Owns one real shortcut object and keeps three references to it, one for each interface it uses.
// Both bases share a single reference count.
class CLinkDouble : public IShellLinkA, public IPersistFile {
public:
    static HRESULT Create(REFIID riid, void **ppv)
    {
        *ppv = nullptr;
        IUnknown *inner = nullptr;
        HRESULT hr = s_realFactory->CreateInstance(NULL, IID_IUnknown, (void **)&inner);
        if (FAILED(hr))
            return hr;
        CLinkDouble *link = new (std::nothrow) CLinkDouble(inner);
        // The wrapper's constructor took its own reference, so this one is dropped whether or not
        // the allocation worked.
        inner->Release();
        if (!link)
            return E_OUTOFMEMORY;
        // The constructor cannot return an error, so a real object lacking either interface is
        // caught here.
        if (!link->m_link || !link->m_file) {
            link->Release();
            return E_NOINTERFACE;
        }
        // The object starts with one reference and the query adds the caller's. The Release that
        // follows leaves just that one, or destroys the object if the query failed.
        hr = link->QueryInterface(riid, ppv);
        link->Release();
        return hr;
    }

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        *ppv = nullptr;
        // Each base carries its own IUnknown, so the cast picks one, and always the same one. A
        // request for IShellLinkW falls through to the real object, and a Resolve made through
        // that interface does not consult the moves.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IShellLinkA))
            *ppv = static_cast<IShellLinkA *>(this);
        else if (IsEqualIID(riid, IID_IPersistFile) || IsEqualIID(riid, IID_IPersist))
            *ppv = static_cast<IPersistFile *>(this);
        else
            // Anything else is the real object's; identity is not kept, which
            // no caller of a shortcut object relies on.
            return m_inner->QueryInterface(riid, ppv);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refCount); }
    STDMETHODIMP_(ULONG) Release() override
    {
        // Kept in a local because the member is gone once the object has deleted itself.
        LONG count = InterlockedDecrement(&m_refCount);
        if (count == 0)
            delete this;
        return count;
    }

    // IShellLinkA: all but Resolve go to the real object.
    STDMETHODIMP GetPath(LPSTR file, int size, WIN32_FIND_DATAA *found, DWORD flags) override
    { return m_link->GetPath(file, size, found, flags); }
    STDMETHODIMP GetIDList(PIDLIST_ABSOLUTE *list) override { return m_link->GetIDList(list); }
    STDMETHODIMP SetIDList(PCIDLIST_ABSOLUTE list) override { return m_link->SetIDList(list); }
    STDMETHODIMP GetDescription(LPSTR name, int size) override { return m_link->GetDescription(name, size); }
    STDMETHODIMP SetDescription(LPCSTR name) override { return m_link->SetDescription(name); }
    STDMETHODIMP GetWorkingDirectory(LPSTR dir, int size) override { return m_link->GetWorkingDirectory(dir, size); }
    STDMETHODIMP SetWorkingDirectory(LPCSTR dir) override { return m_link->SetWorkingDirectory(dir); }
    STDMETHODIMP GetArguments(LPSTR args, int size) override { return m_link->GetArguments(args, size); }
    STDMETHODIMP SetArguments(LPCSTR args) override { return m_link->SetArguments(args); }
    STDMETHODIMP GetHotkey(WORD *key) override { return m_link->GetHotkey(key); }
    STDMETHODIMP SetHotkey(WORD key) override { return m_link->SetHotkey(key); }
    STDMETHODIMP GetShowCmd(int *show) override { return m_link->GetShowCmd(show); }
    STDMETHODIMP SetShowCmd(int show) override { return m_link->SetShowCmd(show); }
    STDMETHODIMP GetIconLocation(LPSTR path, int size, int *index) override
    { return m_link->GetIconLocation(path, size, index); }
    STDMETHODIMP SetIconLocation(LPCSTR path, int index) override { return m_link->SetIconLocation(path, index); }
    STDMETHODIMP SetRelativePath(LPCSTR path, DWORD reserved) override { return m_link->SetRelativePath(path, reserved); }
    STDMETHODIMP SetPath(LPCSTR file) override { return m_link->SetPath(file); }

    // Steps in only when the stored target is gone, a move explains it and the moved path exists.
    // In every other case the real object resolves the shortcut with the caller's window and
    // flags.
    STDMETHODIMP Resolve(HWND window, DWORD flags) override
    {
        char target[MAX_PATH] = "";
        WIN32_FIND_DATAA found;
        m_link->GetPath(target, MAX_PATH, &found, 0);
        std::string moved = Exists(target) ? std::string() : MovedPath(target);
        if (moved.empty() || !Exists(moved)) {
            Report("resolve", "%s: %s not found, left to the shell", m_shortcut.c_str(),
                   target[0] ? target : "(no target)");
            return m_link->Resolve(window, flags);
        }
        // This changes the object in memory, so a following GetPath gives the new place even when
        // the file is not rewritten.
        HRESULT hr = m_link->SetPath(moved.c_str());
        if (FAILED(hr))
            return hr;
        // As the shell does with SLR_UPDATE: the shortcut file is rewritten.
        if ((flags & SLR_UPDATE) && !m_shortcutWide.empty())
            hr = m_file->Save(m_shortcutWide.c_str(), TRUE);
        Report("resolve", "%s: %s found at %s%s", m_shortcut.c_str(), target, moved.c_str(),
               (flags & SLR_UPDATE) ? (SUCCEEDED(hr) ? ", shortcut updated" : ", update failed")
                                    : "");
        // Success means the target was found; a failed save shows only in the report.
        return S_OK;
    }

    // IPersistFile
    STDMETHODIMP GetClassID(CLSID *clsid) override { return m_file->GetClassID(clsid); }
    STDMETHODIMP IsDirty() override { return m_file->IsDirty(); }
    STDMETHODIMP Load(LPCOLESTR name, DWORD mode) override
    {
        HRESULT hr = m_file->Load(name, mode);
        // Remembered only after a successful load: the wide name is what Resolve saves to, the
        // ANSI one is for its report lines.
        if (SUCCEEDED(hr) && name) {
            m_shortcutWide = name;
            char ansi[MAX_PATH * 2] = "";
            WideCharToMultiByte(CP_ACP, 0, name, -1, ansi, sizeof ansi, NULL, NULL);
            m_shortcut = ansi;
        }
        return hr;
    }
    STDMETHODIMP Save(LPCOLESTR name, BOOL remember) override { return m_file->Save(name, remember); }
    STDMETHODIMP SaveCompleted(LPCOLESTR name) override { return m_file->SaveCompleted(name); }
    STDMETHODIMP GetCurFile(LPOLESTR *name) override { return m_file->GetCurFile(name); }

private:
    // A query that fails leaves its pointer null, which Create checks for and the destructor
    // allows for.
    explicit CLinkDouble(IUnknown *inner) : m_inner(inner)
    {
        m_inner->AddRef();
        m_inner->QueryInterface(IID_IShellLinkA, (void **)&m_link);
        m_inner->QueryInterface(IID_IPersistFile, (void **)&m_file);
    }
    virtual ~CLinkDouble()
    {
        if (m_file)
            m_file->Release();
        if (m_link)
            m_link->Release();
        m_inner->Release();
    }

    // Starts at 1 for the creator, so Create must release once after handing out an interface.
    LONG m_refCount = 1;
    IUnknown *m_inner;
    IShellLinkA *m_link = nullptr;
    IPersistFile *m_file = nullptr;
    // Both names stay empty until a load succeeds, and Resolve does not save without one.
    std::wstring m_shortcutWide;
    std::string m_shortcut;
};

// The class object COM calls for each new shortcut while the registration lasts. It keeps no state
// beyond its reference count.
class CLinkDoubleFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory))
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory *>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refCount); }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG count = InterlockedDecrement(&m_refCount);
        if (count == 0)
            delete this;
        return count;
    }
    STDMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override
    {
        *ppv = nullptr;
        // The wrapper does not forward to an outer object, so aggregation is refused.
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return CLinkDouble::Create(riid, ppv);
    }
    // The wrappers depend on the real server's module, so the lock is passed on to it.
    STDMETHODIMP LockServer(BOOL lock) override { return s_realFactory->LockServer(lock); }

public:
    virtual ~CLinkDoubleFactory() = default;

private:
    LONG m_refCount = 1;
};

} // namespace

MovedTargetFinder::MovedTargetFinder(const std::vector<MovedTarget> &moves)
{
    s_moves = moves;
    // Must come before the registration below. Afterwards the same request would return this
    // file's own factory, and creating a shortcut would call itself without end.
    HRESULT hr = CoGetClassObject(CLSID_ShellLink, CLSCTX_INPROC_SERVER, NULL, IID_IClassFactory,
                                  (void **)&s_realFactory);
    if (FAILED(hr)) {
        Fail("resolve: no class object for the shell link %s", HrText(hr).c_str());
        s_realFactory = nullptr;
        // Nothing has been registered at this point, so shortcuts go on coming straight from the
        // shell.
        return;
    }
    m_factory = new (std::nothrow) CLinkDoubleFactory();
    if (!m_factory) {
        Fail("resolve: out of memory");
        return;
    }
    // Multiple use lets one registration serve any number of creations. The cookie is what the
    // destructor needs to undo it.
    hr = CoRegisterClassObject(CLSID_ShellLink, m_factory, CLSCTX_INPROC_SERVER,
                               REGCLS_MULTIPLEUSE, &m_cookie);
    if (FAILED(hr)) {
        Fail("resolve: CoRegisterClassObject %s", HrText(hr).c_str());
        m_cookie = 0;
        return;
    }
    for (const MovedTarget &move : moves)
        Report("resolve", "a target moved from %s is found at %s", move.from.c_str(), move.to.c_str());
}

MovedTargetFinder::~MovedTargetFinder()
{
    // Revoked first, so that no new shortcut can be requested through this factory once the real
    // one is released. Wrappers already handed out hold their own real objects and go on working.
    if (m_cookie)
        CoRevokeClassObject(m_cookie);
    // Drops the finder's own reference; COM held a separate one for as long as the registration
    // lasted.
    if (m_factory)
        m_factory->Release();
    if (s_realFactory) {
        s_realFactory->Release();
        s_realFactory = nullptr;
    }
}
