#pragma once

// What the client socket asks of the platform's sockets beyond Qt: keep-alive
// timings, a second handle on a connection that outlives Qt's own, reading
// what is still buffered through it, and telling a reset from a close.

#include <QAbstractSocket>

namespace brimal::link::connection {

// A handle of our own on a connection; kNoHandle when there is none.
using Handle = qintptr;
inline constexpr Handle kNoHandle = -1;

struct KeepAliveTimes {
    int idleS = 0;
    int intervalS = 0;
    int probes = 0;
    int userTimeoutMs = 0;
};

// Sets the keep-alive timings and the user timeout on Qt's socket, as far as
// the platform lets them be set.
void applyKeepAlive(qintptr socket, const KeepAliveTimes& times);

// A second handle on Qt's socket `socket`, so that what the kernel holds
// survives Qt closing its own; kNoHandle when it cannot be made.
[[nodiscard]] Handle duplicate(qintptr socket);
void release(Handle handle);

// Bytes the kernel holds for reading on `handle`; 0 when none or unknown.
[[nodiscard]] qint64 waiting(Handle handle);
// Takes up to `max` bytes without waiting; how many it took (0 when none).
[[nodiscard]] qint64 receive(Handle handle, char* buffer, qint64 max);

// Whether the connection behind `handle`, once Qt has seen it end, was reset
// by the peer rather than closed in good order.
[[nodiscard]] bool endedByReset(Handle handle);

// The system's error number for Qt's socket error, as the error box shows it.
[[nodiscard]] int errorNumber(QAbstractSocket::SocketError error);

} // namespace brimal::link::connection
