// The command invoked for real: the built trevasol.dll opens its scan dialog
// over the invoking window, the scan driver presses Start (or Cancel), the
// walk runs over real folders and the warning box is answered by its text. Also the server reached through COM activation from the
// registry, as the shell reaches it.

#include "server/clsid.h"
#include "support/fixtures.h"
#include "support/import_patch.h"
#include "support/server_support.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using qt::Hr;

bool Contains(const std::string &text, const std::string &part)
{
    // A part at the very start counts too, since position 0 is a match and only npos means absent.
    return text.find(part) != std::string::npos;
}

// Yes for the warning about the dead shortcut, No for anything else.
int DeleteOnlyDead(const qt::SeenBox &box)
{
    // The match is on the file name inside the warning text, so a warning about "live.lnk" would
    // be answered No and leave that file in place, yet still show up in the count of boxes.
    return Contains(box.text, "dead.lnk") ? IDYES : IDNO;
}

// A folder tree with one live and one dead shortcut, in a subfolder so that
// the walk has to go down to find them.
struct ShortcutTree {
    explicit ShortcutTree(const char *tag) : tree(tag)
    {
        // This link's target stays on disk for the whole test, so the scan has a shortcut it must
        // leave alone.
        tree.Link("sub\\live.lnk", tree.File("here.txt"));
        std::string gone = tree.File("gone.txt");
        // The target exists while the link is made and is deleted right after, so the shortcut
        // names a real path that no longer resolves.
        tree.Link("sub\\dead.lnk", gone);
        DeleteFileA(gone.c_str());
    }
    qt::TempTree tree;
};

// Call it after InvokeCommand has returned. It returns void because ASSERT_EQ leaves by a plain
// return, which ends only this helper and not the calling test.
void ExpectOnlyDeadDeleted(const ShortcutTree &shortcuts, const qt::BoxAnswerer &boxes)
{
    EXPECT_FALSE(shortcuts.tree.Exists("sub\\dead.lnk")) << "the confirmed shortcut is still there";
    EXPECT_TRUE(shortcuts.tree.Exists("sub\\live.lnk"));
    // Exactly one box also shows that the live shortcut raised no question, and it guards the two
    // reads of element 0 below.
    ASSERT_EQ(1u, boxes.seen().size());
    EXPECT_EQ(IDYES, boxes.seen()[0].answer);
    EXPECT_EQ("Quorvane", boxes.seen()[0].caption);
}

class ServerInvokeTest : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so the tests can use the
    // server without checking it again.
    void SetUp() override { ASSERT_TRUE(server.ok()); }
    void TearDown() override
    {
        // A test stopped by a failed ASSERT never reaches its Release calls, so its objects are
        // still counted and this check would only add a second, misleading failure. The test's
        // locals are already destroyed at this point, the fixture's members are not.
        if (!HasFatalFailure()) {
            EXPECT_EQ(S_OK, server.canUnloadNow()) << "an object of the test outlived it";
        }
    }

    // A new extension object holding `data` as its selection.
    IContextMenu *Initialized(IDataObject *data)
    {
        IContextMenu *menu = server.Create(CLSID_ShellExtension);
        if (menu == NULL)
            return NULL;
        IShellExtInit *init = NULL;
        EXPECT_EQ(S_OK, menu->QueryInterface(IID_IShellExtInit, (void **)&init));
        if (init != NULL) {
            EXPECT_EQ(S_OK, init->Initialize(NULL, data, NULL));
            // Dropping this extra reference leaves the caller's as the only one, which is why the
            // tests can expect their final Release to return 0.
            init->Release();
        }
        return menu;
    }

    // Members are destroyed in reverse order: the window goes first, then the server, and the COM
    // scope last, after everything that may use COM.
    qt::ComScope com;
    qt::BuiltServer server;
    qt::StatusWindow host;
};

TEST_F(ServerInvokeTest, ScanRunsModallyOverTheDropHandleAndTheMediumIsReleasedAfter)
{
    ShortcutTree shortcuts("srvinv");
    qt::EventLog log;
    qt::CountingDataObject data(&log, "data");
    data.paths = { shortcuts.tree.root() };
    data.withOwner = true;
    IContextMenu *menu = Initialized(&data);
    ASSERT_NE(nullptr, menu);
    // Whatever Initialize logged is dropped, so the event list compared below covers the
    // invocation alone.
    log.clear();

    // The answerer and the driver must exist before InvokeCommand: that call does not return until
    // the dialog has ended, so nothing after it could press a button or answer a box.
    qt::BoxAnswerer boxes(DeleteOnlyDead);
    qt::ScanDriver driver(IDOK);
    driver.log = &log;
    CMINVOKECOMMANDINFO info = qt::NumericVerb(host.hwnd(), 0);
    HRESULT hr = menu->InvokeCommand(&info);

    EXPECT_EQ(S_OK, hr) << Hr(hr);
    ASSERT_FALSE(driver.timedOut()) << "the scan dialog did not end by itself";
    ASSERT_EQ(1u, driver.dialogs.size());
    const qt::ScanDriver::Dialog &dialog = driver.last();
    EXPECT_EQ(host.hwnd(), dialog.owner) << "the dialog is not owned by the invoking window";
    // The owner's state is sampled while the dialog is open, and the next check samples it after
    // the return. Together they show the window being disabled and enabled again.
    EXPECT_FALSE(dialog.ownerEnabledAtPress) << "the dialog was not modal over its owner";
    EXPECT_TRUE(IsWindowEnabled(host.hwnd()));
    EXPECT_EQ((HINSTANCE)server.module(), dialog.module)
        << "the template was not loaded from the DLL itself";
    // A position of 0 means the title begins with the name; whatever follows it is left open.
    EXPECT_EQ(0u, dialog.titleAtClose.find("Quorvane")) << dialog.titleAtClose;

    // GetData once, the whole dialog, then the one release of the medium.
    EXPECT_EQ((qt::EventLog{ "GetData", "dialog shown", "dialog destroyed", "medium released" }),
              log);
    ASSERT_NE(nullptr, data.owner());
    EXPECT_EQ(0u, data.owner()->refs);
    ExpectOnlyDeadDeleted(shortcuts, boxes);
    // The warning must give the full path and not just the file name, which could occur in several
    // of the folders walked.
    EXPECT_NE(std::string::npos, boxes.seen()[0].text.find(shortcuts.tree.Path("sub\\dead.lnk")))
        << boxes.seen()[0].text;

    // One reference is the test's own and one is held by the extension object since Initialize.
    // Releasing the menu destroys that object, and the count falls from 2 to 1.
    EXPECT_EQ(2u, data.refs) << "the invocation changed the selection's count";
    EXPECT_EQ(0u, menu->Release());
    EXPECT_EQ(1u, data.refs);
}

TEST_F(ServerInvokeTest, EveryNumericVerbOpensTheDialog)
{
    qt::TempTree tree("srvverb");
    qt::EventLog log;
    qt::CountingDataObject data(&log, "data");
    data.paths = { tree.root() };
    data.withOwner = true;
    IContextMenu *menu = Initialized(&data);
    ASSERT_NE(nullptr, menu);

    // A numeric verb travels in the low word of the verb pointer, so 0xFFFF is the largest offset
    // it can carry. One extension object serves all four rounds, which also shows that a finished
    // scan does not block the next.
    for (UINT offset : { 0u, 1u, 5u, 0xFFFFu }) {
        const std::string where = " [offset " + std::to_string(offset) + "]";
        log.clear();
        // A new driver each round starts with an empty dialog list, so the expected count stays 1
        // instead of growing with the offsets.
        qt::ScanDriver driver(IDCANCEL);
        driver.log = &log;
        CMINVOKECOMMANDINFO info = qt::NumericVerb(host.hwnd(), offset);
        EXPECT_EQ(S_OK, menu->InvokeCommand(&info)) << where;
        ASSERT_FALSE(driver.timedOut()) << where;
        ASSERT_EQ(1u, driver.dialogs.size()) << where;
        EXPECT_EQ(host.hwnd(), driver.last().owner) << where;
        EXPECT_EQ((qt::EventLog{ "GetData", "dialog shown", "dialog destroyed", "medium released" }),
                  log) << where;
    }
    // Unlike the log, this counter is not cleared between rounds. Four invocations account for all
    // four calls, so Initialize itself asked for no data.
    EXPECT_EQ(4, data.getDataCalls);
    EXPECT_EQ(0u, menu->Release());
}

// The shell's own data object for two real folders, as Explorer hands over
// a selection.
class ShellSelection {
public:
    // The folders must all be children of one parent, because the data object is requested from a
    // single parent folder. On failure the constructor reports it and leaves `data` NULL, so
    // callers check that before use.
    ShellSelection(HWND window, const std::vector<std::string> &folders)
    {
        IShellFolder *desktop = NULL;
        if (FAILED(SHGetDesktopFolder(&desktop))) {
            ADD_FAILURE() << "no desktop folder";
            return;
        }
        IShellFolder *parent = NULL;
        std::vector<PCUITEMID_CHILD> children;
        for (const std::string &folder : folders) {
            WCHAR wide[MAX_PATH];
            MultiByteToWideChar(CP_ACP, 0, folder.c_str(), -1, wide, MAX_PATH);
            PIDLIST_ABSOLUTE pidl = NULL;
            HRESULT hr = desktop->ParseDisplayName(window, NULL, wide, NULL, &pidl, NULL);
            if (FAILED(hr)) {
                ADD_FAILURE() << "cannot parse " << folder << ": " << Hr(hr);
                // The skipped folder leaves `children` shorter than `folders`, and the size
                // comparison after the loop then prevents a data object for only part of the
                // selection.
                continue;
            }
            // The list is kept until destruction because the child identifier taken from it below
            // is a pointer into this same memory, not a copy.
            m_pidls.push_back(pidl);
            PCUITEMID_CHILD child = NULL;
            if (parent == NULL) {
                // Only the first folder binds the parent. The call also yields the child's
                // identifier relative to that parent, which must not be freed on its own.
                hr = SHBindToParent(pidl, IID_IShellFolder, (void **)&parent, &child);
                if (FAILED(hr))
                    ADD_FAILURE() << "cannot bind to the parent of " << folder << ": " << Hr(hr);
            } else {
                // The last identifier of the absolute list is the item relative to its parent. It
                // is valid here only if that parent is the one already bound.
                child = ILFindLastID(pidl);
            }
            children.push_back(child);
        }
        if (parent != NULL && children.size() == folders.size()) {
            HRESULT hr = parent->GetUIObjectOf(window, (UINT)children.size(), children.data(),
                                               IID_IDataObject, NULL, (void **)&data);
            if (FAILED(hr))
                ADD_FAILURE() << "no data object for the selection: " << Hr(hr);
        }
        if (parent != NULL)
            parent->Release();
        desktop->Release();
    }
    // Releases this object's own reference only, so callers must not release `data` themselves.
    // The extension object gives back the reference it holds separately.
    ~ShellSelection()
    {
        if (data != NULL)
            data->Release();
        // The shell allocates item identifier lists with the COM task allocator, so they go back
        // to it and not to delete or free.
        for (PIDLIST_ABSOLUTE pidl : m_pidls)
            CoTaskMemFree(pidl);
    }

    // Stays NULL unless the whole selection was built.
    IDataObject *data = NULL;

private:
    std::vector<PIDLIST_ABSOLUTE> m_pidls;
};

TEST_F(ServerInvokeTest, ShellDataObjectOfTwoFoldersDrivesARealScan)
{
    ShortcutTree first("srvshellA");
    qt::TempTree second("srvshellB");
    // Siblings of one parent, as a selection in one Explorer window is.
    std::string sibling = second.Dir("");
    std::string parent = first.tree.root().substr(0, first.tree.root().find_last_of('\\'));
    // Each path is cut at its last backslash, so C:\\t\\a and C:\\t\\b would both give C:\\t.
    // Without a common parent the selection below could not be described by child identifiers.
    ASSERT_EQ(parent, sibling.substr(0, sibling.find_last_of('\\')));
    std::string gone = second.File("gone2.txt");
    // The link lies two levels down, and its name contains "dead.lnk" so that the same answerer
    // confirms its deletion.
    second.Link("deep\\er\\dead.lnk", gone);
    DeleteFileA(gone.c_str());

    ShellSelection selection(host.hwnd(), { first.tree.root(), second.root() });
    ASSERT_NE(nullptr, selection.data);
    IContextMenu *menu = Initialized(selection.data);
    ASSERT_NE(nullptr, menu);

    qt::BoxAnswerer boxes(DeleteOnlyDead);
    qt::ScanDriver driver(IDOK);
    CMINVOKECOMMANDINFO info = qt::NumericVerb(host.hwnd(), 0);
    EXPECT_EQ(S_OK, menu->InvokeCommand(&info));
    ASSERT_FALSE(driver.timedOut());
    // Both folders are handled in one dialog, not in one dialog each.
    EXPECT_EQ(1u, driver.dialogs.size());

    EXPECT_FALSE(first.tree.Exists("sub\\dead.lnk"));
    EXPECT_TRUE(first.tree.Exists("sub\\live.lnk"));
    EXPECT_FALSE(second.Exists("deep\\er\\dead.lnk")) << "the second folder was not walked";
    // One warning for each of the two dead shortcuts, and none for the live one.
    EXPECT_EQ(2u, boxes.seen().size());
    EXPECT_EQ(0u, menu->Release());
}

// A command invoked again on the thread while its scan is open or walking
// (the shell's window reached through the walk's dispatch) opens nothing,
// asks the selection for nothing, and leaves every window enabled or
// disabled as it was: the first scan's owner stays disabled under it, any
// other window stays enabled.
struct AgainCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    bool walking;     // during the first one's walk, from its warning box
    bool sameOwner;   // over the first one's owner
};

// Lets the test framework print a case by its name instead of as raw bytes.
std::ostream &operator<<(std::ostream &out, const AgainCase &c) { return out << c.name; }

class ServerInvokeAgainTest : public ServerInvokeTest,
                              public ::testing::WithParamInterface<AgainCase> {};

TEST_P(ServerInvokeAgainTest, SecondCommandOnTheThreadOpensNothing)
{
    const AgainCase &c = GetParam();
    ShortcutTree shortcuts("srvagain");
    qt::EventLog log;
    qt::CountingDataObject first(&log, "first");
    first.paths = { shortcuts.tree.root() };
    qt::CountingDataObject second(&log, "second");
    second.paths = { shortcuts.tree.root() };
    IContextMenu *menu = Initialized(&first);
    // Both objects get a valid selection before the first command runs, so a refusal of the second
    // cannot be put down to a missing selection.
    IContextMenu *again = Initialized(&second);
    ASSERT_NE(nullptr, menu);
    ASSERT_NE(nullptr, again);
    qt::StatusWindow other;
    HWND secondOwner = c.sameOwner ? host.hwnd() : other.hwnd();

    // These starting values, like those below, are the opposite of what is expected at the end or
    // impossible. If the second command never ran, the checks would fail instead of passing by
    // accident.
    HRESULT againResult = S_OK;
    int dialogsDuring = -1;
    BOOL hostEnabledAfter = TRUE, otherEnabledAfter = FALSE;
    // The walking cases need Start, since only a walk raises the warning box they act from. The
    // ready cases act before the press, so Cancel is enough to end the dialog.
    qt::ScanDriver driver(c.walking ? IDOK : IDCANCEL);
    auto invokeAgain = [&] {
        // The first scan's dialog is already counted by now, so the difference holds only what the
        // second command creates: 1 before and 1 after gives 0.
        int before = driver.dialogsCreated;
        CMINVOKECOMMANDINFO info = qt::NumericVerb(secondOwner, 0);
        againResult = again->InvokeCommand(&info);
        dialogsDuring = driver.dialogsCreated - before;
        // Both windows are read at once, while the first scan is still open. After it has ended
        // the owner is enabled again and the difference would be lost.
        hostEnabledAfter = IsWindowEnabled(host.hwnd());
        otherEnabledAfter = IsWindowEnabled(other.hwnd());
    };
    if (!c.walking)
        driver.beforePress = [&](qt::ScanDriver::Dialog &) { invokeAgain(); };
    // The lambda refers to the very object it is passed to, which works because it runs only
    // later, when a box appears. The empty check ties the second command to the first warning,
    // relying on a box joining the list after its answer.
    qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
        if (c.walking && boxes.seen().empty())
            invokeAgain();
        return DeleteOnlyDead(box);
    });

    CMINVOKECOMMANDINFO info = qt::NumericVerb(host.hwnd(), 0);
    EXPECT_EQ(S_OK, menu->InvokeCommand(&info));

    ASSERT_FALSE(driver.timedOut());
    ASSERT_NE(-1, dialogsDuring) << "the second command was never invoked";
    EXPECT_EQ(E_FAIL, againResult) << Hr(againResult);
    EXPECT_EQ(0, dialogsDuring) << "the second command made a dialog";
    EXPECT_EQ(0, second.getDataCalls) << "the second command asked for its selection";
    EXPECT_EQ(1u, driver.dialogs.size());
    // The two expectations hold for either choice of second owner: the host is disabled by the
    // first scan, and the other window must not be left disabled by the refused command.
    EXPECT_FALSE(hostEnabledAfter) << "the first scan's owner was enabled under it";
    EXPECT_TRUE(otherEnabledAfter) << "another window was left disabled";
    EXPECT_TRUE(IsWindowEnabled(host.hwnd())) << "the first scan's owner after it";
    EXPECT_TRUE(IsWindowEnabled(other.hwnd()));
    // In the ready cases the scan is cancelled before any walk, so there is neither a warning nor
    // a deletion to check.
    if (c.walking) {
        ExpectOnlyDeadDeleted(shortcuts, boxes);
    }
    EXPECT_EQ(0u, again->Release());
    EXPECT_EQ(0u, menu->Release());
}

// The four cases are the full product of the two flags: ready or walking, same owner or another
// window.
INSTANTIATE_TEST_SUITE_P(
    Points, ServerInvokeAgainTest,
    ::testing::Values(AgainCase{"WhileReadyOverTheSameOwner", false, true},
                      AgainCase{"WhileReadyOverAnotherWindow", false, false},
                      AgainCase{"WhileWalkingOverTheSameOwner", true, true},
                      AgainCase{"WhileWalkingOverAnotherWindow", true, false}),
    [](const ::testing::TestParamInfo<AgainCase> &info) { return info.param.name; });

// The shell may release the extension object from inside the dialog's
// loop; the module stays loaded until InvokeCommand has returned.
TEST_F(ServerInvokeTest, ModuleStaysWhileTheScanRunsAfterTheLastOutsideRelease)
{
    qt::TempTree tree("srvlife");
    qt::EventLog log;
    qt::CountingDataObject data(&log, "data");
    data.paths = { tree.root() };
    IContextMenu *menu = Initialized(&data);
    ASSERT_NE(nullptr, menu);

    HRESULT unloadInside = E_FAIL;
    ULONG releaseInside = 12345;
    qt::ScanDriver driver(IDCANCEL);
    driver.beforePress = [&](qt::ScanDriver::Dialog &) {
        // This gives up the test's only reference, so `menu` is not touched again after
        // InvokeCommand, and there is no closing Release as in the other tests.
        releaseInside = menu->Release();
        // Asked after the release, so only what the running command itself holds can still keep
        // the module in use.
        unloadInside = server.canUnloadNow();
    };
    CMINVOKECOMMANDINFO info = qt::NumericVerb(host.hwnd(), 0);
    EXPECT_EQ(S_OK, menu->InvokeCommand(&info));

    ASSERT_FALSE(driver.timedOut());
    EXPECT_NE(12345u, releaseInside) << "the release inside the dialog never ran";
    EXPECT_EQ(S_FALSE, unloadInside) << "the module could be unloaded under the running scan";
    // The object went away with the return of its command. If it had leaked, the answer here would
    // still be S_FALSE.
    EXPECT_EQ(S_OK, server.canUnloadNow()) << "the object outlived its command";
    EXPECT_EQ(1u, data.refs) << "the selection was not let go";
}

// Real COM activation

std::string ClassKeyName(REFCLSID clsid)
{
    // The braced text form of a GUID takes 38 characters and a terminator, so 64 is ample. It is
    // plain ASCII, so the conversion below loses nothing.
    WCHAR wide[64];
    StringFromGUID2(clsid, wide, 64);
    char text[64];
    WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof text, NULL, NULL);
    return std::string("CLSID\\") + text;
}

// A class registered as an in-process server in the classes root, as an
// installer registers it, and removed again at the end. (Wine's COM does
// not read the per-user classes.)
class Registration {
public:
    Registration(REFCLSID clsid, const std::string &dll) : m_key(ClassKeyName(clsid))
    {
        HKEY server = NULL;
        // Creating the subkey also creates the class key above it, so one call makes both levels.
        LONG error = RegCreateKeyExA(HKEY_CLASSES_ROOT, (m_key + "\\InprocServer32").c_str(), 0,
                                     NULL, 0, KEY_WRITE, NULL, &server, NULL);
        if (error != ERROR_SUCCESS) {
            ADD_FAILURE() << "cannot register the class: " << error;
            return;
        }
        // The unnamed value holds the DLL's path. A registry string's size includes its
        // terminator, hence the added 1; below, the nine letters of "Apartment" make 10 in the
        // same way.
        RegSetValueExA(server, NULL, 0, REG_SZ, (const BYTE *)dll.c_str(), (DWORD)dll.size() + 1);
        // With this model a single-threaded apartment gets a direct pointer to the object instead
        // of a proxy, and the test's pointer comparisons depend on that.
        RegSetValueExA(server, "ThreadingModel", 0, REG_SZ, (const BYTE *)"Apartment", 10);
        RegCloseKey(server);
    }
    ~Registration()
    {
        // The subkey goes first because RegDeleteKey refuses a key that still has subkeys.
        RegDeleteKeyA(HKEY_CLASSES_ROOT, (m_key + "\\InprocServer32").c_str());
        RegDeleteKeyA(HKEY_CLASSES_ROOT, m_key.c_str());
    }

private:
    std::string m_key;
};

// GetModuleHandle adds no reference, so asking does not keep the DLL loaded. NULL means that it is
// not in the process.
HMODULE LoadedServer()
{
    return GetModuleHandleA(qt::BuiltDllPath().c_str());
}

// The fixture is not used here because it brings its own loaded server, and this test must see COM
// load the DLL and later unload it.
TEST(ServerActivation, CoCreateInstanceLoadsTheDllAndTheCommandRuns)
{
    qt::ComScope com;
    // If the DLL were already loaded, finding it later would prove nothing about COM.
    ASSERT_EQ(nullptr, LoadedServer());
    Registration registration(CLSID_ShellExtension, qt::BuiltDllPath());

    IContextMenu *menu = NULL;
    HRESULT hr = CoCreateInstance(CLSID_ShellExtension, NULL, CLSCTX_INPROC_SERVER,
                                  IID_IContextMenu, (void **)&menu);
    ASSERT_EQ(S_OK, hr) << Hr(hr);
    ASSERT_NE(nullptr, menu);
    HMODULE module = LoadedServer();
    ASSERT_NE(nullptr, module) << "COM did not load the built DLL";
    typedef HRESULT(STDAPICALLTYPE * CanUnloadNowFn)();
    CanUnloadNowFn canUnloadNow = (CanUnloadNowFn)(void *)GetProcAddress(module, "DllCanUnloadNow");
    ASSERT_NE(nullptr, canUnloadNow);
    EXPECT_EQ(S_FALSE, canUnloadNow());

    // The other interface straight from activation, and one it lacks.
    IShellExtInit *init = NULL;
    hr = CoCreateInstance(CLSID_ShellExtension, NULL, CLSCTX_INPROC_SERVER, IID_IShellExtInit,
                          (void **)&init);
    ASSERT_EQ(S_OK, hr) << Hr(hr);
    IUnknown *identity = NULL;
    ASSERT_EQ(S_OK, init->QueryInterface(IID_IUnknown, (void **)&identity));
    // The object's second interface pointer lies one pointer size past its identity: 8 bytes in a
    // 64-bit build, 4 in a 32-bit one.
    EXPECT_EQ((char *)identity + sizeof(void *), (char *)init);
    EXPECT_NE((IUnknown *)menu, identity) << "two activations gave one object";
    identity->Release();
    // Starting from a value that is not null makes it visible that the failed call cleared the
    // output.
    void *none = (void *)(INT_PTR)0x1234;
    EXPECT_EQ(E_NOINTERFACE, CoCreateInstance(CLSID_ShellExtension, NULL, CLSCTX_INPROC_SERVER,
                                              IID_IDataObject, &none));
    EXPECT_EQ(nullptr, none);

    // The shell's order of calls on the first object.
    ShortcutTree shortcuts("srvcom");
    qt::StatusWindow host;
    ShellSelection selection(host.hwnd(), { shortcuts.tree.root() });
    ASSERT_NE(nullptr, selection.data);
    IShellExtInit *menuInit = NULL;
    ASSERT_EQ(S_OK, menu->QueryInterface(IID_IShellExtInit, (void **)&menuInit));
    EXPECT_EQ(S_OK, menuInit->Initialize(NULL, selection.data, NULL));
    menuInit->Release();

    HMENU popup = CreatePopupMenu();
    // The success code carries the highest command offset used plus one. A single item at offset 0
    // gives 1, and its identifier is 0x2000 + 0.
    EXPECT_EQ(1, menu->QueryContextMenu(popup, 0, 0x2000, 0x7FFF, CMF_NORMAL));
    EXPECT_EQ(0x2000u, GetMenuItemID(popup, 0));
    DestroyMenu(popup);
    char help[260] = "";
    EXPECT_EQ(S_OK, menu->GetCommandString(0, GCS_HELPTEXTA, NULL, help, sizeof help));
    EXPECT_STREQ("Find and Delete Dead Link...", help);

    qt::BoxAnswerer boxes(DeleteOnlyDead);
    qt::ScanDriver driver(IDOK);
    CMINVOKECOMMANDINFO info = qt::NumericVerb(host.hwnd(), 0);
    EXPECT_EQ(S_OK, menu->InvokeCommand(&info));
    ASSERT_FALSE(driver.timedOut());
    ASSERT_EQ(1u, driver.dialogs.size());
    EXPECT_EQ((HINSTANCE)module, driver.last().module);
    ExpectOnlyDeadDeleted(shortcuts, boxes);

    EXPECT_EQ(0u, menu->Release());
    // Two objects were created. Releasing the first leaves the second, held through `init`, so the
    // server must still refuse to unload. The failed activation above must not have left a count
    // behind either, or the last check would fail.
    EXPECT_EQ(S_FALSE, canUnloadNow()) << "the second object is not counted";
    EXPECT_EQ(0u, init->Release());
    EXPECT_EQ(S_OK, canUnloadNow());

    // With nothing alive COM may unload the server at once.
    CoFreeUnusedLibrariesEx(0, 0);
    // Once the DLL is gone, `canUnloadNow` points into unmapped code and must not be called again.
    EXPECT_EQ(nullptr, LoadedServer()) << "COM kept the server loaded";
}

TEST(ServerActivation, ClassRegisteredForAnotherIdentifierIsRefusedByTheDll)
{
    // The DLL serves only its own class, whatever the registry says.
    const CLSID other = { 0x5e2a7c41, 0x1b0d, 0x4f63, { 0x9a, 0x27, 0x3c, 0x51, 0x88, 0x0e, 0x6d, 0x12 } };
    qt::ComScope com;
    // The registry entry is valid, so COM does load the DLL and ask it for the class. The expected
    // error is therefore the DLL's own answer and not COM's report of an unregistered class.
    Registration registration(other, qt::BuiltDllPath());

    void *out = (void *)(INT_PTR)0x1234;
    HRESULT hr = CoCreateInstance(other, NULL, CLSCTX_INPROC_SERVER, IID_IContextMenu, &out);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, hr) << Hr(hr);
    EXPECT_EQ(nullptr, out);
}

// The DLL's own calls to the process heap, through its imports of HeapAlloc
// and HeapFree: what it has taken and not given back.
struct DllHeap {
    // Static because the replacement functions have the fixed signatures of HeapAlloc and
    // HeapFree, with no room for a context pointer.
    static std::map<void *, SIZE_T> live;
    // Only ever grows, so a difference between two readings gives the allocations made in between,
    // even if all were freed.
    static LONG taken;

    static LPVOID WINAPI Alloc(HANDLE heap, DWORD flags, SIZE_T size)
    {
        // This goes through the test program's own import, which is not the one patched, so it
        // reaches the real function without recursion. The map's own memory is not recorded for
        // the same reason.
        void *memory = HeapAlloc(heap, flags, size);
        if (memory != NULL) {
            live[memory] = size;
            taken++;
        }
        return memory;
    }
    static BOOL WINAPI Free(HANDLE heap, DWORD flags, LPVOID memory)
    {
        // Erased before the block is freed, while the address still belongs to it. An address not
        // in the map, such as a block taken before the patch, is simply ignored.
        live.erase(memory);
        return HeapFree(heap, flags, memory);
    }
};
std::map<void *, SIZE_T> DllHeap::live;
LONG DllHeap::taken;

// Every array and object the DLL makes for a scan (the selection's table,
// each folder's tables of the entries met and of the shortcuts' names) is
// given back by the scan's end, over scan after scan: the memory a walk
// holds does not grow with the walks. The tree's folders each fill those
// tables past their first size.
TEST_F(ServerInvokeTest, EveryAllocationOfAScanIsGivenBackByItsEnd)
{
    qt::TempTree tree("srvheap");
    std::string target = tree.File("target.txt");
    for (int folder = 0; folder < 6; folder++) {
        for (int sub = 0; sub < 20; sub++)
            tree.File("f" + std::to_string(folder) + "\\s" + std::to_string(sub) + "\\x.txt");
        for (int link = 0; link < 12; link++)
            tree.Link("f" + std::to_string(folder) + "\\live shortcut " + std::to_string(link) + ".lnk", target);
    }
    qt::EventLog log;
    qt::CountingDataObject data(&log, "data");
    // f0 and f1 also lie under the root, so the selection has three entries while the lower bound
    // below counts the root's files only once.
    data.paths = { tree.root(), tree.Path("f0"), tree.Path("f1") };
    IContextMenu *menu = Initialized(&data);
    ASSERT_NE(nullptr, menu);
    qt::ImportPatch alloc(server.module(), "kernel32.dll", "HeapAlloc", (const void *)&DllHeap::Alloc);
    qt::ImportPatch free(server.module(), "kernel32.dll", "HeapFree", (const void *)&DllHeap::Free);
    ASSERT_TRUE(alloc.ok() && free.ok()) << "the DLL does not take its memory from HeapAlloc and HeapFree";

    // Taken once, before the first scan. A block leaked by any scan stays in the map and fails
    // every later comparison too.
    const size_t before = DllHeap::live.size();
    for (int scan = 1; scan <= 5; scan++) {
        SCOPED_TRACE("scan " + std::to_string(scan));
        LONG takenBefore = DllHeap::taken;
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
        qt::ScanDriver driver(IDOK);
        driver.record = false;
        CMINVOKECOMMANDINFO info = qt::NumericVerb(host.hwnd(), 0);
        EXPECT_EQ(S_OK, menu->InvokeCommand(&info));
        ASSERT_FALSE(driver.timedOut());
        ASSERT_EQ(1u, driver.dialogs.size());
        // Six folders with 20 files each in subfolders give 120, and with 12 links each another
        // 72, so at least 192 must be shown.
        EXPECT_LE(6u * 20u + 6u * 12u, driver.last().shownCount) << "the walk did not reach every file";
        // Without allocations the comparison below would hold trivially, so each scan must make
        // more than 24.
        EXPECT_GT(DllHeap::taken - takenBefore, 6 * 4) << "the walk made no tables: the case shows nothing";
        // The sum only serves the failure message; the comparison itself is by number of blocks.
        SIZE_T held = 0;
        for (const auto &block : DllHeap::live)
            held += block.second;
        EXPECT_EQ(before, DllHeap::live.size()) << held << " bytes held after the scan";
    }
    EXPECT_EQ(0u, menu->Release());
}

} // namespace
