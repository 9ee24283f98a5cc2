#pragma once
// Helpers that run on both platforms: waiting for a condition with a deadline, and real
// loopback connections for tests that put a component on a socket.
#include <chrono>
#include <functional>
#include <string>

#include "platform/net.h"

namespace rd::test {

// Polls `cond` every `step` until it returns true or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// A listener on 127.0.0.1 with a port the system picked, standing in for a host or a relay
// server. Initialises the socket layer first. Fails the test when it cannot listen.
Listener loopback_listener();
// "127.0.0.1:port" of a loopback listener.
std::string address_of(const Listener& l);

// Both ends of one loopback TCP connection, TCP no-delay on at each end as every program sets
// it, so short frames leave at once instead of waiting on delayed ACKs.
struct StreamPair {
    Stream client;  // the connecting side
    Stream server;  // the accepted side
};
StreamPair loopback_pair();

// True when the peer closes `s` within `timeout`; whatever it sends first is read and
// discarded. On false `s` is shut down (the wait reads on a second handle, which that wakes).
bool closed_within(Stream& s, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace rd::test
