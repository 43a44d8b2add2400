#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

namespace brimal::gateway {

// PREFIX/gateway/ID/modules as an earlier run left it on the broker, read
// back: anyone may have written it, so only what is a module name by the
// configuration's rules is taken; nothing else ever becomes a topic (a NUL
// would cut it short, a wildcard or a first segment "gateway" would name
// topics that are no module's).
struct EarlierModules {
    QStringList gone;  // names no longer configured: their topics are to be emptied
    QStringList lines; // what was left alone and why, a line each, a few at most
};

inline constexpr int kEarlierFaultsSaid = 16;

// `payload` as received on `topic`; `configured`: every name of the file,
// whichever shard watches it.
[[nodiscard]] EarlierModules readEarlierModules(const QByteArray& payload, const QString& topic,
                                                const QSet<QString>& configured);

} // namespace brimal::gateway
