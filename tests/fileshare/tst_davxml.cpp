// SPDX-License-Identifier: MIT
#include "DavXml.h"

#include <QSignalSpy>
#include <QTest>
#include <QXmlStreamReader>

// Checks how WebDAV XML bodies are parsed and how XML is written back out. Two table-driven tests
// feed request bodies to the parsers, one expecting an exact result and the other a refusal with
// an error text. Two more parse property updates, to check that a value survives the move into
// another document and that changes keep their order. The last one drains a generated multistatus
// stream in small reads while counting how often its callback runs. The declaration here lets the
// enum be stored in a test table column and fetched again by type.
Q_DECLARE_METATYPE(DavXml::Propfind::Kind)

class tst_DavXml : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs a slot with the one of the same name ending in _data and runs it once per row,
    // so the two names must change together.
    void readsPropfind_data();
    void readsPropfind();
    void refusesBadDocuments_data();
    void refusesBadDocuments();
    void keepsValuesWithTheirNamespaces();
    void readsUpdatesInOrder();
    void streamsMultistatusInBatches();
};

void tst_DavXml::readsPropfind_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<DavXml::Propfind::Kind>("kind");
    QTest::addColumn<QStringList>("names");
    const QByteArray head("<?xml version=\"1.0\"?>");
    // A PROPFIND without a body counts as a request for all properties, so this is a valid input
    // and not a parse error.
    QTest::newRow("empty body") << QByteArray() << DavXml::Propfind::AllProp << QStringList();
    QTest::newRow("allprop") << head + "<propfind xmlns=\"DAV:\"><allprop/></propfind>"
                             << DavXml::Propfind::AllProp << QStringList();
    QTest::newRow("allprop with include")
            << head
                    + "<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:include>"
                      "<D:quota-used-bytes/></D:include></D:propfind>"
            << DavXml::Propfind::AllProp << QStringList{ "DAV: quota-used-bytes" };
    // The literal is wrapped because a row's value must have exactly the type its column was added
    // with; in the rows above, adding to head already gives a QByteArray.
    QTest::newRow("propname") << QByteArray(
            "<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>")
                              << DavXml::Propfind::PropName << QStringList();
    // Covers a prefix declared on an outer element, one declared on the element itself, and no
    // namespace at all. The last is expected as " b", an empty namespace followed by the
    // separating space.
    QTest::newRow("prop in several namespaces")
            << QByteArray("<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/>"
                          "<x:a xmlns:x=\"urn:x\"/><b xmlns=\"\"/></D:prop></D:propfind>")
            << DavXml::Propfind::Prop << QStringList{ "DAV: getetag", "urn:x a", " b" };
    // The first D:prop sits inside an unknown element and must be skipped along with it. Only the
    // second one counts, so the row is not taken for a body with two choices.
    QTest::newRow("unknown elements ignored")
            << QByteArray("<D:propfind xmlns:D=\"DAV:\"><x:ext xmlns:x=\"urn:x\"><D:prop/>"
                          "</x:ext><D:prop><D:displayname/></D:prop></D:propfind>")
            << DavXml::Propfind::Prop << QStringList{ "DAV: displayname" };
}

void tst_DavXml::readsPropfind()
{
    QFETCH(QByteArray, body);
    QFETCH(DavXml::Propfind::Kind, kind);
    QFETCH(QStringList, names);
    QString error;
    const std::optional<DavXml::Propfind> propfind = DavXml::parsePropfind(body, &error);
    // On failure this leaves the function, so the optional is dereferenced below only when it
    // holds a value.
    QVERIFY2(propfind, qPrintable(error));
    QCOMPARE(propfind->kind, kind);
    QStringList got;
    // Each name is flattened to "namespace name", which lets one list comparison check the
    // namespaces, the local names and their order.
    for (const DavXml::Name& name : propfind->names)
        got.append(name.ns + QLatin1Char(' ') + name.name);
    QCOMPARE(got, names);
}

void tst_DavXml::refusesBadDocuments_data()
{
    QTest::addColumn<QByteArray>("body");
    // Selects the parser for the row: true for parsePropfind, false for parsePropertyUpdate.
    QTest::addColumn<bool>("propfind");
    QTest::newRow("not XML") << QByteArray("hello") << true;
    QTest::newRow("cut short") << QByteArray("<D:propfind xmlns:D=\"DAV:\"><D:prop>") << true;
    QTest::newRow("another root") << QByteArray("<D:lockinfo xmlns:D=\"DAV:\"/>") << true;
    QTest::newRow("root without namespace")
            << QByteArray("<propfind><allprop/></propfind>") << true;
    // XML namespaces allow xmlns="" to clear the default namespace, as an accepted row above does,
    // but not the binding of a prefix to an empty name.
    QTest::newRow("empty prefix binding")
            << QByteArray("<D:propfind xmlns:D=\"DAV:\"><D:prop><x:a xmlns:x=\"\"/></D:prop>"
                          "</D:propfind>")
            << true;
    QTest::newRow("two choices") << QByteArray(
            "<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:propname/></D:propfind>")
                                 << true;
    // Here b stands for four times a, and a for four characters, so the text would grow to only 16
    // characters. The refusal therefore cannot depend on the expansion being large.
    QTest::newRow("internal entities")
            << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY a \"aaaa\">"
                          "<!ENTITY b \"&a;&a;&a;&a;\">]><D:propfind xmlns:D=\"DAV:\"><D:prop>"
                          "<D:x>&b;</D:x></D:prop></D:propfind>")
            << true;
    QTest::newRow("external entity")
            << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY e SYSTEM "
                          "\"file:///etc/passwd\">]><D:propertyupdate xmlns:D=\"DAV:\"><D:set>"
                          "<D:prop><x:a xmlns:x=\"urn:x\">&e;</x:a></D:prop></D:set>"
                          "</D:propertyupdate>")
            << false;
    QTest::newRow("nothing to update")
            << QByteArray("<D:propertyupdate xmlns:D=\"DAV:\"/>") << false;
    // The first root element is complete and valid by itself, so the parser has to read on to the
    // end of the document to notice the second one.
    QTest::newRow("trailing garbage")
            << QByteArray("<D:propertyupdate xmlns:D=\"DAV:\"><D:remove><D:prop><x:a "
                          "xmlns:x=\"urn:x\"/></D:prop></D:remove></D:propertyupdate><x/>")
            << false;
    QByteArray deep("<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x:a xmlns:x=\"urn:x\">");
    // The 100 opening tags are matched by 100 closing tags, and the x prefix is inherited from
    // x:a. The document is well formed, which leaves depth as the only reason to refuse it.
    deep += QByteArray("<x:d>").repeated(100) + QByteArray("</x:d>").repeated(100);
    deep += "</x:a></D:prop></D:set></D:propertyupdate>";
    QTest::newRow("value nested too deep") << deep << false;
    QByteArray names("<D:propfind xmlns:D=\"DAV:\" xmlns:x=\"urn:x\"><D:prop>");
    // Produces p0 to p1000, which is 1001 different names, so dropping duplicates could not bring
    // the number down.
    for (int i = 0; i < 1001; ++i)
        names += "<x:p" + QByteArray::number(i) + "/>";
    QTest::newRow("too many names") << names + "</D:prop></D:propfind>" << true;
}

void tst_DavXml::refusesBadDocuments()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, propfind);
    QString error;
    if (propfind)
        QVERIFY(!DavXml::parsePropfind(body, &error));
    else
        QVERIFY(!DavXml::parsePropertyUpdate(body, &error));
    // The string starts out empty, so this proves that the parser gave a reason along with the
    // refusal.
    QVERIFY(!error.isEmpty());
}

// A value goes in with the prefixes of its request and comes out in another document under
// other prefixes, its elements and attributes in the same namespaces.
void tst_DavXml::keepsValuesWithTheirNamespaces()
{
    const QByteArray body("<D:propertyupdate xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:set><D:prop>"
                          "<z:p>text <q:a xmlns:q=\"urn:q\" q:k=\"v\"><b xmlns=\"urn:b\">in"
                          "</b></q:a> &amp; more</z:p></D:prop></D:set></D:propertyupdate>");
    QString error;
    const std::optional<QList<DavXml::Update>> updates = DavXml::parsePropertyUpdate(body, &error);
    QVERIFY2(updates, qPrintable(error));
    QCOMPARE(updates->size(), 1);
    QCOMPARE(updates->at(0).name.ns, QStringLiteral("urn:z"));

    QByteArray out;
    QXmlStreamWriter writer(&out);
    writer.writeStartDocument();
    // Binds z to urn:q, although the request bound z to urn:z and used q for urn:q. A value copied
    // with its old prefixes would not resolve to the right namespaces here.
    writer.writeNamespace(QStringLiteral("urn:q"), QStringLiteral("z"));
    writer.writeStartElement(QStringLiteral("urn:other"), QStringLiteral("root"));
    DavXml::writeValue(writer, updates->at(0).value);
    writer.writeEndElement();
    writer.writeEndDocument();

    QXmlStreamReader reader(out);
    QStringList seen;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement())
            seen.append(reader.namespaceUri().toString() + QLatin1Char(' ')
                        + reader.name().toString()
                        + reader.attributes()
                                  .value(QStringLiteral("urn:q"), QStringLiteral("k"))
                                  .toString());
        else if (reader.isCharacters())
            seen.append(reader.text().toString());
    }
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    // The z:p element itself is absent from the list, because an update's value is the content of
    // the property and its name is kept separately.
    QCOMPARE(seen,
             (QStringList{ "urn:other root", "text ", "urn:q av", "urn:b b", "in", " & more" }));
}

void tst_DavXml::readsUpdatesInOrder()
{
    const QByteArray body("<D:propertyupdate xmlns:D=\"DAV:\" xmlns:z=\"urn:z\">"
                          "<D:set><D:prop><z:a>1</z:a><z:b/></D:prop></D:set>"
                          "<D:remove><D:prop><z:a/></D:prop></D:remove>"
                          "<D:set><D:prop><z:a>2</z:a></D:prop></D:set></D:propertyupdate>");
    QString error;
    const std::optional<QList<DavXml::Update>> updates = DavXml::parsePropertyUpdate(body, &error);
    QVERIFY2(updates, qPrintable(error));
    QStringList got;
    for (const DavXml::Update& update : *updates)
        got.append((update.remove ? QStringLiteral("-") : QStringLiteral("+")) + update.name.name);
    // A set with two properties yields two updates, and the removal stays between the two sets of
    // a. If removals were gathered at the end, a would finish removed instead of holding 2.
    QCOMPARE(got, (QStringList{ "+a", "+b", "-a", "+a" }));
}

// The stream asks for responses only as the reader takes them, and ends the document once.
void tst_DavXml::streamsMultistatusInBatches()
{
    int calls = 0;
    constexpr int total = 20000;
    // The callback writes one response per call and returns false once there are none left. That
    // final call is not counted, so calls ends at exactly total. The counter is captured by
    // reference and is declared before the stream so that it outlives it.
    MultistatusStream stream([&calls](QXmlStreamWriter& w) {
        if (calls == total)
            return false;
        ++calls;
        w.writeTextElement(DavXml::davNs, QStringLiteral("response"), QString(40, u'x'));
        return true;
    });
    QSignalSpy finished(&stream, &QIODevice::readChannelFinished);
    // Construction alone must already have produced something to read, yet fewer than 2000 of the
    // 20000 responses.
    QVERIFY(calls < total / 10);
    QVERIFY(stream.bytesAvailable() > 0);
    QByteArray all;
    // The loop relies on the stream refilling itself as it is read. If bytesAvailable() dropped to
    // zero between batches, reading would stop early and the count below would fall short.
    while (stream.bytesAvailable() > 0) {
        all += stream.read(4096);
        // What it holds stays about one batch, however far the reader has come.
        QVERIFY(stream.bytesAvailable() < 256 * 1024);
    }
    QCOMPARE(calls, total);
    // Waits with the event loop running, so the signal may arrive during the last read or shortly
    // after it.
    QTRY_COMPARE(finished.size(), 1);
    QXmlStreamReader reader(all);
    int responses = 0;
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement
            && reader.name() == QLatin1String("response"))
            ++responses;
    }
    // Parsing the joined pieces shows that no batch boundary broke the markup and that the root
    // element was closed.
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    QCOMPARE(responses, total);
}

QTEST_GUILESS_MAIN(tst_DavXml)
#include "tst_davxml.moc"
