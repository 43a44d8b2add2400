#include "gateway/metrics.h"

#include "protocol/version.h"

#include <QFile>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace brimal::gateway {

namespace {

// /proc files report a size of 0: read until the end.
QByteArray readProcFile(const char* path) {
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    return file.readAll();
}

double openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 0;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count - 1; // the listing's own
}

class Writer {
public:
    explicit Writer(qsizetype reserve) { out_.reserve(reserve); }

    void family(const char* name, const char* type, const char* help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // `labels` is empty or `{…}` without its closing brace, `more` further labels.
    Writer& sample(const char* name, const QByteArray& labels = {}, const char* more = nullptr) {
        out_ += name;
        if (!labels.isEmpty() || more) {
            if (labels.isEmpty())
                out_ += '{';
            else
                out_ += labels;
            if (more) {
                if (!labels.isEmpty())
                    out_ += ',';
                out_ += more;
            }
            out_ += '}';
        }
        out_ += ' ';
        return *this;
    }
    void value(std::uint64_t v) {
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
        out_.append(buffer, end - buffer);
        out_ += '\n';
    }
    void value(double v) {
        // The shortest text that reads back as the same double.
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
        out_.append(buffer, end - buffer);
        out_ += '\n';
    }
    void value(bool v) { value(std::uint64_t{v ? 1u : 0u}); }
    QByteArray take() { return std::move(out_); }

private:
    QByteArray out_;
};

} // namespace

ProcessMetrics readProcessMetrics() {
    ProcessMetrics m;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    // Fields after the command's name, which may itself hold ") ".
    const QByteArray stat = readProcFile("/proc/self/stat");
    const qsizetype close = stat.lastIndexOf(')');
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // state is field 3 of proc(5); utime 14, stime 15, starttime 22, vsize 23, rss 24.
    const auto field = [&](int n) {
        return close >= 0 && fields.size() > n - 3 ? fields[n - 3].toDouble() : 0.0;
    };
    if (ticks > 0) {
        m.cpuSeconds = (field(14) + field(15)) / static_cast<double>(ticks);
        double bootTime = 0;
        for (const QByteArray& line : readProcFile("/proc/stat").split('\n'))
            if (line.startsWith("btime "))
                bootTime = line.mid(6).trimmed().toDouble();
        if (bootTime > 0)
            m.startTimeSeconds = bootTime + field(22) / static_cast<double>(ticks);
    }
    m.virtualBytes = field(23);
    m.residentBytes = field(24) * static_cast<double>(page);
    m.openFds = openDescriptors();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        m.maxFds = static_cast<double>(limit.rlim_cur);
    return m;
}

QByteArray escapeLabelValue(const QString& value) {
    const QByteArray utf8 = value.toUtf8();
    QByteArray out;
    out.reserve(utf8.size());
    for (const char c : utf8) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

QByteArray renderMetrics(const GatewayMetrics& gateway, const ProcessMetrics& process) {
    const auto& modules = gateway.modules;
    std::vector<QByteArray> labels; // `{module="…"` of each module
    labels.reserve(modules.size());
    qsizetype labelBytes = 0;
    for (const ModuleMetrics& module : modules) {
        labels.push_back("{module=\"" + escapeLabelValue(module.name) + '"');
        labelBytes += labels.back().size();
    }
    // About what it comes to, so that the text is never copied on the way:
    // 22 lines a module at most, each its label and some 60 bytes more.
    Writer w(8192 + (labelBytes + static_cast<qsizetype>(modules.size()) * 60) * 22);

    w.family("brimal_module_up", "gauge",
             "Whether the module is online: connected, and its questions at connect answered.");
    for (std::size_t i = 0; i < modules.size(); ++i)
        w.sample("brimal_module_up", labels[i]).value(modules[i].up);

    w.family("brimal_module_reply_seconds", "histogram",
             "Round trip of the link checks the gateway sends each heartbeat.");
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const ReplyHistogram& h = modules[i].replies;
        char le[32];
        for (std::size_t b = 0; b < ReplyHistogram::kBounds.size(); ++b) {
            std::snprintf(le, sizeof le, "le=\"%s\"", ReplyHistogram::kLabels[b]);
            w.sample("brimal_module_reply_seconds_bucket", labels[i], le).value(h.cumulative(b));
        }
        w.sample("brimal_module_reply_seconds_bucket", labels[i], "le=\"+Inf\"").value(h.count());
        w.sample("brimal_module_reply_seconds_sum", labels[i]).value(h.sum());
        w.sample("brimal_module_reply_seconds_count", labels[i]).value(h.count());
    }

    w.family("brimal_module_reconnects_total", "counter",
             "Connections to the module made again after one had been made.");
    for (std::size_t i = 0; i < modules.size(); ++i)
        w.sample("brimal_module_reconnects_total", labels[i]).value(modules[i].reconnects);

    w.family("brimal_module_reports_total", "counter",
             "Packets the module sent unasked (input changes).");
    for (std::size_t i = 0; i < modules.size(); ++i)
        w.sample("brimal_module_reports_total", labels[i]).value(modules[i].reports);

    w.family("brimal_module_events_dropped_total", "counter",
             "Events of the module that could not be published.");
    for (std::size_t i = 0; i < modules.size(); ++i)
        w.sample("brimal_module_events_dropped_total", labels[i]).value(modules[i].eventsDropped);

    w.family("brimal_module_input_state", "gauge",
             "An input's last known state (1 closed), once the module has told it.");
    for (std::size_t i = 0; i < modules.size(); ++i) {
        for (int n = 0; n < protocol::kInputCount; ++n) {
            const auto state = modules[i].inputs[static_cast<std::size_t>(n)];
            if (!state)
                continue;
            char input[16];
            std::snprintf(input, sizeof input, "input=\"%d\"", n);
            w.sample("brimal_module_input_state", labels[i], input).value(std::uint64_t{*state});
        }
    }

    w.family("brimal_broker_connected", "gauge", "Whether a session with the MQTT broker is up.");
    w.sample("brimal_broker_connected").value(gateway.brokerConnected);
    w.family("brimal_broker_publishes_total", "counter",
             "Publishes the MQTT broker acknowledged (QoS 1).");
    w.sample("brimal_broker_publishes_total").value(gateway.publishes);
    w.family("brimal_broker_publish_window_used", "gauge",
             "Share of the publish window awaiting the broker's acknowledgement, 0 to 1 "
             "(the larger of messages and bytes).");
    w.sample("brimal_broker_publish_window_used").value(gateway.windowUsed);
    w.family("brimal_broker_failovers_total", "counter",
             "Broker sessions that came up on another broker of the list than the one before.");
    w.sample("brimal_broker_failovers_total").value(gateway.failovers);
    w.family("brimal_events_held", "gauge",
             "Events waiting for the broker (away, its window full), every module's.");
    w.sample("brimal_events_held").value(gateway.eventsHeld);
    w.family("brimal_events_held_dropped_total", "counter",
             "Events dropped because what is held for the broker was at its bound.");
    w.sample("brimal_events_held_dropped_total").value(gateway.eventsEvicted);
    w.family("brimal_events_replayed_total", "counter",
             "Events an earlier run left in the journal, published by this one.");
    w.sample("brimal_events_replayed_total").value(gateway.eventsReplayed);
    if (gateway.takeover) {
        w.family("brimal_shard_takeover_modules_total", "counter",
                 "Modules this shard took from a shard that went (taken), or let go to one that "
                 "came (handed_back).");
        w.sample("brimal_shard_takeover_modules_total", {}, "direction=\"taken\"")
            .value(gateway.modulesTaken);
        w.sample("brimal_shard_takeover_modules_total", {}, "direction=\"handed_back\"")
            .value(gateway.modulesHandedBack);
    }
    if (gateway.journal) {
        w.family("brimal_journal_bytes", "gauge", "Size of the journal of waiting events on disk.");
        w.sample("brimal_journal_bytes").value(gateway.journalBytes);
        w.family("brimal_journal_oldest_age_seconds", "gauge",
                 "Age of the oldest event in the journal that is still waiting; 0: none.");
        w.sample("brimal_journal_oldest_age_seconds").value(gateway.journalAgeSeconds);
        w.family("brimal_journal_writable", "gauge",
                 "1 while the journal is written to the disk; 0 while the disk refuses it and "
                 "waiting events are only in memory.");
        w.sample("brimal_journal_writable").value(gateway.journalWritable);
    }
    w.family("brimal_broker_publish_max_rate", "gauge",
             "Messages a second the gateway publishes at most (broker.max_rate); 0: unpaced.");
    w.sample("brimal_broker_publish_max_rate")
        .value(static_cast<std::uint64_t>(std::max(gateway.maxRate, 0)));
    w.family("brimal_broker_publish_wait_seconds", "histogram",
             "How long paced messages waited to be published: from a result made, a value "
             "changed or an event read until it went to the broker.");
    {
        const WaitHistogram& h = gateway.publishWait;
        char le[32];
        for (std::size_t b = 0; b < WaitHistogram::kBounds.size(); ++b) {
            std::snprintf(le, sizeof le, "le=\"%s\"", WaitHistogram::kLabels[b]);
            w.sample("brimal_broker_publish_wait_seconds_bucket", {}, le).value(h.cumulative(b));
        }
        w.sample("brimal_broker_publish_wait_seconds_bucket", {}, "le=\"+Inf\"").value(h.count());
        w.sample("brimal_broker_publish_wait_seconds_sum").value(h.sum());
        w.sample("brimal_broker_publish_wait_seconds_count").value(h.count());
    }
    w.family("brimal_modules_configured", "gauge", "Modules in the configuration.");
    w.sample("brimal_modules_configured")
        .value(static_cast<std::uint64_t>(std::max(gateway.modulesConfigured, 0)));

    w.family("brimal_config_last_reload_successful", "gauge",
             "Whether the last reading of the configuration (at the start or at SIGHUP) "
             "was taken.");
    w.sample("brimal_config_last_reload_successful").value(gateway.reload.lastSuccessful);
    w.family("brimal_config_last_reload_success_timestamp_seconds", "gauge",
             "When the configuration was last taken, since unix epoch in seconds.");
    w.sample("brimal_config_last_reload_success_timestamp_seconds")
        .value(gateway.reload.lastSuccessSeconds);
    w.family("brimal_build_info", "gauge", "The gateway's version, in its label; always 1.");
    w.sample("brimal_build_info", {}, "version=\"" BRIMAL_VERSION "\"").value(std::uint64_t{1});

    w.family("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.");
    w.sample("process_cpu_seconds_total").value(process.cpuSeconds);
    w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.sample("process_resident_memory_bytes").value(process.residentBytes);
    w.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    w.sample("process_virtual_memory_bytes").value(process.virtualBytes);
    w.family("process_open_fds", "gauge", "Number of open file descriptors.");
    w.sample("process_open_fds").value(process.openFds);
    w.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    w.sample("process_max_fds").value(process.maxFds);
    w.family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
    w.sample("process_start_time_seconds").value(process.startTimeSeconds);
    return w.take();
}

} // namespace brimal::gateway
