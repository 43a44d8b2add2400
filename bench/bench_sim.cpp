// Hostile loopback clients against a running brimal-sim, for the figures in
// bench/README.md. Plain sockets, no event loop: the clients must not be the
// bottleneck. Every mode ends by itself within its stated time.
//
//   bench_sim hog SIM [SECONDS] [-- SIM-OPTIONS]      a client sends 0x03 and never reads
//   bench_sim fdlimit SIM [CLIENTS] [-- SIM-OPTIONS]  1,060 clients with `ulimit -n 1024`
//   bench_sim hogs SIM [SECONDS] [-- SIM-OPTIONS]     3,000 such clients on 1,000 modules
//   bench_sim scale SIM [SECONDS] [-- SIM-OPTIONS]    1,000 and 9,000 chattering modules, a
//                                                     client on each: RSS, CPU per report
//   bench_sim replay SIM [MODULES]                    a 7 MB recording for 1 and MODULES
//                                                     modules: time to listen, RSS
//   bench_sim replay-loop SIM [SECONDS]               a dense recording played again and
//                                                     again to a client that never reads
//                                                     and to one that checks the link
//
// SIM is the simulator's executable; it is started on a free loopback port
// with its traffic lines going to /dev/null and stopped at the end.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStartTimeoutMs = 5000;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

unsigned short freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A non-blocking client socket; connecting is under way or done.
int connectTo(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool waitFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & events);
}

struct Sim {
    pid_t pid = -1;
    unsigned short port = 0;

    Sim(const char* exe, std::vector<std::string> extra, rlim_t descriptorLimit = 0,
        unsigned short basePort = 0) {
        port = basePort > 0 ? basePort : freePort();
        std::vector<std::string> args{exe, "--listen", "127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = ::fork();
        if (pid == 0) {
            if (descriptorLimit > 0) {
                const rlimit r{descriptorLimit, descriptorLimit};
                ::setrlimit(RLIMIT_NOFILE, &r);
            }
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDIN_FILENO); // the console sees its end and stays up
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(exe, argv.data());
            _exit(127);
        }
    }
    ~Sim() {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // Waits until it accepts a connection; the probe is closed again.
    bool ready() const { return accepts(port); }
    static bool accepts(unsigned short port) {
        const auto start = Clock::now();
        while (msSince(start) < kStartTimeoutMs) {
            const int fd = connectTo(port);
            int err = 0;
            socklen_t len = sizeof err;
            if (fd >= 0 && waitFor(fd, POLLOUT, 200) &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
                ::close(fd);
                return true;
            }
            if (fd >= 0)
                ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    long long rssKb() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::atoll(line.c_str() + 6);
        return -1;
    }
    // CPU time in nanoseconds, finer than the clock ticks of cpuTicks().
    long long cpuNs() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
        long long ns = -1;
        in >> ns;
        return ns;
    }
    // User and system CPU time in clock ticks.
    long long cpuTicks() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            return -1;
        std::vector<std::string> fields;
        std::string field;
        for (char c : stat.substr(close + 2)) {
            if (c == ' ') {
                fields.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        return fields.size() > 12 ? std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())
                                  : -1;
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// One client sends module-type commands as fast as the simulator takes them
// and never reads; another checks the link every 100 ms.
int hog(const char* exe, int seconds, std::vector<std::string> extra) {
    Sim sim(exe, extra);
    if (!sim.ready()) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    const long long rssBefore = sim.rssKb();
    const int hogFd = connectTo(sim.port);
    const int probe = connectTo(sim.port);
    waitFor(hogFd, POLLOUT, kStartTimeoutMs);
    waitFor(probe, POLLOUT, kStartTimeoutMs);
    const std::string commands(64 * 1024, '\x03');
    long long sent = 0, peakRss = rssBefore;
    std::vector<double> trips;
    int unanswered = 0;
    bool waiting = false;
    Clock::time_point asked{}, nextAsk = Clock::now();
    const auto start = Clock::now();
    auto nextSample = start;
    while (msSince(start) < seconds * 1000.0) {
        const auto now = Clock::now();
        if (!waiting && now >= nextAsk) {
            if (::send(probe, "\x01", 1, MSG_NOSIGNAL) == 1) {
                waiting = true;
                asked = now;
            }
        }
        pollfd p[2] = {{hogFd, POLLOUT, 0}, {probe, POLLIN, 0}};
        ::poll(p, 2, 5);
        if (p[0].revents & POLLOUT) {
            const ssize_t n = ::send(hogFd, commands.data(), commands.size(), MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
        }
        if (p[1].revents & POLLIN) {
            char b[64];
            if (::recv(probe, b, sizeof b, 0) > 0 && waiting) {
                trips.push_back(msSince(asked));
                waiting = false;
                nextAsk = asked + std::chrono::milliseconds(100);
            }
        }
        if (Clock::now() >= nextSample) {
            peakRss = std::max(peakRss, sim.rssKb());
            nextSample += std::chrono::milliseconds(100);
        }
    }
    if (waiting) {
        ++unanswered;
        trips.push_back(msSince(asked)); // at least this long
    }
    const long long rssEnd = sim.rssKb();
    ::close(hogFd);
    ::close(probe);
    std::printf("hog for %d s: commands sent %.1f MB (taken by the simulator or the kernel)\n",
                seconds, sent / 1e6);
    std::printf("  simulator RSS: before %.1f MB, peak %.1f MB, end %.1f MB (target <= 64 MB)\n",
                rssBefore / 1024.0, peakRss / 1024.0, rssEnd / 1024.0);
    std::printf("  other client's 0x01 round trips: %zu, median %.1f ms, p99 %.1f ms, max %.1f ms, "
                "still unanswered at the end %d (target <= 100 ms plus any --reply-delay)\n",
                trips.size(), percentile(trips, 0.5), percentile(trips, 0.99),
                percentile(trips, 1.0), unanswered);
    return 0;
}

// --modules 1000 with three clients on each that send 0x03 as fast as the
// kernel takes them and never read; meanwhile one more client on each of five
// modules checks the link every 100 ms. Then the hogs leave.
int hogs(const char* exe, int seconds, std::vector<std::string> extra) {
    constexpr int kModules = 1000;
    constexpr int kPerModule = 3;
    constexpr int kProbes = 5;
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    extra.insert(extra.begin(), {"--modules", std::to_string(kModules), "--max-clients", "0"});
    Sim sim(exe, extra);
    if (!sim.ready() || !Sim::accepts(static_cast<unsigned short>(sim.port + kModules - 1))) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long long rssBefore = sim.rssKb();
    std::vector<int> hogFds;
    for (int k = 0; k < kModules; ++k)
        for (int i = 0; i < kPerModule; ++i)
            hogFds.push_back(connectTo(static_cast<unsigned short>(sim.port + k)));
    struct Probe {
        int fd;
        bool waiting = false;
        Clock::time_point asked{}, nextAsk = Clock::now();
    };
    std::vector<Probe> probes;
    for (int i = 0; i < kProbes; ++i)
        probes.push_back(
            {connectTo(static_cast<unsigned short>(sim.port + i * kModules / kProbes))});
    for (const Probe& p : probes)
        waitFor(p.fd, POLLOUT, kStartTimeoutMs);
    const std::string commands(64 * 1024, '\x03');
    long long sent = 0, peakRss = rssBefore;
    std::vector<double> trips;
    const auto start = Clock::now();
    auto nextSample = start;
    while (msSince(start) < seconds * 1000.0) {
        std::vector<pollfd> p;
        for (const Probe& q : probes)
            p.push_back({q.fd, POLLIN, 0});
        for (int fd : hogFds)
            p.push_back({fd, POLLOUT, 0});
        ::poll(p.data(), p.size(), 5);
        for (std::size_t i = 0; i < probes.size(); ++i) {
            Probe& q = probes[i];
            char b[64];
            if ((p[i].revents & POLLIN) && ::recv(q.fd, b, sizeof b, 0) > 0 && q.waiting) {
                trips.push_back(msSince(q.asked));
                q.waiting = false;
                q.nextAsk = q.asked + std::chrono::milliseconds(100);
            }
            if (!q.waiting && Clock::now() >= q.nextAsk &&
                ::send(q.fd, "\x01", 1, MSG_NOSIGNAL) == 1) {
                q.waiting = true;
                q.asked = Clock::now();
            }
        }
        for (std::size_t i = probes.size(); i < p.size(); ++i)
            if (p[i].revents & POLLOUT) {
                const ssize_t n = ::send(p[i].fd, commands.data(), commands.size(), MSG_NOSIGNAL);
                if (n > 0)
                    sent += n;
            }
        if (Clock::now() >= nextSample) {
            peakRss = std::max(peakRss, sim.rssKb());
            nextSample += std::chrono::milliseconds(100);
        }
    }
    int unanswered = 0;
    for (const Probe& q : probes)
        if (q.waiting) {
            ++unanswered;
            trips.push_back(msSince(q.asked)); // at least this long
        }
    const long long rssEnd = sim.rssKb();
    for (int fd : hogFds)
        ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long long rssAfter = sim.rssKb();
    for (const Probe& q : probes)
        ::close(q.fd);
    const auto clients = static_cast<double>(hogFds.size());
    std::printf("hogs, %zu clients on %d modules for %d s: commands sent %.1f MB (taken by the "
                "simulator or the kernel)\n",
                hogFds.size(), kModules, seconds, sent / 1e6);
    std::printf("  simulator RSS: before %.1f MB, peak %.1f MB, end %.1f MB, 3 s after the hogs "
                "left %.1f MB\n",
                rssBefore / 1024.0, peakRss / 1024.0, rssEnd / 1024.0, rssAfter / 1024.0);
    std::printf("  per hog: %.1f KB at the peak (target <= 16 KB), %.1f KB left after they went\n",
                (peakRss - rssBefore) / clients, (rssAfter - rssBefore) / clients);
    std::printf("  other clients' 0x01 round trips: %zu, median %.1f ms, p99 %.1f ms, max %.1f ms, "
                "still unanswered at the end %d (target <= 100 ms)\n",
                trips.size(), percentile(trips, 0.5), percentile(trips, 0.99),
                percentile(trips, 1.0), unanswered);
    return 0;
}

// Many clients, each sends 0x01 once connected, against a simulator that may
// open at most 1,024 descriptors. Then the first 100 leave.
int fdlimit(const char* exe, int count, std::vector<std::string> extra) {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    Sim sim(exe, extra, 1024);
    if (!sim.ready()) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    struct Client {
        int fd;
        bool asked = false;
        bool answered = false;
    };
    std::vector<Client> clients;
    for (int i = 0; i < count; ++i)
        clients.push_back({connectTo(sim.port)});
    const auto run = [&](int ms) {
        const auto start = Clock::now();
        while (msSince(start) < ms) {
            std::vector<pollfd> p;
            for (auto& c : clients)
                if (c.fd >= 0 && !c.answered)
                    p.push_back({c.fd, short(c.asked ? POLLIN : POLLOUT), 0});
            ::poll(p.data(), p.size(), 10);
            for (std::size_t i = 0, k = 0; i < clients.size(); ++i) {
                Client& c = clients[i];
                if (c.fd < 0 || c.answered)
                    continue;
                const short r = p[k++].revents;
                if (!c.asked && (r & POLLOUT))
                    c.asked = ::send(c.fd, "\x01", 1, MSG_NOSIGNAL) == 1;
                else if (c.asked && (r & POLLIN)) {
                    char b[8];
                    c.answered = ::recv(c.fd, b, sizeof b, 0) > 0;
                    if (!c.answered) { // refused or dropped: gone
                        ::close(c.fd);
                        c.fd = -1;
                    }
                }
            }
        }
    };
    const auto answered = [&](std::size_t from) {
        return std::count_if(clients.begin() + from, clients.end(),
                             [](const Client& c) { return c.answered; });
    };
    const auto gone = [&] {
        return std::count_if(clients.begin(), clients.end(),
                             [](const Client& c) { return c.fd < 0; });
    };
    // Connects that met a full backlog are retried by the kernel after 1 and 3 s.
    run(4000);
    const long long ticks0 = sim.cpuTicks();
    run(2000);
    const double cpu = 100.0 * (sim.cpuTicks() - ticks0) / sysconf(_SC_CLK_TCK) / 2.0;
    std::printf("fdlimit, %d clients, simulator limited to 1,024 descriptors:\n", count);
    std::printf(
        "  after 6 s: simulator CPU in the last 2 s %.0f %%, answered %ld, turned away %ld, "
        "answered of the last 50: %ld\n",
        cpu, answered(0), gone(), answered(clients.size() - 50));
    int left = 0;
    for (auto& c : clients)
        if (c.answered && left < 100) {
            ::close(c.fd);
            c.fd = -1;
            c.answered = false;
            c.asked = true; // counted as gone, not waiting
            ++left;
        }
    const long long ticks1 = sim.cpuTicks();
    run(3000);
    const auto waiting = std::count_if(clients.begin(), clients.end(),
                                       [](const Client& c) { return c.fd >= 0 && !c.answered; });
    std::printf("  3 s after %d answered clients left: CPU %.0f %%, answered of the last 50: %ld, "
                "still waiting: %ld\n",
                left, 100.0 * (sim.cpuTicks() - ticks1) / sysconf(_SC_CLK_TCK) / 3.0,
                answered(clients.size() - 50), waiting);
    for (auto& c : clients)
        if (c.fd >= 0)
            ::close(c.fd);
    return 0;
}

// --modules N with --chatter N, so that about 1,000 input changes a second
// are reported whatever N, and one plain client on each module that reads
// everything: the start, RSS without and with the clients, and the
// simulator's CPU time per report, for N = 1,000 and 9,000.
int scale(const char* exe, int seconds, const std::vector<std::string>& extra) {
    constexpr long long kReportBytes = 3;
    constexpr unsigned short kBasePort = 20000;
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    struct Row {
        int modules;
        double startMs;
        long long rssIdle, rssConnected;
        double idleCpuPerChange, cpuShare, reportsPerSecond, cpuPerReport;
    };
    std::vector<Row> rows;
    for (const int modules : {1000, 9000}) {
        std::vector<std::string> args{
            "--modules", std::to_string(modules), "--max-clients", "0", "--quiet",
            "--chatter", std::to_string(modules)};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto started = Clock::now();
        Sim sim(exe, args, 0, kBasePort); // in a namespace of its own every port is free
        if (!sim.ready() || !Sim::accepts(static_cast<unsigned short>(sim.port + modules - 1))) {
            std::fprintf(stderr, "simulator did not start\n");
            return 1;
        }
        Row row{modules, msSince(started), 0, 0, 0, 0, 0, 0};
        // Chattering with nobody to tell: the cost of the timers alone, once
        // every module toggles at its own pace (the first toggles all come
        // at the start, the next up to 1.5 chatter periods later).
        std::this_thread::sleep_for(std::chrono::milliseconds(modules * 3 / 2 + 500));
        row.rssIdle = sim.rssKb();
        const long long idle0 = sim.cpuNs();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        row.idleCpuPerChange = (sim.cpuNs() - idle0) / 1e3 / 3000.0; // about 1,000 a second

        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<int> fds;
        for (int k = 0; k < modules; ++k) {
            const int fd = connectTo(static_cast<unsigned short>(sim.port + k));
            if (fd < 0) {
                std::fprintf(stderr, "client %d could not connect: %s\n", k, std::strerror(errno));
                return 1;
            }
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = fd;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
            fds.push_back(fd);
        }
        long long received = 0;
        std::vector<epoll_event> ready(1024);
        const auto drain = [&](double ms) {
            const auto from = Clock::now();
            while (msSince(from) < ms) {
                const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 10);
                for (int i = 0; i < n; ++i) {
                    char b[4096];
                    const ssize_t got = ::recv(ready[i].data.fd, b, sizeof b, 0);
                    if (got > 0)
                        received += got;
                    else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, ready[i].data.fd, nullptr);
                }
            }
        };
        drain(2000); // every client accepted and settled
        row.rssConnected = sim.rssKb();
        received = 0;
        const long long cpu0 = sim.cpuNs();
        drain(seconds * 1000.0);
        const double cpuMs = (sim.cpuNs() - cpu0) / 1e6;
        const double reports = static_cast<double>(received) / kReportBytes;
        row.cpuShare = 100.0 * cpuMs / (seconds * 1000.0);
        row.reportsPerSecond = reports / seconds;
        row.cpuPerReport = reports > 0 ? cpuMs * 1000.0 / reports : -1;
        for (int fd : fds)
            ::close(fd);
        ::close(ep);
        rows.push_back(row);
    }
    for (const Row& r : rows)
        std::printf("scale, %d modules (--chatter %d), a client on each, %d s:\n"
                    "  listening on every port after %.0f ms\n"
                    "  RSS without clients %.1f MB, with %.1f MB\n"
                    "  without clients: %.1f us of CPU per input change (about 1,000 a second)\n"
                    "  with: %.0f reports a second, CPU %.1f %%, %.1f us per report\n",
                    r.modules, r.modules, seconds, r.startMs, r.rssIdle / 1024.0,
                    r.rssConnected / 1024.0, r.idleCpuPerChange, r.reportsPerSecond, r.cpuShare,
                    r.cpuPerReport);
    const Row& a = rows.front();
    const Row& b = rows.back();
    const double more = b.modules - a.modules;
    std::printf("  per module from %d to %d: %.2f KB without a client, %.2f KB with one\n",
                a.modules, b.modules, (b.rssIdle - a.rssIdle) / more,
                (b.rssConnected - a.rssConnected) / more);
    return 0;
}

// A recording as brimal-cli --json watch writes it: an input change every
// millisecond, `lines` of them; its path (removed by the caller).
std::string denseRecording(int lines) {
    char path[] = "/tmp/bench_sim_XXXXXX.jsonl";
    const int fd = ::mkstemps(path, 6);
    if (fd < 0)
        return {};
    std::string text = R"({"event":"connected","time":"2026-12-15T09:00:00.000Z"})"
                       "\n";
    char line[256];
    for (int i = 0; i < lines; ++i) {
        const int input = i % 4;
        const int state = (i / 4) % 2;
        std::snprintf(line, sizeof line,
                      R"({"code":49,"dir":"rec","fields":{"input":%d,"state":%d},"hex":"31 %02X )"
                      R"(%02X","text":"input %d: state %d","time":"2026-12-15T09:%02d:%02d.%03dZ"})"
                      "\n",
                      input, state, input, state, input, state, i / 60000, i / 1000 % 60, i % 1000);
        text += line;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written ? path : std::string();
}

// The recording read for one module and for `modules`: how long until every
// port listens, and the RSS then.
int replay(const char* exe, int modules) {
    constexpr unsigned short kBasePort = 20000;
    const std::string file = denseRecording(56000); // about 7 MB
    if (file.empty()) {
        std::fprintf(stderr, "cannot write the recording\n");
        return 1;
    }
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    for (const int n : {1, modules}) {
        const auto started = Clock::now();
        Sim sim(exe, {"--modules", std::to_string(n), "--quiet", "--replay", file}, 0, kBasePort);
        // Generous: a fault here made 100 modules take 15 s and more.
        bool up = false;
        for (int i = 0; i < 60 && !up; ++i)
            up = Sim::accepts(static_cast<unsigned short>(kBasePort + n - 1));
        if (!up) {
            std::fprintf(stderr, "simulator did not start\n");
            ::unlink(file.c_str());
            return 1;
        }
        std::printf("replay of a 7 MB recording (56,000 lines), %d modules: listening on every "
                    "port after %.0f ms, RSS %.1f MB\n",
                    n, msSince(started), sim.rssKb() / 1024.0);
    }
    ::unlink(file.c_str());
    return 0;
}

// --replay-loop of a dense recording played 1,000 times as fast (a million
// reports a second): one client never reads, another reads everything and
// checks the link every 100 ms. The simulator's RSS and CPU, and how long the
// link checks wait, and behind how many bytes of reports.
int replayLoop(const char* exe, int seconds) {
    const std::string file = denseRecording(10000);
    if (file.empty()) {
        std::fprintf(stderr, "cannot write the recording\n");
        return 1;
    }
    Sim sim(exe, {"--quiet", "--replay", file, "--replay-loop", "--replay-speed", "1000"});
    if (!sim.ready()) {
        std::fprintf(stderr, "simulator did not start\n");
        ::unlink(file.c_str());
        return 1;
    }
    const long long rssBefore = sim.rssKb();
    const int deaf = connectTo(sim.port);
    const int probe = connectTo(sim.port);
    waitFor(deaf, POLLOUT, kStartTimeoutMs);
    waitFor(probe, POLLOUT, kStartTimeoutMs);
    std::vector<double> trips;
    std::vector<double> behind; // bytes of reports read between a question and its answer
    long long received = 0, readSinceAsked = 0, peakRss = rssBefore;
    int skip = 0; // of the report under way
    bool waiting = false;
    Clock::time_point asked{}, nextAsk = Clock::now();
    const long long cpu0 = sim.cpuNs();
    const auto start = Clock::now();
    auto nextSample = start;
    while (msSince(start) < seconds * 1000.0) {
        const auto now = Clock::now();
        if (!waiting && now >= nextAsk && ::send(probe, "\x01", 1, MSG_NOSIGNAL) == 1) {
            waiting = true;
            asked = now;
            readSinceAsked = 0;
        }
        pollfd p{probe, POLLIN, 0};
        ::poll(&p, 1, 5);
        if (p.revents & POLLIN) {
            unsigned char b[65536];
            const ssize_t n = ::recv(probe, b, sizeof b, 0);
            for (ssize_t i = 0; i < n; ++i) {
                if (skip > 0) {
                    --skip;
                } else if (b[i] == 0x31) {
                    skip = 2;
                } else if (b[i] == 0x01 && waiting) {
                    trips.push_back(msSince(asked));
                    behind.push_back(static_cast<double>(readSinceAsked));
                    waiting = false;
                    nextAsk = asked + std::chrono::milliseconds(100);
                }
                ++readSinceAsked;
            }
            received += std::max<ssize_t>(n, 0);
        }
        if (Clock::now() >= nextSample) {
            peakRss = std::max(peakRss, sim.rssKb());
            nextSample += std::chrono::milliseconds(100);
        }
    }
    const double cpuShare = (sim.cpuNs() - cpu0) / 1e6 / (seconds * 10.0);
    const long long rssEnd = sim.rssKb();
    ::close(deaf);
    ::close(probe);
    ::unlink(file.c_str());
    std::printf("replay-loop of 10,000 reports a round at 1,000 times the speed, %d s, a client "
                "that never reads beside one that checks the link:\n",
                seconds);
    std::printf("  simulator RSS: before %.1f MB, peak %.1f MB, end %.1f MB; CPU %.0f %%\n",
                rssBefore / 1024.0, peakRss / 1024.0, rssEnd / 1024.0, cpuShare);
    std::printf("  the other client read %.1f MB; its 0x01 answered %zu times, round trip median "
                "%.1f ms, max %.1f ms; read before the answer: median %.0f bytes, max %.0f "
                "bytes%s\n",
                received / 1e6, trips.size(), percentile(trips, 0.5), percentile(trips, 1.0),
                percentile(behind, 0.5), percentile(behind, 1.0),
                waiting ? " (the last one still unanswered)" : "");
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_sim hog|hogs|fdlimit|scale|replay|replay-loop SIM [N] "
                             "[-- SIM-OPTIONS]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const char* exe = argv[2];
    int n = 0;
    std::vector<std::string> extra;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            extra.assign(argv + i + 1, argv + argc);
            break;
        }
        n = std::atoi(argv[i]);
    }
    if (mode == "hog")
        return hog(exe, std::clamp(n > 0 ? n : 20, 1, 120), extra);
    if (mode == "hogs")
        return hogs(exe, std::clamp(n > 0 ? n : 30, 1, 300), extra);
    if (mode == "scale")
        return scale(exe, std::clamp(n > 0 ? n : 20, 1, 300), extra);
    if (mode == "fdlimit")
        return fdlimit(exe, std::clamp(n > 0 ? n : 1060, 60, 5000), extra);
    if (mode == "replay")
        return replay(exe, std::clamp(n > 0 ? n : 100, 2, 10000));
    if (mode == "replay-loop")
        return replayLoop(exe, std::clamp(n > 0 ? n : 30, 1, 300));
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
