// SPDX-License-Identifier: MIT
#ifndef FILESHARE_ACCESS_H
#define FILESHARE_ACCESS_H

#include <QByteArray>

namespace vesk {
class HttpRequest;
} // namespace vesk

/**
 * Who may use the share: with credentials, requests must carry them by HTTP Basic
 * authentication; without, everyone may. Only a digest of the credentials is kept, and
 * requests are compared with it in constant time.
 */
class Access
{
public:
    /** @a credentials is "user:password"; empty lets every request in. */
    explicit Access(const QByteArray& credentials);

    bool isRequired() const { return !mDigest.isEmpty(); }
    /** Whether @a request may go on; the answer depends on its Authorization header only. */
    bool allows(const vesk::HttpRequest& request) const;
    /** Adds the header that turns the next response, a 401, into a request for a login. */
    static void askForLogin(vesk::HttpRequest* request);

private:
    QByteArray mDigest;
};

#endif // FILESHARE_ACCESS_H
