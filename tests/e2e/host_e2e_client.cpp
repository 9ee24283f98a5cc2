// The host e2e tests' viewer side and X helpers.
#include "host_e2e_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "codec/tile.h"
#include "protocol/wire.h"

// Last: Xlib defines macros (Status, None, ...) that would rewrite our declarations.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace rd::test {

Result<Stream> connect_in_netns_of(int pid, const std::string& address) {
    Result<Stream> result = fail(ErrorKind::Other, "no namespace");
    // setns changes only the calling thread; the socket stays in the namespace it was made in.
    std::thread([&] {
        const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (joined) result = connect_tcp(address);
    }).join();
    return result;
}

Result<Stream> connect_in_netns_of(int pid, const std::string& address, const std::string& from) {
    const auto colon = address.rfind(':');
    sockaddr_in to{}, local{};
    to.sin_family = local.sin_family = AF_INET;
    if (colon == std::string::npos ||
        ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1 ||
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1)
        return fail(ErrorKind::InvalidInput, "not an IPv4 address: " + address + " or " + from);
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    Result<Stream> result = fail(ErrorKind::Other, "no namespace");
    std::thread([&] {
        const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (!joined) return;
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return;
        Stream stream(s);
        if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            result = fail(ErrorKind::Other, "cannot connect from " + from + " to " + address);
            return;
        }
        result = std::move(stream);
    }).join();
    return result;
}

std::unique_ptr<HostClient> HostClient::connect(int pid, std::chrono::milliseconds deadline) {
    init_sockets();
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto s =
            pid == 0 ? connect_tcp("127.0.0.1:6543") : connect_in_netns_of(pid, "127.0.0.1:6543");
        if (s) return over(std::move(*s));
        if (std::chrono::steady_clock::now() >= until) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::unique_ptr<HostClient> HostClient::over(Stream s) {
    auto hello = recv_server_msg(s, 64);
    if (!hello || !std::holds_alternative<ServerMsg::Hello>(hello->value)) return nullptr;
    auto writer = s.duplicate();
    if (!writer) return nullptr;
    return std::unique_ptr<HostClient>(
        new HostClient(std::move(s), std::move(*writer), std::get<ServerMsg::Hello>(hello->value)));
}

std::optional<ServerMsg::Frame> HostClient::next_frame(std::chrono::milliseconds timeout) {
    auto m = receiver_.next(timeout);
    if (!m || !std::holds_alternative<ServerMsg::Frame>(m->value)) return std::nullopt;
    return std::get<ServerMsg::Frame>(std::move(m->value));
}

bool HostClient::send(const InputEvent& e) { return send_msg(writer_, ClientMsg{e}).has_value(); }

namespace {

struct DisplayRef {
    Display* d;
    explicit DisplayRef(const std::string& name) : d(XOpenDisplay(name.c_str())) {
        if (d == nullptr) throw std::runtime_error("cannot open display " + name);
    }
    ~DisplayRef() { XCloseDisplay(d); }
};

}  // namespace

std::vector<std::uint32_t> x_root_image(const std::string& display) {
    DisplayRef x(display);
    const int w = DisplayWidth(x.d, 0), h = DisplayHeight(x.d, 0);
    XImage* img = XGetImage(x.d, DefaultRootWindow(x.d), 0, 0, w, h, AllPlanes, ZPixmap);
    if (img == nullptr) throw std::runtime_error("XGetImage failed");
    std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x0 = 0; x0 < w; ++x0) {
            px[static_cast<std::size_t>(y) * w + x0] =
                static_cast<std::uint32_t>(XGetPixel(img, x0, y)) & 0xFFFFFF;
        }
    }
    XDestroyImage(img);
    return px;
}

void x_warp_pointer(const std::string& display, int x, int y) {
    DisplayRef d(display);
    XWarpPointer(d.d, None, DefaultRootWindow(d.d), 0, 0, 0, 0, x, y);
    XSync(d.d, False);
}

std::pair<int, int> x_pointer_position(const std::string& display) {
    DisplayRef d(display);
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(d.d, DefaultRootWindow(d.d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
}

XColourWindow::XColourWindow(const std::string& display, Rect r, std::uint32_t rgb) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) throw std::runtime_error("cannot open display " + display);
    display_ = d;
    XSetWindowAttributes a{};
    a.background_pixel = rgb;  // TrueColor 24-bit: the pixel is 0x00RRGGBB
    a.override_redirect = True;
    window_ = XCreateWindow(d, DefaultRootWindow(d), r.x, r.y, static_cast<unsigned>(r.w),
                            static_cast<unsigned>(r.h), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    XMapWindow(d, window_);
    XSync(d, False);
}

XColourWindow::~XColourWindow() {
    auto* d = static_cast<Display*>(display_);
    XDestroyWindow(d, window_);
    XCloseDisplay(d);
}

XNoise::XNoise(const std::string& display, Rect r) : r_(r) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) throw std::runtime_error("cannot open display " + display);
    display_ = d;
    XImage* img = XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0, nullptr,
                               static_cast<unsigned>(r.w), static_cast<unsigned>(r.h), 32, 0);
    img->data =
        static_cast<char*>(std::malloc(static_cast<std::size_t>(img->bytes_per_line) * r.h));
    image_ = img;
    gc_ = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
}

XNoise::~XNoise() {
    auto* d = static_cast<Display*>(display_);
    XDestroyImage(static_cast<XImage*>(image_));
    XFreeGC(d, static_cast<GC>(gc_));
    XCloseDisplay(d);
}

void XNoise::draw() {
    auto* d = static_cast<Display*>(display_);
    auto* img = static_cast<XImage*>(image_);
    for (int y = 0; y < r_.h; ++y) {
        for (int x = 0; x < r_.w; ++x) {
            state_ = state_ * 1664525u + 1013904223u;
            XPutPixel(img, x, y, state_ >> 8);
        }
    }
    XPutImage(d, DefaultRootWindow(d), static_cast<GC>(gc_), img, 0, 0, r_.x, r_.y,
              static_cast<unsigned>(r_.w), static_cast<unsigned>(r_.h));
    XSync(d, False);
}

std::size_t differing_pixels(const std::vector<std::uint32_t>& a,
                             const std::vector<std::uint32_t>& b, int w, int h, Rect ex) {
    if (a.size() != b.size()) return a.size() + b.size();
    std::size_t n = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (x >= ex.x && x < ex.x + ex.w && y >= ex.y && y < ex.y + ex.h) continue;
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            n += a[i] != b[i];
        }
    }
    return n;
}

}  // namespace rd::test
