// How the terminal reads its command line: before any window, so that --help
// and --version work without a display.
#include "protocol/version.h"
#include "ui/application.h"

#include <QProcess>
#include <QTest>

using brimal::ui::parseStartArguments;

class StartTest : public QObject {
    Q_OBJECT
private slots:
    void arguments_data();
    void arguments();
    void helpAndVersionNeedNoDisplay();
};

void StartTest::arguments_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("address"); // "-" for none
    QTest::addColumn<int>("port");        // 0 for none
    QTest::addColumn<bool>("error");
    QTest::newRow("nothing: the window as it always was") << QStringList{} << "-" << 0 << false;
    QTest::newRow("address") << QStringList{"127.0.0.1"} << "127.0.0.1" << 0 << false;
    QTest::newRow("address and port")
        << QStringList{"127.0.0.1:9761"} << "127.0.0.1" << 9761 << false;
    QTest::newRow("host name and port")
        << QStringList{"module-1:4000"} << "module-1" << 4000 << false;
    QTest::newRow("Qt's own options pass")
        << QStringList{"-platform", "offscreen", "-reverse", "127.0.0.1:30"} << "127.0.0.1" << 30
        << false;
    QTest::newRow("IPv6 in brackets") << QStringList{"[::1]:9761"} << "::1" << 9761 << false;
    QTest::newRow("no host before the port") << QStringList{":9761"} << "-" << 0 << true;
    QTest::newRow("port below the field's range")
        << QStringList{"127.0.0.1:19"} << "127.0.0.1" << 0 << true;
    QTest::newRow("port not a number") << QStringList{"127.0.0.1:x"} << "127.0.0.1" << 0 << true;
    QTest::newRow("unknown option") << QStringList{"--bogus"} << "-" << 0 << true;
    QTest::newRow("a language beside the address")
        << QStringList{"--lang", "en", "127.0.0.1:30"} << "127.0.0.1" << 30 << false;
    QTest::newRow("two addresses") << QStringList{"127.0.0.1", "127.0.0.2"} << "-" << 0 << true;
}

void StartTest::arguments() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(bool, error);
    const auto start = parseStartArguments(QStringList{"brimal-terminal"} + arguments);
    QCOMPARE(!start.error.isEmpty(), error);
    if (error)
        return;
    QCOMPARE(start.address.value_or("-"), address);
    QCOMPARE(start.port.value_or(0), port);
}

void StartTest::helpAndVersionNeedNoDisplay() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    const auto run = [&](const QStringList& arguments) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(BRIMAL_TERMINAL_EXE, arguments);
        p.waitForFinished(10000);
        return std::pair{p.exitCode(),
                         QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError())};
    };
    const auto help = run({"--help"});
    QCOMPARE(help.first, 0);
    QVERIFY(help.second.startsWith("Usage: brimal-terminal"));
    const auto version = run({"-V"});
    QCOMPARE(version.first, 0);
    QCOMPARE(version.second, "brimal-terminal " BRIMAL_VERSION "\n");
    const auto bogus = run({"--bogus"});
    QCOMPARE(bogus.first, 2);
    QCOMPARE(bogus.second.count(u'\n'), 2); // the fault, then where to look
    const auto language = run({"--lang", "de"});
    QCOMPARE(language.first, 2);
    QVERIFY2(language.second.startsWith("brimal-terminal: no texts in 'de'\n"),
             qPrintable(language.second));
}

QTEST_GUILESS_MAIN(StartTest)
#include "protocol/version.h"
#include "start_test.moc"
