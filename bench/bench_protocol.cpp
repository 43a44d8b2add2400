// The protocol core's hot paths.
#include "protocol/conversation.h"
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

// One connected conversation, for the three below.
struct Talking {
    SeededRandom random{1};
    Conversation conversation{Conversation::Settings{0, 2000, 5000, false, 0}, random};
    Event event;
    Nanos now = 0;
    Talking() {
        conversation.start(now);
        conversation.connected(now);
        drain();
    }
    std::size_t drain() {
        std::size_t n = 0;
        while (conversation.next(event))
            ++n;
        return n;
    }
};

// An input-change report in a read of its own, from the bytes to its event.
void ConversationReport(benchmark::State& state) {
    Talking t;
    const Frame report{0x31, 0x02, 0xFE};
    for (auto _ : state) {
        t.now += 1000;
        t.conversation.received(report, t.now);
        benchmark::DoNotOptimize(t.drain());
    }
}
BENCHMARK(ConversationReport);

// A request, its write, its answer and its result.
void ConversationRequestAndAnswer(benchmark::State& state) {
    Talking t;
    const Frame answer{0x32, 0xFF, 0xFE, 0x00, 0x7F};
    for (auto _ : state) {
        t.now += 1000;
        t.conversation.send(GetInputStates{}, 1, t.now);
        t.conversation.received(answer, t.now);
        benchmark::DoNotOptimize(t.drain());
    }
}
BENCHMARK(ConversationRequestAndAnswer);

// A full read of reports (3,341 of them), handed out one by one: copied
// (0), or read in place (1).
void ConversationFloodRead(benchmark::State& state) {
    Talking t;
    Frame read;
    while (read.size() + 3 <= kReceiveBufferSize)
        read.insert(read.end(), {0x31, 0x01, 0xFE});
    std::size_t packets = 0;
    for (auto _ : state) {
        t.now += 1000;
        if (state.range(0) != 0)
            t.conversation.receivedInPlace(read, t.now);
        else
            t.conversation.received(read, t.now);
        packets += t.drain();
    }
    state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(ConversationFloodRead)->Arg(0)->Arg(1);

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
