#pragma once

#include "protocol/messages.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace brimal::cli {

// Exit statuses, as --help and the README list them.
enum class Exit : int {
    Answered = 0,
    NoReply = 1,
    Usage = 2,
    CannotConnect = 3,
    ConnectionLost = 4,
    UnknownCommand = 5,
    OutputFailed = 6,
    Interrupted = 130,
};

inline constexpr int kDefaultTimeoutMs = 2000;

// What one run is asked to do.
struct Options {
    enum class Command { Ping, Reboot, Type, Serial, Inputs, GetInput, SetInput, Send, Watch };

    QString host;
    quint16 port = protocol::kDefaultPort;
    int timeoutMs = kDefaultTimeoutMs;
    bool json = false;
    int count = 0; // watch: stop after this many packets; 0 never
    bool reconnect = false;
    Command command = Command::Ping;
    QString commandName;                      // as typed, for messages
    protocol::Frame frame;                    // the bytes to send (none for watch)
    std::optional<protocol::Request> request; // what they ask, when the module knows it
};

struct ParseResult {
    std::optional<Options> options; // empty on a usage error and for --help/--version
    QString error;                  // one line
    bool help = false;
    bool version = false;
};

[[nodiscard]] ParseResult parseArguments(const QStringList& arguments);
[[nodiscard]] QString helpText();

} // namespace brimal::cli
