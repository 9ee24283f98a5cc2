// CPace over ristretto255 against the CFRG draft's CPACE-RISTR255-SHA512 test vectors, and the
// key confirmation built on it.
#include "secure/cpace.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hex.h"

namespace rd::secure::cpace {
namespace {

using test::hex;
using test::unhex;

// The draft's inputs for ristretto255.
const Bytes PRS = unhex("50617373776f7264");  // b"Password"
const Bytes CI = unhex("0b415f696e69746961746f720b425f726573706f6e646572");
const Bytes SID = unhex("7e4b4791d6a8ef019b936c79fb7f2c57");
const Bytes ADA = unhex("414461");  // b"ADa"
const Bytes ADB = unhex("414462");  // b"ADb"

template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
    const Bytes b = unhex(h);
    std::array<std::uint8_t, N> a{};
    EXPECT_EQ(b.size(), N);
    std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
    return a;
}

const Scalar YA = arr<32>("da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08");
const Scalar YB = arr<32>("d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d");
const std::string G = "222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56";
const std::string YA_PUB = "d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157";
const std::string YB_PUB = "3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258";
const std::string K = "80b69a8a76457ab6a4d7f887a4bf6b55a2f80ac19c333f917a05fc9887c8b40f";
const std::string ISK_IR =
    "b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dcae7b35cd2b38950a39dfd5d4a79164614c"
    "2984f7daa460b588c1e80c3fa2068af7900447";

std::string opt_hex(const std::optional<Point>& p) { return p ? hex(*p) : "none"; }

struct Vector {
    const char* name;
    std::function<std::string()> got;
    std::string want;
};

class DraftVectors : public testing::TestWithParam<Vector> {};

TEST_P(DraftVectors, MatchesTheDraft) { EXPECT_EQ(GetParam().got(), hex(unhex(GetParam().want))); }

INSTANTIATE_TEST_SUITE_P(
    Ristretto255Sha512, DraftVectors,
    testing::Values(
        Vector{"generator_string",
               [] { return hex(generator_string(dsi(), PRS, CI, SID, SHA512_BLOCK)); },
               "11435061636552697374726574746f3235350850617373776f726464"
               "00000000000000000000000000000000000000000000000000000000"
               "00000000000000000000000000000000000000000000000000000000"
               "00000000000000000000000000000000000000000000000000000000"
               "00000000000000000000000000000000180b415f696e69746961746f"
               "720b425f726573706f6e646572107e4b4791d6a8ef019b936c79fb7f2c57"},
        Vector{"generator", [] { return hex(calculate_generator(PRS, CI, SID)); }, G},
        Vector{"message_from_a",
               [] { return opt_hex(scalar_mult(YA, calculate_generator(PRS, CI, SID))); }, YA_PUB},
        Vector{"message_from_b",
               [] { return opt_hex(scalar_mult(YB, calculate_generator(PRS, CI, SID))); }, YB_PUB},
        Vector{"k_at_a", [] { return opt_hex(scalar_mult_vfy(YA, unhex(YB_PUB))); }, K},
        Vector{"k_at_b", [] { return opt_hex(scalar_mult_vfy(YB, unhex(YA_PUB))); }, K},
        Vector{
            "transcript_ir",
            [] { return hex(transcript_ir(unhex(YA_PUB), ADA, unhex(YB_PUB), ADB)); },
            "20d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b915703414461203ea7e0b1"
            "9560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f725803414462"},
        Vector{"isk_initiator_responder",
               [] {
                   return hex(derive_isk(SID, arr<32>(K),
                                         transcript_ir(unhex(YA_PUB), ADA, unhex(YB_PUB), ADB)));
               },
               ISK_IR},
        Vector{"transcript_oc",
               [] { return hex(transcript_oc(unhex(YA_PUB), ADA, unhex(YB_PUB), ADB)); },
               "6f6320d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b915703414461203e"
               "a7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f725803414462"},
        Vector{"isk_parallel",
               [] {
                   return hex(derive_isk(SID, arr<32>(K),
                                         transcript_oc(unhex(YB_PUB), ADB, unhex(YA_PUB), ADA)));
               },
               "544199d71f62f8d9a1fee55727e24fe4a45844593c2b6013c4fa3969d0e5debb2244675c0b43397cbb"
               "68d342b01fc0f98fc961469a25134de9f0f813c1a57476"},
        Vector{
            "sid_output_ir",
            [] { return hex(sid_output(transcript_ir(unhex(YA_PUB), ADA, unhex(YB_PUB), ADB))); },
            "bb1c449b35f0ea79a65c209f329a693d475e0ce2387bed9fe4b78f60b2a27c219813fb2cfe175ef40d"
            "2222d9261e66da7d78f7c55a303b1b8611dcdfab880c47"},
        Vector{"scalar_mult_vfy_valid",
               [] {
                   return opt_hex(scalar_mult_vfy(
                       arr<32>("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05"),
                       unhex("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c")));
               },
               "7c13645fe790a468f62c39beb7388e541d8405d1ade69d1778c5fe3e7f6b600e"},
        // Both parties of a run with the draft's scalars reach the draft's ISK, each ordering
        // the transcript by its role.
        Vector{"isk_at_initiator",
               [] {
                   auto a = CpaceParty::start_with(Role::Initiator, PRS, CI, SID, ADA, YA);
                   return a ? hex(*a->finish(unhex(YB_PUB), ADB)) : a.error().message;
               },
               ISK_IR},
        Vector{"isk_at_responder",
               [] {
                   auto b = CpaceParty::start_with(Role::Responder, PRS, CI, SID, ADB, YB);
                   return b ? hex(*b->finish(unhex(YA_PUB), ADA)) : b.error().message;
               },
               ISK_IR}),
    [](const auto& info) { return std::string(info.param.name); });

// Shares that must abort the exchange: the draft's invalid encoding and the identity, a
// share of the wrong length, and a non-canonical encoding (the field prime plus one).
TEST(CpaceAbort, InvalidSharesGiveNoKey) {
    const Scalar s = arr<32>("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05");
    const struct {
        const char* name;
        Bytes share;
    } cases[] = {
        {"draft_invalid_encoding",
         unhex("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c")},
        {"identity", Bytes(32, 0)},
        {"short", Bytes(31, 1)},
        {"long", unhex(YA_PUB + "00")},
        {"non_canonical",
         unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
    };
    auto party = CpaceParty::start(Role::Initiator, PRS, CI, SID, ADA);
    ASSERT_TRUE(party);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(scalar_mult_vfy(s, c.share).has_value());
        auto isk = party->finish(c.share, ADB);
        ASSERT_FALSE(isk);
        EXPECT_EQ(isk.error().kind, ErrorKind::InvalidData);
    }
}

// LEB128 lengths beyond the one-byte range, which the short vectors above never reach.
TEST(CpaceStrings, PrependLenUsesLeb128) {
    const struct {
        std::size_t len;
        std::string prefix;
    } cases[] = {{0, "00"},     {1, "01"},     {127, "7f"},
                 {128, "8001"}, {300, "ac02"}, {16384, "808001"}};
    for (const auto& c : cases) {
        Bytes out;
        append_prepend_len(out, Bytes(c.len, 0xaa));
        ASSERT_EQ(out.size(), c.prefix.size() / 2 + c.len);
        EXPECT_EQ(hex(ByteView(out).first(c.prefix.size() / 2)), c.prefix) << c.len;
    }
}

// Key confirmation: each side accepts the other's tag only when both ran on the same password
// and saw the same messages; a side's own tag reflected back to it is refused.
TEST(CpaceConfirmation, TagsProveTheSameKey) {
    struct Run {
        Bytes prs_b, ada_at_b;
        bool b_accepts_a, a_accepts_b;
    };
    const struct {
        const char* name;
        Run run;
    } cases[] = {
        {"same_password", {PRS, ADA, true, true}},
        {"wrong_password", {unhex("50617373776f7265"), ADA, false, false}},
        {"associated_data_altered_on_the_way", {PRS, unhex("414460"), false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = CpaceParty::start(Role::Initiator, PRS, CI, SID, ADA);
        auto b = CpaceParty::start(Role::Responder, c.run.prs_b, CI, SID, ADB);
        ASSERT_TRUE(a && b);
        auto isk_a = a->finish(b->share(), ADB);
        auto isk_b = b->finish(a->share(), c.run.ada_at_b);
        ASSERT_TRUE(isk_a && isk_b);
        EXPECT_EQ(*isk_a == *isk_b, c.run.b_accepts_a);
        const Tag ta = a->own_tag(*isk_a), tb = b->own_tag(*isk_b);
        EXPECT_EQ(b->peer_tag_ok(*isk_b, a->share(), c.run.ada_at_b, ta), c.run.b_accepts_a);
        EXPECT_EQ(a->peer_tag_ok(*isk_a, b->share(), ADB, tb), c.run.a_accepts_b);
        EXPECT_FALSE(a->peer_tag_ok(*isk_a, b->share(), ADB, ta)) << "reflected tag accepted";
    }
}

// Fresh scalars: two runs on the same inputs never send the same share.
TEST(CpaceConfirmation, SharesAreFreshEachRun) {
    auto a1 = CpaceParty::start(Role::Initiator, PRS, CI, SID, ADA);
    auto a2 = CpaceParty::start(Role::Initiator, PRS, CI, SID, ADA);
    ASSERT_TRUE(a1 && a2);
    EXPECT_NE(a1->share(), a2->share());
}

}  // namespace
}  // namespace rd::secure::cpace
