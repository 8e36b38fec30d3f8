// SPDX-License-Identifier: MIT
#ifndef FILESHARE_LOCKXML_H
#define FILESHARE_LOCKXML_H

#include "DavLocks.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QXmlStreamWriter;

/**
 * The XML of WebDAV locks (RFC 4918, section 14): the lockinfo body of a LOCK request read, and
 * the lockdiscovery and supportedlock properties and the bodies of LOCK's answers written. The
 * reader resolves no DTD and no entity beyond XML's own five: a document with a DTD is refused.
 */
namespace LockXml {

/** The largest LOCK body read. */
constexpr qint64 maxBodyBytes = 64 * 1024;

/** What a lockinfo element asks for. */
struct LockInfo
{
    bool exclusive = true;
    /**
     * The owner element as XML, written afresh from what the client sent, so that it stands
     * alone with its namespaces; empty without one.
     */
    QByteArray owner;
};

/** A lock as lockdiscovery tells it: with its time left and the address of its root. */
struct ActiveLock
{
    DavLock lock;
    qint64 secondsLeft = 0;
    QString rootHref;
};

/** Reads a lockinfo body; nothing, with the reason in @a error, if it is not one. */
std::optional<LockInfo> parseLockInfo(const QByteArray& body, QString* error);

/** The supportedlock property: exclusive and shared write locks. */
void writeSupportedLock(QXmlStreamWriter& writer);
/** The lockdiscovery property of a resource covered by @a locks. */
void writeLockDiscovery(QXmlStreamWriter& writer, const QList<ActiveLock>& locks);

/** The body of a granted or refreshed LOCK: a prop element with the lock's lockdiscovery. */
QByteArray lockBody(const DavLock& lock, qint64 secondsLeft, const QString& rootHref);
/**
 * An error element (RFC 4918, section 16) naming the precondition @a condition (a name in
 * DAV:, e.g. "lock-token-submitted") with the addresses @a hrefs inside it.
 */
QByteArray errorBody(const QString& condition, const QStringList& hrefs);
/**
 * The 207 answer of a deep LOCK refused because of locks below it: 423 for each address in
 * @a lockedHrefs, 424 for the request's own @a requestHref.
 */
QByteArray conflictBody(const QString& requestHref, const QStringList& lockedHrefs);

} // namespace LockXml

#endif // FILESHARE_LOCKXML_H
