// SPDX-License-Identifier: MIT
#ifndef FILESHARE_DEADPROPERTIES_H
#define FILESHARE_DEADPROPERTIES_H

#include <QByteArray>
#include <QList>
#include <QString>

/**
 * The properties a WebDAV client set on a file or folder (PROPPATCH), kept with the file itself
 * in one extended attribute of the user namespace ("user.fileshare.properties"), so that they
 * move with a rename, go with the file and survive a restart. All of a resource's properties are
 * one value, written with one fsetxattr(2): a change is whole or not made at all.
 *
 * A file system without user extended attributes keeps none: save() fails with ENOTSUP and the
 * client hears that the property cannot be set there.
 */
class DeadProperties
{
public:
    /** One property: its namespace and local name, and its value as a small XML document. */
    struct Property
    {
        QString ns;
        QString name;
        QByteArray value;
    };

    /** The most properties one resource keeps. */
    static constexpr int maxCount = 256;
    /** The most bytes the properties of one resource take together, as stored. */
    static constexpr int maxBytes = 60 * 1024;

    /** The properties of the open file or folder @a fd; none if it has none or they are unreadable. */
    static DeadProperties load(int fd);
    /** The same for @a name in the open folder @a folder; a link at @a name has none. */
    static DeadProperties loadAt(int folder, const QByteArray& name);

    const QList<Property>& properties() const { return mProperties; }
    bool isEmpty() const { return mProperties.isEmpty(); }
    const Property* find(const QString& ns, const QString& name) const;
    void set(const QString& ns, const QString& name, const QByteArray& value);
    void remove(const QString& ns, const QString& name);

    /** The stored form; empty for no properties. */
    QByteArray serialize() const;
    /**
     * Stores the properties on @a fd, replacing what it had (no properties removes the
     * attribute). 0, or -1 with errno: E2BIG past maxCount or maxBytes, ENOSPC or E2BIG when the
     * file system has no room for them, ENOTSUP where it keeps none.
     */
    int save(int fd) const;
    /** Gives @a to the properties of @a from; 0 or -1 with errno as save(). */
    static int copy(int from, int to);

private:
    static DeadProperties parse(const QByteArray& stored);

    QList<Property> mProperties;
};

#endif // FILESHARE_DEADPROPERTIES_H
