// The real window under a flood from a loopback peer: how fast every byte
// reaches the memo, how long the event loop stalls, and what it costs in
// memory; then the same stream through socat -x and socat | od for comparison.
//
//   bench_flood bulk|small|paced|huge|single|page [--no-tools]   (run by scripts/bench inside its
//   own network namespace; --no-tools leaves out socat and od, as for a profile of the window)
//
// bulk: 8 MB of random bytes in large writes; small: 100,000 input-change
// reports, one 3-byte write each, as fast as the socket takes them; paced: the
// same reports at 50,000 a second, so that most reads carry one report; huge:
// 800 MB of random bytes in large writes, far past the memo's budget; single:
// 100,000 reports, each written once the window has read the one before, so
// that every read carries exactly one report; page: 4 MB like bulk (or
// BENCH_FLOOD_PAGE_MB) while the page changes every 150 ms.
#include "process_stats.h"
#include "ui/Unit1.h"
#include "ui/log_view.h"
#include "ui/spin_edit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

// A run that has not finished by then has failed.
constexpr int kTimeLimitMs = 900'000;
// How long the feeder waits for the window to read a report before it sends
// the next one anyway.
constexpr auto kLockstepPatience = std::chrono::seconds(2);

struct Stream {
    QByteArray bytes; // the whole stream, or empty when `chunk` makes it
    qint64 size = 0;
    int writeSize; // bytes per write
    bool noDelay;
    int writesPerSecond;                            // 0: as fast as the socket takes them
    std::function<QByteArray(qint64)> chunk;        // write N's bytes of a made stream
    const std::atomic<qint64>* readsSeen = nullptr; // write N waits until N reads were seen
};

constexpr int kHugeWrite = 256 * 1024;

// Write N of the huge stream: random, and the same every time it is made.
QByteArray hugeChunk(qint64 n) {
    QByteArray bytes(kHugeWrite, Qt::Uninitialized);
    QRandomGenerator(quint32(42 + n))
        .fillRange(reinterpret_cast<quint32*>(bytes.data()), kHugeWrite / 4);
    return bytes;
}

// The last `length` bytes of a stream of `size` bytes made by `chunk`.
QByteArray tailOf(const Stream& stream, qint64 length) {
    QByteArray out;
    const qint64 from = stream.size - length;
    for (qint64 n = from / stream.writeSize; n * stream.writeSize < stream.size; ++n) {
        const QByteArray c = stream.chunk(n);
        const qint64 skip = std::max<qint64>(from - n * stream.writeSize, 0);
        out += c.mid(skip, std::min<qint64>(c.size(), stream.size - n * stream.writeSize) - skip);
    }
    return out;
}

// Serves `stream` to each of `clients` connections in turn, then closes it.
class Feeder {
public:
    Feeder(Stream stream, int clients) : stream_(std::move(stream)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, clients] {
            for (int i = 0; i < clients; ++i)
                serveOne();
        });
    }
    ~Feeder() {
        thread_.join();
        ::close(fd_);
    }
    quint16 port() const { return port_; }

private:
    void serveOne() {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        ::prctl(PR_SET_TIMERSLACK, 1UL); // short naps for the paced stream
        const int one = 1;
        if (stream_.noDelay)
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const char* p = stream_.bytes.constData();
        qint64 left = stream_.size;
        const auto start = std::chrono::steady_clock::now();
        qint64 writes = 0;
        QByteArray chunk;
        while (left > 0) {
            if (stream_.chunk && (chunk.isEmpty() || p == chunk.constData() + chunk.size())) {
                chunk = stream_.chunk((stream_.size - left) / stream_.writeSize);
                p = chunk.constData();
            }
            if (stream_.readsSeen) {
                const auto asked = std::chrono::steady_clock::now();
                while (stream_.readsSeen->load() < writes &&
                       std::chrono::steady_clock::now() - asked < kLockstepPatience)
                    std::this_thread::sleep_for(std::chrono::microseconds(5));
            }
            if (stream_.writesPerSecond > 0) {
                // Catch up with the schedule, then nap: each write still goes alone.
                const double due =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                        .count() *
                    stream_.writesPerSecond;
                if (writes >= due) {
                    std::this_thread::sleep_for(std::chrono::microseconds(5));
                    continue;
                }
            }
            const qint64 room =
                stream_.chunk ? chunk.constData() + chunk.size() - p : stream_.writeSize;
            const ssize_t n =
                ::send(c, p, std::min({left, room, qint64(stream_.writeSize)}), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            p += n;
            left -= n;
            ++writes;
        }
        ::shutdown(c, SHUT_WR);
        char sink[256];
        while (::recv(c, sink, sizeof sink, 0) > 0) {
        }
        ::close(c);
    }

    Stream stream_;
    int fd_ = -1;
    quint16 port_ = 0;
    std::thread thread_;
};

// Every byte of the "REC: " lines of the memo, in order.
QByteArray dumpsInMemo(const QString& memo) {
    QByteArray out;
    out.reserve(memo.size() / 3);
    for (QStringView line : QStringView(memo).split(u'\n')) {
        if (!line.startsWith(u"REC: "))
            continue;
        out += QByteArray::fromHex(line.mid(5).toLatin1());
    }
    return out;
}

// CPU time the calling thread has used so far, in seconds.
double threadCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double runTool(const QString& shellCommand) {
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), shellCommand});
    p.waitForFinished(-1);
    return p.exitCode() == 0 ? t.elapsed() / 1000.0 : -1;
}

void figure(const char* name, double value, const char* unit, const char* target) {
    std::printf("  %-34s %14.2f %-8s %s\n", name, value, unit, target);
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray("bulk");
    const bool single = mode == "single";
    const bool huge = mode == "huge";
    const bool page = mode == "page";
    const bool small = mode == "small" || mode == "paced" || single;

    std::atomic<qint64> entriesSeen{0};
    Stream stream;
    if (small) {
        constexpr int kReports = 100000;
        stream.bytes.reserve(kReports * 3);
        for (int i = 0; i < kReports; ++i) {
            stream.bytes.append(char(0x31));
            stream.bytes.append(char(i % 4));
            stream.bytes.append(char(0xFE + (i / 4) % 2));
        }
        stream.writeSize = 3;
        stream.noDelay = true;
        stream.writesPerSecond = mode == "paced" ? 50000 : 0;
        if (single)
            stream.readsSeen = &entriesSeen;
    } else if (huge) {
        stream.size = 800'000'000;
        stream.chunk = hugeChunk;
        stream.writeSize = kHugeWrite;
        stream.noDelay = false;
        stream.writesPerSecond = 0;
    } else {
        // A larger page flood lasts long enough for page changes where 4 MB
        // is over before the first one is due.
        const int pageMb = qEnvironmentVariableIsSet("BENCH_FLOOD_PAGE_MB")
                               ? qEnvironmentVariableIntValue("BENCH_FLOOD_PAGE_MB")
                               : 4;
        stream.bytes.resize(qsizetype(page ? pageMb : 8) * 1024 * 1024);
        QRandomGenerator(42).fillRange(reinterpret_cast<quint32*>(stream.bytes.data()),
                                       stream.bytes.size() / 4);
        stream.writeSize = 256 * 1024;
        stream.noDelay = false;
        stream.writesPerSecond = 0;
    }
    if (!stream.chunk)
        stream.size = stream.bytes.size();
    // Made and lockstep streams are fed to the window alone.
    const bool noTools = argc > 2 && QByteArray(argv[2]) == "--no-tools";
    const bool haveSocat = !huge && !single && !page && !noTools &&
                           QProcess::execute("/bin/sh", {"-c", "command -v socat >/dev/null"}) == 0;
    Feeder feeder(stream, haveSocat ? 3 : 1);

    TForm1 form;
    form.IP->setText(QStringLiteral("127.0.0.1"));
    form.port->setValue(feeder.port());
    form.show();
    QApplication::processEvents();

    qint64 entries = 0;
    qint64 reads = 0;
    QObject::connect(form.link(), &brimal::link::ModuleLink::logEntry, &form,
                     [&] { entriesSeen = ++entries; });
    QObject::connect(&form.link()->socket(), &brimal::link::AsyncClientSocket::readable, &form,
                     [&] { ++reads; });

    // The event loop's responsiveness: how late a 10 ms timer fires at worst.
    QElapsedTimer clock;
    qint64 lastProbe = 0;
    qint64 worstLateness = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worstLateness = std::max(worstLateness, now - lastProbe - 10'000'000);
        lastProbe = now;
    });

    brimal::ui::LogView* view = form.Memo1->findChild<brimal::ui::LogView*>();
    QTimer caughtUp;
    caughtUp.setTimerType(Qt::PreciseTimer);
    caughtUp.setInterval(1);

    const long long rssBefore = bench::rssBytes();
    double seconds = 0;
    double cpuStart = 0;
    double cpuSeconds = 0;
    QObject::connect(form.link(), &brimal::link::ModuleLink::connectionText, &form,
                     [&](const QString& t) {
                         if (t.startsWith(QStringLiteral("Connect"))) {
                             clock.start();
                             cpuStart = threadCpuSeconds();
                             lastProbe = 0;
                             probe.start();
                         } else {
                             // The memo catches up through the event loop, as in use,
                             // so its last turns count in the time and the stalls.
                             caughtUp.start();
                         }
                     });
    QObject::connect(&caughtUp, &QTimer::timeout, [&] {
        if (view->shownEntries() + view->removedEntries() < entries)
            return;
        seconds = clock.nsecsElapsed() / 1e9;
        cpuSeconds = threadCpuSeconds() - cpuStart;
        probe.stop();
        caughtUp.stop();
        QTimer::singleShot(0, &app, &QApplication::quit);
    });
    QTimer::singleShot(kTimeLimitMs, &app, [&] {
        std::printf("%s flood: not done after %d s\n", mode.constData(), kTimeLimitMs / 1000);
        std::fflush(stdout);
        std::_Exit(2); // the feeder may still be blocked in a write
    });
    // page: the operator changes the page every 150 ms while the flood lasts;
    // how long from asking (a queued call, as from input) until the page shows.
    std::vector<double> pageMs;
    QTimer pager;
    pager.setInterval(150);
    QObject::connect(&pager, &QTimer::timeout, [&] {
        QElapsedTimer asked;
        asked.start();
        QMetaObject::invokeMethod(
            &form,
            [&form, &pageMs, asked] {
                form.PageControl1->setCurrentIndex(1 - form.PageControl1->currentIndex());
                pageMs.push_back(asked.nsecsElapsed() / 1e6);
            },
            Qt::QueuedConnection);
    });
    if (page)
        QObject::connect(form.link(), &brimal::link::ModuleLink::connectionText, &pager,
                         [&](const QString& t) {
                             if (t.startsWith(QStringLiteral("Connect")))
                                 pager.start();
                             else
                                 pager.stop();
                         });
    // BENCH_FLOOD_START_MS holds the flood back, e.g. for an AT-SPI client to
    // find the window first.
    QTimer::singleShot(qEnvironmentVariableIntValue("BENCH_FLOOD_START_MS"), form.b1,
                       &QPushButton::click); // the first command connects; the peer then floods
    QApplication::exec();
    const long long rssAfter = bench::rssBytes();

    // The memo holds the newest entries whole and in order, and its first
    // line counts the ones that went.
    const QString memo = form.Memo1->toPlainText();
    const QByteArray logged = dumpsInMemo(memo);
    const QByteArray expected =
        stream.chunk ? tailOf(stream, logged.size()) : stream.bytes.right(logged.size());
    const qint64 shown = memo.count(QStringLiteral("\nREC: "));
    static const QRegularExpression countLine(
        QStringLiteral(R"(^\((\d+) earlier entries removed\)\n)"));
    const auto counted = countLine.match(memo);
    const qint64 removed = counted.hasMatch() ? counted.captured(1).toLongLong() : 0;
    const bool inOrder = !logged.isEmpty() && logged == expected;
    const bool countRight =
        removed + shown == entries &&
        (removed > 0 || memo.startsWith(QStringLiteral("response module...\n")));
    const bool complete = inOrder && countRight;
    const double mb = stream.size / 1e6;

    std::printf(
        "%s flood (%s platform): %.1f MB, %lld reads, %lld entries; Memo1 shows the newest %.2f MB "
        "(%lld entries) whole and in order: %s; %lld removed, counted in its first line: %s\n",
        mode.constData(), qPrintable(QGuiApplication::platformName()), mb, reads, entries,
        logged.size() / 1e6, shown, inOrder ? "yes" : "NO", removed, countRight ? "yes" : "NO");
    figure("time until the last byte is shown", seconds * 1000, "ms", "");
    figure("received", mb / seconds, "MB/s", small ? "" : "(target >= 10)");
    // On a machine busy with other work the window's own CPU time varies less than the time.
    figure("window thread's CPU time", cpuSeconds * 1000, "ms", "");
    figure("received per CPU second", mb / cpuSeconds, "MB/s", "");
    figure("read notifications", reads / seconds, "/s", "");
    figure("log entries", entries / seconds, "/s", "");
    if (mode == "small")
        figure("reports", stream.bytes.size() / 3 / seconds, "/s", "(target >= 50000)");
    if (mode == "paced")
        figure("reports (sent at 50000/s)", stream.bytes.size() / 3 / seconds, "/s",
               "(keeps up: ~50000)");
    figure("longest event-loop stall", worstLateness / 1e6, "ms", "(target <= 50)");
    figure("peak RSS", bench::peakRssBytes() / 1e6, "MB", "");
    figure("RSS growth per received byte", double(rssAfter - rssBefore) / stream.size, "B/B",
           small || huge ? "" : "(target <= 8)");
    if (single) {
        figure("reports", entries / seconds, "/s", "");
        figure("RSS growth per entry shown",
               double(rssAfter - rssBefore) / std::max<qint64>(shown, 1), "B", "(target <= 800)");
    }
    if (page && !pageMs.empty()) {
        std::sort(pageMs.begin(), pageMs.end());
        figure("page changes during the flood", double(pageMs.size()), "", "");
        figure("page change, median", pageMs[pageMs.size() / 2], "ms", "");
        figure("page change, slowest", pageMs.back(), "ms", "");
    }
    if (huge)
        figure("peak RSS (target <= 400)", bench::peakRssBytes() / 1e6, "MB", "(stays alive)");

    if (haveSocat) {
        const QString port = QString::number(feeder.port());
        const double socatX =
            runTool("socat -u -x TCP:127.0.0.1:" + port + " /dev/null 2>/tmp/bench-socat-x.txt");
        const double od =
            runTool("socat -u TCP:127.0.0.1:" + port + " - | od -An -tx1 >/tmp/bench-od.txt");
        figure("socat -x to a file", socatX * 1000, "ms", "");
        figure("socat | od -An -tx1", od * 1000, "ms", "");
        figure("ours vs socat -x (speed ratio)", socatX / seconds, "x",
               small ? "" : "(target: several)");
        figure("ours vs od (speed ratio)", od / seconds, "x", small ? "" : "(target >= 1)");
        std::remove("/tmp/bench-socat-x.txt");
        std::remove("/tmp/bench-od.txt");
    }
    return complete ? 0 : 1;
}
