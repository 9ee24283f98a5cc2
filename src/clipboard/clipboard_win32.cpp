// The Windows clipboard agent: a message-only window on a thread of its own, told of every
// change by AddClipboardFormatListener (WM_CLIPBOARDUPDATE). Text is read and written as
// CF_UNICODETEXT (UTF-16), converted from and to UTF-8 here. Another program may hold the
// clipboard open for a moment: opening it is tried again a few times before giving up on
// that change.
#include <windows.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "clipboard/clipboard.h"
#include "platform/utf8.h"
#include "protocol/secure_messages.h"

namespace rd {

namespace {

constexpr UINT WM_SET_TEXT = WM_APP + 1;
constexpr int OPEN_TRIES = 20;
constexpr DWORD OPEN_PAUSE_MS = 10;
constexpr const wchar_t* CLASS_NAME = L"RdClipboardAgent";

bool open_clipboard(HWND owner) {
    for (int i = 0; i < OPEN_TRIES; ++i) {
        if (OpenClipboard(owner)) return true;
        Sleep(OPEN_PAUSE_MS);
    }
    return false;
}

class Win32Clipboard final : public Clipboard {
public:
    explicit Win32Clipboard(ClipboardSeen events) : events_(std::move(events)) {}

    Result<void> start() {
        std::promise<Result<void>> ready;
        auto started = ready.get_future();
        try {
            thread_ = std::thread([this, &ready] { run(ready); });
        } catch (const std::system_error&) {
            return fail(ErrorKind::Other, "failed to spawn thread");
        }
        auto result = started.get();
        if (!result && thread_.joinable()) thread_.join();
        return result;
    }

    ~Win32Clipboard() override {
        if (thread_.joinable()) {
            PostMessageW(window_.load(), WM_CLOSE, 0, 0);
            thread_.join();
        }
    }

    void set_text(std::string utf8) override {
        {
            std::lock_guard lock(mutex_);
            pending_ = std::move(utf8);
        }
        PostMessageW(window_.load(), WM_SET_TEXT, 0, 0);
    }

private:
    static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        auto* self = reinterpret_cast<Win32Clipboard*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self != nullptr) {
            switch (msg) {
                case WM_CLIPBOARDUPDATE:
                    self->changed(hwnd);
                    return 0;
                case WM_SET_TEXT:
                    self->own(hwnd);
                    return 0;
                case WM_CLOSE:
                    DestroyWindow(hwnd);
                    return 0;
                case WM_DESTROY:
                    RemoveClipboardFormatListener(hwnd);
                    PostQuitMessage(0);
                    return 0;
                default:
                    break;
            }
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    void run(std::promise<Result<void>>& ready) {
        static std::once_flag registered;
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        std::call_once(registered, [instance] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = procedure;
            wc.hInstance = instance;
            wc.lpszClassName = CLASS_NAME;
            RegisterClassExW(&wc);
        });
        HWND hwnd = CreateWindowExW(0, CLASS_NAME, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    instance, nullptr);
        if (hwnd == nullptr) {
            ready.set_value(
                fail(ErrorKind::Os, "the clipboard's window could not be created (error " +
                                        std::to_string(GetLastError()) + ")"));
            return;
        }
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        if (!AddClipboardFormatListener(hwnd)) {
            const DWORD error = GetLastError();
            DestroyWindow(hwnd);
            ready.set_value(fail(ErrorKind::Os, "AddClipboardFormatListener failed (error " +
                                                    std::to_string(error) + ")"));
            return;
        }
        window_.store(hwnd);
        ready.set_value({});
        if (events_.current_too) changed(hwnd);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    // Another program's copy: read it, unless this agent made the change itself.
    void changed(HWND hwnd) {
        if (GetClipboardOwner() == hwnd) return;
        if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return;
        if (!open_clipboard(hwnd)) return;
        std::optional<std::string> text;
        bool too_large = false;
        if (HANDLE data = GetClipboardData(CF_UNICODETEXT); data != nullptr) {
            if (const auto* p = static_cast<const wchar_t*>(GlobalLock(data)); p != nullptr) {
                const std::size_t cap = GlobalSize(data) / sizeof(wchar_t);
                std::size_t n = 0;
                while (n < cap && p[n] != 0) ++n;
                // Every UTF-16 unit is at least one UTF-8 byte.
                if (n > CLIPBOARD_TEXT_MAX) {
                    too_large = true;
                } else {
                    text =
                        utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(p), n));
                }
                GlobalUnlock(data);
            }
        }
        CloseClipboard();
        if (too_large) {
            if (events_.too_large) events_.too_large();
        } else if (text && events_.seen) {
            events_.seen(std::move(*text));
        }
    }

    // The peer's text onto the clipboard; this agent's window becomes its owner.
    void own(HWND hwnd) {
        std::optional<std::string> text;
        {
            std::lock_guard lock(mutex_);
            text.swap(pending_);
        }
        if (!text) return;
        const std::u16string wide = utf8_to_utf16(*text);
        HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(char16_t));
        if (memory == nullptr) return;
        if (auto* p = static_cast<char16_t*>(GlobalLock(memory)); p != nullptr) {
            std::copy(wide.begin(), wide.end(), p);
            p[wide.size()] = 0;
            GlobalUnlock(memory);
        }
        if (!open_clipboard(hwnd)) {
            GlobalFree(memory);
            return;
        }
        EmptyClipboard();
        if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) GlobalFree(memory);
        CloseClipboard();
    }

    ClipboardSeen events_;
    std::thread thread_;
    std::atomic<HWND> window_{nullptr};
    std::mutex mutex_;
    std::optional<std::string> pending_;  // guarded by mutex_
};

}  // namespace

Result<std::unique_ptr<Clipboard>> start_system_clipboard(ClipboardSeen events) {
    auto agent = std::make_unique<Win32Clipboard>(std::move(events));
    if (auto s = agent->start(); !s) return fail(s.error());
    return std::unique_ptr<Clipboard>(std::move(agent));
}

}  // namespace rd
