#pragma once
// What a secure host and viewer derive from the password in relay mode. The relay sees only the
// verifier, which it compares as it compares passwords today; the PAKE runs on a separate
// derivation the relay never sees. Both come from one Argon2id of the password salted with the
// device ID, so a relay operator who records everything has to pay one Argon2id per guess.
//
// The parameters are part of the wire (host and viewer must derive the same verifier), so they
// are fixed here. Compute once per program start: each call costs about ARGON2_MEMORY of memory
// and a noticeable fraction of a second.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "secure/bytes.h"

namespace rd::secure {

inline constexpr unsigned long long ARGON2_PASSES = 3;
inline constexpr std::size_t ARGON2_MEMORY = 64u << 20;

struct RelaySecrets {
    std::string verifier;  // 64 lowercase hex digits: the relay request's password field
    Bytes pake;            // 64 bytes: SecureOptions::prs
};

// Fails only when the system cannot give Argon2id its memory.
Result<RelaySecrets> derive_relay_secrets(std::string_view password, std::string_view id);

}  // namespace rd::secure
