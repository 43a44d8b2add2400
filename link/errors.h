#pragma once

#include <QString>

#include <functional>
#include <stdexcept>
#include <utility>

namespace brimal {

// The one exception type that handlers raise. It ends the handler and reaches
// the application's exception display through `guarded`.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The application's exception display: gets the final text of the message box.
// The default writes to the Qt log; the window installs a message box and tests
// install a recorder. Returns the display it replaces.
using ExceptionDisplay = std::function<void(const QString& text)>;
ExceptionDisplay setExceptionDisplay(ExceptionDisplay display);

// The text the display shows: the message, with a full stop appended when its
// last character sorts after '.'.
[[nodiscard]] QString exceptionDisplayText(const QString& message);

// Hands `message` to the display, as the text above.
void showException(const QString& message);

// Runs `handler`; any exception ends it and goes to the exception display.
// Every entry point from the event loop runs its handler through this, so no
// exception ever crosses Qt's event loop.
template <class F> void guarded(F&& handler) noexcept {
    try {
        std::forward<F>(handler)();
    } catch (const std::exception& e) {
        showException(QString::fromUtf8(e.what()));
    } catch (...) {
        showException(QStringLiteral("Unknown error"));
    }
}

} // namespace brimal
