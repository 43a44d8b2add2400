// The journal of waiting events on disk: what a restart finds, what a cut
// batch costs, the bound.
#include "gateway/journal.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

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

// Each module's replayed numbers, "a:1-20 b:1-5", to compare at a glance.
QString replayedRuns(const std::vector<Journal::Event>& events) {
    QMap<QString, QList<quint64>> byModule;
    for (const Journal::Event& e : events)
        byModule[e.module] << e.seq;
    QStringList parts;
    for (auto it = byModule.cbegin(); it != byModule.cend(); ++it) {
        QString run = it.key() + u':' + QString::number(it.value().constFirst());
        for (qsizetype i = 1; i < it.value().size(); ++i)
            if (it.value()[i] != it.value()[i - 1] + 1)
                run += u'-' + QString::number(it.value()[i - 1]) + u',' +
                       QString::number(it.value()[i]);
        parts << run + u'-' + QString::number(it.value().constLast());
    }
    return parts.join(u' ');
}

// The process may write no file past `bytes` (EFBIG, with SIGXFSZ ignored)
// while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
};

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

    // A journal larger than the bound it is opened with (journal_mb lowered
    // since) reads only its newest segments within the bound; the older ones
    // are deleted, their events that had not gone counted per module, and
    // the numbering kept.
    void aJournalPastItsBoundIsReadWithinIt() {
        QTemporaryDir dir;
        {
            Journal j;
            QString error;
            QVERIFY(j.open(dir.path(), 1024 * 1024, &error)); // 64 KB segments
            std::vector<quint32> segmentOf(2001);
            for (quint64 seq = 1; seq <= 2000; ++seq) {
                segmentOf[seq] = j.append(QStringLiteral("a"), seq, payloadOf(seq));
                if (seq % 10 == 0)
                    j.append(QStringLiteral("b"), seq / 10, payloadOf(seq));
                if (seq % 100 == 0)
                    QVERIFY(j.sync());
            }
            for (quint64 seq = 1; seq <= 150; ++seq)
                j.gone(QStringLiteral("a"), seq, segmentOf[seq]);
            QVERIFY(j.sync());
            QVERIFY(sizeOnDisk(dir.path()) > 400 * 1024);
        }
        Journal j;
        QString error;
        const qint64 bound = 128 * 1024;
        QVERIFY(j.open(dir.path(), bound, &error));
        QVERIFY2(sizeOnDisk(dir.path()) <= bound,
                 qPrintable(QString::number(sizeOnDisk(dir.path()))));
        const std::vector<Journal::Event> replayed = j.takeReplayed();
        QVERIFY(!replayed.empty());
        qsizetype replayedA = 0;
        quint64 lastA = 0;
        for (const Journal::Event& e : replayed)
            if (e.module == u"a") {
                ++replayedA;
                lastA = e.seq;
            }
        QCOMPARE(lastA, quint64{2000}); // the newest are the ones kept
        QCOMPARE(replayedA + qsizetype(j.droppedAtOpen().value("a")), 2000 - 150);
        QCOMPARE(replayed.size() - replayedA + j.droppedAtOpen().value("b"), std::size_t{200});
        QCOMPARE(j.lastSeqs().value("a"), quint64{2000});
        QCOMPARE(j.lastSeqs().value("b"), quint64{200});
    }

    // A batch the disk refuses halfway (full, or past a size limit) is cut
    // off again, so that nothing written later hides behind a torn record;
    // while failing nothing is held for the disk, and a rewrite puts every
    // waiting event in a fresh segment, once, and deletes the old ones.
    void aRefusedBatchLeavesTheDiskWhole() {
        QTemporaryDir dir;
        const QString a = QStringLiteral("a");
        const QString b = QStringLiteral("b");
        Journal j;
        QString error;
        QVERIFY(j.open(dir.path(), 64 * 1024 * 1024, &error));
        for (quint64 seq = 1; seq <= 20; ++seq)
            j.append(a, seq, payloadOf(seq));
        QVERIFY(j.sync());
        const qint64 whole = sizeOnDisk(dir.path());
        {
            FileSizeLimit limit(static_cast<rlim_t>(whole + 1000)); // room for about four
            for (quint64 seq = 21; seq <= 40; ++seq)
                j.append(a, seq, payloadOf(seq));
            QVERIFY(!j.sync());
            QVERIFY(j.failing());
            QVERIFY2(j.error().contains("File too large"), qPrintable(j.error()));
            QCOMPARE(sizeOnDisk(dir.path()), whole);
            // Failing: nothing more is held for the disk, whatever comes.
            for (quint64 seq = 1; seq <= 1000; ++seq)
                j.append(b, seq, payloadOf(seq));
            QCOMPARE(j.batchBytes(), 0);
            QVERIFY(!j.sync());
            // A rewrite that does not fit changes nothing on the disk.
            QVERIFY(!j.rewrite([&] {
                for (quint64 seq = 1; seq <= 1000; ++seq)
                    j.append(b, seq, payloadOf(seq));
            }));
            QCOMPARE(sizeOnDisk(dir.path()), whole);
            QCOMPARE(segments(dir.path()).size(), 1);
        }
        // With room again: a's 11..40 and b's 991..1000 still wait.
        QVERIFY2(j.rewrite([&] {
            for (quint64 seq = 11; seq <= 40; ++seq)
                j.append(a, seq, payloadOf(seq));
            for (quint64 seq = 991; seq <= 1000; ++seq)
                j.append(b, seq, payloadOf(seq));
        }),
                 qPrintable(j.error()));
        QVERIFY(!j.failing());
        QCOMPARE(segments(dir.path()).size(), 1);
        j.append(a, 41, payloadOf(41));
        QVERIFY(j.sync());
        Journal again;
        QVERIFY(again.open(dir.path(), 64 * 1024 * 1024, &error));
        QCOMPARE(replayedRuns(again.takeReplayed()), QStringLiteral("a:11-41 b:991-1000"));
        QCOMPARE(again.lastSeqs().value(b), quint64{1000});
    }

    // A segment or the whole folder taken away while the journal writes is
    // noticed at the next batch (not written into a file no one will read),
    // and a rewrite makes the folder again. Copies of events a rewrite had
    // made before the older segments went are read once.
    void aFolderTakenAwayIsMadeAgain() {
        enum class Away { Segment, Folder, FolderReplaced };
        for (const Away away : {Away::Segment, Away::Folder, Away::FolderReplaced}) {
            QTemporaryDir parent;
            const QString dir = parent.filePath("state");
            Journal j;
            QString error;
            QVERIFY(j.open(dir, 64 * 1024 * 1024, &error));
            for (quint64 seq = 1; seq <= 5; ++seq)
                j.append(QStringLiteral("a"), seq, payloadOf(seq));
            QVERIFY(j.sync());
            const QString first = segments(dir).constFirst();
            switch (away) {
            case Away::Segment:
                QVERIFY(QFile::remove(dir + u'/' + first));
                break;
            case Away::Folder:
                QVERIFY(QDir(dir).removeRecursively());
                break;
            case Away::FolderReplaced:
                QVERIFY(QDir().rename(dir, parent.filePath("moved")));
                QVERIFY(QDir().mkdir(dir));
                break;
            }
            j.append(QStringLiteral("a"), 6, payloadOf(6));
            QVERIFY(!j.sync());
            QVERIFY2(j.error().contains(away == Away::Segment ? "deleted" : "removed or replaced"),
                     qPrintable(j.error()));
            QVERIFY(j.rewrite([&] {
                for (quint64 seq = 1; seq <= 6; ++seq)
                    j.append(QStringLiteral("a"), seq, payloadOf(seq));
            }));
            j.append(QStringLiteral("a"), 7, payloadOf(7));
            QVERIFY(j.sync());
            if (away == Away::FolderReplaced) // what was moved away is left alone
                QCOMPARE(segments(parent.filePath("moved")), QStringList{first});
            // A copy of the old segment beside the rewritten one (the rewrite
            // cut short before it deleted it) changes nothing.
            QVERIFY(QFile::copy(dir + u'/' + segments(dir).constFirst(), dir + "/00000000.log"));
            Journal again;
            QVERIFY(again.open(dir, 64 * 1024 * 1024, &error));
            QCOMPARE(replayedRuns(again.takeReplayed()), QStringLiteral("a:1-7"));
        }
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
