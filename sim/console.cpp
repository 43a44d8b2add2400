#include "sim/console.h"

#include "sim/module_model.h"
#include "sim/options.h"

#include <QFile>
#include <QPointer>
#include <QStringList>

namespace brimal::sim {

std::optional<ConsoleCommand> parseConsoleCommand(const QString& line) {
    using Verb = ConsoleCommand::Verb;
    const QStringList words = line.simplified().split(u' ', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return std::nullopt;
    const QString& verb = words[0];
    const auto inputArg = [&](int i) -> std::optional<int> {
        bool ok = false;
        const int n = words.value(i).toInt(&ok);
        return ok && n >= 0 && n < ModuleModel::kInputs ? std::optional<int>(n) : std::nullopt;
    };
    if (verb == u"toggle" && words.size() == 2 && inputArg(1))
        return ConsoleCommand{Verb::Toggle, *inputArg(1)};
    if (verb == u"set" && words.size() == 3 && inputArg(1) &&
        (words[2] == u"0" || words[2] == u"1"))
        return ConsoleCommand{Verb::Set, *inputArg(1), words[2] == u"1"};
    if (verb == u"pulse" && words.size() == 3 && inputArg(1)) {
        bool ok = false;
        const int ms = words[2].toInt(&ok);
        if (ok && ms >= 0)
            return ConsoleCommand{Verb::Pulse, *inputArg(1), ms};
    }
    if (words.size() == 1 && verb == u"status")
        return ConsoleCommand{Verb::Status};
    if (words.size() == 1 && verb == u"help")
        return ConsoleCommand{Verb::Help};
    if (words.size() == 1 && verb == u"quit")
        return ConsoleCommand{Verb::Quit};
    return std::nullopt;
}

QString consoleHelpText() {
    return QStringLiteral("toggle N | set N 0|1 | pulse N MS | status | help | quit   (N is 0..3)");
}

std::optional<QList<ScriptStep>> readScript(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot read script %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    qint64 at = 0;
    int lineNo = 0;
    QList<ScriptStep> steps;
    while (!file.atEnd()) {
        ++lineNo;
        const QString line = QString::fromUtf8(file.readLine()).section(u'#', 0, 0).simplified();
        if (line.isEmpty())
            continue;
        const QString where = QStringLiteral("%1:%2: ").arg(path).arg(lineNo);
        const QString waitText = line.section(u' ', 0, 0);
        const QString command = line.section(u' ', 1);
        bool ok = false;
        const qint64 wait = waitText.toLongLong(&ok, 10);
        if (!ok || wait < 0 || command.isEmpty()) {
            *error = where + QStringLiteral("expected \"MS COMMAND\", got '%1'").arg(line);
            return std::nullopt;
        }
        if (wait > kMaxWaitMs) {
            *error =
                where +
                QStringLiteral("a wait is at most %1 ms, not %2").arg(kMaxWaitMs).arg(waitText);
            return std::nullopt;
        }
        if (!parseConsoleCommand(command)) {
            *error =
                where + QStringLiteral("not a command: '%1' (toggle N | set N 0|1 | pulse N MS | "
                                       "status | help | quit)")
                            .arg(command);
            return std::nullopt;
        }
        at += wait; // each wait is bounded, so no file that fits in memory overflows this
        steps.append({at, command});
    }
    return steps;
}

ScriptRun::ScriptRun(QList<ScriptStep> steps, Runner run, QObject* parent)
    : QObject(parent), steps_(std::move(steps)), run_(std::move(run)) {
    clock_.start();
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &ScriptRun::next);
    timer_.start(0);
}

void ScriptRun::next() {
    const QPointer<ScriptRun> alive(this);
    const Runner run = run_; // a step may end this run, and the runner with it
    while (alive && at_ < steps_.size() && steps_[at_].atMs <= clock_.elapsed())
        run(steps_[at_++].command);
    if (!alive)
        return;
    if (at_ == steps_.size()) {
        deleteLater();
        return;
    }
    // Each wait is at most kMaxWaitMs, so what is left fits a timer.
    timer_.start(
        static_cast<int>(std::min<qint64>(steps_[at_].atMs - clock_.elapsed(), kMaxWaitMs)));
}

} // namespace brimal::sim
