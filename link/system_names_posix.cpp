#include "link/system_names.h"

#include <QMetaObject>

namespace brimal::link::system_names {

// c-ares reads the same hosts file and name servers as the system's own
// lookups.
bool namePeers() {
    return false;
}

void lookupName(const QHostAddress&, QObject* context, std::function<void(const QString&)> done) {
    QMetaObject::invokeMethod(
        context, [done = std::move(done)] { done({}); }, Qt::QueuedConnection);
}

} // namespace brimal::link::system_names
