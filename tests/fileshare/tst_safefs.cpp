// SPDX-License-Identifier: MIT
#include "SafeFs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A short write counts as failure, so a tree is never set up with cut-off content.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The text in place of a file that cannot be opened keeps it apart from an empty one.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// The share "share" and, beside it, "outside" with a file in it.
struct Tree
{
    // Declared before root, so the descriptor is closed before the folder is deleted.
    QTemporaryDir dir;
    QString share() const { return dir.filePath(QStringLiteral("share")); }
    QString outside() const { return dir.filePath(QStringLiteral("outside")); }
    Descriptor root;

    // Lays out what the tests must tell apart: "out" links to a folder beyond the share, "a/link"
    // to a regular file next to it, and "a/fifo" is a named pipe. The file "secret" shows whether
    // anything outside was touched.
    bool make()
    {
        if (!dir.isValid() || !QDir(dir.path()).mkpath(QStringLiteral("share/a/b"))
            || !QDir(dir.path()).mkpath(QStringLiteral("outside"))
            || !writeFile(outside() + QStringLiteral("/secret"), "secret")
            || !writeFile(share() + QStringLiteral("/a/file"), "file")
            || !writeFile(share() + QStringLiteral("/a/b/inner"), "inner")
            || symlink(QFile::encodeName(outside()).constData(),
                       QFile::encodeName(share() + QStringLiteral("/out")).constData())
                    != 0
            || symlink("file", QFile::encodeName(share() + QStringLiteral("/a/link")).constData())
                    != 0
            || mkfifo(QFile::encodeName(share() + QStringLiteral("/a/fifo")).constData(), 0600)
                    != 0)
            return false;
        root = Descriptor(::open(QFile::encodeName(share()).constData(), O_RDONLY | O_DIRECTORY));
        return root.isValid();
    }
};

} // namespace

// Each row or test builds a fresh Tree, since some of them make folders or move files. The
// functions under test work from the descriptor of the share, while the checks use ordinary paths.
class tst_SafeFs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void opensFolders_data();
    void opensFolders();
    void opensRegularFilesOnly_data();
    void opensRegularFilesOnly();
    void renamesWithoutReplacing();
};

// Columns: the path, whether missing folders are made, the errno (0: opened), and a file
// expected in the opened folder.
void tst_SafeFs::opensFolders_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("create");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("holds");
    // The empty path stands for the share itself, which holds "a".
    QTest::newRow("the share") << "" << false << 0 << "a";
    QTest::newRow("nested") << "a/b" << false << 0 << "inner";
    QTest::newRow("missing") << "a/new" << false << ENOENT << "";
    // Two levels are missing, and both have to be made.
    QTest::newRow("missing, made") << "a/new/er" << true << 0 << "";
    QTest::newRow("a link") << "out" << false << ENOTDIR << "";
    // With creation allowed, "x" could appear in the folder behind the link; the open has to stop
    // at "out" instead.
    QTest::newRow("through a link") << "out/x" << true << ENOTDIR << "";
    QTest::newRow("a file on the way") << "a/file/x" << true << ENOTDIR << "";
    // Refused for its form, even though "a/.." would lead back to the share and not out of it.
    QTest::newRow("dot dot") << "a/.." << false << EINVAL << "";
    QTest::newRow("empty element") << "a//b" << false << EINVAL << "";
}

void tst_SafeFs::opensFolders()
{
    QFETCH(QString, path);
    QFETCH(bool, create);
    QFETCH(int, error);
    QFETCH(QString, holds);
    Tree tree;
    QVERIFY(tree.make());
    // Cleared so that a value left by the setup is not mistaken for the result of the open.
    errno = 0;
    const Descriptor folder = SafeFs::openFolder(tree.root.get(), SafeFs::elementsOf(path), create);
    // errno has a meaning only after a failure, so a valid descriptor counts as 0. It is read
    // before other calls can change it.
    QCOMPARE(folder.isValid() ? 0 : errno, error);
    if (folder.isValid() && !holds.isEmpty())
        QVERIFY(SafeFs::statAt(folder.get(), QFile::encodeName(holds)));
    if (folder.isValid() && create)
        QVERIFY(QFileInfo(tree.share() + QLatin1Char('/') + path).isDir());
    // Nothing is made through a link.
    QCOMPARE(QDir(tree.outside()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList{ QStringLiteral("secret") });
}

// A FIFO would block an open for reading until a writer comes: the row only ends because the
// open does not wait.
void tst_SafeFs::opensRegularFilesOnly_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    // A row with null content expects the open to be refused. For "link" that holds although its
    // target is a regular file in the same folder.
    QTest::newRow("regular") << "file" << QByteArray("file");
    QTest::newRow("fifo") << "fifo" << QByteArray();
    QTest::newRow("link to a file") << "link" << QByteArray();
    QTest::newRow("folder") << "b" << QByteArray();
    QTest::newRow("missing") << "none" << QByteArray();
}

void tst_SafeFs::opensRegularFilesOnly()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    Tree tree;
    QVERIFY(tree.make());
    const Descriptor folder =
            SafeFs::openFolder(tree.root.get(), { QByteArrayLiteral("a") }, false);
    QVERIFY(folder.isValid());
    Descriptor file = SafeFs::openRegular(folder.get(), QFile::encodeName(name));
    QCOMPARE(file.isValid(), !content.isNull());
    if (file.isValid()) {
        QFile read;
        // release() gives up the descriptor, and AutoCloseHandle makes the QFile close it. Without
        // the flag it would stay open, and without release() two owners would close it.
        QVERIFY(read.open(file.release(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
        QCOMPARE(read.readAll(), content);
    }
}

void tst_SafeFs::renamesWithoutReplacing()
{
    Tree tree;
    QVERIFY(tree.make());
    const Descriptor a = SafeFs::openFolder(tree.root.get(), { QByteArrayLiteral("a") }, false);
    const Descriptor b = SafeFs::openFolder(
            tree.root.get(), { QByteArrayLiteral("a"), QByteArrayLiteral("b") }, false);
    QVERIFY(a.isValid() && b.isValid());
    // The target name is taken, so the call has to fail and leave both files as they were. errno
    // is checked next, before the file reads below can change it.
    QCOMPARE(SafeFs::renameNoReplace(a.get(), "file", b.get(), "inner"), -1);
    QCOMPARE(errno, EEXIST);
    QCOMPARE(readFile(tree.share() + QStringLiteral("/a/file")), QByteArray("file"));
    QCOMPARE(readFile(tree.share() + QStringLiteral("/a/b/inner")), QByteArray("inner"));
    // The same source moves to a free name in the same folder, which shows that the refusal above
    // was due to the existing target alone.
    QCOMPARE(SafeFs::renameNoReplace(a.get(), "file", b.get(), "moved"), 0);
    QCOMPARE(readFile(tree.share() + QStringLiteral("/a/b/moved")), QByteArray("file"));
    QVERIFY(!QFileInfo::exists(tree.share() + QStringLiteral("/a/file")));
}

QTEST_GUILESS_MAIN(tst_SafeFs)
#include "tst_safefs.moc"
