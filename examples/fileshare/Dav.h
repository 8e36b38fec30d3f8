// SPDX-License-Identifier: MIT
#ifndef FILESHARE_DAV_H
#define FILESHARE_DAV_H

#include "FileStore.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <http_parser.h>

#include <functional>

class Exchange;
struct FileShareOptions;
class QXmlStreamWriter;

namespace vesk {
class HttpRequest;
} // namespace vesk

/**
 * The WebDAV side of one exchange (RFC 4918, class 1) on the share's files: OPTIONS, PROPFIND,
 * PROPPATCH, COPY, and MKCOL, DELETE, PUT and MOVE as a WebDAV client expects them. The
 * exchange creates it as its child once the request passed the checks every request passes
 * (Host, origin, login, read-only), and it answers through the exchange, which writes the log
 * line; it dies with the exchange.
 *
 * The page of the share and its script keep their own rules for MKCOL, DELETE, PUT and MOVE
 * (missing folders created, a full folder deleted only on a second request): a request that
 * carries an Origin is theirs. Browsers send Origin with every such request, WebDAV clients
 * never do.
 */
class Dav : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Dav)

public:
    Dav(Exchange* exchange, vesk::HttpRequest* request, const FileStore* store,
        const FileShareOptions* options);

    /** Whether this unit answers @a request to the files, rather than the exchange. */
    static bool takes(const vesk::HttpRequest& request);
    /** Whether @a method is one WebDAV adds, which only this unit answers. */
    static bool isDavMethod(http_method method);

    /** The compliance classes OPTIONS names in its DAV header. */
    static QString complianceClasses();
    /**
     * The methods a file (Found), a folder or a free name (Missing) takes, for Allow; any
     * other lookup gives every method of the files.
     */
    static QString allowedMethods(FileStore::Lookup found);

    /** Answers a request to "/files/" and below; @a encodedPath follows "/files/". */
    void serve(const QString& encodedPath);
    /** Answers OPTIONS and PROPFIND at "/", where some clients look first. */
    void serveRoot();

private:
    struct Target;

    void options(FileStore::Lookup found);
    void propfind(const Target& target);
    void proppatch(const Target& target);
    void makeCollection(const Target& target);
    void remove(const Target& target);
    void put(const Target& target);
    void copyOrMove(const Target& target);
    void transfer(const Target& from, const QString& toPath, bool replaces, bool recursive);
    void removeThen(const QString& path, bool folder, const std::function<void()>& then);
    bool parentIsCollection(const QString& path);
    bool destination(QString* path);
    void replyXml(int status, const QByteArray& body);
    void replyEmpty(int status);
    void failedMembers(const QString& base, const QStringList& paths, int status,
                       bool baseIsCollection = false);

    Exchange* mExchange;
    vesk::HttpRequest* mRequest;
    const FileStore* mStore;
    const FileShareOptions* mOptions;
};

#endif // FILESHARE_DAV_H
