/*
 * Keeps the gateway's line and one row per module as ready JSON, and serves them whole or as event
 * streams. refresh() reads the source, gives whatever changed the next number of seq_ and wakes
 * the server; each Client compares its own marks with the page's and builds one event at a time as
 * read() asks for bytes. The refresh and ping timers run only while a stream is open, and
 * changed() brings a refresh forward. Clients hold a plain pointer to the page and enter
 * themselves in clients_, so the page must outlive them.
 */
#include "gateway/status_page.h"

#include "protocol/version.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brimal::gateway {

namespace {

QByteArray resource(const char* path) {
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Seconds to the tenth of a millisecond: finer would only make the rows
// change at every link check.
QJsonValue roundTrip(const std::optional<double>& seconds) {
    // 0.0123456 s becomes 123.456, then 123, then 0.0123. No measurement gives null rather than 0.
    if (!seconds)
        return QJsonValue::Null;
    return std::round(*seconds * 1e4) / 1e4;
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

// One /events stream: its place in the page's rows and what it has seen.
class StatusPage::Client : public HttpStream {
public:
    // Only inequality with the page's generation counts, so the step below from 0 to the largest
    // quint64 does as well as any other. The retry line is in event_ from the start and so goes
    // out ahead of the reset.
    explicit Client(StatusPage* page)
        : page_(page), generation_(page->generation_),
          event_("retry: " + QByteArray::number(kRetryMs) + "\n\n") {
        // Every stream begins with a reset, so that a page that lost an
        // earlier one (a gateway restarted) drops what it showed.
        --generation_;
        page_->clients_.push_back(this);
    }
    ~Client() override {
        auto& clients = page_->clients_;
        clients.erase(std::remove(clients.begin(), clients.end(), this), clients.end());
        // The last stream to go stops the timers; answer() starts them again for the next first
        // one.
        if (clients.empty()) {
            page_->refresh_.stop();
            page_->ping_.stop();
        }
    }

    // Copies from event_ and asks next() for another only when it is used up. An event longer than
    // the buffer goes on at at_ in the next call: 500 bytes through a buffer of 200 take 200, 200
    // and 100, and the rest of the third call is filled from the event after it. 0 means that
    // nothing is due now.
    std::size_t read(char* out, std::size_t max) override {
        std::size_t n = 0;
        while (n < max) {
            if (at_ == event_.size()) {
                if (!next())
                    break;
            }
            const auto take =
                std::min<std::size_t>(max - n, static_cast<std::size_t>(event_.size() - at_));
            std::memcpy(out + n, event_.constData() + at_, take);
            at_ += static_cast<qsizetype>(take);
            n += take;
        }
        return n;
    }

    // May be true when next() finds nothing to send: a change of the gateway's line raises seq_
    // too, say from 7 to 8, and once that event is out the pass finds no row above 7 and merely
    // moves seen_ to 8.
    bool due() const override {
        return at_ < event_.size() || generation_ != page_->generation_ ||
               gatewaySeen_ < page_->gatewaySeq_ || seen_ < page_->seq_ || pingDue;
    }

    bool pingDue = false;

private:
    // Replaces event_, so it may be called only when the last one has been sent in full. The data
    // must be a single line, as a line break would end the field; compact JSON has none.
    void set(const char* name, const QByteArray& data) {
        event_ = QByteArray("event: ") + name + "\ndata: " + data + "\n\n";
        at_ = 0;
    }

    // The next event due, in event_; false when none is.
    bool next() {
        const StatusPage& page = *page_;
        // Checked before all else, because cursor_ and seen_ mean nothing once the rows were
        // rebuilt. With seen_ at 0 every row is due again, as their numbers start at 1. Several
        // rebuilds since the last look come to one reset.
        if (generation_ != page.generation_) {
            generation_ = page.generation_;
            seen_ = 0;
            passing_ = false;
            gatewaySeen_ = 0;
            set("reset", "{}");
            return true;
        }
        if (gatewaySeen_ < page.gatewaySeq_) {
            gatewaySeen_ = page.gatewaySeq_;
            set("gateway", page.gateway_);
            return true;
        }
        // A pass over the rows sends those changed since the last pass
        // began; what changes meanwhile goes in this pass or the next.
        if (!passing_ && seen_ < page.seq_) {
            // seen_ stays put until the pass ends. With seen_ 5 and seq_ 8, rows above 5 are sent;
            // if a row already passed changes to 9 meanwhile, the pass ends with seen_ at 8 and
            // another one picks it up. A row changed ahead of the cursor goes in this pass and
            // once more in the next.
            passing_ = true;
            passStart_ = page.seq_;
            cursor_ = 0;
        }
        while (passing_) {
            if (cursor_ >= page.rows_.size()) {
                passing_ = false;
                seen_ = passStart_;
                // Nothing raises seq_ inside this loop, so a further pass that finds no row ends
                // with seen_ equal to seq_ and the loop ends.
                if (seen_ < page.seq_) {
                    passing_ = true;
                    passStart_ = page.seq_;
                    cursor_ = 0;
                }
                continue;
            }
            // The cursor moves on before the row is looked at, so the next call resumes behind the
            // row sent here.
            const Row& row = page.rows_[cursor_++];
            if (row.seq > seen_) {
                set("module", row.json);
                return true;
            }
        }
        // Last, since any other event tests the connection as well. Pings that fall due while rows
        // are still going out merge into one.
        if (pingDue) {
            pingDue = false;
            event_ = ": ping\n\n";
            at_ = 0;
            return true;
        }
        return false;
    }

    StatusPage* page_;
    quint64 generation_;
    quint64 seen_ = 0; // every change up to this one has been sent
    quint64 gatewaySeen_ = 0;
    // cursor_ and passStart_ hold good only while this is set.
    bool passing_ = false;
    quint64 passStart_ = 0;
    std::size_t cursor_ = 0;
    QByteArray event_; // under way
    qsizetype at_ = 0;
};

StatusPage::StatusPage(Source source, QObject* parent)
    : QObject(parent), source_(std::move(source)), html_(resource(":/web/index.html")),
      script_(resource(":/web/status.js")), style_(resource(":/web/status.css")),
      icon_(resource(":/web/favicon.svg")) {
    // The timers are only set up here; none runs until a stream is open. gather_ fires once for
    // each burst of changes.
    gather_.setSingleShot(true);
    connect(&gather_, &QTimer::timeout, this, &StatusPage::refresh);
    refresh_.setInterval(kRefreshMs);
    connect(&refresh_, &QTimer::timeout, this, &StatusPage::refresh);
    ping_.setInterval(kPingMs);
    connect(&ping_, &QTimer::timeout, this, [this] {
        for (Client* client : clients_)
            client->pingDue = true;
        if (wake_)
            wake_();
    });
}

StatusPage::~StatusPage() = default;

// A call while gather_ runs is absorbed and does not push it back, so steady changes cannot put
// off the refresh for ever. A last refresh of 10 ms gives 200 ms (40 raised), 100 ms gives 400,
// and 300 ms gives 800 (1200 cut).
void StatusPage::changed() {
    // Without a stream open, nothing needs the news until someone asks.
    if (!clients_.empty() && !gather_.isActive())
        gather_.start(
            static_cast<int>(std::clamp<qint64>(4 * lastRefreshMs_, kGatherMs, kGatherMaxMs)));
}

// refresh() compares these bytes to find changed rows, so a field that differs at every reading,
// such as the current time, would send every row every time. An input without a value becomes null
// and keeps its place in the array.
QByteArray StatusPage::rowJson(const ModuleMetrics& m) {
    QJsonArray inputs;
    for (const auto& input : m.inputs)
        inputs.append(input ? QJsonValue(static_cast<int>(*input)) : QJsonValue(QJsonValue::Null));
    QJsonObject row{
        {QStringLiteral("name"), m.name},
        {QStringLiteral("status"), m.up ? QStringLiteral("online") : QStringLiteral("offline")},
        {QStringLiteral("address"), m.address},
        {QStringLiteral("type"), m.type},
        {QStringLiteral("version"), m.version},
        {QStringLiteral("serial"),
         m.serial ? QJsonValue(static_cast<qint64>(*m.serial)) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("inputs"), inputs},
        {QStringLiteral("rtt_p50"), roundTrip(m.replies.quantile(0.5))},
        {QStringLiteral("rtt_p99"), roundTrip(m.replies.quantile(0.99))},
        {QStringLiteral("reconnects"), static_cast<qint64>(m.reconnects)},
        {QStringLiteral("dropped"), static_cast<qint64>(m.eventsDropped)},
    };
    if (!m.up) {
        // An online module is seen at every link check: "now".
        row.insert(QStringLiteral("reason"), m.reason);
        row.insert(QStringLiteral("unreachable"), m.unreachable);
        // Without a time the field is null, not a date in 1970.
        row.insert(QStringLiteral("last_seen"),
                   m.lastSeenMs > 0
                       ? QJsonValue(QDateTime::fromMSecsSinceEpoch(m.lastSeenMs, Qt::UTC)
                                        .toString(Qt::ISODateWithMs))
                       : QJsonValue(QJsonValue::Null));
    }
    return compact(row);
}

QByteArray StatusPage::gatewayJson(const GatewayMetrics& g) {
    int online = 0;
    for (const ModuleMetrics& m : g.modules)
        online += m.up ? 1 : 0;
    QJsonObject line{{QStringLiteral("version"), QStringLiteral(BRIMAL_VERSION)},
                     {QStringLiteral("broker"), g.broker},
                     {QStringLiteral("broker_connected"), g.brokerConnected},
                     {QStringLiteral("modules"), static_cast<qint64>(g.modules.size())},
                     {QStringLiteral("online"), online},
                     {QStringLiteral("http"), g.http}};
    // Without shards these keys are left out altogether rather than sent as 0.
    if (g.shardCount > 0) {
        line.insert(QStringLiteral("shard"), g.shardIndex);
        line.insert(QStringLiteral("of"), g.shardCount);
        QJsonArray fleet;
        for (const ShardMetrics& s : g.fleet)
            fleet.append(QJsonObject{{QStringLiteral("shard"), s.index},
                                     {QStringLiteral("status"),
                                      s.up ? QStringLiteral("online") : QStringLiteral("offline")},
                                     {QStringLiteral("modules"), s.modules},
                                     {QStringLiteral("online"), s.online},
                                     {QStringLiteral("http"), s.http}});
        line.insert(QStringLiteral("fleet"), fleet);
    }
    return compact(line);
}

void StatusPage::refresh() {
    QElapsedTimer took;
    took.start();
    const GatewayMetrics metrics = source_();
    bool news = false;
    const QByteArray gateway = gatewayJson(metrics);
    if (gateway != gateway_) {
        gateway_ = gateway;
        // The line and the rows draw on one counter, which never goes back, so a mark kept by a
        // client stays comparable.
        gatewaySeq_ = ++seq_;
        news = true;
    }
    const auto& modules = metrics.modules; // by name
    // Names are compared place by place, so this relies on the source giving them in a stable
    // order: the same modules in another order would count as a new set and reset every stream.
    bool sameNames = modules.size() == rows_.size();
    for (std::size_t i = 0; sameNames && i < modules.size(); ++i)
        sameNames = modules[i].name == rows_[i].name;
    if (!sameNames) {
        // The new generation makes every client drop its place in the rows before it reads them
        // again.
        ++generation_;
        rows_.clear();
        rows_.reserve(modules.size());
        for (const ModuleMetrics& m : modules)
            rows_.push_back(Row{m.name, rowJson(m), ++seq_});
        news = true;
    } else {
        for (std::size_t i = 0; i < modules.size(); ++i) {
            QByteArray json = rowJson(modules[i]);
            if (json != rows_[i].json) {
                rows_[i].json = std::move(json);
                rows_[i].seq = ++seq_;
                news = true;
            }
        }
    }
    // Taken before wake_(), so that the time spent on sending does not lengthen the wait in
    // changed().
    lastRefreshMs_ = took.elapsed();
    // Once, and after all rows are in place, so that whatever it sets off reads a finished state.
    if (news && wake_)
        wake_();
}

// Must name the same paths as answer() handles. The match is exact: a path with a query string
// still on it is not found.
bool StatusPage::serves(const QByteArray& path) {
    for (const char* known : {"/", "/index.html", "/status.js", "/status.css", "/favicon.svg",
                              "/api/modules", "/events"})
        if (path == known)
            return true;
    return false;
}

HttpAnswer StatusPage::answer(const QByteArray& path) {
    HttpAnswer a;
    if (path == "/" || path == "/index.html") {
        a.kind = HttpAnswer::Kind::Fixed;
        a.contentType = "text/html; charset=utf-8";
        a.bytes = html_;
    } else if (path == "/status.js") {
        a.kind = HttpAnswer::Kind::Fixed;
        a.contentType = "text/javascript; charset=utf-8";
        a.bytes = script_;
    } else if (path == "/status.css") {
        a.kind = HttpAnswer::Kind::Fixed;
        a.contentType = "text/css; charset=utf-8";
        a.bytes = style_;
    } else if (path == "/favicon.svg") {
        a.kind = HttpAnswer::Kind::Fixed;
        a.contentType = "image/svg+xml";
        a.bytes = icon_;
    } else if (path == "/api/modules") {
        // The rows may be stale, as no timer refreshes them without a stream. Open streams hear of
        // what this finds, too.
        refresh();
        QByteArray text;
        // 32 covers the 26 bytes of fixed text around the parts, and each row adds one for its
        // comma, so the text is built without growing.
        qsizetype size = gateway_.size() + 32;
        for (const Row& row : rows_)
            size += row.json.size() + 1;
        text.reserve(size);
        text += "{\"gateway\":";
        text += gateway_;
        text += ",\"modules\":[";
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (i > 0)
                text += ',';
            text += rows_[i].json;
        }
        text += "]}\n";
        a.kind = HttpAnswer::Kind::Text;
        a.contentType = "application/json";
        a.bytes = std::move(text);
    } else if (path == "/events") {
        // Asked before the Client is made, as its constructor enters it in clients_. Refreshing
        // first lets the new stream start from current rows.
        if (clients_.empty()) {
            refresh(); // nothing has kept the rows up to date meanwhile
            refresh_.start();
            ping_.start();
        }
        a.kind = HttpAnswer::Kind::Stream;
        a.contentType = "text/event-stream; charset=utf-8";
        a.stream = std::make_unique<Client>(this);
    }
    return a;
}

} // namespace brimal::gateway
