// Classic (not extended) dialog templates read back byte by byte, as the
// built module carries them.
#ifndef QUORVANE_TEST_DIALOG_TEMPLATE_H
#define QUORVANE_TEST_DIALOG_TEMPLATE_H

#include <windows.h>

#include <set>
#include <string>
#include <vector>

namespace qt {

// A little-endian reader over one resource; running past the end fails the
// test and yields zeros.
class ResourceReader {
public:
    ResourceReader(const BYTE *data, DWORD size) : m_data(data), m_size(size) {}

    WORD Word();
    short Short() { return (short)Word(); }
    DWORD Dword();
    // A name or an ordinal as templates hold them: 0xFFFF then the number,
    // a lone 0 for none, else UTF-16 up to a null. Ordinals come back as
    // "#<number>".
    std::string NameOrOrdinal();
    void AlignDword() { m_at = (m_at + 3) & ~(DWORD)3; }
    DWORD at() const { return m_at; }
    bool overrun() const { return m_overrun; }

private:
    void Take(void *out, DWORD count);

    const BYTE *m_data;
    DWORD m_size;
    DWORD m_at = 0;
    bool m_overrun = false;
};

struct DialogItem {
    DWORD style = 0, exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    WORD id = 0;
    std::string windowClass, text;  // as stored: "#130" for an ordinal
    WORD extraBytes = 0;            // creation data, skipped
};

struct DialogTemplate {
    DWORD style = 0, exStyle = 0;
    WORD count = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::string menu, windowClass, caption;
    WORD points = 0;
    std::string font;
    std::vector<DialogItem> items;
    DWORD parsedSize = 0;    // bytes read, up to the end of the last item
    DWORD resourceSize = 0;
};

DialogTemplate ReadDialogTemplate(const BYTE *data, DWORD size);

// The built trevasol.dll loaded as a data file, for reading its resources.
// A module that cannot be loaded fails the test.
class BuiltResources {
public:
    BuiltResources();
    ~BuiltResources();
    BuiltResources(const BuiltResources &) = delete;
    BuiltResources &operator=(const BuiltResources &) = delete;

    HMODULE module() const { return m_module; }
    // The bytes of one resource in US English; empty, and the test failed,
    // when it is missing.
    std::vector<BYTE> Resource(LPCSTR type, WORD name) const;
    // Every language in which the module holds a resource.
    std::set<WORD> Languages(LPCSTR type, WORD name) const;
    // Every numbered resource of a type; a named one counts as 0.
    std::set<UINT_PTR> Names(LPCSTR type) const;
    // A dialog template in US English, read back; empty when it is missing.
    DialogTemplate Template(WORD name) const;

private:
    HMODULE m_module = NULL;
};

} // namespace qt

#endif
