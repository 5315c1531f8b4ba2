// The rules on one name or one path (scan/names.h), which ask the file
// system nothing: tables of names and what each rule answers. Rows in a
// code page's own bytes run in that code page only; the program runs once
// in 1252 and once in 932 (the cp932. cases).

#include "scan/names.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A row for every code page (0), or for one.
bool InThisCodePage(UINT codePage)
{
    return codePage == 0 || codePage == GetACP();
}

// Counts the rows a table ran, so that a table none of whose rows fits this
// code page does not pass by running nothing.
class Rows {
public:
    ~Rows() { EXPECT_GT(m_run, 0) << "no row of the table runs in code page " << GetACP(); }
    bool Take(UINT codePage)
    {
        if (!InThisCodePage(codePage))
            return false;
        m_run++;
        return true;
    }

private:
    int m_run = 0;
};

const char *UseText(NameUse use)
{
    switch (use) {
    case kNameWorks:
        return "works";
    case kNameIsLost:
        return "lost";
    case kNameIsADevice:
        return "a device";
    }
    return "?";
}

// The second run's rows are in code page 932 only where Wine started in it:
// without the Japanese locale it starts in 1252, and every row of 932 would
// pass by not running.
TEST(NameRules, RunInTheCodePageOfTheirLocale)
{
    UINT expected = qt::CodePageOfTheLocale();
    if (expected != 0) {
        EXPECT_EQ(expected, GetACP()) << "Wine did not start in the code page of LC_ALL=" << getenv("LC_ALL")
                                      << "; tools/install-platform.sh generates the ja_JP.UTF-8 locale";
    }
}

TEST(NameRules, WhatANameFromTheSearchIsAsAPartOfAPath)
{
    struct Case {
        UINT codePage;
        const char *name;
        NameUse use;
    };
    const Case cases[] = {
        {0, "report.lnk", kNameWorks},
        {0, ".lnk", kNameWorks},
        {0, ".profile", kNameWorks},
        {0, "a b", kNameWorks},
        // Nothing a file name can hold, as the code page spells a name it
        // cannot hold converted.
        {0, "", kNameIsLost},
        {0, "a?b.lnk", kNameIsLost},
        {0, "a\\b.lnk", kNameIsLost},
        {0, "a/b.lnk", kNameIsLost},
        {0, "a:b", kNameIsLost},
        {0, "a*b", kNameIsLost},
        {0, "a\"b", kNameIsLost},
        {0, "a<b", kNameIsLost},
        {0, "a>b", kNameIsLost},
        {0, "a|b", kNameIsLost},
        {0, "a\x01" "b", kNameIsLost},
        {0, "a\x1F" "b", kNameIsLost},
        // Dots alone name this folder or one above.
        {0, ".", kNameIsLost},
        {0, "..", kNameIsLost},
        {0, "....", kNameIsLost},
        {0, "..a", kNameWorks},
        // Devices, in any case, with any extension, blanks before the dot.
        {0, "CON", kNameIsADevice},
        {0, "prn", kNameIsADevice},
        {0, "Aux.lnk", kNameIsADevice},
        {0, "nul.tar.gz", kNameIsADevice},
        {0, "NUL .lnk", kNameIsADevice},
        {0, "nul.", kNameIsADevice},
        {0, "COM1", kNameIsADevice},
        {0, "com9.lnk", kNameIsADevice},
        {0, "LPT1.txt", kNameIsADevice},
        {0, "lpt9", kNameIsADevice},
        {0, "COM0", kNameWorks},
        {0, "LPT0.lnk", kNameWorks},
        {0, "COM10", kNameWorks},
        {0, "CONX", kNameWorks},
        {0, "NULL.lnk", kNameWorks},
        {0, "CO", kNameWorks},
        {0, "xCON", kNameWorks},
        {0, "COMA", kNameWorks},
        // The superscripts the platform reads as digits there.
        {1252, "COM\xB9", kNameIsADevice},
        {1252, "lpt\xB2.lnk", kNameIsADevice},
        {1252, "COM\xB3 .txt", kNameIsADevice},
        {1252, "COM\xBC", kNameWorks}, // one quarter
        {1252, "caf\xE9.lnk", kNameWorks},
        // A trail byte of 0x5C or 0x7C is no backslash or bar.
        {932, "\x95\x5C.lnk", kNameWorks},      // 表
        {932, "\x83\x5C\x83\x74\x83\x67", kNameWorks}, // ソフト
        {932, "\x83\x7C", kNameWorks},          // ポ
        {932, "\x95\x5C\\x", kNameIsLost},
        {932, "CON\x95\x5C", kNameWorks},
        {932, "COM\x82\x50", kNameWorks}, // a fullwidth digit one: two bytes
    };
    Rows rows;
    for (const Case &c : cases) {
        if (!rows.Take(c.codePage))
            continue;
        EXPECT_STREQ(UseText(c.use), UseText(UseOfName(c.name))) << "\"" << c.name << "\"";
    }
}

TEST(NameRules, AShortNameIsUsedOnlyWhereItNamesAFileOfItsOwn)
{
    struct Case {
        UINT codePage;
        const char *shortName;
        bool usable;
    };
    const Case cases[] = {
        {0, "REPORT~1.LNK", true},
        {0, "DATA", true},
        {0, "", false},
        {0, "A.", false},
        {0, "A ", false},
        {0, "A. ", false},
        {0, "..", false},
        {0, "NUL", false},
        {0, "COM1.LNK", false},
        {0, "A?B", false},
        {0, "A\\B", false},
        {932, "\x95\x5C", true}, // ends in a trail byte of 0x5C
        {932, "A\x81\x40", true}, // a double-byte blank is no blank that Windows drops
    };
    Rows rows;
    for (const Case &c : cases) {
        if (!rows.Take(c.codePage))
            continue;
        EXPECT_EQ(c.usable, IsUsableShortName(c.shortName)) << "\"" << c.shortName << "\"";
    }
}

TEST(NameRules, AShortcutIsKnownByItsExtensionInAnyCase)
{
    struct Case {
        const char *name;
        bool shortcut;
    };
    const Case cases[] = {
        {"report.lnk", true},  {"REPORT.LNK", true},   {"a.LnK", true},       {".lnk", true},
        {"a.b.lnk", true},     {"report.lnkx", false}, {"report.ln", false},  {"report.lnk ", false},
        {"report.lnk.", false}, {"report", false},     {"lnk", false},        {"report.lnk.txt", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.shortcut, IsShortcutName(c.name)) << "\"" << c.name << "\"";

    struct WideCase {
        const WCHAR *name;
        bool shortcut;
    };
    const WideCase wide[] = {
        {L"report.lnk", true},
        {L"REPORT.LnK", true},
        {L"a.b.lnk", true},
        {L".lnk", true},
        {L"report\xFF0Elnk", false},      // a fullwidth dot, spelt "." in the ANSI name
        {L"report.\xFF4C\xFF4E\xFF4B", false}, // fullwidth letters
        {L"report.lnkx", false},
        {L"report.lnk.txt", false},
        {L"lnk", false},
        {L"", false},
    };
    for (const WideCase &c : wide)
        EXPECT_EQ(c.shortcut, IsShortcutLongName(c.name)) << testing::PrintToString(std::wstring(c.name));
}

TEST(NameRules, APathReadsAsItIsSpeltUnlessWindowsDropsADotOrABlank)
{
    struct Case {
        UINT codePage;
        const char *path;
        bool asSpelt;
    };
    const Case cases[] = {
        {0, "C:\\data", true},
        {0, "C:\\data\\x.lnk", true},
        {0, "C:\\", true},
        {0, "\\\\server\\share\\dir", true},
        {0, "C:\\.profile", true},
        {0, "C:\\a.b\\c", true},
        {0, "C:\\a b\\c", true},
        {0, "", false},
        {0, "C:\\data.", false},
        {0, "C:\\data ", false},
        {0, "C:\\data. ", false},
        {0, "C:\\ix.\\y", false},
        {0, "C:\\ix..\\y", false},
        {0, "C:\\..\\y", false},
        {0, "C:\\a\\.\\y", false},
        {932, "C:\\\x95\x5C", true},    // 表
        {932, "C:\\\x95\x5C\\y", true},
        {932, "C:\\\x81\x44", true},    // a fullwidth dot: two bytes, no dot
    };
    Rows rows;
    for (const Case &c : cases) {
        if (!rows.Take(c.codePage))
            continue;
        EXPECT_EQ(c.asSpelt, ReadsAsItIsSpelt(c.path)) << "\"" << c.path << "\"";
    }
}

TEST(NameRules, TheLastPartFollowsTheLastBackslashOfItsOwn)
{
    struct Case {
        UINT codePage;
        const char *path;
        const char *last; // nullptr: none
    };
    const Case cases[] = {
        {0, "C:\\dir\\file.lnk", "file.lnk"},
        {0, "C:\\dir\\", ""},
        {0, "C:\\", ""},
        {0, "file.lnk", nullptr},
        {0, "", nullptr},
        {932, "C:\\\x95\x5C", "\x95\x5C"},
        {932, "C:\\a\\\x83\x5C\x95\x5C", "\x83\x5C\x95\x5C"},
        {932, "\x95\x5C", nullptr},
    };
    Rows rows;
    for (const Case &c : cases) {
        if (!rows.Take(c.codePage))
            continue;
        const char *last = LastPartOf(c.path);
        if (c.last == nullptr)
            EXPECT_EQ(nullptr, last) << "\"" << c.path << "\"";
        else if (last == nullptr)
            ADD_FAILURE() << "no last part in \"" << c.path << "\"";
        else
            EXPECT_STREQ(c.last, last) << "\"" << c.path << "\"";
    }
}

TEST(NameRules, AnAppendedNameFitsAPathBufferOrIsNotWritten)
{
    char dest[MAX_PATH + 1];
    lstrcpyA(dest, "C:\\");
    std::string fits(MAX_PATH - 1 - 3, 'n');
    EXPECT_EQ(MAX_PATH - 1, AppendPath(dest, 3, fits.c_str()));
    EXPECT_EQ("C:\\" + fits, std::string(dest));

    lstrcpyA(dest, "C:\\");
    dest[4] = 'G';
    std::string tooLong(MAX_PATH - 3, 'n');
    EXPECT_EQ(-1, AppendPath(dest, 3, tooLong.c_str()));
    EXPECT_STREQ("C:\\", dest) << "nothing written where it does not fit";
    EXPECT_EQ('G', dest[4]);

    EXPECT_EQ(3, AppendPath(dest, 3, ""));
    EXPECT_EQ(7, AppendPath(dest, 3, "dir\\"));
    EXPECT_EQ(12, AppendPath(dest, 7, "a.lnk"));
    EXPECT_STREQ("C:\\dir\\a.lnk", dest);
}

TEST(NameRules, ComparisonsWithoutCaseTakeOnlyTheLettersAToZ)
{
    struct Case {
        const char *text;
        const char *word;
        bool spells;
    };
    const Case cases[] = {
        {"LnK", "lnk", true}, {"lnk", "lnk", true}, {"lnkx", "lnk", false}, {"ln", "lnk", false},
        {"", "", true},       {"", "lnk", false},   {"lnk", "", false},     {"l\xD1k", "lnk", false},
    };
    for (const Case &c : cases) {
        const char *end = c.text + lstrlenA(c.text);
        EXPECT_EQ(c.spells, SpellsInAnyCase(c.text, end, c.word)) << "\"" << c.text << "\" as " << c.word;
    }
    const WCHAR fullwidth[] = L"\xFF2C\xFF2E\xFF2B"; // LNK in fullwidth letters
    EXPECT_FALSE(SpellsInAnyCase(fullwidth, fullwidth + 3, "lnk"));
    const WCHAR plain[] = L"LNK";
    EXPECT_TRUE(SpellsInAnyCase(plain, plain + 3, "lnk"));
    // U+212A KELVIN SIGN lower-cases to k in Unicode; it spells no ASCII k.
    const WCHAR kelvin[] = L"ln\x212A";
    EXPECT_FALSE(SpellsInAnyCase(kelvin, kelvin + 3, "lnk"));

    EXPECT_TRUE(SameBytes("Report.lnk", "Report.lnk"));
    EXPECT_FALSE(SameBytes("Report.lnk", "report.lnk"));
    EXPECT_FALSE(SameBytes("Report.lnk", "Report.lnk "));
    EXPECT_FALSE(SameBytes("Report", "Report.lnk"));
    EXPECT_TRUE(SameBytes("", ""));
}

TEST(NameRules, CapitalsAreThePlatformsAndTheirHashTellsTheirBytes)
{
    struct Case {
        UINT codePage;
        const char *a, *b;
        bool same;
    };
    const Case cases[] = {
        {0, "report.lnk", "REPORT.LNK", true},
        {0, "Report.Lnk", "rEPORT.lNK", true},
        {0, "report.lnk", "report.lnk ", false},
        {0, "report1.lnk", "report2.lnk", false},
        {0, "", "", true},
        {1252, "caf\xE9.lnk", "CAF\xC9.LNK", true}, // é and É
        {1252, "\xE4pfel", "\xC4PFEL", true},       // ä and Ä
        {932, "\x82\x81.lnk", "\x82\x81.LNK", true}, // a fullwidth a
    };
    Rows rows;
    for (const Case &c : cases) {
        if (!rows.Take(c.codePage))
            continue;
        char capitalsA[MAX_PATH], capitalsB[MAX_PATH];
        ULONG hashA = Capitals(c.a, capitalsA);
        ULONG hashB = Capitals(c.b, capitalsB);
        EXPECT_EQ(c.same, std::string(capitalsA) == std::string(capitalsB)) << c.a << " / " << c.b;
        EXPECT_EQ(c.same, hashA == hashB) << c.a << " / " << c.b;
        // Capitals as CompareString without case sees them.
        EXPECT_EQ(c.same, lstrcmpiA(c.a, c.b) == 0) << c.a << " / " << c.b;
    }
    // Nothing longer than a path is read or written past its end.
    std::string longName(MAX_PATH + 40, 'a');
    char capitals[MAX_PATH];
    Capitals(longName.c_str(), capitals);
    EXPECT_EQ(std::string(MAX_PATH - 1, 'A'), std::string(capitals));
}

TEST(NameRules, WhatComesBackFromTheCodePageAsItWentIn)
{
    struct Case {
        UINT codePage;
        const WCHAR *wide;
        const char *ansi; // nullptr: the code page does not hold it
    };
    const Case cases[] = {
        {0, L"C:\\dir\\report.lnk", "C:\\dir\\report.lnk"},
        {0, L"", ""},
        {0, L"\x0142" L"odz", nullptr},    // ł, best fit l
        {1252, L"a\xFF0E" L"lnk", nullptr}, // a fullwidth dot, best fit .
        {1252, L"\xFF3C", nullptr},        // a fullwidth backslash, best fit to a plain one
        {0, L"\xD83D\xDE00", nullptr},     // an emoji outside the BMP
        {1252, L"caf\xE9", "caf\xE9"},
        {1252, L"\x8868", nullptr},         // 表
        {932, L"\x8868", "\x95\x5C"},
        {932, L"\x30BD\x30D5\x30C8", "\x83\x5C\x83\x74\x83\x67"},
        {932, L"\x00A5", nullptr},         // the yen sign, best fit \ in 932
    };
    Rows rows;
    for (const Case &c : cases) {
        if (!rows.Take(c.codePage))
            continue;
        std::string shown = testing::PrintToString(std::wstring(c.wide));
        char ansi[MAX_PATH];
        int bytes = ToCodePage(c.wide, -1, ansi);
        if (c.ansi == nullptr) {
            EXPECT_EQ(0, bytes) << shown;
            continue;
        }
        EXPECT_EQ(lstrlenA(c.ansi) + 1, bytes) << shown;
        EXPECT_STREQ(c.ansi, ansi) << shown;
        EXPECT_TRUE(ConvertsTo(c.ansi, -1, c.wide, -1)) << shown;
        // A part of it, by its length.
        int length = lstrlenW(c.wide);
        if (length > 0) {
            EXPECT_EQ(lstrlenA(c.ansi), ToCodePage(c.wide, length, ansi)) << shown;
            EXPECT_TRUE(ConvertsTo(c.ansi, lstrlenA(c.ansi), c.wide, length)) << shown;
            EXPECT_FALSE(ConvertsTo(c.ansi, lstrlenA(c.ansi), c.wide, length - 1)) << shown;
        }
    }
    EXPECT_FALSE(ConvertsTo("report.lnk", -1, L"report.lnkx", -1));
    EXPECT_FALSE(ConvertsTo("report.lnkx", -1, L"report.lnk", -1));
    EXPECT_FALSE(ConvertsTo("Report.lnk", -1, L"report.lnk", -1));
}

TEST(NameRules, APartOfAWidePathReadsInTheCodePage)
{
    struct Case {
        UINT codePage;
        const WCHAR *part;
        bool last;
        bool reads;
    };
    const Case cases[] = {
        {0, L"data", false, true},
        {0, L"data", true, true},
        {0, L"data.", false, false},
        {0, L"data.", true, false},
        {0, L"data ", false, true},
        {0, L"data ", true, false},
        {0, L"", true, false},
        {0, L"d\x0142ugi", false, false},
        {1252, L"caf\xE9", true, true},
        {932, L"\x8868", true, true},
    };
    Rows rows;
    for (const Case &c : cases) {
        if (!rows.Take(c.codePage))
            continue;
        const WCHAR *end = c.part + lstrlenW(c.part);
        EXPECT_EQ(c.reads, PartReadsInTheCodePage(c.part, end, c.last))
            << testing::PrintToString(std::wstring(c.part)) << (c.last ? " (last)" : "");
    }
}

TEST(NameRules, TheWalkEntersOrdinaryFoldersOnly)
{
    struct Case {
        const char *what;
        DWORD attributes;
        DWORD tag;
        bool walked;
    };
    const Case cases[] = {
        {"a folder", FILE_ATTRIBUTE_DIRECTORY, 0, true},
        {"a hidden system folder", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, 0,
         true},
        {"a file", FILE_ATTRIBUTE_NORMAL, 0, false},
        {"a junction", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0xA0000003, false},
        {"a symbolic link", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0xA000000C, false},
        {"a link without a tag (Wine)", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0, false},
        {"a synced folder", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0x9000001A, true},
        {"a synced folder of another provider", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0x9000F01A,
         true},
        {"a file with a synced tag", FILE_ATTRIBUTE_REPARSE_POINT, 0x9000001A, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.walked, IsWalkedFolder(c.attributes, c.tag)) << c.what;
}

} // namespace
