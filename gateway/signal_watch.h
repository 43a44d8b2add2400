#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;

namespace brimal::gateway {

// SIGHUP, SIGINT and SIGTERM as events of the event loop, read from a
// signalfd. The kernel keeps at most one of each pending however many are
// sent, so a storm of SIGHUPs while a reload runs comes to one more reload at
// most, nothing in a signal handler can block, and a SIGTERM is seen at the
// next turn whatever came before it.
class SignalWatch : public QObject {
    Q_OBJECT
public:
    explicit SignalWatch(QObject* parent = nullptr);
    ~SignalWatch() override;

    // Blocks the three signals for the process (threads started later inherit
    // the mask) and reads them from here on; false with the system's text.
    bool open(QString* error);

signals:
    // One of them has come; SIGTERM or SIGINT wins over a SIGHUP that
    // came with it.
    void received(int number);

private:
    void readPending();

    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace brimal::gateway
