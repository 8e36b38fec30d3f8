// SPDX-License-Identifier: MIT
#include "Dav.h"

#include "DavXml.h"
#include "DeadProperties.h"
#include "Exchange.h"
#include "FileShareServer.h"
#include "FolderRemoval.h"
#include "LockXml.h"
#include "SafeFs.h"
#include "TreeCopy.h"
#include "UploadLimits.h"

#include <vesk/DataStream.h>
#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QSslKey>
#include <QUrl>
#include <QXmlStreamWriter>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using DavXml::davNs;

namespace {

// PROPFIND and PROPPATCH bodies are read whole; no client sends more than a few kilobytes.
constexpr qint64 maxXmlBody = 1024 * 1024;
// Bytes per step of a multistatus stream.
constexpr qint64 streamChunk = 64 * 1024;
// Responses a multistatus producer writes per call.
constexpr int responsesPerStep = 64;

// Shared by the bodies replyXml() sends whole and the PROPFIND answer that is streamed, so that
// both carry the same type.
const QString xmlType = QStringLiteral("application/xml; charset=utf-8");

// Dates by hand rather than through QLocale and QDateTime: a listing writes two per entry, and
// the names must be English whatever the process's locale.
QString httpDate(qint64 secs)
{
    // Indexed by tm_wday and tm_mon, both counted from 0, with Sunday and January first; each name
    // takes three letters and its closing zero.
    static const char days[7][4] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static const char months[12][4] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    const time_t t = time_t(secs);
    // gmtime_r() fills a struct of the caller's, where gmtime() would share a static one between
    // threads. It fails on a time whose year does not fit an int, and the date is then an empty
    // string.
    struct tm tm;
    if (!gmtime_r(&t, &tm))
        return QString();
    char text[64];
    // Days and times are padded to two digits and the year counts from 1900. For 951782400,
    // tm_wday is 2, tm_mday 29, tm_mon 1 and tm_year 100, which gives "Tue, 29 Feb 2000 00:00:00
    // GMT".
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return QString::fromLatin1(text);
}

// The form of creationdate, in UTC as the closing Z says. Here tm_mon is printed as a number and
// so needs one added: 951782400 has tm_mon 1 and becomes "2000-02-29T00:00:00Z". A time gmtime_r()
// cannot convert gives an empty string.
QString isoDate(qint64 secs)
{
    const time_t t = time_t(secs);
    struct tm tm;
    if (!gmtime_r(&t, &tm))
        return QString();
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return QString::fromLatin1(text);
}

// Splits a path of the share into its folder and the last name, the name in the file system's
// encoding for the *at() calls. "a/b/c.txt" gives "a/b" and "c.txt"; "c.txt" has no slash, so the
// folder is "", the share itself, and mid(0) keeps the whole name.
std::pair<QString, QByteArray> placeOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return { slash < 0 ? QString() : path.left(slash), QFile::encodeName(path.mid(slash + 1)) };
}

// The folder part of placeOf() alone: "a/b" gives "a", and a name at the top gives "", the share
// itself.
QString parentOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

// One resource of a PROPFIND answer, as the file system tells it.
struct Resource
{
    // describe() fills st and collection alone. The caller sets href, displayName and locks, and
    // dead where wantsDead() says so, before writeResponse(); getcontenttype is derived from
    // displayName, so leaving that out spoils more than one property.
    QString href;
    QString displayName;
    struct statx st;
    bool collection = false;
    DeadProperties dead;
    QList<LockXml::ActiveLock> locks;
};

// Looks at one name in an open folder, or at the folder itself when the name is empty and the
// flags hold AT_EMPTY_PATH. Links are not followed, so a link shows its own mode and falls out
// with pipes, sockets and devices: nullopt means gone or not to be shown.
std::optional<Resource> describe(int folder, const QByteArray& name, int flags)
{
    Resource resource;
    // The birth time is asked for beside the basic fields, but a file system may not have it;
    // stx_mask tells whether it came, and writeLive() looks there.
    if (statx(folder, name.constData(), flags | AT_SYMLINK_NOFOLLOW,
              STATX_BASIC_STATS | STATX_BTIME, &resource.st)
        != 0)
        return std::nullopt;
    const mode_t mode = resource.st.stx_mode;
    if (!S_ISDIR(mode) && !S_ISREG(mode))
        return std::nullopt;
    resource.collection = S_ISDIR(mode);
    return resource;
}

// The live properties each kind of resource has, in the order allprop gives them. The quota
// properties are left out of allprop (RFC 4331, section 3) and named only when asked for.
const QStringList& liveNames(bool collection)
{
    // These lists decide the order of allprop, the names propname gives and which DAV: names count
    // as known. A name added here needs a branch in writeLive() too, or it goes out with an empty
    // value.
    static const QStringList files{
        QStringLiteral("resourcetype"),    QStringLiteral("getcontentlength"),
        QStringLiteral("getlastmodified"), QStringLiteral("getetag"),
        QStringLiteral("getcontenttype"),  QStringLiteral("creationdate"),
        QStringLiteral("displayname"),     QStringLiteral("supportedlock"),
        QStringLiteral("lockdiscovery"),
    };
    // A collection has no length, tag or content type here, so a client that asks for getetag on a
    // folder finds it in the 404 propstat.
    static const QStringList collections{
        QStringLiteral("resourcetype"),          QStringLiteral("getlastmodified"),
        QStringLiteral("creationdate"),          QStringLiteral("displayname"),
        QStringLiteral("supportedlock"),         QStringLiteral("lockdiscovery"),
        QStringLiteral("quota-available-bytes"), QStringLiteral("quota-used-bytes"),
    };
    return collection ? collections : files;
}

// Matches both quota names by their prefix. writeResponse() uses it to keep them out of allprop,
// and writeLive() to answer them in one branch.
bool isQuota(const QString& name)
{
    return name.startsWith(QLatin1String("quota-"));
}

// Writes one live property as an element with its value. The name must come from liveNames() for
// this kind of resource: this does not check it, and an unknown name would become an empty
// element. The descriptor is that of an open folder and serves the quota properties alone.
void writeLive(QXmlStreamWriter& w, const QString& name, const Resource& r, int folder)
{
    // One count of nanoseconds, as FileVersion keeps it: 2 seconds and 500000000 nanoseconds
    // become 2500000000.
    const qint64 mtimeNsecs = qint64(r.st.stx_mtime.tv_sec) * 1000000000 + r.st.stx_mtime.tv_nsec;
    if (name == QLatin1String("resourcetype")) {
        w.writeStartElement(davNs, name);
        // A file's resourcetype stays empty; the collection element inside is what tells a client
        // that it may list the resource.
        if (r.collection)
            w.writeEmptyElement(davNs, QStringLiteral("collection"));
        w.writeEndElement();
        return;
    }
    QString value;
    if (name == QLatin1String("getcontentlength")) {
        value = QString::number(r.st.stx_size);
    } else if (name == QLatin1String("getlastmodified")) {
        value = httpDate(r.st.stx_mtime.tv_sec);
    } else if (name == QLatin1String("getetag")) {
        // The tag GET sends with the file.
        FileVersion version;
        // Size, time and inode all go into the tag, so a file replaced by another of the same size
        // and time still gets a different version.
        version.size = qint64(r.st.stx_size);
        version.modifiedNsecs = mtimeNsecs;
        version.inode = r.st.stx_ino;
        value = QString::fromLatin1(version.etag());
    } else if (name == QLatin1String("getcontenttype")) {
        // The type GET sends with the file.
        value = Exchange::contentTypeOf(r.displayName);
    } else if (name == QLatin1String("creationdate")) {
        // A file system that keeps no birth time has the last change as the best guess.
        const qint64 secs =
                r.st.stx_mask & STATX_BTIME ? r.st.stx_btime.tv_sec : r.st.stx_mtime.tv_sec;
        value = isoDate(secs);
    } else if (name == QLatin1String("supportedlock")) {
        LockXml::writeSupportedLock(w);
        return;
    } else if (name == QLatin1String("lockdiscovery")) {
        LockXml::writeLockDiscovery(w, r.locks);
        return;
    } else if (name == QLatin1String("displayname")) {
        value = r.displayName;
    } else if (isQuota(name)) {
        struct statvfs st;
        // These are figures of the whole file system, not of the folder. f_bavail leaves out
        // blocks reserved for the superuser while f_bfree counts them, so the two values need not
        // add up to the disk's size. With f_bavail 1000 and f_frsize 4096, 4096000 bytes are
        // available. If the call fails the value stays empty.
        if (fstatvfs(folder, &st) == 0) {
            const qint64 available = qint64(st.f_bavail) * qint64(st.f_frsize);
            const qint64 used = qint64(st.f_blocks - st.f_bfree) * qint64(st.f_frsize);
            value = QString::number(name == QLatin1String("quota-used-bytes") ? used : available);
        }
    }
    w.writeTextElement(davNs, name, value);
}

// Wraps what props writes into a propstat with its status. props runs at once, between the start
// and end of the prop element, so it may capture locals by reference, and it must close each
// element it opens. The status follows the prop, the order WebDAV's schema gives.
void writePropstat(QXmlStreamWriter& w, int status, const std::function<void()>& props)
{
    w.writeStartElement(davNs, QStringLiteral("propstat"));
    w.writeStartElement(davNs, QStringLiteral("prop"));
    props();
    w.writeEndElement();
    w.writeTextElement(davNs, QStringLiteral("status"), DavXml::statusLine(status));
    w.writeEndElement();
}

// One response of a PROPFIND: what was found in a 200 propstat, what was not in a 404 one.
void writeResponse(QXmlStreamWriter& w, const DavXml::Propfind& query, const Resource& r,
                   int folder)
{
    w.writeStartElement(davNs, QStringLiteral("response"));
    w.writeTextElement(davNs, QStringLiteral("href"), r.href);
    const QStringList& live = liveNames(r.collection);
    // propname asks for names without values, so each property is an empty element. Here the quota
    // names appear as well, which is how a client can learn that they may be asked for.
    if (query.kind == DavXml::Propfind::PropName) {
        writePropstat(w, 200, [&]() {
            for (const QString& name : live)
                w.writeEmptyElement(davNs, name);
            for (const DeadProperties::Property& p : r.dead.properties()) {
                DavXml::writeStartProperty(w, DavXml::Name{ p.ns, p.name });
                w.writeEndElement();
            }
        });
        w.writeEndElement();
        return;
    }
    // What is not there goes into a 404 propstat of its own; a 200 one only holds something.
    QList<DavXml::Name> missing;
    // Sorted out before anything is written, since the 200 propstat goes first and has to know
    // whether it will hold something. A DAV: name counts as there when its kind of resource has
    // it; other names are looked up among the dead properties.
    for (const DavXml::Name& name : query.names) {
        if (!(name.ns == davNs && live.contains(name.name)) && !r.dead.find(name.ns, name.name))
            missing.append(name);
    }
    // allprop has live properties to give in each case. For a prop query one name found is enough:
    // asking a folder for getetag and displayname leaves one of two missing, so 1 < 2 and both
    // propstats are written; asking for getetag alone gives 1 < 1, and just the 404 one.
    if (query.kind == DavXml::Propfind::AllProp || missing.size() < query.names.size()) {
        writePropstat(w, 200, [&]() {
            if (query.kind == DavXml::Propfind::AllProp) {
                for (const QString& name : live) {
                    if (!isQuota(name))
                        writeLive(w, name, r, folder);
                }
                for (const DeadProperties::Property& p : r.dead.properties()) {
                    DavXml::writeStartProperty(w, DavXml::Name{ p.ns, p.name });
                    DavXml::writeValue(w, p.value);
                    w.writeEndElement();
                }
            }
            // With allprop these are the names "include" added. Those already written above must
            // not appear twice, so the quota is all that is left to add; with a prop query each
            // name found is written here.
            for (const DavXml::Name& name : query.names) {
                if (name.ns == davNs && live.contains(name.name)) {
                    // allprop has them all but the quota, which "include" may add.
                    if (query.kind == DavXml::Propfind::Prop || isQuota(name.name))
                        writeLive(w, name.name, r, folder);
                } else if (query.kind == DavXml::Propfind::Prop) {
                    if (const DeadProperties::Property* p = r.dead.find(name.ns, name.name)) {
                        DavXml::writeStartProperty(w, name);
                        DavXml::writeValue(w, p->value);
                        w.writeEndElement();
                    }
                }
            }
        });
    }
    if (!missing.isEmpty()) {
        writePropstat(w, 404, [&]() {
            for (const DavXml::Name& name : missing) {
                DavXml::writeStartProperty(w, name);
                w.writeEndElement();
            }
        });
    }
    w.writeEndElement();
}

// Whether the query can need dead properties at all. When just DAV: names are asked for, as a
// plain listing does, loading them for each member is spared. allprop and propname give them all,
// so they need them whatever names they carry.
bool wantsDead(const DavXml::Propfind& query)
{
    if (query.kind != DavXml::Propfind::Prop)
        return true;
    for (const DavXml::Name& name : query.names) {
        if (name.ns != davNs)
            return true;
    }
    return false;
}

// A folder read entry by entry while its responses go out.
struct Listing
{
    // Kept open beside dir: members are looked at relative to it, their dead properties are loaded
    // through it and the quota is read from it. dir works on a duplicate descriptor of its own,
    // which closedir() closes.
    Descriptor folder;
    DIR* dir = nullptr;
    ~Listing()
    {
        if (dir)
            closedir(dir);
    }
};

} // namespace

// Where a request points in the share: its decoded path and what is there.
struct Dav::Target
{
    // Relative to the share, decoded and without a trailing slash; "" is the share itself.
    // folderSyntax remembers that the request's path ended in a slash, which put() needs to refuse
    // such a name.
    QString path;
    QFileInfo info;
    FileStore::Lookup found = FileStore::Lookup::Missing;
    bool folderSyntax = false;
};

// The exchange is the parent, so this object goes with it and may use mExchange as long as it
// lives. The request, store and options are not owned and must last as long.
Dav::Dav(Exchange* exchange, vesk::HttpRequest* request, const FileStore* store,
         const FileShareOptions* options)
    : QObject(exchange), mExchange(exchange), mRequest(request), mStore(store), mOptions(options)
{ }

// The methods that belong here whoever sends them. PUT, DELETE, MKCOL and MOVE are left out
// because takes() decides on them by the request's headers.
bool Dav::isDavMethod(http_method method)
{
    return method == HTTP_OPTIONS || method == HTTP_PROPFIND || method == HTTP_PROPPATCH
            || method == HTTP_COPY;
}

// Whether the request is served here. Browsers send an Origin with methods that change something,
// so a PUT, DELETE, MKCOL or MOVE that has one comes from a page and is turned down here; without
// one it is taken as a WebDAV client's, with WebDAV's rules such as 409 for a missing parent.
bool Dav::takes(const vesk::HttpRequest& request)
{
    const http_method method = request.method();
    if (isDavMethod(method))
        return true;
    const bool changes = method == HTTP_PUT || method == HTTP_DELETE || method == HTTP_MKCOL
            || method == HTTP_MOVE;
    return changes && !request.hasRequestHeader(QStringLiteral("Origin"));
}

// Decodes the path, looks it up once and hands the result to the method's function. OPTIONS is
// answered before the check for bad names, so it gets a 200 even for those; the functions called
// after the check need not handle BadName.
void Dav::serve(const QString& encodedPath)
{
    Target target;
    target.path = QUrl::fromPercentEncoding(encodedPath.toUtf8());
    // One slash is taken off, as the store's paths have none at the end: "docs/" is looked up as
    // "docs" and remembered as a collection's name.
    target.folderSyntax = target.path.endsWith(QLatin1Char('/'));
    if (target.folderSyntax)
        target.path.chop(1);
    target.found = mStore->find(target.path, &target.info);
    // A trailing slash names a collection; a file so named is not there.
    if (target.found == FileStore::Lookup::Found && target.folderSyntax)
        target.found = FileStore::Lookup::NotShared;
    const http_method method = mRequest->method();
    if (method == HTTP_OPTIONS) {
        options(target.found);
        return;
    }
    if (target.found == FileStore::Lookup::BadName) {
        // Hidden names are the share's own: nothing is there for a client to see.
        if (method == HTTP_PROPFIND)
            mExchange->fail(404, QStringLiteral("no such file"));
        else
            mExchange->fail(400, QStringLiteral("bad file name"));
        return;
    }
    switch (method) {
    case HTTP_PROPFIND:
        propfind(target);
        break;
    case HTTP_PROPPATCH:
        proppatch(target);
        break;
    case HTTP_MKCOL:
        makeCollection(target);
        break;
    case HTTP_DELETE:
        remove(target);
        break;
    case HTTP_PUT:
        put(target);
        break;
    // Of the methods takes() accepts, COPY and MOVE are left. A method added to takes() needs a
    // case above, or it would be handled as a COPY.
    default:
        copyOrMove(target);
        break;
    }
}

// Answers for "/", which lies above /files/. It has no file behind it, so a PROPFIND gets the
// share's own folder under an empty path; propfind() tells it from /files/ by the request's URL
// and gives it the share as its one member.
void Dav::serveRoot()
{
    if (mRequest->method() == HTTP_OPTIONS) {
        mRequest->addHeader(QStringLiteral("DAV"), complianceClasses());
        mRequest->addHeader(QStringLiteral("MS-Author-Via"), QStringLiteral("DAV"));
        mRequest->addHeader(QStringLiteral("Allow"),
                            QStringLiteral("OPTIONS, GET, HEAD, POST, PROPFIND"));
        replyEmpty(200);
        return;
    }
    Target target;
    target.found = FileStore::Lookup::Folder;
    target.info = QFileInfo(mStore->root());
    propfind(target);
}

// --- OPTIONS ---

// Class 2: the exchange takes LOCK and UNLOCK on the files.
QString Dav::complianceClasses()
{
    return QStringLiteral("1, 2");
}

// The Allow header for what was found. A file can be replaced by PUT while a folder takes POST
// instead, and where nothing is, just the methods that create something remain, with OPTIONS. Also
// sent with the 405 answers of makeCollection() and put(), which must name the methods that would
// work.
QString Dav::allowedMethods(FileStore::Lookup found)
{
    switch (found) {
    case FileStore::Lookup::Found:
        return QStringLiteral("OPTIONS, GET, HEAD, PUT, DELETE, MOVE, COPY, PROPFIND, PROPPATCH, "
                              "LOCK, UNLOCK");
    case FileStore::Lookup::Folder:
        return QStringLiteral("OPTIONS, GET, HEAD, POST, DELETE, MOVE, COPY, PROPFIND, PROPPATCH, "
                              "LOCK, UNLOCK");
    case FileStore::Lookup::Missing:
        return QStringLiteral("OPTIONS, PUT, MKCOL, LOCK");
    // Names that are refused or not shared get one general list, whatever the reason, so the
    // answer does not tell which it was.
    default:
        return QStringLiteral("OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, MOVE, COPY, PROPFIND, "
                              "PROPPATCH, LOCK, UNLOCK, POST");
    }
}

void Dav::options(FileStore::Lookup found)
{
    mRequest->addHeader(QStringLiteral("DAV"), complianceClasses());
    mRequest->addHeader(QStringLiteral("MS-Author-Via"), QStringLiteral("DAV"));
    mRequest->addHeader(QStringLiteral("Allow"), allowedMethods(found));
    replyEmpty(200);
}

// --- PROPFIND ---

// Depth 0 and 1 are served; infinity is refused (RFC 4918, section 9.1), as a whole tree in one
// answer costs the server without bound. A collection's members are read and written a batch
// at a time while the answer goes out, so that a folder of any size costs a batch of memory.
void Dav::propfind(const Target& target)
{
    // A missing Depth counts as infinity, so a PROPFIND without the header gets the 403 below and
    // not a listing. Its error element tells the client to ask again with a finite depth.
    const QString depthText = mRequest->hasRequestHeader(QStringLiteral("Depth"))
            ? mRequest->requestHeader(QStringLiteral("Depth")).trimmed().toLower()
            : QStringLiteral("infinity");
    if (depthText == QLatin1String("infinity")) {
        replyXml(403, DavXml::errorBody(QStringLiteral("propfind-finite-depth")));
        return;
    }
    if (depthText != QLatin1String("0") && depthText != QLatin1String("1")) {
        mExchange->fail(400, QStringLiteral("Depth is 0, 1 or infinity"));
        return;
    }
    const bool members = depthText == QLatin1String("1");
    if (target.found != FileStore::Lookup::Found && target.found != FileStore::Lookup::Folder) {
        mExchange->fail(404, QStringLiteral("no such file"));
        return;
    }
    // Connected before readBody() is called below. The target is captured by value, since the
    // caller's is gone once serve() or serveRoot() returns and the body may come later.
    connect(mRequest, &vesk::HttpRequest::signalBodyRead, this,
            [this, target, members](const QByteArray& body) {
                QString error;
                const std::optional<DavXml::Propfind> query = DavXml::parsePropfind(body, &error);
                if (!query) {
                    qInfo().noquote()
                            << QStringLiteral("fileshare: %1 bad propfind: %2")
                                       .arg(mExchange->mTarget, vesk::Logger::escape(error));
                    mExchange->fail(400, QStringLiteral("bad propfind: %1").arg(error));
                    return;
                }
                // "/" and "/files/" both arrive with an empty path, so the URL has to tell them
                // apart.
                const bool root = mRequest->url().path() == QLatin1String("/");
                const bool collection = target.found == FileStore::Lookup::Folder;
                // Shared because the producer below holds it by value: copies of the producer then
                // read on in one directory stream, and it is closed once, when the last of them
                // goes.
                auto listing = std::make_shared<Listing>();
                Resource self;
                QString shown = target.path;
                if (collection) {
                    // The folder is opened now and not taken from the earlier lookup, as it may
                    // have been removed while the body was read. From here on the answer rests on
                    // this descriptor, so a rename in the middle does not mix two folders.
                    listing->folder = mStore->openFolder(target.path, false);
                    std::optional<Resource> found =
                            describe(listing->folder.get(), QByteArray(), AT_EMPTY_PATH);
                    if (!listing->folder.isValid() || !found) {
                        mExchange->fail(404, QStringLiteral("no such file"));
                        return;
                    }
                    self = *found;
                    if (wantsDead(*query))
                        self.dead = DeadProperties::load(listing->folder.get());
                } else {
                    // For a file the listing's folder is its parent, and the file is looked at by
                    // name within it.
                    const auto [folderPath, name] = placeOf(target.path);
                    listing->folder = mStore->openFolder(folderPath, false);
                    std::optional<Resource> found = listing->folder.isValid()
                            ? describe(listing->folder.get(), name, 0)
                            : std::nullopt;
                    // A folder may have taken the file's name since the lookup. It is answered as
                    // gone, because everything below would describe it as a file.
                    if (!found || found->collection) {
                        mExchange->fail(404, QStringLiteral("no such file"));
                        return;
                    }
                    self = *found;
                    if (wantsDead(*query))
                        self.dead = DeadProperties::loadAt(listing->folder.get(), name);
                }
                self.href = root ? QStringLiteral("/") : DavXml::href(target.path, collection);
                self.locks = mExchange->activeLocks(target.path);
                // The share itself has no name in its path, so its folder's name on disk is shown;
                // "a/b" is shown as "b".
                self.displayName = shown.isEmpty()
                        ? QFileInfo(mStore->root()).fileName()
                        : shown.mid(shown.lastIndexOf(QLatin1Char('/')) + 1);
                const int folder = listing->folder.get();
                if (members && collection) {
                    // fdopendir() takes over the descriptor it is given, and the folder's own is
                    // still needed for its members. Should it fail, copy still owns the duplicate
                    // and closes it.
                    Descriptor copy(fcntl(folder, F_DUPFD_CLOEXEC, 0));
                    listing->dir = copy.isValid() ? fdopendir(copy.get()) : nullptr;
                    // A listing cut short would tell a syncing client that files are gone.
                    if (!listing->dir) {
                        qWarning().noquote()
                                << QStringLiteral("fileshare: %1 cannot list: %2")
                                           .arg(mExchange->mTarget,
                                                QString::fromLocal8Bit(strerror(errno)));
                        // A 503 with Retry-After makes this a passing failure, so a client keeps
                        // what it knows of the folder and asks again.
                        mRequest->addHeader(QStringLiteral("Retry-After"), QStringLiteral("5"));
                        mExchange->fail(503, QStringLiteral("cannot list the folder now"));
                        return;
                    }
                    // The directory stream owns the descriptor now; without the release it would
                    // be closed here, under the listing.
                    copy.release();
                }
                // Copies, as the producer runs after this function has returned and its locals are
                // gone.
                const QString path = target.path;
                const DavXml::Propfind q = *query;
                bool first = true;
                // The stream is this unit's child, and this the exchange's.
                Exchange* exchange = mExchange;
                const auto produce = [listing, self, q, path, root, first,
                                      exchange](QXmlStreamWriter& w) mutable -> bool {
                    const int folder = listing->folder.get();
                    // The first call writes the resource itself and reads no members. It returns
                    // false at once for a file or Depth 0, where no directory was opened, and true
                    // when members follow.
                    if (first) {
                        first = false;
                        writeResponse(w, q, self, folder);
                        // The share seen from "/" has one member: itself under /files/.
                        if (root && listing->dir) {
                            Resource files = self;
                            files.href = DavXml::href(QString(), true);
                            writeResponse(w, q, files, folder);
                            // Closed and cleared so that the return below says the answer is
                            // complete: the folder's own members belong to a PROPFIND of /files/.
                            // Clearing the pointer also keeps the destructor from closing it
                            // again.
                            closedir(listing->dir);
                            listing->dir = nullptr;
                        }
                        return listing->dir != nullptr;
                    }
                    const bool dead = wantsDead(q);
                    // Entries skipped count as well, so a step reads at most 64 names and may
                    // write fewer responses. A directory that yields 130 names takes three steps
                    // after the first call: 64, 64, then 2 and the end.
                    for (int i = 0; i < responsesPerStep; ++i) {
                        const dirent* entry = readdir(listing->dir);
                        if (!entry)
                            return false;
                        const QByteArray native(entry->d_name);
                        const QString name = QFile::decodeName(native);
                        // Names the share refuses elsewhere are left out here too, so a listing
                        // does not give a client a name that serve() would then answer with 404.
                        if (!FileStore::isValidName(name))
                            continue;
                        // Looked at by its raw name, which is exactly what the directory holds. An
                        // entry removed since readdir(), or one that is neither a file nor a
                        // folder, is passed over and the listing goes on.
                        std::optional<Resource> member = describe(folder, native, 0);
                        if (!member)
                            continue;
                        member->displayName = name;
                        // The share's top has no path to put in front: "a.txt" there stays
                        // "a.txt", and in "docs" it becomes "docs/a.txt". Locks are looked up by
                        // this same form of path.
                        const QString memberPath =
                                path.isEmpty() ? name : path + QLatin1Char('/') + name;
                        member->href = DavXml::href(memberPath, member->collection);
                        member->locks = exchange->activeLocks(memberPath);
                        if (dead)
                            member->dead = DeadProperties::loadAt(folder, native);
                        writeResponse(w, q, *member, folder);
                    }
                    return true;
                };
                auto* stream = new MultistatusStream(produce, this);
                mExchange->mStatus = 207;
                // The members are still unread when the answer starts, so no length can be given
                // for it. The exchange is ended or abandoned, with the bytes that went out, once
                // the stream is done or has failed.
                vesk::DataStream* out =
                        mRequest->createDataStreamToClient(207, xmlType, stream, -1, streamChunk);
                connect(out, &vesk::DataStream::signalDone, mExchange,
                        [this, out]() { mExchange->end(207, out->bytesDelivered()); });
                connect(out, &vesk::DataStream::signalFailed, mExchange,
                        [this, out]() { mExchange->abandon(out->bytesDelivered()); });
            });
    mRequest->readBody(maxXmlBody);
}

// --- PROPPATCH ---

// All instructions or none: they are applied in order to the resource's properties in memory,
// and the result is stored in one write. One that cannot be carried out fails the request, and
// every other instruction is then answered 424.
void Dav::proppatch(const Target& target)
{
    if (target.found != FileStore::Lookup::Found && target.found != FileStore::Lookup::Folder) {
        mExchange->fail(404, QStringLiteral("no such file"));
        return;
    }
    // Asked before the body is read, so that a refused request costs no parsing. mayModify() has
    // answered the request itself when it returns false, here and in the other methods.
    if (!mExchange->mayModify(target.path, false))
        return;
    connect(mRequest, &vesk::HttpRequest::signalBodyRead, this,
            [this, target](const QByteArray& body) {
                QString error;
                const std::optional<QList<DavXml::Update>> updates =
                        DavXml::parsePropertyUpdate(body, &error);
                if (!updates) {
                    qInfo().noquote()
                            << QStringLiteral("fileshare: %1 bad proppatch: %2")
                                       .arg(mExchange->mTarget, vesk::Logger::escape(error));
                    mExchange->fail(400, QStringLiteral("bad proppatch: %1").arg(error));
                    return;
                }
                // One descriptor serves for loading and saving, so both reach the same file even
                // if its name is given to another in between.
                Descriptor fd;
                if (target.found == FileStore::Lookup::Folder) {
                    fd = mStore->openFolder(target.path, false);
                } else {
                    const auto [folderPath, name] = placeOf(target.path);
                    // The parent is open just for this lookup; the file's own descriptor stays. If
                    // either cannot be opened fd remains invalid, and both cases are answered 404
                    // below.
                    if (const Descriptor folder = mStore->openFolder(folderPath, false);
                        folder.isValid())
                        fd = SafeFs::openRegular(folder.get(), name);
                }
                if (!fd.isValid()) {
                    mExchange->fail(404, QStringLiteral("no such file"));
                    return;
                }
                DeadProperties properties = DeadProperties::load(fd.get());
                // One status per instruction, at the same index as in updates. Setting x:a,
                // setting DAV:getetag and removing x:b gives 200, 403, 200; as one failed nothing
                // is saved, and the answer becomes 424, 403, 424.
                QList<int> statuses(updates->size(), 200);
                bool failed = false;
                for (qsizetype i = 0; i < updates->size(); ++i) {
                    const DavXml::Update& update = updates->at(i);
                    // The DAV: namespace is the server's: its properties are live or reserved.
                    if (update.name.ns == davNs) {
                        // The loop goes on after a refusal, so that each protected property named
                        // in the request gets its own 403. The changes made to the others stay in
                        // memory and are dropped with it.
                        statuses[i] = 403;
                        failed = true;
                    } else if (update.remove) {
                        properties.remove(update.name.ns, update.name.name);
                    } else {
                        properties.set(update.name.ns, update.name.name, update.value);
                    }
                }
                int storeStatus = 0;
                if (!failed && properties.save(fd.get()) != 0) {
                    // Kept before the logging below can change errno. 403 says that the file
                    // system cannot hold properties at all, 507 that they are too large or the
                    // disk is full, and 500 stands for the rest.
                    const int saveError = errno;
                    storeStatus = saveError == ENOTSUP                  ? 403
                            : saveError == E2BIG || saveError == ENOSPC ? 507
                                                                        : 500;
                    qWarning().noquote()
                            << QStringLiteral("fileshare: %1 properties not stored: %2")
                                       .arg(mExchange->mTarget,
                                            QString::fromLocal8Bit(strerror(saveError)));
                    failed = true;
                    // What could not be stored are the values set; removals wait on them.
                    for (qsizetype i = 0; i < updates->size(); ++i)
                        statuses[i] = updates->at(i).remove ? 424 : storeStatus;
                }
                if (failed) {
                    // Whatever still counts as done was not stored, so it is reported as failed
                    // because of another instruction.
                    for (int& status : statuses) {
                        if (status == 200)
                            status = 424;
                    }
                }
                QByteArray answer;
                QXmlStreamWriter w(&answer);
                w.writeStartDocument();
                w.writeNamespace(davNs, QStringLiteral("D"));
                w.writeStartElement(davNs, QStringLiteral("multistatus"));
                w.writeStartElement(davNs, QStringLiteral("response"));
                w.writeTextElement(
                        davNs, QStringLiteral("href"),
                        DavXml::href(target.path, target.found == FileStore::Lookup::Folder));
                // The distinct statuses in the order they first appear, as each gets one propstat
                // with all its properties: 424, 403, 424 gives the order 424, 403, so two
                // propstats, the first naming two properties.
                QList<int> order;
                for (const int status : statuses) {
                    if (!order.contains(status))
                        order.append(status);
                }
                for (const int status : order) {
                    writePropstat(w, status, [&]() {
                        for (qsizetype i = 0; i < updates->size(); ++i) {
                            if (statuses[i] == status) {
                                DavXml::writeStartProperty(w, updates->at(i).name);
                                w.writeEndElement();
                            }
                        }
                    });
                }
                // Explains the one 403 that does not come from a protected property: the file
                // system refused them all. It belongs after the last propstat, directly in the
                // response.
                if (storeStatus == 403)
                    w.writeTextElement(davNs, QStringLiteral("responsedescription"),
                                       QStringLiteral("properties not supported here"));
                w.writeEndElement();
                w.writeEndElement();
                w.writeEndDocument();
                replyXml(207, answer);
            });
    mRequest->readBody(maxXmlBody);
}

// --- MKCOL, DELETE, PUT ---

void Dav::makeCollection(const Target& target)
{
    // No body type is defined for MKCOL here (RFC 4918, section 9.3): any body is refused
    // unread.
    if (mRequest->contentLength() > 0
        || mRequest->hasRequestHeader(QStringLiteral("Transfer-Encoding"))) {
        mExchange->fail(415, QStringLiteral("MKCOL takes no body"));
        return;
    }
    // Something already there is answered before the parent is looked at, since 405 has to name
    // the methods that do work on it.
    if (target.found == FileStore::Lookup::Found || target.found == FileStore::Lookup::Folder) {
        mRequest->addHeader(QStringLiteral("Allow"), allowedMethods(target.found));
        mExchange->fail(405, QStringLiteral("already exists"));
        return;
    }
    if (target.found == FileStore::Lookup::NotShared || !parentIsCollection(target.path)) {
        mExchange->fail(409, QStringLiteral("the parent collection is missing"));
        return;
    }
    if (!mExchange->mayModify(target.path, false))
        return;
    const auto [parentPath, name] = placeOf(target.path);
    // The parent is opened and the folder made relative to it, so the place cannot shift between
    // the two steps. Just one level is created; missing parents are the client's to make.
    const Descriptor parent = mStore->openFolder(parentPath, false);
    if (!parent.isValid() || mkdirat(parent.get(), name.constData(), 0777) != 0) {
        // Taken first, before another call can change it. The lookups above may be out of date by
        // now, so EEXIST and a missing parent are answered here as they were there: of two clients
        // making the same folder at once, one gets 201 and the other 405.
        const int error = errno;
        if (error == EEXIST)
            mExchange->fail(405, QStringLiteral("already exists"));
        else if (error == ENOENT || error == ENOTDIR || error == ELOOP)
            mExchange->fail(409, QStringLiteral("the parent collection is missing"));
        else if (error == ENOSPC)
            mExchange->fail(507, QStringLiteral("not enough free space"));
        else
            mExchange->fail(500, QStringLiteral("cannot create the folder"));
        return;
    }
    Q_EMIT mExchange->signalFilesChanged(QStringLiteral("created"), target.path);
    replyEmpty(201);
}

// A collection goes with everything in it (RFC 4918, section 9.6.1), hidden entries included,
// a part per pass of the event loop.
void Dav::remove(const Target& target)
{
    // Removing a single file is left to the exchange, which answers the request too. All that
    // follows is about folders.
    if (target.found == FileStore::Lookup::Found) {
        mExchange->removeFile(target.info);
        return;
    }
    if (target.found != FileStore::Lookup::Folder) {
        mExchange->fail(404, QStringLiteral("no such file"));
        return;
    }
    if (target.path.isEmpty()) {
        mExchange->fail(403, QStringLiteral("the share itself stays"));
        return;
    }
    // A missing Depth means infinity, the one depth a collection may be deleted with. A client
    // that sends 0 or 1 expects something to stay, so it is refused before anything is touched.
    const QString depth = mRequest->requestHeader(QStringLiteral("Depth")).trimmed().toLower();
    if (!depth.isEmpty() && depth != QLatin1String("infinity")) {
        mExchange->fail(400, QStringLiteral("a collection is deleted with Depth: infinity"));
        return;
    }
    if (!mExchange->mayModify(target.path, true))
        return;
    const QString path = target.path;
    // The folder may take many passes of the event loop, so the path is copied and the answer
    // waits in the continuation. It runs when all is gone; a removal that stops halfway is
    // answered by removeThen().
    removeThen(path, true, [this, path]() {
        Q_EMIT mExchange->signalFilesChanged(QStringLiteral("deleted"), path);
        replyEmpty(204);
    });
}

// A WebDAV client creates collections itself, and hears 409 when one is missing (RFC 4918,
// section 9.7.1); the body then is never read.
void Dav::put(const Target& target)
{
    if (target.folderSyntax) {
        mExchange->fail(400, QStringLiteral("a file needs a name; MKCOL creates folders"));
        return;
    }
    // A file cannot take a folder's place by PUT; the client has to delete the folder first, and
    // the Allow header shows that it may.
    if (target.found == FileStore::Lookup::Folder) {
        mRequest->addHeader(QStringLiteral("Allow"), allowedMethods(target.found));
        mExchange->fail(405, QStringLiteral("a collection"));
        return;
    }
    if (target.found == FileStore::Lookup::NotShared || !parentIsCollection(target.path)) {
        mExchange->fail(409, QStringLiteral("the parent collection is missing"));
        return;
    }
    mExchange->receiveFile(target.info);
}

// Whether the folder a path would be created in exists and is shared. "x/y/z" asks for "x/y", and
// a name at the top asks for "", the share itself. A file in the parent's place does not count.
bool Dav::parentIsCollection(const QString& path)
{
    QFileInfo info;
    return mStore->find(parentOf(path), &info) == FileStore::Lookup::Folder;
}

// --- COPY and MOVE ---

void Dav::copyOrMove(const Target& target)
{
    // Checks go from the source to the headers and then the destination, and nothing is changed
    // until they have all passed, because replacing a destination starts with removing it.
    const bool move = mRequest->method() == HTTP_MOVE;
    if (target.found != FileStore::Lookup::Found && target.found != FileStore::Lookup::Folder) {
        mExchange->fail(404, QStringLiteral("no such file"));
        return;
    }
    if (target.path.isEmpty()) {
        mExchange->fail(403, QStringLiteral("the share itself stays"));
        return;
    }
    const bool folder = target.found == FileStore::Lookup::Folder;
    // Judged for folders alone: a file has no members, so a COPY of one with Depth 1 goes through.
    // For a folder a MOVE allows infinity, and a COPY infinity or 0.
    const QString depth = mRequest->hasRequestHeader(QStringLiteral("Depth"))
            ? mRequest->requestHeader(QStringLiteral("Depth")).trimmed().toLower()
            : QStringLiteral("infinity");
    // A collection moves whole; a copy takes it whole or without its members.
    if (depth != QLatin1String("infinity") && (move || depth != QLatin1String("0")) && folder) {
        mExchange->fail(400, QStringLiteral("bad Depth"));
        return;
    }
    // Without the header an existing destination is replaced, as WebDAV has it; F turns that into
    // a 412.
    const QString overwriteText = mRequest->hasRequestHeader(QStringLiteral("Overwrite"))
            ? mRequest->requestHeader(QStringLiteral("Overwrite")).trimmed().toUpper()
            : QStringLiteral("T");
    if (overwriteText != QLatin1String("T") && overwriteText != QLatin1String("F")) {
        mExchange->fail(400, QStringLiteral("Overwrite is T or F"));
        return;
    }
    // destination() has answered the request when it returns false.
    QString toPath;
    if (!destination(&toPath))
        return;
    if (toPath == target.path) {
        mExchange->fail(403, QStringLiteral("source and destination are the same"));
        return;
    }
    // The slash is part of the comparison, so that just whole names match: "a/b" may be copied to
    // "a/bc", but not to "a/b/c", where the copy would walk into its own result.
    if (toPath.startsWith(target.path + QLatin1Char('/'))) {
        mExchange->fail(409, QStringLiteral("a folder cannot go into itself"));
        return;
    }
    // Replacing a folder that holds the source would take the source with it.
    if (target.path.startsWith(toPath + QLatin1Char('/'))) {
        mExchange->fail(409, QStringLiteral("the destination holds the source"));
        return;
    }
    QFileInfo toInfo;
    const FileStore::Lookup toFound = mStore->find(toPath, &toInfo);
    if (toFound == FileStore::Lookup::BadName) {
        mExchange->fail(400, QStringLiteral("bad destination name"));
        return;
    }
    if (toFound == FileStore::Lookup::NotShared || !parentIsCollection(toPath)) {
        mExchange->fail(409, QStringLiteral("the destination's parent collection is missing"));
        return;
    }
    // With BadName and NotShared answered above, what is not missing is a file or a folder that
    // this request would replace.
    const bool exists = toFound != FileStore::Lookup::Missing;
    if (exists && overwriteText == QLatin1String("F")) {
        mExchange->fail(412, QStringLiteral("the destination exists"));
        return;
    }
    // A MOVE takes the source away and needs leave for both ends; a COPY leaves its source as it
    // is and needs it for the destination alone.
    if ((move && !mExchange->mayModify(target.path, true)) || !mExchange->mayModify(toPath, true))
        return;
    const bool recursive = depth == QLatin1String("infinity");
    if (!exists) {
        transfer(target, toPath, false, recursive);
        return;
    }
    // The name has to be free first, since a move does not rename over something that exists. The
    // target is captured by value because removing a folder may end long after this function
    // returned.
    removeThen(toPath, toFound == FileStore::Lookup::Folder,
               [this, target, toPath, recursive]() { transfer(target, toPath, true, recursive); });
}

// Does the copy or move once the destination's name is free. @a replaces just chooses the status:
// 204 when something was removed to make room, 201 when the destination is new. A move is finished
// on return, a copy answers when TreeCopy is done.
void Dav::transfer(const Target& from, const QString& toPath, bool replaces, bool recursive)
{
    const int status = replaces ? 204 : 201;
    const bool folder = from.found == FileStore::Lookup::Folder;
    if (mRequest->method() == HTTP_MOVE) {
        // Both parents are opened and the entry is renamed between them in one step, so a folder
        // moves whole whatever its size.
        const auto [fromFolderPath, fromName] = placeOf(from.path);
        const auto [toFolderPath, toName] = placeOf(toPath);
        const Descriptor fromFolder = mStore->openFolder(fromFolderPath, false);
        const Descriptor toFolder = mStore->openFolder(toFolderPath, false);
        // Properties are the file's own: they move with it.
        if (!fromFolder.isValid() || !toFolder.isValid()
            || SafeFs::renameNoReplace(fromFolder.get(), fromName, toFolder.get(), toName) != 0) {
            // EEXIST means that someone created the destination after it was checked or removed,
            // and it is left alone with a 412. EXDEV, a move to another file system, becomes 502;
            // no copy is made in its place.
            const int error = errno;
            mExchange->fail(
                    error == EEXIST          ? 412
                            : error == EXDEV ? 502
                                             : 409,
                    QStringLiteral("cannot move: %1").arg(QString::fromLocal8Bit(strerror(error))));
            return;
        }
        Q_EMIT mExchange->signalFilesChanged(QStringLiteral("moved"), from.path, toPath);
        replyEmpty(status);
        return;
    }
    // A copy takes space as an upload does, and keeps --min-free too: a file's size is
    // reserved for it, a folder's copy needs the reserve free when it starts.
    std::shared_ptr<SpaceReservation> reservation;
    if (SpaceReservations* space = mStore->space()) {
        // The size is read again here, as the file may have changed since the lookup. A folder, or
        // a file whose version cannot be read, reserves 0 bytes, and then just the free space
        // asked for by minFree counts.
        const std::optional<FileVersion> version =
                folder ? std::nullopt : FileVersion::of(from.info.filePath());
        reservation = space->reserve(version ? version->size : 0, mOptions->minFree);
        if (!reservation) {
            mExchange->fail(507, QStringLiteral("not enough free space"));
            return;
        }
    }
    auto* copy = new TreeCopy(mStore->sharedRoot(), from.path, toPath, recursive);
    // The copy goes on when its client has gone, and its space stays reserved until it ends.
    connect(copy, &TreeCopy::signalFinished, copy, [reservation]() { Q_UNUSED(reservation); });
    // This object is the receiver here, unlike above, so a copy that ends after its client has
    // gone does not try to answer a request that no longer exists.
    connect(copy, &TreeCopy::signalFinished, this,
            [this, toPath, status, folder](const QStringList& failed, bool noSpace) {
                // The list holds paths below the destination, and an empty one stands for the
                // destination itself. Unless that failed, something new is there and is announced,
                // even if some members are missing.
                if (!failed.contains(QString())) {
                    Q_EMIT mExchange->signalFilesChanged(folder ? QStringLiteral("created")
                                                                : QStringLiteral("uploaded"),
                                                         toPath);
                }
                // Three ends: nothing failed; the destination itself could not be made, a plain
                // error; or some members failed, a 207. A list of just "a/b.txt" names that file
                // under the new path, with 507 if space ran out and 403 if not.
                if (failed.isEmpty()) {
                    replyEmpty(status);
                } else if (failed.contains(QString())) {
                    mExchange->fail(noSpace ? 507 : 409, QStringLiteral("cannot copy"));
                } else {
                    failedMembers(toPath, failed, noSpace ? 507 : 403);
                }
            });
    copy->start();
}

// Removes the file or folder at @a path, then calls @a then; a folder that cannot be removed
// whole is answered here with what stays.
void Dav::removeThen(const QString& path, bool folder, const std::function<void()>& then)
{
    // A file is removed at once and then runs before this returns; for a folder it runs later,
    // from the event loop. Callers must not count on either. A file already gone is as good as
    // removed, so ENOENT goes on.
    if (!folder) {
        const auto [folderPath, name] = placeOf(path);
        const Descriptor parent = mStore->openFolder(folderPath, false);
        if (!parent.isValid()
            || (unlinkat(parent.get(), name.constData(), 0) != 0 && errno != ENOENT)) {
            mExchange->fail(403, QStringLiteral("cannot replace the destination"));
            return;
        }
        then();
        return;
    }
    auto* removal = new FolderRemoval(mStore->sharedRoot(), path);
    connect(removal, &FolderRemoval::signalFinished, this,
            [this, path, then](bool removed, const QString& error) {
                if (removed) {
                    then();
                    return;
                }
                qWarning().noquote()
                        << QStringLiteral("fileshare: %1 not deleted: %2")
                                   .arg(mExchange->mTarget, vesk::Logger::escape(error));
                // What was removed is gone; the folder and what it still holds stay.
                Q_EMIT mExchange->signalFilesChanged(QStringLiteral("deleted"), path);
                // One empty path names the folder itself, and the last argument makes its href
                // that of a collection. The folder stands for whatever is left in it.
                failedMembers(path, QStringList{ QString() }, 403, true);
            });
    removal->start();
}

// Reads the Destination of a COPY or MOVE into a path of the share: an absolute URL of this
// share (same scheme, host and port, else 502) or an absolute path, below /files/, once
// percent-decoded, without an encoded slash, and free of bad names. Answers itself otherwise.
bool Dav::destination(QString* path)
{
    // Taken still encoded, as an encoded slash must be seen before decoding hides it.
    const QString text = mRequest->requestHeader(QStringLiteral("Destination")).trimmed();
    if (text.isEmpty()) {
        mExchange->fail(400, QStringLiteral("no Destination"));
        return false;
    }
    QString encoded = text;
    if (text.contains(QLatin1String("://"))) {
        const QUrl url(text, QUrl::StrictMode);
        // Host is parsed as a URL just to split it into host and port, so the scheme in front of
        // it has no meaning; the ports are compared by the default of the share's real scheme.
        const QUrl own(QStringLiteral("http://")
                               + mRequest->requestHeader(QStringLiteral("Host")).trimmed(),
                       QUrl::StrictMode);
        // The share speaks https exactly when it has a private key.
        const QString scheme = mOptions->tls.privateKey().isNull() ? QStringLiteral("http")
                                                                   : QStringLiteral("https");
        const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
        if (!url.isValid() || !own.isValid()) {
            mExchange->fail(400, QStringLiteral("bad Destination"));
            return false;
        }
        if (url.scheme().toLower() != scheme
            || url.host().compare(own.host(), Qt::CaseInsensitive) != 0
            || url.port(defaultPort) != own.port(defaultPort) || !url.userName().isEmpty()) {
            mExchange->fail(502, QStringLiteral("the destination is on another server"));
            return false;
        }
        if (url.hasQuery() || url.hasFragment()) {
            mExchange->fail(400, QStringLiteral("bad Destination"));
            return false;
        }
        // Fully encoded, so that "%2F" is still there for the check below; a decoded path would
        // show it as an ordinary slash.
        encoded = url.path(QUrl::FullyEncoded);
    } else if (!text.startsWith(QLatin1Char('/')) || text.contains(QLatin1Char('?'))
               || text.contains(QLatin1Char('#'))) {
        mExchange->fail(400, QStringLiteral("bad Destination"));
        return false;
    }
    const QLatin1String prefix("/files/");
    // Both spellings of the share's own URL are refused here, since without a name below them
    // there is nothing to create.
    if (encoded == QLatin1String("/files") || encoded == prefix) {
        mExchange->fail(403, QStringLiteral("the share itself stays"));
        return false;
    }
    if (!encoded.startsWith(prefix)) {
        mExchange->fail(403, QStringLiteral("destination not within the share"));
        return false;
    }
    // From here on relative to the share, like Target's path: "/files/a%20b/" becomes "a%20b/",
    // then "a b/" when decoded, and "a b" without its slash. copyOrMove() compares the two paths
    // as text, so both must have this form.
    encoded = encoded.mid(prefix.size());
    // An encoded slash would make one element of the URL two of the share.
    if (encoded.contains(QLatin1String("%2f"), Qt::CaseInsensitive)) {
        mExchange->fail(400, QStringLiteral("bad destination name"));
        return false;
    }
    *path = QUrl::fromPercentEncoding(encoded.toUtf8());
    if (path->endsWith(QLatin1Char('/')))
        path->chop(1);
    // Just the name is judged here; whether something is there is for copyOrMove(), which looks
    // the path up itself.
    QFileInfo info;
    if (path->isEmpty() || mStore->find(*path, &info) == FileStore::Lookup::BadName) {
        mExchange->fail(400, QStringLiteral("bad destination name"));
        return false;
    }
    return true;
}

// --- Responses ---

void Dav::replyXml(int status, const QByteArray& body)
{
    mExchange->reply(status, body, xmlType);
}

// For answers whose status says it all, such as 201 and 204. It still goes through the exchange's
// reply(), as the answers with a body do.
void Dav::replyEmpty(int status)
{
    mExchange->reply(status, QByteArray(), QStringLiteral("text/plain"));
}

// A 207 naming what of a collection failed, below @a base ("" for @a base itself).
void Dav::failedMembers(const QString& base, const QStringList& paths, int status,
                        bool baseIsCollection)
{
    // Built in memory, unlike a listing, as it names just what failed. Each response has a status
    // of its own and no propstat, since the failure is of the resource and not of a property.
    QByteArray answer;
    QXmlStreamWriter w(&answer);
    w.writeStartDocument();
    w.writeNamespace(davNs, QStringLiteral("D"));
    w.writeStartElement(davNs, QStringLiteral("multistatus"));
    for (const QString& path : paths) {
        w.writeStartElement(davNs, QStringLiteral("response"));
        // With base "docs", the path "a/b.txt" names "docs/a/b.txt" and "" names "docs". Just the
        // base can be marked as a collection; a member is written without that mark, since the
        // list does not tell folders from files.
        w.writeTextElement(davNs, QStringLiteral("href"),
                           DavXml::href(path.isEmpty() ? base : base + QLatin1Char('/') + path,
                                        path.isEmpty() && baseIsCollection));
        w.writeTextElement(davNs, QStringLiteral("status"), DavXml::statusLine(status));
        w.writeEndElement();
    }
    w.writeEndElement();
    w.writeEndDocument();
    replyXml(207, answer);
}
