#pragma once

#include "ui/input_rules.h"

#include <QAbstractSpinBox>
#include <QString>

namespace brimal::ui {

// An integer field with up and down arrows that keeps whatever text is typed or
// pasted into it. Typing takes digits, signs, the decimal separator and editing
// keys; other characters beep. The arrows and the Up and Down keys step by one,
// and both they and leaving the field pull a number into the range. Its value
// is the number the text spells, unclamped, or the minimum when it spells none.
class SpinEdit : public QAbstractSpinBox {
    Q_OBJECT
public:
    SpinEdit(int minimum, int maximum, int value, QWidget* parent = nullptr);

    [[nodiscard]] int value() const;
    void setValue(int value);
    [[nodiscard]] int minimum() const { return minimum_; }
    [[nodiscard]] int maximum() const { return maximum_; }
    using QAbstractSpinBox::lineEdit; // its text, as typed or pasted

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

protected:
    StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    // Steps only while the field has the focus, so that scrolling over the
    // window never changes the port or an input's setup.
    void wheelEvent(QWheelEvent* event) override;

private:
    [[nodiscard]] int clamped(long long v) const;

    int minimum_;
    int maximum_;
};

} // namespace brimal::ui
