#pragma once

#include <QComboBox>
#include <QStringList>

#include <optional>

namespace brimal::ui {

// The item that a typed character completes to: the first item that begins,
// ignoring letter case, with `before` (the text in front of the selected part)
// followed by `typed`. Empty when none does.
[[nodiscard]] std::optional<int> completionFor(const QStringList& items, const QString& before,
                                               QChar typed);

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

private:
    void onTextEdited();
    [[nodiscard]] QStringList items() const;

    bool quiet_ = false; // true while we change the index ourselves
};

} // namespace brimal::ui
