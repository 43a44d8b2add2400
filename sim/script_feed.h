#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace brimal::sim {

// A script given as a FIFO or a pipe, read in the event loop as its writer
// writes it. Opening one never waits for a writer.
class ScriptFeed {
public:
    struct Events {
        std::function<void(const QByteArray& bytes)> received;
        std::function<void()> ended; // its writers are gone, or it cannot be read
    };

    // A feed for `path` when it is a FIFO or a pipe; null for anything else
    // (and always on Windows, which has neither in its file system).
    [[nodiscard]] static std::unique_ptr<ScriptFeed> open(const QString& path);
    virtual ~ScriptFeed() = default;

    // Starts reading, in the event loop; `ended` comes once.
    virtual void start(Events events) = 0;
    // While paused nothing is read: the writer waits.
    virtual void setPaused(bool paused) = 0;
};

} // namespace brimal::sim
