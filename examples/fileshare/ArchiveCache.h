// SPDX-License-Identifier: MIT
#ifndef FILESHARE_ARCHIVECACHE_H
#define FILESHARE_ARCHIVECACHE_H

#include "FolderWalk.h"
#include "ZipStream.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>

/**
 * What the share's folder archives have in common: how many run at once, the layouts of the
 * folders walked lately and the checksums of the files read for them. The server owns one and
 * tells it of every change it makes; a layout is dropped when a change touches its folder (or
 * one inside it or around it), and FolderWalk checks the folders' times of a kept one against
 * changes made by others.
 */
class ArchiveCache : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ArchiveCache)

public:
    explicit ArchiveCache(int maxRunning = 4, QObject* parent = nullptr);

    /**
     * Counts @a holder as a running archive until it is destroyed; false when @a maxRunning
     * are running already.
     */
    bool admit(QObject* holder);
    int running() const { return mRunning; }
    int maxRunning() const { return mMaxRunning; }

    /** The kept layout of @a folder (relative to the share), or null. */
    QSharedPointer<const FolderLayout> layout(const QString& folder);
    /**
     * Keeps @a layout of @a folder for later requests, unless the share changed something in
     * it since its walk began or its folders changed too recently to be judged by their times.
     */
    void store(const QString& folder, const QSharedPointer<const FolderLayout>& layout);
    void forget(const QString& folder) { mLayouts.remove(folder); }
    /** The share's count of changes, for a walk about to begin. */
    quint64 changeCount() const { return mChangeCount; }
    ChecksumCache* checksums() { return &mChecksums; }

public Q_SLOTS:
    /** A change the share made at @a path (and @a to, for a move). */
    void slotFilesChanged(const QString& change, const QString& path, const QString& to);

private:
    struct Kept
    {
        QSharedPointer<const FolderLayout> layout;
        quint64 lastUse = 0;
    };

    void forgetAround(const QString& path);
    bool changedSince(const QString& folder, quint64 changeCount) const;

    int mMaxRunning;
    int mRunning;
    QHash<QString, Kept> mLayouts;
    // The latest changes, for the walks that were under way when they came.
    QList<QString> mRecentChanges;
    quint64 mChangeCount;
    quint64 mUses;
    ChecksumCache mChecksums;
};

#endif // FILESHARE_ARCHIVECACHE_H
