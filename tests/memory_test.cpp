// What one folder's walk remembers (scan/memory.h): the indexes met and the
// shortcuts' names, in one table that grows as the folder's entries come.
// Whatever grows, nothing met before is forgotten, and nothing is taken as
// met that was not; without memory nothing new is remembered and what was
// remembered stays.

#include "scan/memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <string>

// The product's arrays, made with new (std::nothrow), come from here in this
// program; none while a test takes the memory away.
static bool g_noArrays = false;

void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept
{
    return g_noArrays ? nullptr : ::operator new(size, tag);
}

namespace {

// Indexes far apart, as a volume hands them out, none of them unknown.
ULONGLONG IndexOf(int n)
{
    return 0x0001000000000000ull + (ULONGLONG)n * 0x9E3779B1ull + 1;
}

WIN32_FIND_DATAA Entry(const std::string &name, const char *shortName = "")
{
    WIN32_FIND_DATAA found = {};
    lstrcpynA(found.cFileName, name.c_str(), MAX_PATH);
    lstrcpynA(found.cAlternateFileName, shortName, sizeof found.cAlternateFileName);
    return found;
}

std::string NameOf(int n)
{
    char name[64];
    std::snprintf(name, sizeof name, "Shortcut number %d.lnk", n);
    return name;
}

std::string InSmallLetters(std::string name)
{
    for (char &c : name)
        c = (char)tolower((unsigned char)c);
    return name;
}

class Remembers : public ::testing::TestWithParam<int> {
protected:
    void TearDown() override { g_noArrays = false; }
};

// A folder of n entries, shortcuts and subfolders by turns, met once each
// and then all again: the table grows several times on the way to the
// larger counts, and every entry met before a growth is still known after.
TEST_P(Remembers, EverythingMetOnceIsKnownWhenMetAgain)
{
    const int count = GetParam();
    FolderMemory memory;
    for (int n = 0; n < count; n++) {
        EXPECT_TRUE(memory.Remember(IndexOf(n))) << "index " << n << " taken as met before it was";
        bool twin = true;
        EXPECT_EQ(n, memory.MeetShortcut(Entry(NameOf(n)), &twin)) << NameOf(n);
        EXPECT_FALSE(twin) << NameOf(n) << " taken as a twin the first time";
    }
    for (int n = 0; n < count; n++) {
        EXPECT_FALSE(memory.Remember(IndexOf(n))) << "index " << n << " forgotten among " << count;
        bool twin = false;
        EXPECT_EQ(n, memory.MeetShortcut(Entry(InSmallLetters(NameOf(n))), &twin)) << NameOf(n);
        EXPECT_TRUE(twin) << NameOf(n) << " forgotten among " << count;
        EXPECT_STREQ(NameOf(n).c_str(), memory.NameOf(n));
    }
    // Unknown indexes never make two entries one.
    for (ULONGLONG unknown : {0ull, ~0ull}) {
        EXPECT_TRUE(memory.Remember(unknown));
        EXPECT_TRUE(memory.Remember(unknown));
    }
    // Names that differ in more than their case are other shortcuts.
    bool twin = true;
    EXPECT_EQ(count, memory.MeetShortcut(Entry(NameOf(count)), &twin));
    EXPECT_FALSE(twin);
}

// The first table holds a few entries; the counts on either side of each of
// its first growths, and a folder of thousands.
INSTANTIATE_TEST_SUITE_P(Counts, Remembers, ::testing::Values(1, 4, 5, 8, 9, 17, 100, 5000));

// Without memory from the first entry on, nothing is remembered and every
// entry counts as met for the first time, however often it is met.
TEST(RemembersWithoutMemory, EveryEntryIsMetAsNew)
{
    FolderMemory memory;
    g_noArrays = true;
    for (int again = 0; again < 3; again++) {
        EXPECT_TRUE(memory.Remember(IndexOf(1)));
        bool twin = true;
        EXPECT_EQ(-1, memory.MeetShortcut(Entry(NameOf(1)), &twin));
        EXPECT_FALSE(twin);
    }
    g_noArrays = false;
}

// Memory that runs out part of the way keeps what was remembered before it.
TEST(RemembersWithoutMemory, WhatWasRememberedStaysWhenTheTableCannotGrow)
{
    FolderMemory memory;
    const int before = 40;
    for (int n = 0; n < before; n++) {
        ASSERT_TRUE(memory.Remember(IndexOf(n)));
        bool twin = true;
        ASSERT_EQ(n, memory.MeetShortcut(Entry(NameOf(n)), &twin));
    }
    g_noArrays = true;
    int later = before;
    // Enough new entries that one of them needs a larger table.
    for (; later < 4 * before; later++) {
        EXPECT_TRUE(memory.Remember(IndexOf(later)));
        bool twin = true;
        int first = memory.MeetShortcut(Entry(NameOf(later)), &twin);
        EXPECT_FALSE(twin);
        if (first == -1)
            break;
    }
    EXPECT_LT(later, 4 * before) << "the table never needed to grow";
    for (int n = 0; n < before; n++) {
        EXPECT_FALSE(memory.Remember(IndexOf(n))) << "index " << n;
        bool twin = false;
        EXPECT_EQ(n, memory.MeetShortcut(Entry(NameOf(n)), &twin)) << NameOf(n);
        EXPECT_TRUE(twin);
    }
    // The entry that found no room is met as new again.
    bool twin = true;
    EXPECT_EQ(-1, memory.MeetShortcut(Entry(NameOf(later)), &twin));
    EXPECT_FALSE(twin);
    g_noArrays = false;
}

// A shortcut of the first of a name is checked once more through its short
// name only once, only where it has one, and only where the lookup of its
// path answered another entry.
TEST(RemembersRecheck, TheFirstOfANameIsCheckedAgainOnceThroughItsShortName)
{
    FolderMemory memory;
    bool twin = true;
    int withShort = memory.MeetShortcut(Entry("report\xE9.lnk", "REPORT~1.LNK"), &twin);
    int withoutShort = memory.MeetShortcut(Entry("plain.lnk"), &twin);
    ASSERT_GE(withShort, 0);
    ASSERT_GE(withoutShort, 0);
    // Nothing loaded: nothing to check again.
    EXPECT_FALSE(memory.TakeRecheck(withShort, "REPORT~2.LNK"));
    memory.NoteCheckEnd(withShort, kCheckDone);
    memory.NoteCheckEnd(withoutShort, kCheckDone);
    EXPECT_TRUE(memory.Judged(withShort));
    // The lookup answered the shortcut itself: it was the one checked.
    EXPECT_FALSE(memory.TakeRecheck(withShort, "REPORT~1.LNK"));
    EXPECT_FALSE(memory.TakeRecheck(withoutShort, "PLAIN~1.LNK"));
    EXPECT_TRUE(memory.TakeRecheck(withShort, "REPORT~2.LNK"));
    EXPECT_FALSE(memory.TakeRecheck(withShort, "REPORT~2.LNK")) << "checked again twice";
}

} // namespace
