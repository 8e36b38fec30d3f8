// SPDX-License-Identifier: MIT
#include "DavXml.h"

#include <QHash>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>

#include <cstring>

namespace {

// Deeper values than this are refused: no client nests a property's value this far, and each
// level costs the reader and writer a frame.
constexpr int maxValueDepth = 64;
// The most instructions one PROPPATCH may carry, whatever its size: each gets a line in the
// answer.
constexpr int maxUpdates = 10000;
// The most properties one PROPFIND may name: each is looked up for every member of a folder.
constexpr int maxNames = 1000;
// What the stream holds before it stops asking its producer for more.
constexpr qint64 lowWater = 32 * 1024;

bool isDav(const QXmlStreamReader& reader, QLatin1String name)
{
    return reader.namespaceUri() == DavXml::davNs && reader.name() == name;
}

// Moves to the next start or end element; a document type, or an error, ends the reading.
bool nextElement(QXmlStreamReader& reader, QString* error)
{
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::DTD) {
            *error = QStringLiteral("a document type is not accepted");
            return false;
        }
        if (token == QXmlStreamReader::StartElement || token == QXmlStreamReader::EndElement)
            return true;
    }
    if (reader.hasError())
        *error = reader.errorString();
    return false;
}

// The names inside the element the reader stands on (prop, include), up to its end.
bool readNames(QXmlStreamReader& reader, QList<DavXml::Name>* names, QString* error)
{
    while (nextElement(reader, error)) {
        if (reader.isEndElement())
            return true;
        names->append(DavXml::Name{ reader.namespaceUri().toString(), reader.name().toString() });
        reader.skipCurrentElement();
        if (reader.hasError()) {
            *error = reader.errorString();
            return false;
        }
    }
    return false;
}

// The rest of the document after the root's end: nothing but what XML allows there.
bool readToEnd(QXmlStreamReader& reader, QString* error)
{
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::DTD) {
            *error = QStringLiteral("a document type is not accepted");
            return false;
        }
    }
    if (reader.hasError() && reader.error() != QXmlStreamReader::PrematureEndOfDocumentError) {
        *error = reader.errorString();
        return false;
    }
    return true;
}

// Copies the content of the element the reader stands on, up to its end, into a stored value.
bool readValue(QXmlStreamReader& reader, QByteArray* value, QString* error)
{
    QXmlStreamWriter writer(value);
    writer.writeStartElement(QStringLiteral("v"));
    int depth = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        switch (token) {
        case QXmlStreamReader::StartElement:
            if (++depth > maxValueDepth) {
                *error = QStringLiteral("a property value nested too deep");
                return false;
            }
            writer.writeCurrentToken(reader);
            break;
        case QXmlStreamReader::EndElement:
            if (depth-- == 0) {
                writer.writeEndElement();
                return true;
            }
            writer.writeCurrentToken(reader);
            break;
        case QXmlStreamReader::Characters:
            writer.writeCurrentToken(reader);
            break;
        case QXmlStreamReader::DTD:
            *error = QStringLiteral("a document type is not accepted");
            return false;
        default:
            break;
        }
    }
    *error = reader.hasError() ? reader.errorString() : QStringLiteral("unexpected end");
    return false;
}

} // namespace

namespace DavXml {

std::optional<Propfind> parsePropfind(const QByteArray& body, QString* error)
{
    Propfind propfind;
    if (body.trimmed().isEmpty())
        return propfind;
    QXmlStreamReader reader(body);
    if (!nextElement(reader, error))
        return std::nullopt;
    if (!isDav(reader, QLatin1String("propfind"))) {
        *error = QStringLiteral("not a propfind");
        return std::nullopt;
    }
    bool chosen = false;
    while (nextElement(reader, error)) {
        if (reader.isEndElement())
            return readToEnd(reader, error) ? std::optional<Propfind>(propfind) : std::nullopt;
        if (isDav(reader, QLatin1String("prop")) || isDav(reader, QLatin1String("include"))) {
            const bool prop = reader.name() == QLatin1String("prop");
            if (prop) {
                if (chosen)
                    break;
                propfind.kind = Propfind::Prop;
                chosen = true;
            }
            if (!readNames(reader, &propfind.names, error))
                return std::nullopt;
            if (propfind.names.size() > maxNames) {
                *error = QStringLiteral("more than %1 properties asked for").arg(maxNames);
                return std::nullopt;
            }
            continue;
        }
        if (isDav(reader, QLatin1String("allprop")) || isDav(reader, QLatin1String("propname"))) {
            if (chosen)
                break;
            propfind.kind = reader.name() == QLatin1String("allprop") ? Propfind::AllProp
                                                                      : Propfind::PropName;
            chosen = true;
        }
        // Elements of other namespaces are extensions to be ignored (RFC 4918, section 17).
        reader.skipCurrentElement();
    }
    if (error->isEmpty())
        *error = QStringLiteral("a propfind asks for one thing");
    return std::nullopt;
}

std::optional<QList<Update>> parsePropertyUpdate(const QByteArray& body, QString* error)
{
    QList<Update> updates;
    QXmlStreamReader reader(body);
    if (!nextElement(reader, error))
        return std::nullopt;
    if (!isDav(reader, QLatin1String("propertyupdate"))) {
        *error = QStringLiteral("not a propertyupdate");
        return std::nullopt;
    }
    while (nextElement(reader, error)) {
        if (reader.isEndElement()) {
            if (updates.isEmpty()) {
                *error = QStringLiteral("nothing to update");
                return std::nullopt;
            }
            return readToEnd(reader, error) ? std::optional<QList<Update>>(updates) : std::nullopt;
        }
        const bool set = isDav(reader, QLatin1String("set"));
        if (!set && !isDav(reader, QLatin1String("remove"))) {
            reader.skipCurrentElement();
            continue;
        }
        // set and remove hold one prop each, and prop the properties.
        while (nextElement(reader, error)) {
            if (reader.isEndElement())
                break;
            if (!isDav(reader, QLatin1String("prop"))) {
                reader.skipCurrentElement();
                continue;
            }
            while (nextElement(reader, error)) {
                if (reader.isEndElement())
                    break;
                Update update;
                update.remove = !set;
                update.name = Name{ reader.namespaceUri().toString(), reader.name().toString() };
                if (set) {
                    if (!readValue(reader, &update.value, error))
                        return std::nullopt;
                } else {
                    reader.skipCurrentElement();
                }
                updates.append(update);
                if (updates.size() > maxUpdates) {
                    *error = QStringLiteral("more than %1 properties at once").arg(maxUpdates);
                    return std::nullopt;
                }
            }
        }
    }
    if (error->isEmpty())
        *error = QStringLiteral("unexpected end");
    return std::nullopt;
}

void writeValue(QXmlStreamWriter& writer, const QByteArray& value)
{
    QXmlStreamReader reader(value);
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            // The first is the value's own wrapper.
            if (depth++ > 0)
                writer.writeCurrentToken(reader);
            break;
        case QXmlStreamReader::EndElement:
            if (--depth > 0)
                writer.writeCurrentToken(reader);
            break;
        case QXmlStreamReader::Characters:
            writer.writeCurrentToken(reader);
            break;
        default:
            break;
        }
    }
}

void writeStartProperty(QXmlStreamWriter& writer, const Name& name)
{
    writer.writeStartElement(name.ns, name.name);
}

QString statusLine(int status)
{
    static const QHash<int, QString> reasons{
        { 200, QStringLiteral("OK") },
        { 201, QStringLiteral("Created") },
        { 204, QStringLiteral("No Content") },
        { 403, QStringLiteral("Forbidden") },
        { 404, QStringLiteral("Not Found") },
        { 409, QStringLiteral("Conflict") },
        { 412, QStringLiteral("Precondition Failed") },
        { 423, QStringLiteral("Locked") },
        { 424, QStringLiteral("Failed Dependency") },
        { 500, QStringLiteral("Internal Server Error") },
        { 507, QStringLiteral("Insufficient Storage") },
    };
    return QStringLiteral("HTTP/1.1 %1 %2").arg(status).arg(reasons.value(status));
}

QByteArray errorBody(const QString& condition)
{
    QByteArray body;
    QXmlStreamWriter writer(&body);
    writer.writeStartDocument();
    writer.writeNamespace(davNs, QStringLiteral("D"));
    writer.writeStartElement(davNs, QStringLiteral("error"));
    writer.writeEmptyElement(davNs, condition);
    writer.writeEndElement();
    writer.writeEndDocument();
    return body;
}

QString href(const QString& path, bool collection)
{
    QString url = QStringLiteral("/files/");
    if (path.isEmpty())
        return url;
    const QStringList elements = path.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < elements.size(); ++i) {
        url += QString::fromLatin1(QUrl::toPercentEncoding(elements.at(i)));
        if (i + 1 < elements.size() || collection)
            url += QLatin1Char('/');
    }
    return url;
}

} // namespace DavXml

MultistatusStream::MultistatusStream(Producer producer, QObject* parent)
    : QIODevice(parent), mProducer(std::move(producer)), mWriter(&mText)
{
    // The writer appends to a string, which is cheaper than a device for its many small
    // pieces; a batch at a time goes out as UTF-8, which the declaration says.
    mText = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    mWriter.writeNamespace(DavXml::davNs, QStringLiteral("D"));
    mWriter.writeStartElement(DavXml::davNs, QStringLiteral("multistatus"));
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    fill();
}

qint64 MultistatusStream::bytesAvailable() const
{
    return mPending.size() - mTaken + QIODevice::bytesAvailable();
}

QByteArray MultistatusStream::readAllNow()
{
    QByteArray all;
    while (bytesAvailable() > 0)
        all += read(bytesAvailable());
    return all;
}

// Holds to this: until the document is closed, there is something to read.
void MultistatusStream::fill()
{
    while (!mDone && mPending.size() - mTaken < lowWater) {
        if (!mProducer(mWriter)) {
            mWriter.writeEndElement();
            mWriter.writeEndDocument();
            mDone = true;
            // The reader hears the end once it has taken the rest, after this read.
            QTimer::singleShot(0, this, [this]() { Q_EMIT readChannelFinished(); });
        }
        mPending += mText.toUtf8();
        mText.clear();
    }
}

qint64 MultistatusStream::readData(char* data, qint64 maxSize)
{
    const qint64 n = std::min(maxSize, mPending.size() - mTaken);
    std::memcpy(data, mPending.constData() + mTaken, size_t(n));
    mTaken += n;
    if (mTaken == mPending.size()) {
        mPending.clear();
        mTaken = 0;
    }
    fill();
    return n;
}

qint64 MultistatusStream::writeData(const char*, qint64)
{
    return -1;
}
