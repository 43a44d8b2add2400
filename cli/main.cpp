// brimal-cli: drives a module from a shell. See `brimal-cli --help`.
#include "cli/options.h"
#include "cli/session.h"
#include "lang/language.h"
#include "protocol/version.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    if (brimal::cli::writingOutput)
        _exit(static_cast<int>(brimal::cli::Exit::Interrupted));
    brimal::cli::interruptPending = 1;
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}
} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QString languageError;
    if (!brimal::lang::useRequestedLanguage(QCoreApplication::arguments(), &languageError)) {
        std::fprintf(stderr, "brimal-cli: %s\nTry 'brimal-cli --help'.\n",
                     qPrintable(languageError));
        return static_cast<int>(brimal::cli::Exit::Usage);
    }
    const brimal::cli::ParseResult parsed =
        brimal::cli::parseArguments(QCoreApplication::arguments());
    if (parsed.help) {
        std::fputs(qPrintable(brimal::cli::helpText()), stdout);
        return 0;
    }
    if (parsed.version) {
        std::puts("brimal-cli " BRIMAL_VERSION);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "brimal-cli: %s\nTry 'brimal-cli --help'.\n",
                     qPrintable(parsed.error));
        return static_cast<int>(brimal::cli::Exit::Usage);
    }

    // A reader that goes away ends the run quietly instead of killing it.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM reach the event loop through a pipe.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        std::perror("brimal-cli: socketpair");
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    brimal::cli::Session session(*parsed.options);
    QSocketNotifier interrupts(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&interrupts, &QSocketNotifier::activated, &session, [&session] {
        char byte;
        [[maybe_unused]] const auto n = ::read(signalPipe[0], &byte, 1);
        brimal::cli::interruptPending = 0; // heard: the run now ends in good order
        session.interrupt();
    });
    QTimer::singleShot(0, &session, [&session] { session.start(); });
    QCoreApplication::exec();
    return session.exitCode();
}
