// The journal of waiting events on disk: what a restart finds, what a cut
// batch costs, the bound.
#include "gateway/journal.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using brimal::gateway::Journal;

namespace {

QByteArray payloadOf(quint64 seq) {
    return QByteArray(R"({"seq":)") + QByteArray::number(seq) + R"(,"pad":")" +
           QByteArray(200, 'x') + "\"}";
}

QStringList segments(const QString& dir) {
    return QDir(dir).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name);
}

qint64 sizeOnDisk(const QString& dir) {
    qint64 bytes = 0;
    for (const QString& name : segments(dir))
        bytes += QFileInfo(dir + u'/' + name).size();
    return bytes;
}

} // namespace

class JournalTest : public QObject {
    Q_OBJECT
private slots:
    // What has gone is not replayed; what has not comes back in order, and
    // the numbering goes on after segments are deleted.
    void replaysWhatWasNotPublished() {
        QTemporaryDir dir;
        std::vector<quint32> segmentOf(301);
        {
            Journal j;
            QString error;
            QVERIFY2(j.open(dir.path(), 1024 * 1024, &error), qPrintable(error));
            for (quint64 seq = 1; seq <= 300; ++seq) {
                segmentOf[seq] = j.append(QStringLiteral("a"), seq, payloadOf(seq));
                j.append(QStringLiteral("b/c"), seq, payloadOf(seq));
            }
            for (quint64 seq = 1; seq <= 250; ++seq)
                j.gone(QStringLiteral("a"), seq, segmentOf[seq]);
            QVERIFY(j.sync());
        }
        QString error;
        {
            Journal j;
            QVERIFY2(j.open(dir.path(), 1024 * 1024, &error), qPrintable(error));
            const std::vector<Journal::Event> replayed = j.takeReplayed();
            QCOMPARE(replayed.size(), std::size_t{50 + 300});
            quint64 nextA = 251;
            quint64 nextB = 1;
            for (const Journal::Event& e : replayed) {
                quint64& next = e.module == u"a" ? nextA : nextB;
                QCOMPARE(e.seq, next++);
                QCOMPARE(e.payload, payloadOf(e.seq));
            }
            QCOMPARE(j.lastSeqs().value("a"), quint64{300});
            QCOMPARE(j.lastSeqs().value("b/c"), quint64{300});
            // Everything gone: the old segments are deleted, the numbers stay.
            for (const Journal::Event& e : replayed)
                j.gone(e.module, e.seq, e.segment);
            QVERIFY(j.sync());
            QCOMPARE(segments(dir.path()).size(), 1);
        }
        Journal j;
        QVERIFY2(j.open(dir.path(), 1024 * 1024, &error), qPrintable(error));
        QVERIFY(j.takeReplayed().empty());
        QCOMPARE(j.lastSeqs().value("a"), quint64{300});
        QCOMPARE(j.lastSeqs().value("b/c"), quint64{300});
    }

    // A batch cut anywhere in its last record (a power cut while it was
    // written) costs that record alone; the rest is read, and what is
    // appended afterwards is read too.
    void aCutBatchCostsOnlyItself() {
        QTemporaryDir dir;
        {
            Journal j;
            QString error;
            QVERIFY(j.open(dir.path(), 1024 * 1024, &error));
            for (quint64 seq = 1; seq <= 10; ++seq)
                j.append(QStringLiteral("a"), seq, payloadOf(seq));
            QVERIFY(j.sync());
        }
        const QString last = dir.filePath(segments(dir.path()).constLast());
        for (const qint64 cut : {1, 7, 100}) {
            QTemporaryDir copy;
            QFile::copy(last, copy.filePath(QFileInfo(last).fileName()));
            QFile file(copy.filePath(QFileInfo(last).fileName()));
            QVERIFY(file.resize(file.size() - cut));
            {
                Journal j;
                QString error;
                QVERIFY2(j.open(copy.path(), 1024 * 1024, &error), qPrintable(error));
                const auto replayed = j.takeReplayed();
                QCOMPARE(replayed.size(), std::size_t{9});
                QCOMPARE(replayed.back().seq, quint64{9});
                j.append(QStringLiteral("a"), 10, payloadOf(10));
                QVERIFY(j.sync());
            }
            Journal j;
            QString error;
            QVERIFY(j.open(copy.path(), 1024 * 1024, &error));
            QCOMPARE(j.takeReplayed().size(), std::size_t{10});
        }
        // A damaged byte in the middle ends what is read of that segment there.
        QFile file(last);
        QVERIFY(file.open(QIODevice::ReadWrite));
        file.seek(file.size() / 2);
        file.write("#");
        file.close();
        Journal j;
        QString error;
        QVERIFY(j.open(dir.path(), 1024 * 1024, &error));
        const auto replayed = j.takeReplayed();
        QVERIFY(!replayed.empty() && replayed.size() < 10);
        for (std::size_t i = 0; i < replayed.size(); ++i)
            QCOMPARE(replayed[i].seq, quint64{i + 1});
    }

    // Past its bound the oldest segment must go: the disk holds no more
    // than the bound and the segment being written.
    void keepsItsBound() {
        QTemporaryDir dir;
        Journal j;
        QString error;
        const qint64 bound = 256 * 1024;
        QVERIFY(j.open(dir.path(), bound, &error));
        int dropped = 0;
        for (quint64 seq = 1; seq <= 5000; ++seq) {
            j.append(QStringLiteral("a"), seq, payloadOf(seq));
            while (j.overBound()) {
                j.dropOldest();
                ++dropped;
            }
            if (seq % 100 == 0)
                QVERIFY(j.sync());
        }
        QVERIFY(j.sync());
        QVERIFY(dropped > 0);
        QVERIFY2(sizeOnDisk(dir.path()) <= bound,
                 qPrintable(QString::number(sizeOnDisk(dir.path()))));
        QCOMPARE(j.bytes(), sizeOnDisk(dir.path()));
    }

    void refusesAFolderItCannotMake() {
        QTemporaryDir dir;
        QFile file(dir.filePath("plain"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        Journal j;
        QString error;
        QVERIFY(!j.open(dir.filePath("plain/journal"), 1024 * 1024, &error));
        QVERIFY2(error.contains("plain/journal"), qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(JournalTest)
#include "journal_test.moc"
