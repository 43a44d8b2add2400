#pragma once

// The simulator's console and script language: `toggle N`, `set N 0|1`,
// `pulse N MS` (MS at most kMaxWaitMs), `status`, `help`, `quit`, and script files of "MS COMMAND"
// lines. With several modules an input is named `K:N` (module K, counted
// from 1); a plain N is module 1's. Parsing only; the simulator runs what
// comes out.

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace brimal::sim {

// A console or script command, checked but not yet run.
struct ConsoleCommand {
    enum class Verb { Toggle, Set, Pulse, Status, Help, Quit } verb;
    int input = 0;
    int value = 0;  // the state for set, the time for pulse
    int module = 1; // 1..modules
};

// The command on `line` for a simulator of `modules` modules; none for an
// empty line or one not understood (a module that is not there included).
[[nodiscard]] std::optional<ConsoleCommand> parseConsoleCommand(const QString& line,
                                                                int modules = 1);
// What a line that is not a command gets.
[[nodiscard]] QString notUnderstoodText(const QString& line);
// The one line `help` prints.
[[nodiscard]] QString consoleHelpText(int modules = 1);

// One line of a script: its command, due `atMs` after the script was loaded.
struct ScriptStep {
    qint64 atMs = 0;
    QString command;
};

// Reads and checks every line of a script file for `modules` modules; none,
// with the reason (file and line), when the file cannot be read or a line is bad.
[[nodiscard]] std::optional<QList<ScriptStep>> readScript(const QString& path, QString* error,
                                                          int modules = 1);
// The same for a script's text; `path` names it in the reason.
[[nodiscard]] std::optional<QList<ScriptStep>>
parseScript(const QByteArray& text, const QString& path, QString* error, int modules = 1);

class ScriptFeed;

// The steps of one script, each at its own time from the start; one timer.
// Deletes itself after the last step.
class ScriptRun : public QObject {
public:
    using Runner = std::function<void(const QString& command)>;

    ScriptRun(QList<ScriptStep> steps, Runner run, QObject* parent);
    ~ScriptRun() override;

    // Runs the script at `path` through `run`. A regular file is read and
    // checked whole first: false with the reason when a line is bad. A FIFO
    // or a pipe is read as its writer writes it, without waiting for one:
    // each line runs its wait after the line before and never before it
    // came, and the script ends at the stream's end; a bad line ends it
    // there, with its reason on standard error.
    static bool start(const QString& path, int modules, Runner run, QObject* parent,
                      QString* error);

private:
    ScriptRun(std::unique_ptr<ScriptFeed> feed, const QString& path, int modules, Runner run,
              QObject* parent);
    void arrived(const QByteArray& bytes);
    void endFeed();
    void next();

    std::deque<ScriptStep> steps_;
    Runner run_;
    QElapsedTimer clock_;
    QTimer timer_;
    // A script read as it is written: where the lines come from, and how far they got.
    std::unique_ptr<ScriptFeed> feed_;
    bool reading_ = false; // until its end, or a bad line
    QString path_;
    int modules_ = 1;
    int lineNo_ = 0;
    qint64 lastAtMs_ = 0;
    QByteArray partial_; // a line not yet ended
};

} // namespace brimal::sim
