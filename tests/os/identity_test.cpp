/*
 * Checks the machine's identity with an override set and after its removal, and looks up the
 * current user in the password database by UID and by name.
 */
#include "os/identity.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace os {
namespace {

TEST(IdentityTest, OverrideReplacesFactsAndPrimaryMacSkipsZeroAddresses) {
    set_identity_override({.machine_uuid = "UUID-1",
                           .host_name = "host-a",
                           .mac_addresses = std::vector<MacAddress>{{0, 0, 0, 0, 0, 0},
                                                                    {2, 0x42, 0xac, 0x11, 0, 2}}});
    EXPECT_EQ(machine_uuid(), "UUID-1");
    EXPECT_EQ(host_name(), "host-a");
    ASSERT_TRUE(primary_mac_address());
    // 0x42 is the second byte of the second address; the all-zero one before it would give 0.
    EXPECT_EQ((*primary_mac_address())[1], 0x42);
    // The override outlasts the calls that read it, so it is removed before the system's own host
    // name is checked.
    reset_identity_override();
    EXPECT_FALSE(host_name().empty());
}

TEST(IdentityTest, PasswordDatabaseFindsTheCurrentUser) {
    auto me = user_by_uid(getuid());
    ASSERT_TRUE(me);
    auto again = user_by_name(me->name);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->uid, getuid());
    EXPECT_FALSE(user_by_name("no-such-user-lumavane"));
    EXPECT_EQ(current_user_name(), user_by_uid(geteuid())->name);
}

}  // namespace
}  // namespace os
