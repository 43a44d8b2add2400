#include "cli/session.h"

#include "cli/input_setup_line.h"
#include "link/errors.h"
#include "link/local_clock.h"
#include "link/packet_json.h"
#include "protocol/text/reply.h"
#include "protocol/text/texts.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace brimal::cli {

namespace {
using Command = Options::Command;

link::ModuleSession::Settings sessionSettings(const Options& o) {
    link::ModuleSession::Settings s;
    s.connectTimeoutMs = o.timeoutMs;
    s.replyTimeoutMs = o.timeoutMs;
    s.reconnect = o.command == Command::Watch && o.reconnect;
    return s;
}
} // namespace

Session::Session(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), session_(sessionSettings(options_)) {
    connect(&session_, &link::ModuleSession::connected, this,
            [this] { guarded([this] { onConnected(); }); });
    connect(&session_, &link::ModuleSession::packetReceived, this,
            [this](const link::ReceivedPacket& p) { guarded([this, &p] { onPacket(p); }); });
    connect(&session_, &link::ModuleSession::ended, this,
            [this](const link::SessionEnd& end) { guarded([this, &end] { onEnded(end); }); });
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] { guarded([this] { onDeadline(); }); });
}

QString Session::where() const {
    const QString host = options_.host.contains(u':') ? u'[' + options_.host + u']' : options_.host;
    return host + u':' + QString::number(options_.port);
}

QString Session::codeSent() const {
    return link::hexOf(protocol::Bytes(options_.frame).first(1));
}

void Session::start() {
    session_.setEndpoint(options_.host, options_.port);
    session_.start();
}

void Session::onConnected() {
    if (finished_)
        return;
    if (options_.command == Command::Watch) {
        printEvent(QStringLiteral("connected"),
                   everConnected_ ? QStringLiteral("again") : QString());
        everConnected_ = true;
        return;
    }
    everConnected_ = true;
    sent_ = true;
    // A request the module answers is matched by the session; any other
    // frame waits here for the close or the 0F that answers it.
    tracked_ = options_.request && protocol::expectedReply(*options_.request) &&
               protocol::encode(*options_.request) == options_.frame;
    if (tracked_)
        session_.send(*options_.request, [this](const link::RequestResult& r) {
            guarded([this, r] { onAnswer(r); });
        });
    else
        session_.sendFrame(options_.frame, options_.request);
    printSent(QDateTime::currentDateTime(), options_.frame);
    if (!tracked_ && !finished_)
        deadline_.start(options_.timeoutMs);
}

void Session::onPacket(const link::ReceivedPacket& received) {
    if (finished_)
        return;
    printPacket(received);
    if (options_.command == Command::Watch) {
        if (options_.count > 0 && ++packets_ >= options_.count)
            finish(Exit::Answered);
    } else if (sent_ && !tracked_ &&
               std::holds_alternative<protocol::UnknownCommandReply>(received.packet)) {
        finish(Exit::UnknownCommand,
               QCoreApplication::translate("Cli", "%1 answered 'unknown command' to %2")
                   .arg(where(), codeSent()));
    }
}

void Session::onAnswer(const link::RequestResult& result) {
    using Outcome = link::RequestResult::Outcome;
    switch (result.outcome) {
    case Outcome::Answered:
    case Outcome::Sent:
        finish(Exit::Answered);
        return;
    case Outcome::Refused:
        finish(Exit::UnknownCommand,
               QCoreApplication::translate("Cli", "%1 answered 'unknown command' to %2")
                   .arg(where(), codeSent()));
        return;
    case Outcome::NotConnected:
    case Outcome::ConnectionEnded:
        break;
    }
    if (result.end && result.end->reason == link::EndReason::NoReply)
        finish(Exit::NoReply,
               QCoreApplication::translate("Cli", "no reply to %1 from %2 within %3 ms")
                   .arg(codeSent(), where())
                   .arg(options_.timeoutMs));
    else
        finish(Exit::ConnectionLost,
               QCoreApplication::translate("Cli", "%1 closed the connection before answering")
                   .arg(where()));
}

void Session::onEnded(const link::SessionEnd& end) {
    if (finished_ || end.reason == link::EndReason::Stopped)
        return;
    const QString reason = link::endText(end);
    if (end.wasConnected && options_.command != Command::Watch) {
        if (options_.command == Command::Reboot)
            finish(Exit::Answered); // the module went away to reboot, as it should
        else
            finish(Exit::ConnectionLost,
                   QCoreApplication::translate("Cli", "%1 closed the connection before answering")
                       .arg(where()));
        return;
    }
    if (end.wasConnected)
        printEvent(QStringLiteral("lost"), reason,
                   end.reset ? QStringLiteral("reset") : QStringLiteral("close"));
    if (end.retryInMs) {
        // Jitter keeps many watchers of one module from coming back in step.
        printEvent(QStringLiteral("reconnecting"),
                   QCoreApplication::translate("Cli", "%1; next try in %2 ms")
                       .arg(reason)
                       .arg(*end.retryInMs));
        return;
    }
    if (end.wasConnected)
        finish(Exit::ConnectionLost);
    else
        cannotConnect(reason);
}

void Session::onDeadline() {
    finish(Exit::NoReply, QCoreApplication::translate("Cli", "no reply to %1 from %2 within %3 ms")
                              .arg(codeSent(), where())
                              .arg(options_.timeoutMs));
}

void Session::cannotConnect(const QString& reason) {
    finish(Exit::CannotConnect,
           QCoreApplication::translate("Cli", "cannot connect to %1: %2").arg(where(), reason));
}

void Session::interrupt() {
    if (finished_)
        return;
    session_.readWaiting(); // what has arrived is printed first
    finish(Exit::Interrupted);
}

void Session::finish(Exit status, const QString& message) {
    if (finished_)
        return;
    finished_ = true;
    exitCode_ = static_cast<int>(status);
    deadline_.stop();
    if (!message.isEmpty()) {
        std::fprintf(stderr, "brimal-cli: %s\n", message.toUtf8().constData());
        std::fflush(stderr);
    }
    session_.stop(); // closes in good order
    link::quitWhenConnectionsClosed();
    emit finished(exitCode_);
}

void Session::printPacket(const link::ReceivedPacket& received) {
    const QDateTime& when = received.when;
    const protocol::Bytes bytes = received.bytes;
    const protocol::Packet& packet = received.packet;
    if (!options_.json) {
        QByteArray entry = QByteArray::fromStdString(
            protocol::logEntry(bytes, link::localTime(when), timeSeparator_));
        entry.replace("\r\n", "\n");
        // get-input says in words what it asked for, after the log's text.
        if (options_.command == Options::Command::GetInput && received.answersRequest &&
            std::holds_alternative<protocol::InputOptions>(packet))
            entry += inputSetupLine(packet).toUtf8() + '\n';
        writeOut(entry);
        return;
    }
    const QJsonObject line = link::packetJson(when, options_.host, options_.port, bytes, packet);
    writeOut(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

void Session::printSent(const QDateTime& when, const protocol::Frame& bytes) {
    if (!options_.json) {
        const std::string status = protocol::sendStatusText(protocol::hexText(bytes),
                                                            link::localTime(when), timeSeparator_);
        writeOut(QByteArray::fromStdString(status) + '\n');
        return;
    }
    const QJsonObject line{
        {QStringLiteral("time"), link::isoTime(when)},
        {QStringLiteral("host"), options_.host},
        {QStringLiteral("port"), options_.port},
        {QStringLiteral("dir"), QStringLiteral("send")},
        {QStringLiteral("hex"), link::hexOf(bytes)},
        {QStringLiteral("code"), bytes.front()},
    };
    writeOut(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

void Session::printEvent(const QString& event, const QString& reason, const QString& how) {
    if (!options_.json) {
        std::fprintf(stderr, "brimal-cli: %s: %s%s\n", where().toUtf8().constData(),
                     event.toUtf8().constData(),
                     reason.isEmpty() ? ""
                                      : QStringLiteral(" (%1)").arg(reason).toUtf8().constData());
        std::fflush(stderr);
        return;
    }
    QJsonObject line{
        {QStringLiteral("time"), link::isoTime(QDateTime::currentDateTime())},
        {QStringLiteral("host"), options_.host},
        {QStringLiteral("port"), options_.port},
        {QStringLiteral("event"), event},
    };
    if (!reason.isEmpty())
        line.insert(QStringLiteral("reason"), reason);
    if (!how.isEmpty())
        line.insert(QStringLiteral("how"), how); // a replay plays it back the same way
    writeOut(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

bool Session::writeOut(const QByteArray& line) {
    // Each line leaves at once, so that a pipe's reader sees it as it comes.
    writingOutput = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // A signal that came before the mark above is not lost behind a write
    // that may never return (a reader that stopped reading).
    if (interruptPending)
        _exit(static_cast<int>(Exit::Interrupted));
    const bool written = std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()),
                                     stdout) == static_cast<size_t>(line.size()) &&
                         std::fflush(stdout) == 0;
    const int error = errno;
    writingOutput = 0;
    if (!written) {
        std::clearerr(stdout);
        if (error == EPIPE)
            finish(Exit::Answered); // the reader went away: nothing left to do
        else
            finish(Exit::OutputFailed,
                   QCoreApplication::translate("Cli", "cannot write to standard output: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(error))));
    }
    return written;
}

} // namespace brimal::cli
