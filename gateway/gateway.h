#pragma once

#include "gateway/config.h"
#include "gateway/module_watch.h"
#include "gateway/mqtt_client.h"
#include "gateway/topics.h"

#include <QObject>
#include <QTimer>

#include <deque>
#include <memory>
#include <vector>

namespace brimal::gateway {

// Watches every configured module and publishes what it knows of them on the
// broker, under PREFIX/MODULE/…: status, info, input/N (retained, the latest
// value always), event (each packet, not retained) and dropped (events that
// could not be sent), plus its own PREFIX/gateway/CLIENT_ID/status with a
// last will of "offline".
//
// Retained values are never queued: each module holds which of them changed
// since they were last sent, and they go out as the broker acknowledges
// earlier ones, so a flooding module or a slow broker costs no memory, and the
// last value of each always arrives. After the broker comes back every
// retained value is sent again. Events wait for nobody: one that finds the
// window full, or no broker, is counted as dropped.
class Gateway : public QObject {
    Q_OBJECT
public:
    // Publishes at most this many events at once, leaving the rest of the
    // window to the retained values.
    static constexpr int kEventWindow = MqttClient::kWindow * 3 / 4;
    static constexpr int kStopBoundMs = 5000;
    static constexpr int kLastWordBoundMs = 1000;

    Gateway(Config config, std::optional<QByteArray> password, bool allowCommands,
            QObject* parent = nullptr);
    ~Gateway() override;

    // False with one line when the broker settings cannot be used.
    bool start(QString* error);
    // Publishes every module and the gateway offline, then closes everything
    // in good order; `finished` follows.
    void stop();

    [[nodiscard]] const ModuleWatch& module(int index) const { return *slots_.at(index).watch; }

signals:
    void finished();

private:
    enum Item : unsigned {
        Status = 1u << 0,
        Info = 1u << 1,
        Inputs = ((1u << protocol::kInputCount) - 1) << 2, // one bit for each input
        Dropped = 1u << (2 + protocol::kInputCount),
    };
    struct Slot {
        ModuleWatch* watch = nullptr;
        QString topic; // PREFIX/MODULE
        unsigned dirty = 0;
        bool queued = false;
        quint64 dropped = 0;
    };

    void onBrokerConnected();
    void markDirty(int index, unsigned items);
    // Sends changed retained values while the window has room.
    void flush();
    // Sends what `items` names of one module; false when the window filled first.
    bool publishItems(Slot& slot);
    void publishEvent(int index, const QDateTime& when, protocol::Bytes bytes,
                      const protocol::Packet& packet);
    void onMessage(const QString& topic, const QByteArray& payload, bool retained);
    void publishResult(const QString& topic, const QString& error);
    [[nodiscard]] static unsigned inputBit(int n) { return 1u << (2 + n); }
    void finishStopping();
    void log(const QString& line) const;

    Config config_;
    bool allowCommands_ = false;
    Topics topics_;
    MqttClient mqtt_;
    QString gatewayTopic_;
    std::vector<Slot> slots_;
    CommandTopicParser commands_;
    std::deque<int> dirtyQueue_;
    bool stopping_ = false;
    bool batching_ = false; // marking many modules: flush once at the end
    bool gatewayOfflineSent_ = false;
    QTimer stopBound_;
};

} // namespace brimal::gateway
