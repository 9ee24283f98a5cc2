// Forwarding on the relay's own event loop, by copying.
#include "relay/forward/forward.h"

namespace rd {

namespace {

class MainLoopForwarder final : public Forwarder {
public:
    MainLoopForwarder(const ForwardOptions& o, RelayStats& stats) : options_(o), stats_(stats) {}
    void start(asio::ip::tcp::socket host, asio::ip::tcp::socket viewer,
               std::function<void()> ended, ForwardLegs) override {
        forward_by_copy(std::move(host), std::move(viewer), options_, stats_, std::move(ended));
    }

private:
    ForwardOptions options_;
    RelayStats& stats_;
};

}  // namespace

std::unique_ptr<Forwarder> make_forwarder(asio::io_context&, const ForwardOptions& options,
                                          RelayStats& stats) {
    return std::make_unique<MainLoopForwarder>(options, stats);
}

}  // namespace rd
