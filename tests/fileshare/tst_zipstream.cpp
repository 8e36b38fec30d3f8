// SPDX-License-Identifier: MIT
#include "ZipStream.h"

#include "../testsupport.h"
#include "ArchiveCache.h"
#include "FolderWalk.h"
#include "tests/support/StreamAccess.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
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

// Reads an archive from standard input the way a reader of a pipe must: local header after
// local header, each entry's bytes right after it, never seeking. Prints the names, the entries
// whose bytes do not match the CRC and sizes of their local header, and those that announce a
// data descriptor.
constexpr char streamScript[] = R"STREAM(
import json, struct, sys, zlib
data = sys.stdin.buffer
result = {"names": [], "mismatch": [], "descriptor": []}
while True:
    signature = data.read(4)
    if signature != b"PK\x03\x04":
        result["next"] = signature.hex()
        break
    (version, flags, method, time, date, crc, compressed, size, name_length,
     extra_length) = struct.unpack("<HHHHHIIIHH", data.read(26))
    name = data.read(name_length).decode("utf-8")
    extra = data.read(extra_length)
    while extra:
        kind, length = struct.unpack("<HH", extra[:4])
        if kind == 1 and size == 0xFFFFFFFF:
            size, compressed = struct.unpack("<QQ", extra[4:20])
        extra = extra[4 + length:]
    result["names"].append(name)
    if flags & 8:
        result["descriptor"].append(name)
    body = data.read(size)
    if method != 0 or compressed != size or len(body) != size or zlib.crc32(body) != crc:
        result["mismatch"].append(name)
data.read()
print(json.dumps(result))
)STREAM";

// Builds the tree under @a root: "name/" is a folder, "name=SIZE" a file of SIZE random bytes,
// "name~SIZE" a sparse file of SIZE bytes, "name@" a symbolic link to the first file, "name|" a
// named pipe.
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
        } else if (item.contains(QLatin1Char('~'))) {
            QFile file(root + QLatin1Char('/') + item.section(QLatin1Char('~'), 0, 0));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(item.section(QLatin1Char('~'), 1).toLongLong()));
            QVERIFY(file.setFileTime(modifiedAt, QFileDevice::FileModificationTime));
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

QStringList strings(const QJsonValue& value)
{
    QStringList list;
    for (const QJsonValue& item : value.toArray())
        list.append(item.toString());
    return list;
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

// Runs @a program with @a arguments on @a archive as its standard input, in @a directory;
// what it wrote to its standard output, or nothing if it failed.
std::optional<QByteArray> readFromPipe(const QString& program, const QStringList& arguments,
                                       const QByteArray& archive, const QString& directory)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    // bsdtar lists names in the locale's encoding.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        qWarning() << program << "does not start";
        return std::nullopt;
    }
    process.write(archive);
    process.closeWriteChannel();
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qWarning() << program << process.exitCode() << process.readAllStandardError();
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

// What readers of a pipe make of @a archive, compared with the folder @a root and the names
// @a names: a sequential reader's own check of every local header, bsdtar's listing of sizes,
// funzip's first entry (unless it has a ZIP64 field, of which funzip knows nothing) and the
// files that Java's jar extracts. An empty list: all agree.
QStringList verifyFromPipe(const QByteArray& archive, const QString& root, const QStringList& names,
                           const QStringList& zip64 = QStringList())
{
    QStringList problems;
    QTemporaryDir work;
    const std::optional<QByteArray> stream = readFromPipe(
            QStringLiteral("python3"), { QStringLiteral("-c"), QString::fromUtf8(streamScript) },
            archive, work.path());
    const QJsonObject parsed = QJsonDocument::fromJson(stream.value_or(QByteArray())).object();
    if (strings(parsed.value("names")) != names)
        problems << QStringLiteral("sequential names: ") + QString::fromUtf8(stream.value_or("-"));
    if (!strings(parsed.value("mismatch")).isEmpty()
        || !strings(parsed.value("descriptor")).isEmpty())
        problems << QStringLiteral("sequential: ") + QString::fromUtf8(stream.value_or("-"));
    if (!names.isEmpty() && parsed.value("next").toString() != QLatin1String("504b0102"))
        problems << QStringLiteral("no central directory after the entries");
    // bsdtar from a pipe knows only the local headers: their sizes are all it can list.
    const std::optional<QByteArray> listing =
            readFromPipe(QStringLiteral("bsdtar"), { QStringLiteral("-tvf"), QStringLiteral("-") },
                         archive, work.path());
    if (!listing) {
        problems << QStringLiteral("bsdtar -tv failed");
    } else {
        QStringList sizes;
        for (const QString& name : names) {
            const QFileInfo info(root + QLatin1Char('/') + name);
            sizes << QString::number(info.isDir() ? 0 : info.size()) + QLatin1Char(' ') + name;
        }
        QStringList listed;
        for (const QByteArray& line : listing->split('\n')) {
            const QStringList fields =
                    QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (fields.size() >= 9)
                listed << fields.at(4) + QLatin1Char(' ') + fields.mid(8).join(QLatin1Char(' '));
        }
        if (listed != sizes)
            problems << QStringLiteral("bsdtar -tv: ") + listed.join(QLatin1String(", "));
    }
    if (names.isEmpty())
        return problems;
    // funzip gives the first entry and checks its CRC.
    QString first;
    for (const QString& name : names) {
        if (!name.endsWith(QLatin1Char('/'))) {
            first = name;
            break;
        }
    }
    if (names.first() == first && !zip64.contains(first)) {
        QFile original(root + QLatin1Char('/') + first);
        const std::optional<QByteArray> unzipped =
                readFromPipe(QStringLiteral("funzip"), {}, archive, work.path());
        if (!original.open(QIODevice::ReadOnly) || !unzipped || *unzipped != original.readAll())
            problems << QStringLiteral("funzip");
    }
    // Java's ZipInputStream takes a data descriptor only after a compressed entry.
    const QString extracted = work.filePath(QStringLiteral("jar"));
    QDir().mkpath(extracted);
    if (!readFromPipe(QStringLiteral("jar"), { QStringLiteral("x") }, archive, extracted)) {
        problems << QStringLiteral("jar x");
    } else {
        for (const QString& name : names) {
            QFile original(root + QLatin1Char('/') + name);
            QFile copy(extracted + QLatin1Char('/') + name);
            if (name.endsWith(QLatin1Char('/'))) {
                if (!QFileInfo(copy.fileName()).isDir())
                    problems << QStringLiteral("jar lost ") + name;
            } else if (!original.open(QIODevice::ReadOnly) || !copy.open(QIODevice::ReadOnly)
                       || original.readAll() != copy.readAll()) {
                problems << QStringLiteral("jar differs: ") + name;
            }
        }
    }
    return problems;
}

// The layout of @a directory, walked as the server walks it.
QSharedPointer<const FolderLayout> walk(const QString& directory, int stepSize = 256)
{
    FolderWalk walk(directory, {}, 0);
    walk.setStepSize(stepSize);
    QSignalSpy done(&walk, &FolderWalk::signalDone);
    walk.start();
    if (!done.wait(30000) || !done.first().first().toBool())
        return {};
    return walk.layout();
}

// Reads @a zip to its end or its failure, @a chunk bytes at a time, waiting for readyRead()
// whenever nothing is ready: a checksum is being taken. @a given bytes were read before.
QByteArray readAll(ZipStream* zip, qint64 chunk, qint64 given = 0)
{
    QByteArray all;
    QByteArray piece(chunk, Qt::Uninitialized);
    QSignalSpy ready(zip, &QIODevice::readyRead);
    // Bounded: every pass either reads or waits for an event, for at most 30 s in all.
    QElapsedTimer clock;
    clock.start();
    while (given + all.size() < zip->archiveSize() && !zip->hasFailed()
           && clock.elapsed() < 30000) {
        const qint64 got = zip->read(piece.data(), chunk);
        if (got < 0)
            break;
        all.append(piece.constData(), got);
        if (got == 0 && zip->bytesAvailable() == 0)
            ready.wait(1000);
    }
    return all;
}

/** The bytes the kernel sent, from a stream's trace line; -1 without one. */
qint64 kernelBytes(const QStringList& log)
{
    static const QRegularExpression line(
            QStringLiteral("^DEBUG sendfile: (\\d+) of (\\d+) bytes sent by the kernel$"));
    for (const QString& entry : log) {
        const QRegularExpressionMatch match = line.match(entry);
        if (match.hasMatch())
            return match.captured(1).toLongLong();
    }
    return -1;
}

// Keeps a file's contents and modification time, with bytes at @a at rewritten.
bool rewriteKeepingTime(const QString& path, qint64 at)
{
    struct stat before;
    if (::stat(QFile::encodeName(path).constData(), &before) != 0)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(at) || file.write("rewritten") != 9)
        return false;
    file.close();
    const struct timespec times[2] = { before.st_atim, before.st_mtim };
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// Waits until the kernel's clock for file times has passed the change time of @a path, so
// that a change made afterwards moves it. Bounded: a tick is a few milliseconds.
bool passChangeTime(const QString& path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    QElapsedTimer clock;
    clock.start();
    struct timespec now;
    do {
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > st.st_ctim.tv_sec
            || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
            return true;
        QThread::yieldCurrentThread();
    } while (clock.elapsed() < 1000);
    return false;
}

// Threads of this process.
int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task"))
                       .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                       .size());
}

// Sets the modification time of @a path, folders included, @a secs into the past.
bool age(const QString& path, int secs)
{
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= secs;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW)
            == 0;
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
    void failsOnNamedPipe();
    void takesChecksumsAhead_data();
    void takesChecksumsAhead();
    void failsWhenFileChangesWhileHashed_data();
    void failsWhenFileChangesWhileHashed();
    void stopsChecksumsWithArchive_data();
    void stopsChecksumsWithArchive();
    void reusesChecksums();
    void streamsThroughDataStream();
    void failsThroughDataStream();
    void sendsFilesByKernel_data();
    void sendsFilesByKernel();
    void failsWhenFileChangesWhileSent_data();
    void failsWhenFileChangesWhileSent();
    void walksInSteps();
    void refusesLargeLayout_data();
    void refusesLargeLayout();
    void reusesLayoutUntilChange_data();
    void reusesLayoutUntilChange();
    void dropsLayoutChangedDuringWalk();
    void limitsRunningArchives();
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
    // 0xFFFFFFFF in a size field means "see the ZIP64 field": a size at the limit needs one.
    QTest::newRow("zip64 size at the limit")
            << QStringList{ "at=4096", "below=4095" } << qint64(4096) << count
            << QStringList{ "at", "below" } << QStringList{ "at", "below" } << true;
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
    const QSharedPointer<const FolderLayout> layout = walk(dir.path(), 3);
    QVERIFY(layout);
    ZipStream zip(layout);
    zip.setZip64Limits(sizeLimit, countLimit);
    // Small steps, so that checksums of the larger files take several passes.
    zip.setChecksumStep(100000);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const qint64 announced = zip.archiveSize();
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
    QCOMPARE(verifyFromPipe(archive, dir.path(), names, zip64), QStringList());
}

void tst_ZipStream::failsWhenFileChanges_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("name");
    QTest::newRow("shrinks") << QStringLiteral("shrink") << QStringLiteral("a.bin");
    QTest::newRow("grows") << QStringLiteral("grow") << QStringLiteral("a.bin");
    QTest::newRow("removed before its turn") << QStringLiteral("remove") << QStringLiteral("b.bin");
    QTest::newRow("replaced by a folder") << QStringLiteral("folder") << QStringLiteral("b.bin");
    // Same size, same time: only the checksum of what is sent tells.
    QTest::newRow("rewritten, its time kept")
            << QStringLiteral("rewrite") << QStringLiteral("a.bin");
    QTest::newRow("touched before its turn") << QStringLiteral("touch") << QStringLiteral("b.bin");
    // A link in place of a folder leads elsewhere, here to a file just like the one laid out.
    QTest::newRow("folder replaced by a link")
            << QStringLiteral("link") << QStringLiteral("sub/c.bin cannot be read any more");
}

// Once the first file's bytes are on their way, a change anywhere ends the archive with an
// error that names the file, short of the announced size.
void tst_ZipStream::failsWhenFileChanges()
{
    QFETCH(QString, change);
    QFETCH(QString, name);
    QTemporaryDir dir;
    makeTree(dir.path(), { "a.bin=1048576", "b.bin=1048576", "sub/", "sub/c.bin=10" });
    const QSharedPointer<const FolderLayout> layout = walk(dir.path());
    QVERIFY(layout);
    ZipStream zip(layout);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    // The first file's checksum comes from the pass's thread soon after the archive opens.
    QTRY_COMPARE(zip.bytesAvailable(), zip.archiveSize());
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
    } else if (change == QLatin1String("rewrite")) {
        struct stat before;
        QCOMPARE(::stat(QFile::encodeName(a).constData(), &before), 0);
        QFile file(a);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(900000));
        QCOMPARE(file.write("rewritten"), qint64(9));
        file.close();
        const struct timespec times[2] = { before.st_atim, before.st_mtim };
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(a).constData(), times, 0), 0);
    } else if (change == QLatin1String("touch")) {
        QVERIFY(age(b, 100));
    } else if (change == QLatin1String("link")) {
        QTemporaryDir elsewhere;
        makeTree(elsewhere.path(), { "c.bin=10" });
        const QString sub = dir.filePath(QStringLiteral("sub"));
        QVERIFY(QDir().rename(sub, sub + QStringLiteral(".old")));
        QVERIFY(QFile::link(elsewhere.path(), sub));
        const QByteArray rest = readAll(&zip, 65536);
        QVERIFY(zip.hasFailed());
        QCOMPARE(zip.errorString(), name);
        QVERIFY(!rest.contains(QByteArray("PK\x01\x02")));
        return;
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

// A file swapped for a named pipe after the archive opened: opened without waiting for a
// writer, it is found not to be a file, and the archive fails at once instead of hanging.
void tst_ZipStream::failsOnNamedPipe()
{
    QTemporaryDir dir;
    makeTree(dir.path(), { "a.bin=300000", "b.bin=1000", "c.bin=10" });
    const QSharedPointer<const FolderLayout> layout = walk(dir.path());
    QVERIFY(layout);
    ZipStream zip(layout);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QTRY_VERIFY(zip.bytesAvailable() > 0);
    QByteArray piece(1000, Qt::Uninitialized);
    QCOMPARE(zip.read(piece.data(), piece.size()), qint64(piece.size()));
    const QString b = dir.filePath(QStringLiteral("b.bin"));
    QVERIFY(QFile::remove(b));
    QCOMPARE(::mkfifo(QFile::encodeName(b).constData(), 0600), 0);
    const QByteArray rest = readAll(&zip, 65536);
    QVERIFY(zip.hasFailed());
    QCOMPARE(zip.errorString(), QStringLiteral("b.bin is no longer a regular file"));
    QVERIFY(rest.size() < zip.archiveSize());
}

void tst_ZipStream::takesChecksumsAhead_data()
{
    QTest::addColumn<qint64>("lead");
    // Bytes read for checksums before anything is read: "a" whole, "big" up to the lead past
    // the archive's start (its header begins at byte 131).
    QTest::addColumn<qint64>("ahead");
    QTest::newRow("past the lead") << qint64(65536) << qint64(100 + 65536 - 131);
    QTest::newRow("within the lead") << qint64(64 << 20) << qint64(3000100);
}

// Checksums are taken on a thread of their own, ahead of the reader by up to the lead: until
// the big file's is done, only what comes before it is available, and readyRead() says when
// the rest is. The file the reader waits for is read whole, whatever the lead.
void tst_ZipStream::takesChecksumsAhead()
{
    QFETCH(qint64, lead);
    QFETCH(qint64, ahead);
    QTemporaryDir dir;
    makeTree(dir.path(), { "a=100", "big=3000000" });
    const QSharedPointer<const FolderLayout> layout = walk(dir.path());
    QVERIFY(layout);
    ZipStream zip(layout);
    zip.setChecksumStep(65536);
    zip.setChecksumLead(lead);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QSignalSpy ready(&zip, &QIODevice::readyRead);
    QTRY_COMPARE(zip.checksumBytes(), ahead);
    // The lead holds the thread back until the reader moves.
    QTest::qWait(50);
    QCOMPARE(zip.checksumBytes(), ahead);
    const qint64 first = 30 + 1 + 100;
    QCOMPARE(zip.bytesAvailable(), zip.archiveSize());
    QByteArray piece(65536, Qt::Uninitialized);
    const qint64 got = zip.read(piece.data(), piece.size());
    if (ahead < 3000100) {
        QCOMPARE(got, first);
        QCOMPARE(zip.bytesAvailable(), qint64(0));
        QCOMPARE(zip.read(piece.data(), piece.size()), qint64(0));
        QVERIFY(ready.wait());
        QCOMPARE(zip.bytesAvailable(), zip.archiveSize() - first);
    } else {
        QCOMPARE(got, qint64(piece.size()));
    }
    QCOMPARE(zip.checksumBytes(), qint64(3000100));
    const QByteArray archive = piece.left(got) + readAll(&zip, 65536, got);
    QCOMPARE(qint64(archive.size()), zip.archiveSize());
    QCOMPARE(zip.checksumBytes(), qint64(3000100));
    QCOMPARE(verifyFromPipe(archive, dir.path(), { "a", "big" }), QStringList());
}

void tst_ZipStream::failsWhenFileChangesWhileHashed_data()
{
    QTest::addColumn<bool>("regions");
    QTest::newRow("read") << false;
    // Bytes sent by the kernel are never seen here: only the file's identity tells.
    QTest::newRow("sent as a region") << true;
}

// A file that changes after part of it was read for its checksum, its time given back, ends
// the archive at its turn however its bytes go: the checksum is of bytes it no longer has.
void tst_ZipStream::failsWhenFileChangesWhileHashed()
{
    QFETCH(bool, regions);
    QTemporaryDir dir;
    makeTree(dir.path(), { "a=100", "big=3000000" });
    const QString big = dir.filePath(QStringLiteral("big"));
    QVERIFY(passChangeTime(big));
    const QSharedPointer<const FolderLayout> layout = walk(dir.path());
    QVERIFY(layout);
    ZipStream zip(layout);
    zip.setRegionAge(0);
    zip.setChecksumStep(65536);
    zip.setChecksumLead(65536);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    // The lead holds the thread within the big file until the reader moves.
    QTRY_COMPARE(zip.checksumBytes(), qint64(100 + 65536 - 131));
    QVERIFY(rewriteKeepingTime(big, 1000));
    QSignalSpy ready(&zip, &QIODevice::readyRead);
    QByteArray piece(65536, Qt::Uninitialized);
    qint64 given = 0;
    // Bounded: at most one wait per step, 10 s in all.
    QElapsedTimer clock;
    clock.start();
    while (!zip.hasFailed() && given < zip.archiveSize() && clock.elapsed() < 10000) {
        const FileRegionSource::Region region =
                regions ? zip.nextFileRegion() : FileRegionSource::Region();
        if (region.length > 0 && region.bytesBefore == 0) {
            if (!zip.skipFileRegion(region.length))
                break;
            given += region.length;
            continue;
        }
        const qint64 got = zip.read(piece.data(),
                                    region.length > 0 ? region.bytesBefore : qint64(piece.size()));
        if (got < 0)
            break;
        given += got;
        if (got == 0 && zip.bytesAvailable() == 0)
            ready.wait(1000);
    }
    QVERIFY(zip.hasFailed());
    QCOMPARE(zip.errorString(), QStringLiteral("big changed while it was archived"));
    QCOMPARE(given, qint64(131));
}

void tst_ZipStream::stopsChecksumsWithArchive_data()
{
    QTest::addColumn<bool>("destroyed");
    QTest::newRow("closed") << false;
    QTest::newRow("destroyed") << true;
}

// A client gone or a server stopping ends the archive while its checksums are taken: the
// thread stops at its next step, nothing it leaves behind reaches the archive, and a closed
// archive has read a small part of the file.
void tst_ZipStream::stopsChecksumsWithArchive()
{
    QFETCH(bool, destroyed);
    QTemporaryDir dir;
    // 64 GiB to read for the checksum, none of them on the disk.
    const qint64 size = qint64(64) << 30;
    makeTree(dir.path(), { "a=1000", QStringLiteral("big~%1").arg(size) });
    const QSharedPointer<const FolderLayout> layout = walk(dir.path());
    QVERIFY(layout);
    const int threads = threadCount();
    QPointer<ZipStream> zip = new ZipStream(layout);
    QSignalSpy ready(zip.data(), &QIODevice::readyRead);
    QVERIFY(zip->open(QIODevice::ReadOnly));
    QCOMPARE(threadCount(), threads + 1);
    // Without the event loop, so that the signal for the first file is still on its way.
    QElapsedTimer clock;
    clock.start();
    while (zip->checksumBytes() <= 1000 && clock.elapsed() < 10000)
        QThread::yieldCurrentThread();
    QVERIFY(zip->checksumBytes() > 1000);
    if (destroyed) {
        delete zip.data();
    } else {
        zip->close();
        QVERIFY(zip->checksumBytes() < size);
    }
    QTRY_COMPARE(threadCount(), threads);
    QTest::qWait(50);
    QCOMPARE(ready.size(), 0);
    delete zip.data();
}

// A second archive of the same files takes their checksums from the cache and reads each file
// only once; a file that changed is read again.
void tst_ZipStream::reusesChecksums()
{
    QTemporaryDir dir;
    makeTree(dir.path(), { "a=1000", "sub/", "sub/b=200000", "e=0" });
    ChecksumCache checksums;
    const QSharedPointer<const FolderLayout> layout = walk(dir.path());
    QVERIFY(layout);
    QByteArray first;
    {
        ZipStream zip(layout, &checksums);
        QVERIFY(zip.open(QIODevice::ReadOnly));
        first = readAll(&zip, 4093);
        QVERIFY(!zip.hasFailed());
        QCOMPARE(zip.checksumBytes(), qint64(201000));
    }
    QCOMPARE(checksums.size(), qsizetype(2));
    {
        ZipStream zip(layout, &checksums);
        QVERIFY(zip.open(QIODevice::ReadOnly));
        QCOMPARE(readAll(&zip, 4093), first);
        QCOMPARE(zip.checksumBytes(), qint64(0));
    }
    makeTree(dir.path(), { "a=1000" });
    const QSharedPointer<const FolderLayout> again = walk(dir.path());
    QVERIFY(again);
    ZipStream zip(again, &checksums);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const QByteArray archive = readAll(&zip, 4093);
    QVERIFY(!zip.hasFailed());
    QCOMPARE(zip.checksumBytes(), qint64(1000));
    QCOMPARE(verifyFromPipe(archive, dir.path(), { "a", "e", "sub/", "sub/b" }), QStringList());
}

// The library's stream takes the archive from the device as fast as the target allows: the
// device must report its bytes as available rather than leave the stream polling.
void tst_ZipStream::streamsThroughDataStream()
{
    QTemporaryDir dir;
    makeTree(dir.path(), { "one=1048576", "two/", "two/three=1048576" });
    const QSharedPointer<const FolderLayout> layout = walk(dir.path());
    QVERIFY(layout);
    ZipStream zip(layout);
    // Checksums in several passes: the stream waits for them without failing.
    zip.setChecksumStep(200000);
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

// A file that is gone by its turn fails the library's stream at once, with the bytes before it
// delivered: the archive tells the stream that nothing more will come.
void tst_ZipStream::failsThroughDataStream()
{
    QTemporaryDir dir;
    makeTree(dir.path(), { "a.bin=300000", "b.bin=1000" });
    const QSharedPointer<const FolderLayout> layout = walk(dir.path());
    QVERIFY(layout);
    ZipStream zip(layout);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QVERIFY(QFile::remove(dir.filePath(QStringLiteral("b.bin"))));
    QBuffer target;
    QVERIFY(target.open(QIODevice::WriteOnly));
    QObject owner;
    DataStream* stream = internal::StreamAccess::create(
            &zip, &target, QByteArray(), zip.archiveSize(), 65536, &mFactory, &owner);
    QSignalSpy failed(stream, &DataStream::signalFailed);
    QTRY_COMPARE(failed.size(), 1);
    QCOMPARE(zip.errorString(), QStringLiteral("b.bin cannot be read any more"));
    QCOMPARE(target.data().size(), 30 + 5 + 300000);
}

void tst_ZipStream::sendsFilesByKernel_data()
{
    QTest::addColumn<qint64>("regionAge");
    QTest::addColumn<qint64>("cachedAtAge"); // -1: no archive before
    QTest::addColumn<bool>("byKernel");
    QTest::newRow("settled") << qint64(0) << qint64(-1) << true;
    QTest::newRow("settled, checksums cached") << qint64(0) << qint64(0) << true;
    // The test's files were written just now: a write within the timestamps' granularity
    // would not show, so they are read and checksummed as they go.
    QTest::newRow("young") << qint64(60000) << qint64(-1) << false;
    // A checksum taken of a young file may be of bytes it no longer has.
    QTest::newRow("checksums cached while young") << qint64(0) << qint64(60000) << false;
}

// To a plain TCP socket, the files' bytes go by the kernel, the records between them are
// copied, and the archive is whole; files written moments ago are copied and checksummed.
void tst_ZipStream::sendsFilesByKernel()
{
    QFETCH(qint64, regionAge);
    QFETCH(qint64, cachedAtAge);
    QFETCH(bool, byKernel);
    const bool cached = cachedAtAge >= 0;
    QTemporaryDir dir;
    makeTree(dir.path(), { "a.bin=3000000", "small=100", "sub/", "sub/b.bin=1048577", "e=0" });
    const QSharedPointer<const FolderLayout> layout = walk(dir.path());
    QVERIFY(layout);
    ChecksumCache checksums;
    if (cached) {
        ZipStream first(layout, &checksums);
        first.setRegionAge(cachedAtAge);
        QVERIFY(first.open(QIODevice::ReadOnly));
        QCOMPARE(qint64(readAll(&first, 65536).size()), first.archiveSize());
    }
    ZipStream zip(layout, &checksums);
    zip.setRegionAge(regionAge);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    SocketPair pair;
    QObject owner;
    mLog->clear();
    DataStream* stream = internal::StreamAccess::create(
            &zip, pair.accepted, QByteArray(), zip.archiveSize(), 256 * 1024, &mFactory, &owner);
    internal::StreamAccess::setPaced(stream);
    QSignalSpy done(stream, &DataStream::signalDone);
    QByteArray archive;
    QVERIFY(QTest::qWaitFor(
            [&]() {
                archive += pair.client.readAll();
                return archive.size() >= zip.archiveSize();
            },
            20000));
    QTRY_COMPARE(done.size(), 1);
    QCOMPARE(qint64(archive.size()), zip.archiveSize());
    QCOMPARE(zip.checksumBytes(), cached ? qint64(0) : qint64(4048677));
    const qint64 kernel = kernelBytes(*mLog);
    if (byKernel)
        QVERIFY2(kernel > 4000000 / 2 && kernel <= 4048577, qPrintable(QString::number(kernel)));
    else
        QCOMPARE(kernel, qint64(0));
    const QJsonObject result = verify(archive, dir.path());
    QCOMPARE(result.value("bad"), QJsonValue(QJsonValue::Null));
    QCOMPARE(strings(result.value("names")),
             QStringList({ "a.bin", "e", "small", "sub/", "sub/b.bin" }));
    QCOMPARE(strings(result.value("differ")), QStringList());
    QCOMPARE(result.value("unzip").toInt(), 0);
}

void tst_ZipStream::failsWhenFileChangesWhileSent_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("reason");
    QTest::newRow("shrinks") << QStringLiteral("shrink")
                             << QStringLiteral("a.bin became shorter while it was archived");
    QTest::newRow("grows") << QStringLiteral("grow")
                           << QStringLiteral("a.bin changed size while it was archived");
    // The kernel's change time tells what the bytes never seen here cannot.
    QTest::newRow("rewritten, its time kept")
            << QStringLiteral("rewrite") << QStringLiteral("a.bin changed while it was archived");
}

// A file that changes while the kernel sends it ends the archive short of its central
// directory, with an error that names the file: the client never gets an archive that lies.
void tst_ZipStream::failsWhenFileChangesWhileSent()
{
    QFETCH(QString, change);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    makeTree(dir.path(), { "a.bin=4194304", "b.bin=1048576" });
    const QSharedPointer<const FolderLayout> layout = walk(dir.path());
    QVERIFY(layout);
    ZipStream zip(layout);
    zip.setRegionAge(0);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    SocketPair pair;
    // Small buffers on both ends keep the kernel from sending far ahead of the client.
    pair.accepted->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 16 * 1024);
    pair.client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16 * 1024);
    pair.client.setReadBufferSize(64 * 1024);
    QObject owner;
    mLog->clear();
    DataStream* stream = internal::StreamAccess::create(
            &zip, pair.accepted, QByteArray(), zip.archiveSize(), 256 * 1024, &mFactory, &owner);
    internal::StreamAccess::setPaced(stream);
    QSignalSpy failed(stream, &DataStream::signalFailed);
    QSignalSpy done(stream, &DataStream::signalDone);
    QByteArray received;
    QVERIFY(QTest::qWaitFor(
            [&]() {
                received += pair.client.read(1024 * 1024 - received.size());
                return received.size() >= 1024 * 1024;
            },
            10000));
    const QString a = dir.filePath(QStringLiteral("a.bin"));
    if (change == QLatin1String("shrink")) {
        QVERIFY(QFile::resize(a, 2 * 1024 * 1024));
    } else if (change == QLatin1String("grow")) {
        QFile file(a);
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write("more"), qint64(4));
    } else {
        struct stat before;
        QCOMPARE(::stat(QFile::encodeName(a).constData(), &before), 0);
        QFile file(a);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(3 * 1024 * 1024));
        QCOMPARE(file.write("rewritten"), qint64(9));
        file.close();
        const struct timespec times[2] = { before.st_atim, before.st_mtim };
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(a).constData(), times, 0), 0);
    }
    pair.client.setReadBufferSize(0);
    QVERIFY(QTest::qWaitFor(
            [&]() {
                received += pair.client.readAll();
                return failed.size() + done.size() > 0;
            },
            10000));
    received += pair.client.readAll();
    QCOMPARE(done.size(), 0);
    QCOMPARE(failed.size(), 1);
    QVERIFY(zip.hasFailed());
    QCOMPARE(zip.errorString(), reason);
    QVERIFY(qint64(received.size()) < zip.archiveSize());
    QVERIFY(!received.contains(QByteArray("PK\x01\x02")));
    QVERIFY2(kernelBytes(*mLog) > 512 * 1024, qPrintable(mLog->join(QLatin1Char('\n'))));
}

// A walk looks at a bounded number of entries per pass and lets the event loop run between
// passes: a timer of the loop fires many times before a walk of a few hundred entries is done.
void tst_ZipStream::walksInSteps()
{
    QTemporaryDir dir;
    QStringList tree{ "sub/" };
    for (int i = 0; i < 400; ++i)
        tree << QStringLiteral("sub/%1=1").arg(i);
    makeTree(dir.path(), tree);
    FolderWalk walk(dir.path(), {}, 0);
    walk.setStepSize(16);
    QSignalSpy done(&walk, &FolderWalk::signalDone);
    int passes = 0;
    QTimer loop;
    connect(&loop, &QTimer::timeout, &loop, [&passes]() { ++passes; });
    loop.start(0);
    walk.start();
    QCOMPARE(done.size(), 0);
    QVERIFY(done.wait());
    QCOMPARE(done.first().first().toBool(), true);
    QCOMPARE(walk.layout()->entries().size(), size_t(401));
    // Two entries per file (its name read, then looked at) in steps of 16: 50 passes.
    QVERIFY2(passes >= 40, qPrintable(QString::number(passes)));
}

void tst_ZipStream::refusesLargeLayout_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<qint64>("memoryLimit");
    QTest::addColumn<QString>("error");
    QStringList many;
    for (int i = 0; i < 300; ++i)
        many << QStringLiteral("file-with-a-long-name-%1=0").arg(i);
    QTest::newRow("too many entries")
            << many << qint64(8192) << QStringLiteral("too many entries to archive");
    // Every level holds a folder open while the walk is below it.
    QString deep;
    for (int i = 0; i < 130; ++i)
        deep += QStringLiteral("d/");
    QTest::newRow("nested too deep") << QStringList{ deep } << (qint64(1) << 20)
                                     << QStringLiteral("folders nested too deep");
}

// A folder whose layout would take more memory than the walk may use, or that is nested too
// deep, fails the walk, which says why.
void tst_ZipStream::refusesLargeLayout()
{
    QFETCH(QStringList, tree);
    QFETCH(qint64, memoryLimit);
    QFETCH(QString, error);
    QTemporaryDir dir;
    makeTree(dir.path(), tree);
    FolderWalk walk(dir.path(), {}, 0);
    walk.setMemoryLimit(memoryLimit);
    QSignalSpy done(&walk, &FolderWalk::signalDone);
    walk.start();
    QVERIFY(done.wait());
    QCOMPARE(done.first().first().toBool(), false);
    QCOMPARE(walk.errorString(), error);
    QVERIFY(!walk.layout());
}

void tst_ZipStream::reusesLayoutUntilChange_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("reused");
    QTest::addColumn<bool>("kept");
    // Whether the layout of the second walk is kept: not if its folders changed just now.
    QTest::addColumn<bool>("keptAgain");
    QTest::newRow("nothing") << QString() << true << true << true;
    QTest::newRow("file added deep down") << QStringLiteral("add") << false << true << false;
    QTest::newRow("folder replaced") << QStringLiteral("replace") << false << true << false;
    QTest::newRow("change by the share") << QStringLiteral("share") << false << false << true;
    QTest::newRow("change elsewhere") << QStringLiteral("elsewhere") << true << true << true;
}

// A kept layout is handed back while every folder in it is as it was, and the share's own
// changes drop it at once; a file changed in place is left to the archive to find.
void tst_ZipStream::reusesLayoutUntilChange()
{
    QFETCH(QString, change);
    QFETCH(bool, reused);
    QFETCH(bool, kept);
    QFETCH(bool, keptAgain);
    QTemporaryDir dir;
    makeTree(dir.path(), { "a/", "a/b/", "a/b/one=10", "a/two=20", "other/", "other/x=1" });
    const QString a = dir.filePath(QStringLiteral("a"));
    // Folders changed just now cannot be judged by their times, and are not kept.
    ArchiveCache cache;
    const QSharedPointer<const FolderLayout> fresh = walk(a);
    QVERIFY(fresh);
    QVERIFY(!fresh->isSettled());
    cache.store(QStringLiteral("a"), fresh);
    QVERIFY(!cache.layout(QStringLiteral("a")));
    for (const QString& folder : { a + QStringLiteral("/b"), a })
        QVERIFY(age(folder, 100));
    const QSharedPointer<const FolderLayout> first = walk(a);
    QVERIFY(first && first->isSettled());
    cache.store(QStringLiteral("a"), first);
    QCOMPARE(cache.layout(QStringLiteral("a")), first);

    if (change == QLatin1String("add")) {
        makeTree(a, { "b/three=3" });
    } else if (change == QLatin1String("replace")) {
        QVERIFY(QDir(a + QStringLiteral("/b")).removeRecursively());
        makeTree(a, { "b/", "b/one=10" });
        QVERIFY(age(a, 100));
    } else if (change == QLatin1String("share")) {
        cache.slotFilesChanged(QStringLiteral("uploaded"), QStringLiteral("a/b/one"), QString());
    } else if (change == QLatin1String("elsewhere")) {
        cache.slotFilesChanged(QStringLiteral("moved"), QStringLiteral("other/x"),
                               QStringLiteral("other/y"));
    }
    QCOMPARE(bool(cache.layout(QStringLiteral("a"))), kept);
    FolderWalk again(a, cache.layout(QStringLiteral("a")), cache.changeCount());
    QSignalSpy done(&again, &FolderWalk::signalDone);
    again.start();
    QVERIFY(done.wait());
    QCOMPARE(done.first().first().toBool(), true);
    QCOMPARE(again.reused(), reused);
    QCOMPARE(again.layout() == first, reused);
    const int entries = change == QLatin1String("add") ? 4 : 3;
    QCOMPARE(int(again.layout()->entries().size()), entries);
    cache.store(QStringLiteral("a"), again.layout());
    QCOMPARE(cache.layout(QStringLiteral("a")) == again.layout(), keptAgain);
}

// A change the share makes while a walk is under way leaves that walk's layout unkept if it
// touches the folder, and kept otherwise.
void tst_ZipStream::dropsLayoutChangedDuringWalk()
{
    QTemporaryDir dir;
    makeTree(dir.path(), { "a/", "a/one=1", "other/" });
    const QString a = dir.filePath(QStringLiteral("a"));
    QVERIFY(age(a, 100));
    ArchiveCache cache;
    for (const QString& changed : { QStringLiteral("other/x"), QStringLiteral("a/one") }) {
        FolderWalk walk(a, {}, cache.changeCount());
        QSignalSpy done(&walk, &FolderWalk::signalDone);
        walk.start();
        cache.slotFilesChanged(QStringLiteral("uploaded"), changed, QString());
        QVERIFY(done.wait());
        cache.store(QStringLiteral("a"), walk.layout());
        QCOMPARE(bool(cache.layout(QStringLiteral("a"))),
                 changed.startsWith(QLatin1String("other")));
    }
}

// Archives past the limit are refused; each one that ends makes room for another.
void tst_ZipStream::limitsRunningArchives()
{
    ArchiveCache cache(2);
    auto* first = new QObject;
    QObject second;
    QVERIFY(cache.admit(first));
    QVERIFY(cache.admit(&second));
    QObject third;
    QVERIFY(!cache.admit(&third));
    QCOMPARE(cache.running(), 2);
    delete first;
    QCOMPARE(cache.running(), 1);
    QVERIFY(cache.admit(&third));
    QVERIFY(!cache.admit(&third));
}

VESK_TEST_MAIN(tst_ZipStream)
#include "tst_zipstream.moc"
