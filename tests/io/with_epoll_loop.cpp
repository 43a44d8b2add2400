// Linked into a test binary, runs its whole suite on the epoll event loop.
#include "io/epoll_dispatcher.h"

#include <QCoreApplication>

namespace {
void useEpollLoop() {
    QCoreApplication::setEventDispatcher(new brimal::io::EpollDispatcher);
}
} // namespace
Q_CONSTRUCTOR_FUNCTION(useEpollLoop)
