#include "viewer/forward.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "protocol/wire.h"
#include "viewer/menu_key.h"

namespace rd {

Size initial_client_size(std::uint32_t host_width, std::uint32_t host_height) {
    return {static_cast<int>(std::max<std::uint32_t>(640, host_width / 2)),
            static_cast<int>(std::max<std::uint32_t>(360, host_height / 2))};
}

Size initial_client_size(std::uint32_t host_width, std::uint32_t host_height,
                         std::optional<Size> usable) {
    if (!usable || usable->width <= 0 || usable->height <= 0 || host_width == 0 ||
        host_height == 0) {
        return initial_client_size(host_width, host_height);
    }
    const auto uw = static_cast<std::uint64_t>(usable->width);
    const auto uh = static_cast<std::uint64_t>(usable->height);
    if (host_width <= uw && host_height <= uh) {
        return {static_cast<int>(host_width), static_cast<int>(host_height)};
    }
    // The side that runs out first sets the scale, in whole pixels of the other side.
    if (uw * host_height <= uh * host_width) {
        return {static_cast<int>(uw),
                static_cast<int>(std::max<std::uint64_t>(1, uw * host_height / host_width))};
    }
    return {static_cast<int>(std::max<std::uint64_t>(1, uh * host_width / host_height)),
            static_cast<int>(uh)};
}

std::string window_title(const TitleState& state) {
    if (state.menu_open) return MENU_TEXT;
    std::string t = state.escape_quits ? WINDOW_TITLE : WINDOW_TITLE_NAME;
    t += ". " + state.peer + ", ";
    t += state.closed ? "соединение закрыто" : state.secure ? "защищено" : "без шифрования";
    t += ". " + (state.note.empty() ? std::string("F8 — меню") : state.note);
    return t;
}

std::optional<SpecialKey> special_key_for(Key key) {
    switch (key) {
        case Key::Down:
            return SpecialKey::Down;
        case Key::Left:
            return SpecialKey::Left;
        case Key::Right:
            return SpecialKey::Right;
        case Key::Up:
            return SpecialKey::Up;
        case Key::Backspace:
            return SpecialKey::Backspace;
        case Key::Delete:
            return SpecialKey::Delete;
        case Key::End:
            return SpecialKey::End;
        case Key::Enter:
            return SpecialKey::Enter;
        case Key::Home:
            return SpecialKey::Home;
        case Key::Tab:
            return SpecialKey::Tab;
        default:
            return std::nullopt;
    }
}

namespace {

// The host pixel (0 .. host_size - 1) drawn at client coordinate `p` along one axis, for an
// image that spans `length` client pixels from `start`, then the centre of that pixel as a
// fraction of the host side.
float axis_to_host(float p, int start, int length, std::uint32_t host_size) {
    // The client pixel under the pointer, taken at its centre.
    const double centre = std::floor(static_cast<double>(p)) + 0.5 - start;
    double pixel = std::floor(centre * host_size / length);
    pixel = std::clamp(pixel, 0.0, static_cast<double>(host_size) - 1);
    return static_cast<float>((pixel + 0.5) / host_size);
}

template <class E>
void add(std::vector<InputEvent>& out, E event) {
    InputEvent e{std::move(event)};
    out.push_back(std::move(e));
}

}  // namespace

std::optional<InputEvent::MouseMove> pointer_to_host(PointF p, const Rect& image,
                                                     std::uint32_t host_width,
                                                     std::uint32_t host_height) {
    if (image.w <= 0 || image.h <= 0 || host_width == 0 || host_height == 0) return std::nullopt;
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
    return InputEvent::MouseMove{axis_to_host(p.x, image.x, image.w, host_width),
                                 axis_to_host(p.y, image.y, image.h, host_height)};
}

std::vector<InputEvent> InputForwarder::forward(const InputSample& s) {
    std::vector<InputEvent> out;

    // Only when the host pixel under the pointer changes: an idle pointer sends nothing.
    if (auto move = pointer_to_host(s.pointer, s.image, host_width_, host_height_)) {
        if (!last_pointer_ || !(*last_pointer_ == *move)) {
            add(out, *move);
            last_pointer_ = move;
        }
    }

    for (std::uint8_t b = 0; b < 3; ++b) {
        if (s.buttons[b] != last_buttons_[b]) {
            add(out, InputEvent::MouseButton{b, s.buttons[b]});
            last_buttons_[b] = s.buttons[b];
        } else if (s.pressed[b]) {
            // Pressed and released (or released and pressed again) within one iteration: the
            // host gets the whole click rather than nothing.
            add(out, InputEvent::MouseButton{b, !s.buttons[b]});
            add(out, InputEvent::MouseButton{b, s.buttons[b]});
        }
    }

    if (const std::int32_t notches = wheel_.take_notches(s.wheel); notches != 0) {
        add(out, InputEvent::Scroll{notches});
    }

    if (!s.text.empty()) add(out, InputEvent::Text{s.text});

    if (!physical_keys_) {
        for (Key k : s.keys) {
            if (auto special = special_key_for(k)) add(out, InputEvent::Key{*special});
        }
    }
    return out;
}

std::vector<PhysicalKey> KeyForwarder::forward(const std::vector<KeyEvent>& events) {
    std::vector<PhysicalKey> out;
    out.reserve(events.size());
    for (const KeyEvent& e : events) {
        if (e.code == 0 || e.code > PHYSICAL_KEY_MAX) continue;  // no key the host knows
        const auto at = std::find(down_.begin(), down_.end(), e.code);
        if (e.down && at == down_.end()) down_.push_back(e.code);
        if (!e.down && at != down_.end()) down_.erase(at);
        out.push_back(PhysicalKey{e.code, e.down});
    }
    return out;
}

std::vector<PhysicalKey> KeyForwarder::release_all() {
    std::vector<PhysicalKey> out;
    for (auto it = down_.rbegin(); it != down_.rend(); ++it) out.push_back(PhysicalKey{*it, false});
    down_.clear();
    return out;
}

void send_keys(Stream& write, const std::vector<PhysicalKey>& keys, secure::RecordWriter& records) {
    for (const PhysicalKey& k : keys) (void)records.send(write, encode_record(ViewerRecord{k}));
}

void send_events(Stream& write, const std::vector<InputEvent>& events,
                 secure::RecordWriter* records) {
    for (const InputEvent& e : events) {
        if (records) {
            (void)records->send(write, encode_payload(ClientMsg{e}));
        } else {
            (void)send_msg(write, ClientMsg{e});
        }
    }
}

}  // namespace rd
