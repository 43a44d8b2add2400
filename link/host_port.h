#pragma once

#include <QString>

#include <optional>

namespace brimal::link {

// A module's address as typed on a command line: HOST, HOST:PORT,
// [IPv6]:PORT, [IPv6] or a bare IPv6 address. None when it is none of these:
// an empty host, or a port that is not a decimal number. The caller checks
// the port's range.
struct HostPort {
    QString host;
    std::optional<long long> port;
};
[[nodiscard]] std::optional<HostPort> splitHostPort(const QString& text);

} // namespace brimal::link
