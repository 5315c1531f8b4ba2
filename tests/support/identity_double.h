// A stand-in for the calls the product reads identities with. The product
// takes ntdll's NtQueryObject and NtQueryInformationFile through
// GetProcAddress and calls GetFileInformationByHandle where it cannot have
// them; its code is linked into each test program, so this program's imports
// of GetProcAddress and GetFileInformationByHandle are replaced for the
// program's whole life (from Install, before the product's first lookup),
// and what the product gets passes every call on to the system's own. A
// test then makes a call answer otherwise for chosen objects, each known by
// its index as the system gives it (under Wine its inode, which nothing
// but a move to another file system changes; its name may change under
// Wine while nothing moves): fail, as a query to a network server may; give
// another index, as a server that answers 0 for every file does, or as a
// folder on another volume may have; or be missing.
#ifndef QUORVANE_TEST_IDENTITY_DOUBLE_H
#define QUORVANE_TEST_IDENTITY_DOUBLE_H

#include <windows.h>

#include <functional>
#include <string>

namespace qt {

class IdentityDouble {
public:
    // Replaces the imports, once; later calls only return the stand-in.
    static IdentityDouble &Install();

    // What the stand-in answers for the object whose index the system gives
    // as `real`: true fails the query. Both run on whichever thread the
    // product asks on, and do nothing that can block. Empty: every call
    // passes.
    std::function<bool(ULONGLONG real)> failName;   // the object's name asked for
    // The object's index asked for: true fails the query; else `index`, the
    // system's, may be changed.
    std::function<bool(ULONGLONG real, ULONGLONG *index)> index;

    // GetProcAddress answers NULL for ntdll's two queries, as a system
    // without them would. Only the product's first lookup counts: true once
    // it has had the stand-ins (it keeps them).
    void SetMissing(bool missing) { m_missing = missing; }
    bool HandedOut() const { return m_handedOut != 0; }
    // How many times the product asked for an object's name or index.
    LONG queries() const { return m_queries; }
    void Clear();

    // The name the system gives the object of a handle, and its index,
    // through ntdll's own calls; empty, or 0, when they cannot be read.
    static std::wstring NameOf(HANDLE handle);
    static ULONGLONG IndexOf(HANDLE handle);
    // The same for what `path` opens (a folder, a link at the end followed).
    static std::wstring NameOfPath(const std::string &path);
    static ULONGLONG IndexOfPath(const std::string &path);

    // Called by the stand-ins.
    bool m_missing = false;
    volatile LONG m_handedOut = 0;
    volatile LONG m_queries = 0;

private:
    IdentityDouble() = default;
};

} // namespace qt

#endif
