// How long the journal's batch write and fdatasync hold the gateway's event
// loop: events appended at a steady rate, a batch synced every 0.1 s as the
// gateway does, each sync timed; optionally beside another writer that keeps
// the same disk busy (large writes, each flushed).
//
//   bench_journal DIR [SECONDS] [EVENTS_PER_SECOND] [LOAD_MB_PER_WRITE]
//
// DIR must be on the disk under test (not a tmpfs). LOAD 0: no other writer.
#include "gateway/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using brimal::gateway::Journal;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Writes `mb` MB at a time to a file of its own in `dir`, each flushed, until told.
void loadDisk(const std::string& dir, int mb, const std::atomic<bool>& stop,
              std::atomic<long>& written) {
    const std::string path = dir + "/load.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::vector<char> block(static_cast<std::size_t>(mb) * 1024 * 1024, 'x');
    while (!stop.load()) {
        if (::pwrite(fd, block.data(), block.size(), 0) < 0)
            break;
        ::fdatasync(fd);
        written += mb;
    }
    ::close(fd);
    ::unlink(path.c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_journal DIR [SECONDS] [EVENTS_PER_SECOND] [LOAD_MB]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const int rate = argc > 3 ? std::atoi(argv[3]) : 1000;
    const int loadMb = argc > 4 ? std::atoi(argv[4]) : 0;

    Journal journal;
    QString error;
    if (!journal.open(QString::fromStdString(dir + "/journal"), qint64{64} * 1024 * 1024, &error)) {
        std::fprintf(stderr, "bench_journal: %s\n", qPrintable(error));
        return 1;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> written{0};
    std::thread load;
    if (loadMb > 0)
        load = std::thread(loadDisk, dir, loadMb, std::cref(stop), std::ref(written));

    // An event as the gateway writes it, about 200 bytes.
    const QByteArray payload =
        R"({"time":"2027-01-02T10:00:00.000+00:00","host":"127.0.0.1","port":4001,)"
        R"("hex":"23 01 05 00 01","type":35,"input":1,"state":1,"seq":1})";
    constexpr auto kBatch = std::chrono::milliseconds(100);
    const auto start = Clock::now();
    auto next = start + kBatch;
    std::vector<double> syncs;
    quint64 seq = 0;
    double appendMs = 0;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_until(next);
        next += kBatch;
        const auto a = Clock::now();
        for (int i = 0; i < rate / 10; ++i) {
            ++seq;
            const QString module = QStringLiteral("m%1").arg(seq % 1000);
            const quint32 segment = journal.append(module, seq, payload);
            // Published as soon as written, as with the broker up: the
            // journal keeps its size and compacts.
            journal.gone(module, seq, segment);
        }
        const auto b = Clock::now();
        appendMs += ms(b - a);
        if (!journal.sync()) {
            std::fprintf(stderr, "bench_journal: %s\n", qPrintable(journal.error()));
            break;
        }
        syncs.push_back(ms(Clock::now() - b));
    }
    stop = true;
    if (load.joinable())
        load.join();
    std::sort(syncs.begin(), syncs.end());
    const auto at = [&](double q) {
        return syncs.empty()
                   ? 0.0
                   : syncs[std::min(syncs.size() - 1, static_cast<std::size_t>(q * syncs.size()))];
    };
    std::printf("journal_batches %zu\njournal_events_per_second %d\n"
                "journal_other_writer_mb %ld\n"
                "journal_sync_ms_p50 %.2f\njournal_sync_ms_p99 %.2f\njournal_sync_ms_max %.2f\n"
                "journal_append_ms_per_batch %.3f\n",
                syncs.size(), rate, written.load(), at(0.5), at(0.99),
                syncs.empty() ? 0.0 : syncs.back(),
                syncs.empty() ? 0.0 : appendMs / static_cast<double>(syncs.size()));
    return 0;
}
