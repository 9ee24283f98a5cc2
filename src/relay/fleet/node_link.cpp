#include "relay/fleet/node_link.h"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/console.h"
#include "protocol/wire.h"

namespace rd::link {

namespace {

constexpr std::uint8_t MSG_HELLO = 1, MSG_CHALLENGE = 2, MSG_PROOF = 3, MSG_RESULT = 4,
                       MSG_PAIR_REQUEST = 0x10, MSG_PAIR_REPLY = 0x11;
constexpr std::string_view MAGIC = "RDL1";
constexpr std::uint8_t FROM_INITIATOR = 'I', FROM_RESPONDER = 'R';

// HMAC-SHA256 with a key of any length (RFC 2104; a key longer than the hash's block is hashed
// first), as every node of the fleet computes it.
Mac hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    static_assert(sizeof(Mac) == crypto_auth_hmacsha256_BYTES);
    Mac out{};
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, data.data(), data.size());
    crypto_auth_hmacsha256_final(&state, out.data());
    sodium_memzero(&state, sizeof state);
    return out;
}
Mac hmac(std::string_view key, std::span<const std::uint8_t> data) {
    return hmac(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), data);
}

Mac labelled(std::string_view secret, std::string_view label, const Bytes& transcript) {
    Bytes out;
    Writer w(out);
    w.text(label).raw(transcript);
    return hmac(secret, out);
}

bool same(const Mac& a, const Mac& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

std::array<std::uint8_t, NONCE_SIZE> fresh_nonce() {
    std::array<std::uint8_t, NONCE_SIZE> n{};
    // No randomness (sodium_init fails only when the system has none): never go on.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(n.data(), n.size());
    return n;
}

Bytes transcript_of(std::string_view a, const std::array<std::uint8_t, NONCE_SIZE>& na,
                    std::string_view b, const std::array<std::uint8_t, NONCE_SIZE>& nb) {
    Bytes out;
    Writer w(out);
    w.text(a).raw(na).text(b).raw(nb);
    return out;
}

Error bad_secret() { return Error{ErrorKind::InvalidData, std::string(REASON_BAD_SECRET), 0}; }
Error malformed(std::string_view what) {
    return Error{ErrorKind::InvalidData, "неверное сообщение связи узлов: " + std::string(what), 0};
}

// Node names go into log lines: printable ASCII without spaces.
bool valid_name(const std::string& s) {
    if (s.empty() || s.size() > MAX_NAME_SIZE) return false;
    for (char c : s)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

// A reason the peer sent, made safe for one log line.
std::string printable(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return s;
}

}  // namespace

namespace {

// What an operator is to do about a secret file the relay cannot read, in front of the OS's
// own text.
std::string unreadable_reason(int e) {
    switch (e) {
        case ENOENT:
            return "файла нет: создайте его (секрет одинаков на всех узлах кластера)";
        case EACCES:
        case EPERM:
            return "нет прав на чтение: файл должен читать пользователь, под которым работает "
                   "relay (под systemd файл передаётся через LoadCredential=)";
        case EISDIR:
            return "это каталог, а нужен файл с секретом";
        default:
            return "файл не прочитать";
    }
}

Result<std::string> read_secret_file(const std::string& path) {
    auto refuse = [&](int e) {
        return fail(ErrorKind::InvalidInput, "файл секрета связи узлов " + path + ": " +
                                                 unreadable_reason(e) + " (" +
                                                 std::generic_category().message(e) + ")");
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse(errno);
    std::string secret;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return refuse(e);
        }
        if (n == 0) break;
        secret.append(buf, static_cast<std::size_t>(n));
        if (secret.size() > MAX_SECRET_FILE) {
            ::close(fd);
            return fail(ErrorKind::InvalidInput, "файл секрета связи узлов " + path + " больше " +
                                                     std::to_string(MAX_SECRET_FILE) + " байт");
        }
    }
    ::close(fd);
    if (secret.ends_with("\r\n"))
        secret.resize(secret.size() - 2);
    else if (secret.ends_with('\n'))
        secret.pop_back();
    return secret;
}

}  // namespace

Result<std::optional<std::string>> load_node_secret(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--node-secret")
            return fail(ErrorKind::InvalidInput,
                        "--node-secret не принимается: секрет связи узлов читается из файла "
                        "(--node-secret-file) или из переменной RELAY_NODE_SECRET");
    std::string secret;
    std::string where;
    std::optional<std::string> path = arg_value(args, "--node-secret-file");
    auto env = get_env("RELAY_NODE_SECRET");
    if (!path && !env) {
        // A systemd unit's LoadCredential=node-secret:... puts the file here.
        if (auto dir = get_env("CREDENTIALS_DIRECTORY"); dir && !dir->empty()) {
            const std::string candidate = *dir + "/" + std::string(CREDENTIAL_NAME);
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0) path = candidate;
        }
    }
    if (path) {
        auto read = read_secret_file(*path);
        if (!read) return fail(read.error());
        secret = std::move(*read);
        where = "файл " + *path;
    } else if (env) {
        secret = std::move(*env);
        where = "переменная RELAY_NODE_SECRET";
    } else {
        return std::optional<std::string>();
    }
    for (std::string_view placeholder : SECRET_PLACEHOLDERS)
        if (secret == placeholder)
            return fail(ErrorKind::InvalidInput,
                        "секрет связи узлов (" + where +
                            ") — образец из документации, а не "
                            "секрет: создайте свой, например (umask 077; head -c 32 "
                            "/dev/urandom | base64 > ФАЙЛ), один и тот же на всех узлах");
    if (secret.size() < MIN_SECRET_SIZE)
        return fail(ErrorKind::InvalidInput,
                    "секрет связи узлов короче " + std::to_string(MIN_SECRET_SIZE) + " байт (" +
                        where +
                        "): создайте его, например (umask 077; head -c 32 /dev/urandom | "
                        "base64 > ФАЙЛ), один и тот же на всех узлах");
    return std::optional<std::string>(std::move(secret));
}

bool secret_mismatch(const Error& e) { return e.message.ends_with(REASON_BAD_SECRET); }

std::string password_tag(std::string_view secret, std::string_view id, std::string_view password) {
    Bytes message;
    Writer(message).text("host-password").text(id).text(password);
    const Mac m = hmac(secret, message);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : m) out += HEX[b >> 4], out += HEX[b & 15];
    return out;
}

Mac LinkSession::mac(std::uint8_t direction, std::uint64_t seq, std::string_view label,
                     std::span<const std::uint8_t> payload) const {
    Bytes out;
    Writer w(out);
    w.text(label).u8(direction).u64(seq).raw(payload);
    return hmac(key_, out);
}

Bytes LinkSession::seal(std::span<const std::uint8_t> payload) {
    const Mac m =
        mac(initiator_ ? FROM_INITIATOR : FROM_RESPONDER, send_seq_++, "message", payload);
    Bytes out(payload.begin(), payload.end());
    out.insert(out.end(), m.begin(), m.end());
    return out;
}

Result<Bytes> LinkSession::open(std::span<const std::uint8_t> sealed) {
    if (sealed.size() < MAC_SIZE) return fail(bad_secret());
    const auto payload = sealed.first(sealed.size() - MAC_SIZE);
    Mac got{};
    std::memcpy(got.data(), sealed.data() + payload.size(), MAC_SIZE);
    if (!same(got,
              mac(initiator_ ? FROM_RESPONDER : FROM_INITIATOR, recv_seq_, "message", payload)))
        return fail(bad_secret());
    ++recv_seq_;
    return Bytes(payload.begin(), payload.end());
}

LinkInitiator::LinkInitiator(std::string secret, std::string node_name)
    : secret_(std::move(secret)), node_(std::move(node_name)), nonce_(fresh_nonce()) {}

Bytes LinkInitiator::hello() {
    Bytes out;
    Writer w(out);
    w.raw(MAGIC.data(), MAGIC.size()).u8(MSG_HELLO).text(node_).raw(nonce_);
    return out;
}

Result<Bytes> LinkInitiator::on_challenge(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    const auto type = r.u8();
    auto peer = r.text(MAX_NAME_SIZE);
    const auto peer_nonce = r.raw<NONCE_SIZE>();
    const auto their = r.raw<MAC_SIZE>();
    if (!type || !peer || !peer_nonce || !their || !r.done() || *type != MSG_CHALLENGE ||
        !valid_name(*peer))
        return fail(malformed("Challenge"));
    peer_ = std::move(*peer);
    peer_nonce_ = *peer_nonce;
    transcript_ = transcript_of(node_, nonce_, peer_, peer_nonce_);
    if (!same(*their, labelled(secret_, "responder", transcript_))) return fail(bad_secret());
    Bytes out;
    Writer w(out);
    w.u8(MSG_PROOF).raw(labelled(secret_, "initiator", transcript_));
    return out;
}

Bytes LinkInitiator::refusal(std::string_view reason) {
    Bytes out;
    Writer w(out);
    w.u8(MSG_RESULT).u8(0).text(reason);
    return out;
}

Result<LinkSession> LinkInitiator::on_result(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    const auto type = r.u8();
    const auto accepted = r.u8();
    const auto reason = r.text(MAX_LINK_PAYLOAD);
    if (!type || !accepted || !reason || !r.done() || *type != MSG_RESULT || *accepted > 1 ||
        transcript_.empty())
        return fail(malformed("Result"));
    if (*accepted == 0)
        return fail(ErrorKind::Other, "узел " + peer_ + " отказал: " + printable(*reason));
    return LinkSession(peer_, labelled(secret_, "session", transcript_), true);
}

LinkResponder::LinkResponder(std::string secret, std::string node_name)
    : secret_(std::move(secret)), node_(std::move(node_name)), nonce_(fresh_nonce()) {}

Result<Bytes> LinkResponder::on_hello(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    const auto magic = r.raw<4>();
    const auto type = r.u8();
    auto peer = r.text(MAX_NAME_SIZE);
    const auto peer_nonce = r.raw<NONCE_SIZE>();
    if (!magic || !type || !peer || !peer_nonce || !r.done() ||
        std::memcmp(magic->data(), MAGIC.data(), 4) != 0 || *type != MSG_HELLO ||
        !valid_name(*peer))
        return fail(malformed("Hello"));
    peer_ = std::move(*peer);
    peer_nonce_ = *peer_nonce;
    transcript_ = transcript_of(peer_, peer_nonce_, node_, nonce_);
    Bytes out;
    Writer w(out);
    w.u8(MSG_CHALLENGE).text(node_).raw(nonce_).raw(labelled(secret_, "responder", transcript_));
    return out;
}

LinkResponder::Verdict LinkResponder::on_proof(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    const auto type = r.u8();
    Verdict v{{}, fail(malformed("Proof"))};
    if (type && *type == MSG_RESULT) {  // the initiator refused our Challenge
        const auto accepted = r.u8();
        const auto reason = r.text(MAX_LINK_PAYLOAD);
        if (accepted && reason && r.done() && *accepted == 0)
            v.session = fail(ErrorKind::Other, "узел " + peer_ + " отказал: " + printable(*reason));
        return v;
    }
    const auto their = r.raw<MAC_SIZE>();
    if (type && their && r.done() && *type == MSG_PROOF && !transcript_.empty()) {
        if (same(*their, labelled(secret_, "initiator", transcript_)))
            v.session = LinkSession(peer_, labelled(secret_, "session", transcript_), false);
        else
            v.session = fail(bad_secret());
    }
    Bytes out;
    Writer w(out);
    w.u8(MSG_RESULT).u8(v.session ? 1 : 0).text(v.session ? "" : v.session.error().message);
    v.reply = std::move(out);
    return v;
}

namespace {
Mac password_mac(const Mac& key, std::uint8_t direction, std::uint64_t seq, std::string_view id,
                 std::string_view password) {
    Bytes out;
    Writer w(out);
    w.text("viewer-password").u8(direction).u64(seq).text(id).text(password);
    return hmac(key, out);
}
}  // namespace

Bytes seal_pair_request(LinkSession& link, std::string_view id, std::string_view viewer_source,
                        std::string_view password) {
    const std::uint8_t dir = link.initiator_ ? FROM_INITIATOR : FROM_RESPONDER;
    Bytes out;
    Writer w(out);
    w.u8(MSG_PAIR_REQUEST)
        .text(id)
        .text(viewer_source)
        .raw(password_mac(link.key_, dir, link.send_seq_, id, password));
    return link.seal(out);
}

Result<OpenedPairRequest> open_pair_request(LinkSession& link,
                                            std::span<const std::uint8_t> sealed) {
    OpenedPairRequest o;
    o.seq = link.recv_seq_;
    o.key = link.key_;
    o.direction = link.initiator_ ? FROM_RESPONDER : FROM_INITIATOR;
    auto payload = link.open(sealed);
    if (!payload) return fail(payload.error());
    Reader r(*payload);
    const auto type = r.u8();
    auto id = r.text(MAX_PAIR_ID_SIZE);
    auto viewer_source = r.text(MAX_NAME_SIZE);
    const auto proof = r.raw<MAC_SIZE>();
    if (!type || !id || !viewer_source || !proof || !r.done() || *type != MSG_PAIR_REQUEST)
        return fail(malformed("PairRequest"));
    o.request.id = std::move(*id);
    o.request.viewer_source = std::move(*viewer_source);
    o.request.password_proof = *proof;
    return o;
}

bool OpenedPairRequest::password_matches(std::string_view held) const {
    return same(request.password_proof, password_mac(key, direction, seq, request.id, held));
}

Bytes seal_pair_reply(LinkSession& link, const PairReply& reply) {
    Bytes out;
    Writer w(out);
    w.u8(MSG_PAIR_REPLY).u8(reply.paired ? 1 : 0).text(reply.reason);
    return link.seal(out);
}

Result<PairReply> open_pair_reply(LinkSession& link, std::span<const std::uint8_t> sealed) {
    auto payload = link.open(sealed);
    if (!payload) return fail(payload.error());
    Reader r(*payload);
    const auto type = r.u8();
    const auto paired = r.u8();
    auto reason = r.text(MAX_LINK_PAYLOAD);
    if (!type || !paired || !reason || !r.done() || *type != MSG_PAIR_REPLY || *paired > 1)
        return fail(malformed("PairReply"));
    return PairReply{*paired == 1, std::move(*reason)};
}

Result<LinkSession> link_connect(Stream& s, const std::string& secret, const std::string& node) {
    LinkInitiator init(secret, node);
    if (auto st = send_frame(s, init.hello()); !st) return fail(st.error());
    auto challenge = recv_frame(s, MAX_LINK_PAYLOAD);
    if (!challenge) return fail(challenge.error());
    auto proof = init.on_challenge(*challenge);
    if (!proof) {
        (void)send_frame(s, LinkInitiator::refusal(proof.error().message));
        return fail(proof.error());
    }
    if (auto st = send_frame(s, *proof); !st) return fail(st.error());
    auto result = recv_frame(s, MAX_LINK_PAYLOAD);
    if (!result) return fail(result.error());
    return init.on_result(*result);
}

Result<LinkSession> link_accept(Stream& s, const std::string& secret, const std::string& node) {
    LinkResponder resp(secret, node);
    auto hello = recv_frame(s, MAX_LINK_PAYLOAD);
    if (!hello) return fail(hello.error());
    auto challenge = resp.on_hello(*hello);
    if (!challenge) return fail(challenge.error());
    if (auto st = send_frame(s, *challenge); !st) return fail(st.error());
    auto proof = recv_frame(s, MAX_LINK_PAYLOAD);
    if (!proof) return fail(proof.error());
    auto verdict = resp.on_proof(*proof);
    if (!verdict.reply.empty())
        if (auto st = send_frame(s, verdict.reply); !st) return fail(st.error());
    return std::move(verdict.session);
}

}  // namespace rd::link
