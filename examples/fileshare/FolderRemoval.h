// SPDX-License-Identifier: MIT
#ifndef FILESHARE_FOLDERREMOVAL_H
#define FILESHARE_FOLDERREMOVAL_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class Descriptor;

/**
 * Removes a folder with everything in it, a bounded number of entries per pass of the event
 * loop, so that a tree of a hundred thousand files does not stall every other connection.
 * Each pass walks from the share's directory descriptor to where it left off, element by
 * element without following links: links inside are removed as links, and a folder swapped for
 * a link meanwhile stops the removal rather than leading it elsewhere. It holds no descriptor
 * between passes.
 *
 * Created without a parent; it deletes itself after signalFinished(), so a removal whose client
 * went away still completes.
 */
class FolderRemoval : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FolderRemoval)

public:
    /** The most entries one pass removes or enters. */
    static constexpr int entriesPerPass = 512;

    /** Removes the folder @a path ("a/b", not empty) below the directory @a root. */
    FolderRemoval(std::shared_ptr<const Descriptor> root, const QString& path);

    /** Starts with the next pass of the event loop. */
    void start();

Q_SIGNALS:
    /** The folder is gone (@a removed), or an entry could not be removed, which @a error names. */
    void signalFinished(bool removed, const QString& error);

private:
    void pass();
    void finish(bool removed, const QString& error);

    std::shared_ptr<const Descriptor> mRoot;
    QList<QByteArray> mFolder;
    // The folders entered below mFolder, outermost first.
    QList<QByteArray> mEntered;
};

#endif // FILESHARE_FOLDERREMOVAL_H
