#include "gateway/commands.h"

#include <QJsonDocument>

namespace brimal::gateway {

namespace {
using Verdict = CommandPayload::Verdict;

CommandPayload withVerdict(Verdict verdict) {
    CommandPayload c;
    c.verdict = verdict;
    return c;
}

CommandPayload refuse(const QString& error,
                      const QJsonValue& id = QJsonValue(QJsonValue::Undefined)) {
    CommandPayload c;
    c.verdict = Verdict::Refuse;
    c.error = error;
    c.id = id;
    return c;
}

// The JSON object of a payload, after the checks every command shares; a
// refusal in `refused` otherwise.
std::optional<QJsonObject> commandObject(const QByteArray& payload, CommandPayload& refused,
                                         const QString& expected) {
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    if (!document.isObject()) {
        refused = refuse(expected);
        return std::nullopt;
    }
    QJsonObject body = document.object();
    const QJsonValue id = body.value(QStringLiteral("id"));
    if (!id.isUndefined() && !id.isString() && !id.isDouble()) {
        refused = refuse(QStringLiteral("\"id\" is a string or a number"));
        return std::nullopt;
    }
    refused.id = id;
    return body;
}
} // namespace

CommandPayload parseRebootPayload(const QByteArray& payload) {
    if (payload.isEmpty())
        return withVerdict(Verdict::Ignore);
    if (payload.size() > kMaxCommandBytes)
        return refuse(QStringLiteral("payload over %1 bytes").arg(kMaxCommandBytes));
    const QString expected = QStringLiteral("expected PRESS or {\"reboot\": true}");
    if (payload == "PRESS")
        return withVerdict(Verdict::Accept);
    CommandPayload result;
    const auto body = commandObject(payload, result, expected);
    if (!body)
        return result;
    const qsizetype known = 1 + (body->contains(QStringLiteral("id")) ? 1 : 0);
    if (body->value(QStringLiteral("reboot")) != QJsonValue(true) || body->size() != known)
        return refuse(expected, result.id);
    result.verdict = Verdict::Accept;
    return result;
}

CommandPayload parseInputConfigPayload(const QByteArray& payload) {
    if (payload.isEmpty())
        return withVerdict(Verdict::Ignore);
    if (payload.size() > kMaxCommandBytes)
        return refuse(QStringLiteral("payload over %1 bytes").arg(kMaxCommandBytes));
    const QString expected = QStringLiteral(
        "expected {\"processing\": true or false, \"duration\": 0 to 255}, or either alone");
    CommandPayload result;
    const auto body = commandObject(payload, result, expected);
    if (!body)
        return result;
    const QJsonValue processing = body->value(QStringLiteral("processing"));
    const QJsonValue duration = body->value(QStringLiteral("duration"));
    const double d = duration.toDouble(-1);
    const qsizetype known = (processing.isUndefined() ? 0 : 1) + (duration.isUndefined() ? 0 : 1) +
                            (body->contains(QStringLiteral("id")) ? 1 : 0);
    if ((processing.isUndefined() && duration.isUndefined()) ||
        (!processing.isUndefined() && !processing.isBool()) ||
        (!duration.isUndefined() &&
         (!duration.isDouble() || d < 0 || d > 255 || d != static_cast<int>(d))) ||
        body->size() != known)
        return refuse(expected, result.id);
    result.verdict = Verdict::Accept;
    if (processing.isBool())
        result.processing = processing.toBool();
    if (!duration.isUndefined())
        result.duration = static_cast<int>(d);
    return result;
}

QJsonObject resultBody(const QString& error, const QJsonValue& id) {
    QJsonObject result{{QStringLiteral("ok"), error.isEmpty()}};
    if (!error.isEmpty())
        result.insert(QStringLiteral("error"), error);
    if (!id.isUndefined())
        result.insert(QStringLiteral("id"), id);
    return result;
}

} // namespace brimal::gateway
