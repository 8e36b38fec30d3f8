// SPDX-License-Identifier: MIT
#include "TreeCopy.h"

#include "DeadProperties.h"
#include "SafeFs.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Copies files and folders inside a temporary share and checks both what arrives and what is
// reported as failed. Each test builds its source on disk through a Share, runs one or more copies
// with Share::copy() and then reads the result back from the file system, past the code under
// test. Share::make() has to succeed first, because until then there is no root descriptor to hand
// to a copy. The copy works from the event loop, so Share::copy() runs that loop until the
// finishing signal arrives and returns the failures; an empty list is success.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A file that cannot be opened yields a marker instead of empty bytes, so a missing file is not
// mistaken for an empty one when compared.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// Every entry below @a path, hidden ones included, with the content of each file.
QStringList tree(const QString& path)
{
    QStringList entries;
    const QDir dir(path);
    for (const QFileInfo& info :
         dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                           QDir::Name)) {
        // isDir() follows links, so a link to a folder needs the second test; without it the
        // listing would descend into the link's target.
        if (info.isDir() && !info.isSymLink()) {
            entries.append(info.fileName() + QLatin1Char('/'));
            // Names from below get this folder's name in front at each level: "deep.txt=deep"
            // becomes "b/deep.txt=deep" and then "a/b/deep.txt=deep".
            for (const QString& inner : tree(info.filePath()))
                entries.append(info.fileName() + QLatin1Char('/') + inner);
        } else {
            entries.append(info.fileName() + QLatin1Char('=')
                           + QString::fromUtf8(readFile(info.filePath())));
        }
    }
    return entries;
}

// Members are destroyed in reverse order, so this reference to root is dropped before dir deletes
// the folder.
struct Share
{
    QTemporaryDir dir;
    std::shared_ptr<const Descriptor> root;

    QString path(const QString& relative) const { return dir.filePath(relative); }
    bool make()
    {
        // O_DIRECTORY makes the open fail for anything but a folder. The result is wrapped
        // unchecked here; isValid() below turns a failure into false.
        root = std::make_shared<Descriptor>(
                ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY));
        return dir.isValid() && root->isValid();
    }
    // Runs a copy to its end; what failed.
    QStringList copy(const QString& from, const QString& to, bool recursive, int* passes = nullptr)
    {
        auto* copy = new TreeCopy(root, from, to, recursive);
        QSignalSpy finished(copy, &TreeCopy::signalFinished);
        int turns = 0;
        // A timer of the same loop counts the passes the copy lets other work in.
        QTimer tick;
        // The lambda writes to a local by reference. That holds because tick is declared after
        // turns and so is gone before it.
        QObject::connect(&tick, &QTimer::timeout, [&turns]() { ++turns; });
        // An interval of zero fires once per pass of the loop, so turns stays low if the copy
        // keeps the loop to itself.
        tick.start(0);
        copy->start();
        // wait() reports only a signal that arrives during the call. A copy that finished inside
        // start() would therefore end here as a timeout, and passes would stay unset.
        if (!finished.wait(20000))
            return { QStringLiteral("(timeout)") };
        if (passes)
            *passes = turns;
        return finished.at(0).at(0).toStringList();
    }
};

} // namespace

class tst_TreeCopy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void copiesWhatTheShareShows();
    void keepsProperties();
    void copiesAFolderShallow();
    void yieldsToTheEventLoop();
    void refusesAnExistingDestination();
};

// Hidden names, links and what is neither file nor folder stay behind, as the share hides them.
void tst_TreeCopy::copiesWhatTheShareShows()
{
    Share share;
    QVERIFY(share.make());
    QVERIFY(QDir(share.path({})).mkpath(QStringLiteral("src/a/b")));
    QVERIFY(writeFile(share.path(QStringLiteral("src/top.txt")), "top"));
    QVERIFY(writeFile(share.path(QStringLiteral("src/a/b/deep.txt")), "deep"));
    QVERIFY(writeFile(share.path(QStringLiteral("src/.hidden")), "hidden"));
    QVERIFY(writeFile(share.path(QStringLiteral("outside.txt")), "outside"));
    // The target is relative to the link's own folder, so from src it leads to the existing
    // outside.txt. The link is left out for being a link, not for being broken.
    QVERIFY(symlink("../outside.txt",
                    QFile::encodeName(share.path(QStringLiteral("src/link"))).constData())
            == 0);
    // A blocking open of a pipe without a writer does not return, so a copy that tried to read
    // this one that way would hang the test.
    QVERIFY(mkfifo(QFile::encodeName(share.path(QStringLiteral("src/fifo"))).constData(), 0600)
            == 0);
    QCOMPARE(share.copy(QStringLiteral("src"), QStringLiteral("dst"), true), QStringList());
    QCOMPARE(tree(share.path(QStringLiteral("dst"))),
             (QStringList{ "a/", "a/b/", "a/b/deep.txt=deep", "top.txt=top" }));
    // One file, under the destination's name.
    QCOMPARE(share.copy(QStringLiteral("src/top.txt"), QStringLiteral("one.txt"), true),
             QStringList());
    QCOMPARE(readFile(share.path(QStringLiteral("one.txt"))), QByteArray("top"));
}

void tst_TreeCopy::keepsProperties()
{
    Share share;
    QVERIFY(share.make());
    QVERIFY(QDir(share.path({})).mkpath(QStringLiteral("src")));
    QVERIFY(writeFile(share.path(QStringLiteral("src/f.txt")), "f"));
    DeadProperties properties;
    properties.set(QStringLiteral("urn:z"), QStringLiteral("colour"), "<v>blue</v>");
    const Descriptor folder = SafeFs::openFolder(share.root->get(), { "src" }, false);
    const Descriptor file(openat(folder.get(), "f.txt", O_RDONLY));
    // errno is read straight after the failed save, before another call can change it. Only a lack
    // of support skips the test.
    if (properties.save(file.get()) != 0 && errno == ENOTSUP)
        QSKIP("no user extended attributes on this file system");
    QCOMPARE(properties.save(folder.get()), 0);
    QCOMPARE(share.copy(QStringLiteral("src"), QStringLiteral("dst"), true), QStringList());
    const Descriptor copied = SafeFs::openFolder(share.root->get(), { "dst" }, false);
    QCOMPARE(DeadProperties::load(copied.get()).serialize(), properties.serialize());
    QCOMPARE(DeadProperties::loadAt(copied.get(), "f.txt").serialize(), properties.serialize());
}

void tst_TreeCopy::copiesAFolderShallow()
{
    Share share;
    QVERIFY(share.make());
    QVERIFY(QDir(share.path({})).mkpath(QStringLiteral("src/a")));
    QVERIFY(writeFile(share.path(QStringLiteral("src/f.txt")), "f"));
    QCOMPARE(share.copy(QStringLiteral("src"), QStringLiteral("dst"), false), QStringList());
    // tree() also gives an empty list for a folder that does not exist, so the folder itself has
    // to be checked first.
    QVERIFY(QFileInfo(share.path(QStringLiteral("dst"))).isDir());
    QCOMPARE(tree(share.path(QStringLiteral("dst"))), QStringList());
}

// A large file and many entries take several passes, with the loop's other work between them.
void tst_TreeCopy::yieldsToTheEventLoop()
{
    Share share;
    QVERIFY(share.make());
    QVERIFY(QDir(share.path({})).mkpath(QStringLiteral("src/many")));
    for (int i = 0; i < 3 * TreeCopy::entriesPerPass; ++i)
        QVERIFY(writeFile(share.path(QStringLiteral("src/many/f%1").arg(i)), "x"));
    // Three full passes of bytes and a remainder, so the last piece is shorter than a pass. The
    // loop below sets each byte, which is why the array may start uninitialized.
    QByteArray big(int(3 * TreeCopy::bytesPerPass + 12345), Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 7);
    QVERIFY(writeFile(share.path(QStringLiteral("src/big.bin")), big));
    int passes = 0;
    QCOMPARE(share.copy(QStringLiteral("src"), QStringLiteral("dst"), true, &passes),
             QStringList());
    // Three passes' worth of entries and more than three of bytes give the lower bound of 3 + 3.
    // Extra turns of the timer do no harm.
    QVERIFY2(passes >= 6, qPrintable(QString::number(passes)));
    QVERIFY(readFile(share.path(QStringLiteral("dst/big.bin"))) == big);
    QCOMPARE(QDir(share.path(QStringLiteral("dst/many"))).entryList(QDir::Files).size(),
             3 * TreeCopy::entriesPerPass);
}

// The caller removes what it replaces; a destination that appeared meanwhile is not overwritten.
void tst_TreeCopy::refusesAnExistingDestination()
{
    Share share;
    QVERIFY(share.make());
    QVERIFY(writeFile(share.path(QStringLiteral("src.txt")), "new"));
    QVERIFY(writeFile(share.path(QStringLiteral("dst.txt")), "old"));
    // The expected list holds one empty string, which is one failure; an empty list would mean
    // that the copy succeeded.
    QCOMPARE(share.copy(QStringLiteral("src.txt"), QStringLiteral("dst.txt"), true),
             QStringList{ QString() });
    QCOMPARE(readFile(share.path(QStringLiteral("dst.txt"))), QByteArray("old"));
    QVERIFY(QDir(share.path({})).mkpath(QStringLiteral("dir")));
    // A folder at the destination fails the copy in the same way; the file is not expected to go
    // inside it, as it would with cp.
    QCOMPARE(share.copy(QStringLiteral("src.txt"), QStringLiteral("dir"), true),
             QStringList{ QString() });
}

QTEST_GUILESS_MAIN(tst_TreeCopy)
#include "tst_treecopy.moc"
