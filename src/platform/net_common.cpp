#include "platform/net_internal.h"

#include <algorithm>
#include <cstdint>

#include "platform/clock.h"
#include "platform/net.h"

namespace rd::detail {

namespace {

// The loop of write_parts and write_parts_some: the bytes taken, until all are taken or a
// call takes none (an error when `zero_fails`).
Result<std::size_t> write_gathered(std::span<const std::span<const std::uint8_t>> parts,
                                   const SendSome& send_some, bool zero_fails) {
    std::size_t first = 0;  // the first part not yet written in full
    std::size_t done = 0;   // bytes of it already written
    std::size_t written = 0;
    for (;;) {
        while (first < parts.size() && done == parts[first].size()) {
            ++first;
            done = 0;
        }
        if (first == parts.size()) return written;
        // What is left, from where the last call stopped, as much as one call takes.
        std::span<const std::uint8_t> batch[MAX_GATHERED_PARTS];
        std::size_t count = 0;
        std::size_t total = 0;
        for (std::size_t i = first; i < parts.size() && count < MAX_GATHERED_PARTS; ++i) {
            auto part = i == first ? parts[i].subspan(done) : parts[i];
            if (part.empty()) continue;
            if (total == MAX_IO_CHUNK) break;
            part = part.first(std::min(part.size(), MAX_IO_CHUNK - total));
            batch[count++] = part;
            total += part.size();
        }
        auto n = send_some(std::span(batch, count));
        if (!n) return fail(n.error());
        if (*n == 0) {
            if (zero_fails) return fail(write_zero_error());
            return written;
        }
        std::size_t taken = *n;
        written += taken;
        while (first < parts.size() && taken > 0) {
            const std::size_t step = std::min(taken, parts[first].size() - done);
            taken -= step;
            done += step;
            if (done == parts[first].size()) {
                ++first;
                done = 0;
            }
        }
    }
}

}  // namespace

Status write_parts(std::span<const std::span<const std::uint8_t>> parts,
                   const SendSome& send_some) {
    auto n = write_gathered(parts, send_some, true);
    if (!n) return fail(n.error());
    return {};
}

Result<std::size_t> write_parts_some(std::span<const std::span<const std::uint8_t>> parts,
                                     const SendSome& send_some) {
    return write_gathered(parts, send_some, false);
}

Error connect_timeout_error(std::string_view address, std::chrono::milliseconds timeout) {
    return Error{ErrorKind::TimedOut,
                 "нет ответа от " + std::string(address) + " за " + duration_text(timeout), 0};
}

}  // namespace rd::detail

namespace rd {

// The parts of Stream and Listener that do not touch the socket API.

Stream& Stream::operator=(Stream&& o) noexcept {
    if (this != &o) {
        close();
        handle_ = std::exchange(o.handle_, INVALID);
    }
    return *this;
}

Status Stream::read_exact(void* buf, std::size_t len) {
    auto* p = static_cast<std::uint8_t*>(buf);
    while (len > 0) {
        auto n = read_some(p, len);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(detail::eof_error());
        p += *n;
        len -= *n;
    }
    return {};
}

Listener& Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        close();
        handle_ = std::exchange(o.handle_, Stream::INVALID);
    }
    return *this;
}

}  // namespace rd
