#pragma once

// The plain socket calls beneath the servers' connections (the gateway's
// client pool, the simulator's listeners and clients), as the platform makes
// them, and what their failures mean to a caller. Sockets are ints:
// descriptors, or Winsock SOCKETs, whose values fit.

// Winsock's headers stay out of this one: whoever includes them first
// decides which Windows version they describe.
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <QString>

#include <cstdint>
#include <functional>

namespace brimal::io {

// A socket address and its length, as the socket calls take them.
struct Address {
#ifdef _WIN32
    // Winsock's sockaddr_storage, in its size and alignment.
    struct alignas(8) Storage {
        unsigned short ss_family;
        char data[126];
    } storage{};
    int length = 0;
#else
    sockaddr_storage storage{};
    socklen_t length = 0;
#endif
};

} // namespace brimal::io

namespace brimal::io::sockets {

// What a failed call means to its caller.
enum class Failure {
    Again,          // nothing to do now; the event loop says when
    Interrupted,    // try again at once
    Aborted,        // a client that went before it was accepted
    OutOfResources, // descriptors or memory (EMFILE and the like)
    Reset,          // the peer reset the connection (or is gone: EPIPE)
    Other,
};

// What the last failed call on this thread means, and its error number.
[[nodiscard]] Failure lastFailure();
[[nodiscard]] int lastError();
// The system's text for an error number of lastError().
[[nodiscard]] QString errorText(int error);

// A non-blocking listening socket bound to `address`; -1, with the error
// number in `error`, when it cannot be made. The port it got goes to
// `boundPort` (useful when `address` asks for any).
[[nodiscard]] int listenOn(const Address& address, int backlog, std::uint16_t* boundPort,
                           int* error);
// A socket bound to `address` that does not listen: it keeps the port for
// its owner (connects to it are refused) until `listenOnBound`. -1, with the
// error number in `error`, when it cannot be made.
[[nodiscard]] int bindOnly(const Address& address, std::uint16_t* boundPort, int* error);
// Makes a socket from `bindOnly` a non-blocking listening one; false, with
// the error number in `error`, when it cannot listen.
[[nodiscard]] bool listenOnBound(int fd, int backlog, int* error);
// A non-blocking connection from the backlog (no delay on, close-on-exec),
// or -1 and why. OutOfResources means the process has no descriptor left:
// the client stays in the backlog, and accepting again at once would spin.
[[nodiscard]] int accept(int listener, Failure* failure);
// A non-blocking stream socket of `family` (no delay on, close-on-exec) whose
// connect to `to` is under way or done; -1, with the error number in
// `error`, when none can be made or the connect fails at once. `prepare`
// runs on it before the connect (keep-alive and the like).
[[nodiscard]] int connectTo(const Address& to, int* error,
                            const std::function<void(int fd)>& prepare = {});
// 0 once a connect from connectTo has succeeded, its error number otherwise.
[[nodiscard]] int connectResult(int fd);
void close(int fd);

void setNoDelay(int fd);
// The next close sends a reset and drops what the kernel still has to send.
void resetOnClose(int fd);
// The peer's address; false when it is not known.
[[nodiscard]] bool peerAddress(int fd, Address* address);
// Bytes the kernel holds and has not sent yet; 0 where that is not known.
[[nodiscard]] std::int64_t kernelUnsent(int fd);
// After a read of 0 (the end of the stream): whether the connection was
// reset rather than closed (its error already taken by an earlier call).
[[nodiscard]] bool wasReset(int fd);
// The error a connection holds for its next call (SO_ERROR), taken.
[[nodiscard]] int pendingError(int fd);

// How many bytes the call took or gave; -1 and why when it failed. A read of
// 0 is the end of the stream. Neither raises SIGPIPE.
[[nodiscard]] std::int64_t send(int fd, const void* bytes, std::int64_t size, Failure* failure);
[[nodiscard]] std::int64_t receive(int fd, void* buffer, std::int64_t size, Failure* failure);

// Hands freed memory back to the system where the allocator keeps it.
void releaseFreedMemory();

} // namespace brimal::io::sockets
