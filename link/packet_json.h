#pragma once

#include "protocol/messages.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

namespace brimal::link {

// A packet from a module as one JSON object, the form the programs print and
// publish it in: time (ISO 8601 with the local offset), host, port, dir
// "rec", hex, code, text (the log's description) and fields. A stretch of
// bytes no code measures (an unknown code takes the rest of its read, up to
// 64 KB) shows its first kMaxHexBytes bytes in hex, and "skipped", the count
// of the rest: an event of at most about 1 KB whatever a peer sends.
inline constexpr std::size_t kMaxHexBytes = 256;
[[nodiscard]] QJsonObject packetJson(const QDateTime& when, const QString& host, int port,
                                     protocol::Bytes bytes, const protocol::Packet& packet);

// ISO 8601 with milliseconds and the offset from UTC.
[[nodiscard]] QString isoTime(const QDateTime& when);
[[nodiscard]] QString hexOf(protocol::Bytes bytes);

} // namespace brimal::link
