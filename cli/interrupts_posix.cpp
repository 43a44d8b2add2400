#include "cli/interrupts.h"

#include "cli/session.h"

#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace brimal::cli {

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    if (writingOutput)
        _exit(static_cast<int>(Exit::Interrupted));
    interruptPending = 1;
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}
} // namespace

bool routeInterrupts(Session& session) {
    // A reader that goes away ends the run quietly instead of killing it.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM reach the event loop through a pipe.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        std::perror("brimal-cli: socketpair");
        return false;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    auto* interrupts = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &session);
    QObject::connect(interrupts, &QSocketNotifier::activated, &session, [&session] {
        char byte;
        [[maybe_unused]] const auto n = ::read(signalPipe[0], &byte, 1);
        interruptPending = 0; // heard: the run now ends in good order
        session.interrupt();
    });
    return true;
}

} // namespace brimal::cli
