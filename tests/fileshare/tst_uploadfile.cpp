// SPDX-License-Identifier: MIT
#include "UploadFile.h"

#include "FileStore.h"
#include "UploadLimits.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

#include <unistd.h>

namespace {

// Uploads files into a temporary share and disturbs the share between the first write and the
// commit. Bytes written to an UploadFile gather in a temporary file, and commit() either puts them
// at the target's name or says why it did not. The tests play the outside process themselves, by
// creating, renaming or replacing entries at that moment. They then check the outcome and also
// list the folders, since a refused upload must leave neither a changed target nor a temporary
// file behind.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// Every entry below @a root, hidden ones included, links not followed.
QStringList entriesBelow(const QString& root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(root).relativeFilePath(it.next());
    // QDirIterator promises no order, so the list is sorted to be comparable with a fixed one.
    entries.sort();
    return entries;
}

} // namespace

class tst_UploadFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void storesAfterFinishWriting();
    void refusesTargetCreatedMeanwhile();
    void refusesFolderSwappedMeanwhile_data();
    void refusesFolderSwappedMeanwhile();
    void refusesWritesPastTheFreeSpace();
};

// A form's finished part is closed until its commit, which opens it again by its name.
void tst_UploadFile::storesAfterFinishWriting()
{
    QTemporaryDir dir;
    const FileStore store(dir.path());
    QVERIFY(store.isValid());
    // Neither new nor new/er exists yet; the listing after the commit shows that the upload made
    // both.
    UploadFile file(store, QStringLiteral("new/er/a.txt"));
    QVERIFY(file.isOpen());
    QCOMPARE(file.write("hello"), 5);
    file.finishWriting();
    QVERIFY(!file.isOpen());
    FileVersion stored;
    QCOMPARE(file.commit(std::nullopt, &stored), UploadFile::Commit::Stored);
    QCOMPARE(readFile(dir.filePath(QStringLiteral("new/er/a.txt"))), QByteArray("hello"));
    QCOMPARE(stored.size, 5);
    // The exact list also proves that the temporary file no longer exists under its own name.
    QCOMPARE(entriesBelow(dir.path()), (QStringList{ "new", "new/er", "new/er/a.txt" }));

    // Another file put at the temporary name meanwhile is not what was written.
    UploadFile swapped(store, QStringLiteral("b.txt"));
    QCOMPARE(swapped.write("mine"), 4);
    swapped.finishWriting();
    // The temporary name is not known in advance, so it is found by its prefix. Exactly one match
    // is required before first() is used, which also shows that the earlier upload left none.
    const QStringList temporary = QDir(dir.path())
                                          .entryList({ QStringLiteral(".fileshare-upload-*") },
                                                     QDir::Files | QDir::Hidden);
    QCOMPARE(temporary.size(), 1);
    const QString other = dir.filePath(QStringLiteral("theirs"));
    QVERIFY(writeFile(other, "theirs"));
    // rename() replaces the entry in one step: the name stays, but it now leads to a different
    // file. The commit has to notice this, as finishWriting() closed the file it wrote.
    QCOMPARE(::rename(QFile::encodeName(other).constData(),
                      QFile::encodeName(dir.filePath(temporary.first())).constData()),
             0);
    QCOMPARE(swapped.commit(std::nullopt, &stored), UploadFile::Commit::Failed);
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("b.txt"))));
}

// The file appears between the upload's head and its commit, from outside the server: the
// commit of an upload that found no file overwrites nothing.
void tst_UploadFile::refusesTargetCreatedMeanwhile()
{
    QTemporaryDir dir;
    const FileStore store(dir.path());
    QVERIFY(store.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    UploadFile file(store, QStringLiteral("sub/a.txt"));
    QVERIFY(file.isOpen());
    QCOMPARE(file.write("upload"), 6);
    // The target did not exist when the upload began and does now, while the commit below still
    // passes nullopt.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("sub/a.txt")), "created meanwhile"));
    FileVersion stored;
    QCOMPARE(file.commit(std::nullopt, &stored), UploadFile::Commit::Conflict);
    QCOMPARE(readFile(dir.filePath(QStringLiteral("sub/a.txt"))), QByteArray("created meanwhile"));
    QCOMPARE(entriesBelow(dir.path()), (QStringList{ "sub", "sub/a.txt" }));
}

// Columns: the target, and how the folder on its way is replaced after the upload began.
void tst_UploadFile::refusesFolderSwappedMeanwhile_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("swapped");
    QTest::addColumn<bool>("byLink");
    QTest::newRow("its folder by a link") << "a/b/x.txt"
                                          << "a/b" << true;
    QTest::newRow("a folder on the way by a link") << "a/b/x.txt"
                                                   << "a" << true;
    QTest::newRow("its folder by a file") << "a/b/x.txt"
                                          << "a/b" << false;
    // Here a/new does not exist in the share when the upload starts, nor does outside have a
    // folder of that name. Following the link would mean creating one there.
    QTest::newRow("a new folder's parent by a link") << "a/new/x.txt"
                                                     << "a" << true;
}

void tst_UploadFile::refusesFolderSwappedMeanwhile()
{
    QFETCH(QString, target);
    QFETCH(QString, swapped);
    QFETCH(bool, byLink);
    QTemporaryDir dir;
    // The share is a subfolder, so that outside can lie next to it, beyond the store's root but
    // still within the temporary folder.
    const QString share = dir.filePath(QStringLiteral("share"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("share/a/b")));
    // With a linked to outside, a/b still resolves, to outside/b. A commit that simply followed
    // the path would succeed and write outside/b/x.txt, so the missing folder cannot be what stops
    // it.
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("outside/b")));
    const FileStore store(share);
    QVERIFY(store.isValid());
    UploadFile file(store, target);
    QVERIFY(file.isOpen());
    QCOMPARE(file.write("upload"), 6);

    // The real folder goes with all it holds before something else takes its name; neither
    // symlink() nor writing a file could replace a folder in place.
    const QString place = share + QLatin1Char('/') + swapped;
    QVERIFY(QDir(place).removeRecursively());
    if (byLink)
        QCOMPARE(symlink(QFile::encodeName(outside).constData(),
                         QFile::encodeName(place).constData()),
                 0);
    else
        QVERIFY(writeFile(place, "a file"));
    FileVersion stored;
    QCOMPARE(file.commit(std::nullopt, &stored), UploadFile::Commit::NotShared);
    // Only the folder made at the start may be there: no uploaded file, and no new folder from the
    // last row.
    QCOMPARE(entriesBelow(outside), QStringList{ QStringLiteral("b") });
    // The temporary file is gone too.
    const QStringList left = QDir(share).entryList(QDir::AllEntries | QDir::NoDotAndDotDot
                                                   | QDir::Hidden | QDir::System);
    QCOMPARE(left, QStringList{ QStringLiteral("a") });
}

void tst_UploadFile::refusesWritesPastTheFreeSpace()
{
    QTemporaryDir dir;
    const FileStore store(dir.path());
    QVERIFY(store.isValid());
    qint64 free = 100;
    // The pool asks for the free space through this lambda, so the test plays the disk by changing
    // free. The variable is declared first because the lambda refers to it.
    auto pool = std::make_shared<SpaceReservations>([&free]() { return free; });
    UploadFile file(store, QStringLiteral("a.bin"));
    // Nothing is reserved in advance, so each write has to fit into what is free at that moment.
    file.setReservation(pool->reserve(0, 0));
    QCOMPARE(file.write(QByteArray(60, 'x')), 60);
    // The first 60 bytes leave 100 - 60 = 40 free. The next 60 do not fit, so the write returns -1
    // and the upload counts as out of space.
    free -= 60;
    QVERIFY(!file.isOutOfSpace());
    QCOMPARE(file.write(QByteArray(60, 'x')), -1);
    QVERIFY(file.isOutOfSpace());
    // The refused write leaves the first 60 bytes in the temporary file; discard() removes it, and
    // the share is empty again.
    file.discard();
    QCOMPARE(entriesBelow(dir.path()), QStringList());
}

QTEST_GUILESS_MAIN(tst_UploadFile)
#include "tst_uploadfile.moc"
