// SPDX-License-Identifier: MIT
#include <vesk/Logger.h>

#include "testsupport.h"

#include <QTest>

using namespace vesk;
using namespace vesk::test;

namespace {

struct Captured
{
    QtMsgType type;
    QString text;
    QString function;
    QString category;
};

QList<Captured>* gCaptured = nullptr;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    gCaptured->append({ type, text, QString::fromUtf8(context.function),
                        QString::fromUtf8(context.category) });
}

/** Installs a message handler that records every message for its lifetime. */
class MessageCapture
{
public:
    MessageCapture()
    {
        gCaptured = &messages;
        mPrevious = qInstallMessageHandler(capture);
    }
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

class OwnerWithoutMacro : public Owner
{ };

} // namespace

class tst_Logger : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emitsTypeLabelAndContext_data();
    void emitsTypeLabelAndContext();
    void labelsByOwnerClassAtCreation();
    void passesTextUnquoted_data();
    void passesTextUnquoted();
    void outlivesItsFactory();
    void serverLabelNamesSubclass();
};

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
    QTest::ignoreMessage(QtWarningMsg, "DEBUG NamedServer : listen");
    QVERIFY(named.listen(0, QHostAddress::LocalHost));
    QTest::ignoreMessage(QtWarningMsg, "DEBUG vesk::AbstractServer : listen");
    QVERIFY(unnamed.listen(0, QHostAddress::LocalHost));
}

QTEST_GUILESS_MAIN(tst_Logger)
#include "tst_logger.moc"
