// SPDX-License-Identifier: MIT
#ifndef FILESHARE_ACCESS_H
#define FILESHARE_ACCESS_H

#include <QByteArray>
#include <QStringList>

namespace vesk {
class HttpRequest;
} // namespace vesk

/**
 * Who may use the share: with credentials, requests must carry them by HTTP Basic
 * authentication; without, everyone may. Only a digest of the credentials is kept, and
 * requests are compared with it in constant time. Every request must also name one of the
 * share's own hosts, so that a page of another site whose name was pointed at this machine
 * (DNS rebinding) reaches nothing.
 */
class Access
{
public:
    /**
     * @a credentials is "user:password"; empty lets every request in. @a hosts are the names
     * and addresses (IPv6 in brackets) a request's Host may give, in lower case.
     */
    Access(const QByteArray& credentials, const QStringList& hosts, bool tls);

    bool isRequired() const { return !mDigest.isEmpty(); }
    /** Whether @a request may go on; the answer depends on its Authorization header only. */
    bool allows(const vesk::HttpRequest& request) const;
    /** Whether the Host of @a request, without its port, is one of the share's hosts. */
    bool allowsHost(const vesk::HttpRequest& request) const;
    /**
     * Whether a WebSocket upgrade comes from a page of this share: no Origin (not a browser),
     * or exactly the scheme and Host the request came by.
     */
    bool allowsOrigin(const vesk::HttpRequest& request) const;
    /** Adds the header that turns the next response, a 401, into a request for a login. */
    static void askForLogin(vesk::HttpRequest* request);

private:
    QByteArray mDigest;
    QStringList mHosts;
    bool mTls;
};

#endif // FILESHARE_ACCESS_H
