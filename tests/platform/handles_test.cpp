/*
 * Exercises the handle table directly: objects are inserted with an access mask, looked up with
 * and without a kind, and removed. A bare object class that carries nothing but a kind takes the
 * place of real files and events, so the results depend on the table alone.
 */
#include "platform/src/core/handles.h"

#include <gtest/gtest.h>

namespace {

class Plain : public winsim::Object {
  public:
    explicit Plain(winsim::Kind k) : Object(k) {}
};

TEST(Handles, LookupChecksKindAndClosedHandles) {
    auto obj = std::make_shared<Plain>(winsim::Kind::File);
    HANDLE h = winsim::insert_handle(obj, GENERIC_READ);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(winsim::lookup_handle(h).access, GENERIC_READ);
    EXPECT_EQ(winsim::lookup_as<Plain>(h, winsim::Kind::File), obj);

    // The error is cleared first, so the code read afterwards must come from this lookup. A wrong
    // kind is reported like a handle that does not exist.
    SetLastError(0);
    EXPECT_EQ(winsim::lookup_as<Plain>(h, winsim::Kind::Event), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    EXPECT_TRUE(winsim::remove_handle(h));
    SetLastError(0);
    EXPECT_FALSE(winsim::remove_handle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(winsim::lookup_handle(h).obj, nullptr);
}

TEST(Handles, GarbageHandlesAreRejected) {
    for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE,
                     reinterpret_cast<HANDLE>(uintptr_t{3}),
                     reinterpret_cast<HANDLE>(uintptr_t{0x7ffffff0})}) {
        SetLastError(0);
        EXPECT_EQ(winsim::lookup_handle(h).obj, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

TEST(Handles, ObjectOutlivesItsHandleWhileReferenced) {
    auto obj = std::make_shared<Plain>(winsim::Kind::Event);
    std::weak_ptr<Plain> weak = obj;
    // The pointer is moved in, which leaves the test no strong reference of its own. The weak one
    // then shows when the object dies.
    HANDLE h = winsim::insert_handle(std::move(obj), 0);
    auto held = winsim::lookup_as<Plain>(h, winsim::Kind::Event);
    EXPECT_TRUE(winsim::remove_handle(h));
    EXPECT_FALSE(weak.expired());
    held.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(Handles, TheProcessCountsTheHandlesItHoldsOpen) {
    DWORD before = 0, during = 0, after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    HANDLE a = winsim::insert_handle(std::make_shared<Plain>(winsim::Kind::Event), 0);
    HANDLE b = winsim::insert_handle(std::make_shared<Plain>(winsim::Kind::File), 0);
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &during));
    // Compared with the count taken before, since the process may already hold other handles.
    EXPECT_EQ(during, before + 2);
    EXPECT_TRUE(winsim::remove_handle(a));
    EXPECT_TRUE(winsim::remove_handle(b));
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
    EXPECT_EQ(after, before);

    SetLastError(0);
    // A bad process handle gives ERROR_INVALID_PARAMETER here, not the ERROR_INVALID_HANDLE that
    // the table's own lookups set.
    EXPECT_FALSE(GetProcessHandleCount(reinterpret_cast<HANDLE>(uintptr_t{8}), &after));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

} // namespace
