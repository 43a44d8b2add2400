/*
 * Sorts a JSON array of names into two lists: valid names missing from `configured` go to `gone`,
 * in the order of the payload, and faulty entries become lines of text. One faulty entry never
 * spoils the others, while a payload that is no array yields a single line and no names.
 */
#include "gateway/module_list.h"

#include "gateway/config.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

namespace brimal::gateway {

EarlierModules readEarlierModules(const QByteArray& payload, const QString& topic,
                                  const QSet<QString>& configured) {
    EarlierModules earlier;
    if (payload.isEmpty())
        return earlier; // no earlier run left one
    // Broken JSON parses to a null document, which is no array either, so it ends in the same line
    // as valid JSON of another shape.
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    if (!document.isArray()) {
        earlier.lines << QCoreApplication::translate("Gateway",
                                                     "%1: not a list of names (%2 bytes); nothing "
                                                     "an earlier run served is emptied")
                             .arg(topic)
                             .arg(payload.size());
        return earlier;
    }
    int faults = 0;
    for (const QJsonValue& entry : document.array()) {
        const QString name = entry.toString();
        const QString fault =
            entry.isString() ? moduleNameFault(name)
                             : QCoreApplication::translate("Gateway", "an entry that is no text");
        if (!fault.isEmpty()) {
            // Counting goes on past the limit for the closing line: 20 faults give 16 lines of
            // their own, then one saying 4 more.
            if (++faults <= kEarlierFaultsSaid)
                earlier.lines << QCoreApplication::translate(
                                     "Gateway", "%1 lists what is no module name, left alone: %2")
                                     .arg(topic, fault);
            continue;
        }
        if (!configured.contains(name))
            earlier.gone << name;
    }
    if (faults > kEarlierFaultsSaid)
        earlier.lines << QCoreApplication::translate(
                             "Gateway", "%1 lists %2 more entries that are no module names, left "
                                        "alone")
                             .arg(topic)
                             .arg(faults - kEarlierFaultsSaid);
    return earlier;
}

} // namespace brimal::gateway
