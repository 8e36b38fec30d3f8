// SPDX-License-Identifier: MIT
#include "Access.h"

#include <vesk/HttpRequest.h>

#include <QCryptographicHash>
#include <QDebug>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// Ten wrong logins at once, then one every six seconds: a person who mistypes is let in again
// after a moment, a script gets ten guesses a minute.
constexpr double loginBurst = 10;
constexpr double loginsPerMsec = 1.0 / 6000;
// Far more addresses than a home or an office has; a few dozen bytes each.
constexpr qsizetype maxThrottled = 4096;
// Entries whose budget is full again are dropped this often, and at most once a second while
// the table is full.
constexpr qint64 sweepEveryMsec = 60 * 1000;
constexpr qint64 fullSweepEveryMsec = 1000;

QByteArray digest(const QByteArray& credentials)
{
    return QCryptographicHash::hash(credentials, QCryptographicHash::Sha256);
}

// An IPv6 client usually has a whole /64 to pick addresses from: it counts as one.
QHostAddress throttleKey(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4);
    Q_IPV6ADDR bytes = address.toIPv6Address();
    std::fill(std::begin(bytes.c) + 8, std::end(bytes.c), quint8(0));
    return QHostAddress(bytes);
}

// A host and port as a request names them; the host in lower case, IPv6 without brackets, the
// port -1 when none is given.
struct Authority
{
    QString host;
    int port = -1;
};

// "name", "name:8080", "[::1]:8080"; nothing for anything else, such as "name:80x".
std::optional<Authority> parseAuthority(const QString& text)
{
    Authority authority;
    QString port;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        authority.host = text.mid(1, close - 1);
        port = text.mid(close + 1);
    } else {
        const qsizetype colon = text.indexOf(QLatin1Char(':'));
        authority.host = colon < 0 ? text : text.left(colon);
        port = colon < 0 ? QString() : text.mid(colon);
    }
    if (authority.host.isEmpty() || (!port.isEmpty() && !port.startsWith(QLatin1Char(':')))
        || port.size() > 6)
        return std::nullopt;
    // "name:" has an empty port, which means the default one.
    if (port.size() > 1) {
        authority.port = 0;
        for (const QChar c : QStringView(port).mid(1)) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
            authority.port = authority.port * 10 + (c.unicode() - '0');
        }
        if (authority.port > 65535)
            return std::nullopt;
    }
    authority.host = authority.host.toLower();
    return authority;
}

int portOf(const Authority& authority, bool tls)
{
    return authority.port >= 0 ? authority.port : tls ? 443 : 80;
}

// The authority a request came by: that of an absolute target, which wins over Host (RFC 9112,
// section 3.2.2), or else the Host field's.
std::optional<Authority> requestAuthority(const vesk::HttpRequest& request)
{
    const QUrl& url = request.url();
    if (!url.scheme().isEmpty()) {
        if (url.host().isEmpty())
            return std::nullopt;
        return Authority{ url.host().toLower(), url.port(-1) };
    }
    return parseAuthority(request.requestHeader(QStringLiteral("Host")).trimmed());
}

// The header map keeps names as received: fields that differ in case only are separate keys.
int fieldCount(const vesk::HttpRequest& request, QLatin1String name, QString* value)
{
    int count = 0;
    const QMap<QString, QString>& headers = request.requestHeaders();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) {
            ++count;
            *value = it.value();
        }
    }
    return count;
}

} // namespace

// --- Wrong logins ---

LoginThrottle::LoginThrottle() : mOverflow{ loginBurst, 0, false }, mSweptAt(0)
{
    mClock.start();
}

int LoginThrottle::retryAfter(const QHostAddress& address)
{
    Budget* budget = find(address);
    if (!budget)
        return 0;
    refill(budget, mClock.elapsed());
    if (budget->tokens >= 1)
        return 0;
    // Once per burst: the entry keeps the mark until its budget is full again.
    if (!budget->refusing) {
        budget->refusing = true;
        qInfo().noquote() << QStringLiteral("fileshare: too many failed logins from %1, its "
                                            "logins are refused (429) while they keep coming")
                                     .arg(budget == &mOverflow ? QStringLiteral("many addresses")
                                                               : throttleKey(address).toString());
    }
    return int(std::ceil((1 - budget->tokens) / loginsPerMsec / 1000));
}

void LoginThrottle::fail(const QHostAddress& address)
{
    const qint64 now = mClock.elapsed();
    if (now - mSweptAt >= sweepEveryMsec
        || (mBudgets.size() >= maxThrottled && now - mSweptAt >= fullSweepEveryMsec))
        sweep(now);
    Budget* budget = find(address);
    if (!budget)
        budget = &*mBudgets.insert(throttleKey(address), Budget{ loginBurst, now, false });
    refill(budget, now);
    budget->tokens = std::max(0.0, budget->tokens - 1);
}

// The budget of @a address; the shared one when the table is full and has none for it; null when
// the address has a full budget (no entry).
LoginThrottle::Budget* LoginThrottle::find(const QHostAddress& address)
{
    const auto it = mBudgets.find(throttleKey(address));
    if (it != mBudgets.end())
        return &*it;
    return mBudgets.size() >= maxThrottled ? &mOverflow : nullptr;
}

void LoginThrottle::refill(Budget* budget, qint64 now) const
{
    budget->tokens =
            std::min(loginBurst, budget->tokens + double(now - budget->atMsec) * loginsPerMsec);
    budget->atMsec = now;
}

void LoginThrottle::sweep(qint64 now)
{
    mSweptAt = now;
    for (auto it = mBudgets.begin(); it != mBudgets.end();) {
        refill(&*it, now);
        it = it->tokens >= loginBurst ? mBudgets.erase(it) : std::next(it);
    }
    refill(&mOverflow, now);
    if (mOverflow.tokens >= loginBurst)
        mOverflow.refusing = false;
}

// --- Access ---

Access::Access(const QByteArray& credentials, const QStringList& hosts, bool loopback, bool tls)
    : mDigest(credentials.isEmpty() ? QByteArray() : digest(credentials)),
      mLoopback(loopback),
      mTls(tls)
{
    for (const QString& host : hosts) {
        const QString bare = host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))
                ? host.mid(1, host.size() - 2)
                : host;
        QHostAddress address;
        if (address.setAddress(bare)) {
            address.setScopeId(QString());
            mAddresses.append(address);
        } else {
            mNames.append(host.toLower());
        }
    }
}

bool Access::allows(const vesk::HttpRequest& request) const
{
    if (!isRequired())
        return true;
    if (!request.hasRequestHeader(QStringLiteral("Authorization")))
        return false;
    const QString header = request.requestHeader(QStringLiteral("Authorization")).trimmed();
    const QLatin1String scheme("Basic ");
    bool right = false;
    if (header.startsWith(scheme, Qt::CaseInsensitive)) {
        const QByteArray::FromBase64Result given =
                QByteArray::fromBase64Encoding(header.mid(scheme.size()).trimmed().toLatin1(),
                                               QByteArray::AbortOnBase64DecodingErrors);
        if (given) {
            // Digests of equal length, compared byte for byte to the end: the time taken tells
            // nothing about how much of a guess was right, nor about the password's length.
            const QByteArray candidate = digest(*given);
            unsigned char difference = 0;
            for (qsizetype i = 0; i < mDigest.size(); ++i)
                difference |= static_cast<unsigned char>(candidate.at(i) ^ mDigest.at(i));
            right = difference == 0;
        }
    }
    if (!right)
        mThrottle.fail(request.peerAddress());
    return right;
}

int Access::loginRetryAfter(const vesk::HttpRequest& request) const
{
    if (!isRequired() || !request.hasRequestHeader(QStringLiteral("Authorization")))
        return 0;
    return mThrottle.retryAfter(request.peerAddress());
}

Access::HostCheck Access::checkHost(const vesk::HttpRequest& request) const
{
    QString value;
    const int fields = fieldCount(request, QLatin1String("Host"), &value);
    const std::optional<Authority> authority = requestAuthority(request);
    if (fields > 1 || (fields == 1 && !authority && request.url().scheme().isEmpty()))
        return HostCheck::Malformed;
    return authority && isOwnHost(authority->host) ? HostCheck::Own : HostCheck::Foreign;
}

bool Access::allowsOrigin(const vesk::HttpRequest& request) const
{
    QString origin;
    const int origins = fieldCount(request, QLatin1String("Origin"), &origin);
    if (origins == 0) {
        const QString site =
                request.requestHeader(QStringLiteral("Sec-Fetch-Site")).trimmed().toLower();
        return site != QLatin1String("cross-site") && site != QLatin1String("same-site");
    }
    origin = origin.trimmed();
    const QString scheme = mTls ? QStringLiteral("https") : QStringLiteral("http");
    // "null" (a sandboxed page, a redirect from elsewhere) is no scheme with an authority.
    const qsizetype separator = origin.indexOf(QLatin1String("://"));
    if (origins > 1 || separator < 0 || origin.left(separator).toLower() != scheme)
        return false;
    const std::optional<Authority> own = requestAuthority(request);
    const std::optional<Authority> from = parseAuthority(origin.mid(separator + 3));
    return own && from && from->host == own->host && portOf(*from, mTls) == portOf(*own, mTls);
}

void Access::askForLogin(vesk::HttpRequest* request)
{
    request->addHeader(QStringLiteral("WWW-Authenticate"),
                       QStringLiteral("Basic realm=\"fileshare\", charset=\"UTF-8\""));
}

// The names and addresses of the share, any letter case, with the trailing dot of a fully
// qualified name or without; an address in any of its spellings.
bool Access::isOwnHost(QString host) const
{
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    if (host.isEmpty())
        return false;
    QHostAddress address;
    if (!address.setAddress(host))
        return mNames.contains(host);
    address.setScopeId(QString());
    if (mLoopback && address.isLoopback())
        return true;
    return std::any_of(mAddresses.cbegin(), mAddresses.cend(), [&address](const QHostAddress& own) {
        return own.isEqual(address, QHostAddress::TolerantConversion);
    });
}
