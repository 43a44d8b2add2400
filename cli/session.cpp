#include "cli/session.h"

#include "cli/input_setup_line.h"
#include "link/errors.h"
#include "link/local_clock.h"
#include "link/packet_json.h"
#include "protocol/reply.h"
#include "protocol/texts.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>

namespace brimal::cli {

namespace {
using Command = Options::Command;

QString reasonOf(QAbstractSocket::SocketError error, const QString& text) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("name not found");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("no route");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("timed out");
    default:
        return text.isEmpty() ? QStringLiteral("socket error") : text;
    }
}

} // namespace

Session::Session(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    socket_.setFailures(
        link::AsyncClientSocket::Failures::Silenced); // reported here, as exit statuses
    // Nobody reads the module's name here: the connection counts as up at once.
    socket_.setPeerNameLookup(
        [](const QHostAddress&, const std::function<void(const QString&)>& done) {
            done(QString());
        });
    connect(&socket_, &link::AsyncClientSocket::connected, this, &Session::onConnected);
    connect(&socket_, &link::AsyncClientSocket::disconnected, this, &Session::onDisconnected);
    connect(&socket_, &link::AsyncClientSocket::readable, this, &Session::onReadable);
    connect(&socket_, &link::AsyncClientSocket::error, this, &Session::onError);
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] { guarded([this] { onDeadline(); }); });
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, [this] { guarded([this] { connectNow(); }); });
}

QString Session::where() const {
    const QString host = options_.host.contains(u':') ? u'[' + options_.host + u']' : options_.host;
    return host + u':' + QString::number(options_.port);
}

void Session::start() {
    connectNow();
}

void Session::connectNow() {
    phase_ = Phase::Connecting;
    failure_.clear();
    reader_.reset();
    socket_.setHost(options_.host);
    socket_.setPort(options_.port);
    deadline_.start(options_.timeoutMs);
    socket_.setActive(true);
}

void Session::onConnected() {
    if (phase_ == Phase::Done)
        return;
    deadline_.stop();
    retry_.stop(); // an attempt given up on came through after all
    backoff_.reset();
    if (options_.command == Command::Watch) {
        phase_ = Phase::Watching;
        printEvent(QStringLiteral("connected"),
                   everConnected_ ? QStringLiteral("again") : QString());
        everConnected_ = true;
        return;
    }
    everConnected_ = true;
    phase_ = Phase::Waiting;
    socket_.send(
        QByteArrayView(options_.frame.data(), static_cast<qsizetype>(options_.frame.size())));
    if (options_.request)
        reader_.requestSent(*options_.request);
    printSent(QDateTime::currentDateTime(), options_.frame);
    if (phase_ == Phase::Waiting)
        deadline_.start(options_.timeoutMs);
}

void Session::onReadable() {
    QByteArray bytes(socket_.waitingBytes(), Qt::Uninitialized);
    bytes.resize(socket_.read(bytes.data(), bytes.size()));
    if (phase_ == Phase::Done)
        return;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    const QDateTime now = QDateTime::currentDateTime();
    reader_.feed(
        {data, static_cast<std::size_t>(bytes.size())},
        [&](protocol::Bytes packetBytes, const protocol::Packet& packet) {
            if (phase_ == Phase::Done)
                return;
            printPacket(now, packetBytes, packet);
            if (phase_ == Phase::Watching) {
                if (options_.count > 0 && ++packets_ >= options_.count)
                    finish(Exit::Answered);
            } else if (phase_ == Phase::Waiting) {
                if (options_.request && protocol::answers(*options_.request, packet))
                    finish(Exit::Answered);
                else if (std::holds_alternative<protocol::UnknownCommandReply>(packet))
                    finish(
                        Exit::UnknownCommand,
                        QStringLiteral("%1 answered 'unknown command' to %2")
                            .arg(where(), link::hexOf(protocol::Bytes(options_.frame).first(1))));
            }
        });
}

void Session::onError(link::AsyncClientSocket::ErrorEvent kind, QAbstractSocket::SocketError error,
                      const QString& text) {
    using Kind = link::AsyncClientSocket::ErrorEvent;
    if (phase_ != Phase::Connecting || (kind != Kind::Connect && kind != Kind::Lookup))
        return;
    failure_ = reasonOf(error, text);
    deadline_.stop();
    if (options_.command == Command::Watch && options_.reconnect) {
        retryLater(failure_);
        return;
    }
    cannotConnect(failure_);
}

void Session::retryLater(const QString& reason) {
    phase_ = Phase::Reconnecting;
    // Jitter keeps many watchers of one module from coming back in step.
    const int delay = backoff_.next();
    printEvent(QStringLiteral("reconnecting"),
               QStringLiteral("%1; next try in %2 ms").arg(reason).arg(delay));
    retry_.start(delay);
}

void Session::onDisconnected() {
    switch (phase_) {
    case Phase::Waiting:
        if (options_.command == Command::Reboot)
            finish(Exit::Answered); // the module went away to reboot, as it should
        else
            finish(Exit::ConnectionLost,
                   QStringLiteral("%1 closed the connection before answering").arg(where()));
        return;
    case Phase::Watching:
        printEvent(QStringLiteral("lost"), QStringLiteral("closed by the module"));
        if (options_.reconnect)
            retryLater(QStringLiteral("closed by the module"));
        else
            finish(Exit::ConnectionLost);
        return;
    default:
        return;
    }
}

void Session::onDeadline() {
    if (phase_ == Phase::Connecting) {
        const QString reason = QStringLiteral("timed out after %1 ms").arg(options_.timeoutMs);
        if (options_.command == Command::Watch && options_.reconnect) {
            retryLater(reason); // the attempt may still complete; then the next one starts none
            return;
        }
        cannotConnect(reason);
    } else if (phase_ == Phase::Waiting) {
        finish(Exit::NoReply,
               QStringLiteral("no reply to %1 from %2 within %3 ms")
                   .arg(link::hexOf(protocol::Bytes(options_.frame).first(1)), where())
                   .arg(options_.timeoutMs));
    }
}

void Session::cannotConnect(const QString& reason) {
    finish(Exit::CannotConnect, QStringLiteral("cannot connect to %1: %2").arg(where(), reason));
}

void Session::interrupt() {
    if (phase_ == Phase::Done)
        return;
    onReadable(); // what has arrived is printed first
    finish(Exit::Interrupted);
}

void Session::finish(Exit status, const QString& message) {
    if (phase_ == Phase::Done)
        return;
    phase_ = Phase::Done;
    exitCode_ = static_cast<int>(status);
    deadline_.stop();
    retry_.stop();
    if (!message.isEmpty()) {
        std::fprintf(stderr, "brimal-cli: %s\n", message.toUtf8().constData());
        std::fflush(stderr);
    }
    socket_.setActive(false); // closes in good order
    link::quitWhenConnectionsClosed();
    emit finished(exitCode_);
}

void Session::printPacket(const QDateTime& when, protocol::Bytes bytes,
                          const protocol::Packet& packet) {
    if (!options_.json) {
        QByteArray entry = QByteArray::fromStdString(
            protocol::logEntry(bytes, link::localTime(when), timeSeparator_));
        entry.replace("\r\n", "\n");
        // get-input says in words what it asked for, after the log's text.
        if (options_.command == Options::Command::GetInput && options_.request &&
            protocol::answers(*options_.request, packet))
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

void Session::printEvent(const QString& event, const QString& reason) {
    if (!options_.json) {
        std::fprintf(stderr, "brimal-cli: %s: %s%s\n", where().toUtf8().constData(),
                     event.toUtf8().constData(),
                     reason.isEmpty() ? "" : qPrintable(QStringLiteral(" (%1)").arg(reason)));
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
    writeOut(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

bool Session::writeOut(const QByteArray& line) {
    // Each line leaves at once, so that a pipe's reader sees it as it comes.
    writingOutput = 1;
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
            finish(Exit::OutputFailed, QStringLiteral("cannot write to standard output: %1")
                                           .arg(QString::fromLocal8Bit(std::strerror(error))));
    }
    return written;
}

} // namespace brimal::cli
