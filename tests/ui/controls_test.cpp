// The stand-ins for the original's controls: the spin edit and the
// auto-completing list, and the application's title and error box text.
#include "link/errors.h"
#include "ui/application.h"
#include "ui/completing_combo.h"
#include "ui/spin_edit.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

using namespace brimal::ui;

// Exercises the spin edit, the completing list and the title and error text helpers on their own,
// without the form or a connection. Text rules are tables: a slot ending in _data fills the rows,
// and Qt Test runs the slot of the same name once per row. The interactive tests show a window
// first, because focus has to work, then send key and wheel events. Their steps build on one
// another, so an expected text or event list includes the effect of the steps before it. The error
// box test also sets program-wide state, the application name and the exception display.
class ControlsTest : public QObject {
    Q_OBJECT
private slots:
    void spinTextIsRead_data();
    void spinTextIsRead();
    void spinEditTypingArrowsAndLeaving();
    void completionLookup();
    void comboChangeEvents();
    void applicationTitleFromExecutable_data();
    void applicationTitleFromExecutable();
    void errorBoxText_data();
    void errorBoxText();
    void errorBoxLooksAsTheFrameworksDoes();
    void wheelActsOnlyWithFocus();
};

// One notch of the mouse wheel, turned away from the user, over `w`.
static void wheelDown(QWidget* w) {
    const QPointF at = QPointF(w->width() / 2.0, w->height() / 2.0);
    // Qt counts wheel movement in eighths of a degree, so -120 is 15 degrees, the usual single
    // notch. The pixel delta stays null, as with a plain mouse.
    QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    // sendEvent() delivers to `w` directly and returns after it was handled, so callers can check
    // the result at once and the event may live on the stack.
    QApplication::sendEvent(w, &e);
}

void ControlsTest::spinTextIsRead_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value"); // -99 stands for "no number"
    QTest::newRow("decimal") << "9761" << 9761;
    QTest::newRow("leading blanks") << "   12" << 12;
    QTest::newRow("plus") << "+5" << 5;
    QTest::newRow("minus") << "-5" << -5;
    QTest::newRow("dollar hex") << "$1F" << 31;
    QTest::newRow("x hex") << "x1f" << 31;
    QTest::newRow("X hex") << "X1F" << 31;
    QTest::newRow("0x hex") << "0x10" << 16;
    QTest::newRow("0X hex") << "0X10" << 16;
    // The sign comes before the prefix: $10 is 16, then negated.
    QTest::newRow("signed hex") << "-$10" << -16;
    QTest::newRow("int max") << "2147483647" << 2147483647;
    // 2147483648 does not fit an int, so the minus is applied to a long long and the result, which
    // does fit, is narrowed.
    QTest::newRow("int min") << "-2147483648" << int(-2147483648LL);
    QTest::newRow("past int max") << "2147483648" << -99;
    // Hex is held to the same limit as decimal: 4294967295 is refused, not wrapped round to -1.
    QTest::newRow("hex past int max") << "$FFFFFFFF" << -99;
    QTest::newRow("long digits") << "99999999999999999999" << -99;
    QTest::newRow("empty") << "" << -99;
    QTest::newRow("blanks only") << "   " << -99;
    QTest::newRow("lone sign") << "-" << -99;
    QTest::newRow("lone prefix") << "$" << -99;
    QTest::newRow("lone 0x") << "0x" << -99;
    // Blanks are skipped in front of the number, not after it.
    QTest::newRow("trailing blank") << "12 " << -99;
    QTest::newRow("decimal separator") << "1,5" << -99;
    QTest::newRow("decimal point") << "1.5" << -99;
    QTest::newRow("letters") << "abc" << -99;
    QTest::newRow("hex digits without prefix") << "1F" << -99;
    QTest::newRow("two signs") << "+-1" << -99;
    // These count as digits in Unicode, but the parser takes ASCII digits alone.
    QTest::newRow("arabic digits") << QString::fromUtf8("١٢") << -99;
}

void ControlsTest::spinTextIsRead() {
    QFETCH(QString, text);
    QFETCH(int, value);
    const auto parsed = parseSpinText(text);
    // The missing value is checked by itself, since value_or(-99) would make it look the same as a
    // parsed -99. For that reason no row may expect -99 as a real number.
    if (value == -99)
        QVERIFY(!parsed.has_value());
    else
        QCOMPARE(parsed.value_or(-99), value);

    // A field reads text that spells no number as its minimum, and a number unclamped.
    SpinEdit field(20, 64000, 9761);
    // Setting the text through the line edit gets round the filter on typed keys, so refused
    // characters reach value() too. For "+5" the field reads 5, below its minimum of 20.
    field.lineEdit()->setText(text);
    QCOMPARE(field.value(), value == -99 ? 20 : value);
}

void ControlsTest::spinEditTypingArrowsAndLeaving() {
    QWidget window;
    SpinEdit field(20, 64000, 9761, &window);
    QLineEdit other(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    field.setFocus();
    // With everything selected, the first accepted key replaces 9761 instead of adding to it.
    field.lineEdit()->selectAll();
    QTest::keyClicks(&field, "7a0x$0");
    QCOMPARE(field.text(), "700"); // letters and '$' are refused
    QTest::keyClick(&field, Qt::Key_Up);
    QCOMPARE(field.text(), "701");
    field.lineEdit()->setText("70000");
    QCOMPARE(field.value(), 70000); // still being typed: unclamped
    // Moving the focus away is what triggers the clamping; the field has no other cue that typing
    // is over.
    other.setFocus();
    QCOMPARE(field.text(), "64000"); // pulled into range on leaving

    field.setFocus();
    field.lineEdit()->setText("abc"); // pasted text stays as it is
    other.setFocus();
    QCOMPARE(field.text(), "abc");
    QCOMPARE(field.value(), 20);
    // The step starts from what the field reads, not from what it shows: "abc" reads as 20, and
    // one up is 21.
    field.stepBy(1);
    QCOMPARE(field.text(), "21");
    field.lineEdit()->setText("5");
    // 5 - 1 is 4, which is then raised to the minimum of 20.
    field.stepBy(-1);
    QCOMPARE(field.text(), "20"); // the arrows pull into range too
}

void ControlsTest::completionLookup() {
    const QStringList items{"0x30 (set options input)", "0x31 (get options input)",
                            "0x32 (get status inputs)"};
    // The lookup joins the text before the caret and the typed character, then takes the first
    // item that begins so. All three begin with "0", hence index 0.
    QCOMPARE(completionFor(items, "", '0'), std::optional<int>(0));
    QCOMPARE(completionFor(items, "0x3", '1'), std::optional<int>(1));
    // Case is ignored: "0X32 (GET " finds "0x32 (get status inputs)".
    QCOMPARE(completionFor(items, "0X32 (GET", ' '), std::optional<int>(2));
    QCOMPARE(completionFor(items, "0x3", '9'), std::nullopt);
    QCOMPARE(completionFor(items, "запрос", 'x'), std::nullopt);
}

void ControlsTest::comboChangeEvents() {
    CompletingCombo combo(
        {"0x30 (set options input)", "0x31 (get options input)", "0x32 (get status inputs)"},
        QString::fromUtf8("запрос для Brimal1..."));
    combo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&combo));
    QCOMPARE(combo.currentIndex(), -1);
    QCOMPARE(combo.currentText(), QString::fromUtf8("запрос для Brimal1..."));
    QList<int> events; // the selected item at each change event
    connect(&combo, &CompletingCombo::changed, &combo, [&] { events << combo.currentIndex(); });

    combo.setFocus();
    combo.lineEdit()->selectAll();
    QTest::keyClick(combo.lineEdit(), Qt::Key_Delete);
    // Deleting the prompt text reports a change even though the index was -1 before and still is:
    // edits are reported as such, not as changes of index.
    QCOMPARE(events, QList<int>{-1});
    QCOMPARE(combo.currentText(), "");

    QTest::keyClicks(combo.lineEdit(), "0x3");
    // '0' completes to the first item; 'x' and '3' complete to it again: no event.
    QCOMPARE(events, (QList<int>{-1, 0}));
    QCOMPARE(combo.currentText(), "0x30 (set options input)");
    // The completed rest stays selected behind the typed "0x3", so the next key replaces it. That
    // is how '2' below makes "0x32" and moves on to item 2.
    QCOMPARE(combo.lineEdit()->selectedText(), "0 (set options input)");

    QTest::keyClick(combo.lineEdit(), '2');
    QCOMPARE(events, (QList<int>{-1, 0, 2}));
    QCOMPARE(combo.currentText(), "0x32 (get status inputs)");

    QTest::keyClick(combo.lineEdit(), '9'); // no item begins so: inserted, nothing selected
    QCOMPARE(events, (QList<int>{-1, 0, 2, -1}));
    QCOMPARE(combo.currentText(), "0x329"); // typed over the completed rest

    // Deleting does not complete: "0x32" begins item 2, yet no item gets selected. Otherwise the
    // rest would come back with each Backspace.
    QTest::keyClick(combo.lineEdit(), Qt::Key_Backspace);
    QCOMPARE(events.size(), 5);
    QCOMPARE(combo.currentText(), "0x32");
    QCOMPARE(combo.currentIndex(), -1); // an edit, not a pick

    // Down moves from the index, not from the text: from -1 it goes to item 0 although the field
    // shows "0x32".
    QTest::keyClick(&combo, Qt::Key_Down); // the keys change the selected item
    QCOMPARE(events.last(), 0);
    QTest::keyClick(&combo, Qt::Key_Down);
    QCOMPARE(events.last(), 1);
    combo.setCurrentIndex(2); // as a pick in the list does
    QCOMPARE(events.last(), 2);
    QCOMPARE(events.size(), 8);

    // Cutting and pasting are edits: the event with no item selected.
    combo.lineEdit()->setSelection(0, 4);
    QTest::keyClick(combo.lineEdit(), Qt::Key_X, Qt::ControlModifier);
    QCOMPARE(events.size(), 9);
    QCOMPARE(events.last(), -1);
    QCOMPARE(combo.currentText(), " (get status inputs)");
    // Caret to the front without a selection, so the paste puts "0x32" back where it was cut. The
    // text then equals item 2 in full and still selects nothing.
    combo.lineEdit()->home(false);
    QTest::keyClick(combo.lineEdit(), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(events, (QList<int>{-1, 0, 2, -1, -1, 0, 1, 2, -1, -1}));
    QCOMPARE(combo.currentText(), "0x32 (get status inputs)");
    QCOMPARE(combo.currentIndex(), -1); // pasted text is an edit, not a pick
}

void ControlsTest::applicationTitleFromExecutable_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/usr/bin/brimal-terminal"
                           << "brimal-terminal";
    QTest::newRow("windows exe") << "C:/Tools/Project1.exe"
                                 << "Project1";
    // The title ends at the first dot, and letters after the first are lowered:
    // "BRIMAL.Terminal.exe" gives "Brimal". The first letter keeps the case it has, as the next
    // row shows.
    QTest::newRow("upper case rest") << "/opt/BRIMAL.Terminal.exe"
                                     << "Brimal";
    QTest::newRow("first kept lower") << "/x/qELT.exe"
                                      << "qelt";
}

void ControlsTest::applicationTitleFromExecutable() {
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(applicationTitle(path), title);
}

// A full stop is added after a letter or a digit. Text that ends in other punctuation, or is
// empty, stays as it is.
void ControlsTest::errorBoxText_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "Can't change value while socket is active"
                            << "Can't change value while socket is active.";
    QTest::newRow("full stop") << "Done."
                               << "Done.";
    QTest::newRow("closing parenthesis") << "Refused (111)"
                                         << "Refused (111)";
    QTest::newRow("quote") << "on API 'connect'"
                           << "on API 'connect'";
    QTest::newRow("digit") << "code 7"
                           << "code 7.";
    QTest::newRow("empty") << ""
                           << "";
}

void ControlsTest::errorBoxText() {
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(brimal::exceptionDisplayText(message), shown);
}

void ControlsTest::errorBoxLooksAsTheFrameworksDoes() {
    QCoreApplication::setApplicationName("brimal-terminal");
    installMessageBoxExceptionDisplay();
    bool seen = false;
    // The box is modal and blocks guarded() below, so the checks are queued beforehand and run
    // inside the box's own event loop.
    QTimer::singleShot(0, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box);
        seen = true;
        QCOMPARE(box->icon(), QMessageBox::Critical);
        QCOMPARE(box->standardButtons(), QMessageBox::Ok);
        QCOMPARE(box->windowTitle(), "brimal-terminal");
        QCOMPARE(box->text(), "Can't change value while socket is active.");
        // Closing the box ends its event loop and lets guarded() return.
        box->accept();
    });
    brimal::guarded([] { throw brimal::Error("Can't change value while socket is active"); });
    // Fails if no box came up, in which case the checks in the timer would have gone unnoticed.
    QVERIFY(seen);
    // The display is shared by the whole program, so it must not stay installed for the next test.
    brimal::setExceptionDisplay(nullptr);
}

void ControlsTest::wheelActsOnlyWithFocus() {
    QWidget window;
    CompletingCombo combo({"0x30 (set options input)", "0x31 (get options input)"}, "start",
                          &window);
    SpinEdit field(20, 64000, 9761, &window);
    field.move(0, 40);
    QLineEdit other(&window);
    other.move(0, 80);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // A widget has focus only while its window is the active one.
    QApplication::setActiveWindow(&window);
    int changes = 0;
    connect(&combo, &CompletingCombo::changed, &combo, [&] { ++changes; });

    // The focus is parked on a third control, so neither wheel turn below may have an effect.
    other.setFocus();
    wheelDown(&combo);
    wheelDown(&field);
    QCOMPARE(changes, 0);
    QCOMPARE(combo.currentIndex(), -1);
    QCOMPARE(field.text(), "9761");

    combo.setFocus();
    QTRY_VERIFY(combo.hasFocus());
    // One notch down moves from no item to the first, with a single event.
    wheelDown(&combo);
    QCOMPARE(changes, 1);
    QCOMPARE(combo.currentIndex(), 0);
    field.setFocus();
    QTRY_VERIFY(field.hasFocus());
    wheelDown(&field);
    QCOMPARE(field.text(), "9760");
}

// The class is declared in a .cpp file, so its moc output has to be included after it.
QTEST_MAIN(ControlsTest)
#include "controls_test.moc"
