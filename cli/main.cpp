// brimal-cli: drives a module from a shell. See `brimal-cli --help`.
#include "cli/interrupts.h"
#include "cli/options.h"
#include "cli/session.h"
#include "lang/console_text.h"
#include "lang/language.h"
#include "protocol/version.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[]) {
    brimal::lang::useUtf8Console();
    QCoreApplication app(argc, argv);
    QString languageError;
    if (!brimal::lang::useRequestedLanguage(QCoreApplication::arguments(), &languageError)) {
        std::fprintf(stderr, "brimal-cli: %s\nTry 'brimal-cli --help'.\n",
                     languageError.toUtf8().constData());
        return static_cast<int>(brimal::cli::Exit::Usage);
    }
    const brimal::cli::ParseResult parsed =
        brimal::cli::parseArguments(QCoreApplication::arguments());
    if (parsed.help) {
        std::fputs(brimal::cli::helpText().toUtf8().constData(), stdout);
        return 0;
    }
    if (parsed.version) {
        std::puts("brimal-cli " BRIMAL_VERSION);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "brimal-cli: %s\nTry 'brimal-cli --help'.\n",
                     parsed.error.toUtf8().constData());
        return static_cast<int>(brimal::cli::Exit::Usage);
    }

    brimal::cli::Session session(*parsed.options);
    if (!brimal::cli::routeInterrupts(session))
        return 1;
    QTimer::singleShot(0, &session, [&session] { session.start(); });
    QCoreApplication::exec();
    return session.exitCode();
}
