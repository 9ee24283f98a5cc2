// Calls the host's handler for a lost X connection from several threads at once, on
// connections of their own, as the capture's and the input injector's threads do when the
// X server ends under them. The handler ends the process; it never returns here.
#include <X11/Xlib.h>
#undef Status  // Xlib's macro; our Status is rd::Status

#include <atomic>
#include <thread>
#include <vector>

#include "capture/capture.h"

int main() {
    auto started = rd::start_capture();  // installs the handler
    if (!started) return 3;
    const XIOErrorHandler handler = XSetIOErrorHandler(nullptr);
    XSetIOErrorHandler(handler);
    if (!handler) return 4;

    constexpr int THREADS = 8;
    std::vector<Display*> displays;
    for (int i = 0; i < THREADS; ++i) {
        displays.push_back(XOpenDisplay(nullptr));
        if (!displays.back()) return 5;
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (Display* d : displays) {
        threads.emplace_back([&ready, handler, d] {
            ++ready;
            while (ready.load() < THREADS) {
            }
            handler(d);
        });
    }
    for (auto& t : threads) t.join();
    return 6;
}
