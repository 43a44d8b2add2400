#include "io/server_loop.h"

#include "io/epoll_dispatcher.h"

#include <QCoreApplication>

namespace brimal::io {

void useServerEventLoop() {
    QCoreApplication::setEventDispatcher(new EpollDispatcher);
}

} // namespace brimal::io
