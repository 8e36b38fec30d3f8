// SPDX-License-Identifier: MIT
#include "Access.h"

#include <vesk/HttpRequest.h>

#include <QCryptographicHash>
#include <QString>

namespace {

QByteArray digest(const QByteArray& credentials)
{
    return QCryptographicHash::hash(credentials, QCryptographicHash::Sha256);
}

} // namespace

Access::Access(const QByteArray& credentials, const QStringList& hosts, bool tls)
    : mDigest(credentials.isEmpty() ? QByteArray() : digest(credentials)), mHosts(hosts), mTls(tls)
{ }

bool Access::allows(const vesk::HttpRequest& request) const
{
    if (!isRequired())
        return true;
    const QString header = request.requestHeader(QStringLiteral("Authorization")).trimmed();
    const QLatin1String scheme("Basic ");
    if (!header.startsWith(scheme, Qt::CaseInsensitive))
        return false;
    const QByteArray::FromBase64Result given =
            QByteArray::fromBase64Encoding(header.mid(scheme.size()).trimmed().toLatin1(),
                                           QByteArray::AbortOnBase64DecodingErrors);
    if (!given)
        return false;
    // Digests of equal length, compared byte for byte to the end: the time taken tells
    // nothing about how much of a guess was right, nor about the password's length.
    const QByteArray candidate = digest(*given);
    unsigned char difference = 0;
    for (qsizetype i = 0; i < mDigest.size(); ++i)
        difference |= static_cast<unsigned char>(candidate.at(i) ^ mDigest.at(i));
    return difference == 0;
}

bool Access::allowsHost(const vesk::HttpRequest& request) const
{
    const QString host = request.requestHeader(QStringLiteral("Host")).trimmed().toLower();
    // "[::1]:8080" keeps its brackets; "name:8080" and "name" give "name".
    const qsizetype colon = host.lastIndexOf(QLatin1Char(':'));
    const bool hasPort = colon >= 0 && host.indexOf(QLatin1Char(']'), colon) < 0;
    return mHosts.contains(hasPort ? host.left(colon) : host);
}

bool Access::allowsOrigin(const vesk::HttpRequest& request) const
{
    if (!request.hasRequestHeader(QStringLiteral("Origin")))
        return true;
    const QString own = (mTls ? QStringLiteral("https://") : QStringLiteral("http://"))
            + request.requestHeader(QStringLiteral("Host")).trimmed();
    return request.requestHeader(QStringLiteral("Origin"))
                   .trimmed()
                   .compare(own, Qt::CaseInsensitive)
            == 0;
}

void Access::askForLogin(vesk::HttpRequest* request)
{
    request->addHeader(QStringLiteral("WWW-Authenticate"),
                       QStringLiteral("Basic realm=\"fileshare\", charset=\"UTF-8\""));
}
