// The real window on the offscreen platform, driven by clicks and keys,
// against a loopback peer.
#include "link/client_socket.h"
#include "link/errors.h"
#include "support/loopback_peer.h"
#include "ui/Unit1.h"
#include "ui/completing_combo.h"
#include "ui/spin_edit.h"

#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>

using namespace brimal;
using brimal::test::LoopbackPeer;

namespace {
const QRegularExpression kSendStatus(R"(^SEND \[\d\d:\d\d:\d\d\.\d\d\d\]: (.*)$)");

// The next control that Tab moves to from `w`.
QWidget* nextTabStop(QWidget* w) {
    QWidget* next = w->nextInFocusChain();
    while (next != w && (w->isAncestorOf(next) || !(next->focusPolicy() & Qt::TabFocus)))
        next = next->nextInFocusChain();
    return next;
}

// The hex part of a SEND status text, or "<none>" when it is no such text.
QString sentHex(const QString& status) {
    const auto m = kSendStatus.match(status);
    return m.hasMatch() ? m.captured(1) : QStringLiteral("<none>");
}

struct Window {
    TForm1 form;
    QStringList errorBoxes;
    ExceptionDisplay previous;

    explicit Window(const LoopbackPeer* peer = nullptr) {
        previous = setExceptionDisplay([this](const QString& t) { errorBoxes << t; });
        // Never the default address: only loopback is talked to.
        form.IP->setText(QStringLiteral("127.0.0.1"));
        if (peer)
            form.port->setValue(peer->port());
        form.show();
    }
    ~Window() { setExceptionDisplay(previous); }

    void click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
    // Connects as the operator does: a command, then wait for the connect text.
    void connect(QAbstractButton* via) {
        click(via);
        QTRY_VERIFY(form.sbPanel0->text().startsWith("Connect to "));
        QVERIFY(form.link()->isConnected());
    }
    QString memo() {
        form.flushLog();
        return form.Memo1->toPlainText();
    }
};
} // namespace

class FormTest : public QObject {
    Q_OBJECT
private slots:
    void controlsStandWhereTheyBelong_data();
    void controlsStandWhereTheyBelong();
    void windowAndStartState();
    void firstCommandConnectsSecondSends();
    void rebootWhileConnected();
    void setOptionsFromInputPage();
    void typingIntoListWhileConnected();
    void modeSwitchEnablesAndDisables();
    void portTextThatIsNoNumberConnectsToPort20_data();
    void portTextThatIsNoNumberConnectsToPort20();
    void changedAddressWhileConnectedShowsErrorBox();
    void replyLandsInMemoEvenOnAboutPage();
    void pageSwitchingMovesSharedFields();
    void closingWhileConnected();
    void commandJustBeforeClosingStillLeaves();
    void statusPanelsReadableByAssistiveTechnology();
    void hostNameThatLooksLikeMarkupShowsAsPlainText();
    void namedControlsKeepTheirValueReadable();
};

void FormTest::controlsStandWhereTheyBelong_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    const auto row = [](const char* name, const char* parent, QRect g, const char* text = "") {
        QTest::newRow(name) << name << parent << g << QString::fromUtf8(text);
    };
    row("PageControl1", "Form1", {0, 0, 440, 177});
    row("sb", "Form1", {0, 177, 440, 19});
    row("rb1", "TabSheet1", {16, 5, 182, 17}, "automatic (every 2000 ms)");
    row("rb2", "TabSheet1", {16, 22, 113, 17}, "manual");
    row("b1", "TabSheet1", {18, 45, 175, 25}, "0x01 (check if a connection)");
    row("b2", "TabSheet1", {18, 74, 175, 25}, "0x02 (reboot the module)");
    row("b3", "TabSheet1", {18, 103, 175, 25}, "0x03 (request type of module)");
    row("b4", "TabSheet1", {18, 132, 175, 25}, "0x04 (request serial number)");
    row("Memo1", "TabSheet1", {203, 45, 201, 112}, "response module...");
    row("IP", "TabSheet1", {203, 17, 121, 21});
    row("port", "TabSheet1", {326, 17, 78, 22}, "9761");
    row("Label1", "TabSheet1", {203, 3, 45, 13}, "IP modul:");
    row("Label2", "TabSheet1", {326, 3, 24, 13}, "Port:");
    row("GroupBox3", "TabSheet2", {18, 116, 175, 42}, " Processing ");
    row("proce", "GroupBox3", {8, 16, 33, 17}, "on");
    row("RadioButton2", "GroupBox3", {71, 16, 33, 17}, "off");
    row("comm", "TabSheet2", {18, 7, 175, 21}, "запрос для Brimal1...");
    row("num_inp", "TabSheet2", {18, 45, 175, 22}, "0");
    row("durat", "TabSheet2", {18, 88, 175, 22}, "5");
    row("Label3", "TabSheet2", {18, 30, 68, 13}, "Number input:");
    row("Label4", "TabSheet2", {18, 73, 128, 13}, "Duration bouncing * 20ms:");
    row("Panel1", "TabSheet3", {180, 5, 224, 156});
    row("Image1", "Panel1", {1, 1, 222, 154});
    row("AboutMemo", "TabSheet3", {4, 6, 171, 155}, "Management software module Brimal-1");
}

void FormTest::controlsStandWhereTheyBelong() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    TForm1 form;
    auto* w = form.findChild<QWidget*>(name);
    QVERIFY(w);
    QCOMPARE(w->parentWidget()->objectName(), parent);
    if (qobject_cast<QLabel*>(w) && name.startsWith("Label")) {
        // Labels size themselves to their caption, as the original's do.
        QCOMPARE(w->pos(), geometry.topLeft());
        QCOMPARE(w->height(), geometry.height());
        QVERIFY(w->width() >= geometry.width());
        QVERIFY(w->width() >= w->sizeHint().width());
    } else {
        QCOMPARE(w->geometry(), geometry);
    }
    QString shown;
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        shown = b->text();
    else if (auto* l = qobject_cast<QLabel*>(w))
        shown = l->text();
    else if (auto* g = qobject_cast<QGroupBox*>(w))
        shown = g->title();
    else if (auto* m = qobject_cast<QPlainTextEdit*>(w))
        shown = m->toPlainText().section(u'\n', 0, 0);
    else if (auto* c = qobject_cast<QComboBox*>(w))
        shown = c->currentText();
    else if (auto* s = qobject_cast<QAbstractSpinBox*>(w))
        shown = s->text();
    QCOMPARE(shown, text);
}

void FormTest::windowAndStartState() {
    TForm1 form;
    QCOMPARE(form.size(), QSize(440, 196));
    QCOMPARE(form.windowTitle(),
             QString::fromUtf8("  qelt_Терминал для Ethernet-модулей Brimal1 (Grenlo, Zazi)"));
    QVERIFY(form.windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(!(form.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QCOMPARE(form.font().pixelSize(), 11);
    QCOMPARE(QFontInfo(form.font()).family(),
             "Tahoma"); // from fonts-wine, which bootstrap installs
    QCOMPARE(form.PageControl1->tabPosition(), QTabWidget::West);
    QCOMPARE(form.PageControl1->currentWidget(), form.TabSheet1);
    QCOMPARE(form.PageControl1->tabText(0), QString::fromUtf8("Основные"));
    QCOMPARE(form.PageControl1->tabText(1), "Brimal1");
    QCOMPARE(form.PageControl1->tabText(2), "About");
    QCOMPARE(form.sbPanel0->width(), 225);
    QCOMPARE(form.sbPanel0->text(), "");
    QCOMPARE(form.sbPanel1->text(), "");
    QVERIFY(!form.sb->isSizeGripEnabled());
    QVERIFY(form.rb2->isChecked() && !form.rb1->isChecked());
    for (QWidget* w :
         std::initializer_list<QWidget*>{form.b1, form.b2, form.b3, form.b4, form.comm})
        QVERIFY(w->isEnabled());
    QVERIFY(form.proce->isChecked());
    QCOMPARE(form.comm->currentIndex(), -1);
    QCOMPARE(form.comm->count(), 3);
    QCOMPARE(form.comm->itemText(2), "0x32 (get status inputs)");
    QVERIFY(
        QRegularExpression(R"(^(10|172|192)\.\d+\.\d+\.\d+$)").match(form.IP->text()).hasMatch());
    QCOMPARE(form.port->minimum(), 20);
    QCOMPARE(form.port->maximum(), 64000);
    QCOMPARE(form.num_inp->maximum(), 3);
    QCOMPARE(form.durat->maximum(), 1000);
    QVERIFY(!form.link()->polling());
    QCOMPARE(form.link()->pollStep(), 0);
    QVERIFY(!form.Image1->pixmap().isNull());
    QCOMPARE(form.Image1->pixmap().size(), QSize(222, 152)); // 458 x 314 scaled, proportions kept
    QVERIFY(form.AboutMemo->toPlainText().contains("\"Connection\"."));
    // The About page names the platform the program runs on.
#ifdef Q_OS_WIN
    const QString edition = QStringLiteral("\nQt 6 edition for Windows\n");
#else
    const QString edition = QStringLiteral("\nQt 6 edition for Linux\n");
#endif
    QVERIFY2(form.AboutMemo->toPlainText().contains(edition),
             qPrintable(form.AboutMemo->toPlainText()));
    QVERIFY(!form.AboutMemo->toPlainText().contains(QStringLiteral("%2")));
    // Every field is labelled for assistive technology.
    QCOMPARE(form.Label1->buddy(), form.IP);
    QCOMPARE(form.Label2->buddy(), form.port);
    QCOMPARE(form.Label3->buddy(), form.num_inp);
    QCOMPARE(form.Label4->buddy(), form.durat);
    QVERIFY(!form.comm->accessibleName().isEmpty());
    QVERIFY(!form.Memo1->accessibleName().isEmpty());
}

void FormTest::firstCommandConnectsSecondSends() {
    LoopbackPeer peer;
    Window w(&peer);
    w.click(w.form.b3);
    QCOMPARE(w.form.sbPanel1->text(), "");
    QTRY_COMPARE(w.form.sbPanel0->text(), "Connect to localhost...");
    w.click(w.form.b3);
    QCOMPARE(sentHex(w.form.sbPanel1->text()), "03");
    QTRY_COMPARE(peer.received(), QByteArray("\x03", 1));
}

void FormTest::rebootWhileConnected() {
    LoopbackPeer peer;
    Window w(&peer);
    w.connect(w.form.b1);
    w.click(w.form.b2);
    QCOMPARE(sentHex(w.form.sbPanel1->text()), "02");
    QTRY_COMPARE(peer.received(), QByteArray("\x02", 1));
}

void FormTest::setOptionsFromInputPage() {
    LoopbackPeer peer;
    Window w(&peer);
    w.connect(w.form.b1);
    w.form.PageControl1->setCurrentWidget(w.form.TabSheet2);
    w.form.num_inp->setValue(1);
    w.click(w.form.RadioButton2);
    w.form.durat->setValue(5);
    w.form.comm->setCurrentIndex(0); // a pick in the list
    QCOMPARE(sentHex(w.form.sbPanel1->text()), "30 01 00 05");
    QTRY_COMPARE(peer.received(), QByteArray("\x30\x01\x00\x05", 4));

    // A duration past 255 goes out as its low eight bits, and shows so.
    w.form.durat->setValue(300);
    w.click(w.form.proce);
    w.form.comm->setCurrentIndex(1);
    w.form.comm->setCurrentIndex(0);
    QCOMPARE(sentHex(w.form.sbPanel1->text()), "30 01 01 2C");
}

void FormTest::typingIntoListWhileConnected() {
    LoopbackPeer peer;
    Window w(&peer);
    w.connect(w.form.b1);
    w.form.PageControl1->setCurrentWidget(w.form.TabSheet2);
    w.form.num_inp->setValue(2);
    QLineEdit* edit = w.form.comm->lineEdit();
    edit->setFocus();
    edit->end(false);
    QStringList statuses;
    QObject::connect(w.form.link(), &link::ModuleLink::sendStatus, w.form.link(),
                     [&](const QString& s) { statuses << sentHex(s); });
    QTest::keyClicks(edit, "zz"); // no item: a status with nothing sent, per keystroke
    QCOMPARE(statuses, (QStringList{"", ""}));
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, "0x31"); // '0' completes to 0x30 and gives it; '1' gives 0x31
    QCOMPARE(statuses, (QStringList{"", "", "", "30 02 01 05", "31 02"}));
    QTRY_COMPARE(peer.received(), QByteArray("\x30\x02\x01\x05\x31\x02", 6));
}

void FormTest::modeSwitchEnablesAndDisables() {
    Window w;
    const auto commands = {static_cast<QWidget*>(w.form.b1), static_cast<QWidget*>(w.form.b2),
                           static_cast<QWidget*>(w.form.b3), static_cast<QWidget*>(w.form.b4),
                           static_cast<QWidget*>(w.form.comm)};
    w.click(w.form.rb1);
    for (QWidget* c : commands)
        QVERIFY(!c->isEnabled());
    QVERIFY(w.form.IP->isEnabled() && w.form.port->isEnabled());
    QVERIFY(w.form.link()->polling());
    QCOMPARE(w.form.link()->pollStep(), 0); // the first tick is a full interval away
    w.click(w.form.rb2);
    for (QWidget* c : commands)
        QVERIFY(c->isEnabled());
    QVERIFY(!w.form.link()->polling());
}

void FormTest::portTextThatIsNoNumberConnectsToPort20_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("letters") << "abc";
    QTest::newRow("decimal separator") << "1,5";
}

void FormTest::portTextThatIsNoNumberConnectsToPort20() {
    QFETCH(QString, text);
    LoopbackPeer peer(QHostAddress::LocalHost, 20);
    if (!peer.listening())
        QSKIP(
            "port 20 is not ours to listen on here (scripts/test runs this in its own namespace)");
    Window w;
    w.form.port->lineEdit()->setText(text);
    w.click(w.form.b1);
    QTRY_COMPARE(peer.accepted(), 1);
    QTRY_COMPARE(w.form.sbPanel0->text(), "Connect to localhost...");
}

void FormTest::changedAddressWhileConnectedShowsErrorBox() {
    LoopbackPeer peer;
    Window w(&peer);
    w.connect(w.form.b1);
    w.form.IP->setText("127.0.0.2");
    w.click(w.form.b4);
    QCOMPARE(w.errorBoxes, QStringList{"Can't change value while socket is active."});
    QCOMPARE(w.form.sbPanel1->text(), "");
    QVERIFY(w.form.link()->isConnected());
    QTest::qWait(50);
    QVERIFY(peer.received().isEmpty());
}

void FormTest::replyLandsInMemoEvenOnAboutPage() {
    LoopbackPeer peer;
    peer.setResponder([](const QByteArray&) { return QByteArray("\x04\x12\x34", 3); });
    Window w(&peer);
    w.connect(w.form.b4);
    w.form.PageControl1->setCurrentWidget(w.form.TabSheet3);
    w.form.link()->sendCommand({"127.0.0.1", peer.port()}, protocol::GetSerial{});
    QTRY_VERIFY(w.memo().contains(QString::fromUtf8("Серийный номер изделия: 4660")));
    static const QRegularExpression shape(
        QString::fromUtf8(R"(^response module...\n\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}\n)"
                          R"(REC: 04 12 34 \nСерийный номер изделия: 4660\n$)"));
    QVERIFY2(shape.match(w.memo()).hasMatch(), qPrintable(w.memo()));
    w.form.PageControl1->setCurrentWidget(w.form.TabSheet2);
    QCOMPARE(w.form.Memo1->parentWidget(), w.form.TabSheet2);
    QVERIFY(w.form.Memo1->isVisible());

    // Each entry is followed by an empty line.
    w.form.link()->sendCommand({"127.0.0.1", peer.port()}, protocol::GetSerial{});
    QTRY_COMPARE(w.memo().count(QString::fromUtf8("4660")), 2);
    QVERIFY(w.memo().contains(QString::fromUtf8("4660\n\n")));
}

void FormTest::pageSwitchingMovesSharedFields() {
    Window w;
    w.form.IP->setText("127.0.0.9");
    w.form.port->lineEdit()->setText("1234");
    const QString memo = w.form.Memo1->toPlainText() + "\nnotes";
    w.form.Memo1->setPlainText(memo);
    const QList<QWidget*> shared{w.form.IP, w.form.port, w.form.Memo1, w.form.Label1,
                                 w.form.Label2};
    const auto parents = [&] {
        QList<QWidget*> p;
        for (QWidget* s : shared)
            p << s->parentWidget();
        return p;
    };
    const auto all = [](QWidget* page) { return QList<QWidget*>(5, page); };

    w.form.PageControl1->setCurrentWidget(w.form.TabSheet2);
    QCOMPARE(parents(), all(w.form.TabSheet2));
    QCOMPARE(w.form.IP->geometry(), QRect(203, 17, 121, 21));
    QVERIFY(w.form.IP->isVisible());
    // Joined the end of the page's tab order, in order.
    QCOMPARE(nextTabStop(w.form.durat), w.form.IP);
    QCOMPARE(nextTabStop(w.form.IP), w.form.port);
    QCOMPARE(nextTabStop(w.form.port), w.form.Memo1);
    w.form.PageControl1->setCurrentWidget(w.form.TabSheet3);
    QCOMPARE(parents(), all(w.form.TabSheet2));
    w.form.PageControl1->setCurrentWidget(w.form.TabSheet1);
    QCOMPARE(parents(), all(w.form.TabSheet1));
    w.form.PageControl1->setCurrentWidget(w.form.TabSheet3);
    w.form.PageControl1->setCurrentWidget(w.form.TabSheet2);
    QCOMPARE(parents(), all(w.form.TabSheet2));
    QVERIFY(w.form.Memo1->isVisible());
    w.form.PageControl1->setCurrentWidget(w.form.TabSheet1);

    QCOMPARE(w.form.IP->text(), "127.0.0.9");
    QCOMPARE(w.form.port->text(), "1234");
    QCOMPARE(w.form.Memo1->toPlainText(), memo);
    QVERIFY(w.errorBoxes.isEmpty());
}

void FormTest::closingWhileConnected() {
    LoopbackPeer peer;
    Window w(&peer);
    w.connect(w.form.b1);
    QTRY_COMPARE(peer.openConnections(), 1);
    w.click(w.form.rb1); // automatic mode: the timer runs
    w.form.close();
    QCOMPARE(w.form.sbPanel0->text(), "Disconnect from localhost...");
    QVERIFY(w.form.link() == nullptr); // timer and socket are gone
    QTRY_COMPARE(peer.openConnections(), 0);
    w.click(w.form.b1); // nothing is left to send through
    QVERIFY(w.errorBoxes.isEmpty());
}

void FormTest::commandJustBeforeClosingStillLeaves() {
    LoopbackPeer peer;
    Window w(&peer);
    w.connect(w.form.b1);
    w.click(w.form.b3);
    w.form.close(); // in the same turn: the byte has not left yet
    QVERIFY(w.form.link() == nullptr);
    QTRY_COMPARE(peer.received(), QByteArray("\x03", 1));
    QTRY_COMPARE(peer.openConnections(), 0); // closed in good order
    QCOMPARE(link::ClosingConnections::instance().count(), 0);
}

void FormTest::statusPanelsReadableByAssistiveTechnology() {
    LoopbackPeer peer;
    Window w(&peer);
    const auto spoken = [](QWidget* panel) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(panel);
        return a ? a->text(QAccessible::Name) : QStringLiteral("<no interface>");
    };
    w.connect(w.form.b1);
    QTRY_COMPARE(w.form.sbPanel0->text(), "Connect to localhost...");
    QCOMPARE(spoken(w.form.sbPanel0), w.form.sbPanel0->text());
    w.click(w.form.b3);
    QCOMPARE(sentHex(w.form.sbPanel1->text()), "03");
    QCOMPARE(spoken(w.form.sbPanel1), w.form.sbPanel1->text());
    // What each panel is for stays available, in the description.
    const auto description = [](QWidget* panel) {
        return QAccessible::queryAccessibleInterface(panel)->text(QAccessible::Description);
    };
    QCOMPARE(description(w.form.sbPanel0), "Connection");
    QCOMPARE(description(w.form.sbPanel1), "Last command sent");
}

void FormTest::hostNameThatLooksLikeMarkupShowsAsPlainText() {
    // A name from /etc/hosts or a name server is the peer's to choose.
    const QString name = QStringLiteral("<b>BOLD</b><s>STRIKE</s>");
    LoopbackPeer peer;
    Window w(&peer);
    w.form.link()->socket().setPeerNameLookup(
        [name](const QHostAddress&, std::function<void(const QString&)> done) { done(name); });
    w.connect(w.form.b1);
    QCOMPARE(w.form.sbPanel0->text(), "Connect to " + name + "...");
    QVERIFY(Qt::mightBeRichText(w.form.sbPanel0->text())); // what AutoText would render
    for (QLabel* panel : {w.form.sbPanel0, w.form.sbPanel1})
        QCOMPARE(panel->textFormat(), Qt::PlainText);
    // Assistive technology reads a rich-text label as its rendered text
    // ("BOLDSTRIKE"), a plain one as it stands.
    QCOMPARE(QAccessible::queryAccessibleInterface(w.form.sbPanel0)->text(QAccessible::Name),
             w.form.sbPanel0->text());
}

void FormTest::namedControlsKeepTheirValueReadable() {
    // A control named for assistive technology must still offer what it shows.
    Window w;
    w.form.IP->setText("127.0.0.7");
    w.form.port->setValue(4321);
    w.form.num_inp->setValue(2);
    w.form.durat->setValue(77);
    w.form.comm->setCurrentIndex(2); // not connected: only starts an attempt
    const auto value = [](QWidget* control) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(control);
        if (QAccessibleTextInterface* text = a->textInterface())
            return text->text(0, text->characterCount());
        return a->text(QAccessible::Value);
    };
    QCOMPARE(value(w.form.IP), "127.0.0.7");
    QCOMPARE(value(w.form.port), "4321");
    QCOMPARE(value(w.form.num_inp), "2");
    QCOMPARE(value(w.form.durat), "77");
    QCOMPARE(value(w.form.comm), "0x32 (get status inputs)");
    QCOMPARE(value(w.form.Memo1), w.form.Memo1->toPlainText());
    for (QWidget* named : w.form.findChildren<QWidget*>()) {
        if (named->accessibleName().isEmpty())
            continue;
        if (auto* label = qobject_cast<QLabel*>(named))
            QVERIFY2(label->text().isEmpty(),
                     qPrintable(named->objectName())); // a picture, no text
    }
}

QTEST_MAIN(FormTest)
#include "form_test.moc"
