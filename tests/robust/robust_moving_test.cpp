// The file system moving under the walk: files and folders deleted or
// renamed while it runs (from the hook that answers a box, from the status
// line, from a second thread), a folder that cannot be read, a shortcut
// locked against deletion, symbolic-link loops, targets that appear or
// vanish between the check and the answer. The walk ends, shows nothing
// twice, and deletes only what was confirmed: the tree afterwards is the
// tree before with the test's own changes and the confirmed deletions.

#include "scan/scan.h"
#include "support/fixtures.h"
#include "support/identity_double.h"
#include "support/shelllink_double.h"
#include "support/wine_host.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace {

// Every case runs once more with QUORVANE_TEST_DOCUMENTED_IDENTITIES set
// (CTest's "documented." cases), where ntdll's queries are not to be had:
// the product then reads identities through GetFileInformationByHandle.
struct DocumentedIdentities {
    DocumentedIdentities()
    {
        if (getenv("QUORVANE_TEST_DOCUMENTED_IDENTITIES") != NULL)
            qt::IdentityDouble::Install().SetMissing(true);
    }
} g_documentedIdentities;

class Moving : public ::testing::Test {
protected:
    void SetUp() override
    {
        walked = tree.Dir("walk");
        targets = tree.Dir("targets");
        const char *plain[] = {"f0.txt", "a\\f1.txt", "a\\a1\\f2.txt", "b\\f3.txt", "c\\f4.txt",
                               "c\\f5.txt", "d\\d1\\f6.txt"};
        for (const char *name : plain)
            tree.File("walk\\" + std::string(name), name);
        const char *dead[] = {"dead0.lnk",   "a\\dead1.lnk",        "a\\a1\\dead2.lnk",
                              "b\\dead3.lnk", "b\\b1\\b2\\dead4.lnk", "c\\dead5.lnk",
                              "d\\d1\\dead6.lnk"};
        for (const char *name : dead)
            Dead(name);
        const char *live[] = {"live0.lnk", "a\\live1.lnk", "b\\b1\\b2\\live2.lnk"};
        for (const char *name : live)
            Live(name);
        deadBytes = qt::ReadFileBytes(Path("dead0.lnk"));
    }

    void TearDown() override
    {
        if (!links.empty()) {
            std::string script;
            for (const std::string &link : links)
                script += "rm -f " + qt::ShellQuote(qt::UnixPath(link)) + "\n";
            qt::HostShellResult removed = qt::RunHostShell(script);
            EXPECT_EQ(0, removed.status) << removed.output;
        }
    }

    // A real shortcut at walk\NAME to a target that has gone.
    std::string Dead(const std::string &name)
    {
        std::string gone = targets + "\\gone-" + std::to_string(made++) + ".txt";
        return tree.Link("walk\\" + name, gone);
    }
    // A real shortcut at walk\NAME to a target of its own, which lives.
    std::string Live(const std::string &name)
    {
        std::string target = tree.File("targets\\live-" + std::to_string(made++) + ".txt", name);
        liveTargets[Path(name)] = target;
        return tree.Link("walk\\" + name, target);
    }
    std::string Path(const std::string &relative) const { return walked + "\\" + relative; }
    std::string Rel(const std::string &path) const { return rt::Relative(walked, path); }

    // The path of the file being checked (the last one shown).
    std::string Current() const
    {
        return window.shown().empty() ? std::string() : window.shown().back();
    }

    // Changes the test makes on purpose, kept in the expected tree too.
    // Whatever the platform refuses to delete (another handle on it) stays
    // in the expected tree: the walk is judged on what was really there.
    // Returns whether everything went.
    bool Remove(const std::string &path)
    {
        bool removed = qt::RemoveTree(path);
        rt::Forget(expected, Rel(path));
        if (!removed) {
            refused++;
            std::string rel = Rel(path);
            for (const auto &item : rt::TakeSnapshot(walked))
                if (item.first == rel || item.first.compare(0, rel.size() + 1, rel + "\\") == 0)
                    expected[item.first] = item.second;
        }
        return removed && !rt::Exists(path);
    }
    // `mayRefuse`: the platform may refuse because the walk holds the
    // folder open; that is no fault of the walk's.
    bool Move(const std::string &from, const std::string &to, bool mayRefuse = false)
    {
        if (!MoveFileA(from.c_str(), to.c_str())) {
            DWORD error = GetLastError();
            if (!mayRefuse || error != ERROR_SHARING_VIOLATION)
                ADD_FAILURE() << "cannot rename " << from << ": " << error;
            return false;
        }
        if (!Rel(from).empty())
            rt::Rename(expected, Rel(from), Rel(to));
        renames.push_back({from, to});
        return true;
    }
    void Add(const std::string &path, const std::string &bytes)
    {
        EXPECT_TRUE(rt::WriteBytes(path, bytes)) << path;
        rt::Entry entry;
        entry.size = bytes.size();
        entry.hash = rt::Fnv1a(bytes.data(), bytes.size());
        expected[Rel(path)] = entry;
    }

    // The path a shown path had before the test's renames, so that one file
    // met under an old and a new name counts as shown twice.
    std::string Identity(std::string path) const
    {
        for (auto it = renames.rbegin(); it != renames.rend(); ++it)
            if (path.compare(0, it->second.size() + 1, it->second + "\\") == 0)
                path = it->first + path.substr(it->second.size());
        return path;
    }

    // Everything of the expected tree the walk has not reached yet: a file
    // not shown, a folder with no shown file in it.
    std::vector<std::string> Ahead() const
    {
        std::vector<std::string> done;
        for (const std::string &text : window.shown())
            done.push_back(Identity(text));
        std::vector<std::string> ahead;
        for (const auto &item : expected) {
            std::string path = Identity(Path(item.first));
            bool reached = false;
            for (const std::string &file : done)
                reached |= file == path || file.compare(0, path.size() + 1, path + "\\") == 0;
            if (!reached)
                ahead.push_back(Path(item.first));
        }
        return ahead;
    }

    // Runs the walk over walk\ and checks what every scenario promises.
    // `answer` decides each box from the shortcut it names; `settle` runs
    // after the walk, before the tree is compared.
    void WalkAndCheck(const std::function<int(const std::string &shortcut)> &answer,
                      const char *scenario, const std::function<void()> &settle = nullptr)
    {
        size_t boxesShown = 0;
        qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
            std::string target, shortcut;
            EXPECT_TRUE(qt::ParseWarning(box.text, &target, &shortcut)) << box.text;
            EXPECT_EQ(Current(), shortcut) << "a box for another file than the one being checked";
            EXPECT_TRUE(boxed.insert(Identity(shortcut)).second) << "asked twice about " << shortcut;
            boxesShown++;
            int said = answer(shortcut);
            if (said == IDYES) {
                // Out of the expected tree now, before later renames move
                // what is left of it.
                confirmed.insert(shortcut);
                if (!lockedAgainstDeletion.count(shortcut))
                    rt::Forget(expected, Rel(shortcut));
            }
            return said;
        });
        // A walk that would never end (a loop followed for ever) is stopped
        // here, and fails.
        const size_t bound = 5000;
        auto onShow = window.onShow;
        window.onShow = [&](const std::string &text) {
            if (window.shown().size() > bound)
                scan->cancel = 1;
            if (onShow)
                onShow(text);
        };

        int count = ScanFolder(window.hwnd(), walked.c_str(), 1);
        EXPECT_NE(-1, count) << "the walk did not end by itself";
        window.onShow = onShow;
        if (settle)
            settle();

        std::set<std::string> seen;
        for (const std::string &text : window.shown())
            EXPECT_TRUE(seen.insert(Identity(text)).second) << "shown twice: " << text;
        rt::Snapshot after = rt::TakeSnapshot(walked);
        bool same = rt::SameTree(expected, after);
        EXPECT_TRUE(rt::SameTree(expected, after));

        char text[256];
        snprintf(text, sizeof text, "files shown %u, boxes %u, answered Yes %u, unintended changes %u",
                 (unsigned)window.shown().size(), (unsigned)boxesShown, (unsigned)confirmed.size(),
                 (unsigned)(same ? 0 : 1));
        rt::Figure(scenario, text);
    }

    qt::ScanScope scan;
    qt::ComScope com;
    qt::TempTree tree{"robust-moving"};
    qt::StatusWindow window;
    std::string walked, targets, deadBytes;
    std::map<std::string, std::string> liveTargets;
    std::vector<std::pair<std::string, std::string>> renames;
    std::set<std::string> boxed, confirmed, lockedAgainstDeletion;
    std::vector<std::string> links; // symbolic links, removed from the Unix side
    rt::Snapshot expected;
    int made = 0;
    int refused = 0;
};

bool IsFolder(const std::string &path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(Moving, FilesAndFoldersDeletedFromTheBoxHook)
{
    expected = rt::TakeSnapshot(walked);
    std::vector<std::string> deletedAhead;
    WalkAndCheck(
        [&](const std::string &shortcut) {
            if (deletedAhead.empty()) {
                // At the first box every second entry still ahead goes,
                // files and whole folders, as another program might do.
                std::vector<std::string> ahead = Ahead();
                for (size_t i = 0; i < ahead.size(); i += 2) {
                    if (!rt::Exists(ahead[i]))
                        continue; // inside a folder that went already
                    if (Remove(ahead[i]))
                        deletedAhead.push_back(ahead[i]);
                }
                EXPECT_FALSE(deletedAhead.empty());
                if (refused)
                    rt::Figure("deleted from the box hook",
                               std::to_string(refused) + " deletion(s) refused by the platform");
            } else {
                for (const std::string &gone : deletedAhead) {
                    EXPECT_NE(0, shortcut.compare(0, gone.size(), gone))
                        << "a box for " << shortcut << ", deleted before the walk reached it";
                }
            }
            return IDYES;
        },
        "deleted from the box hook");
}

TEST_F(Moving, FoldersRenamedFromTheStatusLine)
{
    expected = rt::TakeSnapshot(walked);
    // At the third file the folder being walked is renamed under the walk,
    // and so is a top folder that the walk has not reached yet.
    bool renamedCurrent = false, renamedAhead = false;
    window.onShow = [&](const std::string &text) {
        if (window.shown().size() != 3)
            return;
        std::string folder = text.substr(0, text.find_last_of('\\'));
        if (folder != walked) {
            renamedCurrent = Move(folder, folder + "-moved", true);
            rt::Figure("renamed from the status line",
                       renamedCurrent ? "the folder being walked was renamed"
                                      : "the platform refused to rename the folder being walked");
        }
        for (const std::string &path : Ahead()) {
            if (Rel(path).find('\\') == std::string::npos && IsFolder(path)) {
                renamedAhead = Move(path, path + "-renamed");
                break;
            }
        }
    };
    WalkAndCheck([](const std::string &) { return IDYES; }, "renamed from the status line");
    EXPECT_TRUE(renamedAhead) << "no folder ahead was renamed";
}

TEST_F(Moving, ASecondThreadChangesTheTreeDuringTheWalk)
{
    // A second thread makes one change each time the walk's thread asks for
    // it, at fixed points of the walk, while the walk waits, so that the
    // expected tree is known. A third thread meanwhile writes and removes
    // scratch shortcuts of its own all through the walk.
    std::string churn = tree.Dir("walk\\churn");
    expected = rt::TakeSnapshot(walked);
    HANDLE ask = CreateEventA(NULL, FALSE, FALSE, NULL);
    HANDLE done = CreateEventA(NULL, FALSE, FALSE, NULL);
    std::function<void()> change;
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (WaitForSingleObject(ask, INFINITE) == WAIT_OBJECT_0 && !stop) {
            change();
            SetEvent(done);
        }
    });
    std::atomic<int> churned{0};
    std::thread churner([&] {
        for (int i = 0; !stop; i++) {
            std::string path = churn + "\\scratch-" + std::to_string(i / 2 % 8) + ".lnk";
            if (i % 2 == 0)
                rt::WriteBytes(path, deadBytes);
            else
                DeleteFileA(path.c_str());
            churned++;
            SwitchToThread();
        }
    });

    int changes = 0;
    window.onShow = [&](const std::string &) {
        size_t k = window.shown().size();
        if (k != 2 && k != 5 && k != 9)
            return;
        std::vector<std::string> ahead = Ahead();
        change = [&, k, ahead] {
            for (const std::string &path : ahead) {
                if (!rt::Exists(path) || path.compare(0, churn.size(), churn) == 0)
                    continue;
                bool folder = IsFolder(path);
                if (k == 2 && !folder) { // a file ahead goes
                    Remove(path);
                } else if (k == 5 && folder) { // a folder ahead gets a new dead shortcut
                    Add(path + "\\new.lnk", deadBytes);
                } else if (k == 9 && folder) { // a folder ahead is renamed
                    Move(path, path + "-late");
                } else {
                    continue;
                }
                changes++;
                return;
            }
        };
        SetEvent(ask);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, 60000)) << "the second thread did not answer";
    };

    // The scratch shortcuts are the third thread's own and never confirmed;
    // once it has stopped, it clears them away.
    WalkAndCheck(
        [&](const std::string &shortcut) {
            return shortcut.compare(0, churn.size() + 1, churn + "\\") == 0 ? IDNO : IDYES;
        },
        "changed by a second thread",
        [&] {
            stop = true;
            SetEvent(ask);
            worker.join();
            churner.join();
            for (int i = 0; i < 8; i++)
                DeleteFileA((churn + "\\scratch-" + std::to_string(i) + ".lnk").c_str());
        });
    CloseHandle(ask);
    CloseHandle(done);
    EXPECT_EQ(3, changes);
    EXPECT_GT(churned.load(), 0);
}

TEST_F(Moving, AFolderThatCannotBeReadAndAShortcutLockedAgainstDeletion)
{
    expected = rt::TakeSnapshot(walked);
    // Held open without sharing, as another program may hold it: the search
    // of that folder cannot be opened, and nothing below it is shown.
    // The open is tried until it succeeds, within a bound: a handle of the
    // platform's own may still be open on the fresh folder for a moment.
    HANDLE folder = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    for (DWORD start = GetTickCount(); GetTickCount() - start < 20000; Sleep(50)) {
        folder = CreateFileA(Path("b").c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, NULL);
        error = GetLastError();
        if (folder != INVALID_HANDLE_VALUE || error != ERROR_SHARING_VIOLATION)
            break;
    }
    ASSERT_NE(INVALID_HANDLE_VALUE, folder) << "error " << error;
    WIN32_FIND_DATAA found;
    ASSERT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA((Path("b") + "\\*").c_str(), &found))
        << "the held folder can still be searched; the scenario shows nothing";
    // A dead shortcut locked once its box is up: Yes cannot delete it.
    HANDLE lock = INVALID_HANDLE_VALUE;
    WalkAndCheck(
        [&](const std::string &shortcut) {
            if (lock == INVALID_HANDLE_VALUE) {
                lock = CreateFileA(shortcut.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
                EXPECT_NE(INVALID_HANDLE_VALUE, lock);
                lockedAgainstDeletion.insert(shortcut);
            }
            return IDYES;
        },
        "unreadable folder, locked shortcut", [&] {
            CloseHandle(folder);
            CloseHandle(lock);
        });
    for (const std::string &text : window.shown())
        EXPECT_NE(0, text.compare(0, Path("b").size() + 1, Path("b") + "\\")) << text;
    EXPECT_EQ(1u, lockedAgainstDeletion.size());
    for (const std::string &path : lockedAgainstDeletion)
        EXPECT_TRUE(rt::Exists(path)) << path;
}

// Symbolic links to folders, made on the Unix side: Wine shows them as
// folders that are reparse points.
class Loops : public Moving {
protected:
    void Link(const std::string &at, const std::string &to)
    {
        links.push_back(at);
        qt::HostShellResult made = qt::RunHostShell("ln -sT " + qt::ShellQuote(qt::UnixPath(to)) +
                                                    " " + qt::ShellQuote(qt::UnixPath(at)));
        ASSERT_EQ(0, made.status) << made.output;
        DWORD attributes = GetFileAttributesA(at.c_str());
        ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes) << at;
        ASSERT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY) << at;
    }
};

TEST_F(Loops, SymbolicLinkLoopsAndALinkOutOfTheSelection)
{
    // One loop to its own folder, two links in one folder back up to an
    // ancestor (followed, they would double the walk at every level), and a
    // link to a folder outside the selection holding a dead shortcut.
    Link(Path("a\\a1\\self"), Path("a\\a1"));
    Link(Path("b\\b1\\up1"), Path("b"));
    Link(Path("b\\b1\\up2"), Path("b"));
    std::string outside = tree.Dir("outside");
    tree.Link("outside\\elsewhere.lnk", targets + "\\gone-outside.txt");
    Link(Path("c\\out"), outside);
    expected = rt::TakeSnapshot(walked);

    WalkAndCheck([](const std::string &) { return IDNO; }, "symbolic-link loops");

    // Every real file once, under its own path, and nothing from outside.
    std::set<std::string> files;
    for (const auto &item : expected)
        if (!item.second.folder)
            files.insert(Path(item.first));
    std::set<std::string> shown(window.shown().begin(), window.shown().end());
    EXPECT_EQ(files, shown);
    EXPECT_TRUE(rt::Exists(outside + "\\elsewhere.lnk"));
}

TEST_F(Loops, TwoLinksBackUpInAFolderWithoutFiles)
{
    // Followed, the links would double the walk at every level, and with no
    // file met no message is dispatched, so not even Cancel could stop it:
    // the shell's window would hang. The walk runs on a thread of its own
    // here, so that the test can fail instead of hanging with it.
    std::string top = tree.Dir("walk\\x");
    tree.Dir("walk\\x\\y");
    Link(top + "\\y\\l1", top);
    Link(top + "\\y\\l2", top);
    HANDLE ended = CreateEventA(NULL, TRUE, FALSE, NULL);
    int count = -2;
    size_t shown = 0;
    std::thread walker([&] {
        qt::ComScope threadCom;
        qt::StatusWindow threadWindow;
        qt::ScanScope threadScan;
        count = ScanFolder(threadWindow.hwnd(), top.c_str(), 1);
        shown = threadWindow.shown().size();
        SetEvent(ended);
    });
    if (WaitForSingleObject(ended, 120000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the walk through two links back up did not end";
        fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 1);
    }
    walker.join();
    CloseHandle(ended);
    EXPECT_EQ(0, count);
    EXPECT_EQ(0u, shown);
}

TEST_F(Moving, TargetsThatAppearOrVanishBetweenTheCheckAndTheAnswer)
{
    expected = rt::TakeSnapshot(walked);
    // live0's target vanishes when live0 is shown, before its check: it is
    // then dead, and asked about. live1's target vanishes right after its
    // check: the walk does not come back to it. dead1's and dead2's targets
    // appear while their boxes are up: No keeps dead1, Yes still deletes
    // dead2, as the user asked.
    std::string live0 = Path("live0.lnk"), live1 = Path("a\\live1.lnk");
    std::string dead1 = Path("a\\dead1.lnk"), dead2 = Path("a\\a1\\dead2.lnk");
    bool live1Checked = false;
    window.onShow = [&](const std::string &text) {
        if (text == live0) {
            EXPECT_TRUE(DeleteFileA(liveTargets[live0].c_str()));
        }
        if (live1Checked) {
            EXPECT_TRUE(DeleteFileA(liveTargets[live1].c_str()));
            live1Checked = false;
        }
        if (text == live1)
            live1Checked = true;
    };
    std::map<std::string, std::string> named;
    WalkAndCheck(
        [&](const std::string &shortcut) {
            std::string target = qt::ReadShortcut(shortcut);
            named[shortcut] = target;
            if (shortcut == dead1 || shortcut == dead2) {
                EXPECT_TRUE(rt::WriteBytes(target, "appeared"));
            }
            return shortcut == dead1 ? IDNO : IDYES;
        },
        "targets appear or vanish");
    EXPECT_TRUE(named.count(live0)) << "live0 lost its target before its check and was not asked about";
    EXPECT_EQ(liveTargets[live0], named[live0]);
    EXPECT_FALSE(named.count(live1)) << "live1 was asked about after its check";
    EXPECT_TRUE(rt::Exists(live1));
    EXPECT_TRUE(rt::Exists(dead1));
    EXPECT_FALSE(rt::Exists(dead2));
}

// What another program may do while a box is up, from the Windows side or
// the Unix side (a junction on Windows does the same): the shortcut the box
// names moved away and another file put at its path; the folder above a
// shortcut renamed and a link named as it was put in its place, leading out
// of the selection to a shortcut of the same name. Yes then deletes nothing:
// the path no longer names the file that was checked. Every other box is
// answered Yes too, and those shortcuts go as ever.
TEST_F(Moving, AFileOrAFolderAboveItReplacedBeforeTheAnswerIsNotDeleted)
{
    std::string outside = tree.Dir("outside");
    std::string bait = tree.Link("outside\\dead4.lnk", targets + "\\gone-outside.txt");
    std::string other = tree.Link("targets\\other.lnk", targets + "\\gone-other.txt");
    const std::string baitBytes = qt::ReadFileBytes(bait), otherBytes = qt::ReadFileBytes(other);
    const std::string replaced = Path("a\\dead1.lnk"), movedAway = targets + "\\dead1-moved.lnk";
    const std::string swapped = Path("b\\b1\\b2\\dead4.lnk"), renamed = Path("b\\b1\\b2-old\\dead4.lnk");
    // Rewritten in place: the same file index, as FAT gives a file deleted
    // and made again in the same place, with other bytes.
    const std::string rewritten = Path("c\\dead5.lnk");
    const std::string checkedBytes = qt::ReadFileBytes(replaced);
    expected = rt::TakeSnapshot(walked);

    // The platform tells the files apart: each has an identity of its own.
    rt::FileId replacedId, otherId, swappedId, baitId;
    ASSERT_TRUE(rt::ReadFileId(qt::LongPath(replaced), &replacedId));
    ASSERT_TRUE(rt::ReadFileId(qt::LongPath(other), &otherId));
    ASSERT_TRUE(rt::ReadFileId(qt::LongPath(swapped), &swappedId));
    ASSERT_TRUE(rt::ReadFileId(qt::LongPath(bait), &baitId));
    EXPECT_FALSE(replacedId == otherId);
    EXPECT_FALSE(swappedId == baitId);

    // What the test changes on purpose, as it stands once changed.
    auto refresh = [&](const std::vector<std::string> &paths) {
        rt::Snapshot now = rt::TakeSnapshot(walked);
        for (const std::string &path : paths) {
            std::string rel = Rel(path);
            rt::Forget(expected, rel);
            for (const auto &item : now)
                if (item.first == rel || item.first.compare(0, rel.size() + 1, rel + "\\") == 0)
                    expected[item.first] = item.second;
        }
    };
    // The changes run from the box's own loop, after the hook has answered
    // and before the answer is taken: nothing that waits runs in the hook.
    qt::Later later;
    int changed = 0;
    WalkAndCheck(
        [&](const std::string &shortcut) {
            if (shortcut == replaced) {
                later.Run([&] {
                    EXPECT_TRUE(MoveFileA(replaced.c_str(), movedAway.c_str())) << GetLastError();
                    EXPECT_TRUE(rt::WriteBytes(replaced, otherBytes));
                    refresh({replaced});
                    changed++;
                });
            } else if (shortcut == rewritten) {
                later.Run([&] {
                    EXPECT_TRUE(rt::WriteBytes(rewritten, otherBytes));
                    refresh({rewritten});
                    changed++;
                });
            } else if (shortcut == swapped) {
                // Wine refuses to rename a folder that the walk's search holds
                // open; the Unix side does it, as another program would.
                std::string b1 = qt::UnixPath(Path("b\\b1"));
                links.push_back(Path("b\\b1\\b2"));
                later.Run([&, b1] {
                    qt::HostShellResult run = qt::RunHostShell(
                        "cd " + qt::ShellQuote(b1) + " && mv b2 b2-old && ln -sT " +
                        qt::ShellQuote(qt::UnixPath(outside)) + " b2");
                    EXPECT_EQ(0, run.status) << run.output;
                    refresh({Path("b\\b1\\b2"), Path("b\\b1\\b2-old")});
                    changed++;
                });
            }
            return IDYES;
        },
        "file or folder replaced before the answer");

    EXPECT_EQ(3, changed);
    EXPECT_TRUE(otherBytes == qt::ReadFileBytes(replaced)) << "the file put in the checked one's place went";
    EXPECT_TRUE(otherBytes == qt::ReadFileBytes(rewritten)) << "the file rewritten in place went";
    EXPECT_TRUE(checkedBytes == qt::ReadFileBytes(movedAway)) << "the checked shortcut, moved away, went";
    EXPECT_TRUE(baitBytes == qt::ReadFileBytes(bait)) << "Yes deleted the shortcut outside the selection";
    EXPECT_TRUE(rt::Exists(renamed)) << "the checked shortcut, in the renamed folder, went";
    EXPECT_FALSE(rt::Exists(Path("dead0.lnk"))) << "Yes no longer deletes an unchanged shortcut";
    EXPECT_TRUE(confirmed.count(replaced) && confirmed.count(swapped) && confirmed.count(rewritten));
}

// The shell's search window may stay up for as long as the user looks at
// it, and another program may replace the shortcut meanwhile: the file
// judged is the file that was loaded, so the one put in its place is never
// offered, and both stay.
TEST_F(Moving, AShortcutReplacedWhileResolveSearchesIsNotOffered)
{
    const std::string replaced = Path("a\\dead1.lnk"), movedAway = targets + "\\dead1-moved.lnk";
    std::string other = tree.Link("targets\\other.lnk", targets + "\\gone-other.txt");
    const std::string otherBytes = qt::ReadFileBytes(other), checkedBytes = qt::ReadFileBytes(replaced);
    qt::ShellLinkDouble resolver;
    ASSERT_EQ(S_OK, resolver.registration());
    int changed = 0;
    resolver.WhileResolving(replaced, [&] {
        EXPECT_TRUE(MoveFileA(replaced.c_str(), movedAway.c_str())) << GetLastError();
        EXPECT_TRUE(rt::WriteBytes(replaced, otherBytes));
        changed++;
    });
    expected = rt::TakeSnapshot(walked);
    rt::Entry entry;
    entry.size = otherBytes.size();
    entry.hash = rt::Fnv1a(otherBytes.data(), otherBytes.size());
    expected[Rel(replaced)] = entry;
    WalkAndCheck([](const std::string &) { return IDYES; }, "shortcut replaced while Resolve searches");
    EXPECT_EQ(1, changed);
    EXPECT_FALSE(boxed.count(replaced)) << "offered the file put in place of the one loaded";
    EXPECT_TRUE(otherBytes == qt::ReadFileBytes(replaced));
    EXPECT_TRUE(checkedBytes == qt::ReadFileBytes(movedAway));
    EXPECT_FALSE(rt::Exists(Path("dead0.lnk"))) << "Yes no longer deletes an unchanged shortcut";
}

TEST_F(Moving, TheShortcutItselfGoesOrMovesBeforeTheAnswer)
{
    expected = rt::TakeSnapshot(walked);
    // Another program deletes one shortcut while its box is up, and renames
    // another: Yes then finds nothing at the named path and deletes nothing
    // else; the renamed one may be met again under its new name.
    std::string gone, moved;
    WalkAndCheck(
        [&](const std::string &shortcut) {
            if (gone.empty()) {
                gone = shortcut;
                Remove(shortcut);
                return IDYES;
            }
            if (moved.empty()) {
                moved = shortcut;
                std::string to = shortcut.substr(0, shortcut.find_last_of('\\')) + "\\zz-moved.lnk";
                Move(shortcut, to);
                renames.clear(); // a file of its own under the new name
                return IDYES;
            }
            return IDNO;
        },
        "shortcut gone or moved before the answer");
    ASSERT_FALSE(moved.empty());
    std::string to = moved.substr(0, moved.find_last_of('\\')) + "\\zz-moved.lnk";
    EXPECT_TRUE(rt::Exists(to));
}

} // namespace

namespace {

// A folder on the walk's path renamed and replaced by a link to an outside
// copy of itself, which holds dead and live shortcuts under the same names,
// or by that copy itself, moved in:
// the folder being walked, its parent or its grandparent, between two files
// (from the walk's own dispatch) or while the box for a file is open; or,
// where the walk starts from a selection of two folders, the second one
// while the first is walked. The search goes on listing the renamed folder
// while the paths built from its names lead through the link. The walk must
// act only inside the folders it entered: nothing outside is asked about,
// resolved, changed or deleted, the rest of a swapped folder is passed over,
// and the walk goes on with what comes after it.
struct SwapCase {
    const char *name;
    const char *swapped;   // the folder swapped, below walk\ and outside\ alike
    const char *at;        // the file (below walk\) at which it is swapped
    bool inBox;            // while that file's box is open, else after it is shown
    bool moveIn;           // the outside copy itself moved into the folder's place, not a link to it
    // The files below the swapped folder shown after the swap, in order: the
    // few that the walk lists before its next look.
    std::vector<std::string> shownAfter;
    // The walk starts from the selection of walk\g and walk\h, not from
    // walk\ as one folder.
    bool selection = false;
};

void PrintTo(const SwapCase &row, std::ostream *out)
{
    *out << row.name;
}

const char *const kSwapTree[] = {
    // In walk order (each folder's entries sorted, as Wine lists them).
    "g\\p\\s\\a_dead.lnk", "g\\p\\s\\b_live.lnk", "g\\p\\s\\c_dead.lnk", "g\\p\\s\\d_dead.lnk",
    "g\\p\\s\\e_file.txt", "g\\p\\s\\z_sub\\dead.lnk", "g\\p\\s\\z_sub\\live.lnk",
    "g\\p\\t_file.txt", "g\\p\\u\\dead.lnk",
    "g\\q_file.txt", "g\\r\\dead.lnk",
    "h\\dead.lnk", "h\\live.lnk",
};
// Resolve of this one finds a target and rewrites the file it was handed:
// through the link, that would be the outside copy's.
const char kRewrittenByResolve[] = "g\\p\\s\\c_dead.lnk";

class Swaps : public ::testing::TestWithParam<SwapCase> {
protected:
    void SetUp() override
    {
        walked = tree.Dir("walk");
        outside = tree.Dir("outside");
        std::string found = tree.File("targets\\found.txt", "found");
        for (const char *name : kSwapTree) {
            std::string relative = name;
            for (const std::string &root : {std::string("walk\\"), std::string("outside\\")}) {
                if (relative.find("_file") != std::string::npos) {
                    tree.File(root + relative, root + relative);
                } else if (relative.find("live") != std::string::npos) {
                    std::string target = tree.File("targets\\live-" + std::to_string(made++), relative);
                    tree.Link(root + relative, target);
                } else {
                    tree.Link(root + relative, tree.Path("targets\\gone-" + std::to_string(made++)));
                }
            }
        }
        resolver.ResolveFinds(walked + "\\" + kRewrittenByResolve, found);
    }

    void TearDown() override
    {
        for (const std::string &link : links)
            EXPECT_TRUE(qt::RemoveHostSymlink(link)) << link;
    }

    // Renames the folder and puts a link to its outside copy in its place,
    // or the copy itself, from the Unix side: Wine refuses to rename a
    // folder whose search the walk holds open, another program would not
    // be refused.
    void Swap(const std::string &relative, bool moveIn)
    {
        std::string folder = walked + "\\" + relative;
        std::string parent = qt::UnixPath(folder.substr(0, folder.find_last_of('\\')));
        std::string name = folder.substr(folder.find_last_of('\\') + 1);
        std::string copy = qt::ShellQuote(qt::UnixPath(outside + "\\" + relative));
        qt::HostShellResult run = qt::RunHostShell(
            "cd " + qt::ShellQuote(parent) + " && mv " + qt::ShellQuote(name) + " " +
            qt::ShellQuote(name + ".moved") + " && " + (moveIn ? "mv " : "ln -sT ") + copy + " " +
            qt::ShellQuote(name));
        EXPECT_EQ(0, run.status) << run.output;
        if (!moveIn)
            links.push_back(folder);
        swappedAt = window.shown().size();
    }

    qt::ComScope com;
    qt::ScanScope scan;
    qt::TempTree tree{"robust-swaps"};
    std::string walked, outside;
    std::vector<std::string> links;
    int made = 0;
    qt::StatusWindow window;
    qt::ShellLinkDouble resolver;   // registered once the fixtures are written
    size_t swappedAt = 0;
};

TEST_P(Swaps, TheWalkActsOnlyInsideTheFoldersItEntered)
{
    const SwapCase &row = GetParam();
    ASSERT_EQ(S_OK, resolver.registration());
    const std::string swapped = walked + "\\" + row.swapped, at = walked + "\\" + row.at;
    // The outside copy, as it must stay: where it is, or, moved into the
    // swapped folder's place, there.
    rt::Snapshot outsideBefore = rt::TakeSnapshot(outside), movedBefore;
    if (row.moveIn) {
        movedBefore = rt::TakeSnapshot(outside + "\\" + row.swapped);
        rt::Forget(outsideBefore, row.swapped);
    }
    std::set<rt::FileId> outsideFiles;
    for (const auto &file : rt::IdentifyFiles(outside))
        outsideFiles.insert(file.first);
    std::map<rt::FileId, std::string> insideFiles = rt::IdentifyFiles(walked);

    // The file each shown path names as it is shown: the box that follows
    // must name a file inside.
    std::map<std::string, rt::FileId> shownAs;
    std::set<std::string> answeredWhileSwapped;
    std::set<rt::FileId> confirmed;
    std::vector<std::string> failures;
    qt::Later later;
    bool swapped_ = false;
    window.onShow = [&](const std::string &text) {
        rt::FileId id;
        if (rt::ReadFileId(qt::LongPath(text), &id))
            shownAs[text] = id;
        if (!row.inBox && text == at && !swapped_) {
            swapped_ = true;
            later.Run([&] { Swap(row.swapped, row.moveIn); });
        }
    };
    qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
        std::string target, shortcut;
        if (!qt::ParseWarning(box.text, &target, &shortcut) || window.shown().empty() ||
            shortcut != window.shown().back()) {
            failures.push_back("a box for another file than the one shown: " + box.text);
            return IDNO;
        }
        auto id = shownAs.find(shortcut);
        if (id == shownAs.end() || outsideFiles.count(id->second)) {
            failures.push_back("asked about a file outside: " + shortcut);
            return IDNO;
        }
        confirmed.insert(id->second);
        if (row.inBox && shortcut == at && !swapped_) {
            // From the box's own loop, after the answer is chosen and
            // before it is taken: nothing that waits runs in the hook.
            swapped_ = true;
            answeredWhileSwapped.insert(shortcut);
            later.Run([&] { Swap(row.swapped, row.moveIn); });
        }
        return IDYES;
    });

    int count;
    if (row.selection) {
        HGLOBAL drop = qt::MakeDrop({walked + "\\g", walked + "\\h"});
        count = (int)ScanSelection(window.hwnd(), (HDROP)drop);
        GlobalFree(drop);
    } else {
        count = ScanFolder(window.hwnd(), walked.c_str(), 1);
    }
    EXPECT_NE(-1, count);
    ASSERT_TRUE(swapped_) << "the walk never reached " << at;
    for (const std::string &failure : failures)
        ADD_FAILURE() << failure;

    // The outside copy is byte for byte as it was: nothing there was
    // rewritten by Resolve or deleted.
    EXPECT_TRUE(rt::SameTree(outsideBefore, rt::TakeSnapshot(outside)));
    if (row.moveIn) {
        EXPECT_TRUE(rt::SameTree(movedBefore, rt::TakeSnapshot(swapped)));
    }

    // Below the swapped folder, only the few files listed before the next
    // look were shown after the swap.
    std::vector<std::string> shownAfter;
    for (size_t i = swappedAt; i < window.shown().size(); i++) {
        const std::string &text = window.shown()[i];
        if (text.compare(0, swapped.size() + 1, swapped + "\\") == 0)
            shownAfter.push_back(rt::Relative(walked, text));
    }
    EXPECT_EQ(row.shownAfter, shownAfter);

    // Every file outside the swapped folder that was still ahead was walked.
    std::set<std::string> shown(window.shown().begin(), window.shown().end());
    for (const char *name : kSwapTree) {
        std::string path = walked + "\\" + name;
        bool below = path.compare(0, swapped.size() + 1, swapped + "\\") == 0;
        if (!below) {
            EXPECT_TRUE(shown.count(path)) << "not walked after the swap: " << name;
        }
    }

    // Every shortcut inside that was confirmed is gone, but the one whose
    // path led out of the selection by the time the answer came: that one is
    // still there, in the renamed folder.
    std::map<rt::FileId, std::string> insideAfter = rt::IdentifyFiles(walked);
    for (const rt::FileId &id : confirmed) {
        std::string name = insideFiles.count(id) ? insideFiles[id] : "?";
        bool kept = answeredWhileSwapped.count(walked + "\\" + name) > 0;
        EXPECT_EQ(kept, insideAfter.count(id) > 0)
            << name << (kept ? " went, though its path named another file at the Yes"
                             : " was confirmed and is still there");
    }
    EXPECT_FALSE(confirmed.empty());
}

const std::vector<std::string> kCAfterB = {"g\\p\\s\\c_dead.lnk"};
const std::vector<std::string> kBAndC = {"g\\p\\s\\b_live.lnk", "g\\p\\s\\c_dead.lnk"};
const std::vector<std::string> kFirstOfH = {"h\\dead.lnk"};

INSTANTIATE_TEST_SUITE_P(
    Table, Swaps,
    ::testing::Values(
        SwapCase{"WalkedFolderBetweenTwoFiles", "g\\p\\s", "g\\p\\s\\b_live.lnk", false, false, kCAfterB},
        SwapCase{"WalkedFolderWhileABoxIsOpen", "g\\p\\s", "g\\p\\s\\a_dead.lnk", true, false, kBAndC},
        SwapCase{"WalkedFolderBeforeASubfolder", "g\\p\\s", "g\\p\\s\\e_file.txt", false, false, {}},
        SwapCase{"ParentBetweenTwoFiles", "g\\p", "g\\p\\s\\b_live.lnk", false, false, kCAfterB},
        SwapCase{"ParentWhileABoxIsOpen", "g\\p", "g\\p\\s\\a_dead.lnk", true, false, kBAndC},
        SwapCase{"ParentBeforeASubfolderOfItsOwn", "g\\p", "g\\p\\t_file.txt", false, false, {}},
        SwapCase{"GrandparentBetweenTwoFiles", "g", "g\\p\\s\\b_live.lnk", false, false, kCAfterB},
        SwapCase{"GrandparentWhileABoxIsOpen", "g", "g\\p\\s\\a_dead.lnk", true, false, kBAndC},
        SwapCase{"GrandparentBeforeASubfolderOfItsOwn", "g", "g\\q_file.txt", false, false, {}},
        // The copy itself moved in: the same path, no link on it, another
        // folder all the same.
        SwapCase{"WalkedFolderMovedInBetweenTwoFiles", "g\\p\\s", "g\\p\\s\\b_live.lnk", false, true, kCAfterB},
        SwapCase{"ParentMovedInWhileABoxIsOpen", "g\\p", "g\\p\\s\\a_dead.lnk", true, true, kBAndC},
        SwapCase{"GrandparentMovedInBeforeASubfolderOfItsOwn", "g", "g\\q_file.txt", false, true, {}},
        // A selected folder is the folder its path named when the scan
        // began: one put in its place later is not walked as it. Its first
        // file is shown, and the look before Resolve ends its walk.
        SwapCase{"SelectedFolderWhileAnotherIsWalked", "h", "g\\p\\s\\b_live.lnk", false, false, kFirstOfH, true},
        SwapCase{"SelectedFolderMovedInWhileAnotherIsWalked", "h", "g\\p\\s\\b_live.lnk", false, true, kFirstOfH,
                 true}),
    [](const ::testing::TestParamInfo<SwapCase> &info) { return std::string(info.param.name); });

} // namespace
