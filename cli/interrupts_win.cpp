#include "cli/interrupts.h"

#include "cli/session.h"

#include <QMetaObject>
#include <QObject>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <windows.h>

namespace brimal::cli {

namespace {
// The console's control handler runs on a thread of its own; it reaches the
// session only while this guard says it is there.
std::mutex routeMutex;
Session* routeTarget = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
    const bool closing =
        event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (!closing && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (writingOutput)
        std::_Exit(static_cast<int>(Exit::Interrupted));
    interruptPending = 1;
    {
        const std::lock_guard lock(routeMutex);
        if (!routeTarget)
            return FALSE;
        Session* session = routeTarget;
        QMetaObject::invokeMethod(
            session,
            [session] {
                interruptPending = 0; // heard: the run now ends in good order
                session->interrupt();
            },
            Qt::QueuedConnection);
    }
    // Windows ends the process as soon as a handler returns from these:
    // wait here instead, so that the run ends in good order and the process
    // with it (or the system's own bound passes).
    if (closing)
        ::Sleep(INFINITE);
    return TRUE;
}

// Takes the route down with the session.
class Route : public QObject {
public:
    using QObject::QObject;
    ~Route() override {
        ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
        const std::lock_guard lock(routeMutex);
        routeTarget = nullptr;
    }
};
} // namespace

bool routeInterrupts(Session& session) {
    // Nothing to do for a reader that goes away: Windows has no SIGPIPE, the
    // write fails with EPIPE.
    {
        const std::lock_guard lock(routeMutex);
        routeTarget = &session;
    }
    new Route(&session);
    if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
        std::fprintf(stderr, "brimal-cli: SetConsoleCtrlHandler: error %lu\n", ::GetLastError());
        return false;
    }
    return true;
}

} // namespace brimal::cli
