// The relay-mode derivations from the password and the device ID.
#include "secure/relay_secrets.h"

#include <gtest/gtest.h>

#include "hex.h"

namespace rd::secure {
namespace {

// One Argon2id per call: the cases share their results.
TEST(RelaySecrets, DerivedOncePerPasswordAndIdAndKeptApart) {
    auto base = derive_relay_secrets("hunter2", "123456789");
    auto again = derive_relay_secrets("hunter2", "123456789");
    auto other_pw = derive_relay_secrets("hunter3", "123456789");
    auto other_id = derive_relay_secrets("hunter2", "123456780");
    ASSERT_TRUE(base && again && other_pw && other_id);

    // Fixed across builds and platforms: host and viewer must reach the same verifier.
    EXPECT_EQ(base->verifier, "7c18cf762f499fb353c2f130f3917640f13ea93578f0e42c78f235183040394f");
    EXPECT_EQ(base->verifier, again->verifier);
    EXPECT_EQ(base->pake, again->pake);
    EXPECT_EQ(base->verifier.size(), 64u);
    EXPECT_EQ(base->pake.size(), 64u);
    for (const auto* o : {&*other_pw, &*other_id}) {
        EXPECT_NE(o->verifier, base->verifier);
        EXPECT_NE(o->pake, base->pake);
    }
    // What the relay sees says nothing of the PAKE password.
    EXPECT_EQ(base->verifier.find(test::hex(ByteView(base->pake).first(8))), std::string::npos);
    EXPECT_EQ(base->verifier.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace rd::secure
