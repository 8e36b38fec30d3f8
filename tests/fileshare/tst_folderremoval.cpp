// SPDX-License-Identifier: MIT
#include "FolderRemoval.h"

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

// Creates or truncates the file; its folder must exist, since QFile makes none. Empty content
// counts as success, because 0 bytes written equals a size of 0.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A share with "outside" beside it; the share's descriptor.
struct Share
{
    // Deleted with all its contents when the struct goes out of scope. Members are destroyed in
    // reverse order, so the struct lets go of root before the folder is removed.
    QTemporaryDir dir;
    QString share() const { return dir.filePath(QStringLiteral("share")); }
    QString outside() const { return dir.filePath(QStringLiteral("outside")); }
    // Shared ownership, since one test hands the same descriptor to two removals.
    std::shared_ptr<const Descriptor> root;

    // Must succeed before the other helpers are used. The file "keep" is the witness: a removal
    // that followed a link out of the share would delete it, and outsideEntries() would show that.
    bool make()
    {
        if (!dir.isValid() || !QDir(dir.path()).mkpath(QStringLiteral("share"))
            || !QDir(dir.path()).mkpath(QStringLiteral("outside"))
            || !writeFile(outside() + QStringLiteral("/keep"), "keep"))
            return false;
        // O_DIRECTORY makes the open fail on anything but a folder, so a valid descriptor is a
        // folder's.
        root = std::make_shared<Descriptor>(
                ::open(QFile::encodeName(share()).constData(), O_RDONLY | O_DIRECTORY));
        return root->isValid();
    }
    // @a count empty files in the folder @a path of the share, made with its folders.
    bool fill(const QString& path, int count) const
    {
        // mkpath() also succeeds for a folder that exists, so calls may overlap: "a/b/c" and then
        // "a/empty" share the folder "a". A count of 0 leaves an empty folder.
        if (!QDir(share()).mkpath(path))
            return false;
        for (int i = 0; i < count; ++i) {
            if (!writeFile(share() + QLatin1Char('/') + path + QStringLiteral("/f%1").arg(i), {}))
                return false;
        }
        return true;
    }
    // The target is a folder, so a removal that went through the link would reach "keep".
    bool link(const QString& path) const
    {
        return symlink(QFile::encodeName(outside()).constData(),
                       QFile::encodeName(share() + QLatin1Char('/') + path).constData())
                == 0;
    }
    // Hidden names are listed too, so a stray dot file made outside would also break the
    // comparison.
    QStringList outsideEntries() const
    {
        return QDir(outside()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
};

} // namespace

// Each test creates its removal with new and never deletes it; removesTree() checks that the
// object goes away by itself. Spies are attached before start(), and the work then runs while the
// test waits in the event loop.
class tst_FolderRemoval : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void removesTree();
    void yieldsToTheEventLoop();
    void stopsAtALinkSwappedIn();
    void sharesTheWorkWithAnotherRemoval();
};

void tst_FolderRemoval::removesTree()
{
    Share share;
    QVERIFY(share.make());
    // The tree mixes what a recursive delete meets: nested folders with files, an empty folder, a
    // hidden file and a link to a folder. "kept" lies beside it and has to survive.
    QVERIFY(share.fill(QStringLiteral("a/b/c"), 3));
    QVERIFY(share.fill(QStringLiteral("a/empty"), 0));
    QVERIFY(writeFile(share.share() + QStringLiteral("/a/b/.hidden"), "h"));
    QVERIFY(share.link(QStringLiteral("a/b/out")));
    QVERIFY(writeFile(share.share() + QStringLiteral("/kept"), "kept"));
    auto* removal = new FolderRemoval(share.root, QStringLiteral("a"));
    QSignalSpy finished(removal, &FolderRemoval::signalFinished);
    QSignalSpy destroyed(removal, &QObject::destroyed);
    removal->start();
    // wait() counts signals that arrive while it runs, so the removal has to finish from the event
    // loop and not inside start().
    QVERIFY(finished.wait());
    QCOMPARE(finished.first().at(0).toBool(), true);
    QVERIFY(!QFileInfo::exists(share.share() + QStringLiteral("/a")));
    QVERIFY(QFileInfo::exists(share.share() + QStringLiteral("/kept")));
    // The link in the tree had to go as an entry of its own, leaving what it points to.
    QCOMPARE(share.outsideEntries(), QStringList{ QStringLiteral("keep") });
    // The object may be destroyed some events after its signal, so this keeps the loop running
    // until it happens.
    QTRY_COMPARE(destroyed.size(), 1);
}

// Other events are served between passes: a timer of the same loop fires while the removal
// is under way.
void tst_FolderRemoval::yieldsToTheEventLoop()
{
    Share share;
    QVERIFY(share.make());
    // Together with the next line this gives four times entriesPerPass files over two levels, so
    // yielding is tested inside a subfolder as well.
    QVERIFY(share.fill(QStringLiteral("big"), 2 * FolderRemoval::entriesPerPass));
    QVERIFY(share.fill(QStringLiteral("big/sub"), 2 * FolderRemoval::entriesPerPass));
    auto* removal = new FolderRemoval(share.root, QStringLiteral("big"));
    QSignalSpy finished(removal, &FolderRemoval::signalFinished);
    int ticks = 0;
    QTimer other;
    // A zero interval makes the timer fire whenever the event loop comes round, which turns ticks
    // into a count of the chances other events had.
    other.setInterval(0);
    // Ticks after the signal are left out; they would say nothing about the removal itself.
    connect(&other, &QTimer::timeout, this, [&ticks, &finished]() {
        if (finished.isEmpty())
            ++ticks;
    });
    removal->start();
    other.start();
    QVERIFY(finished.wait());
    QCOMPARE(finished.first().at(0).toBool(), true);
    // A removal done in one go would let the timer fire once at most before the signal.
    QVERIFY2(ticks >= 3, qPrintable(QStringLiteral("%1 ticks during the removal").arg(ticks)));
    QVERIFY(!QFileInfo::exists(share.share() + QStringLiteral("/big")));
}

// A local user swaps a folder being emptied for a link between two passes: the next pass
// does not follow it.
void tst_FolderRemoval::stopsAtALinkSwappedIn()
{
    Share share;
    QVERIFY(share.make());
    // Enough files that "a/sub" is still being emptied when the swap below happens.
    QVERIFY(share.fill(QStringLiteral("a/sub"), 4 * FolderRemoval::entriesPerPass));
    auto* removal = new FolderRemoval(share.root, QStringLiteral("a"));
    QSignalSpy finished(removal, &FolderRemoval::signalFinished);
    removal->start();
    // Fires after the first pass, which the removal scheduled first.
    QTimer::singleShot(0, this, [&share]() {
        // QVERIFY returns from the lambda alone here, but a failure is still recorded against the
        // test. The real folder moves out of "a" first, which frees its name for the link.
        QVERIFY(QDir(share.share()).rename(QStringLiteral("a/sub"), QStringLiteral("moved")));
        QVERIFY(share.link(QStringLiteral("a/sub")));
    });
    QVERIFY(finished.wait());
    // The swap has to be reported as a failure, and "keep" must still be there.
    QCOMPARE(finished.first().at(0).toBool(), false);
    QCOMPARE(share.outsideEntries(), QStringList{ QStringLiteral("keep") });
}

// Two requests delete the same tree at once: what one removed is done for the other too.
void tst_FolderRemoval::sharesTheWorkWithAnotherRemoval()
{
    Share share;
    QVERIFY(share.make());
    // Four folders of half a pass each make twice entriesPerPass files, so neither removal can
    // finish before the other has had a turn.
    for (int i = 0; i < 4; ++i)
        QVERIFY(share.fill(QStringLiteral("a/sub%1").arg(i), FolderRemoval::entriesPerPass / 2));
    auto* one = new FolderRemoval(share.root, QStringLiteral("a"));
    auto* two = new FolderRemoval(share.root, QStringLiteral("a"));
    QSignalSpy first(one, &FolderRemoval::signalFinished);
    QSignalSpy second(two, &FolderRemoval::signalFinished);
    // Both are started before the event loop runs again, so their passes can interleave over the
    // same entries.
    one->start();
    two->start();
    // Either may finish first, so this polls for both signals; waiting on one spy and then the
    // other could miss a signal that had already come.
    QTRY_VERIFY(!first.isEmpty() && !second.isEmpty());
    // An entry that the other removal already took must not turn the result into a failure.
    QCOMPARE(first.first().at(0).toBool(), true);
    QCOMPARE(second.first().at(0).toBool(), true);
    QVERIFY(!QFileInfo::exists(share.share() + QStringLiteral("/a")));
}

QTEST_GUILESS_MAIN(tst_FolderRemoval)
#include "tst_folderremoval.moc"
