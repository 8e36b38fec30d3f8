// SPDX-License-Identifier: MIT
#include "Exchange.h"

#include "Access.h"
#include "FileShareServer.h"
#include "FileStore.h"
#include "QrCode.h"
#include "ZipStream.h"

#include <vesk/DataStream.h>
#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QSaveFile>
#include <QSslKey>
#include <QStorageInfo>
#include <QUrl>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>

namespace {

// Bytes per step of a file stream: large enough for disk and loopback speed, small enough that
// a slow client holds little memory.
constexpr qint64 streamChunk = 256 * 1024;

constexpr QLatin1String filesPrefix("/files/");

// A download named @a name: an ASCII stand-in for old clients, the UTF-8 name for the others.
QString attachment(const QString& name)
{
    QString fallback = name;
    for (QChar& c : fallback) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == QLatin1Char('"')
            || c == QLatin1Char('\\'))
            c = QLatin1Char('_');
    }
    const QByteArray encoded = QUrl::toPercentEncoding(name, "!#$&+^`|");
    return QStringLiteral("attachment; filename=\"%1\"; filename*=UTF-8''%2")
            .arg(fallback, QString::fromLatin1(encoded));
}

} // namespace

Exchange::Exchange(vesk::HttpRequest* request, const FileStore* store,
                   const FileShareOptions* options, const Access* access)
    : QObject(request),
      mRequest(request),
      mStore(store),
      mOptions(options),
      mAccess(access),
      mMethod(request->methodString()),
      // A request target in a log line must not start a new line or talk to the terminal.
      mTarget(vesk::Logger::escape(request->url().path())),
      mStatus(0),
      mBytes(0),
      mMsecs(0),
      mEnded(false)
{ }

// The request is being destroyed (this is its child): the exchange is over one way or another,
// and end() or abandon() took its time while the request was still whole.
Exchange::~Exchange()
{
    const QString status = mStatus ? QString::number(mStatus) : QStringLiteral("-");
    qInfo().noquote() << QStringLiteral("fileshare: %1 %2 %3 %4 bytes %5 ms%6")
                                 .arg(mMethod, mTarget, status, QString::number(mBytes),
                                      QString::number(mMsecs),
                                      mEnded ? QString() : QStringLiteral(" (aborted)"));
}

void Exchange::start()
{
    const QString path = mRequest->url().path();
    const http_method method = mRequest->method();
    const bool reads = method == HTTP_GET || method == HTTP_HEAD;
    // These come before anything is looked at, and an upload reaches them with its head: a
    // refused body is never read, and a 421, 401 or 403 tells nothing about what is there.
    if (!mAccess->allowsHost(*mRequest)) {
        fail(421, QStringLiteral("not a host of this share"));
    } else if (!mAccess->allows(*mRequest)) {
        Access::askForLogin(mRequest);
        fail(401, QStringLiteral("login required"));
    } else if (mOptions->readOnly && !reads) {
        fail(403, QStringLiteral("the share is read-only"));
    } else if (path == QLatin1String("/")) {
        reads ? servePage() : rejectMethod(QStringLiteral("GET, HEAD"));
    } else if (path == QLatin1String("/api/files")) {
        reads ? serveListing() : rejectMethod(QStringLiteral("GET, HEAD"));
    } else if (path == QLatin1String("/api/qr.svg")) {
        reads ? serveQrCode() : rejectMethod(QStringLiteral("GET, HEAD"));
    } else if (path.startsWith(filesPrefix) && path.endsWith(QLatin1Char('/'))
               && mRequest->query().hasQueryItem(QStringLiteral("zip"))) {
        reads ? serveArchive(path.mid(filesPrefix.size()))
              : rejectMethod(QStringLiteral("GET, HEAD"));
    } else if (path.startsWith(filesPrefix)) {
        if (reads || method == HTTP_PUT || method == HTTP_DELETE || method == HTTP_MKCOL
            || method == HTTP_MOVE)
            serveFile(path.mid(filesPrefix.size()));
        else
            rejectMethod(QStringLiteral("GET, HEAD, PUT, DELETE, MKCOL, MOVE"));
    } else {
        fail(404, QStringLiteral("not found"));
    }
}

void Exchange::servePage()
{
    QFile page(QStringLiteral(":/page.html"));
    if (!page.open(QIODevice::ReadOnly)) {
        fail(500, QStringLiteral("page missing"));
        return;
    }
    mRequest->addHeader(QStringLiteral("Cache-Control"), QStringLiteral("no-cache"));
    reply(200, page.readAll(), QStringLiteral("text/html; charset=utf-8"));
}

void Exchange::serveListing()
{
    // The query is decoded by the request, once; slashes at either end name the same folder.
    QString folder = mRequest->query().queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
    while (folder.startsWith(QLatin1Char('/')))
        folder.remove(0, 1);
    while (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    QFileInfo info;
    const FileStore::Lookup found = mStore->find(folder, &info);
    if (found == FileStore::Lookup::BadName) {
        fail(400, QStringLiteral("bad folder name"));
        return;
    }
    if (found != FileStore::Lookup::Folder) {
        fail(404, QStringLiteral("no such folder"));
        return;
    }
    mRequest->addHeader(QStringLiteral("Cache-Control"), QStringLiteral("no-store"));
    replyJson(200,
              QJsonObject{
                      { QStringLiteral("directory"), QFileInfo(mStore->root()).fileName() },
                      { QStringLiteral("path"), folder },
                      { QStringLiteral("maxUpload"), mOptions->maxUpload },
                      { QStringLiteral("readOnly"), mOptions->readOnly },
                      { QStringLiteral("files"), mStore->list(info) },
              });
}

// The address this request came by, for a phone to scan. Its host is one of the share's own by
// now; the port after it is not checked there.
void Exchange::serveQrCode()
{
    const QString scheme = mOptions->tls.privateKey().isNull() ? QStringLiteral("http://")
                                                               : QStringLiteral("https://");
    const QString host = mRequest->requestHeader(QStringLiteral("Host")).trimmed();
    const QUrl url(scheme + host + QLatin1Char('/'), QUrl::StrictMode);
    if (host.isEmpty() || !url.isValid() || url.path() != QLatin1String("/") || url.hasQuery()) {
        fail(400, QStringLiteral("bad Host"));
        return;
    }
    const QByteArray svg = qrCodeSvg(url.toString(QUrl::FullyEncoded).toUtf8());
    if (svg.isEmpty()) {
        fail(500, QStringLiteral("cannot make the code"));
        return;
    }
    mRequest->addHeader(QStringLiteral("Cache-Control"), QStringLiteral("no-cache"));
    reply(200, svg, QStringLiteral("image/svg+xml"));
}

void Exchange::serveFile(const QString& encodedPath)
{
    // The target keeps its percent escapes: decode exactly once, then judge the result, so
    // that "%2e%2e" or "%2F" get no further than a literal ".." or "/" would.
    QString path = QUrl::fromPercentEncoding(encodedPath.toUtf8());
    // A trailing slash names a folder, never a file.
    const bool folderSyntax = path.endsWith(QLatin1Char('/'));
    if (folderSyntax)
        path.chop(1);
    QFileInfo info;
    const FileStore::Lookup found = mStore->find(path, &info);
    const http_method method = mRequest->method();
    if (found == FileStore::Lookup::BadName) {
        fail(400, QStringLiteral("bad file name"));
    } else if (method == HTTP_MKCOL) {
        makeFolder(info, found);
    } else if (found == FileStore::Lookup::Found && folderSyntax) {
        fail(method == HTTP_PUT ? 409 : 404, QStringLiteral("not a folder"));
    } else if (method == HTTP_MOVE) {
        move(info, found);
    } else if (method == HTTP_PUT) {
        if (folderSyntax)
            fail(400, QStringLiteral("a file needs a name; MKCOL creates folders"));
        else if (found == FileStore::Lookup::NotShared || found == FileStore::Lookup::Folder)
            fail(409, QStringLiteral("not a regular file"));
        // Uploads of whole folders come file by file: the folders on the way come first.
        else if (!QDir().mkpath(info.path()))
            fail(500, QStringLiteral("cannot create the folder"));
        else
            receiveFile(info, found == FileStore::Lookup::Found);
    } else if (found == FileStore::Lookup::Folder) {
        if (method == HTTP_DELETE)
            removeFolder(info);
        else
            fail(404, QStringLiteral("a folder: /api/files?path= lists it"));
    } else if (found != FileStore::Lookup::Found) {
        fail(404, QStringLiteral("no such file"));
    } else if (method == HTTP_DELETE) {
        removeFile(info);
    } else {
        sendFile(info);
    }
}

void Exchange::sendFile(const QFileInfo& info)
{
    // Owned by this exchange, so it stays open exactly as long as the stream needs it.
    auto* file = new QFile(info.filePath(), this);
    if (!file->open(QIODevice::ReadOnly)) {
        fail(403, QStringLiteral("cannot read the file"));
        return;
    }
    const QString type =
            QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension).name();
    const qint64 size = file->size();
    // Shared files come from anyone: never let one run as part of this page's origin.
    mRequest->addHeader(QStringLiteral("Content-Security-Policy"), QStringLiteral("sandbox"));
    mRequest->addHeader(QStringLiteral("X-Content-Type-Options"), QStringLiteral("nosniff"));
    if (size == 0) {
        reply(200, QByteArray(), type);
        return;
    }
    if (isHead()) {
        mRequest->writeHead(200, type, size);
        end(200, 0);
        return;
    }
    mStatus = 200;
    vesk::DataStream* stream =
            mRequest->createDataStreamToClient(200, type, file, size, streamChunk);
    connect(stream, &vesk::DataStream::signalDone, this, [this, size]() { end(200, size); });
    // The head is out, so a failed stream can only cut the connection short.
    connect(stream, &vesk::DataStream::signalFailed, this,
            [this, stream]() { abandon(stream->bytesDelivered()); });
}

void Exchange::receiveFile(const QFileInfo& info, bool replaces)
{
    // The parser lets a Transfer-Encoding through only when it ends in chunked. A chunked body
    // (curl -T - from a pipe) tells its size only by ending: it streams until then, and the
    // stream itself stops at the limit. A Content-Length over it is refused at once.
    const bool chunked = mRequest->hasRequestHeader(QStringLiteral("Transfer-Encoding"));
    const qint64 length = chunked ? -1 : mRequest->contentLength();
    if (length > mOptions->maxUpload) {
        tooLarge();
        return;
    }
    // Refused from its head like a body over the limit, rather than failing once the disk is
    // full. A chunked body tells no size, and a full disk fails its write.
    const qint64 available = QStorageInfo(mStore->root()).bytesAvailable();
    if (length > 0 && available >= 0 && length > available) {
        fail(507, QStringLiteral("not enough free space for %1 bytes").arg(length));
        return;
    }
    // QSaveFile writes beside the target and renames only on commit(); destroyed uncommitted
    // (the client went away, the body was too large, the disk filled up) it removes what it
    // wrote.
    auto* file = new QSaveFile(info.filePath(), this);
    if (!file->open(QIODevice::WriteOnly)) {
        fail(500, QStringLiteral("cannot create the file"));
        return;
    }
    const QString name = info.fileName();
    const QString path = mStore->relativePath(info);
    const auto finish = [this, file, name, path, replaces](qint64 size) {
        // The stream checks its limit as it reads from the socket, and a small body that came
        // whole with the head never reaches that check.
        if (size > mOptions->maxUpload) {
            tooLarge();
            return;
        }
        if (!file->commit()) {
            fail(500, QStringLiteral("cannot store the file"));
            return;
        }
        Q_EMIT signalFilesChanged(QStringLiteral("uploaded"), path);
        replyJson(
                replaces ? 200 : 201,
                QJsonObject{ { QStringLiteral("name"), name }, { QStringLiteral("size"), size } });
        // The log counts the bytes that came in, not the short answer.
        mBytes = size;
    };
    if (length == 0) {
        finish(0);
        return;
    }
    vesk::DataStream* stream =
            mRequest->createDataStreamFromClient(file, length, streamChunk, mOptions->maxUpload);
    connect(stream, &vesk::DataStream::signalDone, this,
            [finish, stream]() { finish(stream->bytesDelivered()); });
    // A file that refused a write or a body past the limit leaves a client still sending, who
    // hears why; a client that went away is past answering. The uncommitted file goes with
    // this exchange either way.
    connect(stream, &vesk::DataStream::signalFailed, this, [this, file, stream]() {
        if (stream->failure() == vesk::DataStream::Failure::TargetRefused
            || file->error() != QFileDevice::NoError)
            fail(500, QStringLiteral("cannot store the file"));
        else if (stream->failure() == vesk::DataStream::Failure::TooLong)
            tooLarge();
        else
            abandon(stream->bytesDelivered());
    });
}

void Exchange::removeFile(const QFileInfo& info)
{
    if (!QFile::remove(info.filePath())) {
        fail(403, QStringLiteral("cannot delete the file"));
        return;
    }
    Q_EMIT signalFilesChanged(QStringLiteral("deleted"), mStore->relativePath(info));
    replyJson(200, QJsonObject{ { QStringLiteral("deleted"), info.fileName() } });
}

// A folder as one zip, made while it goes out: its entries are stored, so the length is known
// from the names and sizes alone, and HEAD gets the same Content-Length as GET.
void Exchange::serveArchive(const QString& encodedFolder)
{
    // "a/b/" names the folder a/b; the share itself is "".
    QString folder = QUrl::fromPercentEncoding(encodedFolder.toUtf8());
    if (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    QFileInfo info;
    const FileStore::Lookup found = mStore->find(folder, &info);
    if (found == FileStore::Lookup::BadName) {
        fail(400, QStringLiteral("bad folder name"));
        return;
    }
    if (found != FileStore::Lookup::Folder) {
        fail(404, QStringLiteral("no such folder"));
        return;
    }
    auto* zip = new ZipStream(info.filePath(), this);
    if (!zip->open(QIODevice::ReadOnly)) {
        fail(403, QStringLiteral("cannot read the folder"));
        return;
    }
    const QString type = QStringLiteral("application/zip");
    const qint64 size = zip->archiveSize();
    const QString name = info.fileName().isEmpty() ? QStringLiteral("files") : info.fileName();
    mRequest->addHeader(QStringLiteral("Content-Disposition"),
                        attachment(name + QStringLiteral(".zip")));
    if (isHead()) {
        mRequest->writeHead(200, type, size);
        end(200, 0);
        return;
    }
    mStatus = 200;
    vesk::DataStream* stream =
            mRequest->createDataStreamToClient(200, type, zip, size, streamChunk);
    connect(stream, &vesk::DataStream::signalDone, this, [this, size]() { end(200, size); });
    // A file that changed under the archive fails the stream, which cuts the connection: the
    // client is left with a short body rather than an archive that lies.
    connect(stream, &vesk::DataStream::signalFailed, this, [this, stream, zip]() {
        if (zip->hasFailed()) {
            qWarning().noquote() << QStringLiteral("fileshare: %1 cut short: %2")
                                            .arg(mTarget, vesk::Logger::escape(zip->errorString()));
        }
        abandon(stream->bytesDelivered());
    });
}

void Exchange::makeFolder(const QFileInfo& info, FileStore::Lookup found)
{
    if (found != FileStore::Lookup::Missing) {
        fail(409,
             found == FileStore::Lookup::NotShared ? QStringLiteral("something else is in the way")
                                                   : QStringLiteral("already exists"));
        return;
    }
    if (!QDir().mkpath(info.filePath())) {
        fail(500, QStringLiteral("cannot create the folder"));
        return;
    }
    const QString path = mStore->relativePath(info);
    Q_EMIT signalFilesChanged(QStringLiteral("created"), path);
    replyJson(201, QJsonObject{ { QStringLiteral("created"), path } });
}

// Emptiness counts hidden entries too: they are not listed, so removing them takes the same
// explicit request as removing what the page shows.
void Exchange::removeFolder(const QFileInfo& info)
{
    const QString path = mStore->relativePath(info);
    if (path.isEmpty()) {
        fail(403, QStringLiteral("the share itself stays"));
        return;
    }
    QDir dir(info.filePath());
    const bool recursive =
            mRequest->query().queryItemValue(QStringLiteral("recursive")) == QLatin1String("1");
    if (!recursive
        && !dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        fail(409, QStringLiteral("folder not empty; ?recursive=1 deletes it with its contents"));
        return;
    }
    // removeRecursively() removes links inside as links, never what they point to.
    if (!(recursive ? dir.removeRecursively() : QDir().rmdir(info.filePath()))) {
        fail(403, QStringLiteral("cannot delete the folder"));
        return;
    }
    Q_EMIT signalFilesChanged(QStringLiteral("deleted"), path);
    replyJson(200, QJsonObject{ { QStringLiteral("deleted"), info.fileName() } });
}

void Exchange::move(const QFileInfo& from, FileStore::Lookup found)
{
    const QString fromPath = mStore->relativePath(from);
    if (found != FileStore::Lookup::Found && found != FileStore::Lookup::Folder) {
        fail(404, QStringLiteral("no such file"));
        return;
    }
    if (fromPath.isEmpty()) {
        fail(403, QStringLiteral("the share itself stays"));
        return;
    }
    // The destination is a path on this share, or an absolute URL of it (as WebDAV clients
    // send it), percent-encoded like a request target.
    QString destination = mRequest->requestHeader(QStringLiteral("Destination"));
    const qsizetype scheme = destination.indexOf(QLatin1String("://"));
    if (scheme > 0) {
        const qsizetype pathStart = destination.indexOf(QLatin1Char('/'), scheme + 3);
        const QString authority = destination.mid(scheme + 3, pathStart - scheme - 3);
        if (pathStart < 0
            || authority.compare(mRequest->requestHeader(QStringLiteral("Host")),
                                 Qt::CaseInsensitive)
                    != 0) {
            fail(400, QStringLiteral("destination on another host"));
            return;
        }
        destination = destination.mid(pathStart);
    }
    if (!destination.startsWith(filesPrefix) || destination.contains(QLatin1Char('?'))
        || destination.contains(QLatin1Char('#'))) {
        fail(400, QStringLiteral("destination must be a path under /files/"));
        return;
    }
    QString toPath = QUrl::fromPercentEncoding(destination.mid(filesPrefix.size()).toUtf8());
    if (toPath.endsWith(QLatin1Char('/')))
        toPath.chop(1);
    QFileInfo to;
    const FileStore::Lookup target = mStore->find(toPath, &to);
    if (target == FileStore::Lookup::BadName || toPath.isEmpty()) {
        fail(400, QStringLiteral("bad destination name"));
        return;
    }
    if (target == FileStore::Lookup::NotShared) {
        fail(403, QStringLiteral("destination not within the share"));
        return;
    }
    if (toPath.startsWith(fromPath + QLatin1Char('/'))) {
        fail(409, QStringLiteral("a folder cannot move into itself"));
        return;
    }
    const bool replaces = target != FileStore::Lookup::Missing;
    const bool overwrite =
            mRequest->query().queryItemValue(QStringLiteral("overwrite")) == QLatin1String("1");
    if (replaces && !overwrite) {
        fail(409, QStringLiteral("destination exists; ?overwrite=1 replaces it"));
        return;
    }
    if (!QDir().mkpath(to.path())) {
        fail(500, QStringLiteral("cannot create the folder"));
        return;
    }
    // Without overwrite the kernel refuses an existing target itself, so that one created
    // since the lookup survives too; a folder only ever replaces an empty one.
    if (::renameat2(AT_FDCWD, QFile::encodeName(from.filePath()).constData(), AT_FDCWD,
                    QFile::encodeName(to.filePath()).constData(), overwrite ? 0 : RENAME_NOREPLACE)
        != 0) {
        const int error = errno;
        const bool conflict = error == EEXIST || error == ENOTEMPTY || error == EISDIR
                || error == ENOTDIR || error == EINVAL;
        fail(conflict ? 409 : 500,
             QStringLiteral("cannot move: %1").arg(QString::fromLocal8Bit(strerror(error))));
        return;
    }
    Q_EMIT signalFilesChanged(QStringLiteral("moved"), fromPath, toPath);
    replyJson(
            replaces ? 200 : 201,
            QJsonObject{ { QStringLiteral("from"), fromPath }, { QStringLiteral("to"), toPath } });
}

// --- Responses ---

// HEAD gets the head GET would get, its Content-Length included, and no body.
void Exchange::reply(int status, const QByteArray& body, const QString& contentType)
{
    if (isHead()) {
        mRequest->writeHead(status, contentType, body.size());
        end(status, 0);
        return;
    }
    mRequest->write(status, body, contentType);
    end(status, body.size());
}

void Exchange::replyJson(int status, const QJsonObject& json)
{
    // As bytes, so that HEAD and the log see the length.
    reply(status, QJsonDocument(json).toJson(QJsonDocument::Indented),
          QStringLiteral("application/json"));
}

void Exchange::fail(int status, const QString& message)
{
    replyJson(status, QJsonObject{ { QStringLiteral("error"), message } });
}

void Exchange::tooLarge()
{
    fail(413, QStringLiteral("file larger than %1 bytes").arg(mOptions->maxUpload));
}

void Exchange::rejectMethod(const QString& allowed)
{
    mRequest->addHeader(QStringLiteral("Allow"), allowed);
    fail(405, QStringLiteral("method not allowed"));
}

// On a kept connection the library has handed the connection to its next request as soon as
// this response was complete, so deleting the request ends only it and this exchange. Otherwise
// (the client asked to close, or left a body unread) deleting it flushes the response and
// closes the connection.
void Exchange::end(int status, qint64 bytes)
{
    mStatus = status;
    mBytes = bytes;
    mMsecs = mRequest->msecsSinceAccepted();
    mEnded = true;
    mRequest->deleteLater();
}

// The exchange stops short of its response: the client went away, or the request is being
// destroyed (its streams fail from its destructor, where a deleteLater() is simply dropped).
void Exchange::abandon(qint64 bytes)
{
    mBytes = bytes;
    mMsecs = mRequest->msecsSinceAccepted();
    mRequest->deleteLater();
}

bool Exchange::isHead() const
{
    return mRequest->method() == HTTP_HEAD;
}
