#pragma once

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace brimal::link {

// Name lookups that never block the event loop: c-ares, with its sockets
// watched by QSocketNotifiers and its timeouts kept by a QTimer, all on the
// caller's thread. Destroying the resolver ends every lookup at once without
// calling back, so a name server that never answers holds up neither the
// event loop nor the end of the process (Qt's own lookups run on a thread
// pool that the application waits for when it ends).
class NameResolver : public QObject {
    Q_OBJECT
public:
    using NameCallback = std::function<void(const QString& name)>;
    // The addresses found, in the order to try them, or none and why not.
    using AddressesCallback =
        std::function<void(const QList<QHostAddress>& addresses, const QString& error)>;

    explicit NameResolver(QObject* parent = nullptr);
    ~NameResolver() override;

    // The host name of `address` from a reverse lookup (the hosts file, then
    // DNS; on Windows, unless name servers were given, the system's own
    // resolver, see system_names.h), handed to `done` from the event loop;
    // empty when there is none or the lookup fails. `done` is never called
    // once the resolver is gone.
    void lookupName(const QHostAddress& address, NameCallback done);

    // The addresses of `host` (the hosts file, then DNS; an address literal
    // stands for itself), handed to `done` from the event loop; none with the
    // reason when the name is not found. IPv4 addresses come first.
    void lookupAddresses(const QString& host, AddressesCallback done);

    // Asks these servers ("address:port", comma-separated) instead of those
    // the system names; false when the list is not understood.
    bool setNameServers(const QString& servers);

    // Lookups still under way.
    [[nodiscard]] int pending() const { return pending_; }

private:
    struct Channel;
    // Sockets are c-ares' own (a descriptor, or a Winsock SOCKET).
    void watch(qintptr fd, bool readable, bool writable);
    void process(qintptr readFd, qintptr writeFd);
    void rearmTimeout();

    std::unique_ptr<Channel> channel_;
    QHash<qintptr, std::pair<QSocketNotifier*, QSocketNotifier*>> notifiers_;
    QTimer timeout_;
    int pending_ = 0;
    bool ownServers_ = false; // set by setNameServers
    bool closing_ = false;
};

} // namespace brimal::link
