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

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QSaveFile>
#include <QSslKey>
#include <QStorageInfo>
#include <QUrl>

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
        if (reads || method == HTTP_PUT || method == HTTP_DELETE)
            serveFile(path.mid(filesPrefix.size()));
        else
            rejectMethod(QStringLiteral("GET, HEAD, PUT, DELETE"));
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
    mRequest->addHeader(QStringLiteral("Cache-Control"), QStringLiteral("no-store"));
    replyJson(200,
              QJsonObject{
                      { QStringLiteral("directory"), QFileInfo(mStore->root()).fileName() },
                      { QStringLiteral("maxUpload"), mOptions->maxUpload },
                      { QStringLiteral("readOnly"), mOptions->readOnly },
                      { QStringLiteral("files"), mStore->list() },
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

void Exchange::serveFile(const QString& encodedName)
{
    // The target keeps its percent escapes: decode exactly once, then judge the result, so
    // that "%2e%2e" or "%2F" get no further than a literal ".." or "/" would.
    const QString name = QUrl::fromPercentEncoding(encodedName.toUtf8());
    QFileInfo info;
    const FileStore::Lookup found = mStore->find(name, &info);
    if (found == FileStore::Lookup::BadName) {
        fail(400, QStringLiteral("bad file name"));
        return;
    }
    if (mRequest->method() == HTTP_PUT) {
        if (found == FileStore::Lookup::NotShared)
            fail(409, QStringLiteral("not a regular file"));
        else
            receiveFile(info, found == FileStore::Lookup::Found);
        return;
    }
    if (found != FileStore::Lookup::Found)
        fail(404, QStringLiteral("no such file"));
    else if (mRequest->method() == HTTP_DELETE)
        removeFile(info);
    else
        sendFile(info);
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
    const auto finish = [this, file, name, replaces](qint64 size) {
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
        Q_EMIT signalFilesChanged(QStringLiteral("uploaded"), name);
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
    Q_EMIT signalFilesChanged(QStringLiteral("deleted"), info.fileName());
    replyJson(200, QJsonObject{ { QStringLiteral("deleted"), info.fileName() } });
}

// A folder as one zip, made while it goes out: its entries are stored, so the length is known
// from the names and sizes alone, and HEAD gets the same Content-Length as GET.
void Exchange::serveArchive(const QString& encodedFolder)
{
    const QString folder = QUrl::fromPercentEncoding(encodedFolder.toUtf8());
    QFileInfo info;
    const FileStore::Lookup found = mStore->findFolder(folder, &info);
    if (found == FileStore::Lookup::BadName) {
        fail(400, QStringLiteral("bad folder name"));
        return;
    }
    if (found != FileStore::Lookup::Found) {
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
