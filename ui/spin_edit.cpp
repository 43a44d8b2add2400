#include "ui/spin_edit.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>

#include <algorithm>
#include <limits>

namespace brimal::ui {

std::optional<int> parseSpinText(const QString& text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    int base = 10;
    if (i < n && text[i] == u'$') {
        base = 16;
        ++i;
    } else if (i < n && (text[i] == u'x' || text[i] == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    if (i == n)
        return std::nullopt;
    constexpr long long kLimit = 1LL << 31; // magnitude of the most negative int
    long long magnitude = 0;
    const auto digitValue = [base](char16_t c) -> int {
        if (c >= u'0' && c <= u'9')
            return c - u'0';
        if (base == 16 && c >= u'a' && c <= u'f')
            return c - u'a' + 10;
        if (base == 16 && c >= u'A' && c <= u'F')
            return c - u'A' + 10;
        return -1;
    };
    for (; i < n; ++i) {
        const int digit = digitValue(text[i].unicode());
        if (digit < 0)
            return std::nullopt;
        magnitude = magnitude * base + digit;
        if (magnitude > kLimit)
            return std::nullopt;
    }
    const long long value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

SpinEdit::SpinEdit(int minimum, int maximum, int value, QWidget* parent)
    : QAbstractSpinBox(parent), minimum_(minimum), maximum_(maximum) {
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    setKeyboardTracking(true);
    setValue(value);
}

int SpinEdit::value() const { return parseSpinText(text()).value_or(minimum_); }

void SpinEdit::setValue(int v) { lineEdit()->setText(QString::number(v)); }

int SpinEdit::clamped(long long v) const {
    return static_cast<int>(std::clamp<long long>(v, minimum_, maximum_));
}

void SpinEdit::stepBy(int steps) { setValue(clamped(static_cast<long long>(value()) + steps)); }

// Any text may stand in the field; it is read, not judged.
QValidator::State SpinEdit::validate(QString&, int&) const { return QValidator::Acceptable; }

void SpinEdit::fixup(QString&) const {}

void SpinEdit::keyPressEvent(QKeyEvent* event) {
    const QString typed = event->text();
    const bool plainChar = !typed.isEmpty() && typed[0] >= u' ' &&
                           !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        QApplication::beep();
        return;
    }
    if (plainChar) {
        const QString decimal = locale().decimalPoint();
        const QChar c = typed[0];
        const bool allowed = (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' ||
                             QString(c) == decimal;
        if (!allowed) {
            QApplication::beep();
            return;
        }
    }
    QAbstractSpinBox::keyPressEvent(event);
}

void SpinEdit::focusOutEvent(QFocusEvent* event) {
    if (const auto v = parseSpinText(text()); v && clamped(*v) != *v)
        setValue(clamped(*v));
    QAbstractSpinBox::focusOutEvent(event);
}

} // namespace brimal::ui
