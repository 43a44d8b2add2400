#pragma once

#include "gateway/metrics.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace brimal::gateway {

// What the gateway tells systemd (sd_notify) when it runs as a Type=notify
// service: READY=1 once it serves, RELOADING=1 while it reads its
// configuration again, STOPPING=1 at the stop, STATUS= how the broker and the
// modules stand, and WATCHDOG=1 at half the interval systemd asks for, from
// a timer of the event loop, so that a loop that no longer turns stops the
// pings. Without NOTIFY_SOCKET (not run by systemd) it does nothing.
class ServiceNotifier : public QObject {
    Q_OBJECT
public:
    // STATUS= is asked of `status` this often, and sent when it changed.
    static constexpr int kStatusIntervalMs = 2000;

    explicit ServiceNotifier(std::function<QString()> status, QObject* parent = nullptr);

    [[nodiscard]] bool active() const { return active_; }
    void ready();
    // RELOADING=1 with MONOTONIC_USEC=, as systemd wants it; ready() follows.
    void reloading();
    void stopping();

private:
    void send(const QByteArray& state);
    void updateStatus();

    bool active_ = false;
    std::function<QString()> status_;
    QString lastStatus_;
    QTimer watchdog_;
    QTimer statusTimer_;
};

// "broker connected; 3 of 4 modules online", for STATUS=.
[[nodiscard]] QString serviceStatus(const GatewayMetrics& metrics);

} // namespace brimal::gateway
