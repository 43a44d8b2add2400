#include "sim/script_feed.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimal::sim {

namespace {

class PipeFeed final : public ScriptFeed {
public:
    explicit PipeFeed(int fd) : fd_(fd), notifier_(fd, QSocketNotifier::Read) {
        notifier_.setEnabled(false);
    }
    ~PipeFeed() override { ::close(fd_); }
    PipeFeed(const PipeFeed&) = delete;
    PipeFeed& operator=(const PipeFeed&) = delete;

    void start(Events events) override {
        events_ = std::move(events);
        QObject::connect(&notifier_, &QSocketNotifier::activated, &notifier_, [this] { read(); });
        notifier_.setEnabled(true);
    }
    void setPaused(bool paused) override {
        if (!ended_)
            notifier_.setEnabled(!paused);
    }

private:
    void read() {
        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            // A FIFO opened without waiting reads no end before its first
            // writer; the notifier wakes only once one has written or gone.
            ended_ = true;
            notifier_.setEnabled(false);
            events_.ended(); // may delete this
            return;
        }
        events_.received(QByteArray(buffer, n));
    }

    int fd_;
    QSocketNotifier notifier_;
    Events events_;
    bool ended_ = false;
};

} // namespace

std::unique_ptr<ScriptFeed> ScriptFeed::open(const QString& path) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PipeFeed>(fd);
}

} // namespace brimal::sim
