// brimal-cli's arguments (NUL between them): what is accepted is a port in
// 1..65535 and a timeout within its bounds, and written back as arguments it
// reads the same.
#include "cli/options.h"
#include "protocol/messages.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Which property failed, for the report; then the crash libFuzzer keeps.
[[noreturn]] static void fail(int check) {
    std::fprintf(stderr, "property %d does not hold\n", check);
    std::abort();
}

using namespace brimal::cli;

namespace {
QStringList written(const Options& o) {
    QStringList args{QStringLiteral("brimal-cli"), QStringLiteral("--port"),
                     QString::number(o.port), QStringLiteral("--timeout"),
                     QString::number(o.timeoutMs)};
    if (o.json)
        args << QStringLiteral("-j");
    if (o.count > 0)
        args << QStringLiteral("--count") << QString::number(o.count);
    if (o.reconnect)
        args << QStringLiteral("-r");
    // The port goes with --port: the host alone, in brackets where it would
    // otherwise read as HOST:PORT (a host with two colons or more is an IPv6
    // address without them).
    QString host = o.host;
    if (host.count(u':') == 1 || host.startsWith(u'['))
        host = u'[' + host + u']';
    args << QStringLiteral("--") << host << o.commandName;
    using Command = Options::Command;
    if (const auto* in =
            o.request ? std::get_if<brimal::protocol::GetInputOptions>(&*o.request) : nullptr;
        o.command == Command::GetInput && in)
        args << QString::number(in->input);
    if (const auto* set =
            o.request ? std::get_if<brimal::protocol::SetInputOptions>(&*o.request) : nullptr;
        o.command == Command::SetInput && set)
        args << QString::number(set->input)
             << (set->processing ? QStringLiteral("on") : QStringLiteral("off"))
             << QString::number(set->duration);
    if (o.command == Command::Send)
        args << QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(o.frame.data()),
                                               static_cast<qsizetype>(o.frame.size()))
                                        .toHex(' '));
    return args;
}

bool same(const Options& a, const Options& b) {
    const auto request = [](const Options& o) {
        return o.request ? brimal::protocol::encode(*o.request) : brimal::protocol::Frame{};
    };
    return a.host == b.host && a.port == b.port && a.timeoutMs == b.timeoutMs && a.json == b.json &&
           a.count == b.count && a.reconnect == b.reconnect && a.command == b.command &&
           a.commandName == b.commandName && a.frame == b.frame &&
           a.request.has_value() == b.request.has_value() && request(a) == request(b);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QStringList arguments{QStringLiteral("brimal-cli")};
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const QByteArray& word : bytes.split('\0'))
        arguments << QString::fromUtf8(word);
    const ParseResult result = parseArguments(arguments);
    if (!result.options) {
        if (result.error.isEmpty() == !(result.help || result.version))
            fail(1);
        return 0;
    }
    const Options& o = *result.options;
    if (o.port < 1 || o.timeoutMs < 1 || o.timeoutMs > 24 * 3600 * 1000 || o.count < 0 ||
        o.host.isEmpty())
        fail(2);
    if (o.command != Options::Command::Watch && o.frame.empty())
        fail(3);
    if (o.request && o.command != Options::Command::Send &&
        o.frame != brimal::protocol::encode(*o.request))
        fail(4);
    const ParseResult again = parseArguments(written(o));
    if (!again.options || !same(o, *again.options))
        fail(5);
    return 0;
}
