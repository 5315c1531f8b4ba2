#include "dialog_template.h"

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
    for (WORD c = first; c != 0 && !m_overrun; c = Word())
        text += c < 0x80 ? (char)c : '?';
    return text;
}

void ResourceReader::Take(void *out, DWORD count)
{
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
    if (t.style & DS_SETFONT) {
        t.points = in.Word();
        t.font = in.NameOrOrdinal();
    }
    for (WORD i = 0; i < t.count && !in.overrun(); i++) {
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

} // namespace qt
