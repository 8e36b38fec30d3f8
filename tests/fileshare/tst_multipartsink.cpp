// SPDX-License-Identifier: MIT
#include "MultipartSink.h"

#include "FileStore.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <limits>

namespace {

// part(), closing() and the sinks below share this value, while many table rows spell it out as
// "--bnd-42" or cut it short as "--bnd-4". Changing it means changing those rows too.
const QByteArray boundary("bnd-42");

// One part of a body: a file part unless @a filename is null.
QByteArray part(const QByteArray& filename, const QByteArray& content,
                const QByteArray& name = QByteArrayLiteral("file"))
{
    // A part begins with its delimiter and ends with the line break that precedes the next one, so
    // parts joined end to end and followed by closing() form a whole body.
    QByteArray text = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + '"';
    // Null and empty differ: QByteArray() leaves the parameter out and makes a plain field, while
    // "" writes filename="". The name goes in unescaped, so rows supply their own backslashes.
    if (!filename.isNull())
        text += "; filename=\"" + filename + '"';
    return text + "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

QByteArray closing()
{
    return "--" + boundary + "--\r\n";
}

// Every file below @a root, hidden ones included, as "path=content".
QStringList filesBelow(const QString& root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        // The message takes the place of the whole list, so the comparison fails and names the
        // file.
        if (!file.open(QIODevice::ReadOnly))
            return { QStringLiteral("unreadable ") + path };
        // Encoding makes line breaks visible in the expected values: "1\r\n" reads as "1%0D%0A".
        // The path is left as it is.
        files << QDir(root).relativeFilePath(path) + QLatin1Char('=')
                        + QString::fromLatin1(file.readAll().toPercentEncoding());
    }
    // Directory order is not fixed, so the result is sorted. Expected lists have to be written in
    // the same order.
    files.sort();
    return files;
}

} // namespace

// storesFiles() covers what ends up on disk for many bodies and write sizes, and readsBoundary()
// the header value. The remaining tests watch what the sink uses on the way: descriptors,
// temporary files and time.
class tst_MultipartSink : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void storesFiles_data();
    void storesFiles();
    void readsBoundary_data();
    void readsBoundary();
    void holdsOneFileOpen();
    void reusesTheFileOfARepeatedName();
    void takesLinearTime_data();
    void takesLinearTime();
};

// Columns: the body, where its writes are cut (-1: byte by byte), what is in the folder "sub"
// before, the files there afterwards, and the failure status (0 for none).
void tst_MultipartSink::storesFiles_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QList<int>>("cuts");
    QTest::addColumn<QByteArray>("existing");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("status");

    // A null "existing" means that the folder "sub" is not there beforehand; otherwise it is the
    // content of "sub/a.txt". The files must be listed in sorted order.
    struct Row
    {
        const char* tag;
        QByteArray body;
        QStringList files;
        int status;
        QByteArray existing;
    };
    // The value alone is as long as the limit, so the header name and the other header lines push
    // the block over it.
    const QByteArray big(MultipartSink::maxHeaderBytes, 'h');
    // In "near boundary in body" the content repeats the start of a delimiter, which has to come
    // back as content once the match breaks off; its last "--bnd-4" is followed directly by the
    // real delimiter. Where a name repeats, the last part wins. Rows with status 400 list no files
    // even if whole parts came before the fault: "hidden filename" must not keep b.
    const QList<Row> rows{
        { "one file", part("a.txt", "hello") + closing(), { "sub/a.txt=hello" }, 0, {} },
        { "several files",
          part("a.txt", "one") + part(QByteArray(), "a field", "note") + part("b.bin", "two")
                  + closing(),
          { "sub/a.txt=one", "sub/b.bin=two" },
          0,
          {} },
        { "near boundary in body",
          part("a.txt", "x\r\n--bnd-4Y\r\n--bnd-\r\n--bnd-4") + closing(),
          { "sub/a.txt=x%0D%0A--bnd-4Y%0D%0A--bnd-%0D%0A--bnd-4" },
          0,
          {} },
        { "empty file", part("e", "") + closing(), { "sub/e=" }, 0, {} },
        { "preamble and epilogue",
          "ignored\r\n" + part("a", "A") + closing() + "after\r\n--bnd-42\r\nx",
          { "sub/a=A" },
          0,
          {} },
        { "padding after delimiter",
          part("a", "A").replace("--bnd-42\r\n", "--bnd-42 \t\r\n") + closing(),
          { "sub/a=A" },
          0,
          {} },
        { "same name twice", part("a", "1") + part("a", "2") + closing(), { "sub/a=2" }, 0, {} },
        { "same name, shorter again",
          part("a", "longer first") + part("a", "2") + closing(),
          { "sub/a=2" },
          0,
          {} },
        { "same name apart",
          part("a", "1") + part("b", "B") + part(QByteArray(), "v", "f") + part("a", "22")
                  + closing(),
          { "sub/a=22", "sub/b=B" },
          0,
          {} },
        { "replaces a file", part("a.txt", "new") + closing(), { "sub/a.txt=new" }, 0, "old" },
        { "no file parts", part(QByteArray(), "v", "f") + part("", "") + closing(), {}, 0, {} },
        { "path in filename", part("x/y/b.txt", "B") + closing(), { "sub/b.txt=B" }, 0, {} },
        { "windows path in filename",
          part("C:\\u\\..\\b.txt", "B") + closing(),
          { "sub/b.txt=B" },
          0,
          {} },
        { "escaped quote in filename", part("q\\\"q", "Q") + closing(), { "sub/q\"q=Q" }, 0, {} },
        { "missing closing boundary", part("a", "A"), {}, 400, {} },
        { "ends inside a part", part("a", "A").chopped(4), {}, 400, {} },
        { "ends before the first part", "--bnd-4", {}, 400, {} },
        { "closing without line break", part("a", "A") + "--bnd-42--", { "sub/a=A" }, 0, {} },
        { "bad framing after delimiter",
          part("a", "A") + "--bnd-42x\r\n" + closing(),
          {},
          400,
          {} },
        { "no disposition",
          part("a", "A") + "--bnd-42\r\nContent-Type: text/plain\r\n\r\nB\r\n" + closing(),
          {},
          400,
          {} },
        { "header without colon",
          part("a", "A").replace("Content-Type:", "Content-Type"),
          {},
          400,
          {} },
        { "other disposition", part("a", "A").replace("form-data", "attachment"), {}, 400, {} },
        { "unclosed quote", part("a", "A").replace("filename=\"a\"", "filename=\"a"), {}, 400, {} },
        { "over-long part header",
          part("a", "A").replace("Content-Type:", "X-Long: " + big + "\r\nContent-Type:")
                  + closing(),
          {},
          400,
          {} },
        { "hidden filename", part("b", "B") + part(".a", "A") + closing(), {}, 400, {} },
        { "dot dot filename", part("..", "A") + closing(), {}, 400, {} },
        { "filename ending in a slash", part("x/", "A") + closing(), {}, 400, {} },
        // Forms write a quote, CR and LF in a filename as %22, %0D and %0A; nothing else is
        // decoded.
        { "percent-encoded quote in filename",
          part("a%22b.txt", "Q") + closing(),
          { "sub/a\"b.txt=Q" },
          0,
          {} },
        { "other escapes in filename stay",
          part("%41%2F%5C%25%2522 %C3%A9.txt", "P") + part("end%2", "E") + part("end%", "F")
                  + closing(),
          { "sub/%41%2F%5C%25%2522 %C3%A9.txt=P", "sub/end%2=E", "sub/end%=F" },
          0,
          {} },
        { "encoded CR in filename",
          part("b", "B") + part("a%0Db.txt", "A") + closing(),
          {},
          400,
          {} },
        { "encoded LF in filename", part("a%0ab.txt", "A") + closing(), {}, 400, {} },
    };
    // The loop includes maxFiles itself, so this body has one file more than allowed.
    QByteArray many;
    for (int i = 0; i <= MultipartSink::maxFiles; ++i)
        many += part(QByteArray::number(i), "");
    // Cutting at the last delimiter drops the final part and leaves exactly maxFiles of them, the
    // largest number accepted.
    const QByteArray most = many.left(many.lastIndexOf("--" + boundary));
    QStringList mostFiles;
    for (int i = 0; i < MultipartSink::maxFiles; ++i)
        mostFiles << QStringLiteral("sub/%1=").arg(i);
    // Sorted as text to match filesBelow(): "sub/10=" comes before "sub/2=".
    mostFiles.sort();
    QTest::newRow("most files") << most + closing() << QList<int>() << QByteArray() << mostFiles
                                << 0;
    QTest::newRow("too many files")
            << many + closing() << QList<int>() << QByteArray() << QStringList() << 413;
    for (const Row& row : rows) {
        QTest::addRow("%s", row.tag)
                << row.body << QList<int>() << row.existing << row.files << row.status;
        // The mark -1 is expanded by storesFiles() into a cut after each byte, so no write ever
        // holds a whole delimiter.
        QTest::addRow("%s, byte by byte", row.tag)
                << row.body << QList<int>{ -1 } << row.existing << row.files << row.status;
    }
    // A delimiter, a header block or a closing mark cut anywhere reads the same.
    const QByteArray small = part("a", "1\r\n") + part("b", "") + closing();
    // Both ends are included: a cut at 0 makes the first write empty, and one at the full size
    // makes the last write empty.
    for (int at = 0; at <= small.size(); ++at) {
        QTest::addRow("cut at %d", at) << small << QList<int>{ at } << QByteArray()
                                       << QStringList{ "sub/a=1%0D%0A", "sub/b=" } << 0;
    }
}

void tst_MultipartSink::storesFiles()
{
    QFETCH(QByteArray, body);
    QFETCH(QList<int>, cuts);
    QFETCH(QByteArray, existing);
    QFETCH(QStringList, files);
    QFETCH(int, status);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const FileStore store(dir.path());
    QVERIFY(store.isValid());
    // For the other rows "sub" does not exist yet, and the sink has to make it when files are
    // stored.
    if (!existing.isNull()) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        QFile file(dir.filePath(QStringLiteral("sub/a.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(existing), existing.size());
    }
    // Taken after the old file is in place, so a failed upload is also shown to leave that file
    // unchanged.
    const QStringList before = filesBelow(dir.path());

    MultipartSink sink(&store, QStringLiteral("sub"), boundary);
    QVERIFY(sink.isOpen() && sink.isWritable());
    // Holds the end offset of each write. A body of 5 bytes cut byte by byte gives 1, 2, 3, 4 and
    // then 5 from the line that appends the size.
    QList<int> ends = cuts;
    if (cuts == QList<int>{ -1 }) {
        ends.clear();
        for (int at = 1; at < body.size(); ++at)
            ends << at;
    }
    ends << body.size();
    int from = 0;
    bool refused = false;
    for (const int end : ends) {
        const qint64 written = sink.write(body.constData() + from, end - from);
        refused = refused || written < 0;
        // A write takes everything or fails; a short count is not accepted. The loop goes on after
        // a refusal, so later writes to a failed sink are exercised too.
        QVERIFY(written == end - from || written < 0);
        from = end;
    }
    // A body that merely stops too early can pass its writes, so the refusal may come from
    // commit(). After a refused write commit() is not called.
    const bool committed = !refused && sink.commit();
    QCOMPARE(committed, status == 0);
    QCOMPARE(sink.hasFailed(), status != 0);
    QCOMPARE(sink.failureStatus(), status);
    if (status == 0) {
        // A name that came twice counts once, as the expected files do.
        QCOMPARE(sink.stored().size(), files.size());
        QCOMPARE(filesBelow(dir.path()), files);
        for (const MultipartSink::Stored& stored : sink.stored()) {
            QCOMPARE(stored.path, QStringLiteral("sub/") + stored.name);
            // The reported size must be that of the final content: for "1" replaced by "22" it is
            // 2.
            QCOMPARE(stored.size, QFileInfo(dir.filePath(stored.path)).size());
        }
    } else {
        // Nothing stored, nothing half written, no folder made.
        QCOMPARE(filesBelow(dir.path()), before);
        // filesBelow() sees files alone, so an empty "sub" left behind would go unnoticed without
        // this check.
        QCOMPARE(QDir(dir.path()).exists(QStringLiteral("sub")), !existing.isNull());
    }
}

void tst_MultipartSink::readsBoundary_data()
{
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QByteArray>("boundary");
    QTest::newRow("plain") << "multipart/form-data; boundary=abc" << QByteArray("abc");
    // Inside quotes a semicolon belongs to the value and does not start another parameter.
    QTest::newRow("quoted") << "multipart/form-data; boundary=\"a b;c\"" << QByteArray("a b;c");
    // Type and parameter names ignore case, other parameters are skipped, and blanks around the
    // equals sign and at the end are dropped.
    QTest::newRow("case and spaces")
            << "Multipart/Form-Data ;charset=utf-8;  boundary = x-1 " << QByteArray("x-1");
    QTest::newRow("other type") << "multipart/mixed; boundary=abc" << QByteArray();
    QTest::newRow("no boundary") << "multipart/form-data" << QByteArray();
    QTest::newRow("empty boundary") << "multipart/form-data; boundary=\"\"" << QByteArray();
    // 71 characters is one more than MIME allows for a boundary; the next row checks that 70 still
    // passes.
    QTest::newRow("too long") << "multipart/form-data; boundary=" + QString(71, QLatin1Char('b'))
                              << QByteArray();
    QTest::newRow("longest") << "multipart/form-data; boundary=" + QString(70, QLatin1Char('b'))
                             << QByteArray(70, 'b');
    QTest::newRow("form urlencoded") << "application/x-www-form-urlencoded" << QByteArray();
}

void tst_MultipartSink::readsBoundary()
{
    QFETCH(QString, contentType);
    // This local hides the constant of the same name for the rest of the function.
    QFETCH(QByteArray, boundary);
    QCOMPARE(MultipartSink::boundaryOf(contentType), boundary);
}

namespace {

// Linux lists a process's open descriptors here as links. Those of pipes and sockets point to no
// existing path, and QDir shows such links only with System.
int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

} // namespace

// An unfinished form of many files holds the file of its current part only: descriptors are
// shared with every connection of the server.
void tst_MultipartSink::holdsOneFileOpen()
{
    QTemporaryDir dir;
    const FileStore store(dir.path());
    QVERIFY(store.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    // Counted before the sink exists, so the difference includes whatever the sink itself opens.
    const int before = openDescriptors();
    MultipartSink sink(&store, QStringLiteral("sub"), boundary);
    // The body goes in as one write, so earlier files have to be closed while that write is still
    // being handled, not between writes.
    QByteArray body;
    for (int i = 0; i < 300; ++i)
        body += part(QByteArray::number(i), "content " + QByteArray::number(i));
    // The last part is under way: its body came, its delimiter not yet.
    body += part("last", "half").chopped(2);
    QCOMPARE(sink.write(body), body.size());
    // The folder and the last part's file.
    QVERIFY2(openDescriptors() - before <= 2,
             qPrintable(QStringLiteral("%1 more open").arg(openDescriptors() - before)));
    // Starts with the line break that chopped(2) removed, which together with the closing mark
    // ends the last part.
    QVERIFY(sink.write(QByteArray("\r\n") + closing()) > 0);
    QVERIFY(sink.commit());
    // 300 numbered parts and "last".
    QCOMPARE(sink.stored().size(), 301);
    QCOMPARE(QDir(dir.filePath(QStringLiteral("sub"))).entryList(QDir::Files).size(), 301);
}

// Parts of one name write one temporary file over and over, in a row or not, rather than make
// a file for each part and remove the one before.
void tst_MultipartSink::reusesTheFileOfARepeatedName()
{
    QTemporaryDir dir;
    const FileStore store(dir.path());
    QVERIFY(store.isValid());
    // The names begin with a dot, so they are listed only with Hidden.
    const auto temporaries = [&dir]() {
        return QDir(dir.path())
                .entryList({ QStringLiteral(".fileshare-upload-*") }, QDir::Files | QDir::Hidden);
    };
    MultipartSink sink(&store, QString(), boundary);
    // The longest content comes first on purpose: if the file were reused without being cut to
    // length, the tail of this text would follow "last" in the final comparison.
    QVERIFY(sink.write(part("a", "first, the longest")) > 0);
    const QStringList first = temporaries();
    QCOMPARE(first.size(), 1);
    for (int i = 0; i < 3; ++i) {
        QVERIFY(sink.write(part("a", "again")) > 0);
        // The same name in the list shows that the file was reused; a new one per part would have
        // another name.
        QCOMPARE(temporaries(), first);
    }
    // Here b comes between two parts named a, so the sink must find the file of a name again even
    // when it was not the previous one.
    QVERIFY(sink.write(part("b", "B") + part("a", "last") + closing()) > 0);
    // The body is complete, yet both files still have their temporary names until commit().
    QCOMPARE(temporaries().size(), 2);
    QVERIFY(temporaries().contains(first.first()));
    QVERIFY(sink.commit());
    QCOMPARE(filesBelow(dir.path()), (QStringList{ "a=last", "b=B" }));
}

// Columns: how many names the file parts take turns with (0: fields, no files), and how many
// parts the smaller body has. The
// larger one has ten times as many, all in one write: linear work takes about ten times as
// long, work per part that grows with the body a hundred times.
void tst_MultipartSink::takesLinearTime_data()
{
    QTest::addColumn<int>("names");
    QTest::addColumn<int>("parts");
    QTest::newRow("fields") << 0 << 5000;
    QTest::newRow("files of one name") << 1 << 1000;
    QTest::newRow("files of two names in turn") << 2 << 1000;
}

void tst_MultipartSink::takesLinearTime()
{
    QFETCH(int, names);
    QFETCH(int, parts);
    QTemporaryDir dir;
    const FileStore store(dir.path());
    QVERIFY(store.isValid());
    // Returns the time of the write alone; building the body and creating the sink are not
    // measured. A failed or incomplete run returns -1.
    const auto run = [&](int count) {
        QByteArray body;
        for (int i = 0; i < count; ++i)
            body += names == 0 ? part(QByteArray(), "x", "field")
                               : part("name" + QByteArray::number(i % names), "x");
        body += closing();
        // Never committed, so each run leaves no stored files for the next one to meet.
        MultipartSink sink(&store, QString(), boundary);
        QElapsedTimer timer;
        timer.start();
        const bool written = sink.write(body) == body.size();
        const qint64 nsecs = timer.nsecsElapsed();
        return written && sink.isComplete() ? nsecs : qint64(-1);
    };
    // The best of a few runs, so that a busy machine or disk weighs less.
    const auto best = [&run](int count) {
        // Starts at the maximum so that the first run replaces it. A single -1 becomes the minimum
        // and fails the check below, so a failed run cannot hide behind good ones.
        qint64 fastest = std::numeric_limits<qint64>::max();
        for (int i = 0; i < 3; ++i)
            fastest = std::min(fastest, run(count));
        return fastest;
    };
    const qint64 small = best(parts);
    const qint64 large = best(10 * parts);
    QVERIFY(small > 0 && large > 0);
    // The limit of 30 lies between the factor 10 of linear work and the 100 of quadratic work. If
    // the small body takes 2 ms, the large one must stay under 60 ms: linear work needs about 20,
    // quadratic about 200.
    QVERIFY2(large < 30 * small,
             qPrintable(QStringLiteral("%1 parts: %2 ms, %3 parts: %4 ms")
                                .arg(parts)
                                .arg(small / 1e6)
                                .arg(10 * parts)
                                .arg(large / 1e6)));
}

QTEST_GUILESS_MAIN(tst_MultipartSink)
#include "tst_multipartsink.moc"
