/*
 * Builds an epoll dispatcher and hands it to Qt.
 */
#include "io/server_loop.h"

#include "io/epoll_dispatcher.h"

#include <QCoreApplication>

namespace brimal::io {

void useServerEventLoop(int coarseTimerGrainMs) {
    auto* loop = new EpollDispatcher;
    // Widened before multiplying: 3000 ms in nanoseconds overflows a 32-bit int.
    loop->setCoarseTimerGrain(std::int64_t{coarseTimerGrainMs} * 1'000'000);
    QCoreApplication::setEventDispatcher(loop);
}

} // namespace brimal::io
