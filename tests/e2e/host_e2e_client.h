#pragma once
// The viewer's side of a session with a real host, for the host's end-to-end tests: connects
// inside the host's network namespace, reads Hello, and reassembles the screen from the tiles
// of every Frame. Plus the X calls the tests make on the host's display.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame_receiver.h"
#include "platform/net.h"
#include "protocol/messages.h"

namespace rd::test {

// A stream connected to `address` from inside the network namespace of process `pid`.
Result<Stream> connect_in_netns_of(int pid, const std::string& address);
// The same from the local IPv4 address `from` (another loopback address, say 127.0.0.2).
Result<Stream> connect_in_netns_of(int pid, const std::string& address, const std::string& from);

class HostClient {
public:
    // Connects to the LAN host (127.0.0.1:6543) in the namespace of `pid`, retrying until the
    // deadline, and reads Hello.
    static std::unique_ptr<HostClient> connect(int pid, std::chrono::milliseconds deadline);
    // Reads Hello from a stream already connected to the host (through a slow link, say).
    static std::unique_ptr<HostClient> over(Stream s);

    const ServerMsg::Hello& hello() const { return hello_; }
    // The next Frame, applied to the screen first; none at the deadline or the stream's end.
    std::optional<ServerMsg::Frame> next_frame(std::chrono::milliseconds timeout);
    // 0x00RRGGBB, as assembled from every Frame taken with next_frame.
    const std::vector<std::uint32_t>& screen() const { return receiver_.screen(); }
    bool send(const InputEvent& e);
    void close() { receiver_.close(); }

private:
    HostClient(Stream reader, Stream writer, ServerMsg::Hello hello)
        : writer_(std::move(writer)), hello_(hello), receiver_(std::move(reader), hello) {}

    Stream writer_;
    ServerMsg::Hello hello_;
    FrameReceiver receiver_;
};

// ---- the host's X display ----

struct Rect {
    int x, y, w, h;
};

// The root window's pixels, 0x00RRGGBB.
std::vector<std::uint32_t> x_root_image(const std::string& display);
void x_warp_pointer(const std::string& display, int x, int y);
std::pair<int, int> x_pointer_position(const std::string& display);

// An override-redirect window of one colour, mapped at `r`; unmapped and destroyed with the
// object.
class XColourWindow {
public:
    XColourWindow(const std::string& display, Rect r, std::uint32_t rgb);
    ~XColourWindow();
    XColourWindow(const XColourWindow&) = delete;
    XColourWindow& operator=(const XColourWindow&) = delete;

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};

// Draws new noise into `r` of the root window at each draw(): content that compresses badly,
// so the host's Frames are as large as the area.
class XNoise {
public:
    XNoise(const std::string& display, Rect r);
    ~XNoise();
    XNoise(const XNoise&) = delete;
    XNoise& operator=(const XNoise&) = delete;
    void draw();

private:
    void* display_ = nullptr;
    void* image_ = nullptr;
    void* gc_ = nullptr;
    Rect r_;
    std::uint32_t state_ = 1;
};

// Pixels of `a` and `b` (w x h) that differ outside `excluded`.
std::size_t differing_pixels(const std::vector<std::uint32_t>& a,
                             const std::vector<std::uint32_t>& b, int w, int h, Rect excluded);

}  // namespace rd::test
