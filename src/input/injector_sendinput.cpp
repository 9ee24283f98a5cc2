// Windows injector: the translated records go to SendInput, one call per event.
#include <windows.h>

#include <variant>
#include <vector>

#include "input/injector.h"
#include "input/translate.h"

namespace rd {
namespace {

#if defined(_M_X64) || defined(__x86_64__)
static_assert(sizeof(INPUT) == 40, "INPUT must have its x86-64 layout");
#endif

// The translation's own names for the Windows values must match <windows.h>.
static_assert(input::MOUSE_MOVE == MOUSEEVENTF_MOVE &&
              input::MOUSE_ABSOLUTE == MOUSEEVENTF_ABSOLUTE);
static_assert(input::MOUSE_LEFT_DOWN == MOUSEEVENTF_LEFTDOWN &&
              input::MOUSE_LEFT_UP == MOUSEEVENTF_LEFTUP);
static_assert(input::MOUSE_RIGHT_DOWN == MOUSEEVENTF_RIGHTDOWN &&
              input::MOUSE_RIGHT_UP == MOUSEEVENTF_RIGHTUP);
static_assert(input::MOUSE_MIDDLE_DOWN == MOUSEEVENTF_MIDDLEDOWN &&
              input::MOUSE_MIDDLE_UP == MOUSEEVENTF_MIDDLEUP);
static_assert(input::MOUSE_WHEEL == MOUSEEVENTF_WHEEL);
static_assert(input::KEY_FLAG_EXTENDED == KEYEVENTF_EXTENDEDKEY &&
              input::KEY_FLAG_UP == KEYEVENTF_KEYUP &&
              input::KEY_FLAG_UNICODE == KEYEVENTF_UNICODE &&
              input::KEY_FLAG_SCANCODE == KEYEVENTF_SCANCODE);
static_assert(input::VKEY_BACK == VK_BACK && input::VKEY_TAB == VK_TAB &&
              input::VKEY_RETURN == VK_RETURN && input::VKEY_ESCAPE == VK_ESCAPE &&
              input::VKEY_END == VK_END && input::VKEY_HOME == VK_HOME &&
              input::VKEY_LEFT == VK_LEFT && input::VKEY_UP == VK_UP &&
              input::VKEY_RIGHT == VK_RIGHT && input::VKEY_DOWN == VK_DOWN &&
              input::VKEY_DELETE == VK_DELETE);

INPUT to_input(const input::InputRecord& record) {
    INPUT in{};
    if (const auto* m = std::get_if<input::MouseRecord>(&record)) {
        in.type = INPUT_MOUSE;
        in.mi.dx = m->dx;
        in.mi.dy = m->dy;
        in.mi.mouseData = m->mouse_data;
        in.mi.dwFlags = m->flags;
        in.mi.time = m->time;
        in.mi.dwExtraInfo = static_cast<ULONG_PTR>(m->extra_info);
    } else {
        const auto& k = std::get<input::KeyRecord>(record);
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = k.vk;
        in.ki.wScan = k.scan;
        in.ki.dwFlags = k.flags;
        in.ki.time = k.time;
        in.ki.dwExtraInfo = static_cast<ULONG_PTR>(k.extra_info);
    }
    return in;
}

Status send(const std::vector<input::InputRecord>& records) {
    if (records.empty()) return {};
    std::vector<INPUT> inputs;
    inputs.reserve(records.size());
    for (const auto& r : records) inputs.push_back(to_input(r));
    const UINT count = static_cast<UINT>(inputs.size());
    if (SendInput(count, inputs.data(), sizeof(INPUT)) != count)
        return fail(ErrorKind::Other,
                    "not all input events were sent. they may have been blocked by UIPI");
    return {};
}

input::ScreenMetrics screen_metrics() {
    return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

// The layout of the thread that owns the foreground window, looked up afresh for every key,
// so a key follows the layout the user has switched to.
std::uint32_t scan_code(std::uint16_t vk) {
    const DWORD thread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    const HKL layout = GetKeyboardLayout(thread);
    return MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC_EX, layout);
}

class SendInputInjector final : public InputInjector {
public:
    SendInputInjector()
        : lookups_{screen_metrics, scan_code,
                   [this] { return swapped_ = GetSystemMetrics(SM_SWAPBUTTON) != 0; }} {}

    // A (physical) button or key the viewer pressed and never released (a drag cut short by a
    // lost connection, a Ctrl held when the viewer vanished) would otherwise stay down on the
    // desktop after the session. The buttons and keys are the desktop's, not this session's: in
    // LAN mode this can lift one that another viewer's session holds at this moment.
    ~SendInputInjector() override {
        std::vector<input::InputRecord> ups;
        for (const std::uint16_t k : keys_.take())
            ups.push_back(input::physical_key_record(k, false));
        for (const input::Button b : held_.take()) ups.push_back(input::button_record(b, false));
        (void)send(ups);
    }

    Status inject_key(std::uint16_t code, bool down) override {
        Status st = send({input::physical_key_record(code, down)});
        keys_.note(code, down);
        return st;
    }

    Status inject_event(const InputEvent& event, std::uint64_t width,
                        std::uint64_t height) override {
        auto records = input::translate_event(event, width, height, lookups_);
        if (!records) return fail(records.error());
        Status st = send(*records);
        // The button as pressed on the desktop, as the translation chose it just now.
        if (const auto* b = std::get_if<InputEvent::MouseButton>(&event.value))
            held_.note(input::physical_button(input::button_of(b->button), swapped_), b->down);
        return st;
    }

private:
    input::Lookups lookups_;
    bool swapped_ = false;  // SM_SWAPBUTTON at the last MouseButton's translation
    input::HeldButtons held_;
    input::HeldKeys keys_;
};

}  // namespace

Result<std::unique_ptr<InputInjector>> create_injector() {
    return std::make_unique<SendInputInjector>();
}

}  // namespace rd
