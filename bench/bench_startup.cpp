// Time from process start until the window is shown, and RSS then. The
// process execs itself so that the start is taken just before exec, dynamic
// loading included. Then, after half a second to settle, a quiet second in
// manual mode: how many timer events the idle window gets.
#include "process_stats.h"
#include "ui/Unit1.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {
double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// Counts timer events delivered anywhere in the application.
class TimerEventCounter : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Timer) {
            ++count;
            if (std::getenv("BRIMAL_BENCH_VERBOSE"))
                std::printf("    timer event for %s '%s'\n", o->metaObject()->className(),
                            qPrintable(o->objectName()));
        }
        return false;
    }
};
} // namespace

int main(int argc, char* argv[]) {
    const char* t0 = std::getenv("BRIMAL_BENCH_T0");
    if (!t0) {
        const std::string start = std::to_string(monotonicSeconds());
        setenv("BRIMAL_BENCH_T0", start.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    const double started = std::stod(t0);

    QApplication app(argc, argv);
    TForm1 form;
    form.show();
    QTimer::singleShot(0, &app, [&] {
        // The window is shown and its first paint has been queued and done.
        const double shownAfter = monotonicSeconds() - started;
        std::printf("startup (%s platform):\n", qPrintable(QGuiApplication::platformName()));
        std::printf("  %-34s %14.2f %-8s %s\n", "window shown after", shownAfter * 1000, "ms",
                    "(target <= 150)");
        std::printf("  %-34s %14.2f %-8s %s\n", "RSS then", bench::rssBytes() / 1e6, "MB",
                    "(target <= 40)");
        // Half a second to settle (one-shot layout timers of start-up), then a quiet second.
        QTimer::singleShot(500, &app, [&app] {
            auto* counter = new TimerEventCounter;
            app.installEventFilter(counter);
            QTimer::singleShot(1000, &app, [&app, counter] {
                // The one-shot that ends the quiet second is itself a timer event.
                std::printf("  %-34s %14d %-8s %s\n", "timer events in an idle second",
                            counter->count - 1, "", "(target 0 in manual mode)");
                app.quit();
            });
        });
    });
    return QApplication::exec();
}
