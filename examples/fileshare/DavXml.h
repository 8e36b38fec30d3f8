// SPDX-License-Identifier: MIT
#ifndef FILESHARE_DAVXML_H
#define FILESHARE_DAVXML_H

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>
#include <QXmlStreamWriter>

#include <functional>
#include <optional>

/**
 * The XML of WebDAV (RFC 4918): the bodies of PROPFIND and PROPPATCH read with
 * QXmlStreamReader, namespaces resolved, and a document type refused outright, so that no
 * entity is ever declared, let alone expanded. Property values are kept as small documents of
 * their own ("<v>" and the value's content, every namespace declared where it is used), so
 * that they can be written into any response again with their namespaces intact.
 */
namespace DavXml {

inline const QString davNs = QStringLiteral("DAV:");

/** A property's name: its namespace ("" for none) and local name. */
struct Name
{
    QString ns;
    QString name;

    bool operator==(const Name& other) const { return ns == other.ns && name == other.name; }
};

/** What a PROPFIND asks for. */
struct Propfind
{
    enum Kind { AllProp, PropName, Prop } kind = AllProp;
    /** The properties of a Prop request, and those "include" adds to AllProp. */
    QList<Name> names;
};

/** One instruction of a PROPPATCH, in document order. */
struct Update
{
    bool remove = false;
    Name name;
    /** The value as stored (see above); empty for a removal. */
    QByteArray value;
};

/**
 * Reads a PROPFIND body; an empty one is allprop. Nothing, with @a error set, when it is not
 * well-formed, has a document type, or is not a propfind.
 */
std::optional<Propfind> parsePropfind(const QByteArray& body, QString* error);
/** Reads a PROPPATCH body, the same way. */
std::optional<QList<Update>> parsePropertyUpdate(const QByteArray& body, QString* error);

/** Writes the content of a stored @a value into @a writer, inside the current element. */
void writeValue(QXmlStreamWriter& writer, const QByteArray& value);
/** Starts the element of property @a name. */
void writeStartProperty(QXmlStreamWriter& writer, const Name& name);
/** "HTTP/1.1 200 OK" and the like, for a status element. */
QString statusLine(int status);
/** A DAV:error body holding the one empty element @a condition of the DAV: namespace. */
QByteArray errorBody(const QString& condition);
/** The URL path of @a path in the share below "/files/", each element percent-encoded. */
QString href(const QString& path, bool collection);

} // namespace DavXml

/**
 * A 207 Multi-Status body made while it goes out: a device that a DataStream reads like a
 * file of unknown length, and that asks its producer for the next few responses whenever what
 * it holds runs low. However many responses there are, it holds about one batch of them.
 *
 * The producer writes into the writer it is given and returns false once it wrote its last
 * response; the stream then closes the document. Whoever creates the stream owns it.
 */
class MultistatusStream : public QIODevice
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MultistatusStream)

public:
    using Producer = std::function<bool(QXmlStreamWriter&)>;

    MultistatusStream(Producer producer, QObject* parent = nullptr);

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    /** Everything at once, for a short response or a test. */
    QByteArray readAllNow();

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    void fill();

    Producer mProducer;
    QString mText;
    QXmlStreamWriter mWriter;
    QByteArray mPending;
    qint64 mTaken = 0;
    bool mDone = false;
};

#endif // FILESHARE_DAVXML_H
