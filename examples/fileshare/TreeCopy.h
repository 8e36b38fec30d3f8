// SPDX-License-Identifier: MIT
#ifndef FILESHARE_TREECOPY_H
#define FILESHARE_TREECOPY_H

#include "SafeFs.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

/**
 * Copies a file, or a folder with what the share shows of it, to a place in the same share
 * that is free: a bounded number of entries and bytes per pass of the event loop, so that a
 * large file or a tree of many files holds up no other connection. The bytes go from file to
 * file in the kernel (copy_file_range(2)); no file is ever held in memory. Folders are reached
 * from the share's descriptor element by element without following links; hidden names, links
 * and anything but regular files and folders are left out, as the share leaves them out
 * everywhere. Each copy keeps the properties a client set on its original (DeadProperties).
 *
 * Created without a parent; it deletes itself after signalFinished(), so a copy whose client
 * went away still completes.
 */
class TreeCopy : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TreeCopy)

public:
    /** The most entries one pass creates. */
    static constexpr int entriesPerPass = 256;
    /** The most bytes one pass copies. */
    static constexpr qint64 bytesPerPass = qint64(16) << 20;

    /**
     * Copies @a from to @a to (paths below the directory @a root, @a to free and its folder
     * there); a folder with its contents only if @a recursive.
     */
    TreeCopy(std::shared_ptr<const Descriptor> root, const QString& from, const QString& to,
             bool recursive);
    ~TreeCopy() override;

    /** Starts with the next pass of the event loop. */
    void start();

Q_SIGNALS:
    /**
     * The copy is done: @a failed names the paths below @a to that could not be made (the
     * destination itself as ""), empty when everything was copied; @a noSpace says the disk
     * filled up.
     */
    void signalFinished(const QStringList& failed, bool noSpace);

private:
    struct Frame
    {
        QList<QByteArray> from;
        QList<QByteArray> to;
        QList<QByteArray> names;
        qsizetype next = 0;
    };

    void pass();
    bool begin();
    bool enter(const QList<QByteArray>& from, const QList<QByteArray>& to);
    void startFile(int fromFolder, int toFolder, const QByteArray& name, mode_t mode,
                   const QString& shown);
    void copyFile(qint64* budget);
    void endFile(bool ok);
    QString shownPath(const QList<QByteArray>& to) const;
    void failAt(const QString& path);
    void finish();

    std::shared_ptr<const Descriptor> mRoot;
    QList<QByteArray> mFrom;
    QList<QByteArray> mTo;
    bool mRecursive;
    bool mStarted = false;
    QList<Frame> mStack;
    // The file being copied, across passes.
    Descriptor mSource;
    Descriptor mTarget;
    Descriptor mTargetFolder;
    QByteArray mTargetName;
    QString mTargetShown;
    QStringList mFailed;
    bool mNoSpace = false;
};

#endif // FILESHARE_TREECOPY_H
