#include "ui/spin_edit.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QWheelEvent>

#include <algorithm>

namespace brimal::ui {

SpinEdit::SpinEdit(int minimum, int maximum, int value, QWidget* parent)
    : QAbstractSpinBox(parent), minimum_(minimum), maximum_(maximum) {
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    setKeyboardTracking(true);
    setValue(value);
}

int SpinEdit::value() const {
    return parseSpinText(text()).value_or(minimum_);
}

void SpinEdit::setValue(int v) {
    lineEdit()->setText(QString::number(v));
}

int SpinEdit::clamped(long long v) const {
    return static_cast<int>(std::clamp<long long>(v, minimum_, maximum_));
}

void SpinEdit::stepBy(int steps) {
    setValue(clamped(static_cast<long long>(value()) + steps));
}

// Any text may stand in the field; it is read, not judged.
QValidator::State SpinEdit::validate(QString&, int&) const {
    return QValidator::Acceptable;
}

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
        const bool allowed =
            (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || QString(c) == decimal;
        if (!allowed) {
            QApplication::beep();
            return;
        }
    }
    QAbstractSpinBox::keyPressEvent(event);
}

void SpinEdit::wheelEvent(QWheelEvent* event) {
    if (hasFocus())
        QAbstractSpinBox::wheelEvent(event);
    else
        event->ignore();
}

void SpinEdit::focusOutEvent(QFocusEvent* event) {
    if (const auto v = parseSpinText(text()); v && clamped(*v) != *v)
        setValue(clamped(*v));
    QAbstractSpinBox::focusOutEvent(event);
}

} // namespace brimal::ui
