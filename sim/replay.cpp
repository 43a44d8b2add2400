#include "sim/replay.h"

#include "protocol/conversation.h"
#include "protocol/module.h"
#include "sim/connection.h"
#include "sim/regular_file.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>

namespace brimal::sim {

namespace {

std::optional<QByteArray> hexBytes(const QString& text) {
    static const QRegularExpression hex(QStringLiteral("^\\s*([0-9A-Fa-f]{2}\\s*)+$"));
    if (!hex.match(text).hasMatch())
        return std::nullopt;
    return QByteArray::fromHex(text.toLatin1());
}

protocol::Bytes asBytes(const QByteArray& a) {
    return {reinterpret_cast<const std::uint8_t*>(a.constData()),
            static_cast<std::size_t>(a.size())};
}

// A recorded request still waiting for its answer; none: a frame the module
// does not know, answered with 0F.
using Asked = std::optional<protocol::Request>;

bool answers(const Asked& asked, const protocol::Packet& packet) {
    if (std::holds_alternative<protocol::UnknownCommandReply>(packet))
        return true;
    return asked && protocol::answers(*asked, packet);
}

} // namespace

std::optional<Recording> readRecording(const QString& path, QString* error) {
    QFile file;
    if (QString why; !openRegularFile(file, path, &why)) {
        *error = QStringLiteral("%1: %2").arg(path, why);
        return std::nullopt;
    }
    Recording recording;
    std::optional<ReplaySession> session;
    QDateTime origin;
    QList<Asked> asked;
    const auto finishSession = [&] {
        if (session)
            recording.sessions << *session;
        session.reset();
        asked.clear();
    };
    int lineNo = 0;
    while (!file.atEnd()) {
        ++lineNo;
        QByteArray raw = file.readLine(kMaxRecordingLineBytes + 2); // Qt reads one byte less
        const auto bad = [&](const QString& why) {
            *error = QStringLiteral("%1:%2: %3").arg(path).arg(lineNo).arg(why);
            return std::nullopt;
        };
        if (raw.size() > kMaxRecordingLineBytes && !raw.endsWith('\n'))
            return bad(QStringLiteral("longer than %1 bytes, more than any packet's line")
                           .arg(kMaxRecordingLineBytes));
        raw = raw.trimmed();
        if (raw.isEmpty())
            continue;
        // mosquitto_sub -v puts the topic first.
        const qsizetype brace = raw.indexOf('{');
        if (brace < 0 || (brace > 0 && raw[brace - 1] != ' '))
            return bad(QStringLiteral("not a JSON object"));
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(raw.mid(brace), &parseError);
        if (!doc.isObject())
            return bad(QStringLiteral("not a JSON object"));
        const QJsonObject o = doc.object();
        const QDateTime when =
            QDateTime::fromString(o.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
        if (!when.isValid())
            return bad(QStringLiteral("no valid \"time\""));
        const QString event = o.value(QStringLiteral("event")).toString();
        const QString dir = o.value(QStringLiteral("dir")).toString();
        if (event.isEmpty() && dir != QStringLiteral("rec") && dir != QStringLiteral("send"))
            return bad(QStringLiteral("neither an \"event\" nor a \"dir\" of rec or send"));
        if (event == QStringLiteral("connected")) {
            finishSession();
            session.emplace();
            origin = when;
            continue;
        }
        if (!session) {
            if (!event.isEmpty())
                continue; // before any connection: nothing to play it to
            session.emplace();
            origin = when;
        }
        qint64 offset = std::max<qint64>(origin.msecsTo(when), 0);
        if (!session->steps.isEmpty())
            offset = std::max(offset, session->steps.back().offsetMs); // a clock that stepped back
        session->lengthMs = std::max(session->lengthMs, offset);
        if (event == QStringLiteral("lost")) {
            const bool reset = o.value(QStringLiteral("how")).toString() == QStringLiteral("reset");
            session->steps << ReplaySession::Step{
                offset, {}, reset ? ConnectionEnd::Reset : ConnectionEnd::Close};
            finishSession();
            continue;
        }
        if (!event.isEmpty())
            continue; // reconnecting and the like: nothing the module did
        const auto bytes = hexBytes(o.value(QStringLiteral("hex")).toString());
        if (!bytes)
            return bad(QStringLiteral("no valid \"hex\""));
        if (dir == QStringLiteral("send")) {
            const protocol::Frame frame(bytes->begin(), bytes->end());
            asked << protocol::parseRequest(frame);
            continue;
        }
        const protocol::Packet packet = protocol::decode(asBytes(*bytes));
        bool answer = false;
        for (qsizetype i = 0; i < asked.size() && !answer; ++i)
            if (answers(asked[i], packet)) {
                asked.removeAt(i);
                answer = true;
            }
        if (!answer)
            session->steps << ReplaySession::Step{offset, *bytes, ConnectionEnd::None};
    }
    finishSession();
    return recording;
}

void Replay::start(Connection* connection) {
    if (next_ >= recording_->sessions.size())
        return; // played to the end: a plain module from here on
    new ReplayPlayer(*this, next_, connection);
}

void Replay::sessionEnded(int index) {
    if (index != next_)
        return;
    ++next_;
    if (loop_ && next_ >= recording_->sessions.size())
        next_ = 0;
}

ReplayPlayer::ReplayPlayer(Replay& replay, int index, Connection* connection)
    : QObject(connection), replay_(replay), index_(index),
      session_(replay.recording_->sessions[index]), connection_(connection) {
    clock_.start();
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &ReplayPlayer::playDue);
    connection->setReportRoomHandler([this] {
        if (!timer_.isActive())
            playDue();
    });
    playDue();
}

void ReplayPlayer::playDue() {
    if (!connection_)
        return;
    // What is due now leaves in one write.
    connection_->holdOutput(true);
    const Stop stop = playSome();
    if (stop == Stop::Ended || !connection_)
        return;
    connection_->holdOutput(false);
    // Room again at once (the kernel took it all): the next batch after the
    // other clients' turn. Otherwise the connection says when.
    if (stop == Stop::Full && connection_->hasRoomForReports())
        timer_.start(0);
}

ReplayPlayer::Stop ReplayPlayer::playSome() {
    const double speed = replay_.speed_;
    const auto due = [&](const ReplaySession::Step& s) {
        return base_ + static_cast<qint64>(std::llround(static_cast<double>(s.offsetMs) / speed));
    };
    while (connection_->isOpen()) {
        if (at_ >= session_.steps.size()) {
            if (!replay_.loop_ || session_.steps.isEmpty())
                return Stop::Waiting;
            // The next round starts where the recording ended, at least a
            // millisecond on.
            base_ += std::max<qint64>(1, static_cast<qint64>(std::llround(
                                             static_cast<double>(session_.lengthMs) / speed)));
            at_ = 0;
        }
        const ReplaySession::Step& step = session_.steps[at_];
        const qint64 wait = due(step) - clock_.elapsed();
        if (wait > 0) {
            timer_.start(static_cast<int>(std::min<qint64>(wait, 24LL * 3600 * 1000)));
            return Stop::Waiting;
        }
        if (!connection_->hasRoomForReports())
            return Stop::Full;
        ++at_;
        if (step.end != ConnectionEnd::None) {
            replay_.sessionEnded(index_);
            connection_->holdOutput(false);
            connection_->endNow(step.end);
            return Stop::Ended;
        }
        connection_->report(step.bytes);
    }
    return Stop::Waiting;
}

} // namespace brimal::sim
