// SPDX-License-Identifier: MIT
#include "MultipartSink.h"

#include "FileStore.h"
#include "UploadFile.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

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
      mState(State::Body),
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
    for (Pending& pending : mPending) {
        // The folders on the way come with the first file stored there.
        if (!QDir().mkpath(QFileInfo(pending.target).path())) {
            fail(500, QStringLiteral("cannot create the folder"));
            return false;
        }
        FileVersion version;
        switch (pending.file->commit(pending.expected, &version)) {
        case UploadFile::Commit::Failed:
            fail(500, QStringLiteral("cannot store the file"));
            return false;
        case UploadFile::Commit::Conflict:
            fail(409, QStringLiteral("the file changed while this upload was in progress"));
            return false;
        case UploadFile::Commit::Stored:
            break;
        }
        mStored.append(Stored{ pending.name, pending.path, pending.size });
    }
    mPending.clear();
    return true;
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
    mBuffer.clear();
    mState = State::Failed;
}

qint64 MultipartSink::readData(char*, qint64)
{
    return -1;
}

qint64 MultipartSink::writeData(const char* data, qint64 length)
{
    if (mState == State::Failed)
        return -1;
    if (mState != State::Done) {
        mBuffer.append(data, length);
        while (step()) { }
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
    switch (mState) {
    case State::Body: {
        const qsizetype at = mBuffer.indexOf(mDelimiter);
        if (at < 0) {
            // A delimiter may begin in the last bytes and end in the next write.
            const qsizetype keep = std::min(mBuffer.size(), mDelimiter.size() - 1);
            if (!writeBody(mBuffer.constData(), mBuffer.size() - keep))
                return false;
            mBuffer.remove(0, mBuffer.size() - keep);
            return false;
        }
        if (!writeBody(mBuffer.constData(), at))
            return false;
        mBuffer.remove(0, at + mDelimiter.size());
        endPart();
        mState = State::AfterDelimiter;
        return true;
    }
    case State::AfterDelimiter: {
        if (mBuffer.size() < 2)
            return false;
        if (mBuffer.startsWith("--")) {
            // What follows the closing delimiter is an epilogue, read past unseen.
            mBuffer.clear();
            mState = State::Done;
            return false;
        }
        qsizetype at = 0;
        while (at < mBuffer.size() && isSpace(mBuffer.at(at)))
            ++at;
        if (at > maxPaddingBytes || (at < mBuffer.size() && mBuffer.at(at) != '\r')
            || (at + 1 < mBuffer.size() && mBuffer.at(at + 1) != '\n')) {
            fail(400, QStringLiteral("bad multipart framing"));
            return false;
        }
        if (at + 1 >= mBuffer.size())
            return false;
        mBuffer.remove(0, at + 2);
        mState = State::Headers;
        return true;
    }
    case State::Headers: {
        if (mBuffer.size() < 2)
            return false;
        // A part without headers has its empty line at once.
        const qsizetype at = mBuffer.startsWith("\r\n") ? -2 : mBuffer.indexOf("\r\n\r\n");
        if (at > maxHeaderBytes || (at == -1 && mBuffer.size() > maxHeaderBytes + 2)) {
            fail(400, QStringLiteral("part header too long"));
            return false;
        }
        if (at == -1)
            return false;
        const QByteArray headers = at < 0 ? QByteArray() : mBuffer.left(at);
        mBuffer.remove(0, at + 4);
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
    QFileInfo info;
    const FileStore::Lookup found =
            FileStore::isValidName(name) ? mStore->find(path, &info) : FileStore::Lookup::BadName;
    if (found == FileStore::Lookup::BadName) {
        fail(400, QStringLiteral("bad file name"));
        return false;
    }
    if (found != FileStore::Lookup::Found && found != FileStore::Lookup::Missing) {
        fail(409, QStringLiteral("not a regular file"));
        return false;
    }
    if (qsizetype(mPending.size()) >= maxFiles) {
        fail(413, QStringLiteral("more than %1 files in one form").arg(maxFiles));
        return false;
    }
    const std::optional<FileVersion> before = FileVersion::of(info.filePath());
    Pending part;
    part.file = std::make_unique<UploadFile>(mStore->root(), info.filePath());
    if (!part.file->isOpen()) {
        fail(500, QStringLiteral("cannot create the file"));
        return false;
    }
    part.name = name;
    part.path = path;
    part.target = info.filePath();
    part.expected = before ? std::optional<QByteArray>(before->etag()) : std::nullopt;
    mPart = std::move(part);
    return true;
}

void MultipartSink::endPart()
{
    if (!mPart)
        return;
    // The last of several files of one name is the one stored.
    const QString target = mPart->target;
    mPending.erase(std::remove_if(mPending.begin(), mPending.end(),
                                  [&target](const Pending& p) { return p.target == target; }),
                   mPending.end());
    mPending.push_back(std::move(*mPart));
    mPart.reset();
}

bool MultipartSink::writeBody(const char* data, qsizetype length)
{
    if (!mPart || length == 0)
        return true;
    if (mPart->file->write(data, length) != length) {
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
