#pragma once
// Turning one iteration's local input into the events sent to the host, and the window's
// parameters that follow from the host screen.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.h"
#include "protocol/messages.h"
#include "protocol/secure_messages.h"
#include "window/placement.h"
#include "window/wheel.h"
#include "window/window.h"

#include "secure/records.h"

namespace rd {

// The title's base: the program's name, and how to leave where Escape ends the viewer (a
// session that sends Escape to the host leaves through the menu key instead).
inline constexpr const char* WINDOW_TITLE = "Удалённый доступ — viewer. ESC — выход";
inline constexpr const char* WINDOW_TITLE_NAME = "Удалённый доступ — viewer";
inline constexpr int FRAME_RATE = 60;

// What the window's title says.
struct TitleState {
    std::string peer;          // the host's address, or its ID and relay server
    bool secure = false;       // a secure session
    bool escape_quits = true;  // Escape ends the viewer (it is not sent to the host)
    bool closed = false;       // the connection has ended
    bool menu_open = false;    // the menu key was pressed: the title lists the commands
    std::string note;          // a passing message, in place of the menu key's hint
    bool operator==(const TitleState&) const = default;
};

// "{base}. {peer}, {защищено | без шифрования | соединение закрыто}. {F8 — меню | note}",
// the base being WINDOW_TITLE where Escape ends the viewer and WINDOW_TITLE_NAME where it is
// sent; while the menu is open, the menu's commands alone.
std::string window_title(const TitleState& state);

// Half the host screen, at least 640 x 360.
Size initial_client_size(std::uint32_t host_width, std::uint32_t host_height);
// The host screen itself when it fits in `usable` (the local screen's room for a client
// area), else the largest size of its shape that fits there; half as above when the local
// screen could not be read or the host screen is empty.
Size initial_client_size(std::uint32_t host_width, std::uint32_t host_height,
                         std::optional<Size> usable);

// The special key a window key is forwarded as, or none for a key that is not forwarded.
std::optional<SpecialKey> special_key_for(Key key);

// The MouseMove for a pointer at `p` (client pixels) over an image placed at `image`: the centre
// of the host pixel drawn under the pointer, as fractions of the host screen, so the host's
// truncating scale lands on that pixel. Over a band, the nearest edge of the image. None when
// nothing is drawn (a minimized window, an empty host screen).
std::optional<InputEvent::MouseMove> pointer_to_host(PointF p, const Rect& image,
                                                     std::uint32_t host_width,
                                                     std::uint32_t host_height);

// What the window reported for one iteration.
struct InputSample {
    PointF pointer;
    Rect image;                     // where the image was drawn
    std::array<bool, 3> buttons{};  // left, right, middle
    std::array<bool, 3> pressed{};  // went down during the iteration
    float wheel = 0;                // notches, positive away from the user
    std::string text;
    std::vector<Key> keys;  // as poll_key_presses lists them
};

// The forwarding state of one window loop: what was last sent, and the wheel's leftover.
class InputForwarder {
public:
    // With `physical_keys` every key travels as a PhysicalKey (KeyForwarder), so the keys of a
    // sample are not sent again as special keys.
    InputForwarder(std::uint32_t host_width, std::uint32_t host_height, bool physical_keys = false)
        : host_width_(host_width), host_height_(host_height), physical_keys_(physical_keys) {}

    // The events for one iteration, in the order they are sent: pointer, buttons (left, right,
    // middle), wheel, text, keys.
    std::vector<InputEvent> forward(const InputSample& s);

private:
    std::uint32_t host_width_;
    std::uint32_t host_height_;
    bool physical_keys_;
    std::optional<InputEvent::MouseMove> last_pointer_;
    std::array<bool, 3> last_buttons_{};
    WheelAccumulator wheel_;
};

// The physical keys of a session that agreed on them: each key change goes to the host as it
// came, and the keys sent down and not yet up are remembered, so the viewer can let go of them
// when it leaves.
class KeyForwarder {
public:
    // The records for one iteration's key changes, in their order.
    std::vector<PhysicalKey> forward(const std::vector<KeyEvent>& events);
    // An up for every key sent down and not up since, the last pressed first; forgets them.
    std::vector<PhysicalKey> release_all();

private:
    std::vector<std::uint16_t> down_;  // in the order they went down
};

// Sends each key as a PhysicalKey record of the secure session; a failed send is ignored.
void send_keys(Stream& write, const std::vector<PhysicalKey>& keys, secure::RecordWriter& records);

// Sends each event as a ClientMsg; a failed send is ignored (the connection may be gone, and
// the window stays usable until the user closes it). With `records`, each goes sealed in a
// record of the secure session.
void send_events(Stream& write, const std::vector<InputEvent>& events,
                 secure::RecordWriter* records = nullptr);

}  // namespace rd
