#include "viewer/window_loop.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "protocol/secure_messages.h"
#include "viewer/forward.h"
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

// The key that opens the viewer's own menu is the viewer's, never the host's.
std::vector<KeyEvent> without_menu_key(std::vector<KeyEvent> events) {
    std::erase_if(events, [](const KeyEvent& e) { return e.code == MENU_KEY_CODE; });
    return events;
}

}  // namespace

Status window_loop(Stream write, std::shared_ptr<SharedFramebuffer> fb, std::uint32_t width,
                   std::uint32_t height, std::optional<secure::RecordWriter> records,
                   secure::Capabilities common, std::shared_ptr<ClipboardOutbox> clipboard) {
    // Declared before the window: the window's character sink and wake handler refer to them.
    // The window draws straight from the framebuffer, under its lock: the screen is held once.
    TextCollector text;
    std::uint64_t seen = 0;
    const Size size = initial_client_size(width, height);
    auto created = Window::create_window(WINDOW_TITLE, size.width, size.height);
    if (!created) return fail(created.error());
    std::unique_ptr<Window> window = std::move(*created);
    window->set_frame_rate(FRAME_RATE);
    window->set_char_sink([&text](std::uint32_t cp) { text.add(cp); });
    window->set_image_lock(&fb->mutex);
    window->set_wake_handler([&] { return changed_rows(*fb, seen); });
    const FrameWake wake(*fb, window->wake_signal());
    bool first = true;
    // Keys by physical key when both ends agreed on it: every key goes to the host, Escape
    // too, and only the text of an input method goes as text. Otherwise the special keys and
    // typed text go as plain messages, and Escape leaves.
    const bool physical_keys = records && common.has(secure::Feature::FullKeyboard);
    InputForwarder forwarder(width, height, physical_keys);
    KeyForwarder keys;
    window->set_input_method_text_only(physical_keys);
    window->set_capture_system_keys(physical_keys);
    bool escape_pressed = false;

    while (window->window_open() &&
           (physical_keys || (!window->key_held(Key::Escape) && !escape_pressed))) {
        const bool changed = changed_rows(*fb, seen).has_value() || first;
        first = false;
        // The pixels' address and count never change; only what they hold, under the lock.
        if (auto ok = window->present(fb->pixels.data(), fb->pixels.size(), static_cast<int>(width),
                                      static_cast<int>(height), changed);
            !ok) {
            return ok;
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
        sample.keys = window->poll_key_presses();
        // A tap of Escape shorter than one iteration is still an Escape.
        escape_pressed = std::ranges::find(sample.keys, Key::Escape) != sample.keys.end();
        if (physical_keys) {
            // The key changes first: a modifier pressed in this iteration holds for its click.
            send_keys(write, keys.forward(without_menu_key(window->key_events())), *records);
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
        if (physical_keys) send_keys(write, keys.release_all(), *records);
        (void)records->send_end(write);
    }
    print_line("VIEWER: выход.");
    window.reset();
    return {};
}

}  // namespace rd
