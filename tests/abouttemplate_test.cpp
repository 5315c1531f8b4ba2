// The About box's template as the built trevasol.dll carries it: read back
// byte by byte, and created by the real dialog manager.

#include "res/resource.h"
#include "support/dialog_template.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

const WORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// The predefined classes may be written as ordinals or by name; both mean
// the same class to the dialog manager.
std::string ClassName(const std::string &raw)
{
    if (raw == "#128")
        return "BUTTON";
    if (raw == "#129")
        return "EDIT";
    if (raw == "#130")
        return "STATIC";
    std::string upper = raw;
    for (char &c : upper)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return upper;
}

class AboutTemplate : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_module = LoadLibraryExA(qt::BuiltDllPath().c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(nullptr, m_module) << qt::BuiltDllPath() << ": " << GetLastError();
        HRSRC found = FindResourceExA(m_module, (LPCSTR)RT_DIALOG, MAKEINTRESOURCEA(IDD_ABOUT), kUsEnglish);
        ASSERT_NE(nullptr, found) << "no US English dialog 110";
        m_size = SizeofResource(m_module, found);
        m_data = (const BYTE *)LockResource(LoadResource(m_module, found));
        ASSERT_NE(nullptr, m_data);
        Parse();
    }
    void TearDown() override
    {
        if (m_module)
            FreeLibrary(m_module);
    }

    // Classes compared by name, however the template writes them.
    void Parse()
    {
        m_template = qt::ReadDialogTemplate(m_data, m_size);
        for (qt::DialogItem &item : m_template.items)
            item.windowClass = ClassName(item.windowClass);
    }

    HMODULE m_module = NULL;
    const BYTE *m_data = nullptr;
    DWORD m_size = 0;
    qt::DialogTemplate m_template;
};

BOOL CALLBACK CollectLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR list)
{
    ((std::vector<WORD> *)list)->push_back(language);
    return TRUE;
}

TEST_F(AboutTemplate, OnlyUsEnglish)
{
    std::vector<WORD> languages;
    EnumResourceLanguagesA(m_module, (LPCSTR)RT_DIALOG, MAKEINTRESOURCEA(IDD_ABOUT), CollectLanguage,
                           (LONG_PTR)&languages);
    ASSERT_EQ(1u, languages.size());
    EXPECT_EQ(1033, languages[0]);
}

TEST_F(AboutTemplate, ClassicHeader)
{
    // The extended form starts with version 1 and the signature 0xFFFF.
    ASSERT_GE(m_size, 4u);
    WORD first[2];
    memcpy(first, m_data, sizeof first);
    EXPECT_FALSE(first[0] == 1 && first[1] == 0xFFFF) << "extended template form";

    EXPECT_EQ(0x90C800C4u, m_template.style);
    EXPECT_EQ(0u, m_template.exStyle);
    EXPECT_EQ(0, m_template.x);
    EXPECT_EQ(0, m_template.y);
    EXPECT_EQ(200, m_template.cx);
    EXPECT_EQ(150, m_template.cy);
    EXPECT_EQ("", m_template.menu);
    EXPECT_EQ("", m_template.windowClass);
    EXPECT_EQ("About...", m_template.caption);
    EXPECT_EQ(8, m_template.points);
    EXPECT_EQ("Helv", m_template.font);
    EXPECT_EQ(9, m_template.count);
}

struct ExpectedItem {
    WORD id;
    const char *windowClass;
    const char *text; // nullptr: the maker's own wording, checked apart
    short x, y, cx, cy;
    DWORD style;
};

const ExpectedItem kItems[] = {
    {0xFFFF, "STATIC", "#100", 10, 10, 20, 20, 0x50000003},
    {IDC_ABOUTTEXT, "STATIC", "", 40, 10, 152, 40, 0x50000000},
    {IDC_REPORTNOTE, "STATIC", "Please report all bugs, suggestions and comments to :", 40, 54, 152, 18,
     0x50000000},
    {IDC_CONTACT, "EDIT", nullptr, 40, 74, 152, 9, 0x50000800},
    {IDC_WEBPAGE, "EDIT", nullptr, 40, 82, 152, 9, 0x50000800},
    {0xFFFF, "STATIC", "", 40, 98, 152, 1, 0x50000012},
    {IDC_DISKFREE, "STATIC", "", 40, 104, 152, 10, 0x50000000},
    {IDC_MEMLOAD, "STATIC", "", 40, 114, 152, 10, 0x50000000},
    {IDOK, "BUTTON", "OK", 142, 130, 50, 14, 0x50010301},
};

// Every difference between a control and its row, in one message.
// (Messages rather than SCOPED_TRACE: GoogleTest's per-thread trace stack
// makes the test program crash now and then at exit under Wine.)
::testing::AssertionResult SameControl(size_t index, const ExpectedItem &want, const qt::DialogItem &got)
{
    std::ostringstream differences;
    if (want.id != got.id)
        differences << " id " << got.id << " (want " << want.id << ")";
    if (want.windowClass != got.windowClass)
        differences << " class " << got.windowClass << " (want " << want.windowClass << ")";
    if (want.text && want.text != got.text)
        differences << " text \"" << got.text << "\" (want \"" << want.text << "\")";
    if (want.x != got.x || want.y != got.y)
        differences << " at " << got.x << "," << got.y << " (want " << want.x << "," << want.y << ")";
    if (want.cx != got.cx || want.cy != got.cy)
        differences << " size " << got.cx << "x" << got.cy << " (want " << want.cx << "x" << want.cy << ")";
    if (want.style != got.style)
        differences << std::hex << " style 0x" << got.style << " (want 0x" << want.style << ")" << std::dec;
    if (got.exStyle != 0)
        differences << std::hex << " extended style 0x" << got.exStyle << std::dec;
    if (got.extraBytes != 0)
        differences << " " << got.extraBytes << " bytes of creation data";
    if (differences.str().empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "control #" << index + 1 << ":" << differences.str();
}

TEST_F(AboutTemplate, NineControlsInOrder)
{
    ASSERT_EQ(sizeof kItems / sizeof kItems[0], m_template.items.size());
    for (size_t i = 0; i < m_template.items.size(); i++)
        EXPECT_TRUE(SameControl(i, kItems[i], m_template.items[i]));
}

TEST_F(AboutTemplate, OkIsTheOnlyTabStopAndTheDefault)
{
    for (const qt::DialogItem &item : m_template.items) {
        EXPECT_EQ(item.id == IDOK, (item.style & WS_TABSTOP) != 0) << "control " << item.id;
        bool isDefault = item.windowClass == "BUTTON" && (item.style & 0x0F) == BS_DEFPUSHBUTTON;
        EXPECT_EQ(item.id == IDOK, isDefault) << "control " << item.id;
        if (item.windowClass == "EDIT") {
            EXPECT_EQ(0u, item.style & WS_BORDER) << "the edit " << item.id << " has a border";
        }
    }
}

TEST_F(AboutTemplate, AddressesAreExampleDomains)
{
    // The contact and the web address are the maker's own; they must stay
    // on the reserved example domain and name no real mailbox or site.
    ASSERT_EQ(9u, m_template.items.size());
    const std::string &contact = m_template.items[3].text;
    const std::string &web = m_template.items[4].text;
    size_t at = contact.find('@');
    ASSERT_NE(std::string::npos, at) << contact;
    EXPECT_GT(at, 0u) << contact;
    std::string domain = contact.substr(at + 1);
    ASSERT_GE(domain.size(), 8u) << contact;
    EXPECT_EQ(".example", domain.substr(domain.size() - 8)) << contact;

    std::string host = web;
    size_t scheme = host.find("://");
    if (scheme != std::string::npos)
        host = host.substr(scheme + 3);
    host = host.substr(0, host.find('/'));
    ASSERT_GE(host.size(), 8u) << web;
    EXPECT_EQ(".example", host.substr(host.size() - 8)) << web;
}

INT_PTR CALLBACK PlainDlgProc(HWND, UINT message, WPARAM, LPARAM)
{
    return message == WM_INITDIALOG;
}

TEST_F(AboutTemplate, DialogManagerBuildsIt)
{
    HWND box = CreateDialogParamA(m_module, MAKEINTRESOURCEA(IDD_ABOUT), NULL, PlainDlgProc, 0);
    ASSERT_NE(nullptr, box) << GetLastError();

    char caption[64] = "";
    GetWindowTextA(box, caption, sizeof caption);
    EXPECT_STREQ("About...", caption);

    // Creation order is the order of the children.
    std::vector<int> ids;
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        ids.push_back(GetDlgCtrlID(child));
    std::vector<int> wanted;
    for (const ExpectedItem &item : kItems)
        wanted.push_back(item.id == 0xFFFF ? -1 : item.id);
    // The dialog manager may report -1 as 0xFFFF.
    for (int &id : ids)
        if (id == 0xFFFF)
            id = -1;
    EXPECT_EQ(wanted, ids);

    // The icon control found icon group 100 in the module.
    HWND icon = GetWindow(box, GW_CHILD);
    EXPECT_NE(nullptr, (HICON)SendMessageA(icon, STM_GETICON, 0, 0));

    // The only tab stop is OK, from wherever the search starts.
    HWND ok = GetDlgItem(box, IDOK);
    EXPECT_EQ(ok, GetNextDlgTabItem(box, NULL, FALSE));
    EXPECT_EQ(ok, GetNextDlgTabItem(box, ok, FALSE));
    EXPECT_EQ(ok, GetNextDlgTabItem(box, ok, TRUE));

    // The address fields take no typing.
    HWND contact = GetDlgItem(box, IDC_CONTACT);
    char before[128] = "", after[128] = "";
    GetWindowTextA(contact, before, sizeof before);
    SendMessageA(contact, WM_CHAR, 'x', 0);
    SendMessageA(contact, WM_CHAR, VK_BACK, 0);
    GetWindowTextA(contact, after, sizeof after);
    EXPECT_STREQ(before, after);

    DestroyWindow(box);
}

} // namespace
