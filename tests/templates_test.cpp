// The resources of the built trevasol.dll read back byte by byte: the two
// dialog templates (their headers and languages as one table, then each
// one's controls), the product icon, and the About box as the real dialog
// manager builds it.

#include "res/resource.h"
#include "support/dialog_template.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const WORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// ---------------------------------------------------------------------------
// Both templates: the header, in the classic (not extended) form

struct Header {
    const char *name;
    WORD id;
    WORD count;
    short cx, cy;
    const char *caption;
};

std::ostream &operator<<(std::ostream &out, const Header &h) { return out << h.name; }

// Both: style 0x90C800C4 (no DS_CENTER: the dialog procedures place them),
// no extended style, at 0, 0, no menu, the standard class, Helv at 8 points.
const Header kHeaders[] = {
    // The scan dialog's title is set at run time.
    {"Scan", IDD_SCAN, 5, 268, 58, ""},
    {"About", IDD_ABOUT, 9, 200, 150, "About..."},
};

class TemplateHeader : public ::testing::TestWithParam<Header> {
protected:
    qt::BuiltResources resources;
};

TEST_P(TemplateHeader, IsTheClassicFormWithItsStyleSizeAndFont)
{
    const Header &h = GetParam();
    std::vector<BYTE> bytes = resources.Resource(RT_DIALOG, h.id);
    ASSERT_GE(bytes.size(), 4u);
    // The extended form begins with the words 1 and 0xFFFF.
    WORD version, signature;
    memcpy(&version, &bytes[0], 2);
    memcpy(&signature, &bytes[2], 2);
    EXPECT_FALSE(version == 1 && signature == 0xFFFF) << "an extended template";

    qt::DialogTemplate t = qt::ReadDialogTemplate(bytes.data(), (DWORD)bytes.size());
    EXPECT_EQ(0x90C800C4u, t.style);
    EXPECT_EQ(0u, t.exStyle);
    EXPECT_EQ(0u, t.style & DS_CENTER) << "the dialog procedure places the dialog";
    EXPECT_EQ(h.count, t.count);
    EXPECT_EQ(0, t.x);
    EXPECT_EQ(0, t.y);
    EXPECT_EQ(h.cx, t.cx);
    EXPECT_EQ(h.cy, t.cy);
    EXPECT_EQ("", t.menu);
    EXPECT_EQ("", t.windowClass);
    EXPECT_EQ(h.caption, t.caption);
    EXPECT_EQ(8, t.points);
    EXPECT_EQ("Helv", t.font);
}

INSTANTIATE_TEST_SUITE_P(Templates, TemplateHeader, ::testing::ValuesIn(kHeaders),
                         [](const ::testing::TestParamInfo<Header> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Both templates and the icon: US English only

struct Language {
    const char *name;
    LPCSTR type;
    WORD id;
};

std::ostream &operator<<(std::ostream &out, const Language &l) { return out << l.name; }

const Language kLanguages[] = {
    {"ScanDialog", RT_DIALOG, IDD_SCAN},
    {"AboutDialog", RT_DIALOG, IDD_ABOUT},
    {"IconGroup", RT_GROUP_ICON, IDI_MAIN},
    {"IconImage", RT_ICON, 1},
};

class ResourceLanguage : public ::testing::TestWithParam<Language> {
protected:
    qt::BuiltResources resources;
};

TEST_P(ResourceLanguage, IsUsEnglishOnly)
{
    const Language &l = GetParam();
    EXPECT_EQ(std::set<WORD>{kUsEnglish}, resources.Languages(l.type, l.id));
}

INSTANTIATE_TEST_SUITE_P(Resources, ResourceLanguage, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<Language> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The scan dialog's controls and the icon

class ScanTemplateTest : public ::testing::Test {
protected:
    qt::BuiltResources resources;
};

TEST_F(ScanTemplateTest, FiveControlsInOrderWithTheirPlaceClassTextAndStyle)
{
    // Classes as the system's ordinals: 0x0080 BUTTON, 0x0082 STATIC. The
    // icon's text is its resource number.
    struct Expected {
        WORD id;
        const char *windowClass;
        const char *text;
        short x, y, cx, cy;
        DWORD style;
    };
    const Expected expected[] = {
        {0xFFFF, "#130", "#100", 10, 8, 20, 20, 0x50000003},
        {IDC_STATUS, "#130", "", 42, 12, 218, 26, 0x50000000},
        {IDOK, "#128", "&Start", 100, 38, 50, 14, 0x50010301},
        {IDCANCEL, "#128", "Cancel", 156, 38, 50, 14, 0x50010300},
        {IDC_ABOUTBUTTON, "#128", "&About", 212, 38, 50, 14, 0x50010300},
    };

    qt::DialogTemplate t = resources.Template(IDD_SCAN);
    ASSERT_EQ(5u, t.items.size());
    for (size_t i = 0; i < 5; i++) {
        const Expected &e = expected[i];
        const qt::DialogItem &item = t.items[i];
        SCOPED_TRACE("control " + std::to_string(i + 1) + " (" + e.text + ")");
        EXPECT_EQ(e.id, item.id);
        EXPECT_EQ(e.windowClass, item.windowClass);
        EXPECT_EQ(e.text, item.text);
        EXPECT_EQ(e.x, item.x);
        EXPECT_EQ(e.y, item.y);
        EXPECT_EQ(e.cx, item.cx);
        EXPECT_EQ(e.cy, item.cy);
        EXPECT_EQ(e.style, item.style) << std::hex << "0x" << item.style;
        EXPECT_EQ(0u, item.exStyle);
        EXPECT_EQ(0, item.extraBytes) << "no creation data";
    }
    // Nothing after the last control but padding.
    EXPECT_LE(t.resourceSize, (t.parsedSize + 3) & ~3u);
}

TEST_F(ScanTemplateTest, IconGroupListsOne32x32Image256ColoursAsIcon1)
{
    EXPECT_EQ(std::set<UINT_PTR>{IDI_MAIN}, resources.Names(RT_GROUP_ICON));
    EXPECT_EQ(std::set<UINT_PTR>{1}, resources.Names(RT_ICON));

    std::vector<BYTE> group = resources.Resource(RT_GROUP_ICON, IDI_MAIN);
    std::vector<BYTE> image = resources.Resource(RT_ICON, 1);
    ASSERT_EQ(6u + 14u, group.size()) << "a header and one entry";
    qt::ResourceReader r(group.data(), (DWORD)group.size());
    EXPECT_EQ(0, r.Word()) << "reserved";
    EXPECT_EQ(1, r.Word()) << "type: icon";
    EXPECT_EQ(1, r.Word()) << "images in the group";
    BYTE entry[14];
    memcpy(entry, &group[6], 14);
    EXPECT_EQ(32, entry[0]) << "width";
    EXPECT_EQ(32, entry[1]) << "height";
    EXPECT_EQ(0, entry[2]) << "colour count: 0 stands for 256";
    WORD planes, bits, id;
    DWORD bytesInRes;
    memcpy(&planes, &entry[4], 2);
    memcpy(&bits, &entry[6], 2);
    memcpy(&bytesInRes, &entry[8], 4);
    memcpy(&id, &entry[12], 2);
    EXPECT_EQ(1, planes);
    EXPECT_EQ(8, bits);
    EXPECT_EQ(image.size(), bytesInRes);
    EXPECT_EQ(1, id);
}

// The image itself: a header, 256 palette entries, 32 rows of 32 indices and
// 32 rows of a 1-bit mask padded to 4 bytes.
TEST_F(ScanTemplateTest, IconImageIs8BitsWithPaletteAndMaskAndAPicture)
{
    std::vector<BYTE> image = resources.Resource(RT_ICON, 1);
    const DWORD paletteAt = 40, pixelsAt = 40 + 256 * 4, maskAt = pixelsAt + 32 * 32;
    ASSERT_EQ(maskAt + 32 * 4, image.size());
    BITMAPINFOHEADER header;
    memcpy(&header, image.data(), sizeof header);
    EXPECT_EQ(40u, header.biSize);
    EXPECT_EQ(32, header.biWidth);
    EXPECT_EQ(64, header.biHeight) << "the colour rows and the mask rows";
    EXPECT_EQ(1, header.biPlanes);
    EXPECT_EQ(8, header.biBitCount);
    EXPECT_EQ((DWORD)BI_RGB, header.biCompression);
    EXPECT_TRUE(header.biClrUsed == 0 || header.biClrUsed == 256) << header.biClrUsed;

    int opaque = 0;
    std::set<COLORREF> colours;
    for (int y = 0; y < 32; y++) {
        for (int x = 0; x < 32; x++) {
            bool transparent = image[maskAt + y * 4 + x / 8] & (0x80 >> (x % 8));
            const BYTE *rgb = &image[paletteAt + image[pixelsAt + y * 32 + x] * 4];
            COLORREF colour = RGB(rgb[2], rgb[1], rgb[0]);
            if (transparent) {
                // Drawn by XOR over the screen: anything but black would
                // show through where the icon is meant to be clear.
                EXPECT_EQ(RGB(0, 0, 0), colour) << "clear pixel " << x << "," << y;
            } else {
                opaque++;
                colours.insert(colour);
            }
        }
    }
    EXPECT_GT(opaque, 32 * 32 / 4) << "the picture covers a good part of the icon";
    EXPECT_LT(opaque, 32 * 32) << "the picture has a clear outline";
    EXPECT_GE(colours.size(), 3u) << "a drawn picture, not a block of one colour";
}

// The platform takes the icon as it is and draws it: clear pixels keep the
// background, the picture looks the same on black and on white.
TEST_F(ScanTemplateTest, PlatformLoadsAndDrawsTheIcon)
{
    std::vector<BYTE> image = resources.Resource(RT_ICON, 1);
    ASSERT_FALSE(image.empty());
    HICON icon = CreateIconFromResourceEx(image.data(), (DWORD)image.size(), TRUE, 0x00030000,
                                          32, 32, LR_DEFAULTCOLOR);
    ASSERT_NE(nullptr, icon) << GetLastError();
    ICONINFO info = {};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP mask = {};
    GetObjectA(info.hbmMask, sizeof mask, &mask);
    EXPECT_EQ(32, mask.bmWidth);
    EXPECT_EQ(info.hbmColor ? 32 : 64, mask.bmHeight);

    const DWORD maskAt = 40 + 256 * 4 + 32 * 32;
    HDC screen = GetDC(NULL);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP canvas = CreateCompatibleBitmap(screen, 32, 32);
    HGDIOBJ old = SelectObject(dc, canvas);
    COLORREF onBlack[32][32], onWhite[32][32];
    for (int pass = 0; pass < 2; pass++) {
        RECT all = {0, 0, 32, 32};
        FillRect(dc, &all, (HBRUSH)GetStockObject(pass == 0 ? BLACK_BRUSH : WHITE_BRUSH));
        EXPECT_TRUE(DrawIconEx(dc, 0, 0, icon, 32, 32, 0, NULL, DI_NORMAL));
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++)
                (pass == 0 ? onBlack : onWhite)[y][x] = GetPixel(dc, x, y);
    }
    int wrong = 0;
    for (int y = 0; y < 32; y++) {
        for (int x = 0; x < 32; x++) {
            // Resource rows run bottom-up.
            bool transparent = image[maskAt + (31 - y) * 4 + x / 8] & (0x80 >> (x % 8));
            bool ok = transparent ? onBlack[y][x] == RGB(0, 0, 0) && onWhite[y][x] == RGB(255, 255, 255)
                                  : onBlack[y][x] == onWhite[y][x];
            wrong += !ok;
        }
    }
    EXPECT_EQ(0, wrong) << "pixels drawn otherwise than the mask says";

    SelectObject(dc, old);
    DeleteObject(canvas);
    DeleteDC(dc);
    ReleaseDC(NULL, screen);
    DeleteObject(info.hbmMask);
    if (info.hbmColor)
        DeleteObject(info.hbmColor);
    DestroyIcon(icon);
}

// ---------------------------------------------------------------------------
// The About box's controls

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
    // Classes compared by name, however the template writes them.
    void SetUp() override
    {
        m_template = resources.Template(IDD_ABOUT);
        for (qt::DialogItem &item : m_template.items)
            item.windowClass = ClassName(item.windowClass);
    }

    qt::BuiltResources resources;
    qt::DialogTemplate m_template;
};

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
    HWND box = CreateDialogParamA(resources.module(), MAKEINTRESOURCEA(IDD_ABOUT), NULL, PlainDlgProc, 0);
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
