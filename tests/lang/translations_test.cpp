// The translations: every text marked in the sources has a finished
// translation in each .ts file, and a program told to use one gets it, in Qt's
// texts and in the log's alike.
#include "lang/language.h"
#include "protocol/messages.h"
#include "protocol/text/log_texts.h"
#include "protocol/text/reply.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <cstdlib>

using namespace brimal;

namespace {
struct Message {
    QString context, source, translation, type;
    bool hasTranslation = false;
};

QList<Message> readTs(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<Message> out;
    QString context;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"name")
            context = xml.readElementText();
        else if (xml.name() == u"message")
            out.append(Message{context, {}, {}, {}, false});
        else if (xml.name() == u"source" && !out.isEmpty())
            out.last().source = xml.readElementText();
        else if (xml.name() == u"translation" && !out.isEmpty()) {
            out.last().type = xml.attributes().value(QStringLiteral("type")).toString();
            out.last().hasTranslation = true;
            out.last().translation = xml.readElementText();
        }
    }
    return xml.hasError() ? QList<Message>{} : out;
}

// The %N of a text, sorted.
QStringList placeholders(const QString& text) {
    QStringList out;
    static const QRegularExpression pattern(QStringLiteral("%[1-9]"));
    for (const auto& m : pattern.globalMatch(text))
        out << m.captured();
    out.sort();
    return out;
}

QStringList tsFiles() {
    QStringList out;
    for (const QString& name :
         QDir(QStringLiteral(BRIMAL_TS_DIR)).entryList({QStringLiteral("*.ts")}, QDir::Files))
        out << QStringLiteral(BRIMAL_TS_DIR "/") + name;
    return out;
}

QString described(std::initializer_list<std::uint8_t> bytes) {
    const std::vector<std::uint8_t> v(bytes);
    return QString::fromStdString(protocol::describe(protocol::decode(v)));
}
} // namespace

class TranslationsTest : public QObject {
    Q_OBJECT
private slots:
    void everyTextHasAFinishedTranslation();
    void tsFilesHoldEveryMarkedText();
    void requestedLanguage_data();
    void requestedLanguage();
    // Last: it switches this process to English.
    void englishForQtAndTheLog();
};

void TranslationsTest::everyTextHasAFinishedTranslation() {
    const QStringList files = tsFiles();
    QVERIFY(files.contains(QStringLiteral(BRIMAL_TS_DIR "/brimal_en.ts")));
    static const QRegularExpression cyrillic(QStringLiteral("[\\x{0400}-\\x{04FF}]"));
    for (const QString& file : files) {
        const QList<Message> messages = readTs(file);
        QVERIFY2(!messages.isEmpty(), qPrintable(file));
        for (const Message& m : messages) {
            const QString where =
                file + QStringLiteral(": ") + m.context + QStringLiteral(": ") + m.source;
            QVERIFY2(m.hasTranslation && m.type.isEmpty(), qPrintable(where + " is not finished"));
            QVERIFY2(!m.translation.isEmpty(), qPrintable(where + " has an empty translation"));
            QVERIFY2(placeholders(m.translation) == placeholders(m.source),
                     qPrintable(where + " loses or adds a %N"));
            if (file.endsWith(QStringLiteral("_en.ts")))
                QVERIFY2(!m.translation.contains(cyrillic), qPrintable(where + " is not English"));
        }
    }
}

// lupdate run afresh over the sources finds no text that the .ts files lack.
void TranslationsTest::tsFilesHoldEveryMarkedText() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fresh = dir.filePath(QStringLiteral("fresh.ts"));
    QStringList arguments{QStringLiteral("-silent"),
                          QStringLiteral("-locations"),
                          QStringLiteral("none"),
                          QStringLiteral("-tr-function-alias"),
                          QStringLiteral("QT_TRANSLATE_NOOP+=BRIMAL_TR"),
                          QStringLiteral("-extensions"),
                          QStringLiteral("cpp,h")};
    for (const char* folder : {"protocol", "lang", "link", "ui", "cli", "gateway", "sim"})
        arguments << QStringLiteral(BRIMAL_SOURCE_DIR "/") + QLatin1String(folder);
    arguments << QStringLiteral("-ts") << fresh;
    QProcess lupdate;
    lupdate.start(QStringLiteral(BRIMAL_LUPDATE), arguments);
    QVERIFY(lupdate.waitForFinished(60000));
    QCOMPARE(lupdate.exitCode(), 0);
    QSet<QString> marked;
    for (const Message& m : readTs(fresh))
        marked.insert(m.context + QLatin1Char('\n') + m.source);
    QVERIFY(marked.size() > 100);
    for (const QString& file : tsFiles()) {
        QSet<QString> held;
        for (const Message& m : readTs(file))
            held.insert(m.context + QLatin1Char('\n') + m.source);
        const QSet<QString> missing = marked - held;
        QVERIFY2(missing.isEmpty(),
                 qPrintable(file + QStringLiteral(" lacks (run the update_translations target): ") +
                            QStringList(missing.values()).join(QStringLiteral("; "))));
    }
}

void TranslationsTest::requestedLanguage_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("environment"); // BRIMAL_LANG, unset when empty
    QTest::addColumn<QString>("language");
    QTest::newRow("none") << QStringList{"prog"} << QString() << QString();
    QTest::newRow("--lang en") << QStringList{"prog", "--lang", "en", "host"} << QString() << "en";
    QTest::newRow("--lang=en") << QStringList{"prog", "host", "--lang=en"} << QString() << "en";
    QTest::newRow("environment") << QStringList{"prog", "host"} << "en"
                                 << "en";
    QTest::newRow("option over environment") << QStringList{"prog", "--lang", "ru"} << "en"
                                             << "ru";
    QTest::newRow("after --: an argument")
        << QStringList{"prog", "--", "--lang", "en"} << QString() << QString();
    QTest::newRow("the program's own name") << QStringList{"--lang=en"} << QString() << QString();
}

void TranslationsTest::requestedLanguage() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, environment);
    QFETCH(QString, language);
    if (environment.isEmpty())
        qunsetenv(lang::kLanguageVariable);
    else
        qputenv(lang::kLanguageVariable, environment.toUtf8());
    QCOMPARE(lang::requestedLanguage(arguments), language);
    qunsetenv(lang::kLanguageVariable);
}

void TranslationsTest::englishForQtAndTheLog() {
    const protocol::LocalTime t{2026, 12, 15, 14, 13, 25, 585};
    const std::vector<std::uint8_t> serial{0x04, 0x12, 0x34};
    QCOMPARE(described({0x31, 0x02, 0xFF}), QStringLiteral("Изменилось состояние входа 2: 0"));

    QVERIFY(lang::useLanguage(QStringLiteral("ru"))); // the seed's: nothing changes
    QVERIFY(lang::useLanguage(QString()));
    QCOMPARE(described({0x01}), QStringLiteral("Получен ответ на проверку связи"));
    QVERIFY(!lang::useLanguage(QStringLiteral("de")));
    QCOMPARE(described({0x01}), QStringLiteral("Получен ответ на проверку связи"));

    QVERIFY(lang::useLanguage(QStringLiteral("en")));
    QCOMPARE(QCoreApplication::translate("TForm1", "Основные"), QStringLiteral("Main"));
    QCOMPARE(described({0x01}), QStringLiteral("Link check answered"));
    QCOMPARE(described({0x03}), QStringLiteral("Module type"));
    QCOMPARE(described({0x03, 0x01, 0x00, 0x01, 0x02}),
             QStringLiteral("Module type (ver.1.2): Hamet reader"));
    QCOMPARE(described({0x03, 0x03, 0x00, 0x01, 0x02}),
             QStringLiteral("Module type (ver.1.2): Brimal-1"));
    QCOMPARE(described({0x04}), QStringLiteral("Serial number"));
    QCOMPARE(described({0x0F}), QStringLiteral("Unknown command received"));
    QCOMPARE(described({0x30}), QStringLiteral("Input options set"));
    QCOMPARE(described({0x31, 0x02, 0xFF, 0x01, 0x05}), QStringLiteral("Input 2 changed state: 0"));
    QCOMPARE(described({0x32, 0xFF, 0xFE, 0xFF, 0xFE}),
             QStringLiteral("Input states 0(0) 1(1) 2(0) 3(1)"));
    QCOMPARE(
        QString::fromStdString(protocol::logEntry(serial, t)),
        QStringLiteral("15.12.2026 14:13:25.585\r\nREC: 04 12 34 \r\nSerial number: 4660\r\n"));
    QCOMPARE(QString::fromStdString(protocol::sendStatusText("04", t)),
             QStringLiteral("SEND [14:13:25.585]: 04"));
    // The fields are the seed's whatever the language.
    const auto fields =
        protocol::fields(protocol::decode(std::vector<std::uint8_t>{3, 1, 0, 1, 2}));
    QCOMPARE(std::get<std::string>(fields.at(1).value), std::string("Считыватель Hamet"));
}

QTEST_GUILESS_MAIN(TranslationsTest)
#include "translations_test.moc"
