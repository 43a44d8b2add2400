// The window in English, as `brimal-terminal --lang en` starts it: captions
// and the log's texts from the translation (form_test has the seed's).
#include "lang/language.h"
#include "link/errors.h"
#include "support/loopback_peer.h"
#include "ui/Unit1.h"
#include "ui/spin_edit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>

using namespace brimal;
using brimal::test::LoopbackPeer;

class FormLanguageTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(lang::useLanguage(QStringLiteral("en"))); }
    void captionsAndLogInEnglish();
};

void FormLanguageTest::captionsAndLogInEnglish() {
    LoopbackPeer peer;
    peer.setResponder([](const QByteArray& chunk) {
        return chunk == QByteArray("\x04", 1) ? QByteArray("\x04\x12\x34", 3) : QByteArray();
    });
    QStringList errorBoxes;
    const ExceptionDisplay previous =
        setExceptionDisplay([&errorBoxes](const QString& t) { errorBoxes << t; });
    {
        TForm1 form;
        form.IP->setText(QStringLiteral("127.0.0.1"));
        form.port->setValue(peer.port());
        form.show();
        QCOMPARE(form.windowTitle(),
                 QStringLiteral("  qelt_Terminal for Brimal1 Ethernet modules (Grenlo, Zazi)"));
        QCOMPARE(form.PageControl1->tabText(0), QStringLiteral("Main"));
        QCOMPARE(form.b4->text(), QStringLiteral("0x04 (request serial number)"));

        QTest::mouseClick(form.b4, Qt::LeftButton); // connects
        QTRY_COMPARE(form.sbPanel0->text(), QStringLiteral("Connect to localhost..."));
        QTest::mouseClick(form.b4, Qt::LeftButton); // sends 0x04
        const auto memo = [&form] {
            form.flushLog();
            return form.Memo1->toPlainText();
        };
        QTRY_VERIFY2(memo().contains(QStringLiteral("\nREC: 04 12 34 \nSerial number: 4660")),
                     qPrintable(memo()));
        QVERIFY(QRegularExpression(R"(^SEND \[\d\d:\d\d:\d\d\.\d\d\d\]: 04$)")
                    .match(form.sbPanel1->text())
                    .hasMatch());
        QVERIFY2(!memo().contains(QRegularExpression(QStringLiteral("[А-Яа-я]"))),
                 qPrintable(memo()));
    }
    setExceptionDisplay(previous);
    QCOMPARE(errorBoxes, QStringList());
}

QTEST_MAIN(FormLanguageTest)
#include "form_lang_test.moc"
