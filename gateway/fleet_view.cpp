// The fleet's other shards as the status page lists them: from their
// retained info and status on the broker.
#include "gateway/gateway.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace brimal::gateway {

QString Gateway::fleetFilter(const QString& topic) const {
    return QStringLiteral("%1/gateway/+/%2").arg(config_.broker.prefix, topic);
}

void Gateway::subscribeFleet() {
    if (!shard_)
        return;
    mqtt_->subscribe(fleetFilter(QStringLiteral("info")));
    mqtt_->subscribe(fleetFilter(QStringLiteral("status")));
    if (!takeover_)
        return;
    // Before this shard's own "online": what they hold has come back by the
    // time that has.
    mqtt_->subscribe(fleetFilter(QStringLiteral("modules")));
    mqtt_->subscribe(topics_.seqRecords());
    if (allowCommands_)
        mqtt_->subscribe(topics_.commandRecords());
}

bool Gateway::noteFleet(const QString& topic, const QByteArray& payload, bool retained) {
    if (!shard_)
        return false;
    // PREFIX/gateway/CLIENT_ID-K/info or …/status of the same client id.
    const QString base =
        QStringLiteral("%1/gateway/%2-").arg(config_.broker.prefix, config_.broker.clientId);
    if (!topic.startsWith(base))
        return false;
    const qsizetype slash = topic.indexOf(u'/', base.size());
    if (slash < 0)
        return false;
    const QStringView number = QStringView(topic).mid(base.size(), slash - base.size());
    const QStringView what = QStringView(topic).mid(slash + 1);
    bool ok = false;
    const int index = number.toInt(&ok);
    if (takeover_ && ok && index >= 1 && index <= shard_->count &&
        QString::number(index) == number && what == u"status") {
        if (index == shard_->index)
            noteOwnStatus(payload, retained);
        else
            noteLive(index, payload == "online");
    }
    if (takeover_ && ok && index >= 1 && index <= shard_->count &&
        QString::number(index) == number && index != shard_->index && what == u"modules") {
        noteShardList(index, payload);
        return true;
    }
    if (!ok || index < 1 || index > shard_->count || QString::number(index) != number ||
        index == shard_->index || (what != u"info" && what != u"status"))
        return ok;
    if (payload.isEmpty()) {
        fleet_.erase(index); // emptied: that shard is no more
        stateChanged();
        return true;
    }
    ShardMetrics& shard = fleet_[index];
    shard.index = index;
    if (what == u"status") {
        shard.up = payload == "online";
    } else {
        const QJsonObject info = QJsonDocument::fromJson(payload).object();
        if (info.value(QStringLiteral("of")).toInt() != shard_->count) {
            fleet_.erase(index); // a shard of another split
            stateChanged();
            return true;
        }
        shard.modules = info.value(QStringLiteral("modules")).toInt();
        shard.online = info.value(QStringLiteral("online")).toInt();
        shard.http = info.value(QStringLiteral("http")).toString().left(300);
    }
    stateChanged();
    return true;
}

} // namespace brimal::gateway
