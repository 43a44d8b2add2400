// The module-side command parser on any stream, cut into reads anywhere.
#include "protocol/module.h"

#include <cstdint>
#include <cstdlib>

using namespace brimal::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t stride = data[0] % 7 + 1; // the size of each read
    const Bytes stream(data + 1, size - 1);
    CommandParser parser;
    Frame joined;
    for (std::size_t at = 0; at < stream.size(); at += stride) {
        parser.feed(stream.subspan(at, std::min(stride, stream.size() - at)), [&](const Frame& f) {
            if (f.empty() || f.size() != frameLength(f.front()))
                std::abort();
            joined.insert(joined.end(), f.begin(), f.end());
        });
    }
    // Nothing lost, nothing reordered: the frames and what still waits make the stream.
    if (joined.size() > stream.size() || !std::equal(joined.begin(), joined.end(), stream.begin()))
        std::abort();
    if (parser.hasPartialFrame() != (joined.size() < stream.size()))
        std::abort();
    return 0;
}
