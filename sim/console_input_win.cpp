#include "sim/console_input.h"

#include <QMetaObject>
#include <QPointer>

#include <thread>

#include <windows.h>

namespace brimal::sim {

// Windows cannot wait for a console or a pipe in the event loop: a thread of
// its own reads and hands each piece over. It may still be blocked in a read
// when the process ends, so what it hands over to must outlive everything:
// a relay that is never deleted, which drops what comes after `context` went.
void readStandardInput(QObject* context, std::function<void(const QByteArray& bytes)> received) {
    auto* relay = new QObject; // lives as long as the process, on purpose
    const QPointer<QObject> target(context);
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE)
        return;
    std::thread([relay, target, input, received = std::move(received)] {
        char buf[4096];
        DWORD n = 0;
        while (::ReadFile(input, buf, sizeof buf, &n, nullptr) && n > 0) {
            QMetaObject::invokeMethod(
                relay,
                [target, received, bytes = QByteArray(buf, static_cast<qsizetype>(n))] {
                    if (target)
                        received(bytes);
                },
                Qt::QueuedConnection);
        }
    }).detach();
}

} // namespace brimal::sim
