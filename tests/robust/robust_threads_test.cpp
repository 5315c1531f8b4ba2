// Scans on two and on eight threads at once, each over a tree of its own,
// through the built DLL's exports (the shell's way: factory, extension
// object, Initialize, InvokeCommand) or through the static library's scan
// dialog, while many more threads create and release handler objects of the
// built DLL. Half the scanning threads were running before the DLL was
// loaded. No scan disturbs another (each shows, asks about and deletes only
// its own files, and a Cancel on one thread stops only that one), and once
// everything is released DllCanUnloadNow answers S_OK.

#include "server/clsid.h"
#include "scan/scan.h"
#include "support/fixtures.h"
#include "support/scan_driver.h"
#include "support/server_support.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

namespace {

bool Under(const std::string &root, const std::string &path)
{
    return path.compare(0, root.size() + 1, root + "\\") == 0;
}

// One scanning thread: its tree, what it is to do, and what it saw.
struct Scan {
    std::unique_ptr<qt::TempTree> tree;
    std::string root;
    size_t cancelAt = 0; // 0: walk to the end
    rt::Snapshot before;
    std::set<std::string> files, dead;

    HRESULT hr = E_PENDING;
    INT_PTR result = 0;
    std::vector<std::string> shown, asked, strange;
    size_t shownWithStartEnabled = 0;
    std::set<std::string> confirmed;
    bool timedOut = false;
    int scanDialogs = 0;
    ULONG dataRefsLeft = 0;
    std::atomic<bool> finished{false};
};

// Wine's input-method code (imm32, 8.0) adds each thread to a list in the
// process heap, reallocated without a lock, as the thread makes its first
// window: two threads doing so at once reallocate the same block, one
// writes into it after the other has freed or moved it, and the heap's free
// lists are corrupt (an access violation inside ntdll's heap code, later).
// So each scanning thread makes its first window, and enters COM, one at a
// time; the scans themselves then run at once. (docs/reliability.md)
std::mutex g_firstWindow;

void RunScan(Scan &scan, bool viaDll, qt::BuiltServer *const *server, HANDLE go)
{
    std::unique_ptr<qt::ComScope> com;
    std::unique_ptr<qt::OwnerWindow> ownerWindow;
    {
        std::lock_guard<std::mutex> oneAtATime(g_firstWindow);
        com.reset(new qt::ComScope());
        ownerWindow.reset(new qt::OwnerWindow());
    }
    qt::OwnerWindow &owner = *ownerWindow;
    WaitForSingleObject(go, INFINITE);
    qt::ScanDriver driver(IDOK, 120000);
    qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
        std::string target, shortcut;
        if (!qt::ParseWarning(box.text, &target, &shortcut)) {
            scan.strange.push_back(box.text);
            return IDNO;
        }
        scan.asked.push_back(shortcut);
        if (rt::Fnv1a(shortcut.data(), shortcut.size()) & 1) {
            scan.confirmed.insert(shortcut);
            return IDYES;
        }
        return IDNO;
    });
    if (scan.cancelAt != 0)
        driver.onShow = [&](qt::ScanDriver::Dialog &dialog, const std::string &) {
            if (dialog.shownCount == scan.cancelAt)
                qt::Press(dialog.hwnd, IDCANCEL);
        };

    if (viaDll) {
        IClassFactory *factory = NULL;
        scan.hr = (*server)->getClassObject(CLSID_ShellExtension, IID_IClassFactory, (void **)&factory);
        if (FAILED(scan.hr))
            return;
        IContextMenu *menu = NULL;
        scan.hr = factory->CreateInstance(NULL, IID_IContextMenu, (void **)&menu);
        factory->Release();
        if (FAILED(scan.hr))
            return;
        qt::EventLog log;
        qt::CountingDataObject data(&log, "data");
        data.paths = {scan.root};
        IShellExtInit *init = NULL;
        menu->QueryInterface(IID_IShellExtInit, (void **)&init);
        init->Initialize(NULL, &data, NULL);
        init->Release();
        HMENU popup = CreatePopupMenu();
        menu->QueryContextMenu(popup, 0, 1, 100, CMF_NORMAL);
        DestroyMenu(popup);
        CMINVOKECOMMANDINFO info = qt::NumericVerb(owner.hwnd(), 0);
        scan.hr = menu->InvokeCommand(&info);
        menu->Release();
        scan.dataRefsLeft = data.refs;
    } else {
        scan.result = driver.Run({scan.root}, owner.hwnd());
        scan.hr = S_OK;
    }
    if (!driver.dialogs.empty()) {
        scan.shown = driver.last().shown;
        scan.shownWithStartEnabled = driver.last().shownWithStartEnabled;
    }
    scan.timedOut = driver.timedOut();
    scan.scanDialogs = (int)driver.dialogs.size();
    scan.finished = true;
}

// Creates and releases handler objects in a loop, through every interface.
void Churn(qt::BuiltServer *const *server, HANDLE go, const std::atomic<bool> &stop,
           std::atomic<long> &made, std::atomic<long> &failed)
{
    WaitForSingleObject(go, INFINITE);
    for (long round = 0; !stop; round++) {
        // Paced, so that on a machine with two cores the scans still run.
        if (round % 50 == 49)
            Sleep(1);
        IClassFactory *factory = NULL;
        if ((*server)->getClassObject(CLSID_ShellExtension, IID_IClassFactory, (void **)&factory) != S_OK) {
            failed++;
            continue;
        }
        IUnknown *object = NULL;
        if (factory->CreateInstance(NULL, IID_IUnknown, (void **)&object) != S_OK) {
            failed++;
            factory->Release();
            continue;
        }
        IShellExtInit *init = NULL;
        IContextMenu *menu = NULL;
        if (object->QueryInterface(IID_IShellExtInit, (void **)&init) != S_OK ||
            init->QueryInterface(IID_IContextMenu, (void **)&menu) != S_OK)
            failed++;
        factory->AddRef();
        factory->Release();
        if (factory->Release() != 0)
            failed++;
        if (menu)
            menu->Release();
        if (init)
            init->Release();
        if (object->Release() != 0)
            failed++;
        made++;
    }
}

const int kHandlerThreads = 8;

struct Setup {
    int threads;
    bool viaDll;
};

void PrintTo(const Setup &setup, std::ostream *out)
{
    *out << setup.threads << " threads, " << (setup.viaDll ? "built DLL" : "static library");
}

class Threads : public ::testing::TestWithParam<Setup> {};

TEST_P(Threads, ScansAtOnceWhileHandlersComeAndGo)
{
    const int count = GetParam().threads;
    const bool viaDll = GetParam().viaDll;
#ifdef _WIN64
    // 64-bit Wine now and then faults inside its own ntdll with eight dialog
    // threads in one program; the built DLL's run, the shipped form, stays.
    if (!viaDll && count > 2)
        GTEST_SKIP() << "64-bit Wine faults in ntdll with eight dialog threads in the test program";
#endif
    qt::ComScope com;

    // Every tree: 6 plain files, 6 live and 6 dead shortcuts over three
    // levels. Odd threads cancel after a few files.
    std::vector<Scan> scans(count);
    for (int i = 0; i < count; i++) {
        Scan &scan = scans[i];
        scan.tree.reset(new qt::TempTree("robust-threads"));
        scan.root = scan.tree->Dir("walk");
        std::string target = scan.tree->File("t.txt");
        std::string gone = scan.tree->Path("gone.txt");
        for (int f = 0; f < 18; f++) {
            std::string folder = f < 6 ? "walk\\" : f < 12 ? "walk\\a\\" : "walk\\a\\b\\";
            std::string name = folder + "t" + std::to_string(i) + "-" + std::to_string(f);
            if (f % 3 == 0) {
                scan.dead.insert(scan.tree->Link(name + "-dead.lnk", gone));
                scan.files.insert(scan.tree->Path(name + "-dead.lnk"));
            } else if (f % 3 == 1) {
                scan.files.insert(scan.tree->Link(name + "-live.lnk", target));
            } else {
                scan.files.insert(scan.tree->File(name + ".txt", name));
            }
        }
        scan.cancelAt = i % 2 ? 2 + i : 0;
        scan.before = rt::TakeSnapshot(scan.root);
    }

    // Half the scanning threads start before the DLL is loaded, the other
    // half and the handler threads after; all begin together.
    HANDLE go = CreateEventA(NULL, TRUE, FALSE, NULL);
    qt::BuiltServer *server = NULL;
    std::vector<std::thread> scanning;
    for (int i = 0; i < count / 2; i++)
        scanning.emplace_back(RunScan, std::ref(scans[i]), viaDll, &server, go);
    server = new qt::BuiltServer();
    ASSERT_TRUE(server->ok());
    for (int i = count / 2; i < count; i++)
        scanning.emplace_back(RunScan, std::ref(scans[i]), viaDll, &server, go);
    std::atomic<bool> stop{false};
    std::atomic<long> made{0}, failed{0};
    std::vector<std::thread> churning;
    for (int i = 0; i < kHandlerThreads; i++)
        churning.emplace_back(Churn, &server, go, std::cref(stop), std::ref(made), std::ref(failed));

    IClassFactory *held = server->Factory(CLSID_ShellExtension);
    ASSERT_NE(nullptr, held);
    EXPECT_EQ(S_FALSE, server->canUnloadNow());
    SetEvent(go);
    // A scan thread stuck outside any message loop would hang the test:
    // it fails instead, naming the threads that did not finish.
    for (DWORD start = GetTickCount(); GetTickCount() - start < 240000; Sleep(100)) {
        bool all = true;
        for (const Scan &scan : scans)
            all &= scan.finished;
        if (all)
            break;
    }
    std::string stuck;
    for (int i = 0; i < count; i++)
        if (!scans[i].finished)
            stuck += " " + std::to_string(i);
    if (!stuck.empty()) {
        ADD_FAILURE() << "scan threads that did not finish:" << stuck;
        fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 1);
    }
    for (std::thread &thread : scanning)
        thread.join();
    stop = true;
    for (std::thread &thread : churning)
        thread.join();
    EXPECT_EQ(S_FALSE, server->canUnloadNow()) << "the held factory is not counted";
    EXPECT_EQ(0u, held->Release());
    EXPECT_EQ(S_OK, server->canUnloadNow()) << "objects are left counted after every release";
    EXPECT_EQ(0, failed.load());
    EXPECT_GT(made.load(), 0);
    CloseHandle(go);

    size_t shownTotal = 0, askedTotal = 0, yes = 0;
    for (int i = 0; i < count; i++) {
        const Scan &scan = scans[i];
        SCOPED_TRACE("thread " + std::to_string(i));
        EXPECT_EQ(S_OK, scan.hr) << qt::Hr(scan.hr);
        EXPECT_FALSE(scan.timedOut);
        EXPECT_EQ(1, scan.scanDialogs);
        EXPECT_EQ(0u, scan.shownWithStartEnabled) << "files shown while Start was enabled";
        EXPECT_TRUE(scan.strange.empty());
        if (!viaDll)
            EXPECT_EQ(scan.cancelAt ? IDCANCEL : IDOK, scan.result);
        else
            EXPECT_EQ(1u, scan.dataRefsLeft) << "the selection was not released";
        std::set<std::string> shown;
        for (const std::string &path : scan.shown) {
            EXPECT_TRUE(Under(scan.root, path)) << "another scan's file: " << path;
            EXPECT_TRUE(shown.insert(path).second) << "shown twice: " << path;
        }
        std::set<std::string> asked(scan.asked.begin(), scan.asked.end());
        EXPECT_EQ(scan.asked.size(), asked.size());
        if (scan.cancelAt == 0) {
            EXPECT_EQ(scan.files, shown);
            EXPECT_EQ(scan.dead, asked);
        } else {
            EXPECT_EQ(scan.cancelAt, scan.shown.size()) << "Cancel did not stop this scan alone";
            for (const std::string &path : asked)
                EXPECT_TRUE(scan.dead.count(path) && shown.count(path)) << path;
        }
        rt::Snapshot expected = scan.before;
        for (const std::string &path : scan.confirmed)
            rt::Forget(expected, rt::Relative(scan.root, path));
        EXPECT_TRUE(rt::SameTree(expected, rt::TakeSnapshot(scan.root)));
        shownTotal += scan.shown.size();
        askedTotal += scan.asked.size();
        yes += scan.confirmed.size();
    }
    delete server;

    char text[256];
    snprintf(text, sizeof text,
             "%d scanning threads (%s), %d handler threads, %ld objects made and released, "
             "files shown %u, boxes %u, answered Yes %u",
             count, viaDll ? "built DLL" : "static library", kHandlerThreads, made.load(), (unsigned)shownTotal,
             (unsigned)askedTotal, (unsigned)yes);
    rt::Figure("concurrency", text);
}

INSTANTIATE_TEST_SUITE_P(Robust, Threads,
                         ::testing::Values(Setup{2, true}, Setup{8, true}, Setup{2, false},
                                           Setup{8, false}),
                         [](const ::testing::TestParamInfo<Setup> &info) {
                             return std::string(info.param.viaDll ? "BuiltDll" : "StaticLibrary") +
                                    std::to_string(info.param.threads);
                         });

} // namespace
