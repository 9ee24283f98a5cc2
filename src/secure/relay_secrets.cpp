#include "secure/relay_secrets.h"

#include <sodium.h>

#include <array>

namespace rd::secure {
namespace {

std::array<std::uint8_t, 64> labelled_hash(std::string_view label, ByteView a, ByteView b) {
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, as_bytes(label).data(), label.size());
    // Lengths in front keep the parts apart (an ID cannot pose as part of the label).
    for (ByteView part : {a, b}) {
        const std::uint64_t n = part.size();
        std::uint8_t len[8];
        for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
        crypto_hash_sha512_update(&st, len, sizeof len);
        crypto_hash_sha512_update(&st, part.data(), part.size());
    }
    std::array<std::uint8_t, 64> h{};
    crypto_hash_sha512_final(&st, h.data());
    return h;
}

}  // namespace

Result<RelaySecrets> derive_relay_secrets(std::string_view password, std::string_view id) {
    if (auto st = init_crypto(); !st) return fail(st.error());
    static_assert(crypto_pwhash_SALTBYTES == 16);
    const auto salt_hash = labelled_hash("rd relay salt v1", as_bytes(id), {});
    std::array<std::uint8_t, 32> master{};
    if (crypto_pwhash(master.data(), master.size(), password.data(), password.size(),
                      salt_hash.data(), ARGON2_PASSES, ARGON2_MEMORY,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
        return fail(ErrorKind::Other, "Argon2id could not get its memory");

    RelaySecrets out;
    const auto verifier = labelled_hash("rd relay verifier v1", master, as_bytes(id));
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, verifier.data(), 32);
    out.verifier = hex;
    const auto pake = labelled_hash("rd pake password v1", master, as_bytes(id));
    out.pake.assign(pake.begin(), pake.end());
    sodium_memzero(master.data(), master.size());
    return out;
}

}  // namespace rd::secure
