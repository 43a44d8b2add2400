/*
 * Hands SIGHUP, SIGINT and SIGTERM to the event loop: open() blocks them and makes a signalfd,
 * whose notifier calls readPending(), which emits received(). Call open() once, before other
 * threads start, since a thread takes its mask from the one that creates it.
 */
#include "gateway/signal_watch.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace brimal::gateway {

SignalWatch::SignalWatch(QObject* parent) : QObject(parent) {}

SignalWatch::~SignalWatch() {
    // Before the close, so that no notifier watches a closed descriptor.
    notifier_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

bool SignalWatch::open(QString* error) {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : {SIGHUP, SIGINT, SIGTERM})
        sigaddset(&set, number);
    // Blocked before the signalfd exists, or a signal in between would still take its usual
    // action, by default ending the process.
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        *error = QString::fromLocal8Bit(std::strerror(rc));
        return false;
    }
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return false;
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &SignalWatch::readPending);
    return true;
}

void SignalWatch::readPending() {
    bool reload = false;
    int stop = 0;
    signalfd_siginfo info{};
    // Reads until the non-blocking descriptor is empty, then emits once: SIGHUP with SIGTERM gives
    // SIGTERM alone.
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGHUP)
            reload = true;
        else if (stop == 0)
            stop = static_cast<int>(info.ssi_signo);
    }
    if (stop != 0)
        emit received(stop);
    else if (reload)
        emit received(SIGHUP);
}

} // namespace brimal::gateway
