// The gateway's configuration from any bytes: what loads, written back and
// loaded again, is the same; what is refused gets one line that names the file.
#include "gateway/config.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Which property failed, for the report; then the crash libFuzzer keeps.
[[noreturn]] static void fail(int check) {
    std::fprintf(stderr, "property %d does not hold\n", check);
    std::abort();
}

using namespace brimal::gateway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray json(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const ConfigResult result = parseConfig(json, QStringLiteral("fz.json"));
    if (!result.config) {
        const QString& e = result.error;
        if (!e.startsWith(QStringLiteral("fz.json: ")) || e.size() <= 9)
            fail(1);
        for (const QChar c : e)
            if (c.unicode() < 0x20 || c.unicode() == 0x7F ||
                (c.unicode() >= 0x80 && c.unicode() <= 0x9F) || c.unicode() == 0x2028 ||
                c.unicode() == 0x2029)
                fail(2);
        return 0;
    }
    if (!result.error.isEmpty())
        fail(3);
    const Config& config = *result.config;
    // No modules is a configuration too: the gateway then waits for a reload.
    if (config.replyTimeoutMs >= config.heartbeatMs || config.heartbeatMs < kMinHeartbeatMs ||
        config.heartbeatMs > kMaxHeartbeatMs || config.replyTimeoutMs < kMinReplyTimeoutMs ||
        config.broker.port == 0)
        fail(4);
    for (const ModuleConfig& m : config.modules)
        if (m.port == 0 || m.name.isEmpty() || m.name.count(u'/') >= kMaxNameSegments)
            fail(5);
    const QByteArray written = configToJson(config);
    const ConfigResult again = parseConfig(written, QStringLiteral("again.json"));
    if (!again.config || !(*again.config == config) || configToJson(*again.config) != written)
        fail(6);
    return 0;
}
