// The host's secure session over a real loopback connection: the handshake, then the session in
// records both ways, with a recording injector. The test plays the viewer with the secure
// library's own viewer side, and sends what a hostile or broken viewer would.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/secure_host.h"
#include "loopback.h"
#include "protocol/frame.h"
#include "protocol/secure_messages.h"
#include "protocol/wire.h"

namespace rd {
namespace {

using namespace std::chrono_literals;
constexpr auto DEADLINE = 10s;
constexpr std::uint64_t W = 64, H = 48;

struct InputLog {
    std::mutex mutex;
    std::vector<InputEvent> events;
    std::vector<PhysicalKey> keys;
    std::atomic<bool> released{false};
    std::vector<InputEvent> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<PhysicalKey> key_snapshot() {
        std::lock_guard lock(mutex);
        return keys;
    }
};

class RecordingInjector : public InputInjector {
public:
    explicit RecordingInjector(std::shared_ptr<InputLog> log) : log_(std::move(log)) {}
    ~RecordingInjector() override { log_->released = true; }
    Status inject_event(const InputEvent& e, std::uint64_t, std::uint64_t) override {
        std::lock_guard lock(log_->mutex);
        log_->events.push_back(e);
        return {};
    }
    Status inject_key(std::uint16_t code, bool down) override {
        std::lock_guard lock(log_->mutex);
        log_->keys.push_back(PhysicalKey{code, down});
        return {};
    }

private:
    std::shared_ptr<InputLog> log_;
};

secure::SecureOptions options(const std::string& password) {
    secure::SecureOptions o;
    o.prs = secure::Bytes(password.begin(), password.end());
    o.timeout = DEADLINE;
    return o;
}

const InputEvent MOVE{InputEvent::MouseMove{0.25f, 0.75f}};
const InputEvent CLICK{InputEvent::MouseButton{}};

std::vector<std::uint8_t> input(const InputEvent& e) { return encode_payload(ClientMsg{e}); }

// A clipboard agent that keeps what the session puts on it; the test copies on the host by
// calling the events the session gave it.
struct ClipboardLog {
    std::mutex mutex;
    std::vector<std::string> set;
    std::optional<ClipboardEvents> events;
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return set;
    }
};

class FakeClipboard : public Clipboard {
public:
    explicit FakeClipboard(std::shared_ptr<ClipboardLog> log) : log_(std::move(log)) {}
    void set_text(std::string utf8) override {
        std::lock_guard lock(log_->mutex);
        log_->set.push_back(std::move(utf8));
    }

private:
    std::shared_ptr<ClipboardLog> log_;
};

const secure::Capabilities CLIPBOARD_FEATURE =
    secure::Capabilities::of({{static_cast<std::uint16_t>(secure::Feature::Clipboard), 1}});

// A host with one screen and a recording injector, serving one secure session on a thread.
struct SecureHost {
    SecureHost(const std::string& password, Stream host_side,
               std::optional<secure::SecureOptions> opts = std::nullopt,
               Perms perms = SESSION_OPTIONS) {
        std::vector<std::uint8_t> px(W * H * 4, 0x5a);
        publish_frame(handler, FrameView{px.data(), W * 4, W, H});
        SessionDeps deps = default_session_deps();
        deps.create_injector = [log = log]() -> Result<std::unique_ptr<InputInjector>> {
            return std::make_unique<RecordingInjector>(log);
        };
        deps.create_clipboard =
            [clipboard = clipboard](ClipboardEvents events) -> Result<std::unique_ptr<Clipboard>> {
            {
                std::lock_guard lock(clipboard->mutex);
                clipboard->events = std::move(events);
            }
            return std::make_unique<FakeClipboard>(clipboard);
        };
        std::packaged_task<Error()> task([this, stream = std::move(host_side), deps,
                                          o = opts.value_or(options(password)), perms]() mutable {
            return run_secure_session(
                std::move(stream), latest, perms, deps, o,
                [this](bool passed) { (passed ? passes : failures)++; }, {},
                [this](const secure::Capabilities& common) {
                    line = secure_session_line("1.2.3.4:5", common);
                });
        });
        result = task.get_future();
        std::thread(std::move(task)).detach();
    }
    std::shared_ptr<LatestFrame> latest = std::make_shared<LatestFrame>();
    CaptureHandler handler{latest};
    std::shared_ptr<InputLog> log = std::make_shared<InputLog>();
    std::shared_ptr<ClipboardLog> clipboard = std::make_shared<ClipboardLog>();
    std::atomic<int> passes{0}, failures{0};
    std::string line;  // the host's line for the session, written before it starts
    std::future<Error> result;
};

// What the viewer does after a successful handshake, and how the session must end.
struct RecordCase {
    const char* name;
    // Sends to the host; `w` seals with the viewer's stream.
    std::function<void(Stream&, secure::RecordWriter&)> send;
    std::vector<InputEvent> injected;  // in order
    const char* error;                 // the start of the session's error
};

TEST(SecureHostSession, InputArrivesOnlyInWholeAuthenticRecords) {
    const RecordCase cases[] = {
        {"sealed input, then the authenticated end",
         [](Stream& s, secure::RecordWriter& w) {
             ASSERT_TRUE(w.send(s, input(MOVE)));
             ASSERT_TRUE(w.send(s, input(CLICK)));
             ASSERT_TRUE(w.send_end(s));
         },
         {MOVE, CLICK},
         "failed to fill whole buffer"},
        {"an altered record",
         [](Stream& s, secure::RecordWriter& w) {
             ASSERT_TRUE(w.send(s, input(MOVE)));
             auto sealed = w.seal(input(CLICK));
             std::vector<std::uint8_t> bad(sealed.begin(), sealed.end());
             bad[bad.size() / 2] ^= 0x01;
             ASSERT_TRUE(send_frame(s, bad));
             ASSERT_TRUE(w.send(s, input(MOVE)));
         },
         {MOVE},
         secure::RECORD_AUTH_FAILED},
        {"a replayed record",
         [](Stream& s, secure::RecordWriter& w) {
             auto sealed = w.seal(input(MOVE));
             const std::vector<std::uint8_t> copy(sealed.begin(), sealed.end());
             ASSERT_TRUE(send_frame(s, copy));
             ASSERT_TRUE(send_frame(s, copy));
         },
         {MOVE},
         secure::RECORD_AUTH_FAILED},
        {"a plain message inside the secure session",
         [](Stream& s, secure::RecordWriter&) { ASSERT_TRUE(send_msg(s, ClientMsg{MOVE})); },
         {},
         "secure record"},
        {"a record announced larger than any input",
         [](Stream& s, secure::RecordWriter&) {
             const std::uint8_t header[4] = {0xff, 0xff, 0xff, 0x7f};
             ASSERT_TRUE(s.write_all(header, 4));
         },
         {},
         "message of"},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto [viewer, host_side] = test::loopback_pair();
        SecureHost host("пароль", std::move(host_side));

        auto first = secure::read_host_first_frame(viewer, DEADLINE);
        ASSERT_TRUE(first && first->secure);
        auto session = secure::viewer_handshake(viewer, *first, options("пароль"));
        ASSERT_TRUE(session) << session.error().error.message;
        // The Hello and the first Frame come sealed.
        auto hello = session->reader.recv(viewer, 64);
        ASSERT_TRUE(hello && !hello->end);
        auto msg = decode_server_msg(hello->message);
        ASSERT_TRUE(msg && std::holds_alternative<ServerMsg::Hello>(msg->value));
        EXPECT_EQ(std::get<ServerMsg::Hello>(msg->value),
                  (ServerMsg::Hello{W, H, SESSION_OPTIONS}));
        auto frame = session->reader.recv(viewer, max_server_msg_payload(W, H));
        ASSERT_TRUE(frame && !frame->end);
        msg = decode_server_msg(frame->message);
        ASSERT_TRUE(msg && std::holds_alternative<ServerMsg::Frame>(msg->value));

        c.send(viewer, session->writer);
        ASSERT_EQ(host.result.wait_for(DEADLINE), std::future_status::ready)
            << "the session went on";
        const Error e = host.result.get();
        EXPECT_EQ(e.message.rfind(c.error, 0), 0u) << e.message;
        EXPECT_TRUE(test::wait_until([&] { return host.log->released.load(); }, DEADLINE));
        EXPECT_EQ(host.log->snapshot(), c.injected);
        EXPECT_EQ(host.passes, 1);
    }
}

// The clipboard crosses only when both sides offer it: the host's copies reach the viewer in
// records between Frames, and the viewer's text reaches the host's clipboard only with control.
// Input goes on around the clipboard's records.
TEST(SecureHostSession, ClipboardTextCrossesOnlyWhenBothSidesShareIt) {
    struct Case {
        const char* name;
        bool host_offers;
        bool control;
        const char* line;
        std::vector<std::string> set_on_host;
    };
    const Case cases[] = {
        {"shared, with control",
         true,
         true,
         "HOST: зритель 1.2.3.4:5: защищённый сеанс, буфер обмена общий.",
         {"от зрителя ✓"}},
        {"shared, without control",
         true,
         false,
         "HOST: зритель 1.2.3.4:5: защищённый сеанс, буфер обмена общий.",
         {}},
        {"not offered by the host",
         false,
         true,
         "HOST: зритель 1.2.3.4:5: защищённый сеанс, без общего буфера обмена.",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [viewer, host_side] = test::loopback_pair();
        Perms perms = SESSION_OPTIONS;
        perms.control = c.control;
        secure::SecureOptions offered = options("пароль");
        offered.features = c.host_offers ? CLIPBOARD_FEATURE : secure::Capabilities{};
        SecureHost host("пароль", std::move(host_side), offered, perms);
        auto first = secure::read_host_first_frame(viewer, DEADLINE);
        ASSERT_TRUE(first && first->secure);
        secure::SecureOptions o = options("пароль");
        o.features = CLIPBOARD_FEATURE;
        auto session = secure::viewer_handshake(viewer, *first, o);
        ASSERT_TRUE(session) << session.error().error.message;
        EXPECT_EQ(session->common.has(secure::Feature::Clipboard), c.host_offers);
        auto hello = session->reader.recv(viewer, 64);
        ASSERT_TRUE(hello && !hello->end);
        auto frame = session->reader.recv(viewer, max_server_msg_payload(W, H));
        ASSERT_TRUE(frame && !frame->end);
        EXPECT_EQ(host.line, c.line);

        std::optional<ClipboardEvents> events;
        {
            std::lock_guard lock(host.clipboard->mutex);
            events = host.clipboard->events;
        }
        ASSERT_EQ(events.has_value(), c.host_offers) << "the agent was started";
        if (c.host_offers) {
            // A copy on the host: the next record is its text.
            events->changed("с хоста ✓");
            auto ready = viewer.wait_readable(DEADLINE);
            ASSERT_TRUE(ready && *ready);
            auto record = session->reader.recv(viewer, CLIPBOARD_TEXT_MAX + 12);
            ASSERT_TRUE(record && !record->end);
            auto decoded = decode_host_record(record->message);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->value, (HostRecord{ClipboardText{"с хоста ✓"}}.value));
            ASSERT_TRUE(session->writer.send(
                viewer, encode_record(ViewerRecord{ClipboardText{"от зрителя ✓"}})));
        }
        ASSERT_TRUE(session->writer.send(viewer, input(MOVE)));
        ASSERT_TRUE(session->writer.send_end(viewer));
        ASSERT_EQ(host.result.wait_for(DEADLINE), std::future_status::ready);
        EXPECT_EQ(host.result.get().message, "failed to fill whole buffer");
        EXPECT_TRUE(test::wait_until([&] { return host.log->released.load(); }, DEADLINE));
        EXPECT_EQ(host.log->snapshot(),
                  c.control ? std::vector<InputEvent>{MOVE} : std::vector<InputEvent>{});
        EXPECT_EQ(host.clipboard->snapshot(), c.set_on_host);
    }
}

// A viewer that does not know the password, or has none: the session never starts, the host
// says why, and only a real password check counts as a guess.
TEST(SecureHostSession, RefusedViewersGetNoSession) {
    enum class Viewer { WrongPassword, NoPassword, LeavesAfterTheHostsConfirmation };
    struct Case {
        const char* name;
        Viewer viewer;
        const char* error;  // the start of the host's refusal
        int failures;       // password checks counted as failed
    };
    const Case cases[] = {
        {"wrong password", Viewer::WrongPassword, "неверный пароль", 1},
        {"no password", Viewer::NoPassword,
         "зритель без защищённого сеанса не принят: хост требует пароль", 0},
        // The host's confirmation lets a guesser tell whether his guess was right: leaving
        // without a word after it is still a checked guess.
        {"leaves after the host's confirmation", Viewer::LeavesAfterTheHostsConfirmation, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [viewer, host_side] = test::loopback_pair();
        SecureHost host("пароль", std::move(host_side));
        auto first = secure::read_host_first_frame(viewer, DEADLINE);
        ASSERT_TRUE(first && first->secure);
        switch (c.viewer) {
            case Viewer::WrongPassword: {
                auto session = secure::viewer_handshake(viewer, *first, options("не тот"));
                ASSERT_FALSE(session);
                EXPECT_EQ(session.error().refusal, secure::Refusal::WrongPassword);
                break;
            }
            case Viewer::NoPassword:
                ASSERT_TRUE(secure::decline_secure(viewer, secure::DeclineReason::NoPassword));
                break;
            case Viewer::LeavesAfterTheHostsConfirmation: {
                // A well-formed hello with a share of a guessed password, then silence.
                const secure::Bytes guess{'g', 'u', 'e', 's', 's'};
                auto party = secure::cpace::CpaceParty::start(secure::cpace::Role::Initiator, guess,
                                                              {}, guess, {});
                ASSERT_TRUE(party);
                secure::ViewerHello hello;
                hello.share = party->share();
                ASSERT_TRUE(send_frame(viewer, secure::encode_handshake(hello)));
                auto confirm = recv_frame(viewer, secure::HANDSHAKE_MAX_PAYLOAD);
                ASSERT_TRUE(confirm);
                auto decoded = secure::decode_handshake(*confirm);
                ASSERT_TRUE(decoded && std::holds_alternative<secure::HostConfirm>(*decoded));
                viewer.shutdown_both();
                break;
            }
        }
        ASSERT_EQ(host.result.wait_for(DEADLINE), std::future_status::ready);
        EXPECT_EQ(host.result.get().message.rfind(c.error, 0), 0u);
        EXPECT_EQ(host.failures, c.failures);
        EXPECT_EQ(host.passes, 0);
        EXPECT_TRUE(test::closed_within(viewer, DEADLINE));
    }
}

// The host offers the whole keyboard; a viewer that offers it too has its physical keys
// injected in order beside its plain input, and an older viewer that offers nothing never has
// one injected: sending one anyway ends its control, not the session.
TEST(SecureHostSession, PhysicalKeysOnlyWhenBothSidesOfferTheWholeKeyboard) {
    auto security = host_security({"host", "--secure", "--password", "пароль"});
    ASSERT_TRUE(security);
    ASSERT_TRUE(security->options.features.has(secure::Feature::FullKeyboard));
    security->options.timeout = DEADLINE;
    const secure::Capabilities full_keyboard =
        secure::Capabilities::of({{static_cast<std::uint16_t>(secure::Feature::FullKeyboard), 1}});
    const auto key = [](std::uint16_t code, bool down) {
        return encode_record(ViewerRecord{PhysicalKey{code, down}});
    };
    struct Case {
        const char* name;
        secure::Capabilities viewer_offers;
        std::vector<PhysicalKey> injected_keys;
        std::vector<InputEvent> injected;
    };
    const Case cases[] = {
        {"both offer it",
         full_keyboard,
         {{0x1D, true}, {0x2E, true}, {0x2E, false}, {0x1D, false}, {0x01, true}, {0x01, false}},
         {MOVE, CLICK}},
        {"an older viewer", {}, {}, {MOVE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [viewer, host_side] = test::loopback_pair();
        SecureHost host("пароль", std::move(host_side), security->options);
        auto first = secure::read_host_first_frame(viewer, DEADLINE);
        ASSERT_TRUE(first && first->secure);
        secure::SecureOptions mine = options("пароль");
        mine.features = c.viewer_offers;
        auto session = secure::viewer_handshake(viewer, *first, mine);
        ASSERT_TRUE(session) << session.error().error.message;
        EXPECT_EQ(session->common.has(secure::Feature::FullKeyboard),
                  c.viewer_offers.has(secure::Feature::FullKeyboard));
        secure::RecordWriter& w = session->writer;
        ASSERT_TRUE(w.send(viewer, input(MOVE)));
        for (const auto& [code, down] : std::vector<std::pair<std::uint16_t, bool>>{{0x1D, true},
                                                                                    {0x2E, true},
                                                                                    {0x2E, false},
                                                                                    {0x1D, false},
                                                                                    {0x01, true},
                                                                                    {0x01, false}})
            ASSERT_TRUE(w.send(viewer, key(code, down)));
        ASSERT_TRUE(w.send(viewer, input(CLICK)));
        // The screen still comes after whatever the keys did: the session goes on.
        auto hello = session->reader.recv(viewer, 64);
        ASSERT_TRUE(hello && !hello->end);
        auto frame = session->reader.recv(viewer, max_server_msg_payload(W, H));
        ASSERT_TRUE(frame && !frame->end);
        ASSERT_TRUE(w.send_end(viewer));
        viewer.shutdown_both();  // a reader that stopped taking input only sees the close
        ASSERT_EQ(host.result.wait_for(DEADLINE), std::future_status::ready);
        EXPECT_TRUE(test::wait_until([&] { return host.log->released.load(); }, DEADLINE));
        EXPECT_EQ(host.log->key_snapshot(), c.injected_keys);
        EXPECT_EQ(host.log->snapshot(), c.injected);
    }
}

}  // namespace
}  // namespace rd
