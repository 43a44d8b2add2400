#include "gateway/config.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <cstdlib>
#include <sys/stat.h>

namespace brimal::gateway {

namespace {

// Thrown inside the parser only, with the field's path and the fault.
struct Fault {
    QString field;
    QString what;
};

QString quoted(const QString& text) {
    return u'"' + text + u'"';
}

class Reader {
public:
    Reader(const QJsonObject& object, QString path) : object_(object), path_(std::move(path)) {}

    [[nodiscard]] QString field(const QString& key) const {
        return path_.isEmpty() ? key : path_ + u'.' + key;
    }

    [[nodiscard]] QString text(const QString& key, bool required) {
        const QJsonValue value = take(key, required);
        if (value.isUndefined())
            return {};
        if (!value.isString())
            throw Fault{field(key), QStringLiteral("must be a string")};
        if (value.toString().isEmpty())
            throw Fault{field(key), QStringLiteral("must not be empty")};
        return value.toString();
    }

    [[nodiscard]] std::optional<long long> number(const QString& key, long long min,
                                                  long long max) {
        const QJsonValue value = take(key, false);
        if (value.isUndefined())
            return std::nullopt;
        const double d = value.toDouble(-1.0);
        if (!value.isDouble() || d < static_cast<double>(min) || d > static_cast<double>(max) ||
            d != static_cast<double>(static_cast<long long>(d)))
            throw Fault{field(key),
                        QStringLiteral("must be a whole number from %1 to %2").arg(min).arg(max)};
        return static_cast<long long>(d);
    }

    [[nodiscard]] QJsonValue take(const QString& key, bool required) {
        seen_.insert(key);
        const QJsonValue value = object_.value(key);
        if (value.isUndefined() && required)
            throw Fault{field(key), QStringLiteral("is missing")};
        if (value.isNull())
            throw Fault{field(key), QStringLiteral("must not be null")};
        return value;
    }

    // Every field of the object must have been asked for: a misspelt one
    // would otherwise be ignored without a word.
    void noOthers() const {
        for (auto it = object_.begin(); it != object_.end(); ++it)
            if (!seen_.contains(it.key()))
                throw Fault{field(it.key()), QStringLiteral("is not a known field")};
    }

private:
    const QJsonObject& object_;
    QString path_;
    QSet<QString> seen_;
};

QJsonObject objectAt(const QJsonValue& value, const QString& field) {
    if (!value.isObject())
        throw Fault{field, QStringLiteral("must be an object")};
    return value.toObject();
}

// A part of every topic: no wildcard, and short enough that the topics it
// begins stay far inside MQTT's 65,535 bytes.
void topicPart(const QString& value, const QString& field) {
    if (value.contains(u'+') || value.contains(u'#'))
        throw Fault{field, QStringLiteral("must not contain '+' or '#'")};
    if (value.toUtf8().size() > 1024)
        throw Fault{field, QStringLiteral("is longer than 1024 bytes")};
}

// A TCP port; `fallback` stands in for a missing one, where there is one.
quint16 port(Reader& reader, const QString& key, std::optional<quint16> fallback) {
    const std::optional<long long> value = reader.number(key, 1, 65535);
    if (value)
        return static_cast<quint16>(*value);
    if (!fallback)
        throw Fault{reader.field(key), QStringLiteral("is missing")};
    return *fallback;
}

Config parse(const QJsonObject& root) {
    Config config;
    Reader top(root, {});

    const QJsonObject brokerObject = objectAt(top.take(QStringLiteral("broker"), true), "broker");
    Reader broker(brokerObject, QStringLiteral("broker"));
    BrokerConfig& b = config.broker;
    b.host = broker.text(QStringLiteral("host"), true);
    b.caFile = broker.text(QStringLiteral("ca_file"), false);
    b.port = port(broker, QStringLiteral("port"), b.caFile.isEmpty() ? 1883 : 8883);
    b.clientId = broker.text(QStringLiteral("client_id"), true);
    topicPart(b.clientId, broker.field(QStringLiteral("client_id")));
    b.prefix = broker.text(QStringLiteral("prefix"), true);
    topicPart(b.prefix, broker.field(QStringLiteral("prefix")));
    b.username = broker.text(QStringLiteral("username"), false);
    b.passwordFile = broker.text(QStringLiteral("password_file"), false);
    b.keepAliveS = static_cast<int>(
        broker.number(QStringLiteral("keepalive_s"), 5, 3600).value_or(b.keepAliveS));
    if (!b.passwordFile.isEmpty() && b.username.isEmpty())
        throw Fault{broker.field(QStringLiteral("username")),
                    QStringLiteral("is missing: a password goes with a user name")};
    broker.noOthers();

    config.heartbeatMs = static_cast<int>(
        top.number(QStringLiteral("heartbeat_ms"), 100, 3600000).value_or(config.heartbeatMs));
    config.replyTimeoutMs = static_cast<int>(
        top.number(QStringLiteral("reply_timeout_ms"), 10, 600000).value_or(config.replyTimeoutMs));

    const QJsonValue modules = top.take(QStringLiteral("modules"), true);
    // An empty list is a gateway that waits for its first modules.
    if (!modules.isArray())
        throw Fault{QStringLiteral("modules"), QStringLiteral("must be a list of modules")};
    static const QRegularExpression goodName(QStringLiteral("^[A-Za-z0-9_-]+$"));
    QSet<QString> names;
    const QJsonArray list = modules.toArray();
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString path = QStringLiteral("modules[%1]").arg(i);
        const QJsonObject object = objectAt(list.at(i), path);
        Reader module(object, path);
        ModuleConfig m;
        m.name = module.text(QStringLiteral("name"), true);
        const QString nameField = module.field(QStringLiteral("name"));
        if (!goodName.match(m.name).hasMatch())
            throw Fault{nameField, quoted(m.name) + QStringLiteral(" may hold only letters, "
                                                                   "digits, '_' and '-'")};
        if (m.name == QStringLiteral("gateway"))
            throw Fault{nameField, QStringLiteral("\"gateway\" is reserved for the gateway's "
                                                  "own topics")};
        if (names.contains(m.name))
            throw Fault{nameField, quoted(m.name) + QStringLiteral(" names two modules")};
        names.insert(m.name);
        m.host = module.text(QStringLiteral("host"), true);
        m.port = port(module, QStringLiteral("port"), std::nullopt);
        module.noOthers();
        config.modules.append(m);
    }
    top.noOthers();
    return config;
}

// Line and column of a byte offset, for the JSON parser's complaints.
QString position(const QByteArray& json, qsizetype offset) {
    const QByteArray before = json.left(offset);
    const qsizetype line = before.count('\n') + 1;
    const qsizetype column = offset - (before.lastIndexOf('\n') + 1) + 1;
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

} // namespace

ConfigResult parseConfig(const QByteArray& json, const QString& fileName) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return {std::nullopt,
                QStringLiteral("%1: not valid JSON at %2: %3")
                    .arg(fileName, position(json, parseError.offset), parseError.errorString())};
    if (!document.isObject())
        return {std::nullopt, fileName + QStringLiteral(": the top level must be an object")};
    try {
        return {parse(document.object()), {}};
    } catch (const Fault& fault) {
        return {std::nullopt, QStringLiteral("%1: %2 %3").arg(fileName, fault.field, fault.what)};
    }
}

ConfigResult loadConfig(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {std::nullopt, QStringLiteral("%1: %2").arg(path, file.errorString())};
    return parseConfig(file.readAll(), path);
}

PasswordResult readPassword(const Config& config, const QString& fileName) {
    const QString& path = config.broker.passwordFile;
    if (path.isEmpty()) {
        const char* fromEnvironment = std::getenv(kPasswordVariable);
        if (!fromEnvironment)
            return {};
        QByteArray password(fromEnvironment);
        // Nothing this process starts inherits it.
        ::unsetenv(kPasswordVariable);
        if (config.broker.username.isEmpty())
            return {std::nullopt,
                    QStringLiteral("%1: broker.username is missing: %2 gives a password, "
                                   "which goes with a user name")
                        .arg(fileName, QString::fromLatin1(kPasswordVariable))};
        return {password, {}};
    }
    const QString field = QStringLiteral("%1: broker.password_file: %2").arg(fileName, path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {std::nullopt, QStringLiteral("%1: %2").arg(field, file.errorString())};
    struct stat status {};
    if (::fstat(file.handle(), &status) != 0 || !S_ISREG(status.st_mode))
        return {std::nullopt, field + QStringLiteral(": not a regular file")};
    if ((status.st_mode & (S_IROTH | S_IWOTH)) != 0)
        return {std::nullopt, field + QStringLiteral(": others may read or write it; "
                                                     "chmod o-rw it first")};
    QByteArray password = file.read(4096);
    // The first line is the password; an editor's final newline is no part of it.
    if (const qsizetype end = password.indexOf('\n'); end >= 0)
        password.truncate(end);
    if (password.endsWith('\r'))
        password.chop(1);
    if (password.isEmpty())
        return {std::nullopt, field + QStringLiteral(": holds no password")};
    return {password, {}};
}

} // namespace brimal::gateway
