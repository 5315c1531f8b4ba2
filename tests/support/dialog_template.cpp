/*
 * Turns a dialog template held in a built module into plain structs. BuiltResources finds the
 * resource and copies its bytes, and ReadDialogTemplate walks them with one ResourceReader. Each
 * read moves the reader's offset on, so the order of the reads must match the order of the fields
 * in the template.
 */
#include "dialog_template.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qt {

WORD ResourceReader::Word()
{
    WORD value = 0;
    Take(&value, sizeof value);
    return value;
}

DWORD ResourceReader::Dword()
{
    DWORD value = 0;
    Take(&value, sizeof value);
    return value;
}

std::string ResourceReader::NameOrOrdinal()
{
    WORD first = Word();
    if (first == 0xFFFF)
        return "#" + std::to_string(Word());
    std::string text;
    // Units from 0x80 up become '?'. A first word of 0 gives an empty string and uses up no more
    // than that word.
    for (WORD c = first; c != 0 && !m_overrun; c = Word())
        text += c < 0x80 ? (char)c : '?';
    return text;
}

void ResourceReader::Take(void *out, DWORD count)
{
    // A read that does not fit copies nothing, so the caller's zero stands: at offset 8 of 10
    // bytes, a Dword wants 12, yields 0 and leaves the offset at 10. The test fails once, at the
    // first such read.
    if (m_at + count > m_size) {
        if (!m_overrun)
            ADD_FAILURE() << "resource ends at byte " << m_size << ", a read wanted " << m_at + count;
        m_overrun = true;
        m_at = m_size;
        return;
    }
    memcpy(out, m_data + m_at, count);
    m_at += count;
}

DialogTemplate ReadDialogTemplate(const BYTE *data, DWORD size)
{
    DialogTemplate t;
    t.resourceSize = size;
    ResourceReader in(data, size);
    t.style = in.Dword();
    t.exStyle = in.Dword();
    t.count = in.Word();
    t.x = in.Short();
    t.y = in.Short();
    t.cx = in.Short();
    t.cy = in.Short();
    t.menu = in.NameOrOrdinal();
    t.windowClass = in.NameOrOrdinal();
    t.caption = in.NameOrOrdinal();
    // These two fields are present only with DS_SETFONT; reading them without it would eat into
    // the first item.
    if (t.style & DS_SETFONT) {
        t.points = in.Word();
        t.font = in.NameOrOrdinal();
    }
    // A truncated template ends the loop early: items may then be fewer than count, the last one
    // partly zeros.
    for (WORD i = 0; i < t.count && !in.overrun(); i++) {
        // Items start on a DWORD boundary counted from the start of the resource: offset 50 moves
        // to 52.
        in.AlignDword();
        DialogItem item;
        item.style = in.Dword();
        item.exStyle = in.Dword();
        item.x = in.Short();
        item.y = in.Short();
        item.cx = in.Short();
        item.cy = in.Short();
        item.id = in.Word();
        item.windowClass = in.NameOrOrdinal();
        item.text = in.NameOrOrdinal();
        item.extraBytes = in.Word();
        for (WORD skip = 0; skip < item.extraBytes && !in.overrun(); skip += 2)
            in.Word();
        t.items.push_back(item);
    }
    t.parsedSize = in.at();
    return t;
}

// BuiltResources

namespace {

const WORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

BOOL CALLBACK AddLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR param)
{
    ((std::set<WORD> *)param)->insert(language);
    return TRUE;
}

// A string name is a pointer, not a number, so all of them collapse into the single entry 0.
BOOL CALLBACK AddName(HMODULE, LPCSTR, LPSTR name, LONG_PTR param)
{
    ((std::set<UINT_PTR> *)param)->insert(IS_INTRESOURCE(name) ? (UINT_PTR)name : 0);
    return TRUE;
}

} // namespace

BuiltResources::BuiltResources()
{
    // Loaded as data, the module runs none of its code and needs none of its imports.
    m_module = LoadLibraryExA(BuiltDllPath().c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
    if (m_module == NULL)
        ADD_FAILURE() << BuiltDllPath() << ": " << GetLastError();
}

BuiltResources::~BuiltResources()
{
    if (m_module)
        FreeLibrary(m_module);
}

std::vector<BYTE> BuiltResources::Resource(LPCSTR type, WORD name) const
{
    HRSRC found = m_module ? FindResourceExA(m_module, type, MAKEINTRESOURCEA(name), kUsEnglish) : NULL;
    if (found == NULL) {
        ADD_FAILURE() << "no resource " << name << " of type " << (UINT_PTR)type << " in US English";
        return {};
    }
    const BYTE *data = (const BYTE *)LockResource(LoadResource(m_module, found));
    DWORD size = SizeofResource(m_module, found);
    if (data == NULL)
        return {};
    // The copy stays valid after the module is freed.
    return std::vector<BYTE>(data, data + size);
}

std::set<WORD> BuiltResources::Languages(LPCSTR type, WORD name) const
{
    std::set<WORD> languages;
    if (m_module)
        EnumResourceLanguagesA(m_module, type, MAKEINTRESOURCEA(name), AddLanguage, (LONG_PTR)&languages);
    return languages;
}

std::set<UINT_PTR> BuiltResources::Names(LPCSTR type) const
{
    std::set<UINT_PTR> names;
    if (m_module)
        EnumResourceNamesA(m_module, type, AddName, (LONG_PTR)&names);
    return names;
}

DialogTemplate BuiltResources::Template(WORD name) const
{
    std::vector<BYTE> bytes = Resource(RT_DIALOG, name);
    if (bytes.size() < 4)
        return DialogTemplate();
    return ReadDialogTemplate(bytes.data(), (DWORD)bytes.size());
}

} // namespace qt
