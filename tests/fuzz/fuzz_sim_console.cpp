// The simulator's console and script lines: no wait (a script line's, a
// pulse's) beyond the documented 24 h, no input or module that is not there.
// The first byte chooses how many modules; the rest is the text.
#include "sim/console.h"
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

namespace {
void check(const ConsoleCommand& c, int modules) {
    using Verb = ConsoleCommand::Verb;
    if (c.module < 1 || c.module > modules || c.input < 0 || c.input > 3)
        fail(1);
    if (c.verb == Verb::Set && c.value != 0 && c.value != 1)
        fail(2);
    if (c.verb == Verb::Pulse && (c.value < 0 || c.value > kMaxWaitMs))
        fail(3);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const int modules = data[0] == 255 ? kMaxModules : data[0] % 16 + 1;
    const QByteArray text(reinterpret_cast<const char*>(data + 1),
                          static_cast<qsizetype>(size - 1));
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray& line : lines)
        if (const auto command = parseConsoleCommand(QString::fromUtf8(line), modules))
            check(*command, modules);

    QString error;
    const auto steps = parseScript(text, QStringLiteral("fz.script"), &error, modules);
    if (!steps) {
        if (!error.startsWith(QStringLiteral("fz.script:")))
            fail(4);
        return 0;
    }
    if (steps->size() > lines.size())
        fail(5);
    qint64 before = 0;
    for (const ScriptStep& step : *steps) {
        if (step.atMs < before || step.atMs - before > kMaxWaitMs)
            fail(6);
        before = step.atMs;
        const auto command = parseConsoleCommand(step.command, modules);
        if (!command)
            fail(7);
        check(*command, modules);
    }
    return 0;
}
