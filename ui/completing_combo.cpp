#include "ui/completing_combo.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QScopedValueRollback>
#include <QWheelEvent>

namespace brimal::ui {

CompletingCombo::CompletingCombo(const QStringList& items, const QString& startText,
                                 QWidget* parent)
    : QComboBox(parent) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setCompleter(nullptr); // completion is ours, with the rules above
    {
        QScopedValueRollback quiet(quiet_, true);
        addItems(items);
        setCurrentIndex(-1);
        setEditText(startText);
    }
    connect(this, &QComboBox::currentIndexChanged, this, [this] {
        if (!quiet_)
            emit changed();
    });
    connect(lineEdit(), &QLineEdit::textEdited, this, &CompletingCombo::onTextEdited);
    lineEdit()->installEventFilter(this);
}

QStringList CompletingCombo::items() const {
    QStringList list;
    for (int i = 0; i < count(); ++i)
        list << itemText(i);
    return list;
}

bool CompletingCombo::eventFilter(QObject* watched, QEvent* event) {
    if (watched != lineEdit() || event->type() != QEvent::KeyPress)
        return QComboBox::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    const QString typed = key->text();
    if (typed.size() != 1 || typed[0] < u' ' || typed[0] == QChar(0x7F) ||
        (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
        return QComboBox::eventFilter(watched, event);

    QLineEdit* edit = lineEdit();
    const QString before =
        edit->hasSelectedText() ? edit->text().left(edit->selectionStart()) : edit->text();
    const auto item = completionFor(items(), before, typed[0]);
    if (!item)
        return false; // inserted as typed; textEdited reports it
    const qsizetype kept = before.size() + 1;
    if (*item != currentIndex())
        setCurrentIndex(*item); // reports the change
    setEditText(itemText(*item));
    edit->setSelection(int(itemText(*item).size()), int(kept - itemText(*item).size()));
    return true;
}

void CompletingCombo::wheelEvent(QWheelEvent* event) {
    if (hasFocus())
        QComboBox::wheelEvent(event);
    else
        event->ignore();
}

void CompletingCombo::onTextEdited() {
    QLineEdit* edit = lineEdit();
    if (currentIndex() != -1) {
        const QString text = edit->text();
        const int cursor = edit->cursorPosition();
        QScopedValueRollback quiet(quiet_, true);
        setCurrentIndex(-1);
        setEditText(text);
        edit->setCursorPosition(cursor);
    }
    emit changed();
}

} // namespace brimal::ui
