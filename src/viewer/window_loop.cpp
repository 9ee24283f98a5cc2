#include "viewer/window_loop.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "protocol/secure_messages.h"
#include "viewer/forward.h"
#include "viewer/menu_key.h"
#include "window/char_sink.h"
#include "window/window.h"

namespace rd {

namespace {

// The rows that Frames changed since the window last drew them.
std::optional<Rows> changed_rows(SharedFramebuffer& fb, std::uint64_t& seen) {
    const auto rows = take_changed_rows(fb, seen);
    if (!rows) return std::nullopt;
    return Rows{static_cast<int>(rows->begin), static_cast<int>(rows->end)};
}

// While the window is open, each applied Frame wakes it, so the Frame is drawn when it
// arrives instead of at the next pacing tick.
class FrameWake {
public:
    FrameWake(SharedFramebuffer& fb, std::shared_ptr<WakeSignal> signal) : fb_(fb) {
        std::lock_guard lock(fb_.mutex);
        fb_.on_frame = [signal = std::move(signal)] { signal->wake(); };
    }
    ~FrameWake() {
        std::lock_guard lock(fb_.mutex);
        fb_.on_frame = nullptr;
    }
    FrameWake(const FrameWake&) = delete;
    FrameWake& operator=(const FrameWake&) = delete;

private:
    SharedFramebuffer& fb_;
};

// How long a passing note stays in the title.
constexpr std::chrono::seconds NOTE_TIME{3};
constexpr const char* NOT_SENT_NOTE = "эта клавиша в этом сеансе не передаётся";

}  // namespace

Status window_loop(Stream write, std::shared_ptr<SharedFramebuffer> fb, std::uint32_t width,
                   std::uint32_t height, std::optional<secure::RecordWriter> records,
                   const WindowOptions& options, std::shared_ptr<ClipboardOutbox> clipboard) {
    // Declared before the window: the window's character sink and wake handler refer to them.
    // The window draws straight from the framebuffer, under its lock: the screen is held once.
    TextCollector text;
    std::uint64_t seen = 0;
    // Keys by physical key when both ends agreed on it: every key but the menu's goes to the
    // host, Escape too, and only the text of an input method goes as text. Otherwise the
    // special keys and typed text go as plain messages, and Escape leaves.
    const bool physical_keys = options.keys_sent && records.has_value();
    TitleState title{
        .peer = options.peer, .secure = records.has_value(), .escape_quits = !physical_keys};
    std::string shown = window_title(title);
    const Size size = initial_client_size(width, height, Window::usable_client_area());
    auto created = Window::create_window(shown, size.width, size.height);
    if (!created) return fail(created.error());
    std::unique_ptr<Window> window = std::move(*created);
    window->set_frame_rate(FRAME_RATE);
    window->set_char_sink([&text](std::uint32_t cp) { text.add(cp); });
    window->set_image_lock(&fb->mutex);
    window->set_wake_handler([&] { return changed_rows(*fb, seen); });
    if (options.fullscreen) window->set_fullscreen(true);
    const FrameWake wake(*fb, window->wake_signal());
    bool first = true;
    InputForwarder forwarder(width, height, physical_keys);
    KeyForwarder sent_keys;
    MenuKey menu(physical_keys);
    window->set_input_method_text_only(physical_keys);
    window->set_capture_system_keys(physical_keys);
    bool escape_pressed = false;
    bool ended = false;
    bool quit = false;
    std::chrono::steady_clock::time_point note_until{};

    auto escape_ends = [&] {
        return title.escape_quits && (window->key_held(Key::Escape) || escape_pressed);
    };
    while (window->window_open() && !quit && !escape_ends()) {
        const bool changed = changed_rows(*fb, seen).has_value() || first;
        first = false;
        // The pixels' address and count never change; only what they hold, under the lock.
        if (auto ok = window->present(fb->pixels.data(), fb->pixels.size(), static_cast<int>(width),
                                      static_cast<int>(height), changed);
            !ok) {
            return ok;
        }
        if (!ended) {
            std::lock_guard lock(fb->mutex);
            ended = fb->ended;
        }
        if (ended && !title.closed) {
            title.closed = true;
            window->set_dimmed(true);
        }

        MenuOutcome keys = menu.filter(window->key_events());
        std::vector<MenuCommand> commands = window->menu_commands();
        commands.insert(commands.end(), keys.commands.begin(), keys.commands.end());
        const auto now = std::chrono::steady_clock::now();
        for (MenuCommand c : commands) {
            switch (c) {
                case MenuCommand::Fullscreen:
                    window->set_fullscreen(!window->fullscreen());
                    break;
                case MenuCommand::OneToOne:
                    window->set_view_scale(window->view_scale() == ViewScale::Fit
                                               ? ViewScale::OneToOne
                                               : ViewScale::Fit);
                    break;
                case MenuCommand::Quit:
                    quit = true;
                    break;
                case MenuCommand::CtrlAltDel:
                case MenuCommand::SendMenuKey: {
                    // Picked in the window's own menu: the same as the menu key's D or F8.
                    MenuKey picker(physical_keys);
                    const std::uint16_t item =
                        c == MenuCommand::CtrlAltDel ? SCAN_D : MENU_KEY_CODE;
                    const MenuOutcome sent = picker.filter({{MENU_KEY_CODE, true},
                                                            {MENU_KEY_CODE, false},
                                                            {item, true},
                                                            {item, false}});
                    keys.forward.insert(keys.forward.end(), sent.forward.begin(),
                                        sent.forward.end());
                    if (sent.commands.empty()) break;
                    [[fallthrough]];
                }
                case MenuCommand::NotSent:
                    title.note = NOT_SENT_NOTE;
                    note_until = now + NOTE_TIME;
                    break;
            }
        }
        if (!title.note.empty() && now >= note_until) title.note.clear();
        title.menu_open = menu.open();
        if (std::string t = window_title(title); t != shown) {
            window->set_title(t);
            shown = std::move(t);
        }
        const std::vector<Key> presses = window->poll_key_presses();
        // A tap of Escape shorter than one iteration is still an Escape.
        escape_pressed = std::ranges::find(presses, Key::Escape) != presses.end();
        // Nothing is sent once the connection has ended: the window only shows what was, and
        // what is typed meanwhile is dropped.
        if (ended) {
            (void)text.take();
            continue;
        }

        InputSample sample;
        sample.pointer = window->pointer_position();
        sample.image = window->placement().image;
        sample.buttons = {window->button_held(Button::Left), window->button_held(Button::Right),
                          window->button_held(Button::Middle)};
        sample.pressed = {window->button_pressed(Button::Left),
                          window->button_pressed(Button::Right),
                          window->button_pressed(Button::Middle)};
        sample.wheel = window->wheel_amount();
        sample.text = text.take();
        // A key the menu took types nothing on the host.
        if (keys.consumed) sample.text.clear();
        sample.keys = presses;
        if (physical_keys) {
            // The key changes first: a modifier pressed in this iteration holds for its click.
            // Only the keys the menu let through; physical keys only where both ends took them
            // up, as otherwise the host would not know the message.
            send_keys(write, sent_keys.forward(keys.forward), *records);
        }
        send_events(write, forwarder.forward(sample), records ? &*records : nullptr);
        if (records && clipboard) {
            if (auto copied = clipboard->take()) {
                (void)records->send(write,
                                    encode_record(ViewerRecord{ClipboardText{std::move(*copied)}}));
            }
        }
    }

    if (records) {
        // Nothing stays pressed on the host when the viewer leaves.
        if (physical_keys) send_keys(write, sent_keys.release_all(), *records);
        (void)records->send_end(write);
    }
    print_line("VIEWER: выход.");
    window.reset();
    return {};
}

}  // namespace rd
