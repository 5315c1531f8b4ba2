// The server as the shell meets it: the built trevasol.dll loaded with
// LoadLibraryA, its class factory and its context-menu handler, called
// through their interface tables. The dialog-driven invocations are in
// server_invoke_test.cpp.

#include "server/clsid.h"
#include "base/module.h"
#include "support/fixtures.h"
#include "support/server_support.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using qt::Hr;

// Some other class identifier, and ours with one byte changed: the server
// must compare all 16 bytes.
const CLSID kOtherClass = { 0x00021401, 0x0000, 0x0000, { 0xc0, 0, 0, 0, 0, 0, 0, 0x46 } };

// Flips the lowest bit of one byte, so the result differs from the input whatever that byte held:
// the final 0x46 of IID_IUnknown becomes 0x47. The index counts bytes in memory and must stay
// within 0 to 15; it is not checked. Indices 8 to 15 fall in the trailing Data4 array, and index 0
// is the low byte of Data1 on a little-endian machine.
GUID Almost(const GUID &guid, int byteIndex)
{
    GUID changed = guid;
    ((unsigned char *)&changed)[byteIndex] ^= 0x01;
    return changed;
}

// Called with 0 and 15, the two ends of the identifier, so a comparison that starts late or stops
// early accepts one of them and fails the test.
CLSID AlmostOurClass(int byteIndex)
{
    return Almost(CLSID_ShellExtension, byteIndex);
}

// Interface identifiers one byte away from those the objects answer, at
// the start and in the last eight bytes.
const IID kNearUnknown = Almost(IID_IUnknown, 15);
// Byte 8 is the first of the trailing eight, so a comparison covering just the first half of the
// identifier would take this for the real one.
const IID kNearClassFactory = Almost(IID_IClassFactory, 8);
const IID kNearContextMenu = Almost(IID_IContextMenu, 0);
const IID kNearShellExtInit = Almost(IID_IShellExtInit, 12);

// The count of a COM object, read through AddRef and Release.
ULONG RefCount(IUnknown *object)
{
    // Release returns the count after its own decrement, which is the count before the AddRef: an
    // object held once goes to 2 and back, and 1 is returned. The caller must hold a reference
    // already, and no other thread may be changing the count meanwhile.
    object->AddRef();
    return object->Release();
}

// The extension object's fields, in the order the shell's callers rely on.
struct ExtensionLayout {
    // At offset 0, which is why an IContextMenu pointer is also the address of the whole object.
    void *contextMenuTable;
    // One pointer further on. An IShellExtInit pointer is the address of this field, not of the
    // object's start.
    void *shellExtInitTable;
    // One count for both interfaces: it is 1 after creation, and AddRef through the first table
    // raises it.
    ULONG refCount;
    // Null until Initialize is given a selection, and null again once Initialize is called with
    // none. While set, it stands for one reference on the data object.
    IDataObject *dataObject;
};

// Puts each test between two canUnloadNow checks, so a reference left behind is reported by the
// test that left it. googletest builds a new fixture for each test, and with it a new server
// member.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests can call through
        // the server's function pointers without checking ok() themselves.
        ASSERT_TRUE(server.ok());
        ASSERT_EQ(S_OK, server.canUnloadNow()) << "a freshly loaded server holds objects";
    }
    void TearDown() override
    {
        // A failed ASSERT leaves the test body at once, skipping the Release calls further down.
        // The objects still alive then are a consequence of that failure, and reporting them would
        // only hide the first message.
        if (!HasFatalFailure()) {
            EXPECT_EQ(S_OK, server.canUnloadNow()) << "an object of the test outlived it";
        }
    }

    // As a member it outlives the locals of the test body, so TearDown can still ask it about what
    // the test left behind.
    qt::BuiltServer server;
};

// Factories

TEST_F(ServerTest, FactoryForEitherInterfaceIsCountedUntilItsLastRelease)
{
    // The factory is asked for by each of the two interfaces it has. The loop compares addresses
    // of the identifiers, not their contents, to choose the label.
    for (const IID *iid : { &IID_IClassFactory, &IID_IUnknown }) {
        const std::string where = iid == &IID_IUnknown ? " [IID_IUnknown]" : " [IID_IClassFactory]";
        IUnknown *factory = (IUnknown *)(INT_PTR)0x1234;
        ASSERT_EQ(S_OK, server.getClassObject(CLSID_ShellExtension, *iid, (void **)&factory)) << where;
        ASSERT_NE(nullptr, factory) << where;
        // A factory in a caller's hands keeps the module loaded, even though no extension object
        // exists yet.
        EXPECT_EQ(S_FALSE, server.canUnloadNow()) << where;

        // The creation reference is given up again: the caller holds the only one.
        EXPECT_EQ(2u, factory->AddRef()) << where;
        // The extra reference goes first and must not affect the module's count: that count
        // follows objects, not references, and drops only when the factory's own count reaches 0.
        EXPECT_EQ(1u, factory->Release()) << where;
        EXPECT_EQ(S_FALSE, server.canUnloadNow()) << where;
        EXPECT_EQ(0u, factory->Release()) << where;
        EXPECT_EQ(S_OK, server.canUnloadNow()) << where;
    }
}

TEST_F(ServerTest, GetClassObjectFailuresLeaveNullAndNothingAlive)
{
    // The class is stored by value because some rows build theirs on the spot with AlmostOurClass,
    // while the interface identifiers are namespace-scope or library constants whose addresses
    // stay valid. The rows with a wrong class use interfaces a factory does have, and the rows
    // with a wrong interface use the right class, so each has a single reason to be refused.
    struct Case {
        const char *what;
        CLSID clsid;
        const IID *iid;
        HRESULT expected;
    } cases[] = {
        { "another class", kOtherClass, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE },
        { "first byte differs", AlmostOurClass(0), &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE },
        { "last byte differs", AlmostOurClass(15), &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE },
        { "null class", GUID_NULL, &IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE },
        { "handler's interface", CLSID_ShellExtension, &IID_IContextMenu, E_NOINTERFACE },
        { "second base's interface", CLSID_ShellExtension, &IID_IShellExtInit, E_NOINTERFACE },
        { "licensing factory", CLSID_ShellExtension, &IID_IClassFactory2, E_NOINTERFACE },
        { "data object", CLSID_ShellExtension, &IID_IDataObject, E_NOINTERFACE },
        { "near IClassFactory", CLSID_ShellExtension, &kNearClassFactory, E_NOINTERFACE },
        { "near IUnknown", CLSID_ShellExtension, &kNearUnknown, E_NOINTERFACE },
    };
    // A factory held throughout: a failed request must give back exactly
    // what it took, so the count stays above 0 and returns to 0 afterwards.
    IClassFactory *held = server.Factory(CLSID_ShellExtension);
    ASSERT_NE(nullptr, held);
    for (const Case &c : cases) {
        const std::string where = std::string(" [") + c.what + "]";
        // A recognisable non-null value, set anew for each row. Had it started as null, the check
        // below would pass even if the server never wrote to the out-pointer.
        void *out = (void *)(INT_PTR)0x1234;
        EXPECT_EQ(c.expected, server.getClassObject(c.clsid, *c.iid, &out)) << where;
        EXPECT_EQ(nullptr, out) << where;
        EXPECT_EQ(S_FALSE, server.canUnloadNow()) << where;
    }
    EXPECT_EQ(0u, held->Release());
    EXPECT_EQ(S_OK, server.canUnloadNow());

    // The same kind of refusal with no other object alive. Here a factory left over from the
    // failed request shows at once as S_FALSE, where in the loop the held one would mask it.
    void *out = (void *)(INT_PTR)0x1234;
    EXPECT_EQ(E_NOINTERFACE, server.getClassObject(CLSID_ShellExtension, IID_IShellFolder, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(S_OK, server.canUnloadNow()) << "a refused factory stayed alive";
}

// Both factories are alive when their addresses are compared, so a difference cannot be an
// accident of memory reuse, and equal addresses would mean a shared factory. Each has a count of
// its own, starting at 1.
TEST_F(ServerTest, EveryCallMakesADistinctFactory)
{
    IClassFactory *first = server.Factory(CLSID_ShellExtension);
    IClassFactory *second = server.Factory(CLSID_ShellExtension);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_EQ(1u, RefCount(first));
    EXPECT_EQ(1u, RefCount(second));

    // With the first gone, the answer S_FALSE can only come from the second, which shows that the
    // module counts each factory separately.
    EXPECT_EQ(0u, first->Release());
    EXPECT_EQ(S_FALSE, server.canUnloadNow()) << "the second factory is not counted";
    EXPECT_EQ(0u, second->Release());
    EXPECT_EQ(S_OK, server.canUnloadNow());
}

// Follows the count through both outcomes: 1 from creation, 3 after two successful queries, still
// 3 after the refused ones. Three releases then bring it to 0.
TEST_F(ServerTest, FactoryAnswersItsOwnInterfacesOnly)
{
    IClassFactory *factory = server.Factory(CLSID_ShellExtension);
    ASSERT_NE(nullptr, factory);

    void *out = (void *)(INT_PTR)0x1234;
    EXPECT_EQ(S_OK, factory->QueryInterface(IID_IUnknown, &out));
    EXPECT_EQ((void *)factory, out);
    EXPECT_EQ(S_OK, factory->QueryInterface(IID_IClassFactory, &out));
    EXPECT_EQ((void *)factory, out);
    EXPECT_EQ(3u, RefCount(factory));

    for (const IID *iid : { &IID_IContextMenu, &IID_IShellExtInit, &IID_IClassFactory2,
                            &kNearUnknown, &kNearClassFactory }) {
        // Reset in each round, since the round before left null here and a query that wrote
        // nothing would go unnoticed.
        out = (void *)(INT_PTR)0x1234;
        EXPECT_EQ(E_NOINTERFACE, factory->QueryInterface(*iid, &out));
        EXPECT_EQ(nullptr, out);
    }
    EXPECT_EQ(3u, RefCount(factory));

    EXPECT_EQ(2u, factory->Release());
    EXPECT_EQ(1u, factory->Release());
    EXPECT_EQ(0u, factory->Release());
}

// A lock has no effect on either count, the factory's or the module's. A client that wants the
// server to stay loaded must therefore hold an object, not a lock.
TEST_F(ServerTest, LockServerIsNotImplementedAndCountsNothing)
{
    IClassFactory *factory = server.Factory(CLSID_ShellExtension);
    ASSERT_NE(nullptr, factory);
    // Locked twice and never unlocked: had either call been counted, the module would still answer
    // S_FALSE after the factory's last Release.
    EXPECT_EQ(E_NOTIMPL, factory->LockServer(TRUE));
    EXPECT_EQ(E_NOTIMPL, factory->LockServer(TRUE));
    EXPECT_EQ(1u, RefCount(factory)) << "a lock took a reference on the factory";
    EXPECT_EQ(0u, factory->Release());
    EXPECT_EQ(S_OK, server.canUnloadNow()) << "a lock kept the server loaded";
    // TearDown checks the same; an unlock never matched by a lock changes nothing either.
    factory = server.Factory(CLSID_ShellExtension);
    ASSERT_NE(nullptr, factory);
    EXPECT_EQ(E_NOTIMPL, factory->LockServer(FALSE));
    EXPECT_EQ(0u, factory->Release());
}

// The new object and its factory are independent of each other: the object holds no reference on
// the factory, and it stays usable after the factory is gone.
TEST_F(ServerTest, CreateInstanceMakesOneCountedObject)
{
    IClassFactory *factory = server.Factory(CLSID_ShellExtension);
    ASSERT_NE(nullptr, factory);

    IUnknown *object = (IUnknown *)(INT_PTR)0x1234;
    ASSERT_EQ(S_OK, factory->CreateInstance(NULL, IID_IUnknown, (void **)&object));
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(1u, RefCount(object)) << "the maker kept its creation reference";
    EXPECT_EQ(1u, RefCount(factory)) << "the object holds its factory";

    // The factory goes first on purpose. After that the extension object is the only one left that
    // can make canUnloadNow answer S_FALSE.
    EXPECT_EQ(0u, factory->Release());
    EXPECT_EQ(S_FALSE, server.canUnloadNow()) << "the extension object is not counted";
    EXPECT_EQ(0u, object->Release());
    EXPECT_EQ(S_OK, server.canUnloadNow());
}

TEST_F(ServerTest, CreateInstanceFailuresMakeNothing)
{
    IClassFactory *factory = server.Factory(CLSID_ShellExtension);
    ASSERT_NE(nullptr, factory);
    // Any non-null outer object asks for aggregation; the factory is handy.
    IUnknown *outer = factory;

    // COM lets an aggregating caller ask for IUnknown alone, so the first row is a well-formed
    // aggregation request and the second is not; both get the same refusal. The remaining rows
    // pass no outer object and fail on the interface, with two of them one byte away from an
    // interface the object does answer.
    struct Case {
        const char *what;
        IUnknown *outer;
        const IID *iid;
        HRESULT expected;
    } cases[] = {
        { "aggregation for IUnknown", outer, &IID_IUnknown, CLASS_E_NOAGGREGATION },
        { "aggregation for IContextMenu", outer, &IID_IContextMenu, CLASS_E_NOAGGREGATION },
        { "class factory", NULL, &IID_IClassFactory, E_NOINTERFACE },
        { "data object", NULL, &IID_IDataObject, E_NOINTERFACE },
        { "shell folder", NULL, &IID_IShellFolder, E_NOINTERFACE },
        { "near IContextMenu", NULL, &kNearContextMenu, E_NOINTERFACE },
        { "near IShellExtInit", NULL, &kNearShellExtInit, E_NOINTERFACE },
    };
    for (const Case &c : cases) {
        const std::string where = std::string(" [") + c.what + "]";
        void *out = (void *)(INT_PTR)0x1234;
        EXPECT_EQ(c.expected, factory->CreateInstance(c.outer, *c.iid, &out)) << where;
        EXPECT_EQ(nullptr, out) << where;
    }
    // The factory also served as the outer object, so a count of 1 shows that the refused
    // aggregations took no reference on it either.
    EXPECT_EQ(1u, RefCount(factory));
    EXPECT_EQ(0u, factory->Release());
    EXPECT_EQ(S_OK, server.canUnloadNow()) << "a refused object stayed alive";
}

// Failing allocations, provoked from outside: the loaded DLL's imports of
// the C runtime's malloc and of HeapAlloc, whichever it uses, are pointed
// at functions that refuse, for as long as the object lives.
class RefusedAllocations {
public:
    // The call counter is static and starts again here, so only one of these objects should be
    // alive at a time. A constructor cannot use the ASSERT macros, which return from the function;
    // it records a plain failure instead, and the test stops itself by asserting ok().
    explicit RefusedAllocations(HMODULE module)
    {
        s_calls = 0;
        Patch(module, "msvcrt.dll", "malloc", (ULONG_PTR)&RefuseMalloc);
        Patch(module, "kernel32.dll", "HeapAlloc", (ULONG_PTR)&RefuseHeapAlloc);
        if (m_patched.empty())
            ADD_FAILURE() << "the DLL imports neither malloc nor HeapAlloc";
    }
    // Writes every saved pointer back. The slots lie inside the DLL's own image, so this must run
    // while the DLL is still loaded; in the test the enclosing block ends long before the
    // fixture's server does.
    ~RefusedAllocations()
    {
        for (const Slot &slot : m_patched)
            Write(slot.at, slot.saved);
    }
    // A copy would carry the same slots, and its destructor would restore the imports while the
    // first object still counted on them being replaced.
    RefusedAllocations(const RefusedAllocations &) = delete;
    RefusedAllocations &operator=(const RefusedAllocations &) = delete;

    // False when no import was found to replace. Allocations would then succeed as usual and the
    // test would prove nothing.
    bool ok() const { return !m_patched.empty(); }
    // Both replacements add to the same number, so the test need not know which of the two
    // functions the DLL calls.
    int calls() const { return s_calls; }

private:
    // One replaced import: where the DLL keeps the function's address, and the address that stood
    // there before.
    struct Slot {
        ULONG_PTR *at;
        ULONG_PTR saved;
    };

    // Walks the module's import table in memory and replaces the address stored for one function.
    // Only calls the module makes through its own table are diverted, so this program, googletest
    // and the vector below go on allocating normally. If the module does not import that DLL or
    // that function, nothing changes and nothing is recorded.
    void Patch(HMODULE module, const char *dll, const char *function, ULONG_PTR replacement)
    {
        // A module handle is the address at which the image was mapped, and the offsets in the
        // headers and import tables are relative to it. That is why each one below is added to
        // this pointer.
        unsigned char *image = (unsigned char *)module;
        IMAGE_NT_HEADERS *nt = (IMAGE_NT_HEADERS *)(image + ((IMAGE_DOS_HEADER *)image)->e_lfanew);
        IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        // The descriptors have no count; the array ends at an entry whose Name is 0.
        for (IMAGE_IMPORT_DESCRIPTOR *d = (IMAGE_IMPORT_DESCRIPTOR *)(image + dir.VirtualAddress);
             d->Name != 0; d++) {
            // DLL names are compared without regard to case, as Windows treats them, whereas the
            // function names further down are case-sensitive.
            if (lstrcmpiA((const char *)(image + d->Name), dll) != 0)
                continue;
            // Two parallel arrays describe the imports. The first still holds the names after
            // loading; in the second the loader has put the resolved addresses. The entry at an
            // index in one belongs to the same index in the other, so both pointers must advance
            // together, and the name array supplies the end mark.
            IMAGE_THUNK_DATA *names = (IMAGE_THUNK_DATA *)(image + d->OriginalFirstThunk);
            IMAGE_THUNK_DATA *slots = (IMAGE_THUNK_DATA *)(image + d->FirstThunk);
            for (; names->u1.AddressOfData != 0; names++, slots++) {
                // An import by number has no name. Its value is an ordinal with the top bit set,
                // and using it as an offset would read outside the image.
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                    continue;
                IMAGE_IMPORT_BY_NAME *name = (IMAGE_IMPORT_BY_NAME *)(image + names->u1.AddressOfData);
                if (lstrcmpA((const char *)name->Name, function) == 0) {
                    // The present address is read and recorded before the slot is overwritten; the
                    // other way round, the replacement would be saved as the original and the
                    // destructor would restore nothing.
                    Slot slot = { (ULONG_PTR *)&slots->u1.Function, slots->u1.Function };
                    m_patched.push_back(slot);
                    Write(slot.at, replacement);
                }
            }
        }
    }

    // The calling convention has to match that of the function it stands in for, here __cdecl. In
    // a 32-bit process a mismatch would leave the caller's stack unbalanced.
    static void *__cdecl RefuseMalloc(size_t)
    {
        s_calls++;
        return NULL;
    }
    // WINAPI, like HeapAlloc itself: on 32-bit x86 the callee removes the three arguments, so both
    // the convention and the parameter list must agree with the real function.
    static LPVOID WINAPI RefuseHeapAlloc(HANDLE, DWORD, SIZE_T)
    {
        s_calls++;
        return NULL;
    }
    // The page holding the imports may be read-only after loading, so it is made writable for the
    // one store and then given its earlier protection back. The second call reuses the variable
    // for its output because VirtualProtect fails without a place to put the old value.
    static void Write(ULONG_PTR *at, ULONG_PTR value)
    {
        DWORD old;
        VirtualProtect(at, sizeof *at, PAGE_READWRITE, &old);
        *at = value;
        VirtualProtect(at, sizeof *at, old, &old);
    }

    // Static because the replacements are called as plain C functions and have no object to reach.
    static int s_calls;
    // The destructor's worklist, and at the same time the answer to ok().
    std::vector<Slot> m_patched;
};

int RefusedAllocations::s_calls;

TEST_F(ServerTest, FailedAllocationsAreOutOfMemoryWithNullOut)
{
    // Taken before allocations fail.
    IClassFactory *factory = server.Factory(CLSID_ShellExtension);
    ASSERT_NE(nullptr, factory);
    {
        // Lives only in this block, so the imports are restored before the final counts and before
        // the creation that must succeed again.
        RefusedAllocations refused(server.module());
        ASSERT_TRUE(refused.ok());

        void *out = (void *)(INT_PTR)0x1234;
        EXPECT_EQ(E_OUTOFMEMORY, server.getClassObject(CLSID_ShellExtension, IID_IClassFactory, &out));
        EXPECT_EQ(nullptr, out);
        // Exactly one refused call: the request reached the allocator once and did not try again
        // after the failure. The creation below brings the total to 2.
        EXPECT_EQ(1, refused.calls()) << "the factory was not made with the module's allocator";

        out = (void *)(INT_PTR)0x1234;
        EXPECT_EQ(E_OUTOFMEMORY, factory->CreateInstance(NULL, IID_IContextMenu, &out));
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(2, refused.calls());

        // Requests refused before any object is made allocate nothing.
        EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, server.getClassObject(kOtherClass, IID_IClassFactory, &out));
        // The two refusals leave the total at 2, so the class check and the aggregation check both
        // come before the allocation. Otherwise these calls would have ended in E_OUTOFMEMORY.
        EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(factory, IID_IUnknown, &out));
        EXPECT_EQ(2, refused.calls());
    }
    EXPECT_EQ(1u, RefCount(factory));
    EXPECT_EQ(0u, factory->Release());
    EXPECT_EQ(S_OK, server.canUnloadNow());

    // Allocations work again once the import is restored.
    IContextMenu *menu = server.Create(CLSID_ShellExtension);
    ASSERT_NE(nullptr, menu);
    EXPECT_EQ(0u, menu->Release());
}

// The extension object's interfaces

TEST_F(ServerTest, QueryInterfaceGivesTheSameTableFromBothBases)
{
    // The creation reference; the query for IShellExtInit below adds the second, which is where
    // the expected count of 2 starts.
    IContextMenu *menu = server.Create(CLSID_ShellExtension);
    ASSERT_NE(nullptr, menu);
    IShellExtInit *init = NULL;
    ASSERT_EQ(S_OK, menu->QueryInterface(IID_IShellExtInit, (void **)&init));
    // The second base sits directly after the first base's table pointer.
    EXPECT_EQ((char *)menu + sizeof(void *), (char *)init);

    // Kept as untyped pointers so that later comparisons are between raw addresses, with no
    // adjustment from one base to the other.
    void *start = menu;
    void *second = init;
    // The IUnknown row must give the object's start through either interface. COM clients compare
    // IUnknown pointers to decide whether two interfaces belong to one object, so answering with
    // the second base's address would make one object look like two.
    struct Case {
        const char *what;
        const IID *iid;
        HRESULT expected;
        void *pointer;
    } cases[] = {
        { "IUnknown", &IID_IUnknown, S_OK, start },
        { "IContextMenu", &IID_IContextMenu, S_OK, start },
        { "IShellExtInit", &IID_IShellExtInit, S_OK, second },
        { "IContextMenu2", &IID_IContextMenu2, E_NOINTERFACE, nullptr },
        { "near IUnknown", &kNearUnknown, E_NOINTERFACE, nullptr },
        { "near IContextMenu", &kNearContextMenu, E_NOINTERFACE, nullptr },
        { "near IShellExtInit", &kNearShellExtInit, E_NOINTERFACE, nullptr },
        { "IClassFactory", &IID_IClassFactory, E_NOINTERFACE, nullptr },
        { "IDataObject", &IID_IDataObject, E_NOINTERFACE, nullptr },
    };
    // Grows by one for each successful query: three rows succeed through each of the two pointers,
    // so it ends at 2 + 6 = 8. The refused rows must leave it where it was.
    ULONG expectedCount = 2;
    // Each cast keeps the address of its own base, so the second pass calls QueryInterface through
    // the second table and covers the path that has to find the object's start first.
    for (IUnknown *through : { (IUnknown *)menu, (IUnknown *)init }) {
        for (const Case &c : cases) {
            const std::string where = std::string(" [") + c.what +
                                      (through == menu ? " via IContextMenu]" : " via IShellExtInit]");
            void *out = (void *)(INT_PTR)0x1234;
            EXPECT_EQ(c.expected, through->QueryInterface(*c.iid, &out)) << where;
            EXPECT_EQ(c.pointer, out) << where;
            if (c.expected == S_OK)
                expectedCount++;
            // One count whichever pointer it is read through.
            EXPECT_EQ(expectedCount, RefCount(menu)) << where;
            EXPECT_EQ(expectedCount, RefCount(init)) << where;
        }
    }
    // Seven releases, all through the second interface, take the count from 8 to 1, each answering
    // the lowered value. The last one goes through the first interface and must reach 0, since the
    // count is shared.
    while (expectedCount > 1)
        EXPECT_EQ(--expectedCount, init->Release());
    EXPECT_EQ(0u, menu->Release());
}

TEST_F(ServerTest, ObjectLayoutAndTableSlotOrderAreFixed)
{
    IContextMenu *menu = server.Create(CLSID_ShellExtension);
    ASSERT_NE(nullptr, menu);
    // Reads the object's memory directly instead of asking its methods, so a field added, removed
    // or moved in the class shows up here.
    ExtensionLayout *fields = (ExtensionLayout *)menu;
    EXPECT_EQ(1u, fields->refCount);
    EXPECT_EQ(nullptr, fields->dataObject);
    menu->AddRef();
    EXPECT_EQ(2u, fields->refCount);
    menu->Release();

    qt::EventLog log;
    qt::CountingDataObject data(&log, "data");
    // Slot 6 of the first table is the class's own Initialize, called with
    // the object's start as `this`.
    typedef HRESULT(STDMETHODCALLTYPE * InitializeFn)(void *, PCIDLIST_ABSOLUTE, IDataObject *,
                                                     HKEY);
    // The first word of the object points to its table. Slots 0 to 2 are the IUnknown methods and
    // 3 to 5 the IContextMenu ones, so a method the class adds itself comes at 6. The function
    // type names the object as an ordinary first parameter, which is how these methods receive it.
    InitializeFn firstTableInitialize = (InitializeFn)(*(void ***)menu)[6];
    EXPECT_EQ(S_OK, firstTableInitialize(menu, NULL, &data, NULL));
    // One reference is the test's own, the other the object's.
    EXPECT_EQ(2u, data.refs);
    EXPECT_EQ(&data, fields->dataObject);

    // Slot 3 of the second table is the same Initialize, reached through
    // the thunk from the second base.
    IShellExtInit *init = NULL;
    ASSERT_EQ(S_OK, menu->QueryInterface(IID_IShellExtInit, (void **)&init));
    EXPECT_EQ((void *)&fields->shellExtInitTable, (void *)init);
    // IShellExtInit adds one method to the three of IUnknown, hence slot 3. The call passes the
    // second base's address as the object, and the method must still reach the fields at the
    // start, as the cleared dataObject below confirms.
    InitializeFn secondTableInitialize = (InitializeFn)(*(void ***)init)[3];
    EXPECT_EQ(S_OK, secondTableInitialize(init, NULL, NULL, NULL));
    EXPECT_EQ(1u, data.refs);
    EXPECT_EQ(nullptr, fields->dataObject);

    // Slots 3 to 5 of the first table: QueryContextMenu, InvokeCommand and
    // GetCommandString, told apart by what each answers.
    typedef HRESULT(STDMETHODCALLTYPE * QueryContextMenuFn)(void *, HMENU, UINT, UINT, UINT, UINT);
    typedef HRESULT(STDMETHODCALLTYPE * InvokeCommandFn)(void *, CMINVOKECOMMANDINFO *);
    typedef HRESULT(STDMETHODCALLTYPE * GetCommandStringFn)(void *, UINT_PTR, UINT, UINT *, CHAR *,
                                                           UINT);
    void **table = *(void ***)menu;
    HMENU popup = CreatePopupMenu();
    // The result is a success code whose value is the number of menu identifiers used, so 1 and
    // not S_OK.
    EXPECT_EQ(1, ((QueryContextMenuFn)table[3])(menu, popup, 0, 0x500, 0x500, CMF_NORMAL));
    EXPECT_EQ(1, GetMenuItemCount(popup));
    DestroyMenu(popup);
    CMINVOKECOMMANDINFO info = qt::NumericVerb(NULL, 0);
    // Replaces the numeric verb with a string. The handler has no named verbs and answers
    // E_INVALIDARG, which tells slot 4 apart from its neighbours without opening a dialog.
    info.lpVerb = "open";
    EXPECT_EQ(E_INVALIDARG, ((InvokeCommandFn)table[4])(menu, &info));
    char text[64] = "";
    EXPECT_EQ(S_OK, ((GetCommandStringFn)table[5])(menu, 0, GCS_HELPTEXTA, NULL, text, sizeof text));
    EXPECT_STREQ("Find and Delete Dead Link...", text);

    EXPECT_EQ(1u, init->Release());
    EXPECT_EQ(0u, menu->Release());
}

// The menu item and its help text

TEST_F(ServerTest, QueryContextMenuInsertsForTheLowFourFlagBitsItServes)
{
    // The low four bits are judged as one value, not bit by bit: 0, 2 and 4 insert the item, while
    // 1, 3, 6, 8, 9 and 15 do not. VERBSONLY and EXPLORE are each served alone, but together they
    // make 6 and are not. Higher bits play no part: 0x10 | CMF_EXPLORE still counts as 4, and 0x10
    // | CMF_DEFAULTONLY | CMF_NOVERBS as 9.
    struct Case {
        UINT flags;
        bool inserts;
    } cases[] = {
        { CMF_NORMAL, true },
        { CMF_EXPLORE, true },
        { CMF_VERBSONLY, true },
        { 0x10 | CMF_EXPLORE, true },
        { CMF_EXTENDEDVERBS, true },
        { 0x80000000u | CMF_VERBSONLY, true },
        { CMF_DEFAULTONLY, false },
        { CMF_NOVERBS, false },
        { CMF_VERBSONLY | CMF_EXPLORE, false },
        { 3, false },
        { 0x0F, false },
        { 0x10 | CMF_DEFAULTONLY | CMF_NOVERBS, false },
    };
    IContextMenu *menu = server.Create(CLSID_ShellExtension);
    ASSERT_NE(nullptr, menu);
    for (const Case &c : cases) {
        const std::string where = " [flags " + Hr((HRESULT)c.flags) + "]";
        // A new menu for each row, with identifiers 1 and 2 already in it. Inserting at position 1
        // must put the new item between them.
        HMENU popup = CreatePopupMenu();
        AppendMenuA(popup, MF_STRING, 1, "one");
        AppendMenuA(popup, MF_STRING, 2, "two");
        // The last identifier is not looked at, even when it is below the first.
        HRESULT hr = menu->QueryContextMenu(popup, 1, 0x7100, 0x10, c.flags);
        // The answer is 1 even for flags that insert nothing, so it cannot be used to tell whether
        // the menu has grown; the item count below does that.
        EXPECT_EQ(1, hr) << Hr(hr) << where;
        if (c.inserts) {
            ASSERT_EQ(3, GetMenuItemCount(popup)) << where;
            char text[64] = "";
            MENUITEMINFOA item = {};
            item.cbSize = sizeof item;
            item.fMask = MIIM_ID | MIIM_FTYPE | MIIM_STRING;
            item.dwTypeData = text;
            // The text's length goes in as the buffer's capacity. The buffer is of plain
            // characters, so its size in bytes is also its size in characters.
            item.cch = sizeof text;
            ASSERT_TRUE(GetMenuItemInfoA(popup, 1, TRUE, &item)) << where;
            EXPECT_EQ(0x7100u, item.wID) << where;
            EXPECT_EQ((UINT)MFT_STRING, item.fType) << where;
            EXPECT_STREQ("&Quorvane", text) << where;
            // The old second item has moved from position 1 to 2, which shows an insertion and not
            // an overwrite.
            EXPECT_EQ(2u, GetMenuItemID(popup, 2)) << "the item went somewhere else" << where;
        } else {
            EXPECT_EQ(2, GetMenuItemCount(popup)) << where;
        }
        DestroyMenu(popup);
    }
    EXPECT_EQ(0u, menu->Release());
}

TEST_F(ServerTest, QueryContextMenuAtTheStartAndEndOfAMenu)
{
    IContextMenu *menu = server.Create(CLSID_ShellExtension);
    ASSERT_NE(nullptr, menu);
    // In a menu of two items, 0 is before the first and 2 is one past the last, where the
    // insertion becomes an append.
    for (UINT position : { 0u, 2u }) {
        const std::string where = " [position " + std::to_string(position) + "]";
        HMENU popup = CreatePopupMenu();
        AppendMenuA(popup, MF_STRING, 1, "one");
        AppendMenuA(popup, MF_STRING, 2, "two");
        // First and last identifier are equal, a range with room for exactly one item, and the
        // item takes that identifier.
        EXPECT_EQ(1, menu->QueryContextMenu(popup, position, 42, 42, CMF_EXPLORE)) << where;
        EXPECT_EQ(42u, GetMenuItemID(popup, position)) << where;
        char text[64] = "";
        GetMenuStringA(popup, position, text, sizeof text, MF_BYPOSITION);
        EXPECT_STREQ("&Quorvane", text) << where;
        DestroyMenu(popup);
    }
    EXPECT_EQ(0u, menu->Release());
}

// Every kind of string the shell can ask for, in the buffer of the kind's
// width: the help text in ANSI and in wide characters, cut to the buffer's
// size in characters (a buffer of 1 holds the null alone; one of exactly the
// text's length loses its last character), and nothing written for the
// others. The verb kinds answer that the item has no verb; validation
// answers that it exists.
TEST_F(ServerTest, EveryKindOfStringAnswersWhatItWrites)
{
    const std::string help = "Find and Delete Dead Link...";
    // 28 characters without the null. The sizes below are chosen around it: 29 holds the whole
    // text, 28 cuts it to 27 characters, 10 to 9, 1 leaves room for the null only, and 0 for
    // nothing.
    const UINT length = (UINT)help.size();
    struct Kind {
        const char *what;
        UINT kind;
        bool wide;
        HRESULT result;
        bool writes;
    } kinds[] = {
        { "GCS_HELPTEXTA", GCS_HELPTEXTA, false, S_OK, true },
        { "GCS_HELPTEXTW", GCS_HELPTEXTW, true, S_OK, true },
        { "GCS_VERBA", GCS_VERBA, false, E_NOTIMPL, false },
        { "GCS_VERBW", GCS_VERBW, true, E_NOTIMPL, false },
        { "GCS_VALIDATEA", GCS_VALIDATEA, false, S_OK, false },
        { "GCS_VALIDATEW", GCS_VALIDATEW, true, S_OK, false },
        // The verb's icon (GCS_VERBICONW, Windows 7) and a kind no shell sends.
        { "verb icon", 0x14, true, E_NOTIMPL, false },
        { "unknown kind", 0x100, false, E_NOTIMPL, false },
    };
    const UINT sizes[] = { 260, length + 1, length, 10, 1, 0 };
    IContextMenu *menu = server.Create(CLSID_ShellExtension);
    ASSERT_NE(nullptr, menu);
    for (const Kind &k : kinds) {
        for (UINT size : sizes) {
            // The answer does not depend on the command offset: 7, which the handler never handed
            // out, gets the same as 0.
            for (UINT_PTR command : { (UINT_PTR)0, (UINT_PTR)7 }) {
                const std::string where = std::string(" [") + k.what + ", " + std::to_string(size) +
                                          " characters, offset " + std::to_string(command) + "]";
                const size_t unit = k.wide ? sizeof(WCHAR) : 1;
                // Larger than the biggest size offered in wide characters, 260 * 2 = 520 bytes, so
                // a write somewhat past the stated size still lands where the check below sees it.
                unsigned char buffer[600];
                memset(buffer, 0x5A, sizeof buffer);
                EXPECT_EQ(k.result, menu->GetCommandString(command, k.kind, NULL, (CHAR *)buffer, size))
                    << where;
                size_t written = 0;
                if (k.writes && size > 0) {
                    // One place is kept for the null. Size 260 gives the full 28 characters, size
                    // 10 gives 9.
                    const size_t characters = std::min<size_t>(length, size - 1);
                    std::string expected = help.substr(0, characters);
                    std::string got;
                    // Runs one step past the text on purpose, so that the null is collected and
                    // compared too.
                    for (size_t i = 0; i <= characters; i++) {
                        // Wide characters are put together from their two bytes, low byte first,
                        // because the buffer is a byte array.
                        unsigned value = buffer[i * unit];
                        if (k.wide)
                            value |= buffer[i * unit + 1] << 8;
                        // Without this, a wide value such as 0x0146 would be cut to 0x46 and pass
                        // for an F. The question mark, which the help text does not contain, makes
                        // the comparison fail instead.
                        if (value > 0xFF)
                            value = '?';
                        got += (char)value;
                    }
                    EXPECT_EQ(expected + '\0', got) << where;
                    // In bytes: a size of 10 in wide characters allows (9 + 1) * 2 = 20.
                    // Everything from there on must still hold the fill value, and for the kinds
                    // that write nothing the check starts at byte 0.
                    written = (characters + 1) * unit;
                }
                for (size_t i = written; i < sizeof buffer; i++)
                    ASSERT_EQ(0x5A, buffer[i]) << "byte " << i << " was written" << where;
            }
        }
    }
    EXPECT_EQ(0u, menu->Release());
}

// Null out-pointers, a null buffer for the help text and a null invocation
// record are refused, with nothing made, counted, written or opened: the COM
// convention, where the shell never passes them.
TEST_F(ServerTest, NullArgumentsAreRefused)
{
    EXPECT_EQ(E_POINTER, server.getClassObject(CLSID_ShellExtension, IID_IClassFactory, NULL));
    EXPECT_EQ(E_POINTER, server.getClassObject(kOtherClass, IID_IClassFactory, NULL));
    EXPECT_EQ(S_OK, server.canUnloadNow()) << "a refused request left a factory";

    IClassFactory *factory = server.Factory(CLSID_ShellExtension);
    ASSERT_NE(nullptr, factory);
    EXPECT_EQ(E_POINTER, factory->QueryInterface(IID_IClassFactory, NULL));
    EXPECT_EQ(E_POINTER, factory->QueryInterface(IID_IDataObject, NULL));
    EXPECT_EQ(E_POINTER, factory->CreateInstance(NULL, IID_IContextMenu, NULL));
    EXPECT_EQ(E_POINTER, factory->CreateInstance(factory, IID_IUnknown, NULL));
    EXPECT_EQ(1u, RefCount(factory));

    IContextMenu *menu = NULL;
    ASSERT_EQ(S_OK, factory->CreateInstance(NULL, IID_IContextMenu, (void **)&menu));
    EXPECT_EQ(0u, factory->Release());
    EXPECT_EQ(S_FALSE, server.canUnloadNow());
    // The help text asked for with no buffer, of any size.
    for (UINT kind : { (UINT)GCS_HELPTEXTA, (UINT)GCS_HELPTEXTW }) {
        for (UINT size : { 260u, 1u, 0u })
            EXPECT_EQ(E_POINTER, menu->GetCommandString(0, kind, NULL, NULL, size)) << kind << ", " << size;
    }
    IShellExtInit *init = NULL;
    ASSERT_EQ(S_OK, menu->QueryInterface(IID_IShellExtInit, (void **)&init));
    for (IUnknown *through : { (IUnknown *)menu, (IUnknown *)init }) {
        EXPECT_EQ(E_POINTER, through->QueryInterface(IID_IUnknown, NULL));
        EXPECT_EQ(E_POINTER, through->QueryInterface(IID_IShellExtInit, NULL));
        EXPECT_EQ(E_POINTER, through->QueryInterface(IID_IDataObject, NULL));
    }
    EXPECT_EQ(2u, RefCount(menu));

    qt::EventLog log;
    qt::CountingDataObject data(&log, "data");
    qt::TempTree tree("srv");
    data.paths = { tree.root() };
    EXPECT_EQ(S_OK, init->Initialize(NULL, &data, NULL));
    qt::ScanDriver dialogs(IDCANCEL);
    EXPECT_EQ(E_INVALIDARG, menu->InvokeCommand(NULL));
    EXPECT_EQ(0, data.getDataCalls);
    EXPECT_EQ(0, dialogs.dialogsCreated);
    EXPECT_EQ(2u, data.refs);

    EXPECT_EQ(1u, init->Release());
    EXPECT_EQ(0u, menu->Release());
    EXPECT_EQ(1u, data.refs);
}

// The selection

TEST_F(ServerTest, InitializeHoldsOneSelectionAtATime)
{
    qt::EventLog log;
    qt::CountingDataObject first(&log, "first"), second(&log, "second");
    IContextMenu *menu = server.Create(CLSID_ShellExtension);
    ASSERT_NE(nullptr, menu);
    IShellExtInit *init = NULL;
    ASSERT_EQ(S_OK, menu->QueryInterface(IID_IShellExtInit, (void **)&init));
    // Leaves the object owned through the second interface alone, so the Release further down is
    // the last one and must answer 0. The first pointer is not to be used after this.
    menu->Release();

    EXPECT_EQ(S_OK, init->Initialize(NULL, &first, NULL));
    EXPECT_EQ(2u, first.refs);
    // Drops what the first Initialize recorded, so the comparison below sees only the exchange of
    // one selection for the next.
    log.clear();
    EXPECT_EQ(S_OK, init->Initialize(NULL, &second, NULL));
    EXPECT_EQ(1u, first.refs) << "the first selection was not let go";
    EXPECT_EQ(2u, second.refs);
    EXPECT_EQ((qt::EventLog{ "first-", "second+" }), log) << "released after taking the next";

    // The same object again: let go, then taken again; never dropped to 0.
    EXPECT_EQ(S_OK, init->Initialize(NULL, &second, NULL));
    // Goes from 2 to 1 and back to 2. The test's own reference is what carries the object through
    // the moment in between, because the old selection is released before the new one is taken.
    EXPECT_EQ(2u, second.refs);

    log.clear();
    // The object's destruction gives the selection back, and the log shows it happens exactly
    // once.
    EXPECT_EQ(0u, init->Release());
    EXPECT_EQ(1u, second.refs) << "the last Release kept the selection";
    EXPECT_EQ((qt::EventLog{ "second-" }), log);
    EXPECT_EQ(1u, first.refs);
}

TEST_F(ServerTest, InitializeWithNoDataObjectDropsTheSelection)
{
    qt::EventLog log;
    qt::CountingDataObject data(&log, "data");
    IContextMenu *menu = server.Create(CLSID_ShellExtension);
    ASSERT_NE(nullptr, menu);
    IShellExtInit *init = NULL;
    ASSERT_EQ(S_OK, menu->QueryInterface(IID_IShellExtInit, (void **)&init));

    EXPECT_EQ(S_OK, init->Initialize(NULL, &data, NULL));
    EXPECT_EQ(S_OK, init->Initialize(NULL, NULL, NULL));
    // From 2 back to the test's own reference: a null data object is accepted with S_OK and simply
    // clears the selection.
    EXPECT_EQ(1u, data.refs);
    // What an invocation then does is a row of InvocationsThatOpenNothing.

    init->Release();
    EXPECT_EQ(0u, menu->Release());
    EXPECT_EQ(1u, data.refs);
}

// Invocations that never open the dialog: no selection held, a verb given
// as a string, a selection whose GetData fails. Each row runs on an object
// of its own.

enum class Held {
    Nothing,      // never initialised
    Dropped,      // initialised, then initialised with no data object
    Selection,    // a selection, taken after another one
};

// One invocation and what must be left after it. An object with no selection answers E_FAIL, and
// so does one whose GetData fails, whichever error GetData gave: DV_E_TYMED comes out as E_FAIL
// too.
struct NothingOpens {
    const char *what;
    Held held;
    const char *verb;      // null: the numeric verb `offset`
    UINT offset;
    bool owner;            // invoked with the host's window, else with none
    HRESULT getDataFails;  // what the selection's GetData returns (S_OK: a drop)
    HRESULT result;
    int getDataCalls;      // on the selection held last; the earlier one is never asked
};

// The string-verb rows hold a selection that would work, so E_INVALIDARG with no GetData call
// shows that the verb is judged before the selection is read. The empty string is refused like the
// others: it is still a pointer, not a number.
const NothingOpens kNothingOpens[] = {
    { "fresh object, offset 0", Held::Nothing, nullptr, 0, true, S_OK, E_FAIL, 0 },
    { "fresh object, offset 1", Held::Nothing, nullptr, 1, true, S_OK, E_FAIL, 0 },
    { "selection dropped, no owner", Held::Dropped, nullptr, 0, false, S_OK, E_FAIL, 0 },
    { "string verb \"open\"", Held::Selection, "open", 0, true, S_OK, E_INVALIDARG, 0 },
    { "string verb \"Quorvane\"", Held::Selection, "Quorvane", 0, true, S_OK, E_INVALIDARG, 0 },
    { "string verb \"\"", Held::Selection, "", 0, true, S_OK, E_INVALIDARG, 0 },
    { "GetData fails with DV_E_FORMATETC", Held::Selection, nullptr, 0, true, DV_E_FORMATETC, E_FAIL, 1 },
    { "GetData fails with DV_E_TYMED", Held::Selection, nullptr, 0, true, DV_E_TYMED, E_FAIL, 1 },
    { "GetData fails with E_OUTOFMEMORY", Held::Selection, nullptr, 0, true, E_OUTOFMEMORY, E_FAIL, 1 },
    { "GetData fails with E_UNEXPECTED", Held::Selection, nullptr, 0, true, E_UNEXPECTED, E_FAIL, 1 },
    { "GetData fails with E_FAIL", Held::Selection, nullptr, 0, true, E_FAIL, E_FAIL, 1 },
};

TEST_F(ServerTest, InvocationsThatOpenNothing)
{
    qt::TempTree tree("srv");
    qt::StatusWindow host;
    for (const NothingOpens &c : kNothingOpens) {
        const std::string where = std::string(" [") + c.what + "]";
        qt::EventLog log;
        // The first of these is replaced before the invocation, so a GetData call on it would mean
        // that the object had kept the wrong selection.
        qt::CountingDataObject unused(&log, "unused"), data(&log, "data");
        data.paths = { tree.root() };
        data.failure = c.getDataFails;
        qt::ScanDriver dialogs(IDCANCEL);
        IContextMenu *menu = server.Create(CLSID_ShellExtension);
        ASSERT_NE(nullptr, menu) << where;
        IShellExtInit *init = NULL;
        ASSERT_EQ(S_OK, menu->QueryInterface(IID_IShellExtInit, (void **)&init)) << where;
        if (c.held == Held::Dropped) {
            ASSERT_EQ(S_OK, init->Initialize(NULL, &data, NULL)) << where;
            ASSERT_EQ(S_OK, init->Initialize(NULL, NULL, NULL)) << where;
        } else if (c.held == Held::Selection) {
            ASSERT_EQ(S_OK, init->Initialize(NULL, &unused, NULL)) << where;
            ASSERT_EQ(S_OK, init->Initialize(NULL, &data, NULL)) << where;
        }
        // The test's own reference, plus the object's when it holds a selection. In the dropped
        // case the second Initialize has already given that one back.
        const ULONG heldRefs = c.held == Held::Selection ? 2u : 1u;

        CMINVOKECOMMANDINFO info = qt::NumericVerb(c.owner ? host.hwnd() : NULL, c.offset);
        // Numbers and strings share the lpVerb field, a number being a value whose high part is
        // zero. Storing a string pointer here therefore turns the request into a named verb and
        // the offset is lost.
        if (c.verb != nullptr)
            info.lpVerb = c.verb;
        EXPECT_EQ(c.result, menu->InvokeCommand(&info)) << where;

        EXPECT_EQ(0, unused.getDataCalls) << where;
        ASSERT_EQ(c.getDataCalls, data.getDataCalls) << where;
        // The recorded format means something only after a call. It must ask for the file list in
        // the usual shell form: CF_HDROP as content, no target device, index -1 for all of it,
        // delivered in global memory.
        if (c.getDataCalls > 0) {
            EXPECT_EQ(CF_HDROP, data.lastFormat.cfFormat) << where;
            EXPECT_EQ(nullptr, data.lastFormat.ptd) << where;
            EXPECT_EQ((DWORD)DVASPECT_CONTENT, data.lastFormat.dwAspect) << where;
            EXPECT_EQ(-1, data.lastFormat.lindex) << where;
            EXPECT_EQ((DWORD)TYMED_HGLOBAL, data.lastFormat.tymed) << where;
        }
        EXPECT_EQ(0, dialogs.dialogsCreated) << where;
        // An invocation, even a failed one, leaves the selection in place. It goes back only with
        // the object's last Release, checked below.
        EXPECT_EQ(heldRefs, data.refs) << "the invocation let go of the selection" << where;

        init->Release();
        EXPECT_EQ(0u, menu->Release()) << where;
        EXPECT_EQ(1u, data.refs) << where;
        EXPECT_EQ(1u, unused.refs) << where;
    }
}

// Threads

struct LoopArgs {
    // A pointer, so that the same loop can run against the loaded DLL and against the code linked
    // into this program.
    qt::BuiltServer::GetClassObjectFn getClassObject;
    // Holds both threads back until both exist.
    HANDLE go;
    int rounds;
    // Each thread writes only to its own record, and the starting thread reads it after the wait,
    // so no lock is needed.
    int failures;
};

// Makes and releases a factory and an extension object in each round, leaving the module's count
// as it found it: up by two, down by two. Failures are tallied here and judged later by the thread
// that started the loop.
DWORD WINAPI CreateAndReleaseLoop(void *parameter)
{
    LoopArgs *args = (LoopArgs *)parameter;
    // Without this the first thread could be well into its rounds, or done, before the second
    // started, and the two would hardly overlap.
    WaitForSingleObject(args->go, INFINITE);
    for (int i = 0; i < args->rounds; i++) {
        IClassFactory *factory = NULL;
        if (FAILED(args->getClassObject(CLSID_ShellExtension, IID_IClassFactory, (void **)&factory))) {
            args->failures++;
            // No factory was made, so there is nothing to release in this round.
            continue;
        }
        IContextMenu *menu = NULL;
        if (SUCCEEDED(factory->CreateInstance(NULL, IID_IContextMenu, (void **)&menu))) {
            IShellExtInit *init = NULL;
            if (SUCCEEDED(menu->QueryInterface(IID_IShellExtInit, (void **)&init)))
                init->Release();
            else
                args->failures++;
            menu->Release();
        } else {
            args->failures++;
        }
        factory->Release();
    }
    return 0;
}

// Objects made and released on two threads at once, with one more held by
// this thread throughout: the module's count must come out exactly right,
// neither losing that one nor keeping a phantom.
void RunOnTwoThreads(qt::BuiltServer::GetClassObjectFn getClassObject,
                     qt::BuiltServer::CanUnloadNowFn canUnloadNow)
{
    IClassFactory *held = NULL;
    // ASSERT returns from this helper only, not from the test that called it, and requires a
    // function returning void.
    ASSERT_EQ(S_OK, getClassObject(CLSID_ShellExtension, IID_IClassFactory, (void **)&held));

    // Manual-reset, so that one SetEvent lets both threads through; an auto-reset event would
    // release just one and leave the other waiting.
    HANDLE go = CreateEventA(NULL, TRUE, FALSE, NULL);
    // Each round changes the module's count four times, which makes 600,000 changes per thread. A
    // count that is not updated atomically would very likely lose some of them.
    LoopArgs args[2] = { { getClassObject, go, 150000, 0 }, { getClassObject, go, 150000, 0 } };
    HANDLE threads[2];
    for (int i = 0; i < 2; i++)
        threads[i] = CreateThread(NULL, 0, CreateAndReleaseLoop, &args[i], 0, NULL);
    SetEvent(go);
    // Waits for both threads, for at most 240,000 ms, or four minutes, so that a hang becomes a
    // failure and not an endless run.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, threads, TRUE, 240000));
    for (HANDLE thread : threads)
        CloseHandle(thread);
    CloseHandle(go);

    EXPECT_EQ(0, args[0].failures);
    EXPECT_EQ(0, args[1].failures);
    // The two checks catch opposite errors: lost increments bring the count to 0 too early and
    // show here, lost decrements leave it above 0 and show after the last Release.
    EXPECT_EQ(S_FALSE, canUnloadNow()) << "the held factory is no longer counted";
    EXPECT_EQ(0u, held->Release());
    EXPECT_EQ(S_OK, canUnloadNow()) << "objects of the two threads are still counted";
}

TEST_F(ServerTest, ObjectsOnTwoThreadsAreCountedExactly)
{
    RunOnTwoThreads(server.getClassObject, server.canUnloadNow);
}

// The shell unloads the DLL between scans (DllCanUnloadNow, then
// FreeLibrary), and a long session loads it again at every right-click. The
// module's TLS slot must go back at each unload: kept, each load would take
// one more of the process's 1,088, until every scan refused to open and
// other modules in the process could get none either.
TEST(ServerUnload, EveryUnloadGivesItsSlotBack)
{
    // More than twice the 1,088 slots, so losing one at each load would exhaust them before the
    // loop is half done. The test does without the ServerTest fixture because a server loaded
    // alongside would keep the DLL mapped, and no FreeLibrary in the loop would then really unload
    // it.
    const int kLoads = 2500;
    const std::string path = qt::BuiltDllPath();
    for (int i = 0; i < kLoads; i++) {
        HMODULE module = LoadLibraryA(path.c_str());
        ASSERT_NE(nullptr, module) << "load " << i << ": " << GetLastError();
        ASSERT_TRUE(FreeLibrary(module)) << "load " << i;
        // Confirms that the DLL is gone. If it stayed, the next LoadLibraryA would merely raise
        // its load count, and neither its start nor its clean-up would run again.
        ASSERT_EQ(nullptr, GetModuleHandleA(path.c_str())) << "load " << i << " stayed loaded";
    }
    // Slots are still to be had in this process...
    DWORD slot = TlsAlloc();
    EXPECT_NE(TLS_OUT_OF_INDEXES, slot) << "the unloads left the process no TLS slot";
    if (slot != TLS_OUT_OF_INDEXES)
        TlsFree(slot);

    // ... and the DLL, loaded once more, opens its scan.
    qt::BuiltServer server;
    ASSERT_TRUE(server.ok());
    IContextMenu *menu = server.Create(CLSID_ShellExtension);
    ASSERT_NE(nullptr, menu);
    IShellExtInit *init = NULL;
    ASSERT_EQ(S_OK, menu->QueryInterface(IID_IShellExtInit, (void **)&init));
    qt::EventLog log;
    qt::CountingDataObject data(&log, "data");
    qt::TempTree tree("srv");
    const std::string file = tree.File("a.txt");
    data.paths = { tree.root() };
    EXPECT_EQ(S_OK, init->Initialize(NULL, &data, NULL));
    // The selection belongs to the object, not to this interface pointer, so it is still there for
    // the invocation below.
    init->Release();
    qt::StatusWindow host;
    qt::ScanDriver driver(IDOK);
    CMINVOKECOMMANDINFO info = qt::NumericVerb(host.hwnd(), 0);
    EXPECT_EQ(S_OK, menu->InvokeCommand(&info));
    EXPECT_FALSE(driver.timedOut());
    // Fatal, because the checks below look at the last dialog and need one to exist.
    ASSERT_EQ(1u, driver.dialogs.size());
    // A scan that cannot be made ends its dialog as it opens, untitled.
    EXPECT_EQ("Quorvane  1.2.14", driver.last().title) << "the scan refused to open after " << kLoads << " unloads";
    // The scan really ran: the list shown holds exactly the one file made in the tree.
    EXPECT_EQ(std::vector<std::string>{ file }, driver.last().shown);
    EXPECT_EQ(0u, menu->Release());
    EXPECT_EQ(S_OK, server.canUnloadNow());
}

// The same code linked into this program, where the count itself can be read.
TEST(ServerCount, ObjectCountFollowsEveryObjectExactly)
{
    // The checks below compare with absolute numbers, so the count must start at 0. This variable
    // is the program's own copy; the loaded DLL has another, and the objects of the ServerTest
    // cases do not appear here.
    LONG before = g_objectCount;
    ASSERT_EQ(0, before);

    IClassFactory *factory = NULL;
    ASSERT_EQ(S_OK, DllGetClassObject(CLSID_ShellExtension, IID_IClassFactory, (void **)&factory));
    EXPECT_EQ(1, g_objectCount);
    void *out = NULL;
    EXPECT_EQ(E_NOINTERFACE, DllGetClassObject(CLSID_ShellExtension, IID_IContextMenu, &out));
    // Whatever the refused request made was taken off again, leaving only the first factory.
    EXPECT_EQ(1, g_objectCount);

    IContextMenu *menu = NULL;
    ASSERT_EQ(S_OK, factory->CreateInstance(NULL, IID_IContextMenu, (void **)&menu));
    EXPECT_EQ(2, g_objectCount);
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(NULL, IID_IClassFactory, &out));
    // Here the extension object serves as the outer one. Neither refusal may change the count,
    // which stays at 2 for the factory and the object.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(menu, IID_IUnknown, &out));
    EXPECT_EQ(2, g_objectCount);
    EXPECT_EQ(E_NOTIMPL, factory->LockServer(TRUE));
    EXPECT_EQ(2, g_objectCount);

    EXPECT_EQ(S_FALSE, DllCanUnloadNow());
    // The factory goes first and takes off exactly one, which shows that the object is counted in
    // its own right.
    factory->Release();
    EXPECT_EQ(1, g_objectCount);
    menu->Release();
    EXPECT_EQ(0, g_objectCount);
    EXPECT_EQ(S_OK, DllCanUnloadNow());

    // The same race as against the DLL, but here the number itself can be read afterwards, and it
    // must be 0, not merely enough for DllCanUnloadNow to agree.
    RunOnTwoThreads(DllGetClassObject, DllCanUnloadNow);
    EXPECT_EQ(0, g_objectCount);
}

} // namespace
