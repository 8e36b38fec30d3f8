// SPDX-License-Identifier: MIT
#include "DeadProperties.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The tests read and plant raw values under this name without going through DeadProperties, so it
// must match the name that class uses. With a different name, the check that the attribute is gone
// would pass without proving anything.
constexpr char attribute[] = "user.fileshare.properties";

// A file in a temporary folder, open for its properties; skips where the file system keeps
// no user extended attributes.
struct Place
{
    QTemporaryDir dir;
    // A negative value means not open, which is how the destructor knows what to close after
    // open() failed partway.
    int folder = -1;
    int file = -1;

    bool open()
    {
        QFile made(dir.filePath(QStringLiteral("f.txt")));
        if (!dir.isValid() || !made.open(QIODevice::WriteOnly))
            return false;
        made.close();
        folder = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY);
        // Read-only is enough even for saving: setting a user attribute depends on write
        // permission for the file, not on the mode of the descriptor.
        file = openat(folder, "f.txt", O_RDONLY);
        return folder >= 0 && file >= 0;
    }
    bool hasAttributes() const
    {
        // Only ENOTSUP counts as lacking support. Any other error lets the test go on and fail
        // visibly instead of being skipped. The probe has its own name, so it does not disturb the
        // attribute under test.
        return fsetxattr(file, "user.probe", "x", 1, 0) == 0 || errno != ENOTSUP;
    }
    // The body runs before the members are destroyed, so both descriptors are closed before
    // QTemporaryDir removes the folder.
    ~Place()
    {
        if (file >= 0)
            close(file);
        if (folder >= 0)
            close(folder);
    }
};

} // namespace

class tst_DeadProperties : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void storesAndRemovesWhole();
    void refusesPastItsBounds_data();
    void refusesPastItsBounds();
    void takesAForeignValueForNone();
    void readsNoLinkTarget();
};

void tst_DeadProperties::storesAndRemovesWhole()
{
    Place place;
    QVERIFY(place.open());
    if (!place.hasAttributes())
        QSKIP("no user extended attributes on this file system");
    DeadProperties properties;
    properties.set(QStringLiteral("urn:a"), QStringLiteral("x"), "<v>1</v>");
    properties.set(QString(), QStringLiteral("plain"), "<v/>");
    // Setting the same namespace and name again replaces the value, so two properties remain after
    // three calls.
    properties.set(QStringLiteral("urn:a"), QStringLiteral("x"), "<v>2</v>");
    QCOMPARE(properties.properties().size(), 2);
    QCOMPARE(properties.save(place.file), 0);
    // Saved through the file's descriptor but loaded by folder and name, so both ways must reach
    // the same attribute.
    const DeadProperties loaded = DeadProperties::loadAt(place.folder, "f.txt");
    QCOMPARE(loaded.serialize(), properties.serialize());
    QCOMPARE(loaded.find(QStringLiteral("urn:a"), QStringLiteral("x"))->value,
             QByteArray("<v>2</v>"));
    QVERIFY(!loaded.find(QStringLiteral("urn:b"), QStringLiteral("x")));
    // No properties left: the attribute goes too.
    properties.remove(QStringLiteral("urn:a"), QStringLiteral("x"));
    properties.remove(QString(), QStringLiteral("plain"));
    QCOMPARE(properties.save(place.file), 0);
    // A null buffer of size 0 asks only for the length. An attribute left behind empty would give
    // 0; only a missing one gives -1 with ENODATA.
    QCOMPARE(fgetxattr(place.file, attribute, nullptr, 0), ssize_t(-1));
    QCOMPARE(errno, ENODATA);
    QVERIFY(DeadProperties::load(place.file).isEmpty());
}

void tst_DeadProperties::refusesPastItsBounds_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("valueBytes");
    // The addition binds tighter than the shift operator, so the row holds maxCount + 1 and then
    // 1.
    QTest::newRow("too many") << DeadProperties::maxCount + 1 << 1;
    // The value alone takes up all of maxBytes, so the names and the property already kept push
    // the total past the bound.
    QTest::newRow("too large") << 1 << DeadProperties::maxBytes;
}

// What was stored stays as it was when a change does not fit.
void tst_DeadProperties::refusesPastItsBounds()
{
    QFETCH(int, count);
    QFETCH(int, valueBytes);
    Place place;
    QVERIFY(place.open());
    if (!place.hasAttributes())
        QSKIP("no user extended attributes on this file system");
    DeadProperties kept;
    kept.set(QStringLiteral("urn:a"), QStringLiteral("kept"), "<v>k</v>");
    QCOMPARE(kept.save(place.file), 0);
    // Works on a copy, leaving kept as the record of what the file should still hold after the
    // refused save.
    DeadProperties properties = kept;
    for (int i = 0; i < count; ++i)
        properties.set(QStringLiteral("urn:a"), QStringLiteral("p%1").arg(i),
                       QByteArray(valueBytes, 'v'));
    QCOMPARE(properties.save(place.file), -1);
    // Must directly follow the save, since another library call could overwrite errno.
    QCOMPARE(errno, E2BIG);
    QCOMPARE(DeadProperties::load(place.file).serialize(), kept.serialize());
}

void tst_DeadProperties::takesAForeignValueForNone()
{
    Place place;
    QVERIFY(place.open());
    if (!place.hasAttributes())
        QSKIP("no user extended attributes on this file system");
    // The length is given explicitly because the third byte is zero, where a plain C string would
    // end. Eight escaped bytes and the nine characters of " not ours" make 17.
    const QByteArray garbage("\x46\x53\x00\x01\xff\xff\xff\xff not ours", 17);
    QCOMPARE(fsetxattr(place.file, attribute, garbage.constData(), size_t(garbage.size()), 0), 0);
    // A value that cannot be read as properties gives an empty set, the same result as having no
    // attribute.
    QVERIFY(DeadProperties::load(place.file).isEmpty());
}

// A link in a folder has no properties of its own here, whatever the file it names has.
void tst_DeadProperties::readsNoLinkTarget()
{
    Place place;
    QVERIFY(place.open());
    if (!place.hasAttributes())
        QSKIP("no user extended attributes on this file system");
    DeadProperties properties;
    properties.set(QStringLiteral("urn:a"), QStringLiteral("x"), "<v>1</v>");
    QCOMPARE(properties.save(place.file), 0);
    QCOMPARE(symlinkat("f.txt", place.folder, "link"), 0);
    QVERIFY(DeadProperties::loadAt(place.folder, "link").isEmpty());
    // Shows that the file does hold a property, so the empty result for the link comes from not
    // following it and not from a save that stored nothing.
    QVERIFY(!DeadProperties::loadAt(place.folder, "f.txt").isEmpty());
}

QTEST_GUILESS_MAIN(tst_DeadProperties)
#include "tst_deadproperties.moc"
