// SPDX-License-Identifier: MIT
#include "TreeCopy.h"

#include "DeadProperties.h"
#include "FileStore.h"

#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The shared entries of the open folder @a fd, by name; hidden names stay out.
QList<QByteArray> listShared(int fd)
{
    QList<QByteArray> names;
    // closedir() closes the descriptor it reads from, so the listing gets a duplicate and the
    // caller keeps fd. Both share one read position, so fd has to be freshly opened for the
    // listing to be complete.
    Descriptor copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    DIR* listing = copy.isValid() ? fdopendir(copy.get()) : nullptr;
    if (!listing)
        return names;
    // The listing owns the duplicate from here on; without the release it would be closed twice.
    copy.release();
    while (const dirent* entry = readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (FileStore::isValidName(QFile::decodeName(name)))
            names.append(name);
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

QString joined(const QList<QByteArray>& elements)
{
    QStringList parts;
    for (const QByteArray& element : elements)
        parts.append(QFile::decodeName(element));
    return parts.join(QLatin1Char('/'));
}

} // namespace

TreeCopy::TreeCopy(std::shared_ptr<const Descriptor> root, const QString& from, const QString& to,
                   bool recursive)
    : mRoot(std::move(root)),
      mFrom(SafeFs::elementsOf(from)),
      mTo(SafeFs::elementsOf(to)),
      mRecursive(recursive)
{ }

// A copy cut short leaves the file it was writing whole or not at all.
TreeCopy::~TreeCopy()
{
    if (mTarget.isValid())
        endFile(false);
}

// The first pass runs from the event loop, so signalFinished is never emitted inside this call and
// the caller can still connect to it afterwards.
void TreeCopy::start()
{
    QTimer::singleShot(0, this, &TreeCopy::pass);
}

// Does a bounded share of the copy and queues itself again, so that other events get their turn in
// between. An open mTarget means a file is in progress and goes first; otherwise the next name of
// the topmost frame is taken. A folder pushes a frame of its own, so it is finished before its
// parent goes on, and an empty stack ends the copy.
void TreeCopy::pass()
{
    if (!mStarted) {
        mStarted = true;
        if (!begin()) {
            finish();
            return;
        }
    }
    qint64 bytes = bytesPerPass;
    int entries = entriesPerPass;
    while (bytes > 0 && entries > 0) {
        if (mTarget.isValid()) {
            copyFile(&bytes);
            continue;
        }
        if (mStack.isEmpty()) {
            finish();
            return;
        }
        Frame& frame = mStack.last();
        if (frame.next == frame.names.size()) {
            mStack.removeLast();
            continue;
        }
        --entries;
        // The index moves on before the entry is tried, so one that fails is not tried again. Name
        // and paths are copied out because enter() appends to mStack, which may move the frames
        // and leave the reference dangling.
        const QByteArray name = frame.names.at(frame.next++);
        const QList<QByteArray> from = frame.from;
        const QList<QByteArray> to = frame.to;
        const Descriptor fromFolder = SafeFs::openFolder(mRoot->get(), from, false);
        const Descriptor toFolder = SafeFs::openFolder(mRoot->get(), to, false);
        const QString shown = shownPath(to + QList<QByteArray>{ name });
        if (!fromFolder.isValid() || !toFolder.isValid()) {
            failAt(shown);
            continue;
        }
        const std::optional<struct stat> st = SafeFs::statAt(fromFolder.get(), name);
        // An entry deleted since its folder was listed is skipped without counting as failed.
        if (!st)
            continue;
        // statAt() describes a link itself, so links, FIFOs and devices match neither branch and
        // are left out.
        if (S_ISDIR(st->st_mode)) {
            if (!enter(from + QList<QByteArray>{ name }, to + QList<QByteArray>{ name }))
                failAt(shown);
        } else if (S_ISREG(st->st_mode)) {
            startFile(fromFolder.get(), toFolder.get(), name, st->st_mode, shown);
        }
    }
    QTimer::singleShot(0, this, &TreeCopy::pass);
}

// The destination itself: a folder, entered, or the one file.
bool TreeCopy::begin()
{
    // takeLast() below needs at least one element in each path.
    if (mFrom.isEmpty() || mTo.isEmpty()) {
        failAt(QString());
        return false;
    }
    QList<QByteArray> fromFolderPath = mFrom;
    const QByteArray fromName = fromFolderPath.takeLast();
    QList<QByteArray> toFolderPath = mTo;
    const QByteArray toName = toFolderPath.takeLast();
    const Descriptor fromFolder = SafeFs::openFolder(mRoot->get(), fromFolderPath, false);
    const Descriptor toFolder = SafeFs::openFolder(mRoot->get(), toFolderPath, false);
    const std::optional<struct stat> st =
            fromFolder.isValid() ? SafeFs::statAt(fromFolder.get(), fromName) : std::nullopt;
    if (!toFolder.isValid() || !st) {
        failAt(QString());
        return false;
    }
    if (S_ISREG(st->st_mode)) {
        // startFile() names what failed itself.
        startFile(fromFolder.get(), toFolder.get(), fromName, st->st_mode, QString());
        return mTarget.isValid();
    }
    if (!S_ISDIR(st->st_mode) || !enter(mFrom, mTo)) {
        failAt(QString());
        return false;
    }
    // enter() has made the folder and copied its properties; with its frame dropped, pass() finds
    // nothing left and finishes.
    if (!mRecursive)
        mStack.clear();
    return true;
}

// Makes the folder @a to as a copy of @a from, properties included, and queues its contents.
bool TreeCopy::enter(const QList<QByteArray>& from, const QList<QByteArray>& to)
{
    QList<QByteArray> toParent = to;
    const QByteArray toName = toParent.takeLast();
    const Descriptor parent = SafeFs::openFolder(mRoot->get(), toParent, false);
    const Descriptor source = SafeFs::openFolder(mRoot->get(), from, false);
    // mkdirat() fails if the name is taken, so a copy never merges into an existing folder. No
    // frame is queued then, and the whole subtree is reported as one failed path.
    if (!parent.isValid() || !source.isValid()
        || mkdirat(parent.get(), toName.constData(), 0777) != 0) {
        mNoSpace = mNoSpace || errno == ENOSPC;
        return false;
    }
    const Descriptor made = SafeFs::openFolder(parent.get(), { toName }, false);
    if (made.isValid())
        DeadProperties::copy(source.get(), made.get());
    // The names are fixed at this moment; entries added to the source folder later are not copied.
    mStack.append(Frame{ from, to, listShared(source.get()), 0 });
    return true;
}

void TreeCopy::startFile(int fromFolder, int toFolder, const QByteArray& name, mode_t mode,
                         const QString& shown)
{
    mSource = SafeFs::openRegular(fromFolder, name);
    // The one file of a copy (shown as "") takes the destination's name.
    const QByteArray toName = shown.isEmpty() ? mTo.last() : name;
    if (!mSource.isValid()) {
        failAt(shown);
        return;
    }
    // O_EXCL makes an existing file a failure instead of overwriting it, which also ensures that
    // endFile() only ever removes a file created here. The mask keeps the permission bits and
    // drops set-user-ID, set-group-ID and sticky.
    mTarget = Descriptor(openat(toFolder, toName.constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (!mTarget.isValid()) {
        mNoSpace = mNoSpace || errno == ENOSPC;
        mSource = Descriptor();
        failAt(shown);
        return;
    }
    // The caller's folder descriptor is closed before the file is done, while endFile() may need
    // the folder in a later pass.
    mTargetFolder = Descriptor(fcntl(toFolder, F_DUPFD_CLOEXEC, 0));
    mTargetName = toName;
    mTargetShown = shown;
}

void TreeCopy::copyFile(qint64* budget)
{
    while (*budget > 0) {
        // Null offsets make the call use and advance the positions of both descriptors, so a file
        // resumes where the last pass stopped, and the fallback below continues from the same
        // place.
        const ssize_t copied = copy_file_range(mSource.get(), nullptr, mTarget.get(), nullptr,
                                               size_t(std::min<qint64>(*budget, 1 << 20)), 0);
        if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS)) {
            // File systems that cannot copy in the kernel get a small buffer instead.
            char block[64 * 1024];
            // A block may overdraw the budget: with 1000 bytes left, a full block of 65536 takes
            // it to -64536, which the loops here and in pass() treat as used up.
            const ssize_t got = read(mSource.get(), block, sizeof block);
            if (got < 0 || (got > 0 && write(mTarget.get(), block, size_t(got)) != got)) {
                endFile(false);
                return;
            }
            if (got == 0) {
                endFile(true);
                return;
            }
            *budget -= got;
            continue;
        }
        if (copied < 0) {
            endFile(false);
            return;
        }
        if (copied == 0) {
            endFile(true);
            return;
        }
        *budget -= copied;
    }
}

void TreeCopy::endFile(bool ok)
{
    // Properties are copied last, while both descriptors are still open.
    if (ok)
        DeadProperties::copy(mSource.get(), mTarget.get());
    if (!ok) {
        mNoSpace = mNoSpace || errno == ENOSPC;
        unlinkat(mTargetFolder.get(), mTargetName.constData(), 0);
        failAt(mTargetShown);
    }
    // An invalid mTarget is what tells pass() to go on to the next entry.
    mSource = Descriptor();
    mTarget = Descriptor();
    mTargetFolder = Descriptor();
}

// Paths in the answer are below the destination.
QString TreeCopy::shownPath(const QList<QByteArray>& to) const
{
    // With a destination of "b/new", the target "b/new/docs/x.txt" is shown as "docs/x.txt"; the
    // destination itself becomes "".
    return joined(to.mid(mTo.size()));
}

void TreeCopy::failAt(const QString& path)
{
    if (!mFailed.contains(path))
        mFailed.append(path);
}

// Called once, by the pass that then returns without queuing another. The object deletes itself
// when control is back in the event loop, so it must be on the heap, and directly connected slots
// can still use it.
void TreeCopy::finish()
{
    Q_EMIT signalFinished(mFailed, mNoSpace);
    deleteLater();
}
