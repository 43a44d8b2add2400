#pragma once

// Reverse lookups through the platform's own resolver, where c-ares cannot
// stand in for it: Windows answers for its own names (loopback among them)
// itself rather than from its hosts file, which lists none.

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>

namespace brimal::link::system_names {

// Whether the host names of peers come from the platform's resolver.
[[nodiscard]] bool namePeers();

// Looks up the name of `address` off the event loop and hands it (empty when
// there is none) to `done` from the event loop, unless `context` is gone by
// then. Nothing waits for a lookup that never ends.
void lookupName(const QHostAddress& address, QObject* context,
                std::function<void(const QString& name)> done);

} // namespace brimal::link::system_names
