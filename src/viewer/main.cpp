// The viewer program: connects to a host, shows its screen in a window and sends the local
// mouse and keyboard back.
#include <string>
#include <utility>

#include "clipboard/clipboard.h"
#include "platform/args.h"
#include "platform/console.h"
#include "secure/capabilities.h"
#include "viewer/args.h"
#include "viewer/connect.h"
#include "viewer/receive.h"
#include "viewer/window_loop.h"

namespace {

rd::Status run_viewer(const std::vector<std::string>& args) {
    const rd::ConnectTarget target = rd::parse_viewer_args(rd::connection_args(args));
    auto conn = rd::connect_viewer(target);
    if (!conn) return rd::fail(rd::connect_failure(target, conn.error()));
    // Where both ends agreed on whole keys, Escape is the host's and the menu key leaves.
    const bool keys_sent =
        conn->records_out.has_value() && conn->common.has(rd::secure::Feature::FullKeyboard);
    rd::print_line(
        "VIEWER: экран хоста " + std::to_string(conn->width) + "x" + std::to_string(conn->height) +
        (keys_sent ? ". Открываю окно (F8, затем Q — выход)." : ". Открываю окно (ESC — выход)."));
    auto fb = rd::make_shared_framebuffer(conn->width, conn->height);
    if (!fb) return rd::fail(fb.error());
    // The clipboard, when both sides share it: the host's texts are put on this machine's
    // clipboard by the receive thread, the texts copied here go out through the window loop.
    std::shared_ptr<rd::Clipboard> clipboard;
    std::shared_ptr<rd::ClipboardOutbox> outbox;
    rd::ClipboardReceiver from_host;
    if (conn->records_in && conn->common.has(rd::secure::Feature::Clipboard)) {
        outbox = std::make_shared<rd::ClipboardOutbox>();
        rd::ClipboardEvents events;
        events.changed = [outbox](std::string text) { outbox->post(std::move(text)); };
        events.too_large = [] { rd::print_line(rd::VIEWER_CLIPBOARD_TOO_LARGE); };
        events.current_too = true;
        if (auto agent = rd::start_clipboard(std::move(events)); agent) {
            clipboard = std::move(*agent);
            from_host = [clipboard](std::string text) { clipboard->set_text(std::move(text)); };
        } else {
            rd::print_line("VIEWER: буфер обмена недоступен (" + agent.error().message + ").");
            outbox = nullptr;
        }
    }
    if (auto ok = rd::start_receive_thread(std::move(conn->read), *fb, conn->width,
                                           std::move(conn->records_in), std::move(from_host));
        !ok)
        return ok;
    rd::WindowOptions options;
    options.peer = rd::title_peer(target);
    options.fullscreen = rd::viewer_fullscreen(args);
    options.keys_sent = keys_sent;
    auto shown = rd::window_loop(std::move(conn->write), std::move(*fb), conn->width, conn->height,
                                 std::move(conn->records_out), options, outbox);
    if (!shown && shown.error().message.starts_with("Unable to ")) {
        // The window layer has printed its own line; say what it means.
        return rd::fail(rd::explained(
            "окно не открылось: зрителю нужен графический сеанс (в X11 — переменная DISPLAY, "
            "например DISPLAY=:0)",
            shown.error()));
    }
    return shown;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = rd::command_line_args(argc, argv);
    if (auto status = rd::handle_common_args(args, rd::VIEWER_FLAGS, "viewer", rd::viewer_usage,
                                             rd::VIEWER_POSITIONALS)) {
        return *status;
    }
    if (auto fault = rd::viewer_args_fault(args)) {
        return rd::report_usage_error(*fault, rd::program_name(args, "viewer"));
    }
    if (auto ok = run_viewer(args); !ok) return rd::report_fatal(ok.error());
    return 0;
}
