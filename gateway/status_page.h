#pragma once

#include "gateway/metrics.h"
#include "gateway/metrics_server.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>
#include <vector>

namespace brimal::gateway {

// The status page on the HTTP endpoint, read-only:
//   GET /             the page (with /status.js and /status.css, built into
//                     the program: nothing comes from elsewhere)
//   GET /api/modules  {"gateway": {…}, "modules": [{…}, …]}, modules by name
//   GET /events       server-sent events: "gateway" and "module" (a row's
//                     JSON as in /api/modules) as they change, "reset" when
//                     the set of modules changed (every row follows again)
// A new event stream gets every row first. What a stream still owes is held
// as marks, never queued: the rows are the page's own, once for every
// client, each with the number of the change that last touched it, and a
// client is a place in them and the number it has seen up to. So a client
// that reads slowly costs one event's bytes, however much changes; one that
// takes nothing for the write timeout is dropped by the server.
class StatusPage : public QObject {
    Q_OBJECT
public:
    // Changes are gathered this long, then sent at once; at least four times
    // as long as reading them took the last time (a large fleet under many
    // changes), and never longer than kGatherMaxMs.
    static constexpr int kGatherMs = 200;
    static constexpr int kGatherMaxMs = 800;
    // Round trips, counters and the gateway's line are looked at again this often.
    static constexpr int kRefreshMs = 5000;
    // A comment goes to every stream this often, so that a client that went
    // away is noticed.
    static constexpr int kPingMs = 15000;
    // A browser that lost the stream asks again after this long.
    static constexpr int kRetryMs = 2000;

    using Source = std::function<GatewayMetrics()>;

    explicit StatusPage(Source source, QObject* parent = nullptr);
    ~StatusPage() override;

    // How the page tells the server that streams have news.
    void setWake(std::function<void()> wake) { wake_ = std::move(wake); }
    // Something may have changed: open pages hear of it within kGatherMs.
    void changed();
    // Whether `path` is one of the page's.
    [[nodiscard]] static bool serves(const QByteArray& path);
    // The answer to GET `path`; NotFound for a path of no page's.
    [[nodiscard]] HttpAnswer answer(const QByteArray& path);

    // One module's row and the gateway's line, as the JSON sends them.
    [[nodiscard]] static QByteArray rowJson(const ModuleMetrics& module);
    [[nodiscard]] static QByteArray gatewayJson(const GatewayMetrics& gateway);

private:
    class Client;
    struct Row {
        QString name;
        QByteArray json;
        quint64 seq = 0; // of the change that last touched it
    };
    // Reads the source and marks what changed.
    void refresh();

    Source source_;
    std::function<void()> wake_;
    std::vector<Row> rows_; // by name
    QByteArray gateway_;
    quint64 gatewaySeq_ = 0;
    quint64 seq_ = 0;        // changes so far
    quint64 generation_ = 0; // sets of modules so far
    std::vector<Client*> clients_;
    QByteArray html_;
    QByteArray script_;
    QByteArray style_;
    QByteArray icon_;
    QTimer gather_;
    qint64 lastRefreshMs_ = 0; // how long the last refresh() took
    QTimer refresh_;
    QTimer ping_;
};

} // namespace brimal::gateway
