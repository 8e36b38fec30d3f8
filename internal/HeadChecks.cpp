// SPDX-License-Identifier: MIT
#include "internal/HeadChecks.h"

#include <QHostAddress>
#include <QString>

namespace vesk::internal {

namespace {

    bool isTokenChar(char c)
    {
        // Bytes from 0x80 up match none of the ranges or the listed signs, so a name with UTF-8 in
        // it is refused.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || (c != '\0' && QByteArrayView("!#$%&'*+-.^_`|~").contains(c));
    }

    // A reg-name or IPv4 address: unreserved, percent-encoded and sub-delimiter characters.
    bool isRegName(QStringView host)
    {
        for (const QChar c : host) {
            const char16_t u = c.unicode();
            // The bound comes before the narrowing to char: U+012D would otherwise be cut to 0x2D
            // and pass as '-'. A '%' passes without a look at the digits after it.
            const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')
                    || (u >= '0' && u <= '9')
                    || (u < 0x80 && QByteArrayView("-._~%!$&'()*+,;=").contains(char(u)));
            if (!ok)
                return false;
        }
        return true;
    }

} // namespace

bool isFieldName(QByteArrayView name)
{
    // The loop below would accept an empty name.
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

bool isHostValue(QStringView value)
{
    QStringView host = value;
    QStringView port;
    if (value.startsWith(u'[')) {
        const qsizetype close = value.indexOf(u']');
        if (close < 0)
            return false;
        // For "[::1]:8080", close is 4, host "::1", rest ":8080" and port "8080".
        host = value.mid(1, close - 1);
        const QStringView rest = value.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(u':'))
            return false;
        port = rest.mid(1);
        QHostAddress address;
        if (!address.setAddress(host.toString())
            || address.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    } else {
        // An IPv6 address without brackets fails: "::1" splits into host ":" and port "1", and
        // isRegName() takes no colon.
        const qsizetype colon = value.lastIndexOf(u':');
        if (colon >= 0) {
            host = value.left(colon);
            port = value.mid(colon + 1);
        }
        if (host.isEmpty() || !isRegName(host))
            return false;
    }
    // With at most five digits toUInt() cannot overflow; its failure result, 0, would pass the
    // range check.
    if (port.size() > 5)
        return false;
    for (const QChar c : port) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return port.isEmpty() || port.toUInt() <= 65535;
}

} // namespace vesk::internal
