#include "sim/console.h"

#include "sim/module_model.h"
#include "sim/options.h"

#include <QFile>
#include <QPointer>
#include <QStringList>

namespace brimal::sim {

std::optional<ConsoleCommand> parseConsoleCommand(const QString& line, int modules) {
    using Verb = ConsoleCommand::Verb;
    const QStringList words = line.simplified().split(u' ', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return std::nullopt;
    const QString& verb = words[0];
    // "N", or "K:N" for input N of module K.
    struct Input {
        int module;
        int n;
    };
    const auto inputArg = [&](int i) -> std::optional<Input> {
        const QString word = words.value(i);
        const qsizetype colon = word.indexOf(u':');
        bool ok = colon != 0;
        const int k = colon < 0 ? 1 : word.left(colon).toInt(&ok);
        bool nOk = false;
        const int n = word.mid(colon + 1).toInt(&nOk);
        if (!ok || !nOk || k < 1 || k > modules || n < 0 || n >= protocol::kInputCount)
            return std::nullopt;
        return Input{k, n};
    };
    const auto input = inputArg(1);
    const auto command = [&](Verb v, int value = 0) {
        return ConsoleCommand{v, input->n, value, input->module};
    };
    if (verb == u"toggle" && words.size() == 2 && input)
        return command(Verb::Toggle);
    if (verb == u"set" && words.size() == 3 && input && (words[2] == u"0" || words[2] == u"1"))
        return command(Verb::Set, words[2] == u"1");
    if (verb == u"pulse" && words.size() == 3 && input) {
        bool ok = false;
        const int ms = words[2].toInt(&ok);
        if (ok && ms >= 0 && ms <= kMaxWaitMs)
            return command(Verb::Pulse, ms);
    }
    if (words.size() == 1 && verb == u"status")
        return ConsoleCommand{Verb::Status};
    if (words.size() == 1 && verb == u"help")
        return ConsoleCommand{Verb::Help};
    if (words.size() == 1 && verb == u"quit")
        return ConsoleCommand{Verb::Quit};
    return std::nullopt;
}

QString notUnderstoodText(const QString& line) {
    return QStringLiteral("not understood: '%1' (try help)").arg(line.simplified());
}

QString consoleHelpText(int modules) {
    const QString commands =
        QStringLiteral("toggle N | set N 0|1 | pulse N MS | status | help | quit");
    if (modules == 1)
        return commands + QStringLiteral("   (N is 0..3)");
    return commands +
           QStringLiteral("   (N is 0..3 for module 1, or K:N for module K of 1..%1)").arg(modules);
}

std::optional<QList<ScriptStep>> readScript(const QString& path, QString* error, int modules) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot read script %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    return parseScript(file.readAll(), path, error, modules);
}

std::optional<QList<ScriptStep>> parseScript(const QByteArray& text, const QString& path,
                                             QString* error, int modules) {
    qint64 at = 0;
    int lineNo = 0;
    QList<ScriptStep> steps;
    for (qsizetype begin = 0; begin < text.size();) {
        ++lineNo;
        qsizetype end = text.indexOf('\n', begin);
        end = end < 0 ? text.size() : end + 1;
        const QString line =
            QString::fromUtf8(text.mid(begin, end - begin)).section(u'#', 0, 0).simplified();
        begin = end;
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
        if (!parseConsoleCommand(command, modules)) {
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
