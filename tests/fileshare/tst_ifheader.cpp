// SPDX-License-Identifier: MIT
#include "IfHeader.h"

#include <QTest>

// Three table-driven pairs: what a header parses into, which headers are refused, and whether a
// parsed header holds for a request path. The last pair judges against the small fixed share built
// by resources().
class tst_IfHeader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parses_data();
    void parses();
    void refuses_data();
    void refuses();
    void evaluates_data();
    void evaluates();
};

namespace {

// The share of the evaluation table: the file f, locked by t1 (t3 is a lock elsewhere), with
// entity tag "e1"; the file g, unlocked, "e2"; nothing else.
IfHeader::Resources resources(const QString& requestPath)
{
    IfHeader::Resources share;
    // Lists without a resource tag are judged against this path, so "(<urn:uuid:t1>)" holds for a
    // request on f and fails for one on g.
    share.requestPath = requestPath;
    share.pathOf = [](const QString& tag) -> std::optional<QString> {
        for (const QString prefix : { "http://share.test/files/", "/files/" }) {
            if (tag.startsWith(prefix))
                return tag.mid(prefix.size());
        }
        return std::nullopt;
    };
    // The quotes are part of the value, as they are in the parsed conditions. A path that names no
    // file, such as "new", has no tag at all.
    share.entityTagOf = [](const QString& path) -> std::optional<QByteArray> {
        if (path == QLatin1String("f"))
            return QByteArray("\"e1\"");
        if (path == QLatin1String("g"))
            return QByteArray("\"e2\"");
        return std::nullopt;
    };
    // Just t1 on f applies. "DAV:no-lock" therefore never does, which makes "Not <DAV:no-lock>"
    // true for any path in the table.
    share.tokenApplies = [](const QString& path, const QByteArray& token) {
        return path == QLatin1String("f") && token == "urn:uuid:t1";
    };
    return share;
}

} // namespace

void tst_IfHeader::parses_data()
{
    QTest::addColumn<QByteArray>("header");
    // One line per list: its resource, then its conditions ("!" for Not, "[]" for a tag).
    QTest::addColumn<QStringList>("lists");
    QTest::addColumn<QList<QByteArray>>("tokens");
    // The expected line starts with a space because the resource of an untagged list is empty and
    // each condition is preceded by one.
    QTest::newRow("one token") << QByteArray("(<urn:uuid:a>)") << QStringList{ " urn:uuid:a" }
                               << QList<QByteArray>{ "urn:uuid:a" };
    // The bracket inside the quotes must not end the condition: the value is "x]y" with its
    // quotes.
    QTest::newRow("token and entity tag")
            << QByteArray("(<urn:uuid:a> [\"x]y\"])") << QStringList{ " urn:uuid:a [\"x]y\"]" }
            << QList<QByteArray>{ "urn:uuid:a" };
    // The weak prefix W/ stays in the value, and Not covers just the condition that follows it. A
    // negated token is still reported among the tokens.
    QTest::newRow("two lists, not") << QByteArray("  (<urn:uuid:a>)(Not <DAV:no-lock> [W/\"w\"]) ")
                                    << QStringList{ " urn:uuid:a", " !DAV:no-lock [W/\"w\"]" }
                                    << QList<QByteArray>{ "urn:uuid:a", "DAV:no-lock" };
    QTest::newRow("not, any case, tabs")
            << QByteArray("(\tnOT\t<urn:uuid:a>)") << QStringList{ " !urn:uuid:a" }
            << QList<QByteArray>{ "urn:uuid:a" };
    // A resource applies to the lists after it until the next resource: two lists belong to the
    // first, one to "/files/b". Entity tags are not counted as tokens.
    QTest::newRow("tagged lists") << QByteArray(
            "<http://h/files/a> (<urn:uuid:a>) ([\"e\"]) </files/b> (<urn:uuid:b>)")
                                  << QStringList{ "http://h/files/a urn:uuid:a",
                                                  "http://h/files/a [\"e\"]",
                                                  "/files/b urn:uuid:b" }
                                  << QList<QByteArray>{ "urn:uuid:a", "urn:uuid:b" };
    // Both lists are kept, but the token is reported once.
    QTest::newRow("a token twice")
            << QByteArray("(<urn:uuid:a>) (Not <urn:uuid:a>)")
            << QStringList{ " urn:uuid:a", " !urn:uuid:a" } << QList<QByteArray>{ "urn:uuid:a" };
}

void tst_IfHeader::parses()
{
    QFETCH(QByteArray, header);
    QFETCH(QStringList, lists);
    QFETCH(QList<QByteArray>, tokens);
    QString error;
    const std::optional<IfHeader> parsed = IfHeader::parse(header, &error);
    QVERIFY2(parsed, qPrintable(error));
    QStringList seen;
    // Each list is written back as one line of text, so a mismatch prints readably. "(Not
    // <DAV:no-lock> [W/"w"])" becomes " !DAV:no-lock [W/"w"]".
    for (const IfHeader::List& list : parsed->lists()) {
        QString line = list.resource;
        for (const IfHeader::Condition& condition : list.conditions) {
            line += QLatin1Char(' ') + QLatin1String(condition.negated ? "!" : "");
            // Putting the brackets back keeps an entity tag apart from a token with the same text.
            line += condition.isEntityTag
                    ? QLatin1Char('[') + QString::fromLatin1(condition.value) + QLatin1Char(']')
                    : QString::fromLatin1(condition.value);
        }
        seen.append(line);
    }
    QCOMPARE(seen, lists);
    QCOMPARE(parsed->tokens(), tokens);
}

void tst_IfHeader::refuses_data()
{
    QTest::addColumn<QByteArray>("header");
    // Blank space alone is refused like an empty header; it does not parse to zero lists.
    QTest::newRow("empty") << QByteArray("  ");
    QTest::newRow("no parenthesis") << QByteArray("<urn:uuid:a>");
    QTest::newRow("empty list") << QByteArray("()");
    QTest::newRow("unclosed list") << QByteArray("(<urn:uuid:a>");
    QTest::newRow("unclosed token") << QByteArray("(<urn:uuid:a)");
    QTest::newRow("empty token") << QByteArray("(<>)");
    QTest::newRow("space in token") << QByteArray("(<urn:uuid:a b>)");
    // Not has to be followed by a condition, so on its own it leaves the list incomplete.
    QTest::newRow("not alone") << QByteArray("(Not)");
    QTest::newRow("bare word") << QByteArray("(urn:uuid:a)");
    QTest::newRow("tag without quotes") << QByteArray("([e1])");
    // The quoted tag is complete here; what is missing is the closing bracket.
    QTest::newRow("unclosed tag") << QByteArray("([\"e1\")");
    // A header is either all untagged or all tagged. Once it has begun with a bare list, a
    // resource may no longer appear.
    QTest::newRow("tag after untagged") << QByteArray("(<urn:uuid:a>) </files/b> (<urn:uuid:b>)");
    QTest::newRow("junk after a list") << QByteArray("</files/b> (<urn:uuid:b>) junk");
    QTest::newRow("a tag without its list") << QByteArray("</files/b>");
    // The hexadecimal escape ends at ">", which is no hex digit, so the token holds the single
    // byte 1.
    QTest::newRow("control character") << QByteArray("(<urn:uuid:\x01>)");
    // A megabyte of well-formed lists: refused for its length, not parsed.
    QTest::newRow("one megabyte") << QByteArray("(<urn:uuid:a>) ").repeated(1024 * 1024 / 15);
}

void tst_IfHeader::refuses()
{
    QFETCH(QByteArray, header);
    QString error;
    QVERIFY(!IfHeader::parse(header, &error));
    // The message has to be filled in for each refusal, as parses() prints it when a header
    // unexpectedly fails.
    QVERIFY(!error.isEmpty());
}

void tst_IfHeader::evaluates_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("holds");
    QTest::newRow("the lock's token") << QByteArray("(<urn:uuid:t1>)") << "f" << true;
    QTest::newRow("another lock's token") << QByteArray("(<urn:uuid:t3>)") << "f" << false;
    QTest::newRow("the token on another file") << QByteArray("(<urn:uuid:t1>)") << "g" << false;
    // No lock has this token, so it fails even though f is locked.
    QTest::newRow("no-lock") << QByteArray("(<DAV:no-lock>)") << "f" << false;
    QTest::newRow("not no-lock") << QByteArray("(Not <DAV:no-lock>)") << "f" << true;
    QTest::newRow("not the token") << QByteArray("(Not <urn:uuid:t1>)") << "f" << false;
    QTest::newRow("entity tag") << QByteArray("([\"e1\"])") << "f" << true;
    // The comparison is weak: W/"e1" matches the strong tag "e1" of f.
    QTest::newRow("weak entity tag") << QByteArray("([W/\"e1\"])") << "f" << true;
    QTest::newRow("old entity tag") << QByteArray("([\"e0\"])") << "f" << false;
    QTest::newRow("not the entity tag") << QByteArray("(Not [\"e1\"])") << "f" << false;
    // Conditions within one list must hold together; separate lists, as in the "or" rows below,
    // are alternatives of which one is enough.
    QTest::newRow("and: both") << QByteArray("(<urn:uuid:t1> [\"e1\"])") << "f" << true;
    QTest::newRow("and: one fails") << QByteArray("(<urn:uuid:t1> [\"e2\"])") << "f" << false;
    QTest::newRow("or: second holds")
            << QByteArray("(<urn:uuid:t3>) (<urn:uuid:t1>)") << "f" << true;
    QTest::newRow("or: none holds") << QByteArray("(<urn:uuid:t3>) ([\"e2\"])") << "f" << false;
    // The first list fails, as t1x is no lock's token, but the second is true for any resource and
    // carries the header.
    QTest::newRow("corrupt token, or not no-lock")
            << QByteArray("(<urn:uuid:t1x>) (Not <DAV:no-lock>)") << "f" << true;
    // The request is on f, yet the list is judged by g, whose entity tag is "e2".
    QTest::newRow("tagged: another resource")
            << QByteArray("<http://share.test/files/g> ([\"e2\"])") << "f" << true;
    // t1 locks f, but the tag asks about g, so the request being on f does not help.
    QTest::newRow("tagged: the token elsewhere")
            << QByteArray("</files/g> (<urn:uuid:t1>)") << "f" << false;
    // The first list fails because g has "e2"; the second holds because t1 locks f. The path of
    // the request plays no part once lists are tagged.
    QTest::newRow("tagged: the request's resource")
            << QByteArray("</files/g> ([\"e1\"]) </files/f> (<urn:uuid:t1>)") << "g" << true;
    // pathOf() gives nothing for this URL, so the condition counts as false rather than as an
    // error; the next row shows that Not then makes it true.
    QTest::newRow("tagged: not on this share")
            << QByteArray("<http://elsewhere.test/f> ([\"e1\"])") << "f" << false;
    QTest::newRow("tagged: not on this share, negated")
            << QByteArray("<http://elsewhere.test/f> (Not [\"e1\"])") << "f" << true;
    // Nothing exists at "new", so no entity tag can match it, while the negated condition in the
    // next row still holds.
    QTest::newRow("unmapped: no entity tag") << QByteArray("([\"e1\"])") << "new" << false;
    QTest::newRow("unmapped: not no-lock") << QByteArray("(Not <DAV:no-lock>)") << "new" << true;
}

void tst_IfHeader::evaluates()
{
    QFETCH(QByteArray, header);
    QFETCH(QString, path);
    QFETCH(bool, holds);
    // The error text is optional: without a place to put it, null is passed.
    const std::optional<IfHeader> parsed = IfHeader::parse(header, nullptr);
    QVERIFY(parsed);
    QCOMPARE(parsed->evaluate(resources(path)), holds);
}

QTEST_GUILESS_MAIN(tst_IfHeader)
#include "tst_ifheader.moc"
