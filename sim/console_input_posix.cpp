#include "sim/console_input.h"

#include <QSocketNotifier>

#include <unistd.h>

namespace brimal::sim {

void readStandardInput(QObject* context, std::function<void(const QByteArray& bytes)> received) {
    auto* console = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, context);
    QObject::connect(console, &QSocketNotifier::activated, context,
                     [console, received = std::move(received)] {
                         char buf[4096];
                         const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
                         if (n <= 0) {
                             console->setEnabled(false);
                             return;
                         }
                         received(QByteArray(buf, n));
                     });
}

} // namespace brimal::sim
