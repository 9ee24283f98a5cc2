// The viewer program: connects to a host, shows its screen in a window and sends the local
// mouse and keyboard back.
#include <string>
#include <utility>

#include "platform/console.h"
#include "viewer/args.h"
#include "viewer/connect.h"
#include "viewer/receive.h"
#include "viewer/window_loop.h"

namespace {

rd::Status run_viewer(const std::vector<std::string>& args) {
    auto conn = rd::connect_viewer(rd::parse_viewer_args(args));
    if (!conn) return rd::fail(conn.error());
    rd::print_line("VIEWER: экран хоста " + std::to_string(conn->width) + "x" +
                   std::to_string(conn->height) + ". Открываю окно (ESC — выход).");
    auto fb = rd::make_shared_framebuffer(conn->width, conn->height);
    if (!fb) return rd::fail(fb.error());
    if (auto ok = rd::start_receive_thread(std::move(conn->read), *fb, conn->width); !ok) return ok;
    return rd::window_loop(std::move(conn->write), std::move(*fb), conn->width, conn->height);
}

}  // namespace

int main(int argc, char** argv) {
    if (auto ok = run_viewer(rd::command_line_args(argc, argv)); !ok) return rd::report_fatal(ok.error());
    return 0;
}
