// The X11 clipboard agent: an X client on a display connection and a thread of its own.
//
// Watching: XFixes reports each new owner of CLIPBOARD; the agent asks the owner for
// UTF8_STRING (STRING, Latin-1, when the owner has no UTF8_STRING) into a property of its own
// window, and reads it whole or, when the owner sends it in parts (INCR), part by part, each
// part deleted to ask for the next. PRIMARY (the mouse selection) is not watched: it changes
// with every selection made with the mouse, which is not a copy.
// Owning: text from the peer makes the agent the owner of CLIPBOARD and PRIMARY, so both
// Ctrl+V and the middle button paste it. It answers TARGETS, TIMESTAMP, UTF8_STRING, TEXT and
// STRING; a text larger than one request may carry goes in parts (INCR) to each requestor.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// The project's headers first: Xlib's macros (Status, None) would clash with them.
#include "clipboard/clipboard.h"
#include "platform/utf8.h"
#include "protocol/secure_messages.h"
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
// clang-format on

namespace rd {

namespace {

// A transfer in parts that has not moved for this long is given up (a requestor or owner that
// went away, or stopped reading).
constexpr auto TRANSFER_IDLE = std::chrono::seconds(5);
// The largest property written in one request, below every server's maximum request.
constexpr std::size_t PART_MAX = 256 * 1024;

using SteadyTime = std::chrono::steady_clock::time_point;

// X protocol errors on the agents' connections (a requestor window that has gone, mostly) are
// ignored instead of ending the process (Xlib's default handler exits); errors on every other
// connection go to the handler that was installed before.
std::mutex g_error_mutex;
std::set<Display*> g_agent_displays;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(g_error_mutex);
        if (g_agent_displays.contains(display)) return 0;
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

void watch_errors(Display* display) {
    static std::once_flag installed;
    std::call_once(installed, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
    std::lock_guard lock(g_error_mutex);
    g_agent_displays.insert(display);
}

void unwatch_errors(Display* display) {
    std::lock_guard lock(g_error_mutex);
    g_agent_displays.erase(display);
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) append_utf8(out, c);
    return out;
}

// Characters outside Latin-1 become '?'.
std::string utf8_to_latin1(std::string_view utf8) {
    std::string out;
    for (char16_t u : utf8_to_utf16(utf8)) {
        if (u >= 0xDC00 && u <= 0xDFFF) continue;  // the second half of a pair: one '?' is enough
        out.push_back(u <= 0xFF ? static_cast<char>(u) : '?');
    }
    return out;
}

struct Atoms {
    Atom clipboard, primary, targets, timestamp, utf8, text, incr, property, time_property;
};

// Text going to one requestor in parts.
struct Outgoing {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    SteadyTime last;
};

class X11Clipboard final : public Clipboard {
public:
    X11Clipboard(Display* display, int wake_read, int wake_write, ClipboardSeen events)
        : display_(display),
          wake_read_(wake_read),
          wake_write_(wake_write),
          events_(std::move(events)) {}

    // Sets up the window and the XFixes watch; then the thread takes the connection over.
    Result<void> start(int xfixes_event_base) {
        xfixes_base_ = xfixes_event_base;
        auto atom = [&](const char* name) { return XInternAtom(display_, name, False); };
        atoms_ = {atom("CLIPBOARD"), atom("PRIMARY"),      atom("TARGETS"),
                  atom("TIMESTAMP"), atom("UTF8_STRING"),  atom("TEXT"),
                  atom("INCR"),      atom("RD_CLIPBOARD"), atom("RD_CLIPBOARD_TIME")};
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0,
                                InputOnly, CopyFromParent, CWEventMask, &attrs);
        XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), atoms_.clipboard,
                                   XFixesSetSelectionOwnerNotifyMask);
        part_max_ = std::min<std::size_t>(
            PART_MAX, static_cast<std::size_t>(XMaxRequestSize(display_)) * 4 - 1024);
        if (events_.current_too && XGetSelectionOwner(display_, atoms_.clipboard) != None)
            request(atoms_.utf8, CurrentTime);
        XFlush(display_);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return fail(ErrorKind::Other, "failed to spawn thread");
        }
        return {};
    }

    ~X11Clipboard() override {
        stop_.store(true, std::memory_order_release);
        wake();
        if (thread_.joinable()) thread_.join();
        if (window_ != None) XDestroyWindow(display_, window_);
        XSync(display_, False);
        unwatch_errors(display_);
        XCloseDisplay(display_);
        close(wake_read_);
        close(wake_write_);
    }

    void set_text(std::string utf8) override {
        {
            std::lock_guard lock(mutex_);
            pending_ = std::move(utf8);
        }
        wake();
    }

private:
    void wake() {
        const char byte = 1;
        (void)!write(wake_write_, &byte, 1);  // a full pipe already wakes the thread
    }

    void run() {
        const int xfd = ConnectionNumber(display_);
        while (!stop_.load(std::memory_order_acquire)) {
            while (XPending(display_) > 0) {
                XEvent ev;
                XNextEvent(display_, &ev);
                handle(ev);
            }
            std::optional<std::string> text;
            {
                std::lock_guard lock(mutex_);
                text.swap(pending_);
            }
            if (text) own(std::move(*text));
            expire();
            XFlush(display_);
            if (XPending(display_) > 0) continue;
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
            (void)poll(fds, 2, 1000);
            if (fds[1].revents & POLLIN) {
                char drain[64];
                while (read(wake_read_, drain, sizeof drain) > 0) {
                }
            }
        }
    }

    void handle(XEvent& ev) {
        if (ev.type == xfixes_base_ + XFixesSelectionNotify) {
            const auto& e = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
            // The agent's own ownership is the peer's text: nothing to read.
            if (e.selection == atoms_.clipboard && e.owner != None && e.owner != window_)
                request(atoms_.utf8, e.selection_timestamp);
            return;
        }
        switch (ev.type) {
            case SelectionNotify:
                converted(ev.xselection);
                break;
            case PropertyNotify:
                property_changed(ev.xproperty);
                break;
            case SelectionRequest:
                answer(ev.xselectionrequest);
                break;
            case SelectionClear:
                if (ev.xselectionclear.selection == atoms_.clipboard) owns_clipboard_ = false;
                if (ev.xselectionclear.selection == atoms_.primary) owns_primary_ = false;
                if (!owns_clipboard_ && !owns_primary_) owned_.reset();
                break;
            default:
                break;
        }
    }

    // --- reading another client's clipboard ---

    void request(Atom target, Time time) {
        reading_ = Reading::Converting;
        target_ = target;
        time_ = time;
        incoming_.clear();
        overflow_ = false;
        reading_since_ = std::chrono::steady_clock::now();
        XDeleteProperty(display_, window_, atoms_.property);
        XConvertSelection(display_, atoms_.clipboard, target, atoms_.property, window_, time);
    }

    void converted(const XSelectionEvent& e) {
        if (e.requestor != window_ || e.selection != atoms_.clipboard ||
            reading_ != Reading::Converting)
            return;
        if (e.property == None) {
            // No UTF8_STRING: the owner may still have Latin-1 text.
            if (target_ == atoms_.utf8) {
                request(XA_STRING, time_);
            } else {
                reading_ = Reading::Idle;
            }
            return;
        }
        Atom type = None;
        std::string bytes;
        bool whole = read_property(type, bytes);
        if (type == atoms_.incr) {
            // The property was deleted by the read: the owner now sends the first part.
            reading_ = Reading::Parts;
            reading_since_ = std::chrono::steady_clock::now();
            if (incr_size_ > CLIPBOARD_TEXT_MAX) overflow_ = true;
            return;
        }
        reading_ = Reading::Idle;
        if (!whole) {
            if (events_.too_large) events_.too_large();
            return;
        }
        finish(type, std::move(bytes));
    }

    void property_changed(const XPropertyEvent& e) {
        if (e.window != window_) {
            if (e.state == PropertyDelete) send_next_part(e.window, e.atom);
            return;
        }
        if (e.atom != atoms_.property || e.state != PropertyNewValue || reading_ != Reading::Parts)
            return;
        Atom type = None;
        std::string bytes;
        const bool whole = read_property(type, bytes);
        reading_since_ = std::chrono::steady_clock::now();
        if (!whole || incoming_.size() + bytes.size() > CLIPBOARD_TEXT_MAX) {
            // Read on to the end so the owner finishes, but keep nothing.
            overflow_ = true;
            incoming_.clear();
            incoming_.shrink_to_fit();
        }
        if (bytes.empty() && whole) {
            reading_ = Reading::Idle;
            if (overflow_) {
                if (events_.too_large) events_.too_large();
                return;
            }
            finish(type, std::move(incoming_));
            incoming_.clear();
            return;
        }
        if (!overflow_) incoming_ += bytes;
    }

    // Reads the agent's property and deletes it. False when it holds more than the bound.
    bool read_property(Atom& type, std::string& bytes) {
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const long units = static_cast<long>(CLIPBOARD_TEXT_MAX / 4 + 1);
        if (XGetWindowProperty(display_, window_, atoms_.property, 0, units, True, AnyPropertyType,
                               &type, &format, &items, &after, &data) != Success) {
            type = None;
            return true;
        }
        bool whole = after == 0;
        if (type == atoms_.incr && format == 32 && items >= 1) {
            incr_size_ = static_cast<unsigned long>(reinterpret_cast<long*>(data)[0]);
        } else if (format == 8 && data != nullptr) {
            bytes.assign(reinterpret_cast<const char*>(data), items);
        }
        if (data != nullptr) XFree(data);
        if (!whole) XDeleteProperty(display_, window_, atoms_.property);
        return whole;
    }

    void finish(Atom type, std::string bytes) {
        std::string text;
        if (type == atoms_.utf8) {
            if (!is_valid_utf8(bytes)) return;
            text = std::move(bytes);
        } else if (type == XA_STRING) {
            text = latin1_to_utf8(bytes);
            if (text.size() > CLIPBOARD_TEXT_MAX) {
                if (events_.too_large) events_.too_large();
                return;
            }
        } else {
            return;
        }
        if (events_.seen) events_.seen(std::move(text));
    }

    // --- owning the clipboard with the peer's text ---

    // A server time for the ownership: the time of a change to a property of the agent's own.
    Time server_time() {
        unsigned char none = 0;
        XChangeProperty(display_, window_, atoms_.time_property, XA_STRING, 8, PropModeAppend,
                        &none, 0);
        XEvent ev;
        const Atom wanted = atoms_.time_property;
        XIfEvent(
            display_, &ev,
            [](Display*, XEvent* e, XPointer arg) -> Bool {
                return e->type == PropertyNotify &&
                       e->xproperty.atom == *reinterpret_cast<const Atom*>(arg);
            },
            reinterpret_cast<XPointer>(const_cast<Atom*>(&wanted)));
        return ev.xproperty.time;
    }

    void own(std::string utf8) {
        owned_ = std::make_shared<const std::string>(std::move(utf8));
        own_time_ = server_time();
        XSetSelectionOwner(display_, atoms_.clipboard, window_, own_time_);
        XSetSelectionOwner(display_, atoms_.primary, window_, own_time_);
        owns_clipboard_ = XGetSelectionOwner(display_, atoms_.clipboard) == window_;
        owns_primary_ = XGetSelectionOwner(display_, atoms_.primary) == window_;
        // What was being read from the owner before is older than this text.
        if (reading_ != Reading::Idle) reading_ = Reading::Idle;
    }

    void answer(const XSelectionRequestEvent& r) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display_;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.property = None;
        reply.time = r.time;
        const bool ours = (r.selection == atoms_.clipboard && owns_clipboard_) ||
                          (r.selection == atoms_.primary && owns_primary_);
        const Atom property = r.property == None ? r.target : r.property;
        if (ours && owned_) {
            if (r.target == atoms_.targets) {
                const Atom list[] = {atoms_.targets, atoms_.timestamp, atoms_.utf8, atoms_.text,
                                     XA_STRING};
                XChangeProperty(display_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list), 5);
                reply.property = property;
            } else if (r.target == atoms_.timestamp) {
                const long t = static_cast<long>(own_time_);
                XChangeProperty(display_, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&t), 1);
                reply.property = property;
            } else if (r.target == atoms_.utf8 || r.target == atoms_.text) {
                send_text(r.requestor, property, atoms_.utf8, owned_);
                reply.property = property;
            } else if (r.target == XA_STRING) {
                send_text(r.requestor, property, XA_STRING,
                          std::make_shared<const std::string>(utf8_to_latin1(*owned_)));
                reply.property = property;
            }
        }
        XSendEvent(display_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    }

    void send_text(Window requestor, Atom property, Atom type,
                   std::shared_ptr<const std::string> data) {
        if (data->size() <= part_max_) {
            XChangeProperty(display_, requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data->data()),
                            static_cast<int>(data->size()));
            return;
        }
        // In parts: the requestor deletes the property to ask for each next part.
        XSelectInput(display_, requestor, PropertyChangeMask);
        const long size = static_cast<long>(data->size());
        XChangeProperty(display_, requestor, property, atoms_.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        std::erase_if(outgoing_, [&](const Outgoing& o) {
            return o.requestor == requestor && o.property == property;
        });
        outgoing_.push_back(Outgoing{requestor, property, type, std::move(data), 0,
                                     std::chrono::steady_clock::now()});
    }

    void send_next_part(Window requestor, Atom property) {
        auto it = std::find_if(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) {
            return o.requestor == requestor && o.property == property;
        });
        if (it == outgoing_.end()) return;
        const std::size_t n = std::min(part_max_, it->data->size() - it->offset);
        // The last part is an empty one.
        XChangeProperty(display_, requestor, property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                        static_cast<int>(n));
        it->offset += n;
        it->last = std::chrono::steady_clock::now();
        if (n == 0) end_transfer(it);
    }

    void end_transfer(std::vector<Outgoing>::iterator it) {
        const Window w = it->requestor;
        outgoing_.erase(it);
        const bool more = std::any_of(outgoing_.begin(), outgoing_.end(),
                                      [&](const Outgoing& o) { return o.requestor == w; });
        if (!more) XSelectInput(display_, w, NoEventMask);
    }

    void expire() {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = outgoing_.begin(); it != outgoing_.end();) {
            if (now - it->last > TRANSFER_IDLE) {
                end_transfer(it);
                it = outgoing_.begin();
            } else {
                ++it;
            }
        }
        if (reading_ != Reading::Idle && now - reading_since_ > TRANSFER_IDLE) {
            reading_ = Reading::Idle;
            incoming_.clear();
            incoming_.shrink_to_fit();
        }
    }

    Display* display_;
    const int wake_read_, wake_write_;
    ClipboardSeen events_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::optional<std::string> pending_;  // guarded by mutex_

    // The rest is the agent thread's own (and start's, before the thread runs).
    int xfixes_base_ = 0;
    Atoms atoms_{};
    Window window_ = None;
    std::size_t part_max_ = PART_MAX;

    enum class Reading { Idle, Converting, Parts };
    Reading reading_ = Reading::Idle;
    Atom target_ = None;
    Time time_ = CurrentTime;
    std::string incoming_;
    unsigned long incr_size_ = 0;
    bool overflow_ = false;
    SteadyTime reading_since_;

    std::shared_ptr<const std::string> owned_;
    Time own_time_ = CurrentTime;
    bool owns_clipboard_ = false;
    bool owns_primary_ = false;
    std::vector<Outgoing> outgoing_;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> start_system_clipboard(ClipboardSeen events) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        const char* name = std::getenv("DISPLAY");
        return fail(ErrorKind::Other, std::string("cannot open the X display ") +
                                          (name != nullptr ? name : "(DISPLAY is not set)"));
    }
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(display, &event_base, &error_base)) {
        XCloseDisplay(display);
        return fail(ErrorKind::Other, "the X server has no XFixes extension");
    }
    int major = 0, minor = 0;
    XFixesQueryVersion(display, &major, &minor);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        XCloseDisplay(display);
        return fail(ErrorKind::Os, "pipe failed");
    }
    watch_errors(display);
    auto agent =
        std::make_unique<X11Clipboard>(display, pipe_fds[0], pipe_fds[1], std::move(events));
    if (auto s = agent->start(event_base); !s) return fail(s.error());
    return std::unique_ptr<Clipboard>(std::move(agent));
}

}  // namespace rd
