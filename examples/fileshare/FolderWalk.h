// SPDX-License-Identifier: MIT
#ifndef FILESHARE_FOLDERWALK_H
#define FILESHARE_FOLDERWALK_H

#include <QByteArray>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <vector>

/**
 * What a folder held when it was walked: its shared entries in archive order (depth-first, in
 * name order, each folder before its contents), each in a few fixed fields, with all names in
 * one block. Made by FolderWalk, then read only, so that several archives and the cache share
 * one. It also keeps what it takes to tell whether the folder still looks the same: the
 * modification time and inode of every folder in it, the share's count of changes when the
 * walk began, and whether every folder was old enough for its time to be trusted.
 */
class FolderLayout
{
public:
    struct Entry
    {
        qint64 size = 0;
        qint64 modifiedNsecs = 0;
        quint64 inode = 0;
        quint32 nameOffset = 0;
        quint16 nameSize = 0;
        bool directory = false;
        bool executable = false;
    };

    /** The folder's absolute path; entries are relative to it. */
    QString root() const { return mRoot; }
    const std::vector<Entry>& entries() const { return mEntries; }
    /** The path of @a entry relative to the root, in UTF-8; a folder's ends in "/". */
    QByteArray name(const Entry& entry) const
    {
        return mNames.mid(entry.nameOffset, entry.nameSize);
    }
    /** The memory this layout holds, roughly. */
    qint64 memoryBytes() const;
    /** The share's count of changes when the walk began. */
    quint64 changeCount() const { return mChangeCount; }
    /**
     * Whether the layout may be kept for later requests: no folder in it had changed within
     * two seconds before the walk, where a change and the walk could share one tick of the
     * file system's clock and leave a folder's time as it was.
     */
    bool isSettled() const { return mSettled; }

private:
    // Only a walk fills a layout in.
    friend class FolderWalk;

    QString mRoot;
    std::vector<Entry> mEntries;
    QByteArray mNames;
    qint64 mRootModifiedNsecs = 0;
    quint64 mRootInode = 0;
    quint64 mChangeCount = 0;
    bool mSettled = false;
};

/**
 * Walks a folder into a FolderLayout without holding up the event loop: a bounded number of
 * entries per pass, then back to the loop, until signalDone(). Given the layout of an earlier
 * walk, it first checks that layout instead (every folder's time and inode, a few hundred per
 * pass) and hands it back if nothing changed. Only what the share would serve goes in: hidden
 * names, symbolic links and anything that is neither a folder nor a readable regular file are
 * left out. Whoever starts it owns it; deleting it stops the walk.
 */
class FolderWalk : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FolderWalk)

public:
    /**
     * @a previous is an earlier layout of the same folder, or null; @a changeCount is the
     * share's count of changes as the walk begins, which a fresh layout keeps.
     */
    FolderWalk(const QString& directory, QSharedPointer<const FolderLayout> previous,
               quint64 changeCount, QObject* parent = nullptr);
    ~FolderWalk() override;

    /** Entries looked at per pass of the event loop. */
    void setStepSize(int entries);
    /** Folders past this many bytes of layout fail the walk ("too many entries"). */
    void setMemoryLimit(qint64 bytes);
    void start();

    /** The layout, once signalDone(true) came. */
    QSharedPointer<const FolderLayout> layout() const { return mLayout; }
    /** Whether the earlier layout was still right and is handed back. */
    bool reused() const { return mReused; }
    QString errorString() const { return mError; }

Q_SIGNALS:
    /** The walk ended; a handler may delete the walk. */
    void signalDone(bool ok);

private:
    struct Frame;

    void step();
    void checkStep(int* budget);
    void walkStep(int* budget);
    void restart();
    bool enter(int fd, const QByteArray& prefix);
    bool addEntry(Frame& frame, const QByteArray& local);
    void stop(bool ok, const QString& error = QString());

    QString mDirectory;
    QSharedPointer<const FolderLayout> mPrevious;
    QSharedPointer<FolderLayout> mFresh;
    QSharedPointer<const FolderLayout> mLayout;
    std::vector<Frame> mStack;
    size_t mChecked;
    int mRootFd;
    int mStepSize;
    qint64 mMemoryLimit;
    qint64 mPendingBytes;
    qint64 mStartNsecs;
    quint64 mChangeCount;
    bool mStarted;
    bool mFinished;
    bool mOk;
    bool mReused;
    QString mError;
};

#endif // FILESHARE_FOLDERWALK_H
