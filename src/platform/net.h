#pragma once
// TCP sockets behind one small seam: POSIX sockets on Linux (net_posix.cpp) and
// Winsock 2 on Windows (net_win32.cpp). No platform header is included here.
//
// A Stream is a move-only owner of one connected socket handle. One connection may be held
// through two handles (`duplicate`): one thread writes on one handle, another thread reads
// on the other. A single Stream object is not meant to be used by two threads at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace rd {

// Initialises the platform's socket layer once per process (WSAStartup on Windows;
// on Linux it only makes sure SIGPIPE can never end the process). Safe to call repeatedly.
Status init_sockets();

// Largest byte count passed to one read or write call.
inline constexpr std::size_t MAX_IO_CHUNK = 2'147'483'647;

// Whether Stream::try_write is available on this platform.
#ifdef _WIN32
inline constexpr bool TRY_WRITE_SUPPORTED = false;
#else
inline constexpr bool TRY_WRITE_SUPPORTED = true;
#endif

// TCP keepalive timers: silence for `idle`, then up to `probes` probes `interval` apart. Each
// program's settings are in protocol/defaults.h.
struct KeepaliveTimes {
    std::chrono::seconds idle{};
    std::chrono::seconds interval{};
    int probes = 0;
};

class Stream {
public:
    using Handle = std::intptr_t;
    static constexpr Handle INVALID = -1;

    Stream() = default;
    explicit Stream(Handle h) : handle_(h) {}
    Stream(Stream&& o) noexcept : handle_(std::exchange(o.handle_, INVALID)) {}
    Stream& operator=(Stream&& o) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { close(); }

    bool is_open() const { return handle_ != INVALID; }
    Handle native() const { return handle_; }

    // One read call of at most `len` bytes (capped at MAX_IO_CHUNK). Returns 0 at the end of
    // the stream.
    Result<std::size_t> read_some(void* buf, std::size_t len);
    // Waits, for as long as it takes, until the stream has input to read (or its end, or an
    // error, for the read to report), in the way that costs a writer on another handle of the
    // connection least. On Linux a thread blocked in recv sleeps on the socket's one wait
    // queue, which every event of the connection wakes, each ACK that frees send room
    // included: it would wake many times for each large write and contend with the writer for
    // the socket's lock. A poll for input, used here, wakes only for input. On Windows a
    // blocked recv is woken only by input, so this returns at once and the read waits.
    Status wait_for_input();
    // Reads exactly `len` bytes; the stream ending first gives kind UnexpectedEof with the
    // text "failed to fill whole buffer".
    Status read_exact(void* buf, std::size_t len);
    // Writes all bytes, repeating partial writes. A write of 0 bytes gives kind WriteZero
    // "failed to write whole buffer". Never raises SIGPIPE. With a write timeout set, a call
    // that takes no byte for that long fails with "write timed out" (kind Os, the code
    // ETIMEDOUT or WSAETIMEDOUT); the connection is then unusable.
    Status write_all(const void* buf, std::size_t len);
    // Writes the bytes of `parts` one after another, as write_all would write them joined, in
    // one system call where the socket takes them all at once (sendmsg, WSASend): a message's
    // small header and its payload leave together, without a copy into one buffer. Partial
    // writes, errors and the write timeout behave as in write_all.
    Status write_all(std::span<const std::span<const std::uint8_t>> parts);
    // Writes as much of `parts` as the socket takes at once, in order, without waiting: the
    // bytes taken (0 when it takes none now), or the socket's error. Lets one thread write to
    // many connections without being held by a slow one. Where TRY_WRITE_SUPPORTED is false
    // (Windows: a socket read in blocking mode on another handle cannot be written without
    // waiting) it fails with kind Other "writes that never wait are not available here".
    Result<std::size_t> try_write(std::span<const std::span<const std::uint8_t>> parts);

    // A second handle on the same connection, not inheritable by child processes.
    Result<Stream> duplicate() const;
    Status set_nodelay(bool on);
    // How long one write call may wait without taking any byte (SO_SNDTIMEO); zero: for ever.
    Status set_write_timeout(std::chrono::milliseconds timeout);
    // Keeps the data written but not yet sent small, so a writer on a slow link learns that
    // the link is busy instead of filling a send queue of megabytes with data that is old
    // before it leaves. Linux: TCP_NOTSENT_LOWAT, so writes block and wait_writable waits
    // while `bytes` or more are unsent. Windows: a send buffer (SO_SNDBUF) of `bytes` plus
    // 256 KiB for the data in flight, which it also holds; that bounds the queue where no
    // unsent-bytes query exists (the ideal-send-backlog ioctls are missing from Wine).
    Status limit_unsent(std::size_t bytes);
    // Waits until the socket takes data without blocking (after limit_unsent: until what is
    // unsent is below the limit) or `timeout` passes. True when writable; a socket error or a
    // closed connection also reads as writable, so that the next write reports it.
    Result<bool> wait_writable(std::chrono::milliseconds timeout);
    // Bytes written and not yet sent to the peer: SIOCOUTQNSD on Linux. Windows has no such
    // query; there it gives 0, and limit_unsent's send buffer is the bound.
    Result<std::size_t> unsent_bytes() const;
    // TCP keepalive with the given timers, so a peer that vanished without closing is noticed.
    Status set_keepalive(const KeepaliveTimes& t);
    // Waits until the stream has bytes to read (or its end, or an error, to report): true
    // then, false when `timeout` passed first.
    Result<bool> wait_readable(std::chrono::milliseconds timeout) const;
    // The peer's address as "a.b.c.d:port" or "[v6]:port"; "?" when the system cannot say.
    std::string peer_address() const;
    // Shuts down both directions (wakes a thread blocked reading on another handle).
    void shutdown_both();
    void close();

private:
    Handle handle_ = INVALID;
};

// Waits until at least one of `streams` takes data without blocking (as wait_writable) or
// `timeout` passes: for each stream, whether it does. One wait for the writer that serves
// many connections with try_write. Where TRY_WRITE_SUPPORTED is false it fails as try_write
// does.
Result<std::vector<bool>> wait_any_writable(std::span<Stream* const> streams,
                                            std::chrono::milliseconds timeout);

// Connects to "host:port" text, read by parse_host_port (platform/address.h) with port 0
// allowed: a literal socket address (IPv4 "a.b.c.d:p", IPv6 "[..]:p") is used directly;
// otherwise the name is resolved ("could not resolve to any addresses"), and each address is
// tried in turn; the error of the last one tried is returned. A port that is not a decimal
// 16-bit number fails with "invalid port value".
Result<Stream> connect_tcp(std::string_view address);
// The same with a bound: connecting gives up once `timeout` has passed since the first address
// was tried, with kind TimedOut and a text naming `address` (name resolution itself is not
// bounded). The connected stream is blocking, as connect_tcp's.
Result<Stream> connect_tcp(std::string_view address, std::chrono::milliseconds timeout);

// TCP keepalive with the given timers and probe count on a socket of this platform (a
// Stream's handle, or a socket another library opened): so every program notices a vanished
// peer after the same time.
Status set_socket_keepalive(Stream::Handle handle, const KeepaliveTimes& t);

// What a failed socket call means to the person who started the program, for the few
// failures that have a plain remedy; Other for the rest.
enum class SocketFailure { Other, AddressInUse, ConnectionRefused, Unreachable };
SocketFailure socket_failure(const Error& e);

class Listener {
public:
    Listener() = default;
    Listener(Listener&& o) noexcept : handle_(std::exchange(o.handle_, Stream::INVALID)) {}
    Listener& operator=(Listener&& o) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { close(); }

    // Binds an IPv4 TCP listener on `ip`:`port` (port 0 picks a free port). On Linux sets
    // SO_REUSEADDR, which only lets a restarted program bind over connections in TIME_WAIT; on
    // Windows no option is set (there SO_REUSEADDR would let another program take the port).
    static Result<Listener> bind(std::string_view ip, std::uint16_t port, int backlog = 128);
    Result<Stream> accept();
    std::uint16_t local_port() const;
    void close();

private:
    explicit Listener(Stream::Handle h) : handle_(h) {}
    Stream::Handle handle_ = Stream::INVALID;
};

}  // namespace rd
