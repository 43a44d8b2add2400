#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace brimal::gateway {

// The largest command payload read; a longer one is refused unread.
inline constexpr qsizetype kMaxCommandBytes = 4096;

// What a command's payload asks for. An empty payload is how a retained
// message is cleared, never a command: it is ignored without a result.
struct CommandPayload {
    enum class Verdict { Ignore, Refuse, Accept };
    Verdict verdict = Verdict::Refuse;
    QString error;                                     // Refuse: why, for the result
    QJsonValue id = QJsonValue(QJsonValue::Undefined); // echoed in the result, when given
    // Accept, input options: what the command sets; at least one of them.
    std::optional<bool> processing;
    std::optional<int> duration; // in 20 ms units
};

// reboot/set: "PRESS" (what a Home Assistant button sends) or {"reboot": true},
// with an optional "id" (string or number) in the JSON form.
[[nodiscard]] CommandPayload parseRebootPayload(const QByteArray& payload);
// input/N/config/set: {"processing": true|false, "duration": 0..255}, either
// of the two or both (the other stays as the module has it), with an
// optional "id".
[[nodiscard]] CommandPayload parseInputConfigPayload(const QByteArray& payload);

// A command's result: {"ok": true} or {"ok": false, "error": …}, with the
// command's "id" when it had one.
[[nodiscard]] QJsonObject resultBody(const QString& error,
                                     const QJsonValue& id = QJsonValue(QJsonValue::Undefined));

} // namespace brimal::gateway
