// brimal-sim's arguments (NUL between them): every accepted time is within
// the documented 24 h, every port and count within its range.
#include "sim/options.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Which property failed, for the report; then the crash libFuzzer keeps.
[[noreturn]] static void fail(int check) {
    std::fprintf(stderr, "property %d does not hold\n", check);
    std::abort();
}

using namespace brimal::sim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QStringList arguments{QStringLiteral("brimal-sim")};
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const QByteArray& word : bytes.split('\0'))
        arguments << QString::fromUtf8(word);
    const ParseResult result = parseOptions(arguments);
    if (!result.options) {
        if (result.error.isEmpty() == !(result.help || result.version))
            fail(1);
        return 0;
    }
    const Options& o = *result.options;
    for (const long long ms : {o.rebootMs, o.replyDelayMs, o.chatterMs})
        if (ms < 0 || ms > kMaxWaitMs)
            fail(2);
    if (o.modules < 1 || o.modules > kMaxModules ||
        (o.port != 0 && o.port + o.modules - 1 > 65535) || o.closeAfter < 0 || o.resetAfter < 0 ||
        o.flood < 0 || o.garbage < 0 || o.maxClients < 0)
        fail(3);
    for (const InputSetup& input : o.inputs)
        if (input.state > 1 || input.processing > 1)
            fail(4);
    return 0;
}
