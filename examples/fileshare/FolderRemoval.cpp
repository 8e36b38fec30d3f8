// SPDX-License-Identifier: MIT
#include "FolderRemoval.h"

#include "SafeFs.h"

#include <QFile>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Reads errno, so it has to run before a cleanup call such as closedir() can overwrite the cause
// of the failure.
QString errorText(const QByteArray& name)
{
    return QStringLiteral("%1: %2").arg(QFile::decodeName(name),
                                        QString::fromLocal8Bit(strerror(errno)));
}

} // namespace

FolderRemoval::FolderRemoval(std::shared_ptr<const Descriptor> root, const QString& path)
    : mRoot(std::move(root)), mFolder(SafeFs::elementsOf(path))
{ }

void FolderRemoval::start()
{
    // Queued rather than called, so signalFinished() never comes from inside start().
    QTimer::singleShot(0, this, &FolderRemoval::pass);
}

// Reads the deepest folder entered from its start each time: what was removed is gone from
// it, so the listing needs no position kept between passes.
void FolderRemoval::pass()
{
    // An empty path would name the root itself, whose contents the loop below would then delete.
    if (mFolder.isEmpty()) {
        finish(false, QStringLiteral("the share itself stays"));
        return;
    }
    // A folder of 600 files takes two passes: 512 entries in the first, then the other 88 and the
    // folder itself.
    int budget = entriesPerPass;
    while (budget > 0) {
        Descriptor folder = SafeFs::openFolder(mRoot->get(), mFolder + mEntered, false);
        // Another removal (or a local user) took it away meanwhile: that part is done.
        if (!folder.isValid() && errno == ENOENT) {
            // With nothing entered, the missing folder is the one to remove, which counts as
            // success. Otherwise the walk goes up a level and reads the parent again.
            if (mEntered.isEmpty()) {
                finish(true, QString());
                return;
            }
            mEntered.removeLast();
            --budget;
            continue;
        }
        if (!folder.isValid()) {
            finish(false, errorText(mEntered.isEmpty() ? mFolder.last() : mEntered.last()));
            return;
        }
        DIR* listing = fdopendir(folder.get());
        if (!listing) {
            finish(false, errorText(mFolder.last()));
            return;
        }
        // The listing owns the descriptor from here on and closedir() closes it; without the
        // release it would be closed twice.
        folder.release();
        bool entered = false;
        bool more = false;
        while (const dirent* entry = readdir(listing)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            bool isFolder = entry->d_type == DT_DIR;
            // Some file systems leave the type out of the listing, so it has to be looked up.
            if (entry->d_type == DT_UNKNOWN) {
                const std::optional<struct stat> st = SafeFs::statAt(dirfd(listing), name);
                isFolder = st && S_ISDIR(st->st_mode);
            }
            --budget;
            if (isFolder) {
                // Goes down at the first subfolder found. Its siblings turn up again when this
                // folder is next read from its start.
                mEntered.append(name);
                entered = true;
                break;
            }
            if (unlinkat(dirfd(listing), name.constData(), 0) != 0 && errno != ENOENT) {
                // Taken before closedir(), which may change errno.
                const QString error = errorText(name);
                closedir(listing);
                finish(false, error);
                return;
            }
            // Entries may be left in the listing, so the folder must not be taken for empty below.
            if (budget == 0) {
                more = true;
                break;
            }
        }
        closedir(listing);
        if (entered || more)
            continue;
        // Empty now: remove it from its parent and go on there.
        QList<QByteArray> path = mFolder + mEntered;
        // For "a/b" with "c" entered, this removes "c" from the folder "a/b".
        const QByteArray name = path.takeLast();
        const Descriptor parent = SafeFs::openFolder(mRoot->get(), path, false);
        if (!parent.isValid()
            || (unlinkat(parent.get(), name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)) {
            finish(false, errorText(name));
            return;
        }
        --budget;
        if (mEntered.isEmpty()) {
            finish(true, QString());
            return;
        }
        mEntered.removeLast();
    }
    QTimer::singleShot(0, this, &FolderRemoval::pass);
}

// Callers return right after this without queueing another pass. The deferred deletion keeps the
// object alive while handlers of the signal run.
void FolderRemoval::finish(bool removed, const QString& error)
{
    Q_EMIT signalFinished(removed, error);
    deleteLater();
}
