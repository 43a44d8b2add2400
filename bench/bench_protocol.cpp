// The protocol core's hot paths.
#include "protocol/module.h"
#include "protocol/text/hex.h"
#include "protocol/text/reply.h"

#include <benchmark/benchmark.h>

#include <random>

using namespace brimal::protocol;

namespace {
std::vector<std::uint8_t> randomBytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::mt19937 rng(7);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

void LogEntryOfTypeReply(benchmark::State& state) {
    const Frame reply{0x03, 0x03, 0x00, 0x01, 0x02};
    const LocalTime t{2024, 3, 5, 14, 3, 7, 250};
    for (auto _ : state)
        benchmark::DoNotOptimize(logEntry(reply, t));
}
BENCHMARK(LogEntryOfTypeReply);

void DescribePacket(benchmark::State& state) {
    const Frame packet{0x32, 0xFF, 0xFE, 0x00, 0x7F};
    for (auto _ : state)
        benchmark::DoNotOptimize(describe(decode(packet)));
}
BENCHMARK(DescribePacket);

void HexDumpOfFullRead(benchmark::State& state) {
    const auto bytes = randomBytes(kReceiveBufferSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(hexDump(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(HexDumpOfFullRead);

void ParseOneMegabyteOfCommands(benchmark::State& state) {
    const auto bytes = randomBytes(1 << 20);
    for (auto _ : state) {
        CommandParser parser;
        std::size_t frames = 0;
        parser.feed(bytes, [&frames](const Frame&) { ++frames; });
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(ParseOneMegabyteOfCommands);
} // namespace

BENCHMARK_MAIN();
