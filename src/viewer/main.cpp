// The viewer program: connects to a host, shows its screen in a window and sends the local
// mouse and keyboard back.
#include <string>
#include <utility>

#include "platform/args.h"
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
    if (auto ok = rd::start_receive_thread(std::move(conn->read), *fb, conn->width,
                                           std::move(conn->records_in));
        !ok)
        return ok;
    return rd::window_loop(std::move(conn->write), std::move(*fb), conn->width, conn->height,
                           std::move(conn->records_out));
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = rd::command_line_args(argc, argv);
    if (auto status = rd::handle_common_args(args, rd::VIEWER_FLAGS, "viewer", "VIEWER:",
                                             rd::VIEWER_USAGE, rd::viewer_address_index(args))) {
        return *status;
    }
    if (auto ok = run_viewer(args); !ok) return rd::report_fatal(ok.error());
    return 0;
}
