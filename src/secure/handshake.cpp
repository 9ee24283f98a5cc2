#include "secure/handshake.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "protocol/wire.h"

namespace rd::secure {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<HandshakeError> refuse(Refusal r, ErrorKind kind, std::string text) {
    return std::unexpected(HandshakeError{r, Error{kind, std::move(text), 0}});
}
std::unexpected<HandshakeError> refuse(Refusal r, Error e) {
    return std::unexpected(HandshakeError{r, std::move(e)});
}

// Reads exactly `n` bytes, waiting for each piece no later than `deadline`.
Status read_by(Stream& s, std::uint8_t* p, std::size_t n, Clock::time_point deadline) {
    while (n > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return fail(ErrorKind::TimedOut, "secure handshake timed out");
        auto ready = s.wait_readable(left);
        if (!ready) return fail(ready.error());
        if (!*ready) return fail(ErrorKind::TimedOut, "secure handshake timed out");
        auto got = s.read_some(p, n);
        if (!got) return fail(got.error());
        if (*got == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
        p += *got;
        n -= *got;
    }
    return {};
}

// One frame of at most HANDSHAKE_MAX_PAYLOAD bytes, bounded in time.
Result<Bytes> recv_bounded(Stream& s, Clock::time_point deadline) {
    std::uint8_t hdr[4];
    if (auto st = read_by(s, hdr, 4, deadline); !st) return fail(st.error());
    const std::uint32_t len = static_cast<std::uint32_t>(hdr[0]) | (hdr[1] << 8) | (hdr[2] << 16) |
                              (static_cast<std::uint32_t>(hdr[3]) << 24);
    if (len > HANDSHAKE_MAX_PAYLOAD)
        return fail(ErrorKind::InvalidData, "secure handshake: frame of " + std::to_string(len) +
                                                " bytes (at most " +
                                                std::to_string(HANDSHAKE_MAX_PAYLOAD) + ")");
    Bytes payload(len);
    if (auto st = read_by(s, payload.data(), len, deadline); !st) return fail(st.error());
    return payload;
}

Refusal refusal_of_io(const Error& e) {
    if (e.kind == ErrorKind::TimedOut) return Refusal::TimedOut;
    if (e.kind == ErrorKind::InvalidData) return Refusal::BadMessage;
    return Refusal::Connection;
}

Refusal refusal_of_decline(DeclineReason r) {
    switch (r) {
        case DeclineReason::NoPassword:
            return Refusal::PlainPeer;
        case DeclineReason::WrongPassword:
            return Refusal::WrongPassword;
        case DeclineReason::NoVersion:
            return Refusal::NoCommonVersion;
        case DeclineReason::BadMessage:
            break;
    }
    return Refusal::BadMessage;
}

std::string decline_text(DeclineReason r) {
    switch (r) {
        case DeclineReason::NoPassword:
            return "the peer has no password for a secure session";
        case DeclineReason::WrongPassword:
            return "the peer refused the password";
        case DeclineReason::NoVersion:
            return "the peer has no secure session version in common";
        case DeclineReason::BadMessage:
            break;
    }
    return "the peer refused a handshake message";
}

// Sends a Decline and gives the refusal this side ends with.
std::unexpected<HandshakeError> decline_and_refuse(Stream& s, DeclineReason why, Refusal r,
                                                   std::string text) {
    (void)send_frame(s, encode_handshake(Decline{why}));
    return refuse(r, ErrorKind::InvalidData, std::move(text));
}

Nonce fresh_nonce() {
    Nonce n{};
    randombytes_buf(n.data(), n.size());
    return n;
}

Bytes session_id(const Nonce& host, const Nonce& viewer) {
    Bytes sid(host.begin(), host.end());
    sid.insert(sid.end(), viewer.begin(), viewer.end());
    return sid;
}

// The channel identifier: both roles, initiator first, and the channel both sides name.
Bytes channel_id(const std::string& channel) {
    return cpace::lv_cat({as_bytes("rd-viewer"), as_bytes("rd-host"), as_bytes(channel)});
}

void hmac_sha512(std::uint8_t out[64], ByteView key, ByteView msg) {
    crypto_auth_hmacsha512_state st;
    crypto_auth_hmacsha512_init(&st, key.data(), key.size());
    crypto_auth_hmacsha512_update(&st, msg.data(), msg.size());
    crypto_auth_hmacsha512_final(&st, out);
    sodium_memzero(&st, sizeof st);
}

// HKDF-SHA512 expand to one block of 64 bytes, cut to a record key.
RecordKey expand(ByteView prk, std::string_view label) {
    Bytes info(label.begin(), label.end());
    info.push_back(0x01);
    std::uint8_t block[64];
    hmac_sha512(block, prk, info);
    RecordKey k{};
    std::memcpy(k.data(), block, k.size());
    sodium_memzero(block, sizeof block);
    return k;
}

// Receives the next handshake message; a plain or undecodable frame is refused.
std::expected<HandshakeMsg, HandshakeError> next_msg(Stream& s, Clock::time_point deadline) {
    auto frame = recv_bounded(s, deadline);
    if (!frame) return refuse(refusal_of_io(frame.error()), frame.error());
    auto m = decode_handshake(*frame);
    if (!m)
        return decline_and_refuse(s, DeclineReason::BadMessage, Refusal::BadMessage,
                                  m.error().message);
    if (auto* d = std::get_if<Decline>(&*m))
        return refuse(refusal_of_decline(d->reason), ErrorKind::Other, decline_text(d->reason));
    return *m;
}

// What this side offers: the caller's features and, where it can, AES-256-GCM records.
Capabilities offered(const SecureOptions& opts) {
    std::vector<FeatureVersion> entries = opts.features.entries();
    if (opts.aes_records && aes256gcm_available())
        entries.push_back({static_cast<std::uint16_t>(Feature::AesGcmRecords), 1});
    return Capabilities::of(entries);
}

// The record cipher both offered, and the other features in common.
struct Agreed {
    Capabilities common;
    RecordCipher cipher = RecordCipher::XChaCha20Poly1305;
};
Agreed agree(const Capabilities& ours, const Capabilities& theirs) {
    const Capabilities both = negotiate(ours, theirs);
    Agreed a;
    std::vector<FeatureVersion> rest;
    for (const FeatureVersion& e : both.entries()) {
        if (e.id == static_cast<std::uint16_t>(Feature::AesGcmRecords))
            a.cipher = RecordCipher::Aes256Gcm;
        else
            rest.push_back(e);
    }
    a.common = Capabilities::of(rest);
    return a;
}

}  // namespace

SessionKeys derive_session_keys(const cpace::Isk& isk, ByteView sid) {
    std::uint8_t prk[64];
    hmac_sha512(prk, sid, isk);
    SessionKeys k;
    k.host_to_viewer = expand({prk, sizeof prk}, "rd secure records host to viewer");
    k.viewer_to_host = expand({prk, sizeof prk}, "rd secure records viewer to host");
    sodium_memzero(prk, sizeof prk);
    return k;
}

HandshakeResult host_handshake(Stream& s, const SecureOptions& opts) {
    if (auto st = init_crypto(); !st) return refuse(Refusal::Connection, st.error());
    const auto deadline = Clock::now() + opts.timeout;

    HostHello hello;
    hello.nonce = fresh_nonce();
    hello.features = offered(opts);
    const Bytes hello_bytes = encode_handshake(hello);
    if (auto st = send_frame(s, hello_bytes); !st) return refuse(Refusal::Connection, st.error());

    // The viewer's answer: its hello, a decline, or (a plain viewer) anything else or nothing.
    auto frame = recv_bounded(s, deadline);
    if (!frame) {
        if (frame.error().kind == ErrorKind::UnexpectedEof)
            return refuse(Refusal::PlainPeer, ErrorKind::UnexpectedEof,
                          "the viewer closed the connection at the secure greeting");
        return refuse(refusal_of_io(frame.error()), frame.error());
    }
    if (!starts_with_mark(*frame))
        return refuse(Refusal::PlainPeer, ErrorKind::InvalidData,
                      "the viewer speaks only the plain session");
    auto m = decode_handshake(*frame);
    if (!m)
        return decline_and_refuse(s, DeclineReason::BadMessage, Refusal::BadMessage,
                                  m.error().message);
    if (auto* d = std::get_if<Decline>(&*m))
        return refuse(refusal_of_decline(d->reason), ErrorKind::Other, decline_text(d->reason));
    auto* vh = std::get_if<ViewerHello>(&*m);
    if (!vh)
        return decline_and_refuse(s, DeclineReason::BadMessage, Refusal::BadMessage,
                                  "secure handshake: expected the viewer's hello");
    if (vh->version < SECURE_VERSION_MIN || vh->version > SECURE_VERSION_MAX)
        return decline_and_refuse(
            s, DeclineReason::NoVersion, Refusal::NoCommonVersion,
            "the viewer chose secure session version " + std::to_string(vh->version));

    const Bytes sid = session_id(hello.nonce, vh->nonce);
    const Bytes ci = channel_id(opts.channel);
    auto party = cpace::CpaceParty::start(cpace::Role::Responder, opts.prs, ci, sid, hello_bytes);
    if (!party) return refuse(Refusal::Connection, party.error());
    const Bytes viewer_ad = viewer_hello_ad(*vh);
    auto isk = party->finish(vh->share, viewer_ad);
    if (!isk)
        return decline_and_refuse(s, DeclineReason::BadMessage, Refusal::BadMessage,
                                  "secure handshake: " + isk.error().message);

    const Agreed agreed = agree(hello.features, vh->features);
    SessionKeys keys = derive_session_keys(*isk, sid);
    auto writer = RecordWriter::create(keys.host_to_viewer, agreed.cipher);
    if (!writer) return refuse(Refusal::Connection, writer.error());
    HostConfirm confirm{party->share(), party->own_tag(*isk), writer->header()};
    if (auto st = send_frame(s, encode_handshake(confirm)); !st)
        return refuse(Refusal::Connection, st.error());

    auto answer = next_msg(s, deadline);
    if (!answer) return std::unexpected(answer.error());
    auto* vc = std::get_if<ViewerConfirm>(&*answer);
    if (!vc)
        return decline_and_refuse(s, DeclineReason::BadMessage, Refusal::BadMessage,
                                  "secure handshake: expected the viewer's confirmation");
    if (!party->peer_tag_ok(*isk, vh->share, viewer_ad, vc->tag))
        return decline_and_refuse(s, DeclineReason::WrongPassword, Refusal::WrongPassword,
                                  "the viewer's key confirmation failed: wrong password");
    auto reader = RecordReader::create(keys.viewer_to_host, vc->stream, agreed.cipher);
    sodium_memzero(&keys, sizeof keys);
    sodium_memzero(isk->data(), isk->size());
    if (!reader) return refuse(Refusal::BadMessage, reader.error());
    return SecureSession{std::move(*writer), std::move(*reader), agreed.common, vh->version,
                         agreed.cipher};
}

std::expected<HostFirstFrame, HandshakeError> read_host_first_frame(
    Stream& s, std::chrono::milliseconds timeout) {
    auto frame = recv_bounded(s, Clock::now() + timeout);
    if (!frame) return refuse(refusal_of_io(frame.error()), frame.error());
    HostFirstFrame f;
    f.secure = starts_with_mark(*frame);
    f.payload = std::move(*frame);
    return f;
}

HandshakeResult viewer_handshake(Stream& s, const HostFirstFrame& first,
                                 const SecureOptions& opts) {
    if (!first.secure)
        return refuse(Refusal::PlainPeer, ErrorKind::InvalidData,
                      "the host offers no secure session");
    if (auto st = init_crypto(); !st) return refuse(Refusal::Connection, st.error());
    const auto deadline = Clock::now() + opts.timeout;

    auto m = decode_handshake(first.payload);
    if (!m)
        return decline_and_refuse(s, DeclineReason::BadMessage, Refusal::BadMessage,
                                  m.error().message);
    auto* hh = std::get_if<HostHello>(&*m);
    if (!hh)
        return decline_and_refuse(s, DeclineReason::BadMessage, Refusal::BadMessage,
                                  "secure handshake: expected the host's hello");
    const std::uint16_t version = std::min(hh->version_max, SECURE_VERSION_MAX);
    if (version < std::max(hh->version_min, SECURE_VERSION_MIN))
        return decline_and_refuse(s, DeclineReason::NoVersion, Refusal::NoCommonVersion,
                                  "the host speaks secure session versions " +
                                      std::to_string(hh->version_min) + " to " +
                                      std::to_string(hh->version_max));

    ViewerHello hello;
    hello.version = version;
    hello.nonce = fresh_nonce();
    hello.features = offered(opts);
    const Bytes sid = session_id(hh->nonce, hello.nonce);
    const Bytes ci = channel_id(opts.channel);
    const Bytes own_ad = viewer_hello_ad(hello);
    auto party = cpace::CpaceParty::start(cpace::Role::Initiator, opts.prs, ci, sid, own_ad);
    if (!party) return refuse(Refusal::Connection, party.error());
    hello.share = party->share();
    if (auto st = send_frame(s, encode_handshake(hello)); !st)
        return refuse(Refusal::Connection, st.error());

    auto answer = next_msg(s, deadline);
    if (!answer) return std::unexpected(answer.error());
    auto* hc = std::get_if<HostConfirm>(&*answer);
    if (!hc)
        return decline_and_refuse(s, DeclineReason::BadMessage, Refusal::BadMessage,
                                  "secure handshake: expected the host's confirmation");
    auto isk = party->finish(hc->share, first.payload);
    if (!isk)
        return decline_and_refuse(s, DeclineReason::BadMessage, Refusal::BadMessage,
                                  "secure handshake: " + isk.error().message);
    // The host's confirmation is checked before anything of ours that depends on the key
    // leaves: a host that does not know the password gets no tag to test guesses against.
    if (!party->peer_tag_ok(*isk, hc->share, first.payload, hc->tag))
        return decline_and_refuse(s, DeclineReason::WrongPassword, Refusal::WrongPassword,
                                  "the host's key confirmation failed: wrong password");

    const Agreed agreed = agree(hello.features, hh->features);
    SessionKeys keys = derive_session_keys(*isk, sid);
    auto reader = RecordReader::create(keys.host_to_viewer, hc->stream, agreed.cipher);
    auto writer = RecordWriter::create(keys.viewer_to_host, agreed.cipher);
    sodium_memzero(&keys, sizeof keys);
    if (!reader) return refuse(Refusal::BadMessage, reader.error());
    if (!writer) return refuse(Refusal::Connection, writer.error());
    ViewerConfirm confirm{party->own_tag(*isk), writer->header()};
    sodium_memzero(isk->data(), isk->size());
    if (auto st = send_frame(s, encode_handshake(confirm)); !st)
        return refuse(Refusal::Connection, st.error());
    return SecureSession{std::move(*writer), std::move(*reader), agreed.common, version,
                         agreed.cipher};
}

Status decline_secure(Stream& s, DeclineReason reason) {
    return send_frame(s, encode_handshake(Decline{reason}));
}

}  // namespace rd::secure
