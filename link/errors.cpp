#include "link/errors.h"

#include <QDebug>

namespace brimal {

namespace {
ExceptionDisplay& display() {
    static ExceptionDisplay current = [](const QString& text) { qWarning().noquote() << text; };
    return current;
}
} // namespace

ExceptionDisplay setExceptionDisplay(ExceptionDisplay replacement) {
    return std::exchange(display(), std::move(replacement));
}

QString exceptionDisplayText(const QString& message) {
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void showException(const QString& message) {
    if (display())
        display()(exceptionDisplayText(message));
}

} // namespace brimal
