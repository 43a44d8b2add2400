// Describing and logging whatever a peer sends, with any count of bytes.
#include "protocol/text/hex.h"
#include "protocol/text/reply.h"

#include <cstdint>
#include <cstdlib>

using namespace brimal::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kReceiveBufferSize)
        size = kReceiveBufferSize; // one read never takes more
    const Bytes packet(data, size);
    const std::string entry = logEntry(packet, {2024, 3, 5, 14, 3, 7, 250});
    const std::string dump = hexDump(packet);
    if (dump.size() != size * 3 || entry.find("\r\nREC: " + dump + "\r\n") == std::string::npos ||
        entry.compare(entry.size() - 2, 2, "\r\n") != 0)
        std::abort();
    // The description depends on the first five bytes only.
    if (size > 5 && describe(decode(packet)) != describe(decode(packet.first(5))))
        std::abort();
    return 0;
}
