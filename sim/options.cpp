#include "sim/options.h"

#include <QRegularExpression>

#include <limits>

namespace brimal::sim {

namespace {

struct Reader {
    const QStringList& args;
    qsizetype i = 1;
    QString error;

    bool more() const { return i < args.size(); }
    // The value of option `name`: "--name=value" or "--name value".
    std::optional<QString> value(const QString& arg, const QString& name) {
        if (arg.startsWith(name + u'='))
            return arg.mid(name.size() + 1);
        if (i < args.size())
            return args[i++];
        error = QStringLiteral("option %1 needs a value").arg(name);
        return std::nullopt;
    }
};

// Decimal, or hexadecimal after "0x"; never octal, so "010" is ten.
std::optional<long long> integer(const QString& text, long long lo, long long hi) {
    bool ok = false;
    const bool isHex = text.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive);
    if (isHex && !text.mid(2, 1).contains(QRegularExpression(QStringLiteral("^[0-9A-Fa-f]$"))))
        return std::nullopt;
    const long long v = isHex ? text.mid(2).toLongLong(&ok, 16) : text.toLongLong(&ok, 10);
    if (!ok || v < lo || v > hi)
        return std::nullopt;
    return v;
}

} // namespace

QString usageText() {
    return QStringLiteral(
        "Usage: brimal-sim [options]\n"
        "A simulator of the Brimal Ethernet I/O module (four digital inputs): a TCP\n"
        "server that answers the module's commands and reports input changes.\n"
        "\n"
        "Where it listens:\n"
        "  --listen HOST:PORT      address and port (default 127.0.0.1:9761)\n"
        "\n"
        "The module:\n"
        "  --type N                module type byte (default 3, Brimal-1)\n"
        "  --module-version V.M    version, 0..65535 and minor 0..255 (default 1.2)\n"
        "  --serial N              serial number, 0..65535 (default 4660)\n"
        "  --input N:S[:P[:D]]     input N (0..3): state S (0/1), processing P (0/1,\n"
        "                          default 1), bounce time D in 20 ms units (default 5)\n"
        "  --reboot-ms MS          how long a reboot (0x02) keeps it away (default 3000);\n"
        "                          it stops listening and resets every client first\n"
        "\n"
        "Input changes (reported as 31 N ~S once the state has held for its bounce\n"
        "time, and only while the input's processing is on):\n"
        "  standard input          toggle N | set N 0|1 | pulse N MS | status | help | quit\n"
        "  --script FILE           lines \"MS COMMAND\": wait MS (at most 86400000, 24 h)\n"
        "                          after the line before, then run COMMAND (one of the\n"
        "                          console's); '#' starts a comment. A bad line stops\n"
        "                          the start with its line number and status 2\n"
        "  --chatter MS            a random input toggles about every MS ms\n"
        "\n"
        "Faults:\n"
        "  --close-after N         close a connection after N commands\n"
        "  --reset-after N         reset a connection after N commands\n"
        "  --reply-delay MS        answer each command MS later\n"
        "  --silent CODES          no answer to these codes (hex, comma-separated: 01,03)\n"
        "  --split                 write replies one byte at a time\n"
        "  --coalesce              hold a reply (up to 1 s) and write it together with\n"
        "                          the next input-change report\n"
        "  --flood N               send N input-change reports after each connect\n"
        "  --garbage N             send N random bytes after each connect\n"
        "  --max-clients K         refuse connections beyond K at a time (default 64;\n"
        "                          0: as many as descriptors allow; when they run out,\n"
        "                          accepting pauses for 100 ms at a time)\n"
        "\n"
        "  --quiet                 no traffic lines on standard output\n"
        "\n"
        "Numbers are decimal, or hexadecimal after 0x. Traffic lines read\n"
        "\"hh:mm:ss.zzz PEER what\": connection changes, and \"in\"/\"out\" with the hex\n"
        "bytes of each packet, at most 100 packet lines per client a second; the rest\n"
        "are counted in a line \"(N lines left out)\". A client's commands are read\n"
        "only while less than 64 KB of output waits for it and fewer than 256 delayed\n"
        "replies are pending; the rest wait in the kernel.\n"
        "\n"
        "  --help                  this text\n"
        "  --version               the simulator's version\n");
}

ParseResult parseOptions(const QStringList& arguments) {
    ParseResult result;
    Options o;
    Reader r{arguments, 1, {}};
    const auto fail = [&](const QString& message) {
        result.error = message;
        return result;
    };
    while (r.more()) {
        const QString arg = r.args[r.i++];
        const QString name = arg.section(u'=', 0, 0);
        const auto number = [&](long long lo, long long hi) -> std::optional<long long> {
            const auto text = r.value(arg, name);
            if (!text)
                return std::nullopt;
            const auto v = integer(*text, lo, hi);
            if (!v)
                r.error = QStringLiteral("%1 takes a number from %2 to %3, not '%4'")
                              .arg(name)
                              .arg(lo)
                              .arg(hi)
                              .arg(*text);
            return v;
        };
        constexpr long long kMaxCount = std::numeric_limits<int>::max();
        if (name == u"--help") {
            result.help = true;
            return result;
        } else if (name == u"--version") {
            result.version = true;
            return result;
        } else if (name == u"--quiet") {
            o.quiet = true;
        } else if (name == u"--split") {
            o.split = true;
        } else if (name == u"--coalesce") {
            o.coalesce = true;
        } else if (name == u"--listen") {
            const auto text = r.value(arg, name);
            if (!text)
                return fail(r.error);
            const qsizetype colon = text->lastIndexOf(u':');
            QString host = text->left(colon);
            if (host.startsWith(u'[') && host.endsWith(u']'))
                host = host.mid(1, host.size() - 2);
            const auto port = integer(text->mid(colon + 1), 0, 65535);
            if (colon < 0 || !port || !o.address.setAddress(host))
                return fail(
                    QStringLiteral("--listen takes HOST:PORT with a numeric address, not '%1'")
                        .arg(*text));
            o.port = static_cast<quint16>(*port);
        } else if (name == u"--type") {
            const auto v = number(0, 255);
            if (!v)
                return fail(r.error);
            o.type = static_cast<std::uint8_t>(*v);
        } else if (name == u"--module-version") {
            const auto text = r.value(arg, name);
            if (!text)
                return fail(r.error);
            const auto major = integer(text->section(u'.', 0, 0), 0, 65535);
            const auto minor = integer(text->section(u'.', 1, 1), 0, 255);
            if (text->count(u'.') != 1 || !major || !minor)
                return fail(
                    QStringLiteral("--module-version takes V.M (0..65535 and 0..255), not '%1'")
                        .arg(*text));
            o.version = static_cast<std::uint16_t>(*major);
            o.minor = static_cast<std::uint8_t>(*minor);
        } else if (name == u"--serial") {
            const auto v = number(0, 65535);
            if (!v)
                return fail(r.error);
            o.serial = static_cast<std::uint16_t>(*v);
        } else if (name == u"--input") {
            const auto text = r.value(arg, name);
            if (!text)
                return fail(r.error);
            const QStringList parts = text->split(u':');
            const auto n = integer(parts.value(0), 0, 3);
            const auto state = integer(parts.value(1), 0, 1);
            const auto processing =
                parts.size() > 2 ? integer(parts[2], 0, 1) : std::optional<long long>(1);
            const auto duration =
                parts.size() > 3 ? integer(parts[3], 0, 255) : std::optional<long long>(5);
            if (parts.size() < 2 || parts.size() > 4 || !n || !state || !processing || !duration)
                return fail(
                    QStringLiteral(
                        "--input takes N:S[:P[:D]] (N 0..3, S and P 0 or 1, D 0..255), not '%1'")
                        .arg(*text));
            o.inputs[*n] = {static_cast<std::uint8_t>(*state),
                            static_cast<std::uint8_t>(*processing),
                            static_cast<std::uint8_t>(*duration)};
        } else if (name == u"--silent") {
            const auto text = r.value(arg, name);
            if (!text)
                return fail(r.error);
            for (const QString& code : text->split(u',')) {
                QString digits = code.trimmed();
                if (digits.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive))
                    digits = digits.mid(2);
                bool ok = false;
                const uint v = digits.toUInt(&ok, 16);
                if (!ok || v > 255)
                    return fail(
                        QStringLiteral("--silent takes hex codes separated by commas, not '%1'")
                            .arg(*text));
                o.silent.insert(static_cast<std::uint8_t>(v));
            }
        } else if (name == u"--script") {
            const auto text = r.value(arg, name);
            if (!text)
                return fail(r.error);
            o.script = *text;
        } else {
            int* target = name == u"--reboot-ms"     ? &o.rebootMs
                          : name == u"--chatter"     ? &o.chatterMs
                          : name == u"--close-after" ? &o.closeAfter
                          : name == u"--reset-after" ? &o.resetAfter
                          : name == u"--reply-delay" ? &o.replyDelayMs
                          : name == u"--flood"       ? &o.flood
                          : name == u"--garbage"     ? &o.garbage
                          : name == u"--max-clients" ? &o.maxClients
                                                     : nullptr;
            if (!target)
                return fail(QStringLiteral("unknown option '%1' (see --help)").arg(arg));
            const bool isTime =
                name.endsWith(u"-ms") || name == u"--chatter" || name == u"--reply-delay";
            const auto v = number(name == u"--chatter" ? 1 : 0, isTime ? kMaxWaitMs : kMaxCount);
            if (!v)
                return fail(r.error);
            *target = static_cast<int>(*v);
        }
    }
    result.options = o;
    return result;
}

} // namespace brimal::sim
