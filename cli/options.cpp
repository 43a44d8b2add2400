#include "cli/options.h"

#include "lang/language.h"
#include "link/host_port.h"
#include "protocol/module.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QRegularExpression>

namespace brimal::cli {

namespace {
using Command = Options::Command;

struct CommandEntry {
    const char* name;
    Command command;
    int arguments; // -1: one or more
};

constexpr CommandEntry kCommands[] = {
    {"ping", Command::Ping, 0},          {"reboot", Command::Reboot, 0},
    {"type", Command::Type, 0},          {"serial", Command::Serial, 0},
    {"inputs", Command::Inputs, 0},      {"get-input", Command::GetInput, 1},
    {"set-input", Command::SetInput, 3}, {"send", Command::Send, -1},
    {"watch", Command::Watch, 0},
};

constexpr int kMaxTimeoutMs = 24 * 3600 * 1000;
constexpr int kMaxSendBytes = 4096;

std::optional<long long> number(const QString& text, long long lo, long long hi) {
    bool ok = false;
    const long long v = text.toLongLong(&ok, 10);
    if (!ok || v < lo || v > hi)
        return std::nullopt;
    return v;
}

std::optional<protocol::Frame> hexFrame(const QStringList& words) {
    const QString digits = words.join(QString()).remove(QRegularExpression(QStringLiteral("\\s")));
    static const QRegularExpression hex(QStringLiteral("^([0-9A-Fa-f]{2})+$"));
    if (!hex.match(digits).hasMatch() || digits.size() / 2 > kMaxSendBytes)
        return std::nullopt;
    const QByteArray bytes = QByteArray::fromHex(digits.toLatin1());
    return protocol::Frame(bytes.begin(), bytes.end());
}

// The request of the frame that the bytes begin with: `send` waits for the
// answer to its first command.
std::optional<protocol::Request> leadingRequest(const protocol::Frame& bytes) {
    const std::size_t length = protocol::frameLength(bytes.front());
    if (bytes.size() < length)
        return std::nullopt;
    return protocol::parseRequest(
        protocol::Frame(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
}
} // namespace

QString helpText() {
    return QStringLiteral(
               "Usage: brimal-cli [options] HOST[:PORT] COMMAND [ARGS...]\n"
               "Drives a Brimal Ethernet I/O module (four digital inputs) and prints what it\n"
               "sends back, as the terminal's log shows it or as JSON lines.\n"
               "\n"
               "Commands:\n"
               "  ping                    0x01, link check\n"
               "  reboot                  0x02; succeeds when the module closes the connection\n"
               "  type                    0x03, module type and version\n"
               "  serial                  0x04, serial number\n"
               "  inputs                  0x32, all input states\n"
               "  get-input N             0x31 N, one input's state and setup (N 0..3)\n"
               "  set-input N on|off D    0x30 N P D, set up an input: processing on or off,\n"
               "                          bounce time D (0..255, units of 20 ms)\n"
               "  send HEX...             any bytes as one frame: send 30 02 01 05, send 300201 "
               "05\n"
               "  watch                   stay connected and print every packet until interrupted\n"
               "\n"
               "Options:\n"
               "  -p, --port PORT         the module's port (default %1; HOST:PORT and\n"
               "                          [IPv6]:PORT work too)\n"
               "  -t, --timeout MS        for name lookup and connect, and again for the reply\n"
               "                          (default 2000)\n"
               "  -j, --json              one JSON object per line instead of the log text\n"
               "  -n, --count N           watch: stop after N packets\n"
               "  -r, --reconnect         watch: reconnect after a loss (0.5 s, doubling to 30 s)\n"
               "  --lang LANG             the language of the texts: ru (the default, the\n"
               "                          module's own) or en; or BRIMAL_LANG=LANG. JSON\n"
               "                          keys and fields stay the same, \"text\" follows\n"
               "  -h, --help              this text\n"
               "  -V, --version           the program's version\n"
               "\n"
               "Exit status:\n"
               "  0    answered (watch: --count packets, or the reader went away)\n"
               "  1    no reply within the timeout\n"
               "  2    usage error\n"
               "  3    could not connect (refused, name not found, no route, timed out)\n"
               "  4    the module closed or reset the connection before answering\n"
               "  5    the module answered \"unknown command\" (0x0F)\n"
               "  6    standard output could not be written (its reader going away is 0)\n"
               "  130  interrupted (%2)\n")
        .arg(protocol::kDefaultPort)
#ifdef Q_OS_WIN
        .arg(QStringLiteral("Ctrl+C or Ctrl+Break"));
#else
        .arg(QStringLiteral("SIGINT or SIGTERM"));
#endif
}

ParseResult parseArguments(const QStringList& arguments) {
    ParseResult result;
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    const QCommandLineOption port({QStringLiteral("p"), QStringLiteral("port")}, {},
                                  QStringLiteral("PORT"));
    const QCommandLineOption timeout({QStringLiteral("t"), QStringLiteral("timeout")}, {},
                                     QStringLiteral("MS"));
    const QCommandLineOption json({QStringLiteral("j"), QStringLiteral("json")}, {});
    const QCommandLineOption count({QStringLiteral("n"), QStringLiteral("count")}, {},
                                   QStringLiteral("N"));
    const QCommandLineOption reconnect({QStringLiteral("r"), QStringLiteral("reconnect")}, {});
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, {});
    const QCommandLineOption version({QStringLiteral("V"), QStringLiteral("version")}, {});
    // Taken by main() before anything is printed (lang/language.h).
    const QCommandLineOption language(QString::fromLatin1(lang::kLanguageOption), {},
                                      QStringLiteral("LANG"));
    parser.addOptions({port, timeout, json, count, reconnect, help, version, language});
    if (!parser.parse(arguments)) {
        result.error = parser.errorText();
        return result;
    }
    if (parser.isSet(help)) {
        result.help = true;
        return result;
    }
    if (parser.isSet(version)) {
        result.version = true;
        return result;
    }
    const auto fail = [&](const QString& message) {
        result.error = message;
        return result;
    };

    Options o;
    const QStringList words = parser.positionalArguments();
    if (words.size() < 2)
        return fail(words.isEmpty() ? QCoreApplication::translate("Cli", "no module given")
                                    : QCoreApplication::translate("Cli", "no command given"));
    const std::optional<link::HostPort> target = link::splitHostPort(words[0]);
    if (!target || (target->port && (*target->port < 1 || *target->port > 65535)))
        return fail(QCoreApplication::translate("Cli", "'%1' is not HOST[:PORT] (PORT 1..65535)")
                        .arg(words[0]));
    o.host = target->host;
    const std::optional<long long> portInTarget = target->port;
    if (portInTarget && parser.isSet(port))
        return fail(QCoreApplication::translate("Cli", "the port is given twice"));
    if (parser.isSet(port)) {
        const auto p = number(parser.value(port), 1, 65535);
        if (!p)
            return fail(QCoreApplication::translate("Cli", "--port takes 1..65535, not '%1'")
                            .arg(parser.value(port)));
        o.port = static_cast<quint16>(*p);
    } else if (portInTarget) {
        o.port = static_cast<quint16>(*portInTarget);
    }
    if (parser.isSet(timeout)) {
        const auto t = number(parser.value(timeout), 1, kMaxTimeoutMs);
        if (!t)
            return fail(QCoreApplication::translate("Cli", "--timeout takes 1..%1 ms, not '%2'")
                            .arg(kMaxTimeoutMs)
                            .arg(parser.value(timeout)));
        o.timeoutMs = static_cast<int>(*t);
    }
    o.json = parser.isSet(json);
    o.reconnect = parser.isSet(reconnect);

    o.commandName = words[1];
    const CommandEntry* entry = nullptr;
    for (const CommandEntry& c : kCommands)
        if (o.commandName == QLatin1String(c.name))
            entry = &c;
    if (!entry)
        return fail(QCoreApplication::translate("Cli", "unknown command '%1'").arg(o.commandName));
    o.command = entry->command;
    const QStringList args = words.mid(2);
    if ((entry->arguments >= 0 && args.size() != entry->arguments) ||
        (entry->arguments < 0 && args.isEmpty()))
        return fail(QCoreApplication::translate("Cli", "'%1' takes %2")
                        .arg(o.commandName,
                             entry->arguments < 0 ? QCoreApplication::translate("Cli", "hex bytes")
                             : entry->arguments == 0
                                 ? QCoreApplication::translate("Cli", "no arguments")
                                 : QCoreApplication::translate("Cli", "%1 argument(s)")
                                       .arg(entry->arguments)));
    if (parser.isSet(count)) {
        const auto n = number(parser.value(count), 1, std::numeric_limits<int>::max());
        if (!n)
            return fail(
                QCoreApplication::translate("Cli", "--count takes a number from 1, not '%1'")
                    .arg(parser.value(count)));
        o.count = static_cast<int>(*n);
    }
    if ((parser.isSet(count) || o.reconnect) && o.command != Command::Watch)
        return fail(
            QCoreApplication::translate("Cli", "--count and --reconnect go with watch only"));

    const auto input = [&](const QString& text) {
        return number(text, 0, protocol::kInputCount - 1);
    };
    switch (o.command) {
    case Command::Ping:
        o.request = protocol::LinkCheck{};
        break;
    case Command::Reboot:
        o.request = protocol::Reboot{};
        break;
    case Command::Type:
        o.request = protocol::GetType{};
        break;
    case Command::Serial:
        o.request = protocol::GetSerial{};
        break;
    case Command::Inputs:
        o.request = protocol::GetInputStates{};
        break;
    case Command::GetInput: {
        const auto n = input(args[0]);
        if (!n)
            return fail(
                QCoreApplication::translate("Cli", "the input is 0..3, not '%1'").arg(args[0]));
        o.request = protocol::GetInputOptions{static_cast<std::uint8_t>(*n)};
        break;
    }
    case Command::SetInput: {
        const auto n = input(args[0]);
        const auto duration = number(args[2], 0, 255);
        if (!n)
            return fail(
                QCoreApplication::translate("Cli", "the input is 0..3, not '%1'").arg(args[0]));
        if (args[1] != u"on" && args[1] != u"off")
            return fail(QCoreApplication::translate("Cli", "processing is on or off, not '%1'")
                            .arg(args[1]));
        if (!duration)
            return fail(QCoreApplication::translate(
                            "Cli", "the bounce time is 0..255 (units of 20 ms), not '%1'")
                            .arg(args[2]));
        o.request = protocol::SetInputOptions{static_cast<std::uint8_t>(*n),
                                              static_cast<std::uint8_t>(args[1] == u"on" ? 1 : 0),
                                              static_cast<std::uint8_t>(*duration)};
        break;
    }
    case Command::Send: {
        const auto frame = hexFrame(args);
        if (!frame)
            return fail(QCoreApplication::translate(
                            "Cli", "'send' takes pairs of hex digits (1..%1 bytes), not '%2'")
                            .arg(kMaxSendBytes)
                            .arg(args.join(u' ')));
        o.frame = *frame;
        o.request = leadingRequest(o.frame);
        break;
    }
    case Command::Watch:
        break;
    }
    if (o.request && o.command != Command::Send)
        o.frame = protocol::encode(*o.request);
    result.options = o;
    return result;
}

} // namespace brimal::cli
