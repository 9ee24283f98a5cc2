#pragma once
// The secure session's handshake over a connected Stream, between the framing and the messages,
// for host and viewer alike.
//
// The host speaks first, as in the plain session. A secure host sends a HostHello where a plain
// host sends its Hello; a viewer reads the host's first frame (read_host_first_frame) and sees
// which it is, so a viewer that asks for nothing keeps the plain wire byte for byte, and every
// mismatch ends at once on both sides:
//   - secure host, viewer without a password: the viewer answers with decline_secure (an older
//     plain viewer fails on the HostHello and closes); the host ends with PlainPeer.
//   - plain host, viewer that requires security: the viewer ends with PlainPeer on the Hello,
//     without sending anything (the plain host then sees the connection end).
//   - wrong password: both sides end with WrongPassword after one exchange.
// A handshake is one CPace exchange (the viewer the initiator, the host the responder) with
// key confirmation both ways before any record: one password guess per connection. Its
// session identifier is both sides' fresh nonces; both greetings, as sent, are bound into the
// key, so a capability set or version altered on the way fails like a wrong password.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/error.h"
#include "platform/net.h"
#include "secure/bytes.h"
#include "secure/capabilities.h"
#include "secure/cpace.h"
#include "secure/greeting.h"
#include "secure/records.h"

namespace rd::secure {

struct SecureOptions {
    // The password-related string CPace runs on: the password itself in LAN mode, the derived
    // PAKE password in relay mode (relay_secrets.h).
    Bytes prs;
    // Bound into the key on both sides: the device ID in relay mode, empty in LAN mode.
    std::string channel;
    Capabilities features;  // what this side offers
    // Offer AES-256-GCM records where this machine can seal them; XChaCha20-Poly1305 records
    // are what both sides fall back to.
    bool aes_records = true;
    // The whole handshake; a peer that stalls ends it with TimedOut.
    std::chrono::milliseconds timeout{10'000};
};

// Why a handshake ended without a session; each maps to one console line of the caller.
enum class Refusal {
    PlainPeer,        // the peer speaks only the plain session (or has no password)
    WrongPassword,    // key confirmation failed on either side
    NoCommonVersion,  // no version of the secure layer in common
    BadMessage,       // a handshake message that does not decode or comes out of order
    Connection,       // the connection failed or ended mid-handshake
    TimedOut,         // the peer did not answer within SecureOptions::timeout
};

struct HandshakeError {
    Refusal refusal = Refusal::BadMessage;
    Error error;
};

// A secure session after the handshake: one record stream each way and what both ends use.
// writer and reader may be moved apart, each to the one thread that uses it.
struct SecureSession {
    RecordWriter writer;
    RecordReader reader;
    Capabilities common;  // the features in common, without the record cipher
    std::uint16_t version = 0;
    RecordCipher cipher = RecordCipher::XChaCha20Poly1305;
};

using HandshakeResult = std::expected<SecureSession, HandshakeError>;

// The two record keys of a session, from the CPace key and session identifier.
struct SessionKeys {
    RecordKey host_to_viewer{};
    RecordKey viewer_to_host{};
};
SessionKeys derive_session_keys(const cpace::Isk& isk, ByteView sid);

// The host's side: sends the HostHello at once, then runs the exchange.
HandshakeResult host_handshake(Stream& s, const SecureOptions& opts);

// The host's first frame as the viewer read it.
struct HostFirstFrame {
    bool secure = false;  // a HostHello; otherwise a plain session's first frame (its Hello)
    Bytes payload;        // for decode_server_msg when not secure
};
// Reads the host's first frame (at most HANDSHAKE_MAX_PAYLOAD bytes, which a plain Hello also
// fits), waiting at most `timeout`.
std::expected<HostFirstFrame, HandshakeError> read_host_first_frame(
    Stream& s, std::chrono::milliseconds timeout);
// The viewer's side, after read_host_first_frame gave a secure host. Given a plain host's
// frame it fails with PlainPeer and sends nothing.
HandshakeResult viewer_handshake(Stream& s, const HostFirstFrame& first, const SecureOptions& opts);
// A viewer that will not go on (no password) tells the secure host why.
Status decline_secure(Stream& s, DeclineReason reason);

}  // namespace rd::secure
