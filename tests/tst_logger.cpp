// SPDX-License-Identifier: MIT
#include <vesk/Logger.h>

#include "testsupport.h"

#include <QRegularExpression>
#include <QTest>

using namespace vesk;
using namespace vesk::test;

namespace {

// Checks what a Logger puts into Qt's message log: message type, label, text and context, plus the
// level threshold and the escaping of control characters. Most tests make a LoggerFactory and a
// Logger, then put a MessageCapture on the stack, log, and compare the recorded list. The handler
// reaches that list through one file-wide pointer, so only one MessageCapture may be alive at a
// time. The server tests use QtTest's expected messages or the test server's own log instead.
struct Captured
{
    QtMsgType type;
    QString text;
    QString function;
    QString category;
};

// A Qt message handler is a plain function without a context argument, so the list to fill is
// passed through this pointer. It is set only while a MessageCapture lives, and capture() uses it
// without a null check.
QList<Captured>* gCaptured = nullptr;

// Copies the context strings into QStrings, because the context holds bare char pointers that need
// not outlive the call. The message is not passed on to the previous handler.
void capture(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    gCaptured->append({ type, text, QString::fromUtf8(context.function),
                        QString::fromUtf8(context.category) });
}

/** Installs a message handler that records every message for its lifetime. */
class MessageCapture
{
public:
    // The pointer is set before the handler is installed, so a message arriving in between cannot
    // reach capture() with a null list.
    MessageCapture()
    {
        gCaptured = &messages;
        mPrevious = qInstallMessageHandler(capture);
    }
    // Undoes the constructor in reverse: the handler goes first, then the pointer it depends on.
    ~MessageCapture()
    {
        qInstallMessageHandler(mPrevious);
        gCaptured = nullptr;
    }
    QList<Captured> messages;

private:
    QtMessageHandler mPrevious;
};

class Owner : public QObject
{
    Q_OBJECT
};

// Has no meta object of its own, so metaObject() gives the one inherited from Owner and the class
// name reads "Owner".
class OwnerWithoutMacro : public Owner
{ };

} // namespace

class tst_Logger : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs a slot once for each row that the slot of the same name with _data adds.
    void emitsTypeLabelAndContext_data();
    void emitsTypeLabelAndContext();
    void labelsByOwnerClassAtCreation();
    void passesTextUnquoted_data();
    void passesTextUnquoted();
    void outlivesItsFactory();
    void serverLabelNamesSubclass();
    void writesOnlyFromThreshold_data();
    void writesOnlyFromThreshold();
    void serverSkipsTraceBelowThreshold();
    void escapesUnsafeText_data();
    void escapesUnsafeText();
};

// Debug and warning share QtWarningMsg, so only the label in the text tells them apart. The
// function column is compared verbatim, spacing included: a changed signature in Logger needs a
// change here.
void tst_Logger::emitsTypeLabelAndContext_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("function");
    QTest::newRow("debug") << 0 << int(QtWarningMsg) << QStringLiteral("DEBUG Global : hi")
                           << QStringLiteral("virtual void vesk::Logger::debug(const QString&)");
    QTest::newRow("warning") << 1 << int(QtWarningMsg) << QStringLiteral("WARNING Global : hi")
                             << QStringLiteral(
                                        "virtual void vesk::Logger::warning(const QString&)");
    QTest::newRow("error") << 2 << int(QtCriticalMsg) << QStringLiteral("ERROR Global : hi")
                           << QStringLiteral("virtual void vesk::Logger::error(const QString&)");
}

void tst_Logger::emitsTypeLabelAndContext()
{
    QFETCH(int, level);
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(QString, function);
    LoggerFactory factory(nullptr);
    // Without an owner the label is "Global" and no parent deletes the logger, hence the scoped
    // pointer.
    QScopedPointer<Logger> logger(factory.createLogger(nullptr));
    MessageCapture capture;
    const QString message = QStringLiteral("hi");
    switch (level) {
    case 0:
        logger->debug(message);
        break;
    case 1:
        logger->warning(message);
        break;
    default:
        logger->error(message);
        break;
    }
    // QCOMPARE returns from the test on failure, so first() below is not reached with an empty
    // list.
    QCOMPARE(capture.messages.size(), 1);
    const Captured& got = capture.messages.first();
    QCOMPARE(int(got.type), type);
    QCOMPARE(got.text, text);
    QCOMPARE(got.function, function);
    QCOMPARE(got.category, QStringLiteral("default"));
}

void tst_Logger::labelsByOwnerClassAtCreation()
{
    LoggerFactory factory(nullptr);
    Owner owner;
    OwnerWithoutMacro plain;
    Logger* forOwner = factory.createLogger(&owner);
    Logger* forPlain = factory.createLogger(&plain);
    // The owner is the logger's QObject parent and deletes it. After the move below, that duty
    // passes to plain.
    QCOMPARE(forOwner->parent(), &owner);

    MessageCapture capture;
    forOwner->debug(QStringLiteral("a"));
    forPlain->debug(QStringLiteral("b"));
    // Moving the logger to another owner keeps the label it was given.
    forOwner->setParent(&plain);
    forOwner->debug(QStringLiteral("c"));
    QCOMPARE(capture.messages.size(), 3);
    QCOMPARE(capture.messages.at(0).text, QStringLiteral("DEBUG Owner : a"));
    QCOMPARE(capture.messages.at(1).text, QStringLiteral("DEBUG Owner : b"));
    QCOMPARE(capture.messages.at(2).text, QStringLiteral("DEBUG Owner : c"));
}

// QDebug puts quotes around a QString and escapes its special characters unless told not to. The
// quote, backslash and line break rows would change if the text went through it that way. An empty
// message still keeps the label and the trailing " : ".
void tst_Logger::passesTextUnquoted_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString() << QStringLiteral("DEBUG Global : ");
    QTest::newRow("quotes") << QStringLiteral("say \"hi\" \\ there")
                            << QStringLiteral("DEBUG Global : say \"hi\" \\ there");
    QTest::newRow("line break") << QStringLiteral("one\ntwo")
                                << QStringLiteral("DEBUG Global : one\ntwo");
}

void tst_Logger::passesTextUnquoted()
{
    QFETCH(QString, message);
    QFETCH(QString, text);
    LoggerFactory factory(nullptr);
    QScopedPointer<Logger> logger(factory.createLogger(nullptr));
    MessageCapture capture;
    logger->debug(message);
    QCOMPARE(capture.messages.size(), 1);
    QCOMPARE(capture.messages.first().text, text);
}

void tst_Logger::outlivesItsFactory()
{
    auto* factory = new LoggerFactory(nullptr);
    QScopedPointer<Logger> logger(factory->createLogger(nullptr));
    QCOMPARE(logger->getLoggerFactory(), factory);
    // The logger must not be a child of the factory, or this would delete it and leave the scoped
    // pointer dangling.
    delete factory;
    MessageCapture capture;
    logger->debug(QStringLiteral("still here"));
    logger->error(QStringLiteral("and here"));
    QCOMPARE(capture.messages.size(), 2);
    QCOMPARE(capture.messages.at(1).text, QStringLiteral("ERROR Global : and here"));
}

namespace {

class NamedServer : public AbstractServer
{
    Q_OBJECT

public:
    bool newHttpConnection(HttpRequest*) override { return true; }
};

// Lacks Q_OBJECT, so its label falls back to the nearest base class that has it, written with its
// namespace.
class UnnamedServer : public AbstractServer
{
public:
    bool newHttpConnection(HttpRequest*) override { return true; }
};

} // namespace

void tst_Logger::serverLabelNamesSubclass()
{
    NamedServer named;
    UnnamedServer unnamed;
    // The expectation must be registered before listen() logs. QtTest fails the test if the
    // message does not come, so this line is the check itself.
    QTest::ignoreMessage(QtWarningMsg, "DEBUG NamedServer : listen");
    QVERIFY(named.listen(0, QHostAddress::LocalHost));
    QTest::ignoreMessage(QtWarningMsg, "DEBUG vesk::AbstractServer : listen");
    QVERIFY(unnamed.listen(0, QHostAddress::LocalHost));
}

// The threshold is inclusive: Warning still lets warnings through and drops only debug messages,
// while None drops all three.
void tst_Logger::writesOnlyFromThreshold_data()
{
    QTest::addColumn<LogLevel>("threshold");
    QTest::addColumn<QStringList>("written");
    const QString debug = QStringLiteral("DEBUG Global : d");
    const QString warning = QStringLiteral("WARNING Global : w");
    const QString error = QStringLiteral("ERROR Global : e");
    QTest::newRow("debug") << LogLevel::Debug << QStringList{ debug, warning, error };
    QTest::newRow("warning") << LogLevel::Warning << QStringList{ warning, error };
    QTest::newRow("error") << LogLevel::Error << QStringList{ error };
    QTest::newRow("none") << LogLevel::None << QStringList{};
}

void tst_Logger::writesOnlyFromThreshold()
{
    QFETCH(LogLevel, threshold);
    QFETCH(QStringList, written);
    LoggerFactory factory(nullptr);
    QCOMPARE(factory.level(), LogLevel::Debug);
    QScopedPointer<Logger> logger(factory.createLogger(nullptr));
    // Loggers made before the change follow it.
    factory.setLevel(threshold);
    // Only the debug row expects all three texts, so a size of 3 stands for "debug is enabled".
    QCOMPARE(logger->isEnabled(LogLevel::Debug), written.size() == 3);
    MessageCapture capture;
    logger->debug(QStringLiteral("d"));
    logger->warning(QStringLiteral("w"));
    logger->error(QStringLiteral("e"));
    QStringList texts;
    for (const Captured& c : qAsConst(capture.messages))
        texts.append(c.text);
    QCOMPARE(texts, written);
}

// The library asks before it calls: a Logger subclass that records every call sees none below
// the threshold, and the notices written straight to the message log follow it too.
void tst_Logger::serverSkipsTraceBelowThreshold()
{
    TestServer server([](HttpRequest* req) {
        req->write(200, "x", QStringLiteral("text/plain"));
        req->deleteLater();
    });
    ServerSettings settings;
    settings.logLevel = LogLevel::Warning;
    server.setSettings(settings);
    QCOMPARE(server.getLoggerFactory()->level(), LogLevel::Warning);
    // Drops whatever was logged during setup, so the count of 1 below covers just the two
    // exchanges.
    server.log->clear();
    QTest::failOnWarning(QRegularExpression(QStringLiteral("Client disconnected")));
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET / HTTP/1.1\r\n\r\n");
    QVERIFY(readUntilClosed(client).endsWith("x"));
    QTcpSocket bad;
    QVERIFY(connectClient(bad, server.port()));
    bad.write("BREW / HTTP/1.1\r\n\r\n");
    // The answered request must have left nothing in the log: the single entry is the parser error
    // for the unknown method BREW.
    QTRY_COMPARE(server.log->size(), 1);
    QCOMPARE(*server.log,
             QStringList{ QStringLiteral("ERROR http parser error: HPE_INVALID_METHOD") });
}

void tst_Logger::escapesUnsafeText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("plain") << QStringLiteral("/files/a b.txt?x=1")
                           << QStringLiteral("/files/a b.txt?x=1");
    QTest::newRow("unicode kept") << QStringLiteral("Grüße/日本") << QStringLiteral("Grüße/日本");
    QTest::newRow("line break") << QStringLiteral("a\r\nDEBUG forged")
                                << QStringLiteral("a\\x0d\\x0aDEBUG forged");
    QTest::newRow("escape sequence")
            << QStringLiteral("\x1b[31mred") << QStringLiteral("\\x1b[31mred");
    QTest::newRow("delete") << QStringLiteral("a\x7f") << QStringLiteral("a\\x7f");
    // The QChar is joined on separately because a hex escape in a literal takes every hex digit
    // after it: "\x9b31m" would be read as \x9b31 followed by m.
    QTest::newRow("c1 csi") << (QStringLiteral("a") + QChar(0x9b) + QStringLiteral("31m"))
                            << QStringLiteral("a\\x9b31m");
    QTest::newRow("nel") << (QStringLiteral("a") + QChar(0x85) + QStringLiteral("b"))
                         << QStringLiteral("a\\x85b");
    QTest::newRow("line separator") << (QStringLiteral("a") + QChar(0x2028) + QChar(0x2029))
                                    << QStringLiteral("a\\u2028\\u2029");
    // Shown unescaped, the override reverses what follows it, so the name would look like
    // "invoiceexe.pdf".
    QTest::newRow("right-to-left override")
            << (QStringLiteral("invoice") + QChar(0x202e) + QStringLiteral("fdp.exe"))
            << QStringLiteral("invoice\\u202efdp.exe");
    QTest::newRow("bidi isolate and mark")
            << (QChar(0x2066) + QStringLiteral("x") + QChar(0x2069) + QChar(0x200f))
            << QStringLiteral("\\u2066x\\u2069\\u200f");
}

void tst_Logger::escapesUnsafeText()
{
    QFETCH(QString, text);
    QFETCH(QString, escaped);
    QCOMPARE(Logger::escape(text), escaped);
}

// The Q_OBJECT classes are declared in a .cpp, so moc's output has to be included at the end,
// after their definitions.
VESK_TEST_MAIN(tst_Logger)
#include "tst_logger.moc"
