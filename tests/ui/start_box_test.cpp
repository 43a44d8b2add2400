// The terminal's command-line texts on Windows. Started as Explorer starts a
// window program, with no standard handles at all, each text shows in a
// message box with the program's title and the exit status is the one the
// streams would have given; with its output redirected, the text goes there
// and no box opens.
#include "protocol/version.h"
#include "ui/application.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <string>

#include <windows.h>

namespace {

const QString kTerminal = QDir::toNativeSeparators(QStringLiteral(BRIMAL_TERMINAL_EXE));

// The terminal started with ARGUMENTS, its output and error going to OUTPUT
// (nowhere when null); ended when the test is.
class Terminal {
public:
    Terminal(const QString& arguments, HANDLE output) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = output;
        std::wstring line = QStringLiteral("\"%1\" %2").arg(kTerminal, arguments).toStdWString();
        started_ = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, output != nullptr, 0,
                                    nullptr, nullptr, &startup, &info_);
    }
    ~Terminal() {
        if (!started_)
            return;
        if (::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT)
            ::TerminateProcess(info_.hProcess, 99);
        ::CloseHandle(info_.hThread);
        ::CloseHandle(info_.hProcess);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    [[nodiscard]] bool started() const { return started_; }

    // The message box the terminal shows, once it is on screen.
    [[nodiscard]] HWND messageBox(int withinMs) const {
        const QDeadlineTimer deadline(withinMs);
        while (!deadline.hasExpired() && running()) {
            struct Search {
                DWORD pid;
                HWND found;
            } search{info_.dwProcessId, nullptr};
            ::EnumWindows(
                [](HWND window, LPARAM data) -> BOOL {
                    auto* s = reinterpret_cast<Search*>(data);
                    DWORD pid = 0;
                    ::GetWindowThreadProcessId(window, &pid);
                    wchar_t name[16] = {};
                    ::GetClassNameW(window, name, 16);
                    if (pid != s->pid || !::IsWindowVisible(window) ||
                        std::wstring(name) != L"#32770")
                        return TRUE;
                    s->found = window;
                    return FALSE;
                },
                reinterpret_cast<LPARAM>(&search));
            if (search.found)
                return search.found;
            QThread::msleep(20);
        }
        return nullptr;
    }

    [[nodiscard]] bool running() const {
        return ::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT;
    }

    // The exit status, -1 when it is still running after withinMs.
    [[nodiscard]] int exitStatus(int withinMs) const {
        DWORD status = 0;
        if (::WaitForSingleObject(info_.hProcess, static_cast<DWORD>(withinMs)) != WAIT_OBJECT_0 ||
            !::GetExitCodeProcess(info_.hProcess, &status))
            return -1;
        return static_cast<int>(status);
    }

private:
    PROCESS_INFORMATION info_{};
    bool started_ = false;
};

QString windowText(HWND window) {
    wchar_t text[4096] = {};
    const int length = ::GetWindowTextW(window, text, 4096);
    return QString::fromWCharArray(text, length);
}

} // namespace

class StartBoxTest : public QObject {
    Q_OBJECT
private slots:
    void textInAMessageBoxWithoutStreams_data();
    void textInAMessageBoxWithoutStreams();
    void redirectedOutputGetsTheTextAndNoBox();
};

void StartBoxTest::textInAMessageBoxWithoutStreams_data() {
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<QString>("start"); // what the box's text begins with
    QTest::addColumn<int>("status");
    QTest::newRow("version") << "--version"
                             << "brimal-terminal " BRIMAL_VERSION << 0;
    QTest::newRow("help") << "--help"
                          << "Usage: brimal-terminal" << 0;
    QTest::newRow("unknown option") << "--bogus"
                                    << "brimal-terminal: " << 2;
    QTest::newRow("a language without texts")
        << "--lang de"
        << "brimal-terminal: no texts in 'de'\nTry 'brimal-terminal --help'." << 2;
}

void StartBoxTest::textInAMessageBoxWithoutStreams() {
    QFETCH(QString, arguments);
    QFETCH(QString, start);
    QFETCH(int, status);
    Terminal terminal(arguments, nullptr);
    QVERIFY(terminal.started());
    const HWND box = terminal.messageBox(20000);
    QVERIFY2(box, "no message box came up");
    QCOMPARE(windowText(box), brimal::ui::applicationTitle(kTerminal));
    // The message box's text is its static control 0xFFFF.
    const QString text = windowText(::GetDlgItem(box, 0xFFFF));
    QVERIFY2(text.startsWith(start), qPrintable(text));
    QVERIFY(!text.endsWith(u'\n'));
    QVERIFY2(terminal.running(), "the terminal ended before its box was closed");
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    QCOMPARE(terminal.exitStatus(20000), status);
}

void StartBoxTest::redirectedOutputGetsTheTextAndNoBox() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = QDir::toNativeSeparators(dir.filePath(QStringLiteral("out.txt")));
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE file =
        ::CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_WRITE,
                      FILE_SHARE_READ, &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    QVERIFY(file != INVALID_HANDLE_VALUE);
    {
        Terminal terminal(QStringLiteral("--version"), file);
        QVERIFY(terminal.started());
        QCOMPARE(terminal.exitStatus(20000), 0);
    }
    ::CloseHandle(file);
    QFile out(path);
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.readAll(), QByteArray("brimal-terminal " BRIMAL_VERSION "\n"));
}

QTEST_GUILESS_MAIN(StartBoxTest)
#include "start_box_test.moc"
