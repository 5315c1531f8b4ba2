// A stand-in for the shell's shortcut object. While it lives it is registered
// over CLSID_ShellLink in this thread's apartment (CoRegisterClassObject), so
// the product's CoCreateInstance makes its objects. Each object passes every
// call on to a real shortcut object, made through the shell's own class
// factory taken before the registration, and records the call.
//
// Where Wine cannot answer, a test tells the stand-in what to do instead:
// Resolve finds a moved target (Wine's never does) or takes its time while
// another program acts, creation or a step fails, GetPath reports a target
// longer than Wine's object can hold.
//
// Shortcuts written while it is registered go through it too: write fixtures
// first, or ClearCalls() afterwards.
#ifndef QUORVANE_TEST_SHELLLINK_DOUBLE_H
#define QUORVANE_TEST_SHELLLINK_DOUBLE_H

#include <windows.h>
#include <objbase.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qt {

struct ShellLinkDoubleState;

class ShellLinkDouble {
public:
    ShellLinkDouble();     // COM must be entered on this thread
    ~ShellLinkDouble();
    ShellLinkDouble(const ShellLinkDouble &) = delete;
    ShellLinkDouble &operator=(const ShellLinkDouble &) = delete;

    // S_OK once both the shell's factory was taken and the stand-in registered.
    HRESULT registration() const { return m_registration; }

    // The calls of every object, in order, one text each:
    //   "CreateInstance(IID_IShellLinkA)"      the factory, with the asked interface
    //   "QueryInterface(IID_IPersistFile)"     asked for an interface (not IUnknown)
    //   "Load(C:\\a.lnk, STGM_READ)"           the path as Load got it, then the mode
    //   "GetPath(260, SLGP_SHORTPATH)"         the buffer size, then the flags
    //   "Resolve(0x0001002C, SLR_UPDATE)"      the window (see Window()), then the flags
    //   "GetIDList"                            the item list asked for
    //   "IShellLinkW::GetPath(260, SLGP_SHORTPATH)"
    //                                          a call through IShellLinkW, by name
    //   "Release(IPersistFile)", "Release(IShellLinkA)", "Release(IShellLinkW)"
    //                                          Release, through the interface it came by
    //   "SetPath(...)", "Save(...)", ...       every other call, by name
    // Flags are named where known ("SLR_NO_UI|SLR_UPDATE"), otherwise in hex.
    std::vector<std::string> calls() const;
    void ClearCalls();
    static std::string Window(HWND window);

    int created() const;   // objects made so far
    int alive() const;     // objects made and not yet destroyed

    // What the objects made from now on do differently.
    // CreateInstance fails with this result.
    void FailCreate(HRESULT result);
    // QueryInterface(IID_IPersistFile) fails with E_NOINTERFACE.
    void WithoutPersistFile();
    // Resolve of the shortcut at `shortcut` (compared without regard to case)
    // finds `target`: it sets the target and, with SLR_UPDATE, saves the
    // shortcut file, as the shell does; then returns S_OK.
    void ResolveFinds(const std::string &shortcut, const std::string &target);
    // The same with a target set through IShellLinkW, for names the ANSI
    // code page cannot hold.
    void ResolveFindsW(const std::string &shortcut, const std::wstring &target);
    // Resolve of the shortcut at `shortcut` runs `action` first, as another
    // program may act while the shell's search window is up, then goes on
    // as it would.
    void WhileResolving(const std::string &shortcut, std::function<void()> action);
    // The n-th GetPath of each object (1 for the first) and every later one
    // fail with E_FAIL after writing a path into the buffer anyway.
    void FailGetPathFrom(int n);
    // GetPath reports `target` instead of the stored one, cut to the buffer
    // with a terminating null, with S_OK.
    void ReportTarget(const std::string &target);
    // The target's wide forms: GetIDList gives no item list (S_FALSE, as for
    // a shortcut without one); QueryInterface(IID_IShellLinkW) fails with
    // E_NOINTERFACE; IShellLinkW::GetPath reports `target` with S_OK.
    void WithoutItemList();
    void WithoutWideInterface();
    void ReportWideTarget(const std::wstring &target);

private:
    std::shared_ptr<ShellLinkDoubleState> m_state;
    IClassFactory *m_factory = nullptr;
    DWORD m_cookie = 0;
    HRESULT m_registration = E_FAIL;
};

} // namespace qt

#endif
