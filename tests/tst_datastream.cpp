// SPDX-License-Identifier: MIT
#include <vesk/DataStream.h>

#include "testsupport.h"

#include <vesk/FileRegionSource.h>
#include <vesk/HttpRequest.h>

#include "tests/support/StreamAccess.h"

#include <vesk/EventDispatcher.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <memory>

#include <cerrno>
#include <cstring>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vesk;
using namespace vesk::test;

namespace {

constexpr qint64 MiB = 1024 * 1024;

QByteArray pattern(qint64 size, quint32 seed = 1)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    gen.fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    for (qint64 i = size / 4 * 4; i < size; ++i)
        data[i] = char(i);
    return data;
}

// Reads from @a from into @a received until it holds @a size bytes, for at most 20 s.
bool readUntil(QIODevice& from, QByteArray& received, qint64 size)
{
    return QTest::qWaitFor(
            [&]() {
                received += from.readAll();
                return received.size() >= size;
            },
            20000);
}

QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

/** Accepts only part of every write. */
class ShortWriteDevice : public QIODevice
{
public:
    ShortWriteDevice() { open(QIODevice::WriteOnly); }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char*, qint64 len) override { return len / 2; }
};

/** Takes every write whole and confirms it only when told to, like a socket whose peer waits. */
class ConfirmingDevice : public QIODevice
{
public:
    ConfirmingDevice() { open(QIODevice::WriteOnly); }
    bool isSequential() const override { return true; }
    void confirm() { Q_EMIT bytesWritten(writes.last()); }

    QByteArray data;
    QList<qint64> writes;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* bytes, qint64 len) override
    {
        data.append(bytes, len);
        writes.append(len);
        return len;
    }
};

/** A buffer that records the size of every write it takes. */
class RecordingBuffer : public QBuffer
{
public:
    RecordingBuffer() { open(QIODevice::WriteOnly); }
    QList<qint64> writes;

protected:
    qint64 writeData(const char* bytes, qint64 len) override
    {
        writes.append(len);
        return QBuffer::writeData(bytes, len);
    }
};

/**
 * Serves its bytes and closes itself once the last one is read, as a process or a decoder may;
 * sequential or random access, and with or without telling its end first.
 */
class SelfClosingSource : public QIODevice
{
public:
    SelfClosingSource(const QByteArray& data, bool sequential, bool finishFirst)
        : mData(data), mSequential(sequential), mFinishFirst(finishFirst)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return mSequential; }
    qint64 size() const override { return mSequential ? 0 : mData.size(); }
    qint64 bytesAvailable() const override
    {
        // Random access counts from size() and pos(), closed or not, as QBuffer does.
        return mSequential ? mData.size() - mAt : QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 n = std::min<qint64>(maxSize, mData.size() - mAt);
        memcpy(data, mData.constData() + mAt, size_t(n));
        mAt += n;
        if (mAt == mData.size() && !mClosing) {
            mClosing = true;
            QTimer::singleShot(0, this, [this]() {
                if (mFinishFirst)
                    Q_EMIT readChannelFinished();
                close();
            });
        }
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray mData;
    qint64 mAt = 0;
    bool mSequential;
    bool mFinishFirst;
    bool mClosing = false;
};

/** Splits a response into its head and body. */
QPair<QByteArray, QByteArray> splitResponse(const QByteArray& response)
{
    const qsizetype end = response.indexOf("\r\n\r\n");
    if (end < 0)
        return { response, QByteArray() };
    return { response.left(end + 4), response.mid(end + 4) };
}

/** Writes a file of @a size bytes made of 1 MiB blocks that differ from each other. */
QByteArray writeLargeFile(QFile& file, qint64 size)
{
    const QByteArray block = pattern(MiB, 7);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray current = block;
    for (qint64 done = 0; done < size; done += MiB) {
        // Each block carries its number, so a dropped or repeated block changes the hash.
        const qint64 n = done / MiB;
        memcpy(current.data(), &n, sizeof n);
        const qint64 len = qMin(MiB, size - done);
        file.write(current.constData(), len);
        hash.addData(QByteArrayView(current.constData(), len));
    }
    file.flush();
    return hash.result().toHex();
}

QByteArray fileContents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArrayLiteral("<unreadable>");
}

/**
 * Text from memory and regions of an open file, one after another, as an archive is: a
 * sequential device that names its file regions. It counts the region bytes it gave by read()
 * and those it was told were sent, and refuses to move past region bytes beyond refuseAfter.
 */
class RegionDevice : public QIODevice, public FileRegionSource
{
public:
    struct Part
    {
        QByteArray text;
        qint64 offset = 0;
        qint64 length = 0; // a file region when text is empty
    };

    RegionDevice(int fd, const QList<Part>& parts) : mFd(fd), mParts(parts)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        qint64 left = 0;
        for (qsizetype i = mPart; i < mParts.size(); ++i)
            left += length(mParts.at(i));
        return left - mAt + QIODevice::bytesAvailable();
    }
    Region nextFileRegion() const override
    {
        Region region;
        qint64 before = 0;
        for (qsizetype i = mPart; i < mParts.size(); ++i) {
            const Part& part = mParts.at(i);
            const qint64 at = i == mPart ? mAt : 0;
            if (part.text.isEmpty()) {
                region.bytesBefore = before;
                region.fileDescriptor = mFd;
                region.offset = part.offset + at;
                region.length = part.length - at;
                return region;
            }
            before += part.text.size() - at;
        }
        return region;
    }
    bool skipFileRegion(qint64 bytes) override
    {
        const bool atRegion = mPart < mParts.size() && mParts.at(mPart).text.isEmpty();
        if (!atRegion || bytes < 0 || bytes > mParts.at(mPart).length - mAt
            || (refuseAfter >= 0 && skipped + bytes > refuseAfter)) {
            setErrorString(QStringLiteral("refused to skip %1 bytes").arg(bytes));
            mFailed = true;
            return false;
        }
        skipped += bytes;
        advance(bytes);
        return true;
    }

    qint64 regionBytesRead = 0;
    qint64 skipped = 0;
    qint64 refuseAfter = -1;

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (mFailed)
            return -1;
        qint64 done = 0;
        while (done < maxSize && mPart < mParts.size()) {
            const Part& part = mParts.at(mPart);
            const qint64 n = std::min(maxSize - done, length(part) - mAt);
            if (!part.text.isEmpty()) {
                std::memcpy(data + done, part.text.constData() + mAt, size_t(n));
            } else {
                const ssize_t got = ::pread(mFd, data + done, size_t(n), part.offset + mAt);
                if (got <= 0) {
                    setErrorString(QStringLiteral("the file ended early"));
                    mFailed = true;
                    return done > 0 ? done : -1;
                }
                regionBytesRead += got;
                done += got;
                advance(got);
                continue;
            }
            done += n;
            advance(n);
        }
        return done;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    static qint64 length(const Part& part)
    {
        return part.text.isEmpty() ? part.length : part.text.size();
    }
    void advance(qint64 bytes)
    {
        mAt += bytes;
        if (mAt == length(mParts.at(mPart))) {
            ++mPart;
            mAt = 0;
        }
    }

    int mFd;
    QList<Part> mParts;
    qsizetype mPart = 0;
    qint64 mAt = 0;
    bool mFailed = false;
};

/** The bytes the kernel sent from a file, from the stream's last trace line; -1 without one. */
qint64 kernelBytes(const QStringList& log)
{
    static const QRegularExpression line(
            QStringLiteral("^DEBUG sendfile: (\\d+) of (\\d+) bytes sent by the kernel$"));
    for (const QString& entry : log) {
        const QRegularExpressionMatch match = line.match(entry);
        if (match.hasMatch())
            return match.captured(1).toLongLong();
    }
    return -1;
}

/** Reads until @a client holds @a size bytes or 10 s pass. */
QByteArray readBytes(QTcpSocket& client, qint64 size)
{
    QByteArray all;
    (void)QTest::qWaitFor(
            [&]() {
                all += client.read(size - all.size());
                return all.size() >= size || client.state() != QAbstractSocket::ConnectedState;
            },
            10000);
    all += client.read(size - all.size());
    return all;
}

// Whether the kernel holds back the socket's partial segments (TCP_CORK).
bool corked(const QTcpSocket& socket)
{
    int value = 0;
    socklen_t length = sizeof value;
    const int rc =
            ::getsockopt(int(socket.socketDescriptor()), IPPROTO_TCP, TCP_CORK, &value, &length);
    return rc == 0 && value != 0;
}

bool largeTestsEnabled()
{
    return qEnvironmentVariableIntValue("VESK_LARGE_TESTS") == 1;
}

} // namespace

class tst_DataStream : public QObject
{
    Q_OBJECT

private:
    // Every test passes a parent declared after the stream's devices: the stream then dies
    // before them, also when a failed check leaves the function early.
    DataStream* stream(QIODevice* from, QIODevice* to, const QByteArray& prebody, qint64 length,
                       qint64 bufferSize, QObject* parent)
    {
        return internal::StreamAccess::create(from, to, prebody, length, bufferSize, &mFactory,
                                              parent);
    }

    std::shared_ptr<QStringList> mLog = std::make_shared<QStringList>();
    RecordingLoggerFactory mFactory{ nullptr, mLog };

private Q_SLOTS:
    void init() { mLog->clear(); }

    // Between plain devices
    void endsAtOnceForZeroLength_data();
    void endsAtOnceForZeroLength();
    void copiesExactLength_data();
    void copiesExactLength();
    void pacesByTargetConfirmation();
    void endsOnTargetFailure_data();
    void endsOnTargetFailure();
    void diesWithParent();
    void pollsOnceWhileSourceIsDry();
    void boundsQueueOfSlowReader();
    void boundsReadBufferOfFastSender();
    void stepsWithinPassBudget_data();
    void stepsWithinPassBudget();

    // Body streams of a request
    void sendsDeviceToClient_data();
    void sendsDeviceToClient();
    void receivesBody_data();
    void receivesBody();
    void sendsOneGiB();
    void receivesOneGiB();

    // Outcomes
    void failsWhenSourceEndsEarly_data();
    void failsWhenSourceEndsEarly();
    void reportsClientThatStopsMidBody_data();
    void reportsClientThatStopsMidBody();
    void failsWhileRequestIsWhole();
    void survivesRequestDeletedFromStreamSignal_data();
    void survivesRequestDeletedFromStreamSignal();
    void survivesRequestDeletedMidStream();
    void endsWithSourceThatClosesItself_data();
    void endsWithSourceThatClosesItself();
    void toldLengthOfChunkedBodyAtItsEnd();
    void failsStreamOfEndedExchange_data();
    void failsStreamOfEndedExchange();

    // Regular files to plain TCP sockets, by the kernel
    void sendsFileByKernel_data();
    void sendsFileByKernel();
    void boundsQueueOfSlowReaderOfFile();
    void endsFileSendOnFault_data();
    void endsFileSendOnFault();
    void sendsFileReplacedMidway();
    void survivesBrokenPipe_data();
    void survivesBrokenPipe();
    void sendsFileRegionsByKernel_data();
    void sendsFileRegionsByKernel();
    void sendsMoreAPassOnQuietLoop_data();
    void sendsMoreAPassOnQuietLoop();
    void corksSocketWhileSending_data();
    void corksSocketWhileSending();
};

// --- Between plain devices ---

void tst_DataStream::endsAtOnceForZeroLength_data()
{
    QTest::addColumn<QByteArray>("prebody");
    QTest::newRow("no prebody") << QByteArray();
    QTest::newRow("prebody") << QByteArray("ignored");
}

void tst_DataStream::endsAtOnceForZeroLength()
{
    QFETCH(QByteArray, prebody);
    QBuffer source;
    source.setData("abc");
    source.open(QIODevice::ReadOnly);
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    QObject owner;
    QPointer<DataStream> s = stream(&source, &target, prebody, 0, 16, &owner);
    QSignalSpy done(s.data(), &DataStream::signalDone);
    QCOMPARE(done.size(), 0);
    QVERIFY(done.wait(1000));
    QTRY_VERIFY(s.isNull());
    QCOMPARE(target.data(), QByteArray());
    QCOMPARE(source.pos(), 0);
    QCOMPARE(*mLog, (QStringList{ "WARNING file size = 0 - done", "DEBUG ~DataStream" }));
}

void tst_DataStream::copiesExactLength_data()
{
    QTest::addColumn<QByteArray>("prebody");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<qint64>("bufferSize");
    QTest::addColumn<bool>("intoFile");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<qint64>("leftInSource");

    QTest::newRow("prebody is everything")
            << QByteArray("hello") << QByteArray("unread") << qint64(5) << qint64(2) << false
            << QByteArray("hello") << qint64(6);
    QTest::newRow("prebody then source in chunks")
            << QByteArray("he") << QByteArray("llo world") << qint64(11) << qint64(4) << false
            << QByteArray("hello world") << qint64(0);
    QTest::newRow("source holds more") << QByteArray() << QByteArray("0123456789") << qint64(6)
                                       << qint64(4) << false << QByteArray("012345") << qint64(4);
    QTest::newRow("buffer larger than rest")
            << QByteArray() << QByteArray("abc") << qint64(3) << qint64(1000) << false
            << QByteArray("abc") << qint64(0);
    // The target gets what was asked for, not the bytes that happened to follow it.
    QTest::newRow("prebody longer than length")
            << QByteArray("bodyNEXT REQUEST") << QByteArray("x") << qint64(4) << qint64(16) << false
            << QByteArray("body") << qint64(1);
    QTest::newRow("file target") << QByteArray("pre") << QByteArray("-file-body") << qint64(13)
                                 << qint64(3) << true << QByteArray("pre-file-body") << qint64(0);
}

void tst_DataStream::copiesExactLength()
{
    QFETCH(QByteArray, prebody);
    QFETCH(QByteArray, source);
    QFETCH(qint64, length);
    QFETCH(qint64, bufferSize);
    QFETCH(bool, intoFile);
    QFETCH(QByteArray, expected);
    QFETCH(qint64, leftInSource);

    QBuffer from;
    from.setData(source);
    from.open(QIODevice::ReadOnly);
    QBuffer bufferTarget;
    QTemporaryFile fileTarget;
    QIODevice* to = &bufferTarget;
    if (intoFile) {
        QVERIFY(fileTarget.open());
        to = &fileTarget;
    } else {
        bufferTarget.open(QIODevice::WriteOnly);
    }
    QObject owner;
    QPointer<DataStream> s = stream(&from, to, prebody, length, bufferSize, &owner);
    QSignalSpy done(s.data(), &DataStream::signalDone);
    QVERIFY(done.wait(5000));
    QTRY_VERIFY(s.isNull());
    if (intoFile) {
        fileTarget.flush();
        QCOMPARE(fileContents(fileTarget.fileName()), expected);
        QVERIFY(!mLog->contains(
                QStringLiteral("DEBUG write: waiting for bytes written to be triggered...")));
        QVERIFY(mLog->contains(QStringLiteral("DEBUG signal support - from: 1 - to: 0")));
    } else {
        QCOMPARE(bufferTarget.data(), expected);
    }
    QCOMPARE(from.bytesAvailable(), leftInSource);
    QCOMPARE(mLog->count(QStringLiteral("DEBUG write: DONE!")), 1);
    QVERIFY(mLog->filter(QStringLiteral("oops")).isEmpty());
    QVERIFY(mLog->filter(QStringLiteral("WARNING")).isEmpty());
}

// The next chunk goes out only once the target confirmed the one before, whatever the target
// says it still holds.
void tst_DataStream::pacesByTargetConfirmation()
{
    const QByteArray data = pattern(5 * 1024);
    QBuffer from;
    from.setData(data);
    from.open(QIODevice::ReadOnly);
    ConfirmingDevice to;
    QObject owner;
    QPointer<DataStream> s = stream(&from, &to, QByteArray(), data.size(), 1024, &owner);
    QSignalSpy done(s.data(), &DataStream::signalDone);
    for (int i = 1; i <= 5; ++i) {
        QTRY_COMPARE(to.writes.size(), i);
        QTest::qWait(50);
        QCOMPARE(to.writes.size(), i);
        if (i < 5) {
            QCOMPARE(done.size(), 0);
            to.confirm();
        }
    }
    // The last chunk ends the stream without waiting for its confirmation.
    QTRY_COMPARE(done.size(), 1);
    QCOMPARE(to.writes, (QList<qint64>{ 1024, 1024, 1024, 1024, 1024 }));
    QVERIFY(to.data == data);
}

void tst_DataStream::endsOnTargetFailure_data()
{
    QTest::addColumn<bool>("shortWrite");
    QTest::addColumn<QString>("line");
    QTest::newRow("target closed") << false << "DEBUG write: file error: open? 0 - writable? 0";
    QTest::newRow("short write") << true << "WARNING write: cannot write all bytes: 4 / 2 bytes";
}

// A target that cannot take the chunk ends the stream at that chunk, without signalDone.
void tst_DataStream::endsOnTargetFailure()
{
    QFETCH(bool, shortWrite);
    QFETCH(QString, line);
    QBuffer from;
    from.setData("0123456789");
    from.open(QIODevice::ReadOnly);
    QBuffer closing;
    closing.open(QIODevice::WriteOnly);
    ShortWriteDevice halving;
    QIODevice* to = shortWrite ? static_cast<QIODevice*>(&halving) : &closing;
    QObject owner;
    QPointer<DataStream> s = stream(&from, to, QByteArray(), 10, 4, &owner);
    QSignalSpy done(s.data(), &DataStream::signalDone);
    if (!shortWrite)
        closing.close();
    QTRY_VERIFY(s.isNull());
    QCOMPARE(done.size(), 0);
    QVERIFY(mLog->contains(line));
    QCOMPARE(from.pos(), 4);
    QCOMPARE(closing.data(), QByteArray());
}

void tst_DataStream::diesWithParent()
{
    SocketPair pair;
    QBuffer to;
    to.open(QIODevice::WriteOnly);
    auto parent = std::make_unique<QObject>();
    QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral("^######################### SOCK QTcpSocket\\(0x")));
    QPointer<DataStream> s = stream(pair.accepted, &to, QByteArray("pre"), 100, 16, parent.get());
    QSignalSpy done(s.data(), &DataStream::signalDone);
    pair.client.write("some");
    QTRY_COMPARE(to.data(), QByteArray("presome"));
    parent.reset();
    QVERIFY(s.isNull());
    QVERIFY(mLog->contains(QStringLiteral("DEBUG ~DataStream")));
    pair.client.write("more");
    QTest::qWait(50);
    QCOMPARE(done.size(), 0);
    QCOMPARE(to.data(), QByteArray("presome"));
    QCOMPARE(pair.accepted->readBufferSize(), qint64(0));
}

// A trickling source must not start a further polling chain with every notification.
void tst_DataStream::pollsOnceWhileSourceIsDry()
{
    SocketPair pair;
    QBuffer to;
    to.open(QIODevice::WriteOnly);
    QObject owner;
    stream(pair.accepted, &to, QByteArray(), 1000, 64, &owner);
    for (int i = 0; i < 10; ++i) {
        pair.client.write("x");
        QTRY_COMPARE(to.data().size(), i + 1);
    }
    // Each poll of the dry source logs one line, a second apart; one line may still come from
    // the last notification. A chain per notification would log ten lines a second.
    const QString dry = QStringLiteral("DEBUG read: no bytes available and not ready read");
    const int before = mLog->count(dry);
    QElapsedTimer timer;
    timer.start();
    QTRY_VERIFY_WITH_TIMEOUT(mLog->count(dry) >= before + 4, 10000);
    QVERIFY2(timer.elapsed() >= 1500, qPrintable(QString::number(timer.elapsed())));
}

// However slowly the peer reads, the socket's queue stays below two chunks.
void tst_DataStream::boundsQueueOfSlowReader()
{
    SocketPair pair;
    pair.accepted->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 16 * 1024);
    pair.client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16 * 1024);
    // The reading side must not slurp everything into its own unbounded buffer either.
    pair.client.setReadBufferSize(64 * 1024);
    constexpr qint64 bufferSize = 256 * 1024;
    const QByteArray data = pattern(32 * MiB);
    QBuffer from;
    from.setData(data);
    from.open(QIODevice::ReadOnly);
    QObject owner;
    stream(&from, pair.accepted, QByteArray(), data.size(), bufferSize, &owner);
    qint64 worst = 0;
    qint64 received = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 1500) {
        received += pair.client.read(4096).size();
        worst = qMax(worst, pair.accepted->bytesToWrite());
        QTest::qWait(1);
    }
    QVERIFY(received > 0);
    QVERIFY2(worst <= 2 * bufferSize, qPrintable(QString::number(worst)));
}

// A client faster than the stream is held back by TCP instead of filling the socket's buffer.
void tst_DataStream::boundsReadBufferOfFastSender()
{
    SocketPair pair;
    constexpr qint64 bufferSize = 4096;
    const QByteArray data = pattern(16 * MiB);
    QBuffer to;
    to.open(QIODevice::WriteOnly);
    auto owner = std::make_unique<QObject>();
    stream(pair.accepted, &to, QByteArray(), data.size(), bufferSize, owner.get());
    QCOMPARE(pair.accepted->readBufferSize(), 2 * bufferSize);
    pair.client.write(data);
    qint64 worst = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 500) {
        worst = qMax(worst, pair.accepted->bytesAvailable());
        QTest::qWait(1);
    }
    QVERIFY(to.data().size() > 0);
    QVERIFY2(worst <= 2 * bufferSize, qPrintable(QString::number(worst)));
    owner.reset();
    QCOMPARE(pair.accepted->readBufferSize(), qint64(0));
}

void tst_DataStream::stepsWithinPassBudget_data()
{
    QTest::addColumn<bool>("paced");
    QTest::addColumn<bool>("fromSocket");
    QTest::addColumn<qint64>("largestStep");
    QTest::newRow("paced, from a buffer") << true << false << 256 * 1024LL;
    QTest::newRow("paced, from a socket") << true << true << 256 * 1024LL;
    QTest::newRow("timer-stepped, from a buffer") << false << false << MiB;
    QTest::newRow("timer-stepped, from a socket") << false << true << MiB;
}

// A paced stream moves at most 256 KiB a pass, whatever its chunk, and its source socket reads
// no more than two of those from the kernel at once: other connections get their turn. A
// timer-stepped stream keeps its chunk, which sets its rate.
void tst_DataStream::stepsWithinPassBudget()
{
    QFETCH(bool, paced);
    QFETCH(bool, fromSocket);
    QFETCH(qint64, largestStep);
    const QByteArray data = pattern(4 * MiB, 11);
    SocketPair pair;
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QIODevice* from = fromSocket ? static_cast<QIODevice*>(pair.accepted) : &buffer;
    RecordingBuffer to;
    QObject owner;
    QPointer<DataStream> s = stream(from, &to, QByteArray(), data.size(), MiB, &owner);
    if (paced)
        internal::StreamAccess::setPaced(s);
    QSignalSpy done(s.data(), &DataStream::signalDone);
    if (fromSocket)
        pair.client.write(data);
    // The bound the socket reads with once the body flows, while the stream lives.
    qint64 readBound = -1;
    QVERIFY(QTest::qWaitFor(
            [&]() {
                if (fromSocket && done.isEmpty() && !to.data().isEmpty())
                    readBound = pair.accepted->readBufferSize();
                return !done.isEmpty();
            },
            10000));
    QCOMPARE(sha256(to.data()), sha256(data));
    QCOMPARE(*std::max_element(to.writes.cbegin(), to.writes.cend()), largestStep);
    if (fromSocket)
        QCOMPARE(readBound, 2 * largestStep);
}

// --- Body streams of a request ---

void tst_DataStream::sendsDeviceToClient_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("extraHeader");
    QTest::newRow("empty") << qint64(0) << false;
    QTest::newRow("one byte") << qint64(1) << false;
    QTest::newRow("three MiB with header") << 3 * MiB + 17 << true;
}

void tst_DataStream::sendsDeviceToClient()
{
    QFETCH(qint64, size);
    QFETCH(bool, extraHeader);
    QTemporaryFile file;
    QVERIFY(file.open());
    const QByteArray data = pattern(size);
    file.write(data);
    file.seek(0);
    TestServer server([&](HttpRequest* req) {
        if (extraHeader) {
            req->addHeader(QStringLiteral("Content-Disposition"), QStringLiteral("attachment"));
            req->addHeader(QStringLiteral("Content-Length"), QStringLiteral("1"));
        }
        DataStream* s = req->createDataStreamToClient(
                200, QStringLiteral("application/octet-stream"), &file, size, MiB);
        connect(s, &DataStream::signalDone, req, &QObject::deleteLater);
    });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET /file HTTP/1.1\r\n\r\n");
    const auto [head, body] = splitResponse(readUntilClosed(client));
    QByteArray expectedHead = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (extraHeader)
        expectedHead += "Content-Disposition: attachment\r\n";
    expectedHead += "Content-Length: " + QByteArray::number(size)
            + "\r\nContent-Type: application/octet-stream\r\n\r\n";
    QCOMPARE(head, expectedHead);
    QCOMPARE(body.size(), data.size());
    QCOMPARE(sha256(body), sha256(data));
    if (size == 0)
        QVERIFY(server.log->contains(QStringLiteral("WARNING file size = 0 - done")));
    QTRY_COMPARE(server.findChildren<HttpRequest*>().size(), 0);
}

void tst_DataStream::receivesBody_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("intoFile");
    QTest::newRow("empty, buffer") << qint64(0) << false;
    QTest::newRow("in first read, buffer") << qint64(100) << false;
    QTest::newRow("in first read, file") << qint64(100) << true;
    QTest::newRow("many reads, buffer") << 3 * MiB + 5 << false;
    QTest::newRow("many reads, file") << 3 * MiB + 5 << true;
}

void tst_DataStream::receivesBody()
{
    QFETCH(qint64, size);
    QFETCH(bool, intoFile);
    QTemporaryFile file;
    QVERIFY(file.open());
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QIODevice* target = intoFile ? static_cast<QIODevice*>(&file) : &buffer;
    TestServer server([&](HttpRequest* req) {
        DataStream* s = req->createDataStreamFromClient(target, req->contentLength(), 256 * 1024);
        connect(s, &DataStream::signalDone, req, [req]() {
            req->write(200, QJsonObject{ { QStringLiteral("bytes"), req->contentLength() } });
            req->deleteLater();
        });
    });
    const QByteArray data = pattern(size, 3);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("PUT /up HTTP/1.1\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n");
    client.write(data);
    const auto [head, body] = splitResponse(readUntilClosed(client));
    QVERIFY2(head.startsWith("HTTP/1.1 200 OK\r\n"), head.constData());
    QCOMPARE(body, "{\n    \"bytes\": " + QByteArray::number(size) + "\n}\n");
    QByteArray stored = buffer.data();
    if (intoFile) {
        file.flush();
        stored = fileContents(file.fileName());
    }
    QCOMPARE(stored.size(), data.size());
    QCOMPARE(sha256(stored), sha256(data));
}

void tst_DataStream::sendsOneGiB()
{
    if (!largeTestsEnabled())
        QSKIP("set VESK_LARGE_TESTS=1 (ctest label 'large')");
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("one-gib")));
    QVERIFY(file.open(QIODevice::ReadWrite));
    const qint64 size = 1024 * MiB;
    const QByteArray expected = writeLargeFile(file, size);
    file.seek(0);
    TestServer server([&](HttpRequest* req) {
        DataStream* s = req->createDataStreamToClient(
                200, QStringLiteral("application/octet-stream"), &file, size, MiB);
        connect(s, &DataStream::signalDone, req, &QObject::deleteLater);
    });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET /big HTTP/1.1\r\n\r\n");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray head;
    qint64 bodyBytes = 0;
    QElapsedTimer timer;
    timer.start();
    while (client.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 120000) {
        QTest::qWait(1);
        QByteArray got = client.readAll();
        if (!head.endsWith("\r\n\r\n")) {
            const auto [h, rest] = splitResponse(head + got);
            head = h;
            got = rest;
        }
        bodyBytes += got.size();
        hash.addData(got);
    }
    const QByteArray rest = client.readAll();
    bodyBytes += rest.size();
    hash.addData(rest);
    QVERIFY(head.contains("Content-Length: 1073741824\r\n"));
    QCOMPARE(bodyBytes, size);
    QCOMPARE(hash.result().toHex(), expected);
}

void tst_DataStream::receivesOneGiB()
{
    if (!largeTestsEnabled())
        QSKIP("set VESK_LARGE_TESTS=1 (ctest label 'large')");
    QTemporaryDir dir;
    QFile source(dir.filePath(QStringLiteral("source")));
    QVERIFY(source.open(QIODevice::ReadWrite));
    const qint64 size = 1024 * MiB;
    const QByteArray expected = writeLargeFile(source, size);
    source.seek(0);
    QFile target(dir.filePath(QStringLiteral("target")));
    QVERIFY(target.open(QIODevice::WriteOnly));
    bool done = false;
    TestServer server([&](HttpRequest* req) {
        DataStream* s = req->createDataStreamFromClient(&target, req->contentLength(), MiB);
        connect(s, &DataStream::signalDone, req, [&done, req]() {
            done = true;
            req->write(200, "stored", QStringLiteral("text/plain"));
            req->deleteLater();
        });
    });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("PUT /big HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n");
    // Feeds the body as the socket drains, so the client holds at most a few MiB itself.
    auto feed = [&]() {
        while (client.bytesToWrite() < 4 * MiB && !source.atEnd())
            client.write(source.read(MiB));
    };
    connect(&client, &QTcpSocket::bytesWritten, &client, feed);
    feed();
    QTRY_VERIFY_WITH_TIMEOUT(done, 120000);
    target.close();
    QVERIFY(readUntilClosed(client).endsWith("stored"));
    QVERIFY(target.open(QIODevice::ReadOnly));
    QCOMPARE(target.size(), size);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QVERIFY(hash.addData(&target));
    QCOMPARE(hash.result().toHex(), expected);
}

void tst_DataStream::failsWhenSourceEndsEarly_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("file shorter than announced") << QStringLiteral("file");
    QTest::newRow("socket closed mid-body") << QStringLiteral("close");
    QTest::newRow("socket half-closed mid-body") << QStringLiteral("shutdown");
}

// A source that has ended cannot deliver the bytes still missing: the stream must say so
// instead of polling for them forever.
void tst_DataStream::failsWhenSourceEndsEarly()
{
    QFETCH(QString, source);
    const QByteArray data = pattern(10);
    QTemporaryFile file;
    SocketPair pair;
    QIODevice* from = pair.accepted;
    if (source == QLatin1String("file")) {
        QVERIFY(file.open());
        file.write(data);
        file.seek(0);
        from = &file;
    }
    QBuffer to;
    to.open(QIODevice::WriteOnly);
    QObject owner;
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^######################### SOCK")));
    QPointer<DataStream> s = stream(from, &to, QByteArray(), 25, 4, &owner);
    QSignalSpy done(s.data(), &DataStream::signalDone);
    QSignalSpy failed(s.data(), &DataStream::signalFailed);
    DataStream::Failure why = DataStream::Failure::None;
    connect(s.data(), &DataStream::signalFailed, &owner,
            [&why, stream = s.data()]() { why = stream->failure(); });
    if (source != QLatin1String("file")) {
        pair.client.write(data);
        QTRY_COMPARE(to.data().size(), data.size());
        if (source == QLatin1String("close"))
            pair.client.disconnectFromHost();
        else
            QCOMPARE(::shutdown(int(pair.client.socketDescriptor()), SHUT_WR), 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 3000);
    QCOMPARE(done.size(), 0);
    QCOMPARE(failed.first().first().toString(),
             QStringLiteral("source ended after 10 of 25 bytes"));
    QCOMPARE(why, DataStream::Failure::SourceEnded);
    QCOMPARE(to.data(), data);
    QVERIFY(mLog->contains(QStringLiteral(
            "WARNING failed: source ended after 10 of 25 bytes (10 of 25 bytes delivered)")));
    QTRY_VERIFY(s.isNull());
}

void tst_DataStream::reportsClientThatStopsMidBody_data()
{
    QTest::addColumn<bool>("halfClose");
    QTest::newRow("closed") << false;
    QTest::newRow("half-closed") << true;
}

// The application learns that an upload stopped short, however the client left.
void tst_DataStream::reportsClientThatStopsMidBody()
{
    QFETCH(bool, halfClose);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QStringList outcomes;
    TestServer server([&](HttpRequest* req) {
        DataStream* s = req->createDataStreamFromClient(&buffer, req->contentLength(), 4096);
        connect(s, &DataStream::signalDone, req, [&outcomes]() { outcomes.append("done"); });
        connect(s, &DataStream::signalFailed, req, [&outcomes, s]() {
            outcomes.append(QStringLiteral("failed at %1").arg(s->bytesDelivered()));
        });
    });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("PUT /up HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789");
    QTRY_COMPARE(buffer.data(), QByteArray("0123456789"));
    if (halfClose)
        QCOMPARE(::shutdown(int(client.socketDescriptor()), SHUT_WR), 0);
    else
        client.disconnectFromHost();
    QTRY_COMPARE(outcomes, QStringList{ QStringLiteral("failed at 10") });
    QTRY_COMPARE(server.liveRequests(), 0);
}

// Streams that die with their request report it from the request's destructor, while the
// request their receivers reach is still whole.
void tst_DataStream::failsWhileRequestIsWhole()
{
    const QByteArray data = pattern(4 * MiB);
    QBuffer from;
    from.setData(data);
    from.open(QIODevice::ReadOnly);
    QStringList seen;
    QPointer<HttpRequest> request;
    TestServer server([&](HttpRequest* req) {
        request = req;
        DataStream* s = req->createDataStreamToClient(200, QStringLiteral("x/y"), &from,
                                                      data.size(), 64 * 1024);
        connect(s, &DataStream::signalFailed, req, [&seen, req, s](const QString& reason) {
            seen.append(reason + QLatin1Char(' ') + req->url().path() + QLatin1Char(' ')
                        + QString::number(s->isFinished()) + QLatin1Char(' ')
                        + QString::number(int(s->failure())));
        });
    });
    QTcpSocket client;
    client.setReadBufferSize(64 * 1024);
    QVERIFY(connectClient(client, server.port()));
    client.write("GET /big HTTP/1.1\r\n\r\n");
    QTRY_VERIFY(request);
    QTest::qWait(50);
    QVERIFY(seen.isEmpty());
    delete request.data();
    QCOMPARE(seen,
             QStringList{ QStringLiteral("the request ended /big 1 %1")
                                  .arg(int(DataStream::Failure::RequestEnded)) });
}

void tst_DataStream::survivesRequestDeletedFromStreamSignal_data()
{
    QTest::addColumn<bool>("toClient");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("how");
    for (const bool toClient : { true, false }) {
        for (const bool fails : { false, true }) {
            for (const char* how : { "delete", "answer and delete", "other context" }) {
                const QByteArray tag = QByteArray(toClient ? "to client" : "from client")
                        + (fails ? ", failed, " : ", done, ") + how;
                QTest::newRow(tag.constData()) << toClient << fails << QString::fromLatin1(how);
            }
        }
    }
}

// The application may delete its request from a receiver of a stream's last signal, the
// natural place to answer an upload; the stream dies with it while it is still emitting.
void tst_DataStream::survivesRequestDeletedFromStreamSignal()
{
    QFETCH(bool, toClient);
    QFETCH(bool, fails);
    QFETCH(QString, how);
    const QByteArray data = pattern(100 * 1000);
    // A file read to its end has ended; a buffer might still grow.
    QTemporaryFile from;
    QVERIFY(from.open());
    from.write(data);
    from.seek(0);
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    QObject other;
    QPointer<DataStream> stream;
    int ended = 0;
    TestServer server(
            [&](HttpRequest* req) {
                if (req->url().path() == QLatin1String("/next")) {
                    req->write(200, "next", QStringLiteral("text/plain"));
                    delete req;
                    return;
                }
                // A source shorter than announced fails the stream to the client; a bound
                // below the body fails the one from the client.
                DataStream* s = toClient
                        ? req->createDataStreamToClient(200, QStringLiteral("x/y"), &from,
                                                        data.size() + (fails ? 1000 : 0), 4096)
                        : req->createDataStreamFromClient(&sink, req->contentLength(), 4096,
                                                          fails ? 1000 : -1);
                stream = s;
                const auto end = [&, req]() {
                    ++ended;
                    if (how == QLatin1String("answer and delete") && !toClient)
                        req->write(fails ? 413 : 200, "end", QStringLiteral("text/plain"));
                    delete req;
                };
                QObject* context = how == QLatin1String("other context") ? &other : req;
                connect(s, &DataStream::signalDone, context, end);
                connect(s, &DataStream::signalFailed, context, end);
            },
            TestServer::Log::Warnings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    if (toClient) {
        client.write("GET /file HTTP/1.1\r\n\r\n");
    } else {
        // The body's rest comes in a read of its own, so that the stream reads the socket.
        client.write("PUT /up HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + data.left(100));
        QTRY_VERIFY(stream);
        client.write(data.mid(100));
    }
    const QByteArray response = readUntilClosed(client, 10000);
    QCOMPARE(ended, 1);
    QTRY_VERIFY(stream.isNull());
    QTRY_COMPARE(server.liveRequests(), 0);
    if (toClient) {
        const auto [head, body] = splitResponse(response);
        QVERIFY2(head.startsWith("HTTP/1.1 200 OK\r\n"), head.constData());
        QCOMPARE(body, data);
    } else if (how == QLatin1String("answer and delete")) {
        QVERIFY2(response.startsWith(fails ? "HTTP/1.1 413 OK\r\n" : "HTTP/1.1 200 OK\r\n"),
                 response.left(100).constData());
        QVERIFY(response.endsWith("\r\n\r\nend"));
    }
    if (!toClient && !fails)
        QCOMPARE(sink.data(), data);

    QTcpSocket next;
    QVERIFY(connectClient(next, server.port()));
    next.write("GET /next HTTP/1.1\r\n\r\n");
    QVERIFY(readUntilClosed(next).endsWith("\r\n\r\nnext"));
}

// Deleted with a chunk of its stream in flight, or with its response still queued for the
// socket, a request takes nothing of another connection with it: each of those gets its own
// response, once.
void tst_DataStream::survivesRequestDeletedMidStream()
{
    const QByteArray data = pattern(4 * MiB);
    QBuffer from;
    from.setData(data);
    from.open(QIODevice::ReadOnly);
    QPointer<HttpRequest> streaming;
    QPointer<DataStream> stream;
    TestServer server(
            [&](HttpRequest* req) {
                const QString path = req->url().path();
                if (path == QLatin1String("/big")) {
                    streaming = req;
                    stream = req->createDataStreamToClient(200, QStringLiteral("x/y"), &from,
                                                           data.size(), 64 * 1024);
                    return;
                }
                req->write(200, path.toUtf8(), QStringLiteral("text/plain"));
                if (path == QLatin1String("/queued-and-deleted"))
                    delete req; // its response is still in the server's output batch
            },
            TestServer::Log::Warnings);
    QTcpSocket big;
    big.setReadBufferSize(64 * 1024);
    QVERIFY(connectClient(big, server.port()));
    big.write("GET /big HTTP/1.1\r\n\r\n");
    QTRY_VERIFY(stream && stream->bytesDelivered() > 0);
    QList<QTcpSocket*> others;
    QObject holder;
    for (const char* path : { "/queued-and-deleted", "/kept", "/queued-and-deleted" }) {
        auto* socket = new QTcpSocket(&holder);
        QVERIFY(connectClient(*socket, server.port()));
        socket->write(QByteArray("GET ") + path + " HTTP/1.1\r\n\r\n");
        others.append(socket);
    }
    // All three answered in the same pass of the event loop as the deletion below.
    QTRY_COMPARE(server.requests.size(), 4);
    delete streaming.data();
    QVERIFY(stream.isNull());
    for (int i = 0; i < others.size(); ++i) {
        QTcpSocket* socket = others.at(i);
        const QByteArray path = i == 1 ? "/kept" : "/queued-and-deleted";
        QByteArray response;
        if (i == 1) {
            // Its request is still held, so its connection stays open.
            QTRY_VERIFY((response += socket->readAll()).endsWith(path));
            QTest::qWait(50);
            response += socket->readAll();
        } else {
            response = readUntilClosed(*socket);
        }
        QCOMPARE(response.count("HTTP/1.1 "), 1);
        QVERIFY2(response.endsWith("\r\n\r\n" + path), response.constData());
    }
    const QByteArray cut = readUntilClosed(big);
    QVERIFY(cut.size() < data.size());
}

void tst_DataStream::endsWithSourceThatClosesItself_data()
{
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<bool>("finishFirst");
    QTest::newRow("sequential") << true << false;
    QTest::newRow("sequential, finished first") << true << true;
    QTest::newRow("random access") << false << false;
}

// A response of unknown length from a device that closes itself after its last byte is
// complete: the last chunk goes out, and the stream tells its length in signalDone().
void tst_DataStream::endsWithSourceThatClosesItself()
{
    QFETCH(bool, sequential);
    QFETCH(bool, finishFirst);
    const QByteArray data = pattern(10 * 1000 + 3);
    SelfClosingSource source(data, sequential, finishFirst);
    qint64 toldSize = -2;
    int failed = 0;
    TestServer server(
            [&](HttpRequest* req) {
                DataStream* s = req->createDataStreamToClient(200, QStringLiteral("x/y"), &source,
                                                              -1, 4096);
                connect(s, &DataStream::signalDone, req, [&toldSize, s, req]() {
                    toldSize = s->fileSize();
                    req->deleteLater();
                });
                connect(s, &DataStream::signalFailed, req, [&failed]() { ++failed; });
            },
            TestServer::Log::Warnings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET / HTTP/1.1\r\n\r\n");
    const auto [head, body] = splitResponse(readUntilClosed(client));
    QVERIFY2(head.contains("Transfer-Encoding: chunked\r\n"), head.constData());
    QVERIFY2(body.endsWith("\r\n0\r\n\r\n"), body.right(20).constData());
    QCOMPARE(failed, 0);
    QCOMPARE(toldSize, data.size());
}

// A chunked request body has no length to count down: none is negative before, and the stream
// tells the length it delivered by its end.
void tst_DataStream::toldLengthOfChunkedBodyAtItsEnd()
{
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    qint64 available = -1;
    qint64 toldSize = -2;
    TestServer server(
            [&](HttpRequest* req) {
                available = req->availableBytes();
                DataStream* s = req->createDataStreamFromClient(&sink, -1, 4096);
                connect(s, &DataStream::signalDone, req, [&toldSize, s, req]() {
                    toldSize = s->fileSize();
                    req->write(200, "ok", QStringLiteral("text/plain"));
                    req->deleteLater();
                });
            },
            TestServer::Log::Warnings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    QTRY_COMPARE(sink.data(), QByteArray("hello"));
    client.write("6\r\n world\r\n0\r\n\r\n");
    QVERIFY(readUntilClosed(client).endsWith("\r\n\r\nok"));
    QCOMPARE(available, 0);
    QCOMPARE(toldSize, 11);
    QCOMPARE(sink.data(), QByteArray("hello world"));
}

void tst_DataStream::failsStreamOfEndedExchange_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("toClient");
    QTest::addColumn<DataStream::Failure>("failure");
    // Answered first, the exchange hands its connection on, or closes it.
    QTest::newRow("to client, connection moved on")
            << QByteArray("GET / HTTP/1.1\r\n\r\n") << true << DataStream::Failure::TargetRefused;
    // Answered with "Connection: close", the request ends with its connection while the stream
    // still waits for the body.
    QTest::newRow("from client, connection closed")
            << QByteArray("PUT / HTTP/1.1\r\nConnection: close\r\nContent-Length: 100000\r\n\r\nab")
            << false << DataStream::Failure::RequestEnded;
}

// A stream started after its exchange has ended fails; nothing else is touched.
void tst_DataStream::failsStreamOfEndedExchange()
{
    QFETCH(QByteArray, raw);
    QFETCH(bool, toClient);
    QFETCH(DataStream::Failure, failure);
    QBuffer device;
    device.setData("body");
    device.open(toClient ? QIODevice::ReadOnly : QIODevice::WriteOnly);
    QList<DataStream::Failure> failures;
    TestServer server(
            [&](HttpRequest* req) {
                req->write(200, "first", QStringLiteral("text/plain"));
                DataStream* s = toClient
                        ? req->createDataStreamToClient(200, QStringLiteral("x/y"), &device, 4, 4)
                        : req->createDataStreamFromClient(&device, req->contentLength(), 4096);
                connect(s, &DataStream::signalFailed, req,
                        [&failures, s]() { failures.append(s->failure()); });
            },
            TestServer::Log::All);
    ServerSettings settings;
    settings.keepAlive = true;
    settings.keepAliveDrainBytes = 10;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write(raw);
    QTRY_COMPARE(failures, QList<DataStream::Failure>{ failure });
    QByteArray received;
    QTRY_VERIFY((received += client.readAll()).endsWith("\r\n\r\nfirst"));
    QVERIFY(received.startsWith("HTTP/1.1 200 OK\r\n"));
    QCOMPARE(device.pos(), qint64(0));
    QCOMPARE(device.data(), QByteArray("body"));
}

// --- Regular files to plain TCP sockets, by the kernel ---

void tst_DataStream::sendsFileByKernel_data()
{
    QTest::addColumn<bool>("paced");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("length");
    const qint64 whole = 3 * MiB + 17;
    QTest::newRow("whole file, paced") << true << QByteArray("GET") << qint64(0) << whole;
    QTest::newRow("whole file, timer-stepped") << false << QByteArray("GET") << qint64(0) << whole;
    QTest::newRow("range in the middle, paced") << true << QByteArray("GET") << MiB + 3 << MiB + 5;
    QTest::newRow("range in the middle, timer-stepped")
            << false << QByteArray("GET") << qint64(5) << qint64(10);
    QTest::newRow("HEAD") << true << QByteArray("HEAD") << qint64(0) << whole;
}

// The body comes from the kernel, from where the file stands and as long as asked, after the
// head; the file stands after it at the end, and the connection serves its next request.
void tst_DataStream::sendsFileByKernel()
{
    QFETCH(bool, paced);
    QFETCH(QByteArray, method);
    QFETCH(qint64, start);
    QFETCH(qint64, length);
    const QByteArray data = pattern(3 * MiB + 17, 5);
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(data);
    QVERIFY(file.flush());
    qint64 posAtEnd = -1;
    TestServer server([&](HttpRequest* req) {
        if (req->url().path() == QLatin1String("/hello")) {
            req->write(200, "hello", QStringLiteral("text/plain"));
            req->deleteLater();
            return;
        }
        file.seek(start);
        DataStream* s = req->createDataStreamToClient(
                200, QStringLiteral("application/octet-stream"), &file, length, 256 * 1024);
        connect(s, &DataStream::signalDone, req, [&posAtEnd, &file, req]() {
            posAtEnd = file.pos();
            req->deleteLater();
        });
    });
    ServerSettings settings;
    settings.keepAlive = true;
    settings.pacedStreams = paced;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write(method + " /file HTTP/1.1\r\n\r\n");
    QByteArray head;
    QVERIFY(QTest::qWaitFor(
            [&]() {
                while (!head.endsWith("\r\n\r\n") && client.bytesAvailable() > 0)
                    head += client.read(1);
                return head.endsWith("\r\n\r\n");
            },
            5000));
    QVERIFY2(head.contains("\r\nContent-Length: " + QByteArray::number(length) + "\r\n"),
             head.constData());
    const bool get = method == "GET";
    if (get) {
        const QByteArray body = readBytes(client, length);
        QCOMPARE(body.size(), length);
        QCOMPARE(sha256(body), sha256(data.mid(start, length)));
        QTRY_COMPARE(posAtEnd, start + length);
        // Nearly every byte went by the kernel: only small pieces pass through the socket.
        const qint64 kernel = kernelBytes(*server.log);
        QVERIFY2(kernel > length / 2 && kernel <= length, qPrintable(QString::number(kernel)));
    } else {
        QCOMPARE(kernelBytes(*server.log), qint64(-1));
    }
    client.write("GET /hello HTTP/1.1\r\n\r\n");
    QByteArray next;
    QTRY_VERIFY((next += client.readAll()).endsWith("\r\n\r\nhello"));
    QVERIFY2(next.startsWith("HTTP/1.1 200 OK\r\n"), next.constData());
}

// A client that reads slowly holds back the kernel: the socket's own queue holds at most a
// small piece, where a copying stream would hold up to two chunks, and every byte arrives.
void tst_DataStream::boundsQueueOfSlowReaderOfFile()
{
    SocketPair pair;
    pair.accepted->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 16 * 1024);
    pair.client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16 * 1024);
    pair.client.setReadBufferSize(64 * 1024);
    const QByteArray data = pattern(8 * MiB, 9);
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(data);
    QVERIFY(file.seek(0));
    QObject owner;
    QPointer<DataStream> s = stream(&file, pair.accepted, QByteArray(), data.size(), MiB, &owner);
    QSignalSpy done(s.data(), &DataStream::signalDone);
    QByteArray received;
    qint64 worst = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 1000) {
        received += pair.client.read(4096);
        worst = qMax(worst, pair.accepted->bytesToWrite());
        QTest::qWait(1);
    }
    QVERIFY(received.size() > 0 && received.size() < data.size());
    QVERIFY2(worst <= 32 * 1024, qPrintable(QString::number(worst)));
    pair.client.setReadBufferSize(0);
    QVERIFY(readUntil(pair.client, received, data.size()));
    QCOMPARE(sha256(received), sha256(data));
    QTRY_COMPARE(done.size(), 1);
    QVERIFY(kernelBytes(*mLog) > data.size() / 2);
}

void tst_DataStream::endsFileSendOnFault_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<DataStream::Failure>("failure");
    QTest::addColumn<QString>("reason");
    QTest::newRow("client leaves") << QStringLiteral("leave") << DataStream::Failure::TargetRefused
                                   << QStringLiteral("^cannot send to the client: ");
    QTest::newRow("client closes") << QStringLiteral("close") << DataStream::Failure::TargetRefused
                                   << QStringLiteral("^cannot send to the client: ");
    QTest::newRow("file shrinks") << QStringLiteral("shrink") << DataStream::Failure::SourceEnded
                                  << QStringLiteral("^source ended after \\d+ of 33554432 bytes$");
    QTest::newRow("client stops reading")
            << QStringLiteral("stall") << DataStream::Failure::RequestEnded
            << QStringLiteral("^the request ended$");
}

// A download that cannot be completed ends as a failure, never as done, and the connection
// ends with it, so that the client sees a short body; nothing waits for ever.
void tst_DataStream::endsFileSendOnFault()
{
    QFETCH(QString, fault);
    QFETCH(DataStream::Failure, failure);
    QFETCH(QString, reason);
    const qint64 size = 32 * MiB;
    QTemporaryFile file;
    QVERIFY(file.open());
    QVERIFY(file.resize(size));
    QStringList outcomes;
    TestServer server([&](HttpRequest* req) {
        DataStream* s = req->createDataStreamToClient(
                200, QStringLiteral("application/octet-stream"), &file, size, 256 * 1024);
        connect(s, &DataStream::signalDone, req, [&outcomes]() { outcomes.append("done"); });
        connect(s, &DataStream::signalFailed, req, [&outcomes, s](const QString& why) {
            outcomes.append(QString::number(int(s->failure())) + QLatin1Char(' ') + why);
        });
    });
    ServerSettings settings;
    settings.keepAlive = true;
    settings.pacedStreams = true;
    settings.stallTimeoutMsec = fault == QLatin1String("stall") ? 300 : 0;
    server.setSettings(settings);
    QTcpSocket client;
    client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
    client.setReadBufferSize(64 * 1024);
    QVERIFY(connectClient(client, server.port()));
    client.write("GET /file HTTP/1.1\r\n\r\n");
    QByteArray received = readBytes(client, 2 * MiB);
    QCOMPARE(received.size(), 2 * MiB);
    if (fault == QLatin1String("leave"))
        client.abort();
    else if (fault == QLatin1String("close"))
        client.close();
    else if (fault == QLatin1String("shrink"))
        QVERIFY(file.resize(3 * MiB));
    QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 1, 5000);
    const QStringList parts = outcomes.first().split(QLatin1Char(' '));
    QCOMPARE(DataStream::Failure(parts.first().toInt()), failure);
    const QString why = outcomes.first().section(QLatin1Char(' '), 1);
    QVERIFY2(QRegularExpression(reason).match(why).hasMatch(), qPrintable(why));
    if (fault != QLatin1String("leave") && fault != QLatin1String("close")) {
        // The client gets less than announced, then the end of the connection.
        client.setReadBufferSize(0);
        received += readUntilClosed(client);
        QCOMPARE(client.state(), QAbstractSocket::UnconnectedState);
        QVERIFY(received.size() < size);
    }
    QTRY_COMPARE(server.liveRequests(), 0);
    QCOMPARE(outcomes.size(), 1);
}

// A file replaced under its name while it is sent (a new version saved beside it and renamed
// over it) is sent whole as it was when the stream began: the stream holds the file, not the name.
void tst_DataStream::sendsFileReplacedMidway()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("served"));
    const QByteArray data = pattern(16 * MiB, 13);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    bool done = false;
    TestServer server([&](HttpRequest* req) {
        DataStream* s = req->createDataStreamToClient(
                200, QStringLiteral("application/octet-stream"), &file, data.size(), 256 * 1024);
        connect(s, &DataStream::signalDone, req, [&done, req]() {
            done = true;
            req->deleteLater();
        });
    });
    QTcpSocket client;
    client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
    client.setReadBufferSize(64 * 1024);
    QVERIFY(connectClient(client, server.port()));
    client.write("GET /file HTTP/1.1\r\n\r\n");
    QByteArray received = readBytes(client, MiB);
    QFile replacement(dir.filePath(QStringLiteral("new")));
    QVERIFY(replacement.open(QIODevice::WriteOnly));
    replacement.write(pattern(MiB, 14));
    replacement.close();
    QCOMPARE(::rename(QFile::encodeName(replacement.fileName()).constData(),
                      QFile::encodeName(path).constData()),
             0);
    client.setReadBufferSize(0);
    received += readUntilClosed(client, 10000);
    const auto [head, body] = splitResponse(received);
    QCOMPARE(body.size(), data.size());
    QCOMPARE(sha256(body), sha256(data));
    QVERIFY(done);
    QVERIFY(kernelBytes(*server.log) > data.size() / 2);
}

// A peer that has reset the connection before Qt saw it: the kernel then answers a send with a
// broken pipe, and kernels that raise SIGPIPE for sendfile() would end a process that keeps the
// signal's default. The stream fails instead, with the reason.
void tst_DataStream::survivesBrokenPipe_data()
{
    QTest::addColumn<bool>("blockedPending");
    QTest::newRow("default disposition") << false;
    QTest::newRow("blocked, one pending") << true;
}

void tst_DataStream::survivesBrokenPipe()
{
    QFETCH(bool, blockedPending);
    // Qt's sockets ignore SIGPIPE only while the application keeps its default; one that
    // handles it, or sets the default back, must not meet it from a stream either.
    struct DefaultPipeSignal
    {
        struct sigaction before;
        DefaultPipeSignal()
        {
            struct sigaction dfl = {};
            dfl.sa_handler = SIG_DFL;
            sigaction(SIGPIPE, &dfl, &before);
        }
        ~DefaultPipeSignal() { sigaction(SIGPIPE, &before, nullptr); }
    } defaultPipeSignal;
    // A thread that blocks SIGPIPE itself and has one pending keeps it: the stream takes back
    // only the one its own send raises, and leaves the mask as it found it.
    struct BlockedPipeSignal
    {
        sigset_t before;
        bool on;
        explicit BlockedPipeSignal(bool on) : on(on)
        {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(on ? SIG_BLOCK : SIG_SETMASK, on ? &pipe : nullptr, &before);
            if (on)
                pthread_kill(pthread_self(), SIGPIPE);
        }
        ~BlockedPipeSignal()
        {
            if (!on)
                return;
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec none{ 0, 0 };
            while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) { }
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
        }
        static bool pending()
        {
            sigset_t set;
            sigpending(&set);
            return sigismember(&set, SIGPIPE) == 1;
        }
        static bool blocked()
        {
            sigset_t set;
            pthread_sigmask(SIG_BLOCK, nullptr, &set);
            return sigismember(&set, SIGPIPE) == 1;
        }
    } blockedPipeSignal(blockedPending);
    QCOMPARE(BlockedPipeSignal::pending(), blockedPending);
    SocketPair pair;
    // One byte fills the socket's read buffer, so that Qt reads no further and does not learn of
    // the reset itself.
    pair.accepted->setReadBufferSize(1);
    pair.client.write("x");
    QTRY_COMPARE(pair.accepted->bytesAvailable(), qint64(1));
    const int serverFd = int(pair.accepted->socketDescriptor());
    const linger reset{ 1, 0 };
    QCOMPARE(::setsockopt(int(pair.client.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
                          sizeof reset),
             0);
    pair.client.close();
    // The reset arrives; taking its error here leaves the kernel nothing but a broken pipe to
    // answer the next send with.
    pollfd waiting{ serverFd, POLLIN, 0 };
    QCOMPARE(::poll(&waiting, 1, 5000), 1);
    char byte;
    QCOMPARE(::recv(serverFd, &byte, 1, MSG_DONTWAIT), ssize_t(-1));
    QCOMPARE(errno, ECONNRESET);
    QCOMPARE(pair.accepted->state(), QAbstractSocket::ConnectedState);

    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(pattern(MiB));
    QVERIFY(file.seek(0));
    QObject owner;
    QPointer<DataStream> s = stream(&file, pair.accepted, QByteArray(), MiB, MiB, &owner);
    QSignalSpy failed(s.data(), &DataStream::signalFailed);
    QVERIFY(failed.wait(5000));
    QCOMPARE(failed.first().first().toString(),
             QStringLiteral("cannot send to the client: ")
                     + QString::fromLocal8Bit(strerror(EPIPE)));
    QCOMPARE(BlockedPipeSignal::pending(), blockedPending);
    QCOMPARE(BlockedPipeSignal::blocked(), blockedPending);
}

void tst_DataStream::sendsMoreAPassOnQuietLoop_data()
{
    QTest::addColumn<bool>("alone");
    QTest::newRow("alone on the loop") << true;
    QTest::newRow("beside a socket that reads") << false;
}

// On vesk::EventDispatcher a paced file stream sends up to 512 KiB in a pass once several passes
// in a row ran nothing but posted steps, and 64 KiB while another socket is served in every
// pass. Other dispatchers do not tell, so their streams keep 64 KiB.
void tst_DataStream::sendsMoreAPassOnQuietLoop()
{
    QFETCH(bool, alone);
    const bool epoll = qobject_cast<EventDispatcher*>(QAbstractEventDispatcher::instance());
    const qint64 expected = alone && epoll ? 512 * 1024 : 64 * 1024;
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // Alone, the client reads through a plain descriptor outside the event loop; beside it, a
    // Qt socket reads what each pass sends, so its notifier is served in the next pass.
    QTcpSocket client;
    int raw = -1;
    const auto closeRaw = qScopeGuard([&raw]() {
        if (raw >= 0)
            ::close(raw);
    });
    if (alone) {
        raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.serverPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    } else {
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(client.waitForConnected(5000));
    }
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket* accepted = server.nextPendingConnection();
    const QByteArray data = pattern(8 * MiB + 3, 23);
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(data);
    QVERIFY(file.seek(0));
    QObject owner;
    QPointer<DataStream> s = stream(&file, accepted, QByteArray(), data.size(), MiB, &owner);
    internal::StreamAccess::setPaced(s);
    QSignalSpy done(s.data(), &DataStream::signalDone);
    qint64 largest = 0;
    connect(accepted, &QIODevice::bytesWritten, &owner,
            [&largest](qint64 bytes) { largest = qMax(largest, bytes); });
    QByteArray received;
    QVERIFY(QTest::qWaitFor(
            [&]() {
                if (!alone) {
                    received += client.readAll();
                    return received.size() >= data.size();
                }
                char buffer[64 * 1024];
                for (ssize_t n; (n = ::recv(raw, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
                    received.append(buffer, n);
                return received.size() >= data.size();
            },
            20000));
    QCOMPARE(sha256(received), sha256(data));
    QTRY_COMPARE(done.size(), 1);
    QCOMPARE(largest, expected);
}

void tst_DataStream::corksSocketWhileSending_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<bool>("region");
    QTest::newRow("done") << QStringLiteral("done") << false;
    QTest::newRow("file shrinks") << QStringLiteral("shrink") << false;
    QTest::newRow("stream deleted") << QStringLiteral("delete") << false;
    QTest::newRow("region of a device, done") << QStringLiteral("done") << true;
}

// The socket holds back its partial segments while the file goes by the kernel, and lets them
// go as the stream ends, however it ends: a socket left corked would keep a body's last bytes,
// or the next response, for 200 ms.
void tst_DataStream::corksSocketWhileSending()
{
    QFETCH(QString, end);
    QFETCH(bool, region);
    SocketPair pair;
    pair.accepted->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 16 * 1024);
    pair.client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16 * 1024);
    pair.client.setReadBufferSize(64 * 1024);
    const QByteArray fileData = pattern(2 * MiB + 17, 21);
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(fileData);
    QVERIFY(file.seek(0));
    QVERIFY(file.flush());
    // The same bytes behind a line of text, as the region of a device that names it.
    RegionDevice device(int(file.handle()),
                        { { "text first\n", 0, 0 }, { QByteArray(), 0, fileData.size() } });
    const QByteArray data = region ? "text first\n" + fileData : fileData;
    QVERIFY(!corked(*pair.accepted));
    auto owner = std::make_unique<QObject>();
    QPointer<DataStream> s = stream(region ? static_cast<QIODevice*>(&device) : &file,
                                    pair.accepted, QByteArray(), data.size(), MiB, owner.get());
    QSignalSpy done(s.data(), &DataStream::signalDone);
    QSignalSpy failed(s.data(), &DataStream::signalFailed);
    // A receiver of the outcome may write the next response at once: the socket is free by then.
    QList<bool> corkedAtEnd;
    const auto atEnd = [&]() { corkedAtEnd.append(corked(*pair.accepted)); };
    connect(s, &DataStream::signalDone, &pair.client, atEnd);
    connect(s, &DataStream::signalFailed, &pair.client, atEnd);
    QByteArray received;
    QTRY_VERIFY((received += pair.client.read(4096)).size() > 0);
    QCOMPARE(done.size(), 0);
    QVERIFY(corked(*pair.accepted));
    if (end == QLatin1String("done")) {
        pair.client.setReadBufferSize(0);
        QVERIFY(readUntil(pair.client, received, data.size()));
        QCOMPARE(sha256(received), sha256(data));
        QTRY_COMPARE(done.size(), 1);
        QCOMPARE(corkedAtEnd, QList<bool>{ false });
    } else if (end == QLatin1String("shrink")) {
        QVERIFY(file.resize(received.size()));
        pair.client.setReadBufferSize(0);
        QTRY_VERIFY((received += pair.client.readAll(), failed.size() == 1));
        QCOMPARE(corkedAtEnd, QList<bool>{ false });
    } else {
        owner.reset();
        QVERIFY(s.isNull());
    }
    QCOMPARE(pair.accepted->state(), QAbstractSocket::ConnectedState);
    QVERIFY(!corked(*pair.accepted));
}

void tst_DataStream::sendsFileRegionsByKernel_data()
{
    QTest::addColumn<bool>("paced");
    QTest::addColumn<qint64>("cut");
    QTest::addColumn<QString>("fault");
    QTest::newRow("paced") << true << qint64(0) << QString();
    QTest::newRow("timer-stepped") << false << qint64(0) << QString();
    QTest::newRow("ends inside a region") << true << qint64(MiB + 3) << QString();
    QTest::newRow("file shrinks") << true << qint64(0) << QStringLiteral("shrink");
    QTest::newRow("device refuses") << true << qint64(0) << QStringLiteral("refuse");
}

// A device that names regions of its file gets them sent by the kernel and its text copied
// between them, in order and byte for byte, as long as the stream asks for; without sendfile()
// (VESK_NO_SENDFILE=1, a run of its own) every byte is read from it. A file that ends inside its
// region, or a device that cannot go on, ends the stream as a failure, never as done.
void tst_DataStream::sendsFileRegionsByKernel()
{
    QFETCH(bool, paced);
    QFETCH(qint64, cut);
    QFETCH(QString, fault);
    const bool copying = qEnvironmentVariableIntValue("VESK_NO_SENDFILE") == 1;
    const QByteArray data = pattern(16 * MiB, 21);
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(data);
    QVERIFY(file.flush());
    // Regions at odd offsets and lengths, a small one that is copied with the text around it,
    // and text at both ends.
    const QList<RegionDevice::Part> parts{
        { "head of the stream ", 0, 0 },
        { QByteArray(), 1000, MiB + 7 },
        { "-", 0, 0 },
        { QByteArray(), 50, 100 },
        { QByteArray(40000, 'x'), 0, 0 },
        { QByteArray(), 2 * MiB + 1, 12 * MiB + 333 },
        { " and its tail", 0, 0 },
    };
    QByteArray expected;
    qint64 regionBytes = 0;
    for (const RegionDevice::Part& part : parts) {
        expected += part.text.isEmpty() ? data.mid(part.offset, part.length) : part.text;
        regionBytes += part.length;
    }
    const qint64 length = cut > 0 ? expected.size() - cut : expected.size();
    RegionDevice device(int(file.handle()), parts);
    if (fault == QLatin1String("refuse"))
        device.refuseAfter = MiB + 7 + 64 * 1024;
    QStringList outcomes;
    TestServer server([&](HttpRequest* req) {
        DataStream* s = req->createDataStreamToClient(
                200, QStringLiteral("application/octet-stream"), &device, length, 256 * 1024);
        connect(s, &DataStream::signalDone, req, [&outcomes, req]() {
            outcomes.append("done");
            req->deleteLater();
        });
        connect(s, &DataStream::signalFailed, req, [&outcomes, s, req](const QString& why) {
            outcomes.append(QString::number(int(s->failure())) + QLatin1Char(' ') + why);
            req->deleteLater();
        });
    });
    ServerSettings settings;
    settings.pacedStreams = paced;
    server.setSettings(settings);
    QTcpSocket client;
    client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
    client.setReadBufferSize(64 * 1024);
    QVERIFY(connectClient(client, server.port()));
    client.write("GET /regions HTTP/1.1\r\n\r\n");
    QByteArray received = readBytes(client, MiB);
    QCOMPARE(received.size(), MiB);
    // The last region loses its end once the stream has gone past the first; the end lies
    // further ahead than the kernel's send buffer (4 MiB at most) can hold.
    if (fault == QLatin1String("shrink"))
        QVERIFY(file.resize(2 * MiB + 1 + 8 * MiB));
    client.setReadBufferSize(0);
    received += readUntilClosed(client, 10000);
    QTRY_COMPARE(outcomes.size(), 1);
    const auto [head, body] = splitResponse(received);
    QVERIFY2(head.contains("\r\nContent-Length: " + QByteArray::number(length) + "\r\n"),
             head.constData());
    // Copying, the device is never told of bytes sent for it, and may have given all of them
    // before its file shrank.
    if (fault.isEmpty() || (copying && outcomes.first() == QLatin1String("done"))) {
        QCOMPARE(outcomes.first(), QStringLiteral("done"));
        QCOMPARE(body.size(), length);
        QCOMPARE(sha256(body), sha256(expected.left(length)));
    } else {
        const QString expectedStart = QString::number(int(DataStream::Failure::SourceBroken));
        QVERIFY2(outcomes.first().startsWith(expectedStart), qPrintable(outcomes.first()));
        QVERIFY(body.size() < length);
        QCOMPARE(body, expected.left(body.size()));
    }
    const qint64 kernel = kernelBytes(*server.log);
    if (copying) {
        QCOMPARE(kernel, qint64(-1));
        QCOMPARE(device.skipped, qint64(0));
        return;
    }
    // The kernel sent region bytes only, nearly all of them, and those the device was told of
    // (and, when it refused, those it refused); the rest was read from it.
    QVERIFY2(kernel <= regionBytes, qPrintable(QString::number(kernel)));
    if (fault.isEmpty()) {
        QCOMPARE(kernel, device.skipped);
        QVERIFY2(kernel > (length - 100000) / 2, qPrintable(QString::number(kernel)));
        QCOMPARE(kernel + device.regionBytesRead, regionBytes - std::max<qint64>(0, cut - 13));
    } else {
        QVERIFY(kernel >= device.skipped);
        QVERIFY2(kernel > MiB / 2, qPrintable(QString::number(kernel)));
    }
}

VESK_TEST_MAIN(tst_DataStream)
#include "tst_datastream.moc"
