// SPDX-License-Identifier: MIT
#ifndef FILESHARE_EXCHANGE_H
#define FILESHARE_EXCHANGE_H

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <optional>

class Access;
class FileStore;
struct FileShareOptions;
struct FileVersion;
class QFileInfo;

namespace vesk {
class HttpRequest;
} // namespace vesk

/**
 * Answers one request of the file share: the page, the listing, or one file to fetch, store or
 * delete. The server creates it as a child of the request as soon as the request is ready, so it
 * lives exactly as long as the exchange does: it deletes the request once the response is out
 * (a kept connection has moved on to its next request by then), and when the request dies
 * (finished, or the client went away) it writes the access log line, once per request.
 */
class Exchange : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Exchange)

public:
    Exchange(vesk::HttpRequest* request, const FileStore* store, const FileShareOptions* options,
             const Access* access);
    ~Exchange() override;

    void start();

Q_SIGNALS:
    /** A file was stored or removed; @a change is "uploaded" or "deleted". */
    void signalFilesChanged(const QString& change, const QString& name);

private:
    void servePage();
    void serveListing();
    void serveFile(const QString& name);
    void sendFile(const QFileInfo& info);
    void receiveFile(const QFileInfo& info);
    void removeFile(const QFileInfo& info);

    void addValidators(const FileVersion& version);
    int preconditionFailure(const std::optional<FileVersion>& current) const;
    bool ifRangeMatches(const FileVersion& version) const;

    void reply(int status, const QByteArray& body, const QString& contentType);
    void replyJson(int status, const QJsonObject& json);
    void fail(int status, const QString& message);
    void tooLarge();
    void rejectMethod(const QString& allowed);
    void end(int status, qint64 bytes);
    void abandon(qint64 bytes);
    bool isHead() const;

    vesk::HttpRequest* mRequest;
    const FileStore* mStore;
    const FileShareOptions* mOptions;
    const Access* mAccess;
    QString mMethod;
    QString mTarget;
    int mStatus;
    qint64 mBytes;
    qint64 mMsecs;
    bool mEnded;
};

#endif // FILESHARE_EXCHANGE_H
