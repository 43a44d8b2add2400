#pragma once

#include "sim/options.h"
#include "sim/simulator.h"

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace brimal::sim {

// The modules of one brimal-sim process (--modules): each a Simulator of its
// own, with its own inputs, clients and port, and every behaviour and fault
// option. The console and a script reach input N of module K as "K:N"; with
// one module everything reads and prints as for a lone Simulator.
class SimulatorGroup : public QObject {
    Q_OBJECT
public:
    explicit SimulatorGroup(const Options& options, QObject* parent = nullptr);
    ~SimulatorGroup() override;

    [[nodiscard]] int size() const { return static_cast<int>(modules_.size()); }
    // Module `k`, counted from 1.
    [[nodiscard]] Simulator& module(int k) { return *modules_[static_cast<size_t>(k - 1)]; }
    [[nodiscard]] const Simulator& module(int k) const {
        return *modules_[static_cast<size_t>(k - 1)];
    }

    // Starts every module in turn; on the first that cannot listen, false
    // with the reason and the port (and address) it wanted.
    bool start(QString* error, quint16* failedPort, QHostAddress* failedAddress = nullptr);

    // Traffic lines; with several modules each starts with "[K] ".
    void setTrafficSink(const std::function<void(const QString&)>& sink);

    // One console or script command; returns what to print. `quit` is set by "quit".
    QString runCommand(const QString& line, bool* quit = nullptr);
    // Checks every line of a script file and schedules them; false with the
    // reason (file and line) on a bad file, and then nothing is scheduled.
    // A FIFO or a pipe runs its lines as they come (ScriptRun::start).
    bool loadScript(const QString& path, QString* error);
    // Reads the recordings of --replay: one for every module, or one each;
    // each file once, shared by the modules that play it.
    bool loadReplays(const QStringList& paths, QString* error);

signals:
    void quitRequested();
    // Module `module` could not listen again after a reboot; it is deaf.
    void listenFailed(int module, const QString& error);

private:
    [[nodiscard]] QString statusText() const;

    ModuleTimers timers_; // before the modules: they use it to the end
    std::vector<std::unique_ptr<Simulator>> modules_;
    TrafficWatch watch_; // the script's own lines
};

} // namespace brimal::sim
