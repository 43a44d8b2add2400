#include "gateway/config.h"

#include "link/host_port.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string.h> // explicit_bzero
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace brimal::gateway {

namespace {

// Thrown inside the parser only, with the field's path and the fault.
struct Fault {
    QString field;
    QString what;
};

bool isControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Text from the file as it goes into a message, which stays one line:
// control characters and line separators written as \uXXXX.
QString printable(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (isControl(c.unicode()) || c.unicode() == 0x2028 || c.unicode() == 0x2029)
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QChar(u'0'));
        else
            out += c;
    }
    return out;
}

QString quoted(const QString& text) {
    return u'"' + printable(text) + u'"';
}

QString joined(const QString& path, const QString& key) {
    return path.isEmpty() ? printable(key) : path + u'.' + printable(key);
}

class Reader {
public:
    Reader(const QJsonObject& object, QString path) : object_(object), path_(std::move(path)) {}

    [[nodiscard]] QString field(const QString& key) const { return joined(path_, key); }

    // Every string ends up in a C string somewhere (a host name, a path, a
    // topic), where a NUL would cut it short without a word.
    [[nodiscard]] QString text(const QString& key, bool required) {
        const QJsonValue value = take(key, required);
        if (value.isUndefined())
            return {};
        if (!value.isString())
            throw Fault{field(key), QCoreApplication::translate("Gateway", "must be a string")};
        const QString text = value.toString();
        if (text.isEmpty())
            throw Fault{field(key), QCoreApplication::translate("Gateway", "must not be empty")};
        if (text.contains(QChar(0)))
            throw Fault{field(key), QCoreApplication::translate("Gateway", "must not hold NUL")};
        // A lone surrogate has no UTF-8: it would turn into '?' on the way.
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
                ++i;
            else if (text[i].isSurrogate())
                throw Fault{field(key), QCoreApplication::translate(
                                            "Gateway", "holds a lone UTF-16 surrogate")};
        }
        return text;
    }

    [[nodiscard]] std::optional<long long> number(const QString& key, long long min,
                                                  long long max) {
        const QJsonValue value = take(key, false);
        if (value.isUndefined())
            return std::nullopt;
        const double d = value.toDouble(-1.0);
        if (!value.isDouble() || d < static_cast<double>(min) || d > static_cast<double>(max) ||
            d != static_cast<double>(static_cast<long long>(d)))
            throw Fault{field(key), QCoreApplication::translate(
                                        "Gateway", "must be a whole number from %1 to %2")
                                        .arg(min)
                                        .arg(max)};
        return static_cast<long long>(d);
    }

    [[nodiscard]] QJsonValue take(const QString& key, bool required) {
        seen_.insert(key);
        const QJsonValue value = object_.value(key);
        if (value.isUndefined() && required)
            throw Fault{field(key), QCoreApplication::translate("Gateway", "is missing")};
        if (value.isNull())
            throw Fault{field(key), QCoreApplication::translate("Gateway", "must not be null")};
        return value;
    }

    // Every field of the object must have been asked for: a misspelt one
    // would otherwise be ignored without a word.
    void noOthers() const {
        for (auto it = object_.begin(); it != object_.end(); ++it)
            if (!seen_.contains(it.key()))
                throw Fault{field(it.key()),
                            QCoreApplication::translate("Gateway", "is not a known field")};
    }

private:
    const QJsonObject& object_;
    QString path_;
    QSet<QString> seen_;
};

QJsonObject objectAt(const QJsonValue& value, const QString& field) {
    if (!value.isObject())
        throw Fault{field, QCoreApplication::translate("Gateway", "must be an object")};
    return value.toObject();
}

// What a broker takes in a topic, a client id or a user name: UTF-8 without
// control characters (C0, DEL, C1) or non-characters, which brokers refuse
// as malformed, and within `maxBytes`.
void mqttText(const QString& value, const QString& field, int maxBytes) {
    for (qsizetype i = 0; i < value.size(); ++i) {
        char32_t c = value[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < value.size() && value[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(value[i].unicode(), value[i + 1].unicode());
            ++i;
        }
        const auto code = QStringLiteral("U+%1").arg(static_cast<uint>(c), 4, 16, QChar(u'0'));
        if (isControl(c))
            throw Fault{field,
                        QCoreApplication::translate("Gateway", "holds a control character (%1)")
                            .arg(code.toUpper())};
        if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE)
            throw Fault{field,
                        QCoreApplication::translate("Gateway", "holds a Unicode non-character (%1)")
                            .arg(code.toUpper())};
    }
    if (value.toUtf8().size() > maxBytes)
        throw Fault{
            field, QCoreApplication::translate("Gateway", "is longer than %1 bytes").arg(maxBytes)};
}

// A part of every topic: no wildcard.
void topicPart(const QString& value, const QString& field) {
    if (value.contains(u'+') || value.contains(u'#'))
        throw Fault{field, QCoreApplication::translate("Gateway", "must not contain '+' or '#'")};
    mqttText(value, field, kMaxTopicPartBytes);
}

// A TCP port; `fallback` stands in for a missing one, where there is one.
quint16 port(Reader& reader, const QString& key, std::optional<quint16> fallback) {
    const std::optional<long long> value = reader.number(key, 1, 65535);
    if (value)
        return static_cast<quint16>(*value);
    if (!fallback)
        throw Fault{reader.field(key), QCoreApplication::translate("Gateway", "is missing")};
    return *fallback;
}

MetricsConfig metricsAddress(const QString& text, const QString& field) {
    const std::optional<link::HostPort> split = link::splitHostPort(text);
    const QHostAddress address(split ? split->host : QString());
    // QHostAddress also reads "1" as 0.0.0.1: a number alone is no address here.
    const bool numeric =
        !address.isNull() && (split->host.contains(u'.') || split->host.contains(u':'));
    if (!split || !split->port || !numeric)
        throw Fault{field, quoted(text) + QStringLiteral(" must be a numeric address and a port, "
                                                         "like 127.0.0.1:9860 or [::1]:9860")};
    if (!address.scopeId().isEmpty())
        throw Fault{field, quoted(text) + QCoreApplication::translate(
                                              "Gateway", " must not name an interface")};
    if (*split->port > 65535)
        throw Fault{field, QCoreApplication::translate("Gateway", "port %1 is not from 0 to 65535")
                               .arg(*split->port)};
    return MetricsConfig{address.toString(), static_cast<quint16>(*split->port)};
}

void checkName(const QString& name, const QString& field) {
    static const QRegularExpression goodName(QStringLiteral("^[A-Za-z0-9_-]+(/[A-Za-z0-9_-]+)*$"));
    if (!goodName.match(name).hasMatch())
        throw Fault{field, quoted(name) + QStringLiteral(" may hold only letters, digits, '_' "
                                                         "and '-', in segments joined by '/'")};
    if (name.count(u'/') >= kMaxNameSegments)
        throw Fault{field, quoted(name) +
                               QCoreApplication::translate("Gateway", " has more than %1 segments")
                                   .arg(kMaxNameSegments)};
    if (name.section(u'/', 0, 0) == u"gateway")
        throw Fault{field, quoted(name) + QStringLiteral(" is reserved: a first segment "
                                                         "\"gateway\" names the gateway's own "
                                                         "topics")};
    if (name.size() > kMaxTopicPartBytes)
        throw Fault{field, QCoreApplication::translate("Gateway", "is longer than %1 bytes")
                               .arg(kMaxTopicPartBytes)};
}

// The host and port as one key: a numeric address in its usual spelling, a
// name in lower case.
QString endpoint(const ModuleConfig& m) {
    const QHostAddress address(m.host);
    const QString host = address.isNull() ? m.host.toLower() : address.toString();
    return host + u' ' + QString::number(m.port);
}

// No name may begin another's topics: with "a" and "a/b", "PREFIX/a/b/status"
// could be either's. Names are sorted with '/' below every other character
// they may hold, so the names that begin with "a/" come right after "a": one
// look at each neighbour finds every such pair among any number of names.
void noNameWithinAnother(const QList<ModuleConfig>& modules) {
    std::vector<std::pair<QString, qsizetype>> sorted;
    sorted.reserve(static_cast<std::size_t>(modules.size()));
    for (qsizetype i = 0; i < modules.size(); ++i)
        sorted.emplace_back(QString(modules[i].name).replace(u'/', QChar(1)), i);
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t k = 0; k + 1 < sorted.size(); ++k) {
        const auto& [shorter, i] = sorted[k];
        const auto& [longer, j] = sorted[k + 1];
        if (longer.startsWith(shorter + QChar(1)))
            throw Fault{QStringLiteral("modules[%1].name").arg(j),
                        QCoreApplication::translate(
                            "Gateway", "%1 lies within the topics of modules[%2].name %3")
                            .arg(quoted(modules[j].name))
                            .arg(i)
                            .arg(quoted(modules[i].name))};
    }
}

// "inputs": {"0": {"name": "Front door", "device_class": "door"}, ...}
InputLabels inputLabels(const QJsonValue& value, const QString& field, const QString& module) {
    const QJsonObject object = objectAt(value, field);
    InputLabels labels{};
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        bool isNumber = false;
        const int n = key.toInt(&isNumber);
        if (!isNumber || n < 0 || n >= protocol::kInputCount || key != QString::number(n))
            throw Fault{joined(field, key),
                        QCoreApplication::translate("Gateway", "is no input: inputs are 0 to %1")
                            .arg(protocol::kInputCount - 1)};
        const QString path = joined(field, key);
        const QJsonObject entry = objectAt(*it, path);
        Reader input(entry, path);
        InputLabel& label = labels[static_cast<std::size_t>(n)];
        label.name = input.text(QStringLiteral("name"), false);
        mqttText(label.name, input.field(QStringLiteral("name")), kMaxTopicPartBytes);
        label.deviceClass = input.text(QStringLiteral("device_class"), false);
        if (!label.deviceClass.isEmpty() &&
            !std::binary_search(binarySensorClasses().begin(), binarySensorClasses().end(),
                                label.deviceClass))
            throw Fault{input.field(QStringLiteral("device_class")),
                        QCoreApplication::translate(
                            "Gateway", "%1 of module %2, input %3, is not a device class of Home "
                                       "Assistant's binary sensors (%4)")
                            .arg(quoted(label.deviceClass), quoted(module))
                            .arg(n)
                            .arg(binarySensorClasses().join(QStringLiteral(", ")))};
        input.noOthers();
    }
    return labels;
}

Config parse(const QJsonObject& root) {
    Config config;
    Reader top(root, {});

    const QJsonObject brokerObject = objectAt(top.take(QStringLiteral("broker"), true), "broker");
    Reader broker(brokerObject, QStringLiteral("broker"));
    BrokerConfig& b = config.broker;
    b.caFile = broker.text(QStringLiteral("ca_file"), false);
    const quint16 defaultPort = b.caFile.isEmpty() ? 1883 : 8883;
    const QJsonValue hosts = broker.take(QStringLiteral("hosts"), false);
    if (hosts.isUndefined()) {
        b.host = broker.text(QStringLiteral("host"), true);
        b.port = port(broker, QStringLiteral("port"), defaultPort);
    } else {
        const QString field = broker.field(QStringLiteral("hosts"));
        if (!broker.take(QStringLiteral("host"), false).isUndefined() ||
            !broker.take(QStringLiteral("port"), false).isUndefined())
            throw Fault{field, QCoreApplication::translate(
                                   "Gateway", "goes without broker.host and broker.port")};
        if (!hosts.isArray() || hosts.toArray().isEmpty())
            throw Fault{field, QCoreApplication::translate(
                                   "Gateway", "must be a list of \"HOST:PORT\" (or \"HOST\")")};
        const QJsonArray list = hosts.toArray();
        if (list.size() > kMaxBrokers)
            throw Fault{field, QCoreApplication::translate("Gateway", "holds more than %1 brokers")
                                   .arg(kMaxBrokers)};
        for (qsizetype i = 0; i < list.size(); ++i) {
            const QString at = QStringLiteral("%1[%2]").arg(field).arg(i);
            const std::optional<link::HostPort> split =
                list[i].isString() ? link::splitHostPort(list[i].toString()) : std::nullopt;
            if (!split || split->host.isEmpty())
                throw Fault{at, QCoreApplication::translate(
                                    "Gateway", "must be a string \"HOST:PORT\" (or \"HOST\")")};
            if (split->port && (*split->port < 1 || *split->port > 65535))
                throw Fault{at,
                            QCoreApplication::translate("Gateway", "port %1 is not from 1 to 65535")
                                .arg(*split->port)};
            mqttText(split->host, at, kMaxHostBytes);
            const BrokerAddress address{
                split->host, split->port ? static_cast<quint16>(*split->port) : defaultPort};
            if (i == 0) {
                b.host = address.host;
                b.port = address.port;
            } else {
                b.standbys.append(address);
            }
        }
    }
    b.clientId = broker.text(QStringLiteral("client_id"), true);
    topicPart(b.clientId, broker.field(QStringLiteral("client_id")));
    b.prefix = broker.text(QStringLiteral("prefix"), true);
    topicPart(b.prefix, broker.field(QStringLiteral("prefix")));
    b.username = broker.text(QStringLiteral("username"), false);
    mqttText(b.username, broker.field(QStringLiteral("username")), kMaxUsernameBytes);
    b.passwordFile = broker.text(QStringLiteral("password_file"), false);
    b.keepAliveS = static_cast<int>(
        broker.number(QStringLiteral("keepalive_s"), 5, 3600).value_or(b.keepAliveS));
    b.maxRate = static_cast<int>(
        broker.number(QStringLiteral("max_rate"), 0, kMaxMaxRate).value_or(b.maxRate));
    if (!b.passwordFile.isEmpty() && b.username.isEmpty())
        throw Fault{
            broker.field(QStringLiteral("username")),
            QCoreApplication::translate("Gateway", "is missing: a password goes with a user name")};
    broker.noOthers();

    const QJsonValue homeAssistant = top.take(QStringLiteral("homeassistant"), false);
    if (!homeAssistant.isUndefined()) {
        const QJsonObject object = objectAt(homeAssistant, QStringLiteral("homeassistant"));
        Reader ha(object, QStringLiteral("homeassistant"));
        QString& prefix = config.homeAssistant.discoveryPrefix;
        const QString field = ha.field(QStringLiteral("discovery_prefix"));
        prefix = ha.text(QStringLiteral("discovery_prefix"), true);
        topicPart(prefix, field);
        const QJsonValue perComponent = ha.take(QStringLiteral("per_component"), false);
        if (!perComponent.isUndefined() && !perComponent.isBool())
            throw Fault{ha.field(QStringLiteral("per_component")),
                        QCoreApplication::translate("Gateway", "must be true or false")};
        config.homeAssistant.perComponent = perComponent.toBool(false);
        // Apart, so that neither's topics can be taken for the other's (a
        // module's status for Home Assistant's, or a config for a module's).
        if (prefix == b.prefix || prefix.startsWith(b.prefix + u'/') ||
            b.prefix.startsWith(prefix + u'/'))
            throw Fault{field, QCoreApplication::translate(
                                   "Gateway", "%1 must lie apart from broker.prefix %2")
                                   .arg(quoted(prefix), quoted(b.prefix))};
        ha.noOthers();
    }

    const QString output = top.text(QStringLiteral("output"), false);
    if (output == u"json")
        config.output = Output::Json;
    else if (output == u"both")
        config.output = Output::Both;
    else if (!output.isEmpty() && output != u"topics")
        throw Fault{QStringLiteral("output"),
                    quoted(output) +
                        QCoreApplication::translate(
                            "Gateway", " is none of \"topics\", \"json\" and \"both\"")};

    config.heartbeatMs = static_cast<int>(
        top.number(QStringLiteral("heartbeat_ms"), kMinHeartbeatMs, kMaxHeartbeatMs)
            .value_or(config.heartbeatMs));
    config.replyTimeoutMs = static_cast<int>(
        top.number(QStringLiteral("reply_timeout_ms"), kMinReplyTimeoutMs, kMaxReplyTimeoutMs)
            .value_or(config.replyTimeoutMs));
    // A reply may take until the next heartbeat at most: checks must not pile up.
    if (config.replyTimeoutMs >= config.heartbeatMs)
        throw Fault{
            QStringLiteral("reply_timeout_ms"),
            QCoreApplication::translate("Gateway", "(%1) must be less than heartbeat_ms (%2)")
                .arg(config.replyTimeoutMs)
                .arg(config.heartbeatMs)};

    config.stateDir = top.text(QStringLiteral("state_dir"), false);
    if (!config.stateDir.isEmpty() && !QDir::isAbsolutePath(config.stateDir))
        throw Fault{QStringLiteral("state_dir"),
                    QCoreApplication::translate("Gateway", "must be an absolute path")};
    config.journalMb = static_cast<int>(
        top.number(QStringLiteral("journal_mb"), 1, kMaxJournalMb).value_or(config.journalMb));

    const QJsonValue fleet = top.take(QStringLiteral("fleet"), false);
    if (!fleet.isUndefined()) {
        Reader reader(objectAt(fleet, QStringLiteral("fleet")), QStringLiteral("fleet"));
        const QJsonValue takeover = reader.take(QStringLiteral("takeover"), false);
        if (!takeover.isUndefined() && !takeover.isBool())
            throw Fault{reader.field(QStringLiteral("takeover")),
                        QCoreApplication::translate("Gateway", "must be true or false")};
        config.takeover = takeover.toBool(false);
        reader.noOthers();
    }

    // "metrics" is the section's older name, for the same fields.
    const QJsonValue http = top.take(QStringLiteral("http"), false);
    const QJsonValue metrics = top.take(QStringLiteral("metrics"), false);
    if (!http.isUndefined() && !metrics.isUndefined())
        throw Fault{QStringLiteral("metrics"),
                    QCoreApplication::translate("Gateway", "is the old name of http: give one")};
    if (!http.isUndefined() || !metrics.isUndefined()) {
        const QString section =
            http.isUndefined() ? QStringLiteral("metrics") : QStringLiteral("http");
        const QJsonObject object = objectAt(http.isUndefined() ? metrics : http, section);
        Reader reader(object, section);
        MetricsConfig endpoint = metricsAddress(reader.text(QStringLiteral("listen"), true),
                                                reader.field(QStringLiteral("listen")));
        endpoint.headTimeoutMs = static_cast<int>(
            reader.number(QStringLiteral("head_timeout_ms"), kMinHttpTimeoutMs, kMaxHttpTimeoutMs)
                .value_or(endpoint.headTimeoutMs));
        endpoint.writeTimeoutMs = static_cast<int>(
            reader.number(QStringLiteral("write_timeout_ms"), kMinHttpTimeoutMs, kMaxHttpTimeoutMs)
                .value_or(endpoint.writeTimeoutMs));
        const QJsonValue perShard = reader.take(QStringLiteral("per_shard"), false);
        if (!perShard.isUndefined() && !perShard.isBool())
            throw Fault{reader.field(QStringLiteral("per_shard")),
                        QCoreApplication::translate("Gateway", "must be true or false")};
        endpoint.perShard = perShard.toBool(false);
        reader.noOthers();
        config.metrics = endpoint;
        config.metricsSection = section;
    }

    const QJsonValue modules = top.take(QStringLiteral("modules"), true);
    // An empty list is a gateway that waits for its first modules.
    if (!modules.isArray())
        throw Fault{QStringLiteral("modules"),
                    QCoreApplication::translate("Gateway", "must be a list of modules")};
    QHash<QString, qsizetype> names;
    QHash<QString, qsizetype> endpoints;
    const QJsonArray list = modules.toArray();
    config.modules.reserve(list.size());
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString path = QStringLiteral("modules[%1]").arg(i);
        const QJsonObject object = objectAt(list.at(i), path);
        Reader module(object, path);
        ModuleConfig m;
        m.name = module.text(QStringLiteral("name"), true);
        const QString nameField = module.field(QStringLiteral("name"));
        checkName(m.name, nameField);
        if (const auto other = names.constFind(m.name); other != names.cend())
            throw Fault{nameField,
                        QCoreApplication::translate("Gateway", "%1 is also modules[%2].name")
                            .arg(quoted(m.name))
                            .arg(*other)};
        names.insert(m.name, i);
        m.host = module.text(QStringLiteral("host"), true);
        m.port = port(module, QStringLiteral("port"), std::nullopt);
        const QJsonValue inputs = module.take(QStringLiteral("inputs"), false);
        if (!inputs.isUndefined())
            m.inputs = inputLabels(inputs, module.field(QStringLiteral("inputs")), m.name);
        module.noOthers();
        if (const auto other = endpoints.constFind(endpoint(m)); other != endpoints.cend())
            throw Fault{path, QCoreApplication::translate(
                                  "Gateway", "%1 has the host and port of modules[%2] %3 (%4 %5)")
                                  .arg(quoted(m.name))
                                  .arg(*other)
                                  .arg(quoted(config.modules[*other].name), printable(m.host))
                                  .arg(m.port)};
        endpoints.insert(endpoint(m), i);
        config.modules.append(m);
    }
    noNameWithinAnother(config.modules);
    top.noOthers();
    return config;
}

// Line and column of a byte offset, for the JSON parser's complaints.
QString position(const QByteArray& json, qsizetype offset) {
    const QByteArray before = json.left(offset);
    const qsizetype line = before.count('\n') + 1;
    const qsizetype column = offset - (before.lastIndexOf('\n') + 1) + 1;
    return QCoreApplication::translate("Gateway", "line %1, column %2").arg(line).arg(column);
}

// The text of the JSON string whose opening quote is at `at`; `at` moves
// past its closing quote. The JSON is known to be valid.
QString jsonString(const QByteArray& json, qsizetype& at) {
    const qsizetype begin = ++at;
    bool escaped = false;
    while (json[at] != '"') {
        if (json[at] == '\\') {
            escaped = true;
            ++at;
        }
        ++at;
    }
    const QByteArray raw = json.mid(begin, at - begin);
    ++at;
    if (!escaped)
        return QString::fromUtf8(raw);
    QString text;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const qsizetype run = raw.indexOf('\\', i);
        if (run != i) {
            text += QString::fromUtf8(raw.mid(i, run < 0 ? -1 : run - i));
            if (run < 0)
                break;
            i = run;
        }
        const char e = raw[++i];
        switch (e) {
        case 'b':
            text += u'\b';
            break;
        case 'f':
            text += u'\f';
            break;
        case 'n':
            text += u'\n';
            break;
        case 'r':
            text += u'\r';
            break;
        case 't':
            text += u'\t';
            break;
        case 'u':
            text += QChar(static_cast<char16_t>(raw.mid(i + 1, 4).toUShort(nullptr, 16)));
            i += 4;
            break;
        default:
            text += QLatin1Char(e); // '"', '\\' and '/'
        }
    }
    return text;
}

// QJsonDocument keeps the last of two equal keys in an object without a
// word: a second "modules" would replace the first. Qt offers no way to ask,
// and the other JSON parsers at hand either do the same or cost a dependency
// for one check, so this walks the text, which QJsonDocument has already
// found valid, and names the first key given twice in one object (escapes
// decoded: "a" and "\u0061" are one key).
std::optional<QString> duplicateKey(const QByteArray& json) {
    struct Level {
        bool object;
        QString path;
        QSet<QString> keys;
        QString key; // the member being read
        qsizetype index = 0;
        bool wantKey = true;
    };
    std::vector<Level> levels;
    const auto childPath = [&levels] {
        if (levels.empty())
            return QString();
        const Level& l = levels.back();
        return l.object ? joined(l.path, l.key) : l.path + QStringLiteral("[%1]").arg(l.index);
    };
    for (qsizetype at = 0; at < json.size();) {
        switch (json[at]) {
        case '{':
        case '[':
            levels.push_back({json[at] == '{', childPath(), {}, {}});
            ++at;
            break;
        case '}':
        case ']':
            levels.pop_back();
            ++at;
            break;
        case ',':
            if (levels.back().object)
                levels.back().wantKey = true;
            else
                ++levels.back().index;
            ++at;
            break;
        case ':':
            levels.back().wantKey = false;
            ++at;
            break;
        case '"': {
            const QString text = jsonString(json, at);
            if (!levels.empty() && levels.back().object && levels.back().wantKey) {
                Level& l = levels.back();
                if (l.keys.contains(text))
                    return joined(l.path, text);
                l.keys.insert(text);
                l.key = text;
            }
            break;
        }
        default:
            ++at;
        }
    }
    return std::nullopt;
}

QString systemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// `path` opened for reading, if it is a regular file. Opened without blocking,
// so that a FIFO without a writer or a device does not hold up the start;
// -1 with `error` said otherwise.
int openRegularFile(const QString& path, QString* error) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = systemError();
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        *error = QCoreApplication::translate("Gateway", "not a regular file");
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads up to `size` bytes; how many, or -1.
qsizetype readUpTo(int fd, char* buffer, qsizetype size) {
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

} // namespace

QString moduleNameFault(const QString& name) {
    if (name.size() > kMaxTopicPartBytes)
        return QCoreApplication::translate("Gateway", "a name of %1 characters is longer than %2 "
                                                      "bytes")
            .arg(name.size())
            .arg(kMaxTopicPartBytes);
    try {
        checkName(name, {});
    } catch (const Fault& fault) {
        return fault.what;
    }
    return {};
}

bool sameSession(const BrokerConfig& a, const BrokerConfig& b) {
    BrokerConfig paced = a;
    paced.maxRate = b.maxRate;
    return paced == b;
}

const QStringList& binarySensorClasses() {
    static const QStringList classes{QStringLiteral("battery"),
                                     QStringLiteral("battery_charging"),
                                     QStringLiteral("carbon_monoxide"),
                                     QStringLiteral("cold"),
                                     QStringLiteral("connectivity"),
                                     QStringLiteral("door"),
                                     QStringLiteral("garage_door"),
                                     QStringLiteral("gas"),
                                     QStringLiteral("heat"),
                                     QStringLiteral("light"),
                                     QStringLiteral("lock"),
                                     QStringLiteral("moisture"),
                                     QStringLiteral("motion"),
                                     QStringLiteral("moving"),
                                     QStringLiteral("occupancy"),
                                     QStringLiteral("opening"),
                                     QStringLiteral("plug"),
                                     QStringLiteral("power"),
                                     QStringLiteral("presence"),
                                     QStringLiteral("problem"),
                                     QStringLiteral("running"),
                                     QStringLiteral("safety"),
                                     QStringLiteral("smoke"),
                                     QStringLiteral("sound"),
                                     QStringLiteral("tamper"),
                                     QStringLiteral("update"),
                                     QStringLiteral("vibration"),
                                     QStringLiteral("window")};
    return classes;
}

ConfigResult parseConfig(const QByteArray& json, const QString& fileName) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return {std::nullopt,
                QCoreApplication::translate("Gateway", "%1: not valid JSON at %2: %3")
                    .arg(fileName, position(json, parseError.offset), parseError.errorString())};
    if (!document.isObject())
        return {std::nullopt, fileName + QCoreApplication::translate(
                                             "Gateway", ": the top level must be an object")};
    if (const std::optional<QString> key = duplicateKey(json))
        return {
            std::nullopt,
            QCoreApplication::translate("Gateway", "%1: %2 is given twice").arg(fileName, *key)};
    try {
        return {parse(document.object()), {}};
    } catch (const Fault& fault) {
        return {std::nullopt, QStringLiteral("%1: %2 %3").arg(fileName, fault.field, fault.what)};
    }
}

ConfigResult loadConfig(const QString& path) {
    QString error;
    const int fd = openRegularFile(path, &error);
    if (fd < 0)
        return {std::nullopt, QStringLiteral("%1: %2").arg(path, error)};
    // One byte more than allowed tells a file that is too long; the size
    // from fstat is not trusted (it may grow, and /proc's files say 0).
    QByteArray json(kMaxConfigBytes + 1, Qt::Uninitialized);
    const qsizetype length = readUpTo(fd, json.data(), json.size());
    error = systemError();
    ::close(fd);
    if (length < 0)
        return {std::nullopt, QStringLiteral("%1: %2").arg(path, error)};
    if (length > kMaxConfigBytes)
        return {std::nullopt, QCoreApplication::translate("Gateway", "%1: longer than %2 bytes")
                                  .arg(path)
                                  .arg(kMaxConfigBytes)};
    json.truncate(length);
    return parseConfig(json, path);
}

QByteArray configToJson(const Config& config) {
    const BrokerConfig& b = config.broker;
    QJsonObject broker{{QStringLiteral("client_id"), b.clientId},
                       {QStringLiteral("prefix"), b.prefix},
                       {QStringLiteral("keepalive_s"), b.keepAliveS},
                       {QStringLiteral("max_rate"), b.maxRate}};
    for (const auto& [key, value] : {std::pair{QStringLiteral("username"), b.username},
                                     std::pair{QStringLiteral("password_file"), b.passwordFile},
                                     std::pair{QStringLiteral("ca_file"), b.caFile}})
        if (!value.isEmpty())
            broker.insert(key, value);
    if (b.standbys.isEmpty()) {
        broker.insert(QStringLiteral("host"), b.host);
        broker.insert(QStringLiteral("port"), b.port);
    } else {
        const auto spelled = [](const QString& host, quint16 port) {
            return (host.contains(u':') ? u'[' + host + u']' : host) + u':' + QString::number(port);
        };
        QJsonArray hosts{spelled(b.host, b.port)};
        for (const BrokerAddress& a : b.standbys)
            hosts.append(spelled(a.host, a.port));
        broker.insert(QStringLiteral("hosts"), hosts);
    }
    QJsonArray modules;
    for (const ModuleConfig& m : config.modules) {
        QJsonObject module{{QStringLiteral("name"), m.name},
                           {QStringLiteral("host"), m.host},
                           {QStringLiteral("port"), m.port}};
        QJsonObject inputs;
        for (int n = 0; n < protocol::kInputCount; ++n) {
            const InputLabel& label = m.inputs[static_cast<std::size_t>(n)];
            QJsonObject entry;
            if (!label.name.isEmpty())
                entry.insert(QStringLiteral("name"), label.name);
            if (!label.deviceClass.isEmpty())
                entry.insert(QStringLiteral("device_class"), label.deviceClass);
            if (!entry.isEmpty())
                inputs.insert(QString::number(n), entry);
        }
        if (!inputs.isEmpty())
            module.insert(QStringLiteral("inputs"), inputs);
        modules.append(module);
    }
    QJsonObject root{{QStringLiteral("broker"), broker},
                     {QStringLiteral("heartbeat_ms"), config.heartbeatMs},
                     {QStringLiteral("reply_timeout_ms"), config.replyTimeoutMs},
                     {QStringLiteral("modules"), modules}};
    if (!config.stateDir.isEmpty())
        root.insert(QStringLiteral("state_dir"), config.stateDir);
    if (config.journalMb != Config{}.journalMb)
        root.insert(QStringLiteral("journal_mb"), config.journalMb);
    if (config.takeover)
        root.insert(QStringLiteral("fleet"), QJsonObject{{QStringLiteral("takeover"), true}});
    if (config.metrics) {
        const QHostAddress address(config.metrics->host);
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                                 ? u'[' + config.metrics->host + u']'
                                 : config.metrics->host;
        QJsonObject http{
            {QStringLiteral("listen"), host + u':' + QString::number(config.metrics->port)}};
        const MetricsConfig defaults;
        if (config.metrics->headTimeoutMs != defaults.headTimeoutMs)
            http.insert(QStringLiteral("head_timeout_ms"), config.metrics->headTimeoutMs);
        if (config.metrics->writeTimeoutMs != defaults.writeTimeoutMs)
            http.insert(QStringLiteral("write_timeout_ms"), config.metrics->writeTimeoutMs);
        if (config.metrics->perShard)
            http.insert(QStringLiteral("per_shard"), true);
        root.insert(config.metricsSection, http);
    }
    if (!config.homeAssistant.discoveryPrefix.isEmpty()) {
        QJsonObject ha{{QStringLiteral("discovery_prefix"), config.homeAssistant.discoveryPrefix}};
        if (config.homeAssistant.perComponent)
            ha.insert(QStringLiteral("per_component"), true);
        root.insert(QStringLiteral("homeassistant"), ha);
    }
    if (config.output != Output::Topics)
        root.insert(QStringLiteral("output"), config.output == Output::Json
                                                  ? QStringLiteral("json")
                                                  : QStringLiteral("both"));
    return QJsonDocument(root).toJson();
}

namespace {

// The first line of the file at `path` (a regular file that others may not
// read) as the password; `field` names it in errors. An empty file is no
// password when `emptyIsNone`, and an error otherwise.
PasswordResult readPasswordFile(const QString& path, const QString& field, bool emptyIsNone) {
    QString error;
    const int fd = openRegularFile(path, &error);
    if (fd < 0)
        return {std::nullopt, QStringLiteral("%1: %2").arg(field, error)};
    struct stat status {};
    if (::fstat(fd, &status) != 0 || (status.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        ::close(fd);
        return {std::nullopt, field + QStringLiteral(": others may read or write it; "
                                                     "chmod o-rw it first")};
    }
    char buffer[4096];
    const qsizetype read = readUpTo(fd, buffer, sizeof buffer);
    ::close(fd);
    if (read == 0 && emptyIsNone)
        return {};
    // The first line is the password; an editor's final newline is no part of it.
    const char* end =
        read > 0 ? static_cast<const char*>(std::memchr(buffer, '\n', read)) : nullptr;
    qsizetype length = end ? end - buffer : std::max<qsizetype>(read, 0);
    if (length > 0 && buffer[length - 1] == '\r')
        --length;
    PasswordResult result;
    if (length > 0)
        result.password = QByteArray(buffer, length);
    else
        result.error = field + QCoreApplication::translate("Gateway", ": holds no password");
    ::explicit_bzero(buffer, sizeof buffer);
    return result;
}

} // namespace

PasswordResult readPassword(const Config& config, const QString& fileName) {
    const QString& path = config.broker.passwordFile;
    if (!path.isEmpty())
        return readPasswordFile(
            path,
            QCoreApplication::translate("Gateway", "%1: broker.password_file: %2")
                .arg(fileName, path),
            false);
    if (char* value = std::getenv(kPasswordVariable)) {
        const std::size_t length = std::strlen(value);
        PasswordResult result;
        if (config.broker.username.isEmpty())
            result.error = QStringLiteral("%1: broker.username is missing: %2 gives a password, "
                                          "which goes with a user name")
                               .arg(fileName, QString::fromLatin1(kPasswordVariable));
        else
            result.password = QByteArray(value, static_cast<qsizetype>(length));
        // unsetenv only takes the variable off the list: the block the
        // process started with, which /proc/PID/environ shows, still holds
        // the value until it is overwritten where it lies.
        ::explicit_bzero(value, length);
        // Nothing this process starts inherits it.
        ::unsetenv(kPasswordVariable);
        return result;
    }
    // systemd's credentials (LoadCredential=): a file in a folder of the
    // service's own. The units fall back to an empty one where the host has
    // no password file, which is no password.
    const QString folder = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    if (folder.isEmpty())
        return {};
    const QString credential = folder + u'/' + QString::fromLatin1(kPasswordCredential);
    struct stat status {};
    if (::stat(QFile::encodeName(credential).constData(), &status) != 0 && errno == ENOENT)
        return {};
    const QString field =
        QCoreApplication::translate("Gateway", "%1: credential %2").arg(fileName, credential);
    PasswordResult result = readPasswordFile(credential, field, true);
    if (result.password && config.broker.username.isEmpty()) {
        ::explicit_bzero(result.password->data(),
                         static_cast<std::size_t>(result.password->size()));
        return {std::nullopt, QStringLiteral("%1: broker.username is missing: %2 gives a password, "
                                             "which goes with a user name")
                                  .arg(fileName, credential)};
    }
    return result;
}

} // namespace brimal::gateway
