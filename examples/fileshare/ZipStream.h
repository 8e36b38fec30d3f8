// SPDX-License-Identifier: MIT
#ifndef FILESHARE_ZIPSTREAM_H
#define FILESHARE_ZIPSTREAM_H

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QList>
#include <QString>

/**
 * A folder as a zip archive, made while it is read: a sequential, read-only device that goes
 * through the folder's files one after another and gives each one's local header, its bytes and
 * a data descriptor, then the central directory and the end records. Entries are stored, not
 * compressed, so archiveSize() is exact before the first byte is read; memory holds one open
 * file, the records of one entry and the list of names. Only what the share would serve goes
 * in: hidden names, symbolic links and anything that is neither a folder nor a regular file
 * are left out; folders become entries ending in "/", so empty ones survive. Names are relative
 * to the folder, in UTF-8.
 *
 * A file that changes size or goes away while the archive is read makes read() fail with
 * errorString() naming it: the bytes already given can no longer end in a consistent archive.
 * Whoever streams it owns it; it closes its file on close().
 */
class ZipStream : public QIODevice
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZipStream)

public:
    explicit ZipStream(const QString& directory, QObject* parent = nullptr);
    ~ZipStream() override;

    /**
     * Lowers the values from which ZIP64 records are written (by default the format's own:
     * 0xFFFFFFFF for sizes and offsets, 0xFFFF for the entry count), so that small folders can
     * exercise them. Takes effect at the next open().
     */
    void setZip64Limits(qint64 sizeLimit, qint64 countLimit);

    /** Collects the folder and lays the archive out; fails for a folder it cannot list. */
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;

    /** The length of the whole archive, once open() succeeded. */
    qint64 archiveSize() const { return mArchiveSize; }
    qint64 entryCount() const { return mEntries.size(); }
    /** Whether a read failed because a file changed; errorString() says which. */
    bool hasFailed() const { return mFailed; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    struct Entry
    {
        QString path;
        QByteArray name;
        qint64 size = 0;
        qint64 offset = 0;
        quint32 crc = 0;
        quint16 dosTime = 0;
        quint16 dosDate = 0;
        quint32 mode = 0;
        bool directory = false;
    };
    enum class Stage { Entries, Central, End, Done };

    void collect(const QString& directory, const QString& prefix);
    void layOut();
    bool hasLargeSizes(const Entry& entry) const;
    bool hasFarOffset(const Entry& entry) const;
    QByteArray localHeader(const Entry& entry) const;
    QByteArray dataDescriptor(const Entry& entry) const;
    QByteArray centralHeader(const Entry& entry) const;
    QByteArray endRecords() const;
    bool advance();
    bool startEntry(Entry& entry);
    bool finishFile(Entry& entry);
    bool expectPosition(qint64 position);
    bool fail(const QString& reason);

    QString mRoot;
    QList<Entry> mEntries;
    qint64 mSizeLimit;
    qint64 mCountLimit;
    qint64 mCentralOffset;
    qint64 mCentralSize;
    qint64 mArchiveSize;
    Stage mStage;
    qsizetype mIndex;
    QFile mFile;
    qint64 mFileLeft;
    quint32 mCrc;
    QByteArray mPending;
    qsizetype mPendingAt;
    qint64 mProduced;
    bool mFailed;
};

#endif // FILESHARE_ZIPSTREAM_H
