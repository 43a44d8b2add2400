#include "sim/options.h"

#include "lang/language.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

namespace brimal::sim {

namespace {

constexpr long long kMaxCount = std::numeric_limits<int>::max();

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

// Applies one value of an option to the options; returns the error, or nothing.
using Apply = std::function<QString(const QString& name, const QString& value)>;

template <typename T> Apply number(T* target, long long lo, long long hi) {
    return [=](const QString& name, const QString& text) {
        const auto v = integer(text, lo, hi);
        if (!v)
            return QCoreApplication::translate("Sim", "%1 takes a number from %2 to %3, not '%4'")
                .arg(name)
                .arg(lo)
                .arg(hi)
                .arg(text);
        *target = static_cast<T>(*v);
        return QString();
    };
}

std::optional<Endpoint> endpoint(const QString& text) {
    const qsizetype colon = text.lastIndexOf(u':');
    QString host = text.left(colon);
    const auto port = integer(text.mid(colon + 1), 0, 65535);
    if (colon < 0 || !port)
        return std::nullopt;
    Endpoint e{QHostAddress(), static_cast<quint16>(*port)};
    if (host.isEmpty()) {
        // The listener binds IPv4 for anything but an IPv6 address, so "any" is 0.0.0.0.
        e.address = QHostAddress::AnyIPv4;
    } else if (host.compare(u"localhost", Qt::CaseInsensitive) == 0) {
        // Only the loopback: a name could resolve elsewhere, or to ::1 first.
        e.address = QHostAddress::LocalHost;
    } else {
        if (host.startsWith(u'[') && host.endsWith(u']'))
            host = host.mid(1, host.size() - 2);
        if (!e.address.setAddress(host))
            return std::nullopt;
    }
    return e;
}

// HOST:PORT, or several separated by commas.
QString listen(const QString& text, Options& o) {
    const QStringList items = text.split(u',');
    QList<Endpoint> all;
    for (const QString& item : items) {
        const auto e = endpoint(item);
        if (!e && items.size() == 1)
            return QCoreApplication::translate(
                       "Sim", "--listen takes HOST:PORT with a numeric address, not '%1'")
                .arg(text);
        if (!e)
            return QCoreApplication::translate(
                       "Sim", "--listen takes HOST:PORT with a numeric address, not '%1' in '%2'")
                .arg(item, text);
        all << *e;
    }
    o.address = all.front().address;
    o.port = all.front().port;
    o.otherAddresses = all.mid(1);
    return {};
}

// How many of `modules` modules listen on address `i` of `addresses`.
int modulesAt(int i, int modules, int addresses) {
    return modules / addresses + (i < modules % addresses ? 1 : 0);
}

// What is wrong with the addresses for that many modules, if anything.
QString checkAddresses(const Options& o) {
    const QList<Endpoint> all = listenAddresses(o);
    const auto count = static_cast<int>(all.size());
    if (count > o.modules)
        return QCoreApplication::translate(
                   "Sim", "--listen names %1 addresses for %2 modules; each needs one at least")
            .arg(count)
            .arg(o.modules);
    struct Range {
        QString address;
        int first, last;
    };
    std::vector<Range> ranges; // the fixed ports of each address
    for (int i = 0; i < count; ++i) {
        const Endpoint& e = all[i];
        if (e.port == 0)
            continue;
        const int modules = modulesAt(i, o.modules, count);
        const int last = e.port + modules - 1;
        if (last > 65535)
            return count == 1
                       ? QCoreApplication::translate(
                             "Sim", "--modules %1 from port %2 would go past port 65535")
                             .arg(o.modules)
                             .arg(e.port)
                       : QCoreApplication::translate(
                             "Sim", "--listen: %1 modules from %2:%3 would go past port 65535")
                             .arg(modules)
                             .arg(e.address.toString())
                             .arg(e.port);
        ranges.push_back({e.address.toString(), e.port, last});
    }
    // Sorted, so that a list of thousands of addresses is checked in a moment.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return std::tie(a.address, a.first) < std::tie(b.address, b.first);
    });
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].address == ranges[i - 1].address && ranges[i].first <= ranges[i - 1].last)
            return QCoreApplication::translate("Sim",
                                               "--listen names %1 twice, with ports that overlap")
                .arg(ranges[i].address);
    return {};
}

QString moduleVersion(const QString& text, Options& o) {
    const auto major = integer(text.section(u'.', 0, 0), 0, 65535);
    const auto minor = integer(text.section(u'.', 1, 1), 0, 255);
    if (text.count(u'.') != 1 || !major || !minor)
        return QCoreApplication::translate(
                   "Sim", "--module-version takes V.M (0..65535 and 0..255), not '%1'")
            .arg(text);
    o.version = static_cast<std::uint16_t>(*major);
    o.minor = static_cast<std::uint8_t>(*minor);
    return {};
}

QString input(const QString& text, Options& o) {
    const QStringList parts = text.split(u':');
    const auto n = integer(parts.value(0), 0, 3);
    const auto state = integer(parts.value(1), 0, 1);
    const auto processing =
        parts.size() > 2 ? integer(parts[2], 0, 1) : std::optional<long long>(1);
    const auto duration =
        parts.size() > 3 ? integer(parts[3], 0, 255) : std::optional<long long>(5);
    if (parts.size() < 2 || parts.size() > 4 || !n || !state || !processing || !duration)
        return QStringLiteral(
                   "--input takes N:S[:P[:D]] (N 0..3, S and P 0 or 1, D 0..255), not '%1'")
            .arg(text);
    o.inputs[*n] = {static_cast<std::uint8_t>(*state), static_cast<std::uint8_t>(*processing),
                    static_cast<std::uint8_t>(*duration)};
    return {};
}

QString silent(const QString& text, Options& o) {
    for (const QString& code : text.split(u',')) {
        QString digits = code.trimmed();
        if (digits.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive))
            digits = digits.mid(2);
        bool ok = false;
        const uint v = digits.toUInt(&ok, 16);
        if (!ok || v > 255)
            return QCoreApplication::translate(
                       "Sim", "--silent takes hex codes separated by commas, not '%1'")
                .arg(text);
        o.silent.insert(static_cast<std::uint8_t>(v));
    }
    return {};
}

QString replaySpeed(const QString& text, Options& o) {
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !(v >= 0.01 && v <= 1000))
        return QCoreApplication::translate(
                   "Sim", "--replay-speed takes a factor from 0.01 to 1000, not '%1'")
            .arg(text);
    o.replaySpeed = v;
    return {};
}

// QCommandLineParser words its errors its own way; say them the way the checks do.
QString parserError(const QCommandLineParser& parser, const QStringList& arguments,
                    const QList<QCommandLineOption>& switches) {
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        const QString& name = unknown.constFirst();
        return QCoreApplication::translate("Sim", "unknown option '%1%2' (see --help)")
            .arg(name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), name);
    }
    // Else a switch was given a value ("--quiet=1"), or the last argument wants one.
    QStringList names;
    for (const QCommandLineOption& option : switches)
        names << option.names();
    const qsizetype withValue =
        arguments.indexOf(QRegularExpression(QStringLiteral("--(%1)=.*").arg(names.join(u'|'))));
    if (withValue >= 0)
        return QCoreApplication::translate("Sim", "option %1 takes no value")
            .arg(arguments[withValue].section(u'=', 0, 0));
    const QString& last = arguments.constLast();
    return QCoreApplication::translate("Sim", "option %1 needs a value")
        .arg(last.startsWith(u"--") ? last : QStringLiteral("-") + last.right(1));
}

} // namespace

QString usageText() {
    return QStringLiteral(
               "Usage: brimal-sim [options]\n"
               "A simulator of the Brimal Ethernet I/O module (four digital inputs): a TCP\n"
               "server that answers the module's commands and reports input changes.\n"
               "\n"
               "Where it listens:\n"
               "  -l, --listen HOST:PORT  address and port (default 127.0.0.1:%1); HOST is\n"
               "                          numeric, [v6] in brackets, localhost (127.0.0.1),\n"
               "                          or empty for every IPv4 address (:%1); several,\n"
               "                          separated by commas, share the modules (below)\n"
               "  --modules N             simulate N modules (1..10000), each with inputs of\n"
               "                          its own, on N consecutive ports from PORT (with\n"
               "                          port 0 each gets one from the kernel); with more\n"
               "                          than one, or port 0, a line \"module K: HOST:PORT\"\n"
               "                          per module (K from 1) tells where, even if quiet\n"
               "  Several addresses (-l 127.0.1.1:9761,127.0.1.2:9761, at most one per\n"
               "  module) take the modules in order, as evenly as they go, each on\n"
               "  consecutive ports from its own PORT: with --modules 5, modules 1 to 3 on\n"
               "  127.0.1.1:9761..9763, modules 4 and 5 on 127.0.1.2:9761..9762.\n"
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
               "  standard input          toggle N | set N 0|1 | pulse N MS | status | help | "
               "quit\n"
               "                          (with several modules K:N names input N of module K;\n"
               "                          a plain N is module 1's)\n"
               "  --script FILE           lines \"MS COMMAND\": wait MS (at most 86400000, 24 h)\n"
               "                          after the line before, then run COMMAND (one of the\n"
               "                          console's); '#' starts a comment. A bad line stops\n"
               "                          the start with its line number and status 2; a FIFO\n"
               "                          or a pipe runs its lines as they are written, until\n"
               "                          its writers close it\n"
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
               "  --replay FILE           play a recording of a module to each client, from\n"
               "                          its connect: brimal-cli --json watch output, or the\n"
               "                          gateway's event messages (mosquitto_sub, -v or\n"
               "                          not); its requests are answered as usual. Given\n"
               "                          once for every module or once per module; a bad\n"
               "                          line stops the start with its line number, status 2\n"
               "  --replay-speed F        play F times as fast (0.01..1000, default 1)\n"
               "  --replay-loop           start the recording again when it ends\n"
               "  --max-clients K         refuse connections beyond K at a time (default 64;\n"
               "                          0: as many as descriptors allow; when they run out,\n"
               "                          accepting pauses for 100 ms at a time)\n"
               "\n"
               "  --quiet                 no traffic lines on standard output\n"
               "\n"
               "Numbers are decimal, or hexadecimal after 0x. Traffic lines read\n"
               "\"hh:mm:ss.zzz PEER what\" (after \"[K] \" with several modules, K the module):\n"
               "connection changes, and \"in\"/\"out\" with the hex bytes of each packet, at\n"
               "most 100 packet lines per client a second; the rest are counted in a line\n"
               "\"(N lines left out)\". A client's commands are read only while less than\n"
               "4 KB of output waits for it and fewer than 256 delayed replies are pending;\n"
               "the rest wait in the kernel.\n"
               "\n"
               "  --lang LANG             the language of its messages: ru (the default) or\n"
               "                          en; or BRIMAL_LANG=LANG in the environment\n"
               "  -h, --help              this text\n"
               "  -V, --version           the simulator's version\n")
        .arg(protocol::kDefaultPort);
}

ParseResult parseOptions(const QStringList& arguments) {
    ParseResult result;
    Options o;
    const auto fail = [&](const QString& message) {
        result.error = message;
        return result;
    };
    const auto with = [&o](QString (*apply)(const QString&, Options&)) -> Apply {
        return [&o, apply](const QString&, const QString& text) { return apply(text, o); };
    };
    // In the order they are checked; the first bad value is the error.
    const std::vector<std::pair<QStringList, Apply>> valued{
        {{QStringLiteral("l"), QStringLiteral("listen")}, with(listen)},
        {{QStringLiteral("modules")}, number(&o.modules, 1, kMaxModules)},
        {{QStringLiteral("type")}, number(&o.type, 0, 255)},
        {{QStringLiteral("module-version")}, with(moduleVersion)},
        {{QStringLiteral("serial")}, number(&o.serial, 0, 65535)},
        {{QStringLiteral("input")}, with(input)},
        {{QStringLiteral("reboot-ms")}, number(&o.rebootMs, 0, kMaxWaitMs)},
        {{QStringLiteral("script")},
         [&o](const QString&, const QString& text) {
             o.script = text;
             return QString();
         }},
        {{QStringLiteral("chatter")}, number(&o.chatterMs, 1, kMaxWaitMs)},
        {{QStringLiteral("close-after")}, number(&o.closeAfter, 0, kMaxCount)},
        {{QStringLiteral("reset-after")}, number(&o.resetAfter, 0, kMaxCount)},
        {{QStringLiteral("reply-delay")}, number(&o.replyDelayMs, 0, kMaxWaitMs)},
        {{QStringLiteral("silent")}, with(silent)},
        {{QStringLiteral("flood")}, number(&o.flood, 0, kMaxCount)},
        {{QStringLiteral("garbage")}, number(&o.garbage, 0, kMaxCount)},
        {{QStringLiteral("max-clients")}, number(&o.maxClients, 0, kMaxCount)},
        {{QStringLiteral("replay")},
         [&o](const QString&, const QString& text) {
             o.replay << text;
             return QString();
         }},
        {{QStringLiteral("replay-speed")}, with(replaySpeed)},
        // Taken by main() before anything is printed (lang/language.h).
        {{QString::fromLatin1(lang::kLanguageOption)},
         [](const QString&, const QString&) { return QString(); }},
    };
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("V"), QStringLiteral("version")});
    const QCommandLineOption quiet(QStringLiteral("quiet"));
    const QCommandLineOption split(QStringLiteral("split"));
    const QCommandLineOption coalesce(QStringLiteral("coalesce"));
    const QCommandLineOption replayLoop(QStringLiteral("replay-loop"));
    const QList<QCommandLineOption> switches{quiet, split, coalesce, replayLoop};

    QCommandLineParser parser;
    QList<QCommandLineOption> options = switches;
    options << help << version;
    for (const auto& [names, apply] : valued)
        options.append(QCommandLineOption(names, QString(), QStringLiteral("value")));
    parser.addOptions(options);
    const bool parsed = parser.parse(arguments);

    // Asking for help or the version wins over any mistake next to it.
    if (parser.isSet(help)) {
        result.help = true;
        return result;
    }
    if (parser.isSet(version)) {
        result.version = true;
        return result;
    }
    if (!parsed)
        return fail(parserError(parser, arguments, switches));
    if (!parser.positionalArguments().isEmpty())
        return fail(QCoreApplication::translate("Sim", "unknown option '%1' (see --help)")
                        .arg(parser.positionalArguments().constFirst()));
    for (const auto& [names, apply] : valued) {
        const QString name = QStringLiteral("--") + names.constLast();
        // Every value is checked; the last one given counts.
        for (const QString& value : parser.values(names.constLast()))
            if (const QString error = apply(name, value); !error.isEmpty())
                return fail(error);
    }
    if (const QString error = checkAddresses(o); !error.isEmpty())
        return fail(error);
    if (o.replay.size() > 1 && o.replay.size() != o.modules)
        return fail(QStringLiteral("--replay is given once for every module or once per module "
                                   "(%1), not %2 times")
                        .arg(o.modules)
                        .arg(o.replay.size()));
    o.quiet = parser.isSet(quiet);
    o.replayLoop = parser.isSet(replayLoop);
    o.split = parser.isSet(split);
    o.coalesce = parser.isSet(coalesce);
    result.options = o;
    return result;
}

QList<Endpoint> listenAddresses(const Options& options) {
    return QList<Endpoint>{{options.address, options.port}} + options.otherAddresses;
}

Endpoint moduleEndpoint(const Options& options, int k) {
    const auto addresses = static_cast<int>(options.otherAddresses.size()) + 1;
    const int per = options.modules / addresses;
    const int longer = options.modules % addresses; // these take per + 1
    int at = k - 1;                                 // counted from 0 from here on
    int i = 0;
    if (at < longer * (per + 1)) {
        i = at / (per + 1);
        at %= per + 1;
    } else {
        at -= longer * (per + 1);
        i = longer + at / per;
        at %= per;
    }
    Endpoint e = i == 0 ? Endpoint{options.address, options.port} : options.otherAddresses[i - 1];
    if (e.port != 0) // checked when parsed: the last one is at most 65535
        e.port = static_cast<quint16>(e.port + at);
    return e;
}

} // namespace brimal::sim
