// SPDX-License-Identifier: MIT
#include "DeadProperties.h"

#include <QDataStream>
#include <QIODevice>

#include <cerrno>
#include <functional>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr char attributeName[] = "user.fileshare.properties";
// The first field of the stored form: another layout later gets another number.
constexpr quint32 formatVersion = 0x46530001;

QByteArray readAttribute(const std::function<ssize_t(char*, size_t)>& get)
{
    QByteArray stored(DeadProperties::maxBytes, Qt::Uninitialized);
    const ssize_t got = get(stored.data(), size_t(stored.size()));
    if (got <= 0)
        return QByteArray();
    stored.truncate(got);
    return stored;
}

} // namespace

DeadProperties DeadProperties::load(int fd)
{
    return parse(readAttribute(
            [fd](char* data, size_t size) { return fgetxattr(fd, attributeName, data, size); }));
}

DeadProperties DeadProperties::loadAt(int folder, const QByteArray& name)
{
    // Opened without following a link and without waiting (a FIFO put there never blocks): a
    // link has no properties of its own here. An open and an fgetxattr() cost the kernel less
    // than a path through /proc would.
    const int fd = openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return DeadProperties();
    DeadProperties properties = load(fd);
    close(fd);
    return properties;
}

const DeadProperties::Property* DeadProperties::find(const QString& ns, const QString& name) const
{
    for (const Property& property : mProperties) {
        if (property.ns == ns && property.name == name)
            return &property;
    }
    return nullptr;
}

void DeadProperties::set(const QString& ns, const QString& name, const QByteArray& value)
{
    for (Property& property : mProperties) {
        if (property.ns == ns && property.name == name) {
            property.value = value;
            return;
        }
    }
    mProperties.append(Property{ ns, name, value });
}

void DeadProperties::remove(const QString& ns, const QString& name)
{
    mProperties.removeIf(
            [&](const Property& property) { return property.ns == ns && property.name == name; });
}

QByteArray DeadProperties::serialize() const
{
    if (mProperties.isEmpty())
        return QByteArray();
    QByteArray stored;
    QDataStream out(&stored, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << formatVersion << quint32(mProperties.size());
    for (const Property& property : mProperties)
        out << property.ns << property.name << property.value;
    return stored;
}

int DeadProperties::save(int fd) const
{
    const QByteArray stored = serialize();
    if (mProperties.size() > maxCount || stored.size() > maxBytes) {
        errno = E2BIG;
        return -1;
    }
    if (stored.isEmpty()) {
        if (fremovexattr(fd, attributeName) != 0 && errno != ENODATA)
            return -1;
        return 0;
    }
    return fsetxattr(fd, attributeName, stored.constData(), size_t(stored.size()), 0);
}

int DeadProperties::copy(int from, int to)
{
    return load(from).save(to);
}

// Whatever the attribute holds is checked as it is read: a value someone else wrote there
// counts as no properties.
DeadProperties DeadProperties::parse(const QByteArray& stored)
{
    DeadProperties properties;
    if (stored.isEmpty())
        return properties;
    QDataStream in(stored);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 version = 0, count = 0;
    in >> version >> count;
    if (version != formatVersion || count > quint32(maxCount))
        return properties;
    for (quint32 i = 0; i < count; ++i) {
        Property property;
        in >> property.ns >> property.name >> property.value;
        if (in.status() != QDataStream::Ok || property.name.isEmpty())
            return DeadProperties();
        properties.mProperties.append(property);
    }
    return properties;
}
