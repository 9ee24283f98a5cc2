#include "relay/fleet/node_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "protocol/wire.h"

namespace rd::link {
namespace {

const std::string SECRET = "a fleet secret of some length";

// A connected pair of loopback sockets: `a` dialled `b`'s listener.
struct Loopback {
    Stream a, b;
    Loopback() {
        auto l = Listener::bind("127.0.0.1", 0);
        EXPECT_TRUE(l);
        auto c = connect_tcp("127.0.0.1:" + std::to_string(l->local_port()));
        EXPECT_TRUE(c);
        auto s = l->accept();
        EXPECT_TRUE(s);
        a = std::move(*c);
        b = std::move(*s);
    }
};

struct Ends {
    Result<LinkSession> initiator, responder;
};

// node-a dials node-b over real sockets, each with its own secret.
Ends handshake(const std::string& secret_a, const std::string& secret_b) {
    Loopback lo;
    auto responder =
        std::async(std::launch::async, [&] { return link_accept(lo.b, secret_b, "node-b"); });
    auto initiator = link_connect(lo.a, secret_a, "node-a");
    return {std::move(initiator), responder.get()};
}

TEST(NodeLink, SameSecretLinksBothSidesAndPairsWithTheHeldPassword) {
    auto [a, b] = handshake(SECRET, SECRET);
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(a->peer_node(), "node-b");
    EXPECT_EQ(b->peer_node(), "node-a");

    // node-a forwards a viewer's request; node-b holds the host with password "hunter2".
    const auto sealed = seal_pair_request(*a, "123456789", "192.0.2.7", "hunter2");
    const std::string wire(sealed.begin(), sealed.end());
    EXPECT_EQ(wire.find("hunter2"), std::string::npos) << "the password crossed the link";
    auto req = open_pair_request(*b, sealed);
    ASSERT_TRUE(req) << req.error().message;
    EXPECT_EQ(req->request.id, "123456789");
    EXPECT_EQ(req->request.viewer_source, "192.0.2.7");
    EXPECT_TRUE(req->password_matches("hunter2"));
    EXPECT_FALSE(req->password_matches("hunter3"));
    EXPECT_FALSE(req->password_matches(""));

    // The same password makes a different proof for the next request: nothing repeats.
    const auto again = seal_pair_request(*a, "123456789", "192.0.2.7", "hunter2");
    auto req2 = open_pair_request(*b, again);
    ASSERT_TRUE(req2);
    EXPECT_NE(req2->request.password_proof, req->request.password_proof);
    EXPECT_TRUE(req2->password_matches("hunter2"));

    auto reply = open_pair_reply(*a, seal_pair_reply(*b, {false, "неверный пароль"}));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_FALSE(reply->paired);
    EXPECT_EQ(reply->reason, "неверный пароль");
}

TEST(NodeLink, WrongSecretIsRefusedAndBothSidesSaySo) {
    auto [a, b] = handshake(SECRET, "another secret, just as long");
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    // node-a finds that node-b cannot prove the secret; node-b hears why the link ended.
    EXPECT_EQ(a.error().message, REASON_BAD_SECRET);
    EXPECT_EQ(b.error().message, "узел node-a отказал: " + std::string(REASON_BAD_SECRET));
}

// Records every frame a real handshake sends each way.
struct Transcript {
    Bytes hello, challenge, proof, result;
};
Transcript record_good_handshake() {
    Transcript t;
    LinkInitiator a(SECRET, "node-a");
    LinkResponder b(SECRET, "node-b");
    t.hello = a.hello();
    t.challenge = *b.on_hello(t.hello);
    t.proof = *a.on_challenge(t.challenge);
    auto v = b.on_proof(t.proof);
    EXPECT_TRUE(v.session);
    t.result = v.reply;
    EXPECT_TRUE(a.on_result(t.result));
    return t;
}

TEST(NodeLink, ReplayedHandshakeIsRefusedEitherWay) {
    const Transcript t = record_good_handshake();

    // Someone without the secret replays node-a's side to a listening node.
    {
        Loopback lo;
        auto responder =
            std::async(std::launch::async, [&] { return link_accept(lo.b, SECRET, "node-b"); });
        ASSERT_TRUE(send_frame(lo.a, t.hello));
        ASSERT_TRUE(recv_frame(lo.a, MAX_LINK_PAYLOAD));  // a fresh Challenge
        ASSERT_TRUE(send_frame(lo.a, t.proof));
        auto result = recv_frame(lo.a, MAX_LINK_PAYLOAD);
        ASSERT_TRUE(result);
        auto b = responder.get();
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().message, REASON_BAD_SECRET);
        // The Result tells the replayer it was refused, and carries no session.
        EXPECT_EQ((*result)[1], 0);
    }
    // ... or node-b's side to a node that dials it.
    {
        Loopback lo;
        auto impostor = std::async(std::launch::async, [&] {
            (void)recv_frame(lo.b, MAX_LINK_PAYLOAD);
            (void)send_frame(lo.b, t.challenge);
            (void)recv_frame(lo.b, MAX_LINK_PAYLOAD);
            (void)send_frame(lo.b, t.result);
        });
        auto a = link_connect(lo.a, SECRET, "node-a");
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message, REASON_BAD_SECRET);
        lo.a.shutdown_both();
        impostor.get();
    }
}

TEST(NodeLink, SealedMessagesOpenOnceInOrderOnTheirOwnLinkOnly) {
    auto first = handshake(SECRET, SECRET);
    auto second = handshake(SECRET, SECRET);
    ASSERT_TRUE(first.initiator && first.responder && second.initiator && second.responder);
    auto& a = *first.initiator;
    auto& b = *first.responder;

    const auto m1 = seal_pair_request(a, "1", "192.0.2.7", "pw");
    const auto m2 = seal_pair_request(a, "2", "192.0.2.7", "pw");
    Bytes altered = m1;
    altered[3] ^= 1;
    struct Case {
        const char* what;
        LinkSession* opener;
        Bytes message;
        bool opens;
    };
    Case cases[] = {
        {"on another link", &*second.responder, m1, false},
        {"altered", &b, altered, false},
        {"out of order", &b, m2, false},
        {"truncated", &b, Bytes(m1.begin(), m1.begin() + 10), false},
        {"in order", &b, m1, true},
        {"replayed", &b, m1, false},
        {"the next", &b, m2, true},
        {"back to its sender", &a, m2, false},
    };
    for (const auto& c : cases) {
        auto r = open_pair_request(*c.opener, c.message);
        EXPECT_EQ(bool(r), c.opens) << c.what;
        if (!r) {
            EXPECT_EQ(r.error().message, REASON_BAD_SECRET) << c.what;
        }
    }
}

TEST(NodeLink, MalformedHandshakeMessagesAreRefused) {
    LinkResponder b(SECRET, "node-b");
    LinkInitiator a(SECRET, "node-a");
    Bytes hello = a.hello();
    const Bytes cases[] = {
        {},
        Bytes(hello.begin(), hello.end() - 1),  // nonce cut short
        [&] {
            Bytes h = hello;
            h.push_back(0);
            return h;
        }(),  // trailing byte
        [&] {
            Bytes h = hello;
            h[0] = 'X';
            return h;
        }(),  // magic
        [&] {
            Bytes h = hello;
            h[5] = 0xFF;
            return h;
        }(),  // name longer than allowed
        [&] {
            Bytes h = hello;
            h[13] = '\n';
            return h;
        }(),  // a control byte in the name
    };
    for (const auto& c : cases) {
        auto r = LinkResponder(SECRET, "node-b").on_hello(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    }
    // A Proof before any Hello proves nothing.
    EXPECT_FALSE(b.on_proof(Bytes(1 + MAC_SIZE, 3)).session);
}

// Texts on a link are UTF-8 like every text on the wire: a peer's bytes that are not are
// refused, sealed or not, before they reach a log line or a viewer's reply.
TEST(NodeLink, SealedMessagesWhoseTextsAreNotUtf8AreRefused) {
    auto [a, b] = handshake(SECRET, SECRET);
    ASSERT_TRUE(a && b);
    const std::string bad = "\xC3(";  // a lead byte without its continuation
    struct Case {
        const char* what;
        std::string id, source, reason;  // a request when `reason` is empty, else a reply
    } cases[] = {
        {"request's ID", bad, "192.0.2.7", ""},
        {"request's source", "123456789", bad, ""},
        {"reply's reason", "", "", bad},
    };
    for (const auto& c : cases) {
        if (c.reason.empty()) {
            auto r = open_pair_request(*b, seal_pair_request(*a, c.id, c.source, "pw"));
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << c.what;
        } else {
            auto r = open_pair_reply(*a, seal_pair_reply(*b, {false, c.reason}));
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << c.what;
        }
    }
    // The link itself is still in step: the next well-formed message opens.
    auto ok = open_pair_reply(*a, seal_pair_reply(*b, {false, "неверный пароль"}));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->reason, "неверный пароль");
}

// The tags stored in Redis and the MACs on the link are HMAC-SHA256 of a fixed layout: nodes
// of different builds must compute the same values (figures from an independent HMAC-SHA256,
// a key longer than the hash's block among them).
TEST(NodeLink, PasswordTagsAreHmacSha256OfTheirFields) {
    struct Case {
        std::string secret, id, password;
        const char* want;
    };
    const Case cases[] = {
        {"a fleet secret of 32 characters!", "123456789", "hunter2",
         "c856aec3a8ab36e1cc19e86c7c34fa275a2961ef33ff7108417bd251ff9e239b"},
        {"a fleet secret of 32 characters!", "", "",
         "70e9ef1f960f64db44416056afbd4f6a8714cbf67ab6560814f2ce2f63058cd9"},
        {std::string(100, 'k'), "id", "пароль",
         "5462aa65b76de7f0cf03dfbb3c79849fa68b9d1851dc3fd7d0ffcead7af21931"},
    };
    for (const auto& c : cases) EXPECT_EQ(password_tag(c.secret, c.id, c.password), c.want) << c.id;
}

struct SecretCase {
    const char* what;
    std::vector<std::string> args;  // "FILE" stands for the secret file's path
    const char* file;               // its contents; nullptr: no file
    const char* env;                // RELAY_NODE_SECRET; nullptr: unset
    const char* want;               // the secret; nullptr: none; "ERR..." an error
    // $CREDENTIALS_DIRECTORY/node-secret; nullptr: the variable unset; "NOFILE": set, no file
    const char* credential = nullptr;
};

TEST(NodeSecret, ComesFromTheFileOrTheEnvironmentNeverTheCommandLine) {
    const auto path =
        std::filesystem::temp_directory_path() / ("node-secret-" + std::to_string(::getpid()));
    const SecretCase cases[] = {
        {"file, line end dropped",
         {"relay", "--node-secret-file", "FILE"},
         "0123456789abcdef\n",
         nullptr,
         "0123456789abcdef"},
        {"file, CRLF dropped",
         {"relay", "--node-secret-file", "FILE"},
         "0123456789abcdefXY\r\n",
         nullptr,
         "0123456789abcdefXY"},
        {"file wins over env",
         {"relay", "--node-secret-file", "FILE"},
         "from the file 0123",
         "from the environment",
         "from the file 0123"},
        {"environment", {"relay"}, nullptr, "from the environment", "from the environment"},
        {"neither", {"relay"}, nullptr, nullptr, nullptr},
        {"on the command line",
         {"relay", "--node-secret", "0123456789abcdef"},
         nullptr,
         "from the environment",
         "ERR--node-secret не принимается"},
        {"too short",
         {"relay", "--node-secret-file", "FILE"},
         "short\n",
         nullptr,
         "ERRсекрет связи узлов короче 16 байт"},
        {"missing file",
         {"relay", "--node-secret-file", "FILE"},
         nullptr,
         nullptr,
         "ERRфайл секрета связи узлов FILE: файла нет: создайте его (секрет одинаков на всех "
         "узлах кластера) (No such file or directory)"},
        {"a directory named as the file",
         {"relay", "--node-secret-file", "DIR"},
         nullptr,
         nullptr,
         "ERRфайл секрета связи узлов DIR: это каталог, а нужен файл с секретом (Is a directory)"},
        {"the documentation's placeholder in the file",
         {"relay", "--node-secret-file", "FILE"},
         "<the output of: head -c 32 /dev/urandom | base64>\n",
         nullptr,
         "ERRсекрет связи узлов (файл FILE) — образец из документации"},
        {"the documentation's command in the environment",
         {"relay"},
         nullptr,
         "head -c 32 /dev/urandom | base64",
         "ERRсекрет связи узлов (переменная RELAY_NODE_SECRET) — образец из документации"},
        {"a systemd credential",
         {"relay"},
         nullptr,
         nullptr,
         "from the credential 01",
         "from the credential 01\n"},
        {"a systemd credential, the environment wins",
         {"relay"},
         nullptr,
         "from the environment",
         "from the environment",
         "from the credential 01\n"},
        {"a systemd credential, the option wins",
         {"relay", "--node-secret-file", "FILE"},
         "from the file 0123",
         nullptr,
         "from the file 0123",
         "from the credential 01\n"},
        {"the unit's stand-in for a missing credential file",
         {"relay"},
         nullptr,
         nullptr,
         "ERRсекрет связи узлов короче 16 байт (файл DIR/node-secret)",
         "missing"},
        {"a credentials directory without the secret",
         {"relay"},
         nullptr,
         "from the environment",
         "from the environment",
         "NOFILE"},
    };
    const auto creds = path.string() + "-credentials";
    std::filesystem::create_directories(creds);
    for (const auto& c : cases) {
        std::filesystem::remove(path);
        if (c.file) std::ofstream(path, std::ios::binary) << c.file;
        if (c.env)
            ::setenv("RELAY_NODE_SECRET", c.env, 1);
        else
            ::unsetenv("RELAY_NODE_SECRET");
        std::filesystem::remove(creds + "/node-secret");
        if (!c.credential) {
            ::unsetenv("CREDENTIALS_DIRECTORY");
        } else {
            ::setenv("CREDENTIALS_DIRECTORY", creds.c_str(), 1);
            if (std::string_view(c.credential) != "NOFILE")
                std::ofstream(creds + "/node-secret", std::ios::binary) << c.credential;
        }
        auto args = c.args;
        for (auto& a : args)
            if (a == "FILE")
                a = path.string();
            else if (a == "DIR")
                a = creds;
        auto got = load_node_secret(args);
        std::string want = c.want ? c.want : "";
        for (auto [from, to] :
             {std::pair{std::string("FILE"), path.string()}, std::pair{std::string("DIR"), creds}})
            if (auto at = want.find(from); at != std::string::npos)
                want.replace(at, from.size(), to);
        if (want.starts_with("ERR")) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_TRUE(got.error().message.starts_with(want.substr(3))) << got.error().message;
        } else {
            ASSERT_TRUE(got) << c.what << ": " << got.error().message;
            EXPECT_EQ(got->value_or("<none>"), c.want ? want : "<none>") << c.what;
        }
    }
    std::filesystem::remove(path);
    std::filesystem::remove_all(creds);
    ::unsetenv("RELAY_NODE_SECRET");
    ::unsetenv("CREDENTIALS_DIRECTORY");
}

}  // namespace
}  // namespace rd::link
