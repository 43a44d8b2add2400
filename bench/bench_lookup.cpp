// The real window connecting to a module whose name the name server never
// gives: the longest stall of the event loop around the connect, when the
// connect text shows, whether a command goes out meanwhile, and how long the
// process takes to end once the window is closed.
//
// scripts/bench runs it in a namespace of its own whose resolv.conf names a
// server that takes queries and never answers, with the module simulator on
// an address that no hosts file names. By hand: bench_lookup HOST PORT.
#include "ui/Unit1.h"
#include "ui/application.h"
#include "ui/spin_edit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <ctime>

namespace {
double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

constexpr int kTickMs = 10;
constexpr int kWatchMs = 4000;

// The window's own process: prints its figures and, last, when it closed the window.
int runWindow(int argc, char* argv[]) {
    QApplication app(argc, argv);
    brimal::ui::quitAfterLastWindowAndConnection();
    TForm1 form;
    form.IP->setText(QString::fromLocal8Bit(argv[2]));
    form.port->setValue(QString::fromLocal8Bit(argv[3]).toInt());
    form.show();

    QElapsedTimer clock;
    qint64 lastTick = 0, worstStall = 0, clickedAt = -1, connectTextAt = -1, sentAt = -1;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &app, [&] {
        const qint64 now = clock.elapsed();
        worstStall = std::max(worstStall, now - lastTick - kTickMs);
        lastTick = now;
        if (connectTextAt < 0 && form.sbPanel0->text().startsWith(QStringLiteral("Connect to")))
            connectTextAt = now;
        if (clickedAt >= 0 && sentAt < 0 && form.link()->isConnected()) {
            form.b3->click(); // a command while the name is still looked up
            if (!form.sbPanel1->text().isEmpty())
                sentAt = now;
        }
    });
    clock.start();
    ticker.start(kTickMs);
    QTimer::singleShot(200, &app, [&] {
        worstStall = 0; // start-up and the first paint are not what is measured
        clickedAt = clock.elapsed();
        form.b1->click();
    });
    QTimer::singleShot(kWatchMs, &app, [&] {
        std::printf("  %-44s %10lld ms   (target <= 50)\n",
                    "longest event-loop stall around the connect",
                    static_cast<long long>(worstStall));
        std::printf("  %-44s %10lld ms\n", "a command sent, after the click",
                    static_cast<long long>(sentAt < 0 ? -1 : sentAt - clickedAt));
        std::printf("  %-44s %10lld ms   (%s)\n", "connect text shown, after the click",
                    static_cast<long long>(connectTextAt < 0 ? -1 : connectTextAt - clickedAt),
                    qPrintable(form.sbPanel0->text()));
        std::printf("closed at %.6f\n", monotonicSeconds());
        std::fflush(stdout);
        form.close();
    });
    return QApplication::exec();
}
} // namespace

int main(int argc, char* argv[]) {
    if (argc == 4 && qstrcmp(argv[1], "--window") == 0)
        return runWindow(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_lookup HOST PORT\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    QProcess window;
    window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    window.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--window"), QString::fromLocal8Bit(argv[1]),
                  QString::fromLocal8Bit(argv[2])});
    std::printf("name lookup that never ends (peer %s:%s):\n", argv[1], argv[2]);
    if (!window.waitForFinished(kWatchMs + 30000)) {
        std::printf("  the window's process did not end within 30 s of closing\n");
        window.kill();
        return 1;
    }
    const double ended = monotonicSeconds();
    double closedAt = 0;
    for (const QByteArray& line : window.readAllStandardOutput().split('\n')) {
        if (line.startsWith("closed at "))
            closedAt = line.mid(10).toDouble();
        else if (!line.isEmpty())
            std::printf("%s\n", line.constData());
    }
    std::printf("  %-44s %10.0f ms   (target <= 1000)\n", "process ended, after the window closed",
                (ended - closedAt) * 1000);
    return 0;
}
