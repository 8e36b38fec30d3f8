// SPDX-License-Identifier: MIT
#ifndef FILESHARE_ACCESS_H
#define FILESHARE_ACCESS_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QStringList>

namespace vesk {
class HttpRequest;
} // namespace vesk

/**
 * Failed logins per client address (an IPv6 client by its /64 network): an address may fail a
 * few times at once, then about once every few seconds. Over that budget its logins are refused
 * unchecked until the budget refills, so that a right guess looks like a wrong one. The table is
 * bounded: entries whose budget is full again are dropped, and while it is full the addresses not
 * in it share one budget. Access owns it.
 */
class LoginThrottle
{
public:
    LoginThrottle();

    /** Seconds until @a address may try a login again; 0 when it may try now. */
    int retryAfter(const QHostAddress& address);
    /** Counts a failed login from @a address. */
    void fail(const QHostAddress& address);

private:
    struct Budget
    {
        double tokens;
        qint64 atMsec;
        bool refusing;
    };

    Budget* find(const QHostAddress& address);
    void refill(Budget* budget, qint64 now) const;
    void sweep(qint64 now);

    QHash<QHostAddress, Budget> mBudgets;
    Budget mOverflow;
    QElapsedTimer mClock;
    qint64 mSweptAt;
};

/**
 * Who may use the share: with credentials, requests must carry them by HTTP Basic
 * authentication; without, everyone may. Only a digest of the credentials is kept, and
 * requests are compared with it in constant time; wrong logins are slowed down per address.
 * Every request must also name one of the share's own hosts, so that a page of another site
 * whose name was pointed at this machine (DNS rebinding) reaches nothing, and a request that
 * changes something must not come from a page of another site (cross-site request forgery).
 */
class Access
{
public:
    /**
     * @a credentials is "user:password"; empty lets every request in. @a hosts are the names
     * and addresses (IPv6 in brackets) a request's Host may give, in lower case; with
     * @a loopback, every loopback address (127.0.0.0/8, ::1) is one of them too.
     */
    Access(const QByteArray& credentials, const QStringList& hosts, bool loopback, bool tls);

    bool isRequired() const { return !mDigest.isEmpty(); }
    /**
     * Whether @a request may go on; the answer depends on its Authorization header only. A
     * wrong login counts against the request's address (see loginRetryAfter()).
     */
    bool allows(const vesk::HttpRequest& request) const;
    /**
     * Seconds the client of @a request must wait before its login is looked at, after too many
     * wrong ones from its address; 0 for a request without a login or a client within budget.
     */
    int loginRetryAfter(const vesk::HttpRequest& request) const;

    enum class HostCheck { Own, Foreign, Malformed };
    /**
     * Whether @a request names one of the share's hosts: the authority of an absolute target
     * (which wins over Host), or else its Host without the port. Malformed: two Host fields, or
     * one that is no host with an optional port.
     */
    HostCheck checkHost(const vesk::HttpRequest& request) const;
    /**
     * Whether @a request comes from a page of this share, or from no page at all: its Origin
     * is exactly the scheme, host and port the request came by, or it has none and its
     * Sec-Fetch-Site does not say "cross-site" or "same-site" (curl, scripts, a typed address).
     */
    bool allowsOrigin(const vesk::HttpRequest& request) const;
    /** Adds the header that turns the next response, a 401, into a request for a login. */
    static void askForLogin(vesk::HttpRequest* request);

private:
    bool isOwnHost(QString host) const;

    QByteArray mDigest;
    QStringList mNames;
    QList<QHostAddress> mAddresses;
    bool mLoopback;
    bool mTls;
    // The one state that changes: wrong logins are counted where they are found.
    mutable LoginThrottle mThrottle;
};

#endif // FILESHARE_ACCESS_H
