/*
 * Tests when KLOwnedPtr deletes its object, and that KLScopedLock leaves its section during
 * exception unwinding. Counted and Derived record destructor calls in static counters, which the
 * fixture clears before each test. The flags given with a pointer decide whether it is deleted at
 * all and whether as an array.
 */
#include <gtest/gtest.h>

#include "KLOwnedPtr.h"

namespace {

struct Counted {
    static int destroyed;
    static bool holderWasEmpty;
    // Set to the holder of this object, it lets the destructor see whether the holder was emptied
    // before the delete, so that code run by the destructor cannot reach a dying object through
    // it.
    KLOwnedPtr<Counted>* watch = nullptr;
    virtual ~Counted() {
        ++destroyed;
        if (watch) holderWasEmpty = watch->pointer == nullptr;
    }
};
int Counted::destroyed = 0;
bool Counted::holderWasEmpty = false;

struct Derived : Counted {
    static int derivedDestroyed;
    ~Derived() override { ++derivedDestroyed; }
};
int Derived::derivedDestroyed = 0;

class KLOwnedPtrTest : public ::testing::Test {
protected:
    void SetUp() override {
        Counted::destroyed = 0;
        Derived::derivedDestroyed = 0;
        Counted::holderWasEmpty = false;
    }
};

TEST_F(KLOwnedPtrTest, ResetDeletesOnceThroughVirtualDestructor) {
    KLOwnedPtr<Counted> p;
    p.Reset();  // empty: nothing
    p.Attach(new Derived);
    EXPECT_EQ(p.ownership, KLOwned);
    p->watch = &p;
    p.Reset();
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_EQ(Derived::derivedDestroyed, 1);
    EXPECT_TRUE(Counted::holderWasEmpty);
    p.Reset();
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_EQ(p.ownership, KLOwned);  // the word is left as it was
}

TEST_F(KLOwnedPtrTest, BorrowedObjectOutlivesTheHolder) {
    Counted object;
    {
        // Flags of 0 mean borrowed. p covers Reset and q the destructor; deleting the stack object
        // in either would be undefined.
        KLOwnedPtr<Counted> p(&object, 0);
        p.Reset();
        EXPECT_EQ(p.pointer, nullptr);
        KLOwnedPtr<Counted> q(&object, 0);
    }
    EXPECT_EQ(Counted::destroyed, 0);
}

TEST_F(KLOwnedPtrTest, AttachReleasesThePrevious) {
    KLOwnedPtr<Counted> p;
    p.Attach(new Counted);
    p.Attach(new Counted);
    EXPECT_EQ(Counted::destroyed, 1);
    {
        KLOwnedPtr<Counted> scoped;
        scoped.Attach(new Counted);
    }
    EXPECT_EQ(Counted::destroyed, 2);
}

TEST_F(KLOwnedPtrTest, ArraysAreDeletedAsArrays) {
    {
        KLOwnedPtr<Counted> p(new Counted[3], KLOwned | KLOwnedArray);
    }
    EXPECT_EQ(Counted::destroyed, 3);
    {
        // An array of length zero is still a non-null allocation that needs delete[], but it runs
        // no destructor.
        KLOwnedPtr<Counted> none(new Counted[0], KLOwned | KLOwnedArray);
    }
    EXPECT_EQ(Counted::destroyed, 3);
    KLOwnedPtr<wchar_t> text(new wchar_t[16], KLOwned | KLOwnedArray);
    text.Reset();
    EXPECT_EQ(text.pointer, nullptr);
    KLOwnedPtr<char> one(new char('x'), KLOwned);
}

TEST_F(KLOwnedPtrTest, ExceptionUnwindingReleases) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    try {
        KLScopedLock lock(&cs);
        KLScopedLock none(nullptr);  // allowed: neither entered nor left
        KLOwnedPtr<Counted> p;
        p.Attach(new Counted);
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(Counted::destroyed, 1);
    // The section was left: another thread can enter it.
    HANDLE t = CreateThread(
        nullptr, 0,
        [](void* arg) -> DWORD { return TryEnterCriticalSection(static_cast<CRITICAL_SECTION*>(arg)) ? 1 : 0; },
        &cs, 0, nullptr);
    // A thread may enter a section again that it already holds, so only an attempt from a second
    // thread proves anything.
    WaitForSingleObject(t, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    EXPECT_EQ(code, 1u);
    DeleteCriticalSection(&cs);
}

}  // namespace
