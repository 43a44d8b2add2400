#pragma once

#include <QString>

namespace brimal::ui {

// Where the terminal's command-line texts go: --help and --version to
// standard output, usage errors to standard error.
enum class StartStream { Output, Error };

// Writes a text of the command line's handling to its stream. A window
// program on Windows started from Explorer or a shortcut has no stream to
// write to: there, unless the stream is redirected, the text shows in a
// message box instead (the error icon for errors), and returns once it is
// closed.
void showStartText(StartStream stream, const QString& text);

} // namespace brimal::ui
