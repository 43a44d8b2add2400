/*
 * Sends systemd its state lines, on call from ready(), reloading() and stopping() and from two
 * timers of the event loop. The watchdog timer runs from construction, the status timer only
 * between ready() and stopping(). ready() and updateStatus() share lastStatus_, so that the timer
 * sends a STATUS= only when the text has changed. Everything goes out through send(), which drops
 * it when NOTIFY_SOCKET was not set at construction.
 */
#include "gateway/service_notify.h"

#include <QCoreApplication>

#include <algorithm>
#include <ctime>
#include <systemd/sd-daemon.h>

namespace brimal::gateway {

ServiceNotifier::ServiceNotifier(std::function<QString()> status, QObject* parent)
    : QObject(parent), active_(!qEnvironmentVariableIsEmpty("NOTIFY_SOCKET")),
      status_(std::move(status)) {
    if (!active_)
        return;
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        watchdog_.setTimerType(Qt::PreciseTimer);
        // Half the interval, from microseconds to milliseconds: 30000000 gives 15000. The lower
        // bound keeps a tiny interval from becoming 0, which would fire on every turn of the loop;
        // the upper one fits an int.
        watchdog_.setInterval(
            static_cast<int>(std::clamp<std::uint64_t>(usec / 2000, 1, 1u << 30)));
        connect(&watchdog_, &QTimer::timeout, this, [this] { send("WATCHDOG=1"); });
        watchdog_.start();
    }
    statusTimer_.setInterval(kStatusIntervalMs);
    connect(&statusTimer_, &QTimer::timeout, this, &ServiceNotifier::updateStatus);
}

void ServiceNotifier::ready() {
    if (!active_)
        return;
    // Sent even when the text is the same as before, since reloading() puts its own STATUS= in
    // place without touching lastStatus_.
    lastStatus_ = status_();
    send("READY=1\nSTATUS=" + lastStatus_.toUtf8());
    statusTimer_.start();
}

void ServiceNotifier::reloading() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                      static_cast<unsigned long long>(now.tv_nsec) / 1000;
    send("RELOADING=1\nSTATUS=" +
         QCoreApplication::translate("Gateway", "reading the configuration again").toUtf8() +
         "\nMONOTONIC_USEC=" + QByteArray::number(usec));
}

void ServiceNotifier::stopping() {
    // Stopped first, or updateStatus() could replace the text below. The watchdog goes on, so a
    // slow stop still pings while the loop turns.
    statusTimer_.stop();
    send("STOPPING=1\nSTATUS=" +
         QCoreApplication::translate("Gateway", "publishing everything offline").toUtf8());
}

void ServiceNotifier::send(const QByteArray& state) {
    if (active_)
        sd_notify(0, state.constData());
}

void ServiceNotifier::updateStatus() {
    const QString status = status_();
    if (status == lastStatus_)
        return;
    lastStatus_ = status;
    send("STATUS=" + status.toUtf8());
}

QString serviceStatus(const GatewayMetrics& metrics) {
    const auto online = std::count_if(metrics.modules.begin(), metrics.modules.end(),
                                      [](const ModuleMetrics& m) { return m.up; });
    return (metrics.brokerConnected
                ? QCoreApplication::translate("Gateway",
                                              "broker connected; %1 of %2 modules online")
                : QCoreApplication::translate("Gateway",
                                              "broker not connected; %1 of %2 modules online"))
        .arg(online)
        .arg(metrics.modules.size());
}

} // namespace brimal::gateway
