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

Access::Access(const QByteArray& credentials)
    : mDigest(credentials.isEmpty() ? QByteArray() : digest(credentials))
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

void Access::askForLogin(vesk::HttpRequest* request)
{
    request->addHeader(QStringLiteral("WWW-Authenticate"),
                       QStringLiteral("Basic realm=\"fileshare\", charset=\"UTF-8\""));
}
