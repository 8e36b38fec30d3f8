// SPDX-License-Identifier: MIT
#include "ZipStream.h"

#include "../testsupport.h"
#include "internal/StreamAccess.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace vesk;
using namespace vesk::test;

namespace {

// Every file of a test tree is modified at this time, which the archive keeps in two-second
// steps of local time.
const QDateTime modifiedAt(QDate(2021, 3, 4), QTime(5, 6, 8));

// Reads Python's view of an archive: whether every member checks out, the names in order, the
// members whose bytes differ from the folder, those with a ZIP64 field in the central
// directory, the files' times, and whether the zip64 end records are there.
constexpr char verifyScript[] = R"(
import json, os, sys, zipfile
path, root = sys.argv[1], sys.argv[2]
result = {"differ": [], "zip64": [], "times": []}
with zipfile.ZipFile(path) as archive:
    result["bad"] = archive.testzip()
    result["names"] = [info.filename for info in archive.infolist()]
    for info in archive.infolist():
        if info.extra[:2] == b"\x01\x00":
            result["zip64"].append(info.filename)
        source = os.path.join(root, info.filename)
        if info.is_dir():
            if not os.path.isdir(source):
                result["differ"].append(info.filename)
            continue
        with open(source, "rb") as original, archive.open(info) as member:
            if original.read() != member.read():
                result["differ"].append(info.filename)
        result["times"].append(list(info.date_time))
with open(path, "rb") as raw:
    raw.seek(max(0, os.path.getsize(path) - 42))
    result["end64"] = raw.read(4) == b"PK\x06\x07"
print(json.dumps(result))
)";

// Builds the tree under @a root: "name/" is a folder, "name=SIZE" a file of SIZE random bytes,
// "name@" a symbolic link to the first file, "name|" a named pipe.
void makeTree(const QString& root, const QStringList& layout)
{
    for (const QString& item : layout) {
        const QString path = root + QLatin1Char('/') + item.section(QLatin1Char('='), 0, 0);
        if (item.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir().mkpath(path));
        } else if (item.endsWith(QLatin1Char('@'))) {
            QVERIFY(QFile::link(root + QLatin1Char('/')
                                        + layout.first().section(QLatin1Char('='), 0, 0),
                                path.chopped(1)));
        } else if (item.endsWith(QLatin1Char('|'))) {
            QCOMPARE(::mkfifo(QFile::encodeName(path.chopped(1)).constData(), 0600), 0);
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            const qint64 size = item.section(QLatin1Char('='), 1).toLongLong();
            QByteArray data(size, '\0');
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(data.data()),
                                                  size / 4);
            QCOMPARE(file.write(data), size);
            QVERIFY(file.flush());
            QVERIFY(file.setFileTime(modifiedAt, QFileDevice::FileModificationTime));
        }
    }
}

QByteArray readAll(ZipStream* zip, qint64 chunk)
{
    QByteArray all;
    QByteArray piece(chunk, Qt::Uninitialized);
    for (;;) {
        const qint64 got = zip->read(piece.data(), chunk);
        if (got <= 0)
            return all;
        all.append(piece.constData(), got);
    }
}

QJsonObject verify(const QByteArray& archive, const QString& root)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("archive.zip")));
    if (!file.open(QIODevice::WriteOnly) || file.write(archive) != archive.size())
        return {};
    file.close();
    QProcess python;
    python.start(QStringLiteral("python3"),
                 { QStringLiteral("-c"), QString::fromUtf8(verifyScript), file.fileName(), root });
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        qWarning() << "python3:" << python.readAllStandardError();
        return {};
    }
    QJsonObject result = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    // A second reader, Info-ZIP's, with its own view of ZIP64 and data descriptors.
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), { QStringLiteral("-tqq"), file.fileName() });
    if (!unzip.waitForFinished(60000))
        return {};
    result.insert(QStringLiteral("unzip"), unzip.exitCode());
    if (unzip.exitCode() != 0)
        qWarning() << "unzip:" << unzip.readAllStandardOutput() << unzip.readAllStandardError();
    return result;
}

QStringList strings(const QJsonValue& value)
{
    QStringList list;
    for (const QJsonValue& item : value.toArray())
        list.append(item.toString());
    return list;
}

} // namespace

class tst_ZipStream : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<QStringList> mLog = std::make_shared<QStringList>();
    RecordingLoggerFactory mFactory{ nullptr, mLog };

private Q_SLOTS:
    void archivesFolder_data();
    void archivesFolder();
    void failsWhenFileChanges_data();
    void failsWhenFileChanges();
    void streamsThroughDataStream();
};

void tst_ZipStream::archivesFolder_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<qint64>("sizeLimit");
    QTest::addColumn<qint64>("countLimit");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("zip64");
    QTest::addColumn<bool>("end64");
    const qint64 sizes = 0xffffffff;
    const qint64 count = 0xffff;

    QTest::newRow("empty folder") << QStringList() << sizes << count << QStringList()
                                  << QStringList() << false;
    QTest::newRow("nested folders")
            << QStringList{ "a/", "a/b/", "a/b/c/", "a/b/c/deep.txt=10", "a/x=3", "z/" } << sizes
            << count << QStringList{ "a/", "a/b/", "a/b/c/", "a/b/c/deep.txt", "a/x", "z/" }
            << QStringList() << false;
    QTest::newRow("unicode names")
            << QStringList{ "äöü/", "äöü/日本語.txt=5", "emoji 😀 space=7" } << sizes << count
            << QStringList{ "emoji 😀 space", "äöü/", "äöü/日本語.txt" } << QStringList() << false;
    QTest::newRow("empty files") << QStringList{ "e1=0", "sub/", "sub/e2=0", "x=1" } << sizes
                                 << count << QStringList{ "e1", "sub/", "sub/e2", "x" }
                                 << QStringList() << false;
    QTest::newRow("few mib file") << QStringList{ "big.bin=3145731", "small=100" } << sizes << count
                                  << QStringList{ "big.bin", "small" } << QStringList() << false;
    QTest::newRow("left out") << QStringList{ "file=20", ".hidden=5", ".dot/", ".dot/in=3",
                                              "link@",   "pipe|",     "dir/",  "dir/.h=1" }
                              << sizes << count << QStringList{ "dir/", "file" } << QStringList()
                              << false;
    // Lowered limits reach every ZIP64 case with small files: a size, an offset past the
    // limit, a central directory past it, and the entry count.
    QTest::newRow("zip64 sizes") << QStringList{ "large=5000", "small=10" } << qint64(4096) << count
                                 << QStringList{ "large", "small" }
                                 << QStringList{ "large", "small" } << true;
    QTest::newRow("zip64 offsets")
            << QStringList{ "a=600", "b=600", "c/", "d=0" } << qint64(1000) << count
            << QStringList{ "a", "b", "c/", "d" } << QStringList{ "c/", "d" } << true;
    QTest::newRow("zip64 count") << QStringList{ "1=1", "2=2", "3=3", "4=4" } << sizes << qint64(3)
                                 << QStringList{ "1", "2", "3", "4" } << QStringList() << true;
    QTest::newRow("count at the limit") << QStringList{ "1=1", "2=2", "3=3" } << sizes << qint64(4)
                                        << QStringList{ "1", "2", "3" } << QStringList() << false;
}

// The announced size is the size produced, and Python's zipfile finds every member whole,
// byte for byte the folder's, with its time.
void tst_ZipStream::archivesFolder()
{
    QFETCH(QStringList, tree);
    QFETCH(qint64, sizeLimit);
    QFETCH(qint64, countLimit);
    QFETCH(QStringList, names);
    QFETCH(QStringList, zip64);
    QFETCH(bool, end64);
    QTemporaryDir dir;
    makeTree(dir.path(), tree);
    ZipStream zip(dir.path());
    zip.setZip64Limits(sizeLimit, countLimit);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const qint64 announced = zip.archiveSize();
    QCOMPARE(zip.bytesAvailable(), announced);
    // An odd chunk, so that records and file bytes are cut at every kind of place.
    const QByteArray archive = readAll(&zip, 4093);
    QVERIFY2(!zip.hasFailed(), qPrintable(zip.errorString()));
    QCOMPARE(qint64(archive.size()), announced);
    QCOMPARE(zip.bytesAvailable(), qint64(0));

    const QJsonObject result = verify(archive, dir.path());
    QVERIFY(!result.isEmpty());
    QCOMPARE(result.value("bad"), QJsonValue(QJsonValue::Null));
    QCOMPARE(strings(result.value("names")), names);
    QCOMPARE(strings(result.value("differ")), QStringList());
    QCOMPARE(strings(result.value("zip64")), zip64);
    QCOMPARE(result.value("end64").toBool(), end64);
    // Info-ZIP warns about an archive without entries (exit code 1).
    QCOMPARE(result.value("unzip").toInt(), names.isEmpty() ? 1 : 0);
    const QJsonArray expectedTime{ 2021, 3, 4, 5, 6, 8 };
    for (const QJsonValue& time : result.value("times").toArray())
        QCOMPARE(time.toArray(), expectedTime);
}

void tst_ZipStream::failsWhenFileChanges_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("name");
    QTest::newRow("shrinks") << QStringLiteral("shrink") << QStringLiteral("a.bin");
    QTest::newRow("grows") << QStringLiteral("grow") << QStringLiteral("a.bin");
    QTest::newRow("removed before its turn") << QStringLiteral("remove") << QStringLiteral("b.bin");
    QTest::newRow("replaced by a folder") << QStringLiteral("folder") << QStringLiteral("b.bin");
}

// Once the first file's bytes are on their way, a change anywhere ends the archive with an
// error that names the file, short of the announced size.
void tst_ZipStream::failsWhenFileChanges()
{
    QFETCH(QString, change);
    QFETCH(QString, name);
    QTemporaryDir dir;
    makeTree(dir.path(), { "a.bin=1048576", "b.bin=1048576" });
    ZipStream zip(dir.path());
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QByteArray piece(65536, Qt::Uninitialized);
    QCOMPARE(zip.read(piece.data(), piece.size()), qint64(piece.size()));

    const QString a = dir.filePath(QStringLiteral("a.bin"));
    const QString b = dir.filePath(QStringLiteral("b.bin"));
    if (change == QLatin1String("shrink")) {
        QVERIFY(QFile::resize(a, 1000));
    } else if (change == QLatin1String("grow")) {
        QFile file(a);
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write("more"), qint64(4));
    } else if (change == QLatin1String("remove")) {
        QVERIFY(QFile::remove(b));
    } else {
        QVERIFY(QFile::remove(b));
        QVERIFY(QDir().mkdir(b));
    }
    qint64 total = piece.size();
    qint64 got = 0;
    // Bounded: the archive is about 2 MiB, so 64 reads of 64 KiB pass its end.
    for (int i = 0; i < 64; ++i) {
        got = zip.read(piece.data(), piece.size());
        if (got <= 0)
            break;
        total += got;
    }
    QCOMPARE(got, qint64(-1));
    QVERIFY(zip.hasFailed());
    QVERIFY2(zip.errorString().contains(name), qPrintable(zip.errorString()));
    QVERIFY(total < zip.archiveSize());
    QCOMPARE(zip.bytesAvailable(), qint64(0));
}

// The library's stream takes the archive from the device as fast as the target allows: the
// device must report its bytes as available rather than leave the stream polling.
void tst_ZipStream::streamsThroughDataStream()
{
    QTemporaryDir dir;
    makeTree(dir.path(), { "one=1048576", "two/", "two/three=1048576" });
    ZipStream zip(dir.path());
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QBuffer target;
    QVERIFY(target.open(QIODevice::WriteOnly));
    QObject owner;
    DataStream* stream = internal::StreamAccess::create(
            &zip, &target, QByteArray(), zip.archiveSize(), 65536, &mFactory, &owner);
    QSignalSpy done(stream, &DataStream::signalDone);
    QTRY_COMPARE(done.size(), 1);
    QCOMPARE(qint64(target.data().size()), zip.archiveSize());
    const QJsonObject result = verify(target.data(), dir.path());
    QCOMPARE(result.value("bad"), QJsonValue(QJsonValue::Null));
    QCOMPARE(strings(result.value("names")), QStringList({ "one", "two/", "two/three" }));
    QCOMPARE(strings(result.value("differ")), QStringList());
    QCOMPARE(result.value("unzip").toInt(), 0);
}

VESK_TEST_MAIN(tst_ZipStream)
#include "tst_zipstream.moc"
