// SPDX-License-Identifier: MIT
#include "ArchiveCache.h"

namespace {

// Layouts kept at once, and the memory they may take together: a layout costs some 40 bytes
// and the name of each entry, so 128 MiB keeps folders of a million files or so.
constexpr qsizetype maxLayouts = 16;
constexpr qint64 maxLayoutBytes = qint64(128) << 20;
// Changes remembered for walks under way; a walk that began before the oldest is not kept.
constexpr qsizetype maxRecentChanges = 256;

// Whether @a inner is @a outer or lies inside it; "" is the share.
bool isWithin(const QString& inner, const QString& outer)
{
    return outer.isEmpty() || inner == outer || inner.startsWith(outer + QLatin1Char('/'));
}

} // namespace

ArchiveCache::ArchiveCache(int maxRunning, QObject* parent)
    : QObject(parent), mMaxRunning(maxRunning), mRunning(0), mChangeCount(0), mUses(0)
{ }

bool ArchiveCache::admit(QObject* holder)
{
    if (mRunning >= mMaxRunning)
        return false;
    ++mRunning;
    connect(holder, &QObject::destroyed, this, [this]() { --mRunning; });
    return true;
}

QSharedPointer<const FolderLayout> ArchiveCache::layout(const QString& folder)
{
    const auto found = mLayouts.find(folder);
    if (found == mLayouts.end())
        return {};
    found->lastUse = ++mUses;
    return found->layout;
}

void ArchiveCache::store(const QString& folder, const QSharedPointer<const FolderLayout>& layout)
{
    if (!layout->isSettled() || changedSince(folder, layout->changeCount())
        || layout->memoryBytes() > maxLayoutBytes) {
        mLayouts.remove(folder);
        return;
    }
    mLayouts.insert(folder, Kept{ layout, ++mUses });
    // The least recently used go first.
    for (;;) {
        qint64 bytes = 0;
        auto oldest = mLayouts.end();
        for (auto it = mLayouts.begin(); it != mLayouts.end(); ++it) {
            bytes += it->layout->memoryBytes();
            if (oldest == mLayouts.end() || it->lastUse < oldest->lastUse)
                oldest = it;
        }
        if (mLayouts.size() <= maxLayouts && bytes <= maxLayoutBytes)
            return;
        mLayouts.erase(oldest);
    }
}

void ArchiveCache::slotFilesChanged(const QString&, const QString& path, const QString& to)
{
    for (const QString& changed : { path, to }) {
        if (changed.isEmpty())
            continue;
        ++mChangeCount;
        mRecentChanges.append(changed);
        if (mRecentChanges.size() > maxRecentChanges)
            mRecentChanges.removeFirst();
        forgetAround(changed);
    }
}

// Whether a change since the share's count was @a changeCount touched @a folder, as far as the
// remembered changes tell; beyond them, it may have.
bool ArchiveCache::changedSince(const QString& folder, quint64 changeCount) const
{
    const quint64 count = mChangeCount - changeCount;
    if (count > quint64(mRecentChanges.size()))
        return true;
    for (qsizetype i = mRecentChanges.size() - qsizetype(count); i < mRecentChanges.size(); ++i) {
        if (isWithin(mRecentChanges.at(i), folder) || isWithin(folder, mRecentChanges.at(i)))
            return true;
    }
    return false;
}

// A change at a path alters every folder it lies in; a folder removed or moved takes the
// folders inside it along.
void ArchiveCache::forgetAround(const QString& path)
{
    for (auto it = mLayouts.begin(); it != mLayouts.end();) {
        if (isWithin(path, it.key()) || isWithin(it.key(), path))
            it = mLayouts.erase(it);
        else
            ++it;
    }
}
