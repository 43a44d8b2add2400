// HOST[:PORT] as typed: what is accepted is written back and read again the
// same; a port is only ever the decimal number after the host.
#include "link/host_port.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Which property failed, for the report; then the crash libFuzzer keeps.
[[noreturn]] static void fail(int check) {
    std::fprintf(stderr, "property %d does not hold\n", check);
    std::abort();
}

using brimal::link::HostPort;
using brimal::link::splitHostPort;

namespace {
// HOST[:PORT] for a host and port that were read: in brackets where the
// host would otherwise be taken apart.
QString written(const HostPort& hp) {
    const bool bracket =
        hp.host.startsWith(u'[') || (hp.port ? hp.host.contains(u':') : hp.host.count(u':') == 1);
    const QString host = bracket ? u'[' + hp.host + u']' : hp.host;
    return hp.port ? host + u':' + QString::number(*hp.port) : host;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<HostPort> hp = splitHostPort(text);
    if (!hp)
        return 0;
    if (hp->host.isEmpty())
        fail(1);
    if (hp->port) {
        // Up to nine digits, the text after the last ':'.
        const QString digits = text.mid(text.lastIndexOf(u':') + 1);
        if (*hp->port < 0 || *hp->port > 999999999 || digits.toLongLong() != *hp->port ||
            digits.size() > 9)
            fail(2);
    }
    const std::optional<HostPort> again = splitHostPort(written(*hp));
    if (!again || again->host != hp->host || again->port != hp->port)
        fail(3);
    return 0;
}
