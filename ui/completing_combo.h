#pragma once

#include "ui/input_rules.h"

#include <QComboBox>
#include <QStringList>

namespace brimal::ui {

// An editable drop-down list with auto-completion. `changed` comes for every
// change of the selected item, however it is made, and for every edit of the
// text, except a typed character that completes to the item already selected.
// An edit that is no completion leaves no item selected.
class CompletingCombo : public QComboBox {
    Q_OBJECT
public:
    CompletingCombo(const QStringList& items, const QString& startText, QWidget* parent = nullptr);

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The wheel picks items only while the list has the focus: scrolling over
    // the window must not give commands.
    void wheelEvent(QWheelEvent* event) override;

private:
    void onTextEdited();
    [[nodiscard]] QStringList items() const;

    bool quiet_ = false; // true while we change the index ourselves
};

} // namespace brimal::ui
