#include "link/packet_json.h"

#include "protocol/text/hex.h"

#include <QJsonArray>

#include <algorithm>

namespace brimal::link {

namespace {
QJsonValue jsonValue(const protocol::Field& field) {
    return std::visit(
        [](const auto& v) -> QJsonValue {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, unsigned>)
                return static_cast<qint64>(v);
            else if constexpr (std::is_same_v<V, std::string>)
                return QString::fromStdString(v);
            else
                return QJsonArray{static_cast<qint64>(v[0]), static_cast<qint64>(v[1]),
                                  static_cast<qint64>(v[2]), static_cast<qint64>(v[3])};
        },
        field.value);
}
} // namespace

QString isoTime(const QDateTime& when) {
    return when.toOffsetFromUtc(when.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QString hexOf(protocol::Bytes bytes) {
    return QString::fromStdString(protocol::hexText(bytes));
}

QJsonObject packetJson(const QDateTime& when, const QString& host, int port, protocol::Bytes bytes,
                       const protocol::Packet& packet) {
    QJsonObject fields;
    for (const protocol::Field& f : protocol::fields(packet))
        fields.insert(QString::fromUtf8(f.key.data(), static_cast<qsizetype>(f.key.size())),
                      jsonValue(f));
    const std::size_t shown = std::min(bytes.size(), kMaxHexBytes);
    QJsonObject json{
        {QStringLiteral("time"), isoTime(when)},
        {QStringLiteral("host"), host},
        {QStringLiteral("port"), port},
        {QStringLiteral("dir"), QStringLiteral("rec")},
        {QStringLiteral("hex"), hexOf(bytes.first(shown))},
        {QStringLiteral("code"), bytes.empty() ? 0 : bytes.front()},
        {QStringLiteral("text"), QString::fromStdString(protocol::describe(packet))},
        {QStringLiteral("fields"), fields},
    };
    if (shown < bytes.size())
        json.insert(QStringLiteral("skipped"), static_cast<qint64>(bytes.size() - shown));
    return json;
}

} // namespace brimal::link
