// SPDX-License-Identifier: MIT
#include "ResumableUploads.h"

#include "Exchange.h"
#include "FileShareServer.h"
#include "SafeFs.h"
#include "UploadLimits.h"

#include <vesk/DataStream.h>
#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps unfinished uploads in a hidden folder of the share, as a part file and a JSON description
// under a shared random token, and moves a part file to its target once its bytes are all there. A
// creation or PATCH request reaches append, which streams the body through a PartWriter; settle
// then syncs the bytes and moves the offset, and finishAppend either reports the state or calls
// complete. The map of uploads is the live state, and load rebuilds it from the folder at start.
// The offset must be settled before it is reported or compared, so a newer request first ends a
// running append.
constexpr QLatin1String areaName(".fileshare-uploads");
// An upload's URL is this prefix followed by its 32-digit token, which is what the Location header
// carries in both protocols.
constexpr QLatin1String uploadsPrefix("/uploads/");
constexpr QLatin1String tusVersion("1.0.0");
constexpr QLatin1String draftContentType("application/partial-upload");
// Completed uploads remembered at once.
constexpr qsizetype maxRemembered = 10000;
constexpr QLatin1String tusContentType("application/offset+octet-stream");

// Holds the upload's bytes from offset 0. The suffixes here and in descriptionName are also how
// load recognizes its files after a restart, so changing one orphans the uploads already on disk.
QByteArray partName(const QByteArray& token)
{
    return token + ".part";
}

QByteArray descriptionName(const QByteArray& token)
{
    return token + ".json";
}

// Guards the step from a URL or a directory entry to a file name: 32 lowercase hex digits leave no
// room for a slash or a dot. The anchors \A and \z are strict, where a $ would also accept a
// trailing newline.
bool isToken(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f]{32}\\z"));
    return pattern.match(text).hasMatch();
}

// 128 bits from the system's generator: a URL nobody guesses from another.
QByteArray newToken()
{
    // Two 64-bit values of 16 hex digits each. The padding matters: a value of 255 prints as "ff",
    // and without the fourteen leading zeros the token would be too short for isToken, and the
    // upload could not be reached.
    QByteArray token;
    for (int i = 0; i < 2; ++i)
        token += QByteArray::number(QRandomGenerator::system()->generate64(), 16)
                         .rightJustified(16, '0');
    return token;
}

// Wall clock rather than a monotonic one, since expiry times are derived from a creation time
// stored on disk and must still mean the same after a restart.
qint64 nowMsecs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// A non-negative structured-field Integer (at most 15 digits); parameters are not taken.
// Anything else, a sign or an overflow included, is no value.
std::optional<qint64> parseOffset(const QString& text, int maxDigits = 15)
{
    // The digit limit is what rules out overflow: both 15 and 18 digits stay below the 64-bit
    // maximum of about 9.2e18, so the conversion at the end cannot fail. "0042" gives 42, while
    // "+5", "-1" and "5;a=1" give no value.
    const QString value = text.trimmed();
    if (value.isEmpty() || value.size() > maxDigits)
        return std::nullopt;
    // Compares against ASCII digits, as QChar's own digit test would also accept the digits of
    // other scripts.
    for (const QChar c : value) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    return value.toLongLong();
}

// A structured-field Boolean: "?1" or "?0".
std::optional<bool> parseBoolean(const QString& text)
{
    // Parameters are cut off before the comparison, so "?1;a=2" reads as true. A missing or empty
    // header gives no value rather than false, and callers answer that with 400.
    const QString value = text.trimmed().section(QLatin1Char(';'), 0, 0);
    if (value == QLatin1String("?1"))
        return true;
    if (value == QLatin1String("?0"))
        return false;
    return std::nullopt;
}

// The C locale keeps the day and month names English whatever the system's language, and the time
// is UTC to match the literal GMT. Zero gives "Thu, 01 Jan 1970 00:00:00 GMT".
QString httpDate(qint64 msecs)
{
    return QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC),
                                 QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
}

// Compares the bare type without its parameters and without regard to case; a request with no
// Content-Type matches neither of the upload types.
bool hasMediaType(const vesk::HttpRequest& request, QLatin1String type)
{
    return request.requestHeader(QStringLiteral("Content-Type"))
                   .section(QLatin1Char(';'), 0, 0)
                   .trimmed()
                   .compare(type, Qt::CaseInsensitive)
            == 0;
}

// tus metadata: "key base64,key base64"; a key without a value is empty.
std::optional<QHash<QString, QString>> parseMetadata(const QString& header)
{
    // "filename YS50eHQ=,private" gives filename "a.txt" and an empty private. A repeated key
    // keeps its last value, and an empty header gives an empty set rather than a failure.
    QHash<QString, QString> pairs;
    const QStringList items = header.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& item : items) {
        const QStringList parts = item.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // One malformed item rejects the whole header: here one with more than two words, below
        // one whose value is not strict base64.
        if (parts.isEmpty() || parts.size() > 2)
            return std::nullopt;
        QString value;
        if (parts.size() == 2) {
            const auto decoded = QByteArray::fromBase64Encoding(
                    parts.at(1).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded)
                return std::nullopt;
            value = QString::fromUtf8(*decoded);
        }
        pairs.insert(parts.at(0), value);
    }
    return pairs;
}

// Names match in lowercase only, and the set has to agree with the Tus-Checksum-Algorithm header
// that describe sends.
std::optional<QCryptographicHash::Algorithm> checksumAlgorithm(const QString& name)
{
    if (name == QLatin1String("sha1"))
        return QCryptographicHash::Sha1;
    if (name == QLatin1String("md5"))
        return QCryptographicHash::Md5;
    if (name == QLatin1String("sha256"))
        return QCryptographicHash::Sha256;
    return std::nullopt;
}

// Syncs the folder @a fd, so that a name made or removed in it survives a crash.
void syncFolder(int fd)
{
    ::fsync(fd);
}

} // namespace

/**
 * Where one append writes: the part file of its upload, from the upload's offset, no further
 * than the upload's length, within the space reservation of its request. The exchange that
 * appends owns it; whatever ends it, the bytes it wrote are settled with the upload once.
 */
class PartWriter : public QIODevice
{
public:
    // The descriptor must already stand at the upload's offset, because writeData uses plain
    // sequential writes and never seeks. The room is counted from that same position.
    PartWriter(ResumableUploads* uploads, QByteArray token, Descriptor fd, qint64 room,
               std::shared_ptr<SpaceReservation> reservation, QObject* parent)
        : QIODevice(parent),
          mUploads(uploads),
          mToken(std::move(token)),
          mFd(std::move(fd)),
          mRoom(room),
          mReservation(std::move(reservation))
    {
        // QIODevice refuses writes on a device that is not open, so the writer opens itself and is
        // ready as soon as it is built.
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    ~PartWriter() override
    {
        // The request ended without either signal of its stream (it was deleted first).
        if (mUploads && !mSettled)
            mUploads->settle(mToken, this);
    }
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    int fd() const { return mFd.get(); }
    qint64 written() const { return mWritten; }
    bool pastLength() const { return mPastLength; }
    bool outOfSpace() const { return mOutOfSpace; }
    bool failedWrite() const { return mFailedWrite; }
    bool cancelled() const { return mCancelled; }
    bool settled() const { return mSettled; }
    void markSettled() { mSettled = true; }
    /** A write after this fails: the upload is cancelled or the append set aside. */
    void refuse(bool cancelled)
    {
        // A writer is never reopened after this. The cancelled mark only goes from false to true,
        // so a later refuse(false) cannot undo it; the failure handler in append reads it to know
        // that the client has already been answered.
        mRefused = true;
        mCancelled = mCancelled || cancelled;
    }
    // Must be called before the first write, since the hash covers just the bytes that writeData
    // passes to it from then on.
    void setChecksum(QCryptographicHash::Algorithm algorithm, const QByteArray& expected)
    {
        mHash = std::make_unique<QCryptographicHash>(algorithm);
        mExpectedHash = expected;
    }
    bool hasChecksum() const { return mHash != nullptr; }
    // Without a checksum there is nothing to contradict, so the answer is true. Callers that care
    // about the difference ask hasChecksum first.
    bool checksumMatches() const { return !mHash || mHash->result() == mExpectedHash; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override
    {
        if (mRefused)
            return -1;
        // The whole write or none of it: the offset moves by what the client sent in order.
        if (length > mRoom - mWritten) {
            // With room for 600 bytes and 500 written, a write of 200 is refused entirely and the
            // count stays at 500. The flag lets the failure handler tell this case from a full
            // disk.
            mPastLength = true;
            return -1;
        }
        // Space is charged before the file is touched, so a write that the reservation cannot
        // cover leaves no partial bytes behind.
        if (mReservation && !mReservation->consume(length)) {
            mOutOfSpace = true;
            return -1;
        }
        qint64 done = 0;
        // write() may take fewer bytes than asked, so the loop goes on from where it stopped. A
        // signal that interrupts it before any byte is written just means trying again.
        while (done < length) {
            const ssize_t n = ::write(mFd.get(), data + done, size_t(length - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // A full disk and an exhausted quota both count as lack of space and end in 507;
                // other errors leave just the failed-write flag, which ends in 500.
                mOutOfSpace = errno == ENOSPC || errno == EDQUOT;
                mFailedWrite = true;
                // What reached the file of this write is cut off again when it is settled.
                return -1;
            }
            done += n;
        }
        // Hash and count move together, and only after the whole block is in the file, so the
        // checksum always speaks of exactly the bytes that written() reports.
        if (mHash)
            mHash->addData(QByteArrayView(data, length));
        mWritten += done;
        // The stream that feeds this device waits for the signal of a write before the next.
        Q_EMIT bytesWritten(done);
        return done;
    }

private:
    // The exchange owns the writer, so the upload manager may be destroyed first; the guarded
    // pointer then turns null and the destructor skips the settling.
    QPointer<ResumableUploads> mUploads;
    QByteArray mToken;
    Descriptor mFd;
    qint64 mRoom;
    std::shared_ptr<SpaceReservation> mReservation;
    std::unique_ptr<QCryptographicHash> mHash;
    QByteArray mExpectedHash;
    // Counts the bytes of writes that succeeded in full. After a failed write the file can be
    // longer than this, which is why settle cuts it.
    qint64 mWritten = 0;
    bool mRefused = false;
    bool mCancelled = false;
    bool mPastLength = false;
    bool mOutOfSpace = false;
    bool mFailedWrite = false;
    bool mSettled = false;
};

// The folder is opened before load, which reads from it. The options are kept by pointer and read
// at each use, so they must outlive this object; the sweep interval alone is fixed here.
ResumableUploads::ResumableUploads(const FileStore& store, const FileShareOptions* options,
                                   QObject* parent)
    : QObject(parent), mStore(store), mOptions(options), mSweep(new QTimer(this))
{
    // The hidden folder is made with the first upload: a share that never gets one stays as it
    // was.
    openArea(false);
    load();
    // Expired uploads go within a quarter of their lifetime, and at least every ten minutes.
    const qint64 period =
            std::clamp<qint64>(qint64(mOptions->uploadExpirySec) * 250, 1000, 10 * 60 * 1000);
    mSweep->setInterval(int(period));
    connect(mSweep, &QTimer::timeout, this, &ResumableUploads::removeExpired);
    mSweep->start();
}

ResumableUploads::~ResumableUploads() = default;

bool ResumableUploads::isValid() const
{
    return mArea && mArea->isValid();
}

// Does nothing once the folder is open, so each creation can call it. With create false, or on a
// read-only share, a missing folder simply leaves the object without an area, and isValid says so.
bool ResumableUploads::openArea(bool create)
{
    if (isValid())
        return true;
    // A read-only share makes no folder and removes nothing.
    Descriptor area = SafeFs::openFolder(mStore.rootDescriptor(),
                                         QList<QByteArray>{ QFile::encodeName(areaName) },
                                         create && !mOptions->readOnly);
    if (area.isValid())
        mArea = std::make_shared<const Descriptor>(std::move(area));
    return isValid();
}

// Tus is tested first and takes only POST, so a request that carries the headers of both protocols
// is a tus creation. The value of Upload-Complete is not judged here; create does that and answers
// 400 for a bad one.
ResumableUploads::Protocol ResumableUploads::creationProtocol(const vesk::HttpRequest& request)
{
    if (request.hasRequestHeader(QStringLiteral("Tus-Resumable")) && request.method() == HTTP_POST)
        return Protocol::Tus;
    if (request.hasRequestHeader(QStringLiteral("Upload-Complete")))
        return Protocol::Draft;
    return Protocol::None;
}

bool ResumableUploads::asksForLimits(const vesk::HttpRequest& request)
{
    return request.hasRequestHeader(QStringLiteral("Tus-Resumable"))
            || request.hasRequestHeader(QStringLiteral("Upload-Draft-Interop-Version"));
}

// --- The hidden folder ---

// What a restart finds: each upload's description and the bytes of its part file. A part file
// holds what was synced before its offset was reported, and maybe more that was not, which a
// restart keeps as well: those bytes did reach the disk.
void ResumableUploads::load()
{
    if (!isValid() || mOptions->readOnly)
        return;
    // closedir also closes the descriptor it was given, so the listing works on a duplicate and
    // the area's own descriptor stays open.
    const int listed = ::dup(mArea->get());
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0)
            ::close(listed);
        return;
    }
    // All names are collected before anything is removed: the loop below deletes entries, and it
    // needs the full list to see whether a part file has its description.
    QList<QByteArray> names;
    while (const dirent* entry = ::readdir(dir))
        names.append(QByteArray(entry->d_name));
    ::closedir(dir);
    const qint64 now = nowMsecs();
    for (const QByteArray& name : names) {
        // An upload is rebuilt from its description's entry alone; its part file is then looked up
        // by name. Files that do not match the naming scheme are left untouched.
        const QByteArray token = name.left(32);
        const bool ours = isToken(QString::fromLatin1(token))
                && (name == descriptionName(token) || name == partName(token)
                    || name == descriptionName(token) + ".tmp");
        if (!ours || name != descriptionName(token)) {
            // A part without its description, or a description never completed.
            if (ours && !names.contains(descriptionName(token)))
                ::unlinkat(mArea->get(), name.constData(), 0);
            continue;
        }
        // A symbolic link is not followed, and O_NONBLOCK keeps the open from hanging if the name
        // turns out to be a FIFO.
        Descriptor file(::openat(mArea->get(), name.constData(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        QFile reader;
        QJsonObject json;
        // A QFile opened on an existing descriptor does not close it by default, so the Descriptor
        // remains the one owner. The read is capped at 64 KiB to keep an oversized file out of
        // memory.
        if (file.isValid() && reader.open(file.get(), QIODevice::ReadOnly))
            json = QJsonDocument::fromJson(reader.read(64 * 1024)).object();
        struct stat part;
        const bool hasPart =
                ::fstatat(mArea->get(), partName(token).constData(), &part, AT_SYMLINK_NOFOLLOW)
                        == 0
                && S_ISREG(part.st_mode);
        Upload upload;
        upload.target = json.value(QStringLiteral("target")).toString();
        // A length of -1 stands for not yet known. An unreadable description yields a creation
        // time of 0, so with a one-day lifetime the upload expired on 2 January 1970 and is
        // discarded below.
        upload.length = qint64(json.value(QStringLiteral("length")).toDouble(-1));
        // The lifetime the server has now, from the upload's creation.
        upload.expiresMsecs = qint64(json.value(QStringLiteral("created")).toDouble(0))
                + qint64(mOptions->uploadExpirySec) * 1000;
        upload.protocol =
                json.value(QStringLiteral("tus")).toBool() ? Protocol::Tus : Protocol::Draft;
        if (json.value(QStringLiteral("expected")).isString())
            upload.expected = json.value(QStringLiteral("expected")).toString().toLatin1();
        upload.conditional = json.value(QStringLiteral("conditional")).toBool();
        upload.offset = hasPart ? qint64(part.st_size) : 0;
        QFileInfo info;
        // An upload is taken up again only with a regular part file, time left, an acceptable
        // target and no more bytes than its declared length. Otherwise both of its files go, so no
        // half of a pair remains.
        const bool good = hasPart && upload.expiresMsecs > now
                && mStore.find(upload.target, &info) != FileStore::Lookup::BadName
                && (upload.length < 0 || upload.offset <= upload.length);
        if (!good) {
            ::unlinkat(mArea->get(), partName(token).constData(), 0);
            ::unlinkat(mArea->get(), name.constData(), 0);
            continue;
        }
        mUploads.emplace(token, upload);
    }
    syncFolder(mArea->get());
}

// Written beside and renamed over, so that a crash leaves the old description or the new one.
bool ResumableUploads::saveDescription(const QByteArray& token, const Upload& upload)
{
    // The creation time is stored rather than the expiry, so that a restart with another lifetime
    // applies it to old uploads too. Numbers are written as doubles, which are exact for whole
    // values up to 2^53.
    QJsonObject json{ { QStringLiteral("target"), upload.target },
                      { QStringLiteral("length"), double(upload.length) },
                      { QStringLiteral("created"),
                        double(upload.expiresMsecs - qint64(mOptions->uploadExpirySec) * 1000) },
                      { QStringLiteral("tus"), upload.protocol == Protocol::Tus },
                      { QStringLiteral("conditional"), upload.conditional } };
    if (upload.expected)
        json.insert(QStringLiteral("expected"), QString::fromLatin1(*upload.expected));
    const QByteArray bytes = QJsonDocument(json).toJson(QJsonDocument::Compact);
    const QByteArray temporary = descriptionName(token) + ".tmp";
    Descriptor fd(::openat(mArea->get(), temporary.constData(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The order carries the crash safety: the content is synced before the rename makes it
    // visible, and the folder is synced after it. A short write counts as failure, and the old
    // description then stays in force.
    const bool written = fd.isValid()
            && ::write(fd.get(), bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size())
            && ::fsync(fd.get()) == 0
            && ::renameat(mArea->get(), temporary.constData(), mArea->get(),
                          descriptionName(token).constData())
                    == 0;
    if (!written)
        ::unlinkat(mArea->get(), temporary.constData(), 0);
    syncFolder(mArea->get());
    return written;
}

// Removes the files and the map entry together, so references to the upload are dead afterwards. A
// crash between the two removals leaves a lone description or a lone part, and load discards
// either one. A caller that passes sync as false must sync the folder itself.
void ResumableUploads::forget(const QByteArray& token, bool sync)
{
    ::unlinkat(mArea->get(), partName(token).constData(), 0);
    ::unlinkat(mArea->get(), descriptionName(token).constData(), 0);
    if (sync)
        syncFolder(mArea->get());
    mUploads.erase(token);
}

int ResumableUploads::removeExpired()
{
    if (!isValid() || mOptions->readOnly)
        return 0;
    const qint64 now = nowMsecs();
    int removed = 0;
    for (auto it = mUploads.begin(); it != mUploads.end();) {
        const QByteArray token = it->first;
        // An upload with an append running is spared even when its time is up; a later sweep takes
        // it once the append has been settled.
        const bool expired = it->second.expiresMsecs <= now && !it->second.appending;
        // The iterator moves on before forget erases the entry, because erasing invalidates the
        // iterator to that entry. The token was copied for the same reason.
        ++it;
        if (expired) {
            // One sync of the folder for all of them: a sweep of thousands stays short.
            forget(token, false);
            ++removed;
        }
    }
    if (removed)
        syncFolder(mArea->get());
    // Remembered completions exist in memory only, so expiring them needs no change on disk and is
    // left out of the returned count.
    for (auto it = mCompleted.begin(); it != mCompleted.end();)
        it = it->second <= now ? mCompleted.erase(it) : std::next(it);
    if (removed)
        qInfo().noquote()
                << QStringLiteral("fileshare: %1 unfinished upload(s) expired").arg(removed);
    return removed;
}

// --- Creation ---

void ResumableUploads::create(Exchange* exchange, Protocol protocol, const QString& path,
                              bool folderSyntax)
{
    // The checks run from the cheap ones on headers to those that touch the disk, and no upload
    // file is created until all of them have passed. Each failure answers the client and returns
    // at once.
    vesk::HttpRequest* request = exchange->mRequest;
    const bool tus = protocol == Protocol::Tus;
    if (tus)
        request->addHeader(QStringLiteral("Tus-Resumable"), tusVersion);
    if (!openArea(true)) {
        exchange->fail(503, QStringLiteral("resumable uploads are not available"));
        return;
    }
    QString target = path;
    if (tus) {
        if (request->requestHeader(QStringLiteral("Tus-Resumable")) != tusVersion) {
            request->addHeader(QStringLiteral("Tus-Version"), tusVersion);
            exchange->fail(412, QStringLiteral("tus version not supported"));
            return;
        }
        QFileInfo folder;
        const FileStore::Lookup found = mStore.find(path, &folder);
        if (found == FileStore::Lookup::BadName) {
            exchange->fail(400, QStringLiteral("bad file name"));
            return;
        }
        // For tus the path names the folder and the file name comes from the metadata. A missing
        // folder is accepted when the path was written as a folder, since complete creates it on
        // the way to the target.
        if (found != FileStore::Lookup::Folder
            && !(found == FileStore::Lookup::Missing && folderSyntax)) {
            exchange->fail(found == FileStore::Lookup::Missing ? 404 : 409,
                           QStringLiteral("not a folder"));
            return;
        }
        const auto metadata =
                parseMetadata(request->requestHeader(QStringLiteral("Upload-Metadata")));
        const QString name = metadata ? metadata->value(QStringLiteral("filename")) : QString();
        if (!FileStore::isValidName(name)) {
            exchange->fail(400, QStringLiteral("Upload-Metadata needs a valid filename"));
            return;
        }
        target = path.isEmpty() ? name : path + QLatin1Char('/') + name;
    } else if (folderSyntax) {
        exchange->fail(400, QStringLiteral("a file needs a name; MKCOL creates folders"));
        return;
    }
    QFileInfo info;
    const FileStore::Lookup found = mStore.find(target, &info);
    if (found == FileStore::Lookup::BadName) {
        exchange->fail(400, QStringLiteral("bad file name"));
        return;
    }
    if (found == FileStore::Lookup::Folder || found == FileStore::Lookup::NotShared) {
        exchange->fail(409, QStringLiteral("not a regular file"));
        return;
    }
    std::optional<qint64> length;
    if (request->hasRequestHeader(QStringLiteral("Upload-Length"))) {
        // The 18-digit limit for tus and 15 for the draft are both far beyond any practical file;
        // the server's own maximum is applied further down.
        length =
                parseOffset(request->requestHeader(QStringLiteral("Upload-Length")), tus ? 18 : 15);
        if (!length) {
            exchange->fail(400, QStringLiteral("bad Upload-Length"));
            return;
        }
    }
    bool completes = false;
    if (!tus) {
        const std::optional<bool> complete =
                parseBoolean(request->requestHeader(QStringLiteral("Upload-Complete")));
        if (!complete) {
            exchange->fail(400, QStringLiteral("bad Upload-Complete"));
            return;
        }
        completes = *complete;
    } else if (!length) {
        exchange->fail(400, QStringLiteral("Upload-Length is required"));
        return;
    }
    const bool chunked = request->hasRequestHeader(QStringLiteral("Transfer-Encoding"));
    // A chunked body has no size in advance, which -1 stands for. The checks on a known body size
    // skip it, and the writer's room limits it as it arrives.
    const qint64 body = chunked ? -1 : request->contentLength();
    if (completes && body >= 0 && length && *length != body) {
        exchange->fail(400, QStringLiteral("inconsistent length values for upload"));
        return;
    }
    // A request that carries the complete upload fixes its length even without Upload-Length: a
    // body of 700 bytes makes the length 700. If neither is known, the length stays open and is
    // stored as -1.
    if (completes && body >= 0)
        length = body;
    if (length && *length > mOptions->maxUpload) {
        exchange->tooLarge();
        return;
    }
    if (tus && body != 0 && !hasMediaType(*request, tusContentType)) {
        exchange->fail(415, QStringLiteral("an upload's data is application/offset+octet-stream"));
        return;
    }
    // The target as it is now: the preconditions are judged on it, and the complete upload
    // replaces only this version of it, or nothing if there was none.
    const std::optional<FileVersion> before = FileVersion::of(info.filePath());
    if (exchange->preconditionFailure(before)) {
        exchange->fail(412, QStringLiteral("precondition failed"));
        return;
    }
    if (!lockPermits(exchange, target))
        return;
    if (unfinished() >= mOptions->maxUnfinishedUploads) {
        // Expired uploads may still be counted between two sweeps, so the limit is tested again
        // after removing them before the client is turned away.
        removeExpired();
        if (unfinished() >= mOptions->maxUnfinishedUploads) {
            request->addHeader(QStringLiteral("Retry-After"), QStringLiteral("3600"));
            exchange->fail(429, QStringLiteral("too many unfinished uploads"));
            return;
        }
    }
    // A known length must fit the disk now; the bytes themselves are reserved by each append.
    if (SpaceReservations* space = mStore.space(); space && length) {
        // The result is only tested and then dropped, as append makes the reservation that its
        // writer holds.
        if (!space->reserve(*length, mOptions->minFree)) {
            exchange->fail(507, QStringLiteral("not enough free space for %1 bytes").arg(*length));
            return;
        }
    }
    const QByteArray token = newToken();
    // O_EXCL makes the creation fail rather than reuse an existing name. The mode is 0666 less the
    // umask, unlike the private 0600 of the description, because this very file becomes the shared
    // one when it is renamed.
    Descriptor part(::openat(mArea->get(), partName(token).constData(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    Upload upload;
    upload.target = mStore.relativePath(info);
    upload.length = length.value_or(-1);
    upload.expiresMsecs = nowMsecs() + qint64(mOptions->uploadExpirySec) * 1000;
    upload.protocol = protocol;
    // No value means that the target did not exist, and complete then refuses to replace anything.
    // Otherwise the stored ETag must still match at the commit.
    upload.expected = before ? std::optional<QByteArray>(before->etag()) : std::nullopt;
    upload.conditional = request->hasRequestHeader(QStringLiteral("If-Match"))
            || request->hasRequestHeader(QStringLiteral("If-None-Match"));
    // The part file is made before its description, and the folder sync inside saveDescription
    // covers both names. A description found after a crash therefore normally has its part file.
    if (!part.isValid() || ::fsync(part.get()) != 0 || !saveDescription(token, upload)) {
        ::unlinkat(mArea->get(), partName(token).constData(), 0);
        exchange->fail(500, QStringLiteral("cannot create the upload"));
        return;
    }
    mUploads.emplace(token, upload);
    qInfo().noquote() << QStringLiteral("fileshare: %1 resumable upload created for %2")
                                 .arg(exchange->mTarget, vesk::Logger::escape(upload.target));
    const QString location = uploadsPrefix + QString::fromLatin1(token);
    // The draft's clients take only an interim response of their own interop version.
    const QString version = QString::number(interopVersion);
    // Sent before the body is read, so a client whose connection breaks during this first request
    // already knows the URL at which to resume.
    if (!tus
        && request->requestHeader(QStringLiteral("Upload-Draft-Interop-Version")).trimmed()
                == version)
        request->writeInformational(
                104,
                { { QStringLiteral("Location"), location },
                  { QStringLiteral("Upload-Draft-Interop-Version"), version },
                  { QStringLiteral("Upload-Limit"), uploadLimit(&mUploads.at(token)) } });
    // A creation goes through the same path as an append, from offset 0, even with an empty body.
    // That is also how a tus upload of length 0 completes in its creating request.
    append(exchange, token, completes, true);
}

// --- Requests for an upload ---

void ResumableUploads::serve(Exchange* exchange, const QString& tokenText)
{
    vesk::HttpRequest* request = exchange->mRequest;
    const http_method method = request->method();
    const bool tus = request->hasRequestHeader(QStringLiteral("Tus-Resumable"));
    if (tus)
        request->addHeader(QStringLiteral("Tus-Resumable"), tusVersion);
    const QByteArray token = tokenText.toLatin1();
    // The token is checked for its form before the lookup. OPTIONS is answered below without
    // regard to the result, so it works for unknown uploads as well.
    auto it = isToken(tokenText) ? mUploads.find(token) : mUploads.end();
    const auto completed = mCompleted.constFind(token);
    if (method == HTTP_OPTIONS) {
        describe(exchange);
        return;
    }
    if (method != HTTP_HEAD && method != HTTP_GET && method != HTTP_PATCH
        && method != HTTP_DELETE) {
        exchange->rejectMethod(QStringLiteral("HEAD, GET, PATCH, DELETE, OPTIONS"));
        return;
    }
    // A client that lost the final response asks here and learns that the file was stored. The
    // whole size is given as both offset and length, and an attempt to append or cancel is
    // refused.
    if (it == mUploads.end() && completed != mCompleted.cend()) {
        // Complete: its file is stored, and nothing more is taken.
        request->addHeader(QStringLiteral("Upload-Complete"), QStringLiteral("?1"));
        request->addHeader(QStringLiteral("Upload-Offset"), QString::number(completed->first));
        request->addHeader(QStringLiteral("Upload-Length"), QString::number(completed->first));
        request->addHeader(QStringLiteral("Cache-Control"), QStringLiteral("no-store"));
        if (method == HTTP_HEAD || method == HTTP_GET)
            exchange->reply(tus ? 200 : 204, QByteArray(), QStringLiteral("text/plain"));
        else
            exchange->fail(method == HTTP_DELETE ? 409 : 400,
                           QStringLiteral("the upload is complete"));
        return;
    }
    if (it == mUploads.end()) {
        exchange->fail(404, QStringLiteral("no such upload"));
        return;
    }
    Upload& upload = it->second;
    if (method == HTTP_HEAD || method == HTTP_GET) {
        // Ending the running append first makes the reported offset final. Otherwise the client
        // would resume from a position that the older request was still moving.
        endAppend(token, 409);
        sendState(exchange, token, tus ? 200 : 204);
        return;
    }
    if (method == HTTP_DELETE) {
        // Must come before forget: endAppend looks the upload up by its token, and the older
        // client needs its answer while the entry still exists.
        endAppend(token, 410);
        forget(token);
        qInfo().noquote()
                << QStringLiteral("fileshare: %1 upload cancelled").arg(exchange->mTarget);
        exchange->reply(204, QByteArray(), QStringLiteral("text/plain"));
        return;
    }
    // PATCH: one append at a time. The newer one wins, and is then judged on the offset the
    // older one reached.
    endAppend(token, 409);
    if (!hasMediaType(*request, tus ? tusContentType : draftContentType)) {
        exchange->fail(
                415,
                QStringLiteral("an append is %1").arg(tus ? tusContentType : draftContentType));
        return;
    }
    const std::optional<qint64> offset =
            parseOffset(request->requestHeader(QStringLiteral("Upload-Offset")), tus ? 18 : 15);
    // Tus has no completion flag, so false stands in and is a valid value; completion is then
    // decided by length. For the draft a missing or malformed header leaves no value and is
    // refused.
    std::optional<bool> completes = false;
    if (!tus)
        completes = parseBoolean(request->requestHeader(QStringLiteral("Upload-Complete")));
    if (!offset || !completes) {
        exchange->fail(400,
                       QStringLiteral("an append needs a valid Upload-Offset%1")
                               .arg(tus ? QString() : QStringLiteral(" and Upload-Complete")));
        return;
    }
    // An append must start exactly where the stored bytes end. A client that sends 500 while the
    // upload stands at 300 gets 409 with the current offset, from which it can go on.
    if (*offset != upload.offset) {
        addStateHeaders(exchange, upload);
        exchange->fail(409, QStringLiteral("offset from request does not match offset of upload"));
        return;
    }
    if (!tus && request->hasRequestHeader(QStringLiteral("Upload-Length"))) {
        const std::optional<qint64> length =
                parseOffset(request->requestHeader(QStringLiteral("Upload-Length")));
        // A length can be supplied late but not changed, and it cannot lie below what is already
        // stored: with 500 bytes received, a declared length of 400 is refused.
        if (!length || (upload.length >= 0 && *length != upload.length)
            || *length < upload.offset) {
            addStateHeaders(exchange, upload);
            exchange->fail(400, QStringLiteral("inconsistent length values for upload"));
            return;
        }
        if (*length > mOptions->maxUpload) {
            exchange->tooLarge();
            return;
        }
        if (upload.length < 0) {
            upload.length = *length;
            // The length just learned is written to disk before any bytes are taken, so that a
            // restart knows it too.
            if (!saveDescription(token, upload)) {
                exchange->fail(500, QStringLiteral("cannot store the upload"));
                return;
            }
        }
    }
    if (!lockPermits(exchange, upload.target))
        return;
    append(exchange, token, *completes, false);
}

// A new request for an upload ends the append still running on it: its client is most likely
// the same one, retrying after a connection that broke without the server noticing, and must
// not wait for the stall timeout. What the older append wrote is kept, and its client, if it is
// still there, hears 409 (taken over) or 410 (cancelled) before its connection closes.
void ResumableUploads::endAppend(const QByteArray& token, int status)
{
    // The upload must exist, as at() throws for an unknown token. Without a running append the
    // call does nothing.
    Upload& upload = mUploads.at(token);
    PartWriter* writer = upload.writer;
    if (!writer)
        return;
    // settle clears this pointer in the upload, so it is copied first; the guard covers an
    // exchange that is gone by the time of the answer.
    const QPointer<Exchange> appending = upload.appending;
    // Refusing comes first so that no further byte can arrive, and settling next so that the
    // offset in the 409 response includes what was written. The cancelled mark keeps the stream's
    // failure handler from answering a second time.
    writer->refuse(true);
    settle(token, writer);
    if (!appending)
        return;
    qInfo().noquote() << QStringLiteral("fileshare: %1 append ended by a newer request")
                                 .arg(appending->mTarget);
    if (status == 409) {
        addStateHeaders(appending, upload);
        appending->fail(409, QStringLiteral("a newer request took over this upload"));
    } else {
        appending->fail(410, QStringLiteral("the upload was cancelled"));
    }
}

void ResumableUploads::describe(Exchange* exchange)
{
    vesk::HttpRequest* request = exchange->mRequest;
    // The null argument asks for the limits of a new upload, with the full configured lifetime as
    // its age.
    request->addHeader(QStringLiteral("Upload-Limit"), uploadLimit(nullptr));
    request->addHeader(QStringLiteral("Tus-Version"), tusVersion);
    request->addHeader(QStringLiteral("Tus-Extension"),
                       QStringLiteral("creation,creation-with-upload,termination,expiration,"
                                      "checksum"));
    request->addHeader(QStringLiteral("Tus-Checksum-Algorithm"), QStringLiteral("md5,sha1,sha256"));
    request->addHeader(QStringLiteral("Tus-Max-Size"), QString::number(mOptions->maxUpload));
    exchange->reply(204, QByteArray(), QStringLiteral("text/plain"));
}

// --- Appending ---

// Streams the body of the request into the upload's part file from its offset.
void ResumableUploads::append(Exchange* exchange, const QByteArray& token, bool completes,
                              bool creation)
{
    vesk::HttpRequest* request = exchange->mRequest;
    Upload& upload = mUploads.at(token);
    const bool tus = upload.protocol == Protocol::Tus;
    const bool chunked = request->hasRequestHeader(QStringLiteral("Transfer-Encoding"));
    const qint64 body = chunked ? -1 : request->contentLength();
    // With a length of 1000 and an offset of 400, 600 bytes remain. While the length is unknown,
    // the server's maximum bounds the upload as a whole, not each append.
    const qint64 room = (upload.length >= 0 ? upload.length : mOptions->maxUpload) - upload.offset;
    if (body > room) {
        addStateHeaders(exchange, upload);
        if (tus || upload.length < 0)
            exchange->fail(413, QStringLiteral("the body goes past the upload's length"));
        else
            exchange->fail(400, QStringLiteral("inconsistent length values for upload"));
        return;
    }
    std::shared_ptr<SpaceReservation> reservation;
    if (SpaceReservations* space = mStore.space()) {
        // A chunked body asks for 0 bytes up front; what then arrives is charged by the writer,
        // write by write. The check still applies the configured minimum of free space.
        reservation = space->reserve(std::max<qint64>(body, 0), mOptions->minFree);
        if (!reservation) {
            addStateHeaders(exchange, upload);
            exchange->fail(507, QStringLiteral("not enough free space for %1 bytes").arg(body));
            return;
        }
    }
    // Bytes past the offset are what an earlier append wrote and never had synced: dropped,
    // so that the file is exactly what was reported.
    Descriptor fd(
            ::openat(mArea->get(), partName(token).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    // If the file holds 650 bytes and the offset is 400, it is cut to 400. The seek is needed as
    // well, since a fresh descriptor starts at 0 and truncating does not move it.
    if (!fd.isValid() || ::ftruncate(fd.get(), off_t(upload.offset)) != 0
        || ::lseek(fd.get(), off_t(upload.offset), SEEK_SET) != off_t(upload.offset)) {
        exchange->fail(500, QStringLiteral("cannot open the upload"));
        return;
    }
    // Being a child of the exchange, the writer is destroyed with it, and its destructor settles
    // the bytes if nothing else has.
    auto* writer = new PartWriter(this, token, std::move(fd), room, reservation, exchange);
    if (tus && request->hasRequestHeader(QStringLiteral("Upload-Checksum"))) {
        const QStringList parts = request->requestHeader(QStringLiteral("Upload-Checksum"))
                                          .trimmed()
                                          .split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const auto algorithm = parts.size() == 2 ? checksumAlgorithm(parts.at(0)) : std::nullopt;
        const auto expected = parts.size() == 2
                ? QByteArray::fromBase64Encoding(parts.at(1).toLatin1(),
                                                 QByteArray::AbortOnBase64DecodingErrors)
                : QByteArray::FromBase64Result{};
        if (!algorithm || !expected) {
            // The writer is not yet registered with the upload, so the settle in its destructor
            // finds another writer or none there and changes nothing.
            delete writer;
            exchange->fail(400, QStringLiteral("bad Upload-Checksum"));
            return;
        }
        writer->setChecksum(*algorithm, *expected);
    }
    // From here until settle clears both fields, the upload counts as busy: the sweep spares it,
    // and a newer request can find this append to end it.
    upload.appending = exchange;
    upload.writer = writer;
    // Settling comes first because finishAppend decides by the offset whether the upload is
    // complete.
    const auto finish = [this, exchange, token, completes, creation, writer](qint64) {
        settle(token, writer);
        finishAppend(exchange, token, completes, creation, writer);
    };
    // The last callback stops further writes without the cancelled mark, so the failure handler
    // below still answers the client.
    vesk::DataStream* stream =
            exchange->streamBody(writer, body, finish, [writer]() { writer->refuse(false); });
    if (!stream)
        return;
    connect(stream, &vesk::DataStream::signalFailed, exchange,
            [this, exchange, token, writer, stream]() {
                // The bytes that did arrive are settled before the headers are added, so the
                // client is told the offset from which it can resume. An upload that has been
                // removed in the meantime gets no such headers.
                settle(token, writer);
                if (writer->cancelled())
                    return;
                const auto it = mUploads.find(token);
                if (it != mUploads.end())
                    addStateHeaders(exchange, it->second);
                const vesk::DataStream::Failure failure = stream->failure();
                // The specific reasons are tested before the general ones, because a write refused
                // by the writer also ends the stream as a failure. If none of them fits, the
                // request is abandoned with the count of bytes written.
                if (exchange->mTooSlow)
                    exchange->tooSlow();
                else if (writer->pastLength())
                    exchange->fail(it != mUploads.end() && it->second.length >= 0 ? 400 : 413,
                                   QStringLiteral("the body goes past the upload's length"));
                else if (writer->outOfSpace())
                    exchange->fail(507, QStringLiteral("not enough free space"));
                else if (writer->failedWrite())
                    exchange->fail(500, QStringLiteral("cannot store the upload"));
                else if (failure == vesk::DataStream::Failure::TooLong)
                    exchange->tooLarge();
                else if (failure == vesk::DataStream::Failure::BadInput)
                    exchange->fail(400, QStringLiteral("bad chunked body"));
                else
                    exchange->abandon(writer->written());
            });
}

// The bytes of an append that ended, however it ended, become part of the upload once they
// are on the disk: only then does the offset move. An append whose checksum is wrong, or
// could not be checked, adds nothing.
void ResumableUploads::settle(const QByteArray& token, PartWriter* writer)
{
    // The finish callback, the failure handler, endAppend and the writer's destructor can each
    // call this for one append. The first call counts, so the offset is never moved twice for the
    // same bytes.
    if (writer->settled())
        return;
    writer->markSettled();
    const auto it = mUploads.find(token);
    // An append that is no longer the upload's current one, or whose upload is gone, must not
    // touch the offset.
    if (it == mUploads.end() || it->second.writer != writer)
        return;
    Upload& upload = it->second;
    upload.appending = nullptr;
    upload.writer = nullptr;
    qint64 kept = writer->written();
    // This drops interrupted appends too: if 60 of 100 bytes arrived, their hash does not match
    // that of the 100, and the client starts again from the old offset.
    if (writer->hasChecksum() && !writer->checksumMatches())
        kept = 0;
    if (kept > 0 && ::fsync(writer->fd()) != 0)
        kept = 0;
    // From offset 1000, a wrong checksum after 300 bytes cuts the file back to 1000. If those 300
    // were whole writes and a later one failed halfway, they are kept and the file is cut to 1300.
    if (kept < writer->written() || writer->failedWrite())
        ::ftruncate(writer->fd(), off_t(upload.offset + kept));
    upload.offset += kept;
}

void ResumableUploads::finishAppend(Exchange* exchange, const QByteArray& token, bool completes,
                                    bool creation, PartWriter* writer)
{
    vesk::HttpRequest* request = exchange->mRequest;
    const auto it = mUploads.find(token);
    // Looked up again because the upload may have been removed while the body was streaming.
    if (it == mUploads.end()) {
        exchange->fail(404, QStringLiteral("the upload was cancelled"));
        return;
    }
    Upload& upload = it->second;
    const bool tus = upload.protocol == Protocol::Tus;
    const QString location = uploadsPrefix + QString::fromLatin1(token);
    if (creation)
        request->addHeader(QStringLiteral("Location"), location);
    if (writer->hasChecksum() && !writer->checksumMatches()) {
        addStateHeaders(exchange, upload);
        exchange->fail(460, QStringLiteral("checksum mismatch"));
        return;
    }
    if (!tus && completes) {
        // The client says that this was the last append, but a declared length of 1000 with 900
        // bytes stored contradicts it. The upload is kept, and the response gives its offset.
        if (upload.length >= 0 && upload.offset != upload.length) {
            addStateHeaders(exchange, upload);
            exchange->fail(400, QStringLiteral("inconsistent length values for upload"));
            return;
        }
        upload.length = upload.offset;
        complete(exchange, token, creation);
        return;
    }
    // Tus completion follows from the offset alone, so the append that brings the last byte
    // triggers the commit without any flag.
    if (tus && upload.offset == upload.length) {
        complete(exchange, token, creation);
        return;
    }
    addStateHeaders(exchange, upload);
    exchange->reply(creation ? 201 : 204, QByteArray(), QStringLiteral("text/plain"));
}

// The whole upload is there: it becomes its file as a PUT's body would, by one rename.
void ResumableUploads::complete(Exchange* exchange, const QByteArray& token, bool creation)
{
    vesk::HttpRequest* request = exchange->mRequest;
    // A copy, not a reference: forget erases the map entry below, while the target, the protocol
    // and the expected version are still needed for the response.
    const Upload upload = mUploads.at(token);
    const bool tus = upload.protocol == Protocol::Tus;
    // A lock may have been taken since the append began. A refusal returns before anything is
    // moved or forgotten, so the upload and its bytes remain.
    if (!lockPermits(exchange, upload.target))
        return;
    // "docs/a.txt" splits at 4 into "docs" and "a.txt". Without a slash the index is -1, which
    // leaves the folder empty and takes the whole target as the name.
    const qsizetype slash = upload.target.lastIndexOf(QLatin1Char('/'));
    const QString folderPath = slash < 0 ? QString() : upload.target.left(slash);
    const QByteArray name = QFile::encodeName(upload.target.mid(slash + 1));
    const Descriptor folder =
            SafeFs::openFolder(mStore.rootDescriptor(), SafeFs::elementsOf(folderPath), true);
    // The descriptor follows the file through the rename, so it serves both to set the permissions
    // beforehand and to read the version of the stored file afterwards.
    Descriptor part(::openat(mArea->get(), partName(token).constData(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    int status = 0;
    QString reason;
    if (!folder.isValid() || !part.isValid()) {
        const bool moved = errno == ELOOP || errno == ENOTDIR;
        status = moved ? 403 : 500;
        reason = moved ? QStringLiteral("the folder is no longer within the share")
                       : QStringLiteral("cannot store the file");
    } else if (upload.expected) {
        // One thread: no other upload commits between this check and the rename.
        const std::optional<FileVersion> now = FileVersion::at(folder.get(), name);
        struct stat replaced;
        // The replaced file must be the version seen at creation. A client that sent If-Match or
        // If-None-Match gets 412 for a change, as its own condition failed; others get 409. The
        // old file's permission bits are put on the part file before the rename, so the
        // replacement never appears with different ones.
        if (!now || now->etag() != *upload.expected) {
            status = upload.conditional ? 412 : 409;
        } else if (::fstatat(folder.get(), name.constData(), &replaced, AT_SYMLINK_NOFOLLOW) != 0
                   || ::fchmod(part.get(), replaced.st_mode & 07777) != 0
                   || ::renameat(mArea->get(), partName(token).constData(), folder.get(),
                                 name.constData())
                           != 0) {
            status = 500;
        }
    } else if (SafeFs::renameNoReplace(mArea->get(), partName(token), folder.get(), name) != 0) {
        // Nothing was there at creation, so a file that has appeared since is kept: the rename
        // fails with EEXIST instead of overwriting it.
        status = errno == EEXIST ? (upload.conditional ? 412 : 409) : 500;
    }
    if (status == 409 || status == 412)
        reason = QStringLiteral("the file changed while this upload was in progress");
    else if (status == 500 && reason.isEmpty())
        reason = QStringLiteral("cannot store the file");
    if (!tus)
        request->addHeader(QStringLiteral("Upload-Complete"), QStringLiteral("?1"));
    // Stored or not, the upload is over: its client cannot mend a file that changed meanwhile.
    const qint64 size = upload.offset;
    // After a successful rename the part name no longer exists, and its removal here has no
    // effect; after a failure this deletes the received bytes.
    forget(token);
    if (status) {
        exchange->fail(status, reason);
        return;
    }
    // Remembered for a late question, within a bound: a client that completes upload after
    // upload does not grow the server without end.
    if (mCompleted.size() >= maxRemembered)
        mCompleted.erase(mCompleted.begin());
    // Holds the final size for later state requests and the time at which the sweep drops the
    // entry, one full lifetime from now.
    mCompleted.insert(token, { size, nowMsecs() + qint64(mOptions->uploadExpirySec) * 1000 });
    qInfo().noquote() << QStringLiteral("fileshare: %1 resumable upload of %2 complete")
                                 .arg(exchange->mTarget, vesk::Logger::escape(upload.target));
    Q_EMIT exchange->signalFilesChanged(QStringLiteral("uploaded"), upload.target);
    if (const std::optional<FileVersion> version = FileVersion::ofDescriptor(part.get()))
        request->addHeader(QStringLiteral("ETag"), QString::fromLatin1(version->etag()));
    if (tus) {
        request->addHeader(QStringLiteral("Upload-Offset"), QString::number(size));
        exchange->reply(creation ? 201 : 204, QByteArray(), QStringLiteral("text/plain"));
    } else {
        // 200 when an existing file was replaced, 201 when a new one was made. Tus above answers
        // by request instead: 201 when the creation itself completed the upload, 204 otherwise.
        exchange->replyJson(upload.expected ? 200 : 201,
                            QJsonObject{ { QStringLiteral("name"), QString::fromUtf8(name) },
                                         { QStringLiteral("size"), size } });
    }
    // The size of the whole file, not just of the part that this last request carried.
    exchange->mBytes = size;
}

// --- Responses ---

void ResumableUploads::sendState(Exchange* exchange, const QByteArray& token, int status)
{
    addStateHeaders(exchange, mUploads.at(token));
    exchange->reply(status, QByteArray(), QStringLiteral("text/plain"));
}

// Describes an unfinished upload, which is why the draft's flag is a fixed "?0". Callers settle a
// running append first, or the offset would be out of date. The length is left out while it is
// unknown.
void ResumableUploads::addStateHeaders(Exchange* exchange, const Upload& upload)
{
    vesk::HttpRequest* request = exchange->mRequest;
    request->addHeader(QStringLiteral("Upload-Offset"), QString::number(upload.offset));
    if (upload.length >= 0)
        request->addHeader(QStringLiteral("Upload-Length"), QString::number(upload.length));
    request->addHeader(QStringLiteral("Cache-Control"), QStringLiteral("no-store"));
    if (upload.protocol == Protocol::Tus) {
        request->addHeader(QStringLiteral("Upload-Expires"), httpDate(upload.expiresMsecs));
        request->addHeader(QStringLiteral("Tus-Resumable"), tusVersion);
    } else {
        request->addHeader(QStringLiteral("Upload-Complete"), QStringLiteral("?0"));
        request->addHeader(QStringLiteral("Upload-Limit"), uploadLimit(&upload));
    }
}

QString ResumableUploads::uploadLimit(const Upload* upload) const
{
    // With 90,500 ms left the age is 90 s. An expired upload that the sweep has not reached yet
    // gives 0 rather than a negative number.
    const qint64 age = upload ? std::max<qint64>(0, (upload->expiresMsecs - nowMsecs()) / 1000)
                              : qint64(mOptions->uploadExpirySec);
    return QStringLiteral("max-size=%1, max-age=%2").arg(mOptions->maxUpload).arg(age);
}

// The one place where a write to @a target is checked against the locks of the share, at the
// creation of its upload, at every append and before the commit.
bool ResumableUploads::lockPermits(Exchange* exchange, const QString& target) const
{
    // As a PUT would: a lock on the file holds back its replacement, a lock on its folder the
    // file's creation.
    QFileInfo info;
    // Asked anew at each check, because the file may appear or vanish while the upload runs, and
    // that changes which lock applies. On refusal the callers simply return, leaving the response
    // to admitChange.
    const bool exists = mStore.find(target, &info) == FileStore::Lookup::Found;
    return exchange->admitChange(target, exists ? DavLocks::Resource : DavLocks::Membership);
}
