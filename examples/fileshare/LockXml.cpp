// SPDX-License-Identifier: MIT
#include "LockXml.h"

#include "DavLocks.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace {

// Reads lock requests with a pull parser and writes lock answers with a stream writer, with lock
// elements matched or written in the one namespace below. The parser goes down one element level
// at a time, and a branch consumes its child up to the end tag so that the loop above can go on to
// the sibling. A client's owner element is copied into bytes of its own while parsing; those bytes
// are parsed again and spliced in when a lock is described. Functions that return a body build a
// whole document around a local writer, while the property writers add one element to a document
// the caller has open.
constexpr QLatin1String dav("DAV:");

// Past this nesting a body is refused: a lockinfo is three levels deep, an owner a few more.
constexpr int maxDepth = 64;

// Compares the namespace URI and not the prefix, so lockinfo, D:lockinfo and x:lockinfo all match
// as long as they are bound to DAV:.
bool isDav(const QXmlStreamReader& reader, QLatin1String name)
{
    return reader.namespaceUri() == dav && reader.name() == name;
}

// Reads the next element or end inside the current element; false at its end or on an error.
bool nextChild(QXmlStreamReader& reader)
{
    // The caller must have consumed the previous child up to its end tag; otherwise this steps
    // into that child's own children and takes them for siblings.
    return reader.readNextStartElement();
}

// The owner element under the reader, copied token by token into a document of its own.
bool copyOwner(QXmlStreamReader& reader, QByteArray* owner, QString* error)
{
    QXmlStreamWriter writer(owner);
    // Declared before any element is open, so the declaration lands on the owner element and the
    // copy does not depend on the request's root.
    writer.writeNamespace(dav, QStringLiteral("D"));
    int depth = 0;
    do {
        // The owner element itself counts as depth 1, so 63 levels fit below it and the start tag
        // that reaches 65 stops the copy.
        if (reader.tokenType() == QXmlStreamReader::StartElement && ++depth > maxDepth) {
            *error = QStringLiteral("owner nested too deeply");
            return false;
        }
        if (reader.tokenType() == QXmlStreamReader::EndElement)
            --depth;
        // Written after the count is lowered but before it is tested, so the owner's own end tag
        // is copied too. The reader is then left on that tag, which is where nextChild() has to
        // start from.
        writer.writeCurrentToken(reader);
        if (depth == 0)
            return true;
        reader.readNext();
        if (reader.tokenType() == QXmlStreamReader::DTD)
            break;
    } while (!reader.atEnd() && !reader.hasError());
    *error = QStringLiteral("malformed owner");
    return false;
}

void writeActiveLock(QXmlStreamWriter& writer, const DavLock& lock, qint64 secondsLeft,
                     const QString& rootHref)
{
    writer.writeStartElement(dav, QStringLiteral("activelock"));
    writer.writeStartElement(dav, QStringLiteral("locktype"));
    writer.writeEmptyElement(dav, QStringLiteral("write"));
    writer.writeEndElement();
    writer.writeStartElement(dav, QStringLiteral("lockscope"));
    writer.writeEmptyElement(
            dav, lock.exclusive ? QStringLiteral("exclusive") : QStringLiteral("shared"));
    writer.writeEndElement();
    writer.writeTextElement(dav, QStringLiteral("depth"),
                            lock.deep ? QStringLiteral("infinity") : QStringLiteral("0"));
    if (!lock.owner.isEmpty()) {
        // The owner was written by the same writer class: it reads back without surprises.
        // Its own element is written here, where DAV: is declared already; what is inside
        // keeps the declarations it came with.
        QXmlStreamReader owner(lock.owner);
        // Steps onto the stored owner's start tag, so that the loop below begins with its content
        // and does not nest one owner in another.
        owner.readNextStartElement();
        writer.writeStartElement(dav, QStringLiteral("owner"));
        while (!owner.atEnd()) {
            owner.readNext();
            // The end of the stored document must not be passed on: writing that token would close
            // every element still open in the answer. The last end tag copied is the owner's own
            // and closes the element started above, so no writeEndElement() follows the loop.
            if (owner.isStartElement() || owner.isEndElement() || owner.isCharacters()
                || owner.isComment() || owner.isProcessingInstruction())
                writer.writeCurrentToken(owner);
        }
    }
    writer.writeTextElement(dav, QStringLiteral("timeout"),
                            QStringLiteral("Second-%1").arg(secondsLeft));
    writer.writeStartElement(dav, QStringLiteral("locktoken"));
    writer.writeTextElement(dav, QStringLiteral("href"), QString::fromLatin1(lock.token));
    writer.writeEndElement();
    writer.writeStartElement(dav, QStringLiteral("lockroot"));
    writer.writeTextElement(dav, QStringLiteral("href"), rootHref);
    writer.writeEndElement();
    writer.writeEndElement();
}

void startDocument(QXmlStreamWriter& writer, const QString& root)
{
    writer.writeStartDocument();
    // Comes before the root is started, so the prefix is declared once on the root and the
    // elements below it share it.
    writer.writeNamespace(dav, QStringLiteral("D"));
    writer.writeStartElement(dav, root);
}

} // namespace

// The first problem found is the one reported: each later stage runs only while no reason is set.
// A partly filled result is dropped on failure.
std::optional<LockXml::LockInfo> LockXml::parseLockInfo(const QByteArray& body, QString* error)
{
    QXmlStreamReader reader(body);
    LockInfo info;
    bool scope = false;
    bool type = false;
    QString why;
    // The document: one lockinfo element, nothing resolved from a DTD.
    while (!reader.atEnd() && !reader.isStartElement()) {
        reader.readNext();
        if (reader.tokenType() == QXmlStreamReader::DTD) {
            why = QStringLiteral("a DTD is not accepted");
            break;
        }
    }
    // An empty or broken body has a parser error by now, so it skips this check and is reported as
    // malformed XML further down.
    if (why.isEmpty() && !reader.hasError() && !isDav(reader, QLatin1String("lockinfo")))
        why = QStringLiteral("not a lockinfo element");
    while (why.isEmpty() && !reader.hasError() && nextChild(reader)) {
        if (isDav(reader, QLatin1String("lockscope"))) {
            while (nextChild(reader)) {
                if (isDav(reader, QLatin1String("exclusive"))
                    || isDav(reader, QLatin1String("shared"))) {
                    // If several scopes are given, the last one wins. The separate flag is needed
                    // because the field starts out true and cannot show that a scope was really
                    // sent.
                    info.exclusive = reader.name() == QLatin1String("exclusive");
                    scope = true;
                }
                reader.skipCurrentElement();
            }
        } else if (isDav(reader, QLatin1String("locktype"))) {
            while (nextChild(reader)) {
                if (isDav(reader, QLatin1String("write")))
                    type = true;
                reader.skipCurrentElement();
            }
        } else if (isDav(reader, QLatin1String("owner"))) {
            // On failure the reader stays in the middle of the owner; the reason just set keeps
            // the loops below from reading on from there.
            if (!copyOwner(reader, &info.owner, &why))
                break;
        } else {
            // Elements of other namespaces or later versions are ignored (RFC 4918, 17).
            reader.skipCurrentElement();
        }
    }
    // The rest of the document must be well-formed too.
    while (why.isEmpty() && !reader.atEnd()) {
        // The loop above stops at the end tag of lockinfo, so a second root or stray text after it
        // is noticed only by reading to the end.
        reader.readNext();
        if (reader.tokenType() == QXmlStreamReader::DTD)
            why = QStringLiteral("a DTD is not accepted");
    }
    if (why.isEmpty() && reader.hasError())
        why = QStringLiteral("malformed XML: %1").arg(reader.errorString());
    if (why.isEmpty() && !scope)
        why = QStringLiteral("no lockscope of exclusive or shared");
    if (why.isEmpty() && !type)
        why = QStringLiteral("only write locks exist");
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return std::nullopt;
    }
    return info;
}

// Writes one lockentry for each scope, both with the type write. The writer must already be inside
// the element that is to hold the property.
void LockXml::writeSupportedLock(QXmlStreamWriter& writer)
{
    writer.writeStartElement(dav, QStringLiteral("supportedlock"));
    for (const QString& scope : { QStringLiteral("exclusive"), QStringLiteral("shared") }) {
        writer.writeStartElement(dav, QStringLiteral("lockentry"));
        writer.writeStartElement(dav, QStringLiteral("lockscope"));
        writer.writeEmptyElement(dav, scope);
        writer.writeEndElement();
        writer.writeStartElement(dav, QStringLiteral("locktype"));
        writer.writeEmptyElement(dav, QStringLiteral("write"));
        writer.writeEndElement();
        writer.writeEndElement();
    }
    writer.writeEndElement();
}

// An empty list still writes the element, without content, which tells the client that no lock
// covers the resource.
void LockXml::writeLockDiscovery(QXmlStreamWriter& writer, const QList<ActiveLock>& locks)
{
    writer.writeStartElement(dav, QStringLiteral("lockdiscovery"));
    for (const ActiveLock& active : locks)
        writeActiveLock(writer, active.lock, active.secondsLeft, active.rootHref);
    writer.writeEndElement();
}

QByteArray LockXml::lockBody(const DavLock& lock, qint64 secondsLeft, const QString& rootHref)
{
    QByteArray body;
    QXmlStreamWriter writer(&body);
    startDocument(writer, QStringLiteral("prop"));
    writer.writeStartElement(dav, QStringLiteral("lockdiscovery"));
    writeActiveLock(writer, lock, secondsLeft, rootHref);
    // Closes lockdiscovery and prop, both still open here.
    writer.writeEndDocument();
    return body;
}

QByteArray LockXml::errorBody(const QString& condition, const QStringList& hrefs)
{
    QByteArray body;
    QXmlStreamWriter writer(&body);
    startDocument(writer, QStringLiteral("error"));
    // The condition becomes an element name as it stands, so it must be a valid XML name; the
    // addresses below are written as text and get escaped.
    writer.writeStartElement(dav, condition);
    for (const QString& href : hrefs)
        writer.writeTextElement(dav, QStringLiteral("href"), href);
    writer.writeEndDocument();
    return body;
}

QByteArray LockXml::conflictBody(const QString& requestHref, const QStringList& lockedHrefs)
{
    QByteArray body;
    QXmlStreamWriter writer(&body);
    startDocument(writer, QStringLiteral("multistatus"));
    for (const QString& href : lockedHrefs) {
        writer.writeStartElement(dav, QStringLiteral("response"));
        writer.writeTextElement(dav, QStringLiteral("href"), href);
        writer.writeTextElement(dav, QStringLiteral("status"),
                                QStringLiteral("HTTP/1.1 423 Locked"));
        writer.writeStartElement(dav, QStringLiteral("error"));
        writer.writeEmptyElement(dav, QStringLiteral("no-conflicting-lock"));
        writer.writeEndElement();
        writer.writeEndElement();
    }
    writer.writeStartElement(dav, QStringLiteral("response"));
    writer.writeTextElement(dav, QStringLiteral("href"), requestHref);
    writer.writeStartElement(dav, QStringLiteral("propstat"));
    writer.writeStartElement(dav, QStringLiteral("prop"));
    // Names the property that could not be set, without a value. For a request on /a with a lock
    // on /a/b, the answer holds a 423 response for /a/b and then this one for /a.
    writer.writeEmptyElement(dav, QStringLiteral("lockdiscovery"));
    writer.writeEndElement();
    writer.writeTextElement(dav, QStringLiteral("status"),
                            QStringLiteral("HTTP/1.1 424 Failed Dependency"));
    // Closes propstat, response and multistatus, which are still open.
    writer.writeEndDocument();
    return body;
}
