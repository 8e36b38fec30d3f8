// SPDX-License-Identifier: MIT
#ifndef FILESHARE_IFHEADER_H
#define FILESHARE_IFHEADER_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

/**
 * The WebDAV If header (RFC 4918, section 10.4), parsed: lists of conditions, each list for the
 * request's resource or for the resource its tag names. A condition is a state token
 * (<urn:uuid:...>, <DAV:no-lock>) or an entity tag ([...]), either one possibly negated by Not.
 * The conditions of a list must all hold, and the header holds when one list does.
 *
 * Every state token in the header counts as submitted, whether or not its list holds: that is
 * how a client shows it holds a lock (tokens()).
 */
class IfHeader
{
public:
    /** The longest header taken; a longer one is refused as a whole. */
    static constexpr qsizetype maxBytes = 16 * 1024;

    struct Condition
    {
        bool negated = false;
        /** An entity tag (quoted, W/ included) rather than a state token. */
        bool isEntityTag = false;
        /** The state token without its angle brackets, or the entity tag without its brackets. */
        QByteArray value;
    };

    struct List
    {
        /** The resource tag as written, without angle brackets; empty: the request's resource. */
        QString resource;
        QList<Condition> conditions;
    };

    /** What evaluate() needs to know about the share. */
    struct Resources
    {
        /** The share path the request names. */
        QString requestPath;
        /** The share path of a resource tag (an absolute URL or path); nothing if elsewhere. */
        std::function<std::optional<QString>(const QString& tag)> pathOf;
        /** The current entity tag of @a path, quoted; nothing if it has none (or is not there). */
        std::function<std::optional<QByteArray>(const QString& path)> entityTagOf;
        /** Whether @a token names a lock held on @a path. */
        std::function<bool(const QString& path, const QByteArray& token)> tokenApplies;
    };

    /**
     * Parses the value of an If header; nothing, with a reason in @a error, when it does not
     * follow the grammar or is longer than maxBytes.
     */
    static std::optional<IfHeader> parse(const QByteArray& value, QString* error);

    const QList<List>& lists() const { return mLists; }
    /** Every state token in the header, in order, each once. */
    QList<QByteArray> tokens() const;
    /** Whether the header holds for the share as @a resources tells it. */
    bool evaluate(const Resources& resources) const;

private:
    QList<List> mLists;
};

#endif // FILESHARE_IFHEADER_H
