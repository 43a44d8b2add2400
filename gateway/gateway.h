#pragma once

#include "gateway/config.h"
#include "gateway/module_watch.h"
#include "gateway/mqtt_client.h"
#include "gateway/topics.h"

#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <deque>
#include <memory>
#include <vector>

namespace brimal::gateway {

// Watches every configured module and publishes what it knows of them on the
// broker, under PREFIX/MODULE/…: status, info, input/N and input/N/config
// (retained, the latest value always), event (each packet, not retained) and
// dropped (events that could not be sent, retained, only when there were
// any), plus its own PREFIX/gateway/CLIENT_ID/status with a last will of
// "offline" and PREFIX/gateway/CLIENT_ID/modules, the names it serves.
//
// Modules are connected once the first broker session is up, so nothing they
// say at start has nowhere to go. Retained values are never queued: each
// module holds which of them changed since they were last sent, and they go
// out as the broker acknowledges earlier ones, so a flooding module or a slow
// broker costs no memory, and the last value of each always arrives. After the
// broker comes back every retained value is sent again. Events wait for
// nobody: one that finds the window full, or no broker, is counted as dropped.
//
// `reload` applies a changed configuration: modules added start, removed ones
// stop and their retained topics are emptied, moved ones reconnect, and the
// rest are left alone. Names that an earlier run served and that are no
// longer configured are emptied too (from the retained list of names).
class Gateway : public QObject {
    Q_OBJECT
public:
    // Publishes at most this many events at once, leaving the rest of the
    // window to the retained values.
    static constexpr int kEventWindow = MqttClient::kWindow * 3 / 4;
    static constexpr int kStopBoundMs = 5000;
    static constexpr int kLastWordBoundMs = 1000;
    // The gateway's own info changes at most this often.
    static constexpr int kInfoIntervalMs = 1000;

    Gateway(Config config, std::optional<QByteArray> password, bool allowCommands,
            QObject* parent = nullptr);
    ~Gateway() override;

    // False with one line when the broker settings cannot be used.
    bool start(QString* error);
    // Publishes every module and the gateway offline, then closes everything
    // in good order; `finished` follows.
    void stop();
    // Applies `config`; the broker section cannot change while running (one
    // line says so, and the rest is applied).
    void reload(const Config& config);

signals:
    void finished();

private:
    enum Item : unsigned {
        Status = 1u << 0,
        Info = 1u << 1,
        Dropped = 1u << 2,
        Inputs = ((1u << protocol::kInputCount) - 1) << 3, // a bit for each input
        InputConfigs = Inputs << protocol::kInputCount,    // and for each one's options
    };
    struct Slot {
        ModuleWatch* watch = nullptr; // none: a free slot
        QString topic;                // PREFIX/MODULE
        unsigned dirty = 0;
        bool queued = false;
        quint64 dropped = 0;
    };

    [[nodiscard]] static unsigned inputBit(int n) { return 1u << (3 + n); }
    [[nodiscard]] static unsigned inputConfigBit(int n) {
        return 1u << (3 + protocol::kInputCount + n);
    }

    [[nodiscard]] ModuleWatch::Timing timing() const;
    void onBrokerConnected();
    // A slot for `module`, its watch made and wired (started when modules are).
    void addModule(const ModuleConfig& module);
    // Stops the module in `index` for good and empties its retained topics.
    void removeModule(int index);
    void rebuildCommands();
    void publishModuleList();
    // The gateway's own info now if it changed and may go, else at its next turn.
    void gatewayInfoChanged();
    void publishGatewayInfo();
    void markDirty(int index, unsigned items);
    // Sends changed retained values while the window has room.
    void flush();
    // Sends what `items` names of one module; false when the window filled first.
    bool publishItems(Slot& slot);
    void publishEvent(int index, const QDateTime& when, protocol::Bytes bytes,
                      const protocol::Packet& packet);
    void onMessage(const QString& topic, const QByteArray& payload, bool retained);
    // Empties the retained topics of names an earlier run served.
    void clearGhosts(const QByteArray& previousList);
    void publishResult(const QString& topic, const QJsonObject& result);
    void finishStopping();
    void log(const QString& line) const;

    Config config_;
    bool allowCommands_ = false;
    Topics topics_;
    MqttClient mqtt_;
    QString gatewayTopic_;
    std::vector<Slot> slots_;
    std::vector<int> freeSlots_;
    CommandTopicParser commands_;
    std::deque<int> dirtyQueue_;
    std::deque<QString> toClear_; // retained topics to empty, as the window has room
    QList<int> subscribedDepths_;
    bool modulesStarted_ = false;
    bool stopping_ = false;
    bool batching_ = false; // marking many modules: flush once at the end
    bool gatewayOfflineSent_ = false;
    QTimer stopBound_;
    QTimer infoTimer_; // runs while a change of the gateway's info must wait
    bool infoChanged_ = false;
    QString started_;
};

} // namespace brimal::gateway
