#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

#include <optional>

namespace brimal::ui {

// The application's title, shown on the taskbar and in error boxes: the
// executable's file name up to its first full stop, with the first character
// unchanged and the rest in lower case.
[[nodiscard]] QString applicationTitle(const QString& executablePath);

// The version from the project, the one the About page shows.
[[nodiscard]] QString applicationVersion();

// Makes the application's exception display a message box with the error icon,
// one OK button and the application's title as caption.
void installMessageBoxExceptionDisplay();

// Ends the application when its last window has closed and its connection
// has closed gracefully after it, so a command given just before still
// leaves; half a second at most.
void quitAfterLastWindowAndConnection();

// What the terminal is started with: `brimal-terminal [ADDRESS[:PORT]]`,
// --help or --version. Qt's own GUI options pass through for QApplication.
struct StartArguments {
    bool help = false;
    bool version = false;
    QString error; // one line: an unknown option or a bad address
    std::optional<QString> address;
    std::optional<int> port;
};
[[nodiscard]] StartArguments parseStartArguments(const QStringList& arguments);
[[nodiscard]] QString startHelpText();

// Registers the bundled Tahoma when the system has it (Debian's fonts-wine) and
// returns the window's font: Tahoma 11 pixels high, or the nearest match.
QFont windowFont();

} // namespace brimal::ui
