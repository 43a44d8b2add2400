#include "sim/console.h"

#include "sim/module_model.h"
#include "sim/options.h"
#include "sim/script_feed.h"

#include <QFile>
#include <QPointer>
#include <QStringList>

#include <cstdio>

namespace brimal::sim {

namespace {

// A script's lines are short: a longer one read from a stream is refused
// rather than gathered without end.
constexpr qsizetype kMaxScriptLineBytes = 64 * 1024;
// Steps read from a stream and not yet run; beyond them its writer waits.
constexpr std::size_t kMaxWaitingSteps = 1024;

// One line of a script, numbered `lineNo`: its wait and command, or none
// for a line without one (empty, or a comment). A bad line sets `error`.
std::optional<std::pair<qint64, QString>> scriptLine(const QByteArray& raw, const QString& path,
                                                     int lineNo, int modules, QString* error) {
    const QString line = QString::fromUtf8(raw).section(u'#', 0, 0).simplified();
    if (line.isEmpty())
        return std::nullopt;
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
            where + QStringLiteral("a wait is at most %1 ms, not %2").arg(kMaxWaitMs).arg(waitText);
        return std::nullopt;
    }
    if (!parseConsoleCommand(command, modules)) {
        *error = where + QStringLiteral("not a command: '%1' (toggle N | set N 0|1 | pulse N MS | "
                                        "status | help | quit)")
                             .arg(command);
        return std::nullopt;
    }
    return std::pair{wait, command};
}

} // namespace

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
        const QByteArray raw = text.mid(begin, end - begin);
        begin = end;
        error->clear();
        const auto step = scriptLine(raw, path, lineNo, modules, error);
        if (!error->isEmpty())
            return std::nullopt;
        if (!step)
            continue;
        at += step->first; // each wait is bounded, so no file that fits in memory overflows this
        steps.append({at, step->second});
    }
    return steps;
}

ScriptRun::ScriptRun(QList<ScriptStep> steps, Runner run, QObject* parent)
    : QObject(parent), steps_(steps.begin(), steps.end()), run_(std::move(run)) {
    clock_.start();
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &ScriptRun::next);
    timer_.start(0);
}

ScriptRun::ScriptRun(std::unique_ptr<ScriptFeed> feed, const QString& path, int modules, Runner run,
                     QObject* parent)
    : QObject(parent), run_(std::move(run)), feed_(std::move(feed)), path_(path),
      modules_(modules) {
    clock_.start();
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &ScriptRun::next);
    reading_ = true;
    feed_->start({[this](const QByteArray& bytes) { arrived(bytes); }, [this] { endFeed(); }});
}

ScriptRun::~ScriptRun() = default;

bool ScriptRun::start(const QString& path, int modules, Runner run, QObject* parent,
                      QString* error) {
    if (std::unique_ptr<ScriptFeed> feed = ScriptFeed::open(path)) {
        new ScriptRun(std::move(feed), path, modules, std::move(run), parent);
        return true;
    }
    auto steps = readScript(path, error, modules);
    if (!steps)
        return false;
    if (!steps->isEmpty())
        new ScriptRun(std::move(*steps), std::move(run), parent);
    return true;
}

void ScriptRun::arrived(const QByteArray& bytes) {
    partial_ += bytes;
    qsizetype begin = 0;
    for (qsizetype end; reading_ && (end = partial_.indexOf('\n', begin)) >= 0; begin = end + 1) {
        QString error;
        const auto step =
            scriptLine(partial_.mid(begin, end - begin), path_, ++lineNo_, modules_, &error);
        if (!error.isEmpty()) {
            std::fprintf(stderr, "brimal-sim: %s\n", error.toUtf8().constData());
            reading_ = false;
        } else if (step) {
            // Never before the line came, nor before the step before it.
            lastAtMs_ = std::max(lastAtMs_, clock_.elapsed()) + step->first;
            steps_.push_back({lastAtMs_, step->second});
        }
    }
    partial_.remove(0, begin);
    if (reading_ && partial_.size() > kMaxScriptLineBytes) {
        std::fprintf(stderr, "brimal-sim: %s:%d: a line is longer than %lld bytes\n",
                     path_.toUtf8().constData(), lineNo_ + 1,
                     static_cast<long long>(kMaxScriptLineBytes));
        reading_ = false;
    }
    if (!reading_)
        partial_.clear();
    // Nothing more is read while many steps wait, nor after the end.
    feed_->setPaused(!reading_ || steps_.size() >= kMaxWaitingSteps);
    if (!timer_.isActive())
        timer_.start(0);
}

void ScriptRun::endFeed() {
    // A last line without its line end is a line too.
    if (reading_ && !partial_.isEmpty())
        arrived(QByteArrayLiteral("\n"));
    reading_ = false;
    if (!timer_.isActive())
        timer_.start(0);
}

void ScriptRun::next() {
    const QPointer<ScriptRun> alive(this);
    const Runner run = run_; // a step may end this run, and the runner with it
    while (alive && !steps_.empty() && steps_.front().atMs <= clock_.elapsed()) {
        const QString command = steps_.front().command;
        steps_.pop_front();
        run(command);
    }
    if (!alive)
        return;
    // The stream is closed here, outside its own call.
    if (!reading_)
        feed_.reset();
    if (steps_.empty() && !feed_) {
        deleteLater();
        return;
    }
    if (feed_ && steps_.size() < kMaxWaitingSteps)
        feed_->setPaused(false);
    if (steps_.empty())
        return; // the next line starts the timer
    // Each wait is at most kMaxWaitMs, so what is left fits a timer.
    timer_.start(
        static_cast<int>(std::min<qint64>(steps_.front().atMs - clock_.elapsed(), kMaxWaitMs)));
}

} // namespace brimal::sim
