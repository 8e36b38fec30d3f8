// SPDX-License-Identifier: MIT
#ifndef FILESHARE_MULTIPARTSINK_H
#define FILESHARE_MULTIPARTSINK_H

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class Descriptor;
class FileStore;
class SpaceReservation;
class UploadFile;

/**
 * A write-only device that a multipart/form-data body streams into: it reads the framing as
 * the bytes come, in writes of any size, and writes the body of every part that names a file
 * into an UploadFile beside its target in one folder of the share. Parts without a filename
 * (or with an empty one) are read past. A filename keeps only its last path element ("a/b.txt"
 * and "C:\\x\\b.txt" store "b.txt"); one that is still no valid name fails the body.
 *
 * Nothing is visible in the share until commit(), which the owner calls once the whole body
 * arrived within its limit: it stores every file, replacing one of the same name, and only if
 * the closing delimiter came. Bad framing, a bad part header or name, or a failed write fail
 * the device (writes return -1 from then on) and remove every temporary file, as does
 * destroying it uncommitted. The exchange that receives the body creates and owns it.
 *
 * Only the part being written (or the one just finished) holds its file open; the others wait
 * for commit() closed. Each part costs the same whatever came before it, and a part of a name
 * that came before rewrites that part's file, so a body of many small parts is read in time
 * linear in its size.
 */
class MultipartSink : public QIODevice
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MultipartSink)

public:
    struct Stored
    {
        QString name;
        QString path;
        qint64 size = 0;
    };

    /** The longest block of headers one part may have. */
    static constexpr qsizetype maxHeaderBytes = 8 * 1024;
    /** The most files one body may carry: each is a temporary file on disk until commit(). */
    static constexpr qsizetype maxFiles = 1024;

    /**
     * Opens for writing a sink for a body framed by @a boundary whose files go into @a folder,
     * a path as FileStore::find() takes it ("" for the share itself); the folder is created by
     * commit() when it does not exist.
     */
    MultipartSink(const FileStore* store, const QString& folder, const QByteArray& boundary,
                  QObject* parent = nullptr);
    ~MultipartSink() override;

    /**
     * The boundary of a multipart/form-data @a contentType; empty when the type is another or
     * the boundary is missing or not 1 to 70 characters.
     */
    static QByteArray boundaryOf(const QString& contentType);

    bool isSequential() const override;

    /**
     * Every byte of the body is checked against @a reservation before it is read: a body that
     * does not fit the disk fails with 507.
     */
    void setReservation(std::shared_ptr<SpaceReservation> reservation);

    /** Whether the closing delimiter has come. */
    bool isComplete() const;
    bool hasFailed() const;
    /** The HTTP status and the reason of a failure. */
    int failureStatus() const;
    QString failureReason() const;

    /**
     * Stores the files of a complete body; false with a failure set otherwise, or when a file
     * could not be stored (those stored before it stay).
     */
    bool commit();
    /** The paths commit() would store the files of a complete body at, in the order of the body. */
    QStringList pendingPaths() const;
    /** The files commit() stored, in the order of the body. */
    QList<Stored> stored() const;
    /** Removes every temporary file and fails further writes. */
    void discard();
    /** The same, with @a status and @a reason as the failure. */
    void refuse(int status, const QString& reason);

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 length) override;

private:
    enum class State { Body, AfterDelimiter, Headers, Done, Failed };

    struct Pending
    {
        std::unique_ptr<UploadFile> file;
        QString name;
        QString path;
        std::optional<QByteArray> expected;
        qint64 size = 0;
    };

    bool step();
    bool startsWith(const char* text) const;
    bool startPart(const QByteArray& headers);
    void endPart();
    bool writeBody(const char* data, qsizetype length);
    void fail(int status, const QString& reason);

    const FileStore* mStore;
    QString mFolder;
    QByteArray mDelimiter;
    QByteArray mBuffer;
    // What the steps of the current write have taken from the front of mBuffer.
    qsizetype mRead;
    State mState;
    // The folder's descriptor once the first file part came; invalid while it does not exist.
    std::unique_ptr<Descriptor> mFolderFd;
    std::shared_ptr<SpaceReservation> mReservation;
    // In the order of the body; a part of a name that comes again leaves an empty slot.
    std::vector<Pending> mPending;
    QHash<QString, qsizetype> mPendingIndex;
    qsizetype mSuperseded;
    std::optional<Pending> mPart;
    QList<Stored> mStored;
    int mFailureStatus;
    QString mFailureReason;
};

#endif // FILESHARE_MULTIPARTSINK_H
