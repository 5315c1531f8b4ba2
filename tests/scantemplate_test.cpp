// The scan dialog's template and the product icon, read back byte by byte
// from the built trevasol.dll.

#include "res/resource.h"
#include "support/dialog_template.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

const WORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// EnumResourceLanguagesA calls this once per language; param is the address of the set that
// Languages passed in. A set makes the result independent of the order of the calls.
BOOL CALLBACK AddLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR param)
{
    ((std::set<WORD> *)param)->insert(language);
    // FALSE would end the enumeration after the first language, and a second one would go
    // unnoticed.
    return TRUE;
}

// A named (not numbered) resource counts as 0.
BOOL CALLBACK AddName(HMODULE, LPCSTR, LPSTR name, LONG_PTR param)
{
    ((std::set<UINT_PTR> *)param)->insert(IS_INTRESOURCE(name) ? (UINT_PTR)name : 0);
    return TRUE;
}

// Loads the DLL anew for a test and reads its resources through one handle. Resource copies raw
// bytes, Languages and Names list what is there, and ScanTemplate parses the dialog on top of
// Resource.
class ScanTemplateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Mapped as data, the DLL runs no DllMain and needs no imports, so the tests see the
        // file's resources without starting the server.
        m_module = LoadLibraryExA(qt::BuiltDllPath().c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
        // A fatal failure here makes gtest skip the test body, so the helpers use m_module
        // unchecked. TearDown still runs then, with a null handle.
        ASSERT_NE(nullptr, m_module) << qt::BuiltDllPath() << ": " << GetLastError();
    }
    void TearDown() override
    {
        if (m_module)
            FreeLibrary(m_module);
    }

    // The bytes of one resource in US English; fails the test when missing.
    std::vector<BYTE> Resource(LPCSTR type, WORD name)
    {
        HRSRC found = FindResourceExA(m_module, type, MAKEINTRESOURCEA(name), kUsEnglish);
        EXPECT_NE(nullptr, found) << "resource " << name << " of type "
                                  << (UINT_PTR)type << " in US English";
        // A function that returns a value cannot use ASSERT, so a missing resource gives an empty
        // vector. Callers have to check the size before they index into it.
        if (found == NULL)
            return {};
        HGLOBAL loaded = LoadResource(m_module, found);
        const BYTE *data = (const BYTE *)LockResource(loaded);
        DWORD size = SizeofResource(m_module, found);
        return std::vector<BYTE>(data, data + size);
    }

    // Every language in which the module holds a resource.
    std::set<WORD> Languages(LPCSTR type, WORD name)
    {
        std::set<WORD> languages;
        EnumResourceLanguagesA(m_module, type, MAKEINTRESOURCEA(name), AddLanguage,
                               (LONG_PTR)&languages);
        return languages;
    }

    // Every numbered resource of a type.
    std::set<UINT_PTR> Names(LPCSTR type)
    {
        std::set<UINT_PTR> names;
        EnumResourceNamesA(m_module, type, AddName, (LONG_PTR)&names);
        return names;
    }

    qt::DialogTemplate ScanTemplate()
    {
        std::vector<BYTE> bytes = Resource(RT_DIALOG, IDD_SCAN);
        if (bytes.size() < 4)
            return qt::DialogTemplate();
        return qt::ReadDialogTemplate(bytes.data(), (DWORD)bytes.size());
    }

    HMODULE m_module = NULL;
};

TEST_F(ScanTemplateTest, HeaderIsTheClassicFormWithItsStyleSizeAndFont)
{
    std::vector<BYTE> bytes = Resource(RT_DIALOG, IDD_SCAN);
    ASSERT_GE(bytes.size(), 4u);
    // The extended form begins with the words 1 and 0xFFFF.
    WORD version, signature;
    // The classic form has its style here instead. With 0x90C800C4 stored low byte first, version
    // reads 0x00C4 and signature 0x90C8.
    memcpy(&version, &bytes[0], 2);
    memcpy(&signature, &bytes[2], 2);
    EXPECT_FALSE(version == 1 && signature == 0xFFFF) << "an extended template";

    qt::DialogTemplate t = ScanTemplate();
    EXPECT_EQ(0x90C800C4u, t.style);
    EXPECT_EQ(0u, t.exStyle);
    EXPECT_EQ(0u, t.style & DS_CENTER) << "the dialog procedure places the dialog";
    EXPECT_EQ(5, t.count);
    EXPECT_EQ(0, t.x);
    EXPECT_EQ(0, t.y);
    EXPECT_EQ(268, t.cx);
    EXPECT_EQ(58, t.cy);
    EXPECT_EQ("", t.menu);
    EXPECT_EQ("", t.windowClass);
    EXPECT_EQ("", t.caption) << "the title is set at run time";
    EXPECT_EQ(8, t.points);
    EXPECT_EQ("Helv", t.font);
}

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
    // The order is part of the check, since the items are compared by index and the template's
    // order is also the tab order. Ordinal classes read as # and a decimal number, so 0x0082 is
    // #130 and 0x0080 is #128. The id 0xFFFF is -1 as a WORD. The styles 0x50010301 and 0x50010300
    // differ in BS_DEFPUSHBUTTON, which makes Start the button for Enter.
    const Expected expected[] = {
        {0xFFFF, "#130", "#100", 10, 8, 20, 20, 0x50000003},
        {IDC_STATUS, "#130", "", 42, 12, 218, 26, 0x50000000},
        {IDOK, "#128", "&Start", 100, 38, 50, 14, 0x50010301},
        {IDCANCEL, "#128", "Cancel", 156, 38, 50, 14, 0x50010300},
        {IDC_ABOUTBUTTON, "#128", "&About", 212, 38, 50, 14, 0x50010300},
    };

    qt::DialogTemplate t = ScanTemplate();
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

TEST_F(ScanTemplateTest, DialogAndIconAreUsEnglishOnly)
{
    // Comparing whole sets catches a second language as well as a missing resource, which gives an
    // empty set.
    EXPECT_EQ(std::set<WORD>{kUsEnglish}, Languages(RT_DIALOG, IDD_SCAN));
    EXPECT_EQ(std::set<WORD>{kUsEnglish}, Languages(RT_GROUP_ICON, IDI_MAIN));
    EXPECT_EQ(std::set<WORD>{kUsEnglish}, Languages(RT_ICON, 1));
}

TEST_F(ScanTemplateTest, IconGroupListsOne32x32Image256ColoursAsIcon1)
{
    EXPECT_EQ(std::set<UINT_PTR>{IDI_MAIN}, Names(RT_GROUP_ICON));
    EXPECT_EQ(std::set<UINT_PTR>{1}, Names(RT_ICON));

    std::vector<BYTE> group = Resource(RT_GROUP_ICON, IDI_MAIN);
    std::vector<BYTE> image = Resource(RT_ICON, 1);
    // A resource entry ends in a 2-byte icon number where an .ico file has a 4-byte offset, hence
    // 14 bytes and not 16. The fatal check also covers the copy from offset 6 below.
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
    std::vector<BYTE> image = Resource(RT_ICON, 1);
    // The parts follow one another: palette at 40, pixels at 40 + 1024 = 1064, mask at 1064 + 1024
    // = 2088, and the end at 2088 + 128 = 2216.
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
            // A mask row takes 4 bytes with the leftmost pixel in the highest bit: x = 10 is byte
            // 1, bit 0x80 >> 2 = 0x20. Colour and mask rows run the same way up, so one y serves
            // for both.
            bool transparent = image[maskAt + y * 4 + x / 8] & (0x80 >> (x % 8));
            const BYTE *rgb = &image[paletteAt + image[pixelsAt + y * 32 + x] * 4];
            // A palette entry is stored blue, green, red, reserved, while RGB takes red first.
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
    std::vector<BYTE> image = Resource(RT_ICON, 1);
    ASSERT_FALSE(image.empty());
    HICON icon = CreateIconFromResourceEx(image.data(), (DWORD)image.size(), TRUE, 0x00030000,
                                          32, 32, LR_DEFAULTCOLOR);
    ASSERT_NE(nullptr, icon) << GetLastError();
    ICONINFO info = {};
    // GetIconInfo makes new bitmaps that belong to the caller, which is why they are deleted at
    // the end besides the icon.
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP mask = {};
    GetObjectA(info.hbmMask, sizeof mask, &mask);
    EXPECT_EQ(32, mask.bmWidth);
    // An icon without a colour bitmap keeps both its halves in the mask, one above the other, so
    // the mask is 64 high.
    EXPECT_EQ(info.hbmColor ? 32 : 64, mask.bmHeight);

    const DWORD maskAt = 40 + 256 * 4 + 32 * 32;
    HDC screen = GetDC(NULL);
    HDC dc = CreateCompatibleDC(screen);
    // Made for the screen and not for dc: a new memory DC holds a monochrome bitmap, and a canvas
    // compatible with it would lose the colours.
    HBITMAP canvas = CreateCompatibleBitmap(screen, 32, 32);
    HGDIOBJ old = SelectObject(dc, canvas);
    COLORREF onBlack[32][32], onWhite[32][32];
    // One drawing cannot tell a clear pixel from one painted in the background's colour; two
    // backgrounds can.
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
            // A clear pixel must show the background of either pass, and a picture pixel must be
            // equal on both. Canvas row 0 is tested against mask row 31.
            bool ok = transparent ? onBlack[y][x] == RGB(0, 0, 0) && onWhite[y][x] == RGB(255, 255, 255)
                                  : onBlack[y][x] == onWhite[y][x];
            wrong += !ok;
        }
    }
    EXPECT_EQ(0, wrong) << "pixels drawn otherwise than the mask says";

    // A bitmap still selected into a DC cannot be deleted, so the old one goes back first.
    SelectObject(dc, old);
    DeleteObject(canvas);
    DeleteDC(dc);
    ReleaseDC(NULL, screen);
    DeleteObject(info.hbmMask);
    if (info.hbmColor)
        DeleteObject(info.hbmColor);
    DestroyIcon(icon);
}

} // namespace
