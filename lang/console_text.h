#pragma once

// How the programs' texts come in and go out, the same on every platform:
// arguments as the user typed them, and standard output and error as UTF-8
// with LF-ended lines.

#include <QStringList>

namespace brimal::lang {

// Sets up standard output and error; first thing in main().
void useUtf8Console();

// The command line, before any application object exists.
[[nodiscard]] QStringList commandLineArguments(int argc, char* argv[]);

} // namespace brimal::lang
