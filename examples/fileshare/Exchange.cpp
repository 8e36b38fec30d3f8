// SPDX-License-Identifier: MIT
#include "Exchange.h"

#include "Access.h"
#include "ArchiveCache.h"
#include "Dav.h"
#include "FileShareServer.h"
#include "FileStore.h"
#include "FolderRemoval.h"
#include "MultipartSink.h"
#include "QrCode.h"
#include "SafeFs.h"
#include "UploadFile.h"
#include "UploadLimits.h"
#include "ZipStream.h"

#include <vesk/DataStream.h>
#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocale>
#include <QMimeDatabase>
#include <QPointer>
#include <QRegularExpression>
#include <QSslKey>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

// Bytes per step of a file stream: large enough for disk and loopback speed, small enough that
// a slow client holds little memory.
constexpr qint64 streamChunk = 256 * 1024;

constexpr QLatin1String filesPrefix("/files/");

// No script and nothing from elsewhere. A video's player needs its media, a picture's page its
// inline styles; the PDF viewer asks for nothing of the document.
constexpr QLatin1String
        passivePolicy("default-src 'none'; media-src 'self'; style-src 'unsafe-inline'");

// Whether a browser shows @a mime as text: it is text/plain or a text format derived from it,
// but not one that a browser renders as markup.
bool isPlainText(const QMimeType& mime)
{
    return mime.name().startsWith(QLatin1String("text/"))
            && mime.inherits(QStringLiteral("text/plain"))
            && mime.name() != QLatin1String("text/html")
            && !mime.inherits(QStringLiteral("application/xml"));
}

// Whether a browser may open @a mime in a tab: pictures, sound, video, PDF and text, which it
// shows without running anything from the file. Everything else is a download.
bool opensInBrowser(const QMimeType& mime)
{
    const QString name = mime.name();
    if (name.startsWith(QLatin1String("video/")) || name.startsWith(QLatin1String("audio/")))
        return true;
    const QLatin1String passive[] = {
        QLatin1String("image/png"),
        QLatin1String("image/jpeg"),
        QLatin1String("image/gif"),
        QLatin1String("image/webp"),
        QLatin1String("image/avif"),
        QLatin1String("image/bmp"),
        QLatin1String("image/vnd.microsoft.icon"),
        QLatin1String("application/pdf"),
    };
    for (const QLatin1String& type : passive) {
        if (name == type)
            return true;
    }
    return isPlainText(mime);
}

// --- The page: the listing of a folder as HTML, so that it works without its script ---

// The URL of the folder @a path ("" for the share) under /files/, each element
// percent-encoded, with the trailing slash that makes it a folder.
QString folderPath(const QString& path)
{
    QString url = filesPrefix;
    if (path.isEmpty())
        return url;
    for (const QString& element : path.split(QLatin1Char('/')))
        url += QString::fromLatin1(QUrl::toPercentEncoding(element)) + QLatin1Char('/');
    return url;
}

// The page of a folder: the share itself has the shortest address.
QString folderPage(const QString& path)
{
    return path.isEmpty() ? QStringLiteral("/") : folderPath(path);
}

QString formatSize(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QLatin1String(" B");
    static const char* const units[] = { "KiB", "MiB", "GiB", "TiB" };
    double value = double(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QString::number(value, 'f', value < 10 ? 1 : 0) + QLatin1Char(' ')
            + QLatin1String(units[unit]);
}

// Bidi controls can make "invoice<RLO>txt.exe" read as "invoiceexe.txt"; separators and other
// controls break or hide text. The same set as the page's script.
bool isHiddenCharacter(char16_t u)
{
    return u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x061c || u == 0x200e || u == 0x200f
            || u == 0x2028 || u == 0x2029 || (u >= 0x202a && u <= 0x202e)
            || (u >= 0x2066 && u <= 0x2069);
}

// A Content-Disposition of @a kind ("attachment" or "inline") naming @a name twice: as UTF-8 in
// filename, which curl -OJ and most other clients take as it is (curl stops at the first quote
// and keeps what follows the last backslash, so neither may be there), and percent-encoded in
// filename*, which browsers and wget prefer. Hidden characters would make a saved name read
// otherwise than it is, so the plain form has them as "_" too.
QString disposition(QLatin1String kind, const QString& name)
{
    QString plain = name;
    for (QChar& c : plain) {
        if (isHiddenCharacter(c.unicode()) || c == QLatin1Char('"') || c == QLatin1Char('\\'))
            c = QLatin1Char('_');
    }
    const QByteArray encoded = QUrl::toPercentEncoding(name, "!#$&+^`|");
    return QStringLiteral("%1; filename=\"%2\"; filename*=UTF-8''%3")
            .arg(kind, plain, QString::fromLatin1(encoded));
}

QString attachment(const QString& name)
{
    return disposition(QLatin1String("attachment"), name);
}

// @a name as HTML text: escaped, isolated from the text around it, hidden characters shown as
// their code point.
QString shownName(const QString& name)
{
    QString html = QStringLiteral("<bdi class=\"shown-name\">");
    qsizetype from = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t u = name.at(i).unicode();
        if (!isHiddenCharacter(u))
            continue;
        html += name.mid(from, i - from).toHtmlEscaped()
                + QStringLiteral("<span class=\"ctl\">\\u%1</span>")
                          .arg(QString::number(u, 16).toUpper().rightJustified(4,
                                                                               QLatin1Char('0')));
        from = i + 1;
    }
    return html + name.mid(from).toHtmlEscaped() + QLatin1String("</bdi>");
}

QString crumbsHtml(const QString& directory, const QString& folder)
{
    const QStringList parts = folder.isEmpty() ? QStringList() : folder.split(QLatin1Char('/'));
    const auto link = [&parts](qsizetype depth, const QString& text) {
        const QString current =
                depth == parts.size() ? QStringLiteral(" aria-current=\"page\"") : QString();
        return QStringLiteral("<a href=\"%1\"%2>%3</a>")
                .arg(folderPage(parts.mid(0, depth).join(QLatin1Char('/'))).toHtmlEscaped(),
                     current, text);
    };
    QString html =
            link(0, directory.isEmpty() ? QStringLiteral("share") : directory.toHtmlEscaped());
    for (qsizetype i = 0; i < parts.size(); ++i)
        html += QStringLiteral("<span class=\"sep\">/</span>")
                + link(i + 1, shownName(parts.at(i)));
    return html;
}

// The rows the page's script makes from the same listing, with their links.
QString rowsHtml(const QString& folder, const QJsonArray& files)
{
    QString html;
    for (const QJsonValue& value : files) {
        const QJsonObject entry = value.toObject();
        const QString name = entry.value(QStringLiteral("name")).toString();
        const bool isFolder =
                entry.value(QStringLiteral("type")).toString() == QLatin1String("folder");
        const QString path = folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
        const qint64 modified = qint64(entry.value(QStringLiteral("modified")).toDouble());
        const QString date = QDateTime::fromMSecsSinceEpoch(modified, Qt::UTC)
                                     .toString(QStringLiteral("yyyy-MM-dd hh:mm 'UTC'"));
        const QString escaped = name.toHtmlEscaped();
        QString link, size, download;
        if (isFolder) {
            link = QStringLiteral("<a class=\"folder\" href=\"%1\">").arg(folderPath(path));
            size = QStringLiteral("<td class=\"size\">folder</td>");
        } else {
            const QString url = folderPath(path);
            const qint64 bytes = qint64(entry.value(QStringLiteral("size")).toDouble());
            // The name opens the file (pictures, media, PDF and text show in a tab; the rest
            // downloads); the button beside it always downloads.
            link = QStringLiteral("<a href=\"%1\" target=\"_blank\" rel=\"noopener\">")
                           .arg(url.chopped(1));
            size = QStringLiteral("<td class=\"size\" title=\"%1 bytes\">%2</td>")
                           .arg(QString::number(bytes), formatSize(bytes));
            download = QStringLiteral("<a class=\"button download\" href=\"%1\" download=\"%2\">"
                                      "Download</a>")
                               .arg(url.chopped(1), escaped);
        }
        if (entry.value(QStringLiteral("locked")).toBool())
            download += QStringLiteral(" <span class=\"locked\">locked</span>");
        html += QStringLiteral(
                        "<tr data-name=\"%1\" data-type=\"%2\"><td class=\"name\">%3%4</a></td>"
                        "%5<td class=\"modified\">%6</td><td class=\"actions\">%7</td></tr>\n")
                        .arg(escaped, isFolder ? QStringLiteral("folder") : QStringLiteral("file"),
                             link, shownName(name), size, date, download);
    }
    return html;
}

QString summaryText(const QJsonArray& files)
{
    qint64 folders = 0, count = 0, total = 0;
    for (const QJsonValue& value : files) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("type")).toString() == QLatin1String("folder")) {
            ++folders;
        } else {
            ++count;
            total += qint64(entry.value(QStringLiteral("size")).toDouble());
        }
    }
    QString text;
    if (folders)
        text = QString::number(folders)
                + (folders == 1 ? QLatin1String(" folder, ") : QLatin1String(" folders, "));
    return text + QString::number(count)
            + (count == 1 ? QLatin1String(" file, ") : QLatin1String(" files, "))
            + formatSize(total);
}

// One pass over the page: what is filled in is never scanned again, so a file named
// "{{rows}}" stays a name.
QString fillIn(const QString& page, const QHash<QString, QString>& values)
{
    static const QRegularExpression token(QStringLiteral("\\{\\{([a-z-]+)\\}\\}"));
    QString filled;
    qsizetype from = 0;
    for (const QRegularExpressionMatch& match : token.globalMatch(page)) {
        filled.append(QStringView(page).mid(from, match.capturedStart() - from));
        filled.append(values.value(match.captured(1)));
        from = match.capturedEnd();
    }
    return filled.append(QStringView(page).mid(from));
}

// @a page without what lies between "<!-- begin NAME -->" and "<!-- end NAME -->".
QString withoutPart(QString page, QLatin1String name)
{
    const QString begin = QStringLiteral("<!-- begin %1 -->").arg(name);
    const QString end = QStringLiteral("<!-- end %1 -->").arg(name);
    const qsizetype from = page.indexOf(begin);
    const qsizetype to = from < 0 ? -1 : page.indexOf(end, from);
    return to < 0 ? page : page.remove(from, to + end.size() - from);
}

// --- HTTP dates (RFC 9110, section 5.6.7) ---

QString httpDate(qint64 secs)
{
    return QLocale::c().toString(QDateTime::fromSecsSinceEpoch(secs, Qt::UTC),
                                 QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
}

// Seconds since the epoch from the preferred form ("Sun, 06 Nov 1994 08:49:37 GMT") or either
// obsolete one ("Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"); nothing when
// the text is none of them.
std::optional<qint64> parseHttpDate(const QString& text)
{
    const QByteArray bytes = text.trimmed().toLatin1();
    const char* s = bytes.constData();
    char weekday[16];
    char month[4];
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
    const auto whole = [&](int fields, int wanted) {
        return fields == wanted && used == bytes.size();
    };
    bool parsed = whole(std::sscanf(s, "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", weekday,
                                    &day, month, &year, &hour, &minute, &second, &used),
                        7);
    if (!parsed) {
        used = 0;
        parsed = whole(std::sscanf(s, "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", weekday,
                                   &day, month, &year, &hour, &minute, &second, &used),
                       7);
        // A two-digit year more than 50 years ahead is in the past (RFC 9110).
        if (parsed)
            year += year < 70 ? 2000 : 1900;
    }
    if (!parsed) {
        used = 0;
        parsed = whole(std::sscanf(s, "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", weekday, month,
                                   &day, &hour, &minute, &second, &year, &used),
                       7);
    }
    if (!parsed)
        return std::nullopt;
    static const QByteArray months("JanFebMarAprMayJunJulAugSepOctNovDec");
    const qsizetype at = months.indexOf(QByteArray(month));
    if (at < 0 || at % 3 != 0)
        return std::nullopt;
    const QDate date(year, int(at / 3) + 1, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
}

// --- Entity tags (RFC 9110, section 8.8.3) ---

// Whether the list of entity tags in @a header (If-Match, If-None-Match) names @a etag: by
// strong comparison (neither tag weak, the same opaque text), or by weak comparison (the same
// opaque text). Parsing stops at the first element that is not an entity tag.
bool listMatches(const QString& header, const QByteArray& etag, bool weak)
{
    const QByteArray list = header.toLatin1();
    qsizetype at = 0;
    while (at < list.size()) {
        const char c = list.at(at);
        if (c == ' ' || c == '\t' || c == ',') {
            ++at;
            continue;
        }
        bool isWeak = false;
        if (list.mid(at, 2) == "W/") {
            isWeak = true;
            at += 2;
        }
        if (at >= list.size() || list.at(at) != '"')
            return false;
        const qsizetype close = list.indexOf('"', at + 1);
        if (close < 0)
            return false;
        if (list.mid(at, close + 1 - at) == etag && (weak || !isWeak))
            return true;
        at = close + 1;
    }
    return false;
}

bool isStar(const QString& header)
{
    return header.trimmed() == QLatin1String("*");
}

// --- Byte ranges (RFC 9110, section 14) ---

// A run of decimal digits, at most qint64's maximum (larger numbers are held there); nothing
// unless @a text is digits only.
std::optional<qint64> parseDigits(QStringView text)
{
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        const int digit = c.unicode() - '0';
        value = value > (std::numeric_limits<qint64>::max() - digit) / 10
                ? std::numeric_limits<qint64>::max()
                : value * 10 + digit;
    }
    return value;
}

// The one range a request asks for, both ends included.
struct ByteRange
{
    enum Kind { Ignored, Satisfiable, Unsatisfiable } kind = Ignored;
    qint64 first = 0;
    qint64 last = -1;

    qint64 length() const { return last - first + 1; }
};

// The one range of a Range header for a representation of @a size bytes. Ignored: no header,
// one that does not parse, another unit, or several ranges (which this server answers with the
// whole file rather than a multipart body; RFC 9110 lets it). Unsatisfiable: a range that
// starts at or after the end, a suffix of zero bytes, any range of an empty file.
ByteRange parseRange(const QString& header, qint64 size)
{
    ByteRange range;
    const QString text = header.trimmed();
    const QLatin1String unit("bytes=");
    if (!text.startsWith(unit, Qt::CaseInsensitive))
        return range;
    QStringView one;
    int count = 0;
    for (const QStringView element : QStringView(text).mid(unit.size()).split(QLatin1Char(','))) {
        if (element.trimmed().isEmpty())
            continue;
        one = element.trimmed();
        ++count;
    }
    if (count != 1)
        return range;
    const qsizetype dash = one.indexOf(QLatin1Char('-'));
    if (dash < 0)
        return range;
    const std::optional<qint64> first = parseDigits(one.left(dash));
    const std::optional<qint64> last = parseDigits(one.mid(dash + 1));
    if (dash == 0) {
        // "-n": the last n bytes.
        if (!last)
            return range;
        range.kind = *last == 0 || size == 0 ? ByteRange::Unsatisfiable : ByteRange::Satisfiable;
        range.first = std::max<qint64>(0, size - *last);
        range.last = size - 1;
        return range;
    }
    // "a-" or "a-b"; "b" before "a" makes the header invalid.
    if (!first || (dash + 1 < one.size() && !last) || (last && *last < *first))
        return range;
    if (*first >= size) {
        range.kind = ByteRange::Unsatisfiable;
        return range;
    }
    range.kind = ByteRange::Satisfiable;
    range.first = *first;
    range.last = last ? std::min(*last, size - 1) : size - 1;
    return range;
}

// --- Places in the share ---

// "a/b/name" is the folder "a/b" and the native name "name"; "name" is in the share itself.
std::pair<QString, QByteArray> placeOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return { slash < 0 ? QString() : path.left(slash), QFile::encodeName(path.mid(slash + 1)) };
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
      mEnded(false),
      mTooSlow(false)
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
    const bool dav = mOptions->webdav;
    // With WebDAV, OPTIONS and PROPFIND only read, on a read-only share too.
    const bool reads = method == HTTP_GET || method == HTTP_HEAD
            || (dav && (method == HTTP_OPTIONS || method == HTTP_PROPFIND));
    // These come before anything is looked at, and an upload reaches them with its head: a
    // refused body is never read, and a 400, 421, 401 or 403 tells nothing about what is there.
    const Access::HostCheck host = mAccess->checkHost(*mRequest);
    if (host == Access::HostCheck::Malformed) {
        fail(400, QStringLiteral("bad Host, or more than one"));
    } else if (host == Access::HostCheck::Foreign) {
        fail(421, QStringLiteral("not a host of this share"));
    } else if (mRequest->url().hasFragment()) {
        // A fragment is the client's own (RFC 9110, section 7.1) and never part of a target:
        // "DELETE /files/a/#b" must not delete the folder a.
        fail(400, QStringLiteral("a request target has no fragment"));
    } else if (!reads && method != HTTP_OPTIONS && !mAccess->allowsOrigin(*mRequest)) {
        // A page of another site can make the browser send a form or a no-cors fetch here,
        // with the login the browser keeps for the share; the page never sees the answer, but
        // the change would be made. Before the login, so that such a page brings up no prompt.
        const QString origin = mRequest->hasRequestHeader(QStringLiteral("Origin"))
                ? QStringLiteral("Origin \"%1\"")
                          .arg(mRequest->requestHeader(QStringLiteral("Origin")))
                : QStringLiteral("Sec-Fetch-Site \"%1\"")
                          .arg(mRequest->requestHeader(QStringLiteral("Sec-Fetch-Site")));
        qInfo().noquote() << QStringLiteral("fileshare: %1 %2 from another site refused, %3")
                                     .arg(mMethod, mTarget, vesk::Logger::escape(origin));
        fail(403, QStringLiteral("a page of another site may not change the share"));
    } else if (!mAccess->allows(*mRequest)) {
        Access::askForLogin(mRequest);
        fail(401, QStringLiteral("login required"));
    } else if (mOptions->readOnly && !reads) {
        fail(403, QStringLiteral("the share is read-only"));
    } else if (dav && (path.startsWith(filesPrefix) || path == QLatin1String("/files"))
               && !checkIfHeader(ifPath(path))) {
        // Answered: the If header does not parse or does not hold.
    } else if (dav && path == QLatin1String("/")
               && (method == HTTP_OPTIONS || method == HTTP_PROPFIND)) {
        (new Dav(this, mRequest, mStore, mOptions))->serveRoot();
    } else if (dav && (path.startsWith(filesPrefix) || path == QLatin1String("/files"))
               && Dav::takes(*mRequest)) {
        (new Dav(this, mRequest, mStore, mOptions))->serve(path.mid(filesPrefix.size()));
    } else if (path == QLatin1String("/") && method == HTTP_POST) {
        receiveForm(QFileInfo(mStore->root()));
    } else if (path == QLatin1String("/")) {
        reads ? servePage(QFileInfo(mStore->root()))
              : rejectMethod(QStringLiteral("GET, HEAD, POST"));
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
            || method == HTTP_MOVE || method == HTTP_POST
            || (dav && (method == HTTP_LOCK || method == HTTP_UNLOCK)))
            serveFile(path.mid(filesPrefix.size()));
        else if (dav)
            rejectMethod(Dav::allowedMethods(FileStore::Lookup::BadName));
        else
            rejectMethod(QStringLiteral("GET, HEAD, PUT, DELETE, MKCOL, MOVE, POST"));
    } else {
        fail(404, QStringLiteral("not found"));
    }
}

// The page comes with the listing of @a folder in it, as links: it works without its script
// (text browsers, wget -r), and the script takes the same markup over.
void Exchange::servePage(const QFileInfo& folder)
{
    QFile page(QStringLiteral(":/page.html"));
    if (!page.open(QIODevice::ReadOnly)) {
        fail(500, QStringLiteral("page missing"));
        return;
    }
    const QString path = mStore->relativePath(folder);
    const QString directory = QFileInfo(mStore->root()).fileName();
    const QJsonArray files = markLocked(path, mStore->list(folder));
    const QHash<QString, QString> values{
        { QStringLiteral("folder"), folderPath(path) },
        { QStringLiteral("directory"),
          directory.isEmpty() ? QString()
                              : QStringLiteral("sharing ") + directory.toHtmlEscaped() },
        { QStringLiteral("crumbs"), crumbsHtml(directory, path) },
        { QStringLiteral("rows"), rowsHtml(path, files) },
        { QStringLiteral("empty-hidden"), files.isEmpty() ? QString() : QStringLiteral(" hidden") },
        // Text browsers ignore "hidden": the message is there only for an empty folder.
        { QStringLiteral("empty"),
          files.isEmpty() ? QStringLiteral("Nothing shared in this folder yet.") : QString() },
        { QStringLiteral("summary-hidden"),
          files.isEmpty() ? QStringLiteral(" hidden") : QString() },
        { QStringLiteral("summary"), summaryText(files) },
    };
    mRequest->addHeader(QStringLiteral("Cache-Control"), QStringLiteral("no-cache"));
    QString html = QString::fromUtf8(page.readAll());
    // A read-only share takes no upload: its page offers none, with or without the script, and
    // text browsers show whatever the markup holds.
    if (mOptions->readOnly)
        html = withoutPart(html, QLatin1String("upload-form"));
    reply(200, fillIn(html, values).toUtf8(), QStringLiteral("text/html; charset=utf-8"));
}

// Looks up @a folder of the share; a bad name or anything but a folder is answered here.
bool Exchange::findFolder(const QString& folder, QFileInfo* info)
{
    const FileStore::Lookup found = mStore->find(folder, info);
    if (found == FileStore::Lookup::BadName) {
        fail(400, QStringLiteral("bad folder name"));
        return false;
    }
    if (found != FileStore::Lookup::Folder) {
        fail(404, QStringLiteral("no such folder"));
        return false;
    }
    return true;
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
    if (!findFolder(folder, &info))
        return;
    mRequest->addHeader(QStringLiteral("Cache-Control"), QStringLiteral("no-store"));
    replyJson(200,
              QJsonObject{
                      { QStringLiteral("directory"), QFileInfo(mStore->root()).fileName() },
                      { QStringLiteral("path"), folder },
                      { QStringLiteral("maxUpload"), mOptions->maxUpload },
                      { QStringLiteral("readOnly"), mOptions->readOnly },
                      { QStringLiteral("files"), markLocked(folder, mStore->list(info)) },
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
    } else if (method == HTTP_LOCK) {
        lockResource(info, found);
    } else if (method == HTTP_UNLOCK) {
        unlockResource(info, found);
    } else if (method == HTTP_MKCOL) {
        makeFolder(info, found);
    } else if (method == HTTP_POST) {
        // A form posts its files to a folder; a missing one comes with the first file stored.
        if (found == FileStore::Lookup::Folder
            || (found == FileStore::Lookup::Missing && folderSyntax))
            receiveForm(info);
        else
            fail(found == FileStore::Lookup::Missing ? 404 : 409, QStringLiteral("not a folder"));
    } else if (found == FileStore::Lookup::Found && folderSyntax) {
        fail(method == HTTP_PUT ? 409 : 404, QStringLiteral("not a folder"));
    } else if (method == HTTP_MOVE) {
        move(info, found);
    } else if (method == HTTP_PUT) {
        if (folderSyntax)
            fail(400, QStringLiteral("a file needs a name; MKCOL creates folders"));
        else if (found == FileStore::Lookup::NotShared || found == FileStore::Lookup::Folder)
            fail(409, QStringLiteral("not a regular file"));
        else
            receiveFile(info);
    } else if (found == FileStore::Lookup::Folder) {
        if (method == HTTP_DELETE)
            removeFolder(info);
        else if (folderSyntax || path.isEmpty())
            servePage(info);
        else if (method == HTTP_GET || method == HTTP_HEAD)
            redirectToFolder(path);
        else
            fail(404, QStringLiteral("a folder: its page is its path with a trailing slash"));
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
    // Owned by this exchange, so it stays open exactly as long as the stream needs it. Opened
    // through the share's descriptor, and only if it is still a regular file: a FIFO put in
    // its place would never end.
    const auto [folderPath, name] = placeOf(mStore->relativePath(info));
    Descriptor opened;
    if (const Descriptor folder = mStore->openFolder(folderPath, false); folder.isValid())
        opened = SafeFs::openRegular(folder.get(), name);
    auto* file = new QFile(this);
    if (!opened.isValid()
        || !file->open(opened.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        fail(403, QStringLiteral("cannot read the file"));
        return;
    }
    opened.release();
    // The validators are those of the file opened, which is what is served even if another
    // file takes its name meanwhile.
    const std::optional<FileVersion> version = FileVersion::ofDescriptor(file->handle());
    if (!version) {
        fail(403, QStringLiteral("cannot read the file"));
        return;
    }
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension);
    // Text goes out as text/plain, so that a browser shows source code and the like as it is.
    const QString type =
            isPlainText(mime) ? QStringLiteral("text/plain; charset=utf-8") : mime.name();
    const qint64 size = version->size;
    // Shared files come from anyone: none may run script in this page's origin. A passive type
    // opens in the tab under a policy that still allows no script; anything else downloads, and
    // is sandboxed should a browser show it all the same.
    if (opensInBrowser(mime)) {
        mRequest->addHeader(QStringLiteral("Content-Disposition"),
                            disposition(QLatin1String("inline"), info.fileName()));
        mRequest->addHeader(QStringLiteral("Content-Security-Policy"), passivePolicy);
    } else {
        mRequest->addHeader(QStringLiteral("Content-Disposition"), attachment(info.fileName()));
        mRequest->addHeader(QStringLiteral("Content-Security-Policy"), QStringLiteral("sandbox"));
    }
    mRequest->addHeader(QStringLiteral("X-Content-Type-Options"), QStringLiteral("nosniff"));
    addValidators(*version);
    // Anyone may replace a file at any time: a cached copy is used only once the server has
    // confirmed it (a 304 costs a head).
    mRequest->addHeader(QStringLiteral("Cache-Control"), QStringLiteral("no-cache"));
    mRequest->addHeader(QStringLiteral("Accept-Ranges"), QStringLiteral("bytes"));
    if (const int status = preconditionFailure(version)) {
        if (status == 304) {
            // No body; the Content-Length is the one a 200 would have, as RFC 9110 allows.
            mRequest->writeHead(304, type, size);
            end(304, 0);
        } else {
            fail(status, QStringLiteral("precondition failed"));
        }
        return;
    }
    // A Range that does not parse, asks for several ranges, or comes with an If-Range that no
    // longer matches gets the whole file.
    ByteRange range;
    if (mRequest->hasRequestHeader(QStringLiteral("Range")) && ifRangeMatches(*version))
        range = parseRange(mRequest->requestHeader(QStringLiteral("Range")), size);
    if (range.kind == ByteRange::Unsatisfiable) {
        mRequest->addHeader(QStringLiteral("Content-Range"),
                            QStringLiteral("bytes */%1").arg(size));
        fail(416, QStringLiteral("range not satisfiable"));
        return;
    }
    const bool partial = range.kind == ByteRange::Satisfiable;
    // The stream reads from where the file stands.
    if (partial && !file->seek(range.first)) {
        fail(500, QStringLiteral("cannot read the file"));
        return;
    }
    const int status = partial ? 206 : 200;
    const qint64 length = partial ? range.length() : size;
    if (partial) {
        mRequest->addHeader(
                QStringLiteral("Content-Range"),
                QStringLiteral("bytes %1-%2/%3").arg(range.first).arg(range.last).arg(size));
    }
    if (length == 0) {
        reply(status, QByteArray(), type);
        return;
    }
    if (isHead()) {
        mRequest->writeHead(status, type, length);
        end(status, 0);
        return;
    }
    mStatus = status;
    vesk::DataStream* stream =
            mRequest->createDataStreamToClient(status, type, file, length, streamChunk);
    connect(stream, &vesk::DataStream::signalDone, this,
            [this, status, length]() { end(status, length); });
    // The head is out, so a failed stream can only cut the connection short.
    connect(stream, &vesk::DataStream::signalFailed, this,
            [this, stream]() { abandon(stream->bytesDelivered()); });
}

void Exchange::receiveFile(const QFileInfo& info)
{
    // A body that is a part of the file would replace all of it (RFC 9110, section 14.5).
    if (mRequest->hasRequestHeader(QStringLiteral("Content-Range"))) {
        fail(400, QStringLiteral("a PUT replaces the whole file; Content-Range is not taken"));
        return;
    }
    if (!mayModify(mStore->relativePath(info), false))
        return;
    qint64 length = 0;
    std::shared_ptr<SpaceReservation> reservation;
    if (!admitBody(&length, &reservation))
        return;
    // What the target is at the head: the preconditions are judged on it before a byte of the
    // body is read, and the body replaces the target only if it is still that at the end.
    const std::optional<FileVersion> before = FileVersion::of(info.filePath());
    if (preconditionFailure(before)) {
        fail(412, QStringLiteral("precondition failed"));
        return;
    }
    const bool conditional = mRequest->hasRequestHeader(QStringLiteral("If-Match"))
            || mRequest->hasRequestHeader(QStringLiteral("If-None-Match"));
    const std::optional<QByteArray> expected =
            before ? std::optional<QByteArray>(before->etag()) : std::nullopt;
    // The body goes to a temporary file in the share, renamed over the target on commit; one
    // that does not commit (the client went away, the body was too large, the disk filled up,
    // the target changed) is removed, at the latest with this exchange.
    const QString path = mStore->relativePath(info);
    auto* file = new UploadFile(*mStore, path, this);
    if (!file->isOpen()) {
        fail(500, QStringLiteral("cannot create the file"));
        return;
    }
    file->setReservation(reservation);
    const QString name = info.fileName();
    const bool replaces = before.has_value();
    const auto finish = [this, file, name, path, replaces, expected, conditional](qint64 size) {
        // The stream checks its limit as it reads from the socket, and a small body that came
        // whole with the head never reaches that check.
        if (size > mOptions->maxUpload) {
            file->discard();
            tooLarge();
            return;
        }
        FileVersion stored;
        switch (file->commit(expected, &stored)) {
        case UploadFile::Commit::Failed:
            fail(500, QStringLiteral("cannot store the file"));
            return;
        case UploadFile::Commit::Conflict:
            // Another upload stored this name first, or the file was replaced or deleted: this
            // body overwrites nothing, and its client hears so.
            fail(conditional ? 412 : 409,
                 QStringLiteral("the file changed while this upload was in progress"));
            return;
        case UploadFile::Commit::NotShared:
            qWarning().noquote() << QStringLiteral("fileshare: %1 refused: a link or a file took "
                                                   "the place of a folder on its path")
                                            .arg(mTarget);
            fail(403, QStringLiteral("the folder is no longer within the share"));
            return;
        case UploadFile::Commit::Stored:
            break;
        }
        Q_EMIT signalFilesChanged(QStringLiteral("uploaded"), path);
        mRequest->addHeader(QStringLiteral("ETag"), QString::fromLatin1(stored.etag()));
        replyJson(
                replaces ? 200 : 201,
                QJsonObject{ { QStringLiteral("name"), name }, { QStringLiteral("size"), size } });
        // The log counts the bytes that came in, not the short answer.
        mBytes = size;
    };
    vesk::DataStream* stream = streamBody(file, length, finish, [file]() { file->refuse(); });
    if (!stream)
        return;
    // A file that refused a write or a body past the limit leaves a client still sending, who
    // hears why; a client that went away is past answering. The temporary file goes at once
    // either way.
    connect(stream, &vesk::DataStream::signalFailed, this, [this, file, stream]() {
        const bool refused = stream->failure() == vesk::DataStream::Failure::TargetRefused
                || file->error() != QFileDevice::NoError;
        const bool full = file->isOutOfSpace();
        file->discard();
        if (refused && mTooSlow)
            tooSlow();
        else if (refused && full)
            fail(507, QStringLiteral("not enough free space"));
        else if (refused)
            fail(500, QStringLiteral("cannot store the file"));
        else if (stream->failure() == vesk::DataStream::Failure::TooLong)
            tooLarge();
        else if (stream->failure() == vesk::DataStream::Failure::BadInput)
            fail(400, QStringLiteral("bad chunked body"));
        else
            abandon(stream->bytesDelivered());
    });
}

// The files of a multipart/form-data body, from an HTML form or curl -F, stored into @a folder
// as the body streams in. A browser is sent back to the folder's page (303), any other client
// hears what was stored (201). The limit applies to the whole body, its framing included.
void Exchange::receiveForm(const QFileInfo& folder)
{
    const QByteArray boundary =
            MultipartSink::boundaryOf(mRequest->requestHeader(QStringLiteral("Content-Type")));
    if (boundary.isEmpty()) {
        fail(415, QStringLiteral("POST takes a multipart/form-data body"));
        return;
    }
    if (!mayModify(mStore->relativePath(folder), false))
        return;
    qint64 length = 0;
    std::shared_ptr<SpaceReservation> reservation;
    if (!admitBody(&length, &reservation))
        return;
    const QString path = mStore->relativePath(folder);
    auto* sink = new MultipartSink(mStore, path, boundary, this);
    sink->setReservation(reservation);
    const auto finish = [this, sink, path](qint64 size) {
        if (size > mOptions->maxUpload) {
            sink->discard();
            tooLarge();
            return;
        }
        for (const QString& stored : sink->pendingPaths()) {
            if (!admitChange(stored, DavLocks::Membership)) {
                sink->discard();
                return;
            }
        }
        if (!sink->commit()) {
            fail(sink->failureStatus(), sink->failureReason());
            return;
        }
        const QList<MultipartSink::Stored> stored = sink->stored();
        if (stored.isEmpty()) {
            fail(400, QStringLiteral("no file in the form"));
            return;
        }
        QJsonArray files;
        for (const MultipartSink::Stored& file : stored) {
            Q_EMIT signalFilesChanged(QStringLiteral("uploaded"), file.path);
            files.append(QJsonObject{ { QStringLiteral("name"), file.name },
                                      { QStringLiteral("size"), file.size } });
        }
        // Browsers name text/html in Accept for a page they navigate to, scripts rarely do.
        const bool browser = mRequest->requestHeader(QStringLiteral("Accept"))
                                     .contains(QLatin1String("text/html"), Qt::CaseInsensitive);
        if (browser)
            mRequest->addHeader(QStringLiteral("Location"), folderPage(path));
        replyJson(browser ? 303 : 201, QJsonObject{ { QStringLiteral("stored"), files } });
        mBytes = size;
    };
    vesk::DataStream* stream =
            streamBody(sink, length, finish, [sink]() { sink->refuse(408, QString()); });
    if (!stream)
        return;
    // A sink that refused the body tells why; a client that went away is past answering.
    connect(stream, &vesk::DataStream::signalFailed, this, [this, sink, stream]() {
        const bool refused =
                sink->hasFailed() && stream->failure() == vesk::DataStream::Failure::TargetRefused;
        sink->discard();
        if (refused && mTooSlow)
            tooSlow();
        else if (refused)
            fail(sink->failureStatus(), sink->failureReason());
        else if (stream->failure() == vesk::DataStream::Failure::TooLong)
            tooLarge();
        else if (stream->failure() == vesk::DataStream::Failure::BadInput)
            fail(400, QStringLiteral("bad chunked body"));
        else
            abandon(stream->bytesDelivered());
    });
}

// The length of an upload's body from its head, -1 for a chunked one: the parser lets a
// Transfer-Encoding through only when it ends in chunked, and such a body (curl -T - from a
// pipe) tells its size only by ending, so its stream stops at the limit. A Content-Length over
// the limit, or over the free space of the share's disk less what running uploads reserved and
// less --min-free, is refused at once, before a byte of the body is read, rather than failing
// once the disk is full. An admitted length is reserved in @a reservation until the upload
// ends; a chunked body reserves nothing and is checked as it comes.
bool Exchange::admitBody(qint64* length, std::shared_ptr<SpaceReservation>* reservation)
{
    const bool chunked = mRequest->hasRequestHeader(QStringLiteral("Transfer-Encoding"));
    *length = chunked ? -1 : mRequest->contentLength();
    if (*length > mOptions->maxUpload) {
        tooLarge();
        return false;
    }
    if (SpaceReservations* space = mStore->space()) {
        *reservation = space->reserve(*length, mOptions->minFree);
        if (!*reservation) {
            fail(507, QStringLiteral("not enough free space for %1 bytes").arg(*length));
            return false;
        }
    }
    return true;
}

// Streams the body into @a to and calls @a finish with its size once it is all there; an empty
// body finishes at once, and then there is no stream (nullptr) to watch for a failure. A body
// that falls below the progress floor in a period of the stall timeout is set aside by
// @a refuse: its next write fails the stream, and the reservation and the temporary file are
// given up at once.
vesk::DataStream* Exchange::streamBody(QIODevice* to, qint64 length,
                                       const std::function<void(qint64)>& finish,
                                       const std::function<void()>& refuse)
{
    if (length == 0) {
        finish(0);
        return nullptr;
    }
    vesk::DataStream* stream =
            mRequest->createDataStreamFromClient(to, length, streamChunk, mOptions->maxUpload);
    connect(stream, &vesk::DataStream::signalDone, this,
            [finish, stream]() { finish(stream->bytesDelivered()); });
    // The library's stall timeout ends a body that stops; this one ends a body that only
    // trickles, holding a connection and its reservation.
    auto* watch = new QTimer(this);
    watch->setInterval(mOptions->stallTimeoutSec * 1000);
    auto floor = std::make_shared<ProgressFloor>();
    const QPointer<vesk::DataStream> watched(stream);
    connect(watch, &QTimer::timeout, this, [this, watch, watched, floor, length, refuse]() {
        if (!watched || watched->isFinished()) {
            watch->stop();
            return;
        }
        if (floor->check(watched->bytesDelivered(), length))
            return;
        watch->stop();
        qWarning().noquote() << QStringLiteral("fileshare: %1 too slow: %2 bytes in %3 s")
                                        .arg(mTarget)
                                        .arg(watched->bytesDelivered())
                                        .arg(mRequest->msecsSinceAccepted() / 1000);
        mTooSlow = true;
        refuse();
    });
    watch->start();
    return stream;
}

void Exchange::tooSlow()
{
    fail(408,
         QStringLiteral("upload too slow: less than %1 bytes in %2 s")
                 .arg(ProgressFloor::minBytesPerPeriod)
                 .arg(mOptions->stallTimeoutSec));
}

void Exchange::removeFile(const QFileInfo& info)
{
    if (!mayModify(mStore->relativePath(info), false))
        return;
    const auto [folderPath, name] = placeOf(mStore->relativePath(info));
    const Descriptor folder = mStore->openFolder(folderPath, false);
    if (!folder.isValid()) {
        fail(404, QStringLiteral("no such file"));
        return;
    }
    if (preconditionFailure(FileVersion::at(folder.get(), name))) {
        fail(412, QStringLiteral("precondition failed"));
        return;
    }
    // Whatever took the name since the lookup, a folder is never unlinked and a link is
    // removed as a link.
    if (unlinkat(folder.get(), name.constData(), 0) != 0) {
        fail(403, QStringLiteral("cannot delete the file"));
        return;
    }
    Q_EMIT signalFilesChanged(QStringLiteral("deleted"), mStore->relativePath(info));
    replyJson(200, QJsonObject{ { QStringLiteral("deleted"), info.fileName() } });
}

// A folder as one zip, made while it goes out: its entries are stored, so the length is known
// from the names and sizes alone, and HEAD gets the same Content-Length as GET. The folder is
// walked a part per pass of the event loop (or its kept layout checked), and the head goes out
// once the walk is done; only a few archives run at once.
void Exchange::serveArchive(const QString& encodedFolder)
{
    // "a/b/" names the folder a/b; the share itself is "".
    QString folder = QUrl::fromPercentEncoding(encodedFolder.toUtf8());
    if (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    QFileInfo info;
    if (!findFolder(folder, &info))
        return;
    if (!mArchives->admit(this)) {
        qWarning().noquote() << QStringLiteral("fileshare: %1 refused: %2 archives running")
                                        .arg(mTarget, QString::number(mArchives->running()));
        mRequest->addHeader(QStringLiteral("Retry-After"), QStringLiteral("10"));
        fail(503, QStringLiteral("too many archives at once; try again shortly"));
        return;
    }
    const QString key = mStore->relativePath(info);
    auto* walk =
            new FolderWalk(info.filePath(), mArchives->layout(key), mArchives->changeCount(), this);
    connect(walk, &FolderWalk::signalDone, this, [this, walk, info, key](bool ok) {
        const QSharedPointer<const FolderLayout> layout = walk->layout();
        const QString error = walk->errorString();
        walk->deleteLater();
        if (!ok) {
            mArchives->forget(key);
            qWarning().noquote() << QStringLiteral("fileshare: %1 refused: %2")
                                            .arg(mTarget, vesk::Logger::escape(error));
            // A folder too large or too deep is told so; where a listing failed stays unsaid.
            fail(403,
                 error.startsWith(QLatin1String("cannot list"))
                         ? QStringLiteral("cannot read the folder")
                         : error);
            return;
        }
        mArchives->store(key, layout);
        auto* zip = new ZipStream(layout, mArchives->checksums(), this);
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
        if (!zip->open(QIODevice::ReadOnly)) {
            fail(403, QStringLiteral("cannot read the folder"));
            return;
        }
        mStatus = 200;
        vesk::DataStream* stream =
                mRequest->createDataStreamToClient(200, type, zip, size, streamChunk);
        connect(stream, &vesk::DataStream::signalDone, this, [this, size]() { end(200, size); });
        // A file that changed under the archive fails the stream, which cuts the connection:
        // the client is left with a short body rather than an archive that lies. The kept
        // layout no longer holds either.
        connect(stream, &vesk::DataStream::signalFailed, this, [this, stream, zip, key]() {
            if (zip->hasFailed()) {
                mArchives->forget(key);
                qWarning().noquote()
                        << QStringLiteral("fileshare: %1 cut short: %2")
                                   .arg(mTarget, vesk::Logger::escape(zip->errorString()));
            }
            abandon(stream->bytesDelivered());
        });
    });
    walk->start();
}

void Exchange::makeFolder(const QFileInfo& info, FileStore::Lookup found)
{
    if (found != FileStore::Lookup::Missing) {
        fail(409,
             found == FileStore::Lookup::NotShared ? QStringLiteral("something else is in the way")
                                                   : QStringLiteral("already exists"));
        return;
    }
    const QString path = mStore->relativePath(info);
    if (!mayModify(path, false))
        return;
    const auto [parentPath, name] = placeOf(path);
    const Descriptor parent = mStore->openFolder(parentPath, true);
    if (!parent.isValid() || mkdirat(parent.get(), name.constData(), 0777) != 0) {
        const int error = errno;
        if (error == EEXIST)
            fail(409, QStringLiteral("already exists"));
        else if (error == ELOOP || error == ENOTDIR)
            fail(409, QStringLiteral("something else is in the way"));
        else
            fail(500, QStringLiteral("cannot create the folder"));
        return;
    }
    Q_EMIT signalFilesChanged(QStringLiteral("created"), path);
    replyJson(201, QJsonObject{ { QStringLiteral("created"), path } });
}

// Emptiness counts hidden entries too: they are not listed, so removing them takes the same
// explicit request as removing what the page shows. A recursive removal runs over several
// passes of the event loop and is answered when it is done.
void Exchange::removeFolder(const QFileInfo& info)
{
    const QString path = mStore->relativePath(info);
    if (path.isEmpty()) {
        fail(403, QStringLiteral("the share itself stays"));
        return;
    }
    const bool recursive =
            mRequest->query().queryItemValue(QStringLiteral("recursive")) == QLatin1String("1");
    if (!mayModify(path, recursive))
        return;
    if (recursive) {
        // Links inside are removed as links, never what they point to.
        auto* removal = new FolderRemoval(mStore->sharedRoot(), path);
        const QString name = info.fileName();
        connect(removal, &FolderRemoval::signalFinished, this,
                [this, path, name](bool removed, const QString& error) {
                    if (!removed) {
                        qWarning().noquote() << QStringLiteral("fileshare: %1 not deleted: %2")
                                                        .arg(mTarget, vesk::Logger::escape(error));
                        fail(403, QStringLiteral("cannot delete the folder"));
                        return;
                    }
                    Q_EMIT signalFilesChanged(QStringLiteral("deleted"), path);
                    replyJson(200, QJsonObject{ { QStringLiteral("deleted"), name } });
                });
        removal->start();
        return;
    }
    const auto [parentPath, name] = placeOf(path);
    const Descriptor parent = mStore->openFolder(parentPath, false);
    if (!parent.isValid() || unlinkat(parent.get(), name.constData(), AT_REMOVEDIR) != 0) {
        if (parent.isValid() && (errno == ENOTEMPTY || errno == EEXIST))
            fail(409,
                 QStringLiteral("folder not empty; ?recursive=1 deletes it with its contents"));
        else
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
    if (!mayModify(fromPath, true) || !mayModify(toPath, true))
        return;
    // Both ends are reached from the share's descriptor without following a link, so a folder
    // swapped for one since the lookup is refused rather than followed.
    const auto [fromFolderPath, fromName] = placeOf(fromPath);
    const auto [toFolderPath, toName] = placeOf(toPath);
    const Descriptor fromFolder = mStore->openFolder(fromFolderPath, false);
    if (!fromFolder.isValid()) {
        fail(404, QStringLiteral("no such file"));
        return;
    }
    const Descriptor toFolder = mStore->openFolder(toFolderPath, true);
    if (!toFolder.isValid()) {
        const bool linked = errno == ELOOP || errno == ENOTDIR;
        fail(linked ? 403 : 500,
             linked ? QStringLiteral("destination not within the share")
                    : QStringLiteral("cannot create the folder"));
        return;
    }
    // Without overwrite the kernel refuses an existing target itself, so that one created
    // since the lookup survives too; a folder only ever replaces an empty one.
    if (::renameat2(fromFolder.get(), fromName.constData(), toFolder.get(), toName.constData(),
                    overwrite ? 0 : RENAME_NOREPLACE)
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

QString Exchange::contentTypeOf(const QString& name)
{
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    return isPlainText(mime) ? QStringLiteral("text/plain; charset=utf-8") : mime.name();
}

// --- Changes ---

// The content or properties of what is there change without a change of its folder; anything
// else adds or removes a member of the folder too, which a lock on the folder alone holds back.
bool Exchange::mayModify(const QString& path, bool withContents)
{
    const http_method method = mRequest->method();
    QFileInfo info;
    const FileStore::Lookup found = mStore->find(path, &info);
    DavLocks::Reaches reach = DavLocks::Membership;
    if (method == HTTP_POST || method == HTTP_PROPPATCH
        || (method == HTTP_PUT && found == FileStore::Lookup::Found))
        reach = DavLocks::Resource;
    if (withContents)
        reach |= DavLocks::Members;
    return admitChange(path, reach);
}

// --- Validators and preconditions (RFC 9110, section 13) ---

void Exchange::addValidators(const FileVersion& version)
{
    mRequest->addHeader(QStringLiteral("ETag"), QString::fromLatin1(version.etag()));
    mRequest->addHeader(QStringLiteral("Last-Modified"), httpDate(version.modifiedSecs()));
}

// The preconditions of a request on @a current (none: no file there), in the order of RFC 9110
// section 13.2.2: If-Match (strong comparison), then If-None-Match (weak; 304 for GET and
// HEAD, 412 otherwise), then, only without If-None-Match, If-Modified-Since for GET and HEAD.
// 0: the request goes on. If-Unmodified-Since is not supported.
int Exchange::preconditionFailure(const std::optional<FileVersion>& current) const
{
    const bool reads = mRequest->method() == HTTP_GET || isHead();
    if (mRequest->hasRequestHeader(QStringLiteral("If-Match"))) {
        const QString tags = mRequest->requestHeader(QStringLiteral("If-Match"));
        if (!current || (!isStar(tags) && !listMatches(tags, current->etag(), false)))
            return 412;
    }
    if (mRequest->hasRequestHeader(QStringLiteral("If-None-Match"))) {
        const QString tags = mRequest->requestHeader(QStringLiteral("If-None-Match"));
        if (current && (isStar(tags) || listMatches(tags, current->etag(), true)))
            return reads ? 304 : 412;
        return 0;
    }
    if (reads && current && mRequest->hasRequestHeader(QStringLiteral("If-Modified-Since"))) {
        const std::optional<qint64> since =
                parseHttpDate(mRequest->requestHeader(QStringLiteral("If-Modified-Since")));
        if (since && current->modifiedSecs() <= *since)
            return 304;
    }
    return 0;
}

// If-Range names the version a client holds part of: the rest of that version, or the whole
// file once it changed. An entity tag matches by strong comparison (a weak one never does), a
// date only when it equals Last-Modified.
bool Exchange::ifRangeMatches(const FileVersion& version) const
{
    if (!mRequest->hasRequestHeader(QStringLiteral("If-Range")))
        return true;
    const QString value = mRequest->requestHeader(QStringLiteral("If-Range")).trimmed();
    if (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1String("W/")))
        return value.toLatin1() == version.etag();
    const std::optional<qint64> date = parseHttpDate(value);
    return date && *date == version.modifiedSecs();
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

// A folder named without its trailing slash, as people type it: its page is one slash away.
void Exchange::redirectToFolder(const QString& path)
{
    const QString query = mRequest->url().query(QUrl::FullyEncoded);
    mRequest->addHeader(QStringLiteral("Location"),
                        folderPath(path)
                                + (query.isEmpty() ? QString() : QLatin1Char('?') + query));
    fail(301, QStringLiteral("a folder: its page ends in a slash"));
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
