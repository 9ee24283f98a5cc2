#include "relay/pairs/client.h"

#include <utility>
#include <variant>

#include <asio/write.hpp>

#include "protocol/wire.h"
#include "relay/pairs/reply.h"

namespace rd {

using asio::ip::tcp;

Client::Client(tcp::socket s, std::uint64_t serial, std::string addr, std::string key,
               std::function<void(Client&)> on_close)
    : sock(std::move(s)),
      timer(sock.get_executor()),
      serial(serial),
      addr(std::move(addr)),
      key(std::move(key)),
      on_close(std::move(on_close)) {}

Client::~Client() {
    // The socket's own destructor closes it; only the accounting is left to do.
    if (on_close) std::exchange(on_close, nullptr)(*this);
}

const std::string& Client::id() const {
    return std::visit([](const auto& r) -> const std::string& { return r.id; }, request->value);
}

bool Client::is_host() const { return std::holds_alternative<RelayRequest::Host>(request->value); }

void Client::close() {
    phase = Phase::Closed;
    std::error_code ec;
    timer.cancel();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    if (on_close) std::exchange(on_close, nullptr)(*this);
}

namespace {

void write_next(const std::shared_ptr<Client>& c) {
    asio::async_write(c->sock, asio::buffer(c->outbox.front().frame),
                      [c](std::error_code ec, std::size_t) {
                          auto done = std::move(c->outbox.front().done);
                          c->outbox.pop_front();
                          if (ec) {
                              auto rest = std::move(c->outbox);
                              c->outbox.clear();
                              done(c, ec);
                              for (auto& o : rest) o.done(c, ec);
                              return;
                          }
                          if (!c->outbox.empty()) write_next(c);
                          done(c, ec);
                      });
}

}  // namespace

std::vector<std::uint8_t> reply_frame(const RelayReply& reply) {
    // A reply is a reason's text at most, far within a frame's bounds.
    return std::move(*make_frame(encode_payload(reply)));
}

void send_reply(const std::shared_ptr<Client>& c, const RelayReply& reply, Client::Sent done) {
    c->outbox.push_back({c->link ? c->link->seal(reply) : reply_frame(reply), std::move(done)});
    if (c->outbox.size() == 1) write_next(c);
}

}  // namespace rd
