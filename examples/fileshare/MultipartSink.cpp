// SPDX-License-Identifier: MIT
#include "MultipartSink.h"

#include "FileStore.h"
#include "SafeFs.h"
#include "UploadFile.h"
#include "UploadLimits.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Spaces a sender may put after a delimiter before its line ends.
constexpr qsizetype maxPaddingBytes = 64;

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

// The value of the parameter @a wanted (lower case) in a header value of the form
// `type *( ";" name "=" ( token / quoted-string ) )`, and the type itself in @a type. A quoted
// value takes a backslash as an escape only before a quote or a backslash: browsers send
// Windows paths with plain backslashes. Nothing when the value does not parse.
std::optional<QByteArray> parameter(const QByteArray& value, const QByteArray& wanted,
                                    QByteArray* type)
{
    qsizetype at = 0;
    const qsizetype size = value.size();
    const auto skipSpace = [&]() {
        while (at < size && isSpace(value.at(at)))
            ++at;
    };
    const auto token = [&]() {
        const qsizetype start = at;
        while (at < size && value.at(at) != ';' && value.at(at) != '=' && !isSpace(value.at(at))
               && value.at(at) != '"')
            ++at;
        return value.mid(start, at - start).toLower();
    };
    skipSpace();
    *type = token();
    if (type->isEmpty())
        return std::nullopt;
    std::optional<QByteArray> found;
    for (;;) {
        skipSpace();
        if (at == size)
            return found ? found : std::optional<QByteArray>(QByteArray());
        if (value.at(at) != ';')
            return std::nullopt;
        ++at;
        skipSpace();
        if (at == size)
            continue;
        const QByteArray name = token();
        skipSpace();
        if (name.isEmpty() || at == size || value.at(at) != '=')
            return std::nullopt;
        ++at;
        skipSpace();
        QByteArray text;
        if (at < size && value.at(at) == '"') {
            ++at;
            bool closed = false;
            while (at < size) {
                const char c = value.at(at++);
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && at < size && (value.at(at) == '"' || value.at(at) == '\\'))
                    text.append(value.at(at++));
                else
                    text.append(c);
            }
            if (!closed)
                return std::nullopt;
        } else {
            const qsizetype end = value.indexOf(';', at);
            const qsizetype stop = end < 0 ? size : end;
            text = value.mid(at, stop - at).trimmed();
            at = stop;
            if (text.isEmpty())
                return std::nullopt;
        }
        if (name == wanted && !found)
            found = text;
    }
}

// The name of a file from the filename parameter of its part. Browsers and curl write a quote,
// CR and LF in it as %22, %0D and %0A, and every other byte as it is, so a "%41" in a name is
// the name's own; a decoded CR or LF is left for the name check to refuse. Some browsers send
// the path a file was picked from: its last element is the name.
QString fileNameOf(const QByteArray& filename)
{
    QByteArray decoded;
    decoded.reserve(filename.size());
    for (qsizetype at = 0; at < filename.size(); ++at) {
        const QByteArray escape =
                filename.at(at) == '%' ? filename.mid(at, 3).toUpper() : QByteArray();
        if (escape == "%22" || escape == "%0D" || escape == "%0A") {
            decoded.append(char(escape.mid(1).toInt(nullptr, 16)));
            at += 2;
        } else {
            decoded.append(filename.at(at));
        }
    }
    const QString name = QString::fromUtf8(decoded);
    return name.mid(
            std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\'))) + 1);
}

} // namespace

MultipartSink::MultipartSink(const FileStore* store, const QString& folder,
                             const QByteArray& boundary, QObject* parent)
    : QIODevice(parent),
      mStore(store),
      mFolder(folder),
      mDelimiter("\r\n--" + boundary),
      // The first delimiter may open the body without a line break before it: reading the
      // body as if one came first makes every delimiter look the same.
      mBuffer("\r\n"),
      mRead(0),
      mState(State::Body),
      mSuperseded(0),
      mFailureStatus(0)
{
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

MultipartSink::~MultipartSink() = default;

QByteArray MultipartSink::boundaryOf(const QString& contentType)
{
    QByteArray type;
    const std::optional<QByteArray> boundary =
            parameter(contentType.toUtf8(), QByteArrayLiteral("boundary"), &type);
    if (type != "multipart/form-data" || !boundary || boundary->isEmpty() || boundary->size() > 70
        || boundary->contains('\r') || boundary->contains('\n'))
        return QByteArray();
    return *boundary;
}

bool MultipartSink::isSequential() const
{
    return true;
}

void MultipartSink::setReservation(std::shared_ptr<SpaceReservation> reservation)
{
    mReservation = std::move(reservation);
}

bool MultipartSink::isComplete() const
{
    return mState == State::Done;
}

bool MultipartSink::hasFailed() const
{
    return mState == State::Failed;
}

int MultipartSink::failureStatus() const
{
    return mFailureStatus;
}

QString MultipartSink::failureReason() const
{
    return mFailureReason;
}

bool MultipartSink::commit()
{
    if (mState == State::Failed)
        return false;
    if (mState != State::Done) {
        fail(400, QStringLiteral("the form ended before its closing boundary"));
        return false;
    }
    // The folders on the way come with the first file stored there.
    for (Pending& pending : mPending) {
        if (!pending.file)
            continue;
        FileVersion version;
        switch (pending.file->commit(pending.expected, &version)) {
        case UploadFile::Commit::Failed:
            fail(500, QStringLiteral("cannot store the file"));
            return false;
        case UploadFile::Commit::Conflict:
            fail(409, QStringLiteral("the file changed while this upload was in progress"));
            return false;
        case UploadFile::Commit::NotShared:
            fail(403, QStringLiteral("the folder is no longer within the share"));
            return false;
        case UploadFile::Commit::Stored:
            break;
        }
        mStored.append(Stored{ pending.name, pending.path, pending.size });
    }
    mPending.clear();
    mPendingIndex.clear();
    mReservation.reset();
    return true;
}

QStringList MultipartSink::pendingPaths() const
{
    QStringList paths;
    for (const Pending& pending : mPending) {
        if (pending.file)
            paths.append(pending.path);
    }
    return paths;
}

QList<MultipartSink::Stored> MultipartSink::stored() const
{
    return mStored;
}

void MultipartSink::discard()
{
    // Each UploadFile removes its temporary file as it goes.
    mPart.reset();
    mPending.clear();
    mPendingIndex.clear();
    mSuperseded = 0;
    mBuffer.clear();
    mRead = 0;
    mReservation.reset();
    mState = State::Failed;
}

void MultipartSink::refuse(int status, const QString& reason)
{
    fail(status, reason);
}

qint64 MultipartSink::readData(char*, qint64)
{
    return -1;
}

qint64 MultipartSink::writeData(const char* data, qint64 length)
{
    if (mState == State::Failed)
        return -1;
    if (mReservation && !mReservation->consume(length)) {
        fail(507, QStringLiteral("not enough free space"));
        return -1;
    }
    if (mState != State::Done) {
        mBuffer.append(data, length);
        while (step()) { }
        // Dropped once per write rather than once per part: a write full of small parts would
        // otherwise move the rest of the buffer for each of them.
        mBuffer.remove(0, mRead);
        mRead = 0;
    }
    if (mState == State::Failed)
        return -1;
    // The stream that feeds this device waits for the signal of a write before the next; the
    // bytes are on their way to disk by now.
    Q_EMIT bytesWritten(length);
    return length;
}

// Takes what it can from the buffer in the current state; true while another step may take
// more.
bool MultipartSink::step()
{
    const qsizetype available = mBuffer.size() - mRead;
    switch (mState) {
    case State::Body: {
        const qsizetype at = mBuffer.indexOf(mDelimiter, mRead);
        if (at < 0) {
            // A delimiter may begin in the last bytes and end in the next write.
            const qsizetype keep = std::min(available, mDelimiter.size() - 1);
            if (!writeBody(mBuffer.constData() + mRead, available - keep))
                return false;
            mRead += available - keep;
            return false;
        }
        if (!writeBody(mBuffer.constData() + mRead, at - mRead))
            return false;
        mRead = at + mDelimiter.size();
        endPart();
        mState = State::AfterDelimiter;
        return true;
    }
    case State::AfterDelimiter: {
        if (available < 2)
            return false;
        if (startsWith("--")) {
            // What follows the closing delimiter is an epilogue, read past unseen.
            mBuffer.clear();
            mRead = 0;
            mState = State::Done;
            return false;
        }
        const char* rest = mBuffer.constData() + mRead;
        qsizetype at = 0;
        while (at < available && isSpace(rest[at]))
            ++at;
        if (at > maxPaddingBytes || (at < available && rest[at] != '\r')
            || (at + 1 < available && rest[at + 1] != '\n')) {
            fail(400, QStringLiteral("bad multipart framing"));
            return false;
        }
        if (at + 1 >= available)
            return false;
        mRead += at + 2;
        mState = State::Headers;
        return true;
    }
    case State::Headers: {
        if (available < 2)
            return false;
        // A part without headers has its empty line at once.
        const qsizetype found = startsWith("\r\n") ? -2 : mBuffer.indexOf("\r\n\r\n", mRead);
        const qsizetype at = found < 0 ? found : found - mRead;
        if (at > maxHeaderBytes || (at == -1 && available > maxHeaderBytes + 2)) {
            fail(400, QStringLiteral("part header too long"));
            return false;
        }
        if (at == -1)
            return false;
        const QByteArray headers = at < 0 ? QByteArray() : mBuffer.mid(mRead, at);
        mRead += at + 4;
        if (!startPart(headers))
            return false;
        mState = State::Body;
        return true;
    }
    case State::Done:
    case State::Failed:
        return false;
    }
    return false;
}

bool MultipartSink::startsWith(const char* text) const
{
    const qsizetype length = qsizetype(std::strlen(text));
    return mBuffer.size() - mRead >= length
            && std::memcmp(mBuffer.constData() + mRead, text, size_t(length)) == 0;
}

bool MultipartSink::startPart(const QByteArray& headers)
{
    std::optional<QByteArray> filename;
    QByteArray type;
    bool disposition = false;
    for (const QByteArray& line : headers.split('\n')) {
        if (headers.isEmpty())
            break;
        // Lines end in CRLF; the last one lost its CRLF to the empty line.
        const QByteArray text = line.endsWith('\r') ? line.chopped(1) : line;
        const qsizetype colon = text.indexOf(':');
        if (colon <= 0 || text.contains('\r') || isSpace(text.at(0))) {
            fail(400, QStringLiteral("bad part header"));
            return false;
        }
        if (text.left(colon).trimmed().toLower() != "content-disposition")
            continue;
        disposition = true;
        filename = parameter(text.mid(colon + 1), QByteArrayLiteral("filename"), &type);
        if (!filename || type != "form-data") {
            fail(400, QStringLiteral("bad part header"));
            return false;
        }
    }
    if (!disposition) {
        fail(400, QStringLiteral("part without Content-Disposition"));
        return false;
    }
    if (filename->isEmpty())
        return true;
    const QString name = fileNameOf(*filename);
    const QString path = mFolder.isEmpty() ? name : mFolder + QLatin1Char('/') + name;
    if (!FileStore::isValidName(name)) {
        fail(400, QStringLiteral("bad file name"));
        return false;
    }
    // The last of several files of one name is the one stored: a part of a name that came
    // before takes over that part's file and leaves its slot empty, so that a body of many
    // parts of a few names costs no new file each.
    std::optional<Pending> earlier;
    if (const auto it = mPendingIndex.constFind(name); it != mPendingIndex.constEnd()) {
        earlier = std::move(mPending[size_t(*it)]);
        mPendingIndex.erase(it);
        ++mSuperseded;
    }
    // The previous file waits for the commit closed: one file is open at a time.
    if (!mPending.empty() && mPending.back().file)
        mPending.back().file->finishWriting();
    if (earlier) {
        if (!earlier->file->restart()) {
            fail(500, QStringLiteral("cannot store the file"));
            return false;
        }
        earlier->size = 0;
        mPart = std::move(earlier);
        return true;
    }
    // The folder is looked up once per body; each part then costs one look at its name.
    if (!mFolderFd) {
        mFolderFd = std::make_unique<Descriptor>(mStore->openFolder(mFolder, false));
        if (!mFolderFd->isValid() && errno != ENOENT) {
            fail(409, QStringLiteral("not a regular file"));
            return false;
        }
    }
    const QByteArray native = SafeFs::elementsOf(name).constFirst();
    const std::optional<struct stat> st = mFolderFd->isValid()
            ? SafeFs::statAt(mFolderFd->get(), native)
            : std::optional<struct stat>();
    if (st && !S_ISREG(st->st_mode)) {
        fail(409, QStringLiteral("not a regular file"));
        return false;
    }
    if (!mPendingIndex.contains(name) && qsizetype(mPending.size()) - mSuperseded >= maxFiles) {
        fail(413, QStringLiteral("more than %1 files in one form").arg(maxFiles));
        return false;
    }
    const std::optional<FileVersion> before =
            st ? FileVersion::at(mFolderFd->get(), native) : std::nullopt;
    Pending part;
    part.file = std::make_unique<UploadFile>(*mStore, path);
    if (!part.file->isOpen()) {
        fail(500, QStringLiteral("cannot create the file"));
        return false;
    }
    part.name = name;
    part.path = path;
    part.expected = before ? std::optional<QByteArray>(before->etag()) : std::nullopt;
    mPart = std::move(part);
    return true;
}

void MultipartSink::endPart()
{
    if (!mPart)
        return;
    mPendingIndex.insert(mPart->name, qsizetype(mPending.size()));
    mPending.push_back(std::move(*mPart));
    mPart.reset();
    // Empty slots are dropped once they are half of all, so that they cost linear time too.
    if (mSuperseded > 64 && mSuperseded * 2 > qsizetype(mPending.size())) {
        std::vector<Pending> kept;
        mPendingIndex.clear();
        for (Pending& pending : mPending) {
            if (!pending.file)
                continue;
            mPendingIndex.insert(pending.name, qsizetype(kept.size()));
            kept.push_back(std::move(pending));
        }
        mPending = std::move(kept);
        mSuperseded = 0;
    }
}

bool MultipartSink::writeBody(const char* data, qsizetype length)
{
    if (!mPart || length == 0)
        return true;
    if (mPart->file->write(data, length) != length) {
        if (mPart->file->isOutOfSpace())
            fail(507, QStringLiteral("not enough free space"));
        else
            fail(500, QStringLiteral("cannot store the file"));
        return false;
    }
    mPart->size += length;
    return true;
}

void MultipartSink::fail(int status, const QString& reason)
{
    discard();
    mFailureStatus = status;
    mFailureReason = reason;
}
