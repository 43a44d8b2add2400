// The gateway's command payloads from any bytes (the first byte picks reboot/set
// or input/N/config/set): nothing goes to a module unless the payload is one
// of the accepted forms; an empty payload is ignored; every refusal has a
// result text; a payload over the limit is never read.
#include "gateway/commands.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

[[noreturn]] static void fail(int check) {
    std::fprintf(stderr, "property %d does not hold\n", check);
    std::abort();
}

using namespace brimal::gateway;
using Verdict = CommandPayload::Verdict;

namespace {
// The accepted forms, told independently of the parser.
bool isRebootForm(const QByteArray& payload, QJsonValue* id) {
    if (payload == "PRESS")
        return true;
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    if (!document.isObject())
        return false;
    const QJsonObject body = document.object();
    *id = body.value("id");
    for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != "reboot" && it.key() != "id")
            return false;
    return body.value("reboot") == QJsonValue(true) &&
           (id->isUndefined() || id->isString() || id->isDouble());
}

bool isInputConfigForm(const QByteArray& payload, std::optional<bool>* processing,
                       std::optional<int>* duration, QJsonValue* id) {
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    if (!document.isObject())
        return false;
    const QJsonObject body = document.object();
    *id = body.value("id");
    for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != "processing" && it.key() != "duration" && it.key() != "id")
            return false;
    const QJsonValue p = body.value("processing");
    const QJsonValue d = body.value("duration");
    // Either or both; the other stays as the module has it.
    if ((p.isUndefined() && d.isUndefined()) || !(p.isUndefined() || p.isBool()) ||
        !(d.isUndefined() || d.isDouble()) ||
        !(id->isUndefined() || id->isString() || id->isDouble()))
        return false;
    if (d.isDouble()) {
        const double value = d.toDouble();
        if (!(value >= 0 && value <= 255) || value != static_cast<int>(value))
            return false;
        *duration = static_cast<int>(value);
    }
    if (p.isBool())
        *processing = p.toBool();
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool reboot = (data[0] & 1) != 0;
    const QByteArray payload(reinterpret_cast<const char*>(data + 1),
                             static_cast<qsizetype>(size - 1));
    const CommandPayload parsed =
        reboot ? parseRebootPayload(payload) : parseInputConfigPayload(payload);

    if ((parsed.verdict == Verdict::Ignore) != payload.isEmpty())
        fail(1);
    if (parsed.verdict == Verdict::Ignore)
        return 0;
    if (payload.size() > kMaxCommandBytes && parsed.verdict == Verdict::Accept)
        fail(2);
    if (parsed.verdict == Verdict::Refuse) {
        if (parsed.error.isEmpty() || parsed.error.contains(u'\n'))
            fail(3);
    } else if (!parsed.error.isEmpty()) {
        fail(4);
    }
    QJsonValue id(QJsonValue::Undefined);
    std::optional<bool> processing;
    std::optional<int> duration;
    const bool accepted = payload.size() <= kMaxCommandBytes &&
                          (reboot ? isRebootForm(payload, &id)
                                  : isInputConfigForm(payload, &processing, &duration, &id));
    if (accepted != (parsed.verdict == Verdict::Accept))
        fail(5);
    if (accepted && !reboot && (parsed.processing != processing || parsed.duration != duration))
        fail(6);
    if (accepted && parsed.id != id)
        fail(7);
    // The result is JSON that says what happened and carries the id back.
    const QJsonObject result =
        QJsonDocument::fromJson(QJsonDocument(resultBody(parsed.error, parsed.id)).toJson())
            .object();
    if (result.value("ok") != QJsonValue(parsed.verdict == Verdict::Accept))
        fail(8);
    if (!parsed.id.isUndefined() && result.value("id") != parsed.id)
        fail(9);
    return 0;
}
