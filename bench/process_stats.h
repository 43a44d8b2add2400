#pragma once

// Figures of this process, or of another, from /proc.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace bench {

// A field of /proc/PROCESS/status in bytes ("VmRSS", "VmHWM"); PROCESS is
// "self" or a process id.
inline long long statusBytes(const char* field, const std::string& process = "self") {
    std::ifstream in("/proc/" + process + "/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::stoll(line.substr(n + 1)) * 1024;
    return -1;
}

inline long long rssBytes() {
    return statusBytes("VmRSS");
}
inline long long peakRssBytes() {
    return statusBytes("VmHWM");
}

// Seconds since this process started, on the boot-time clock.
inline double secondsSinceProcessStart() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long startTicks = 0;
    for (int i = 3; i <= 22 && rest >> field; ++i)
        if (i == 22)
            startTicks = std::stoull(field);
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return now.tv_sec + now.tv_nsec / 1e9 - static_cast<double>(startTicks) / sysconf(_SC_CLK_TCK);
}

// The CPU time a process has used so far, user and system, in seconds; -1
// when it has gone.
inline double cpuSeconds(const std::string& process = "self") {
    std::ifstream in("/proc/" + process + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(end + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) // utime, stime
            ticks += std::stoull(field);
    return static_cast<double>(ticks) / sysconf(_SC_CLK_TCK);
}

} // namespace bench
