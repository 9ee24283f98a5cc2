#pragma once
// The link between two relay nodes of a fleet: node A, reached by a viewer for a host that
// node B holds, opens a TCP connection to B's link listener, and both prove that they know
// the fleet's shared secret before B pairs anything.
//
// Every message is framed as elsewhere in the system (4-byte little-endian length, payload;
// texts as a 64-bit length and UTF-8). The handshake, A the initiator, B the responder:
//
//   A -> B  Hello      "RDL1", 1, A's node name, nonce_a (32 random bytes)
//   B -> A  Challenge  2, B's node name, nonce_b, mac_b = HMAC(secret, "responder" | T)
//   A -> B  Proof      3, mac_a = HMAC(secret, "initiator" | T)
//   B -> A  Result     4, accepted (bool), reason (text)
//
// T is the transcript: both names and both nonces. Each side checks the other's MAC over a
// nonce it chose itself, so a recorded handshake does not verify against a fresh nonce, and
// neither side ever sends the secret. Both then derive a session key
// HMAC(secret, "session" | T), unique to this link, and every later message is sealed: the
// payload, then HMAC(session key, direction | sequence number | payload); a message is
// accepted once, in order, on the link it was made for.
//
// The viewer's password never crosses the link: the pairing request carries
// HMAC(session key, "viewer-password" | direction | sequence | ID | password), which the
// holding node compares with the same MAC over the password it holds. A captured link gives
// nothing to replay and nothing to test guesses against without the secret.
//
// After a pairing request and its positive reply the connection carries the session's bytes
// unchanged, as a viewer's connection to the relay does.
//
// The handshake classes are pure (no sockets, no clock), so they also run on an event loop;
// link_connect / link_accept drive them over a blocking Stream. HMAC-SHA256 and the random
// nonces come from libsodium. Not thread-safe: one owner per object.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/net.h"
#include "relay/limits.h"

namespace rd::link {

inline constexpr std::size_t NONCE_SIZE = 32;
inline constexpr std::size_t MAC_SIZE = 32;
inline constexpr std::size_t MIN_SECRET_SIZE = 16;
// Largest link message payload before the connection turns into a session's bytes.
inline constexpr std::uint64_t MAX_LINK_PAYLOAD = 1024;
inline constexpr std::size_t MAX_NAME_SIZE = 64;
// A pairing request carries the device ID, which may be as long as a relay request allows,
// and the viewer's source key; the rest is small (a type, two lengths and two MACs).
inline constexpr std::size_t MAX_PAIR_ID_SIZE = MAX_RELAY_REQUEST;
inline constexpr std::uint64_t MAX_PAIR_REQUEST_PAYLOAD =
    MAX_PAIR_ID_SIZE + MAX_NAME_SIZE + MAX_LINK_PAYLOAD;

// What a node reports when the peer did not prove the shared secret (a wrong secret, or a
// replayed or altered message).
inline constexpr std::string_view REASON_BAD_SECRET = "узел не подтвердил общий секрет связи";
// True when a link's set-up failed because one side did not prove the secret: this node's
// finding, or the peer's refusal for it.
bool secret_mismatch(const Error& e);
// What the operator is to do then, for the log line of either side.
inline constexpr std::string_view SECRET_MISMATCH_HINT =
    "секрет узла не совпадает: у всех узлов кластера должен быть один и тот же секрет "
    "(файл --node-secret-file, учётные данные systemd node-secret или RELAY_NODE_SECRET)";

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, MAC_SIZE>;

// The fleet's shared secret: the contents of `--node-secret-file PATH` (one trailing line end
// dropped), else the environment variable RELAY_NODE_SECRET, else the credential
// CREDENTIAL_NAME in $CREDENTIALS_DIRECTORY when systemd passed one (LoadCredential=).
// Never from the command line: a "--node-secret" argument is refused, since a command line is
// visible to every local user. At least MIN_SECRET_SIZE bytes and none of
// SECRET_PLACEHOLDERS. None when nothing gives one. A file that cannot be read fails with
// what to do and the OS's text. Every failure has kind InvalidInput.
inline constexpr std::string_view CREDENTIAL_NAME = "node-secret";
inline constexpr std::size_t MAX_SECRET_FILE = 4096;
// Texts that stand for a secret in instructions and examples, refused when pasted as one.
inline constexpr std::string_view SECRET_PLACEHOLDERS[] = {
    "<the output of: head -c 32 /dev/urandom | base64>",
    "head -c 32 /dev/urandom | base64",
    "$(head -c 32 /dev/urandom | base64)",
    "(umask 077; head -c 32 /dev/urandom | base64 > /etc/rdesk-relay/node-secret)",
};
Result<std::optional<std::string>> load_node_secret(const std::vector<std::string>& args);

struct OpenedPairRequest;
class LinkSession;
Bytes seal_pair_request(LinkSession& link, std::string_view id, std::string_view viewer_source,
                        std::string_view password);
Result<OpenedPairRequest> open_pair_request(LinkSession& link,
                                            std::span<const std::uint8_t> sealed);

// What the directory stores to compare passwords on a takeover without holding them: the
// hex HMAC(secret, "host-password" | ID | password). Equal for equal (ID, password); without
// the fleet secret it neither reveals the password nor lets anyone test a guess.
std::string password_tag(std::string_view secret, std::string_view id, std::string_view password);

// An established link: seals and opens messages, makes and checks password proofs.
class LinkSession {
public:
    const std::string& peer_node() const { return peer_node_; }

    // `payload` followed by its MAC, for the next sequence number of this side.
    Bytes seal(std::span<const std::uint8_t> payload);
    // The payload of the peer's next message; a MAC that does not verify (altered, replayed,
    // reordered, or from another link) fails with kind InvalidData and REASON_BAD_SECRET.
    Result<Bytes> open(std::span<const std::uint8_t> sealed);

private:
    friend class LinkInitiator;
    friend class LinkResponder;
    friend Bytes seal_pair_request(LinkSession&, std::string_view, std::string_view,
                                   std::string_view);
    friend Result<OpenedPairRequest> open_pair_request(LinkSession&, std::span<const std::uint8_t>);
    LinkSession(std::string peer, const Mac& key, bool initiator)
        : peer_node_(std::move(peer)), key_(key), initiator_(initiator) {}
    Mac mac(std::uint8_t direction, std::uint64_t seq, std::string_view label,
            std::span<const std::uint8_t> payload) const;

    std::string peer_node_;
    Mac key_;
    bool initiator_;
    std::uint64_t send_seq_ = 0, recv_seq_ = 0;
};

class LinkInitiator {
public:
    LinkInitiator(std::string secret, std::string node_name);
    Bytes hello();
    // Checks the responder's MAC; the Proof to send, or REASON_BAD_SECRET (then send
    // refusal() in place of the Proof, so the responder can say why the link ended).
    Result<Bytes> on_challenge(std::span<const std::uint8_t> payload);
    static Bytes refusal(std::string_view reason);
    // The responder's verdict: the session, or its refusal ("узел {name} отказал: {reason}").
    Result<LinkSession> on_result(std::span<const std::uint8_t> payload);

private:
    std::string secret_, node_, peer_;
    std::array<std::uint8_t, NONCE_SIZE> nonce_{}, peer_nonce_{};
    Bytes transcript_;
};

class LinkResponder {
public:
    LinkResponder(std::string secret, std::string node_name);
    // The Challenge to send; a malformed Hello fails.
    Result<Bytes> on_hello(std::span<const std::uint8_t> payload);
    struct Verdict {
        Bytes reply;                  // the Result message to send, in either case
        Result<LinkSession> session;  // REASON_BAD_SECRET when the proof does not verify
    };
    // A Proof, or the initiator's refusal ("узел {name} отказал: {reason}", reply empty).
    Verdict on_proof(std::span<const std::uint8_t> payload);
    // The initiator's name, once its Hello arrived (for log lines).
    const std::string& peer_node() const { return peer_; }

private:
    std::string secret_, node_, peer_;
    std::array<std::uint8_t, NONCE_SIZE> nonce_{}, peer_nonce_{};
    Bytes transcript_;
};

// A viewer's pairing request for a host that the peer holds.
struct PairRequest {
    std::string id;
    std::string viewer_source;  // the viewer's source key, for the holder's throttles and logs
    Mac password_proof{};
};
// seal_pair_request (declared above) makes the request on the viewer's node;
// open_pair_request opens it on the holding node, which then looks up the host by the ID and
// asks password_matches with the password that host registered.
struct OpenedPairRequest {
    PairRequest request;
    // True when the viewer's password equals `held` (constant-time comparison of MACs).
    bool password_matches(std::string_view held) const;

    std::uint64_t seq = 0;
    Mac key{};
    std::uint8_t direction = 0;
};

struct PairReply {
    bool paired = false;
    std::string reason;  // a refusal's text, shown to the viewer as the relay's reason
};
Bytes seal_pair_reply(LinkSession& link, const PairReply& reply);
Result<PairReply> open_pair_reply(LinkSession& link, std::span<const std::uint8_t> sealed);

// Blocking handshakes over a connected stream (each message one frame). The error's message
// is what the node prints about the peer.
Result<LinkSession> link_connect(Stream& s, const std::string& secret, const std::string& node);
Result<LinkSession> link_accept(Stream& s, const std::string& secret, const std::string& node);

}  // namespace rd::link
