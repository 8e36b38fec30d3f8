// SPDX-License-Identifier: MIT
#ifndef VESK_TESTS_SUPPORT_MUXFRAMING_H
#define VESK_TESTS_SUPPORT_MUXFRAMING_H

#include "internal/Framing.h"

#include <QByteArray>
#include <QHash>
#include <QIODevice>

namespace vesk::test {

/**
 * A minimal multiplexing protocol of the tests' own, to show that a connection carries several
 * exchanges at once behind the unchanged HttpRequest API. Each frame, either way, is the line
 * "<stream id> <length>\n" and then length bytes. A client opens a stream with a frame holding
 * its head ("METHOD target\r\n", header lines, an empty line), sends its body in further frames
 * and ends it with a frame of length 0. The server answers each stream with the response as the
 * library writes it (head and body) in frames, ended by a frame of length 0, or resets it with a
 * frame of length -1. Stream ids only grow: a frame for a stream that ended is dropped.
 */
class MuxFraming final : public internal::Framing
{
public:
    /** The largest payload of one frame: beyond it the client is cut off. */
    static constexpr qint64 maxPayload = 64 * 1024;

    explicit MuxFraming(internal::Connection* connection);

    /** Makes the frame of @a payload on stream @a id (length -1: a reset). */
    static QByteArray frame(quint32 id, const QByteArray& payload, qint64 length = -2);

    void start() override { }
    void read() override;
    void headTimeout() override { }
    void idleTimeout() override { }
    void stallTimeout() override { }
    void outputResumed() override;
    void stopIfIdle() override;

    void queueResponse(internal::ExchangeState* exchange, const QByteArray& bytes) override;
    void sendNow(internal::ExchangeState* exchange, const QByteArray& bytes) override;
    void sendContinue(internal::ExchangeState* exchange, const QString& from) override;
    QIODevice* responseBody(internal::ExchangeState* exchange) override;
    QIODevice* requestBody(internal::ExchangeState* exchange, qint64 bufferSize, QObject* parent,
                           bool* decoded) override;
    void requestBodyEnded(internal::ExchangeState* exchange, QIODevice* body, bool failed) override;
    void responseComplete(internal::ExchangeState* exchange) override;
    void endWithResponse(internal::ExchangeState* exchange) override;
    void responseBroken(internal::ExchangeState* exchange) override;
    void refuse(internal::ExchangeState* exchange, int status, bool alwaysAnswer) override;
    void exchangeDestroyed(internal::ExchangeState* exchange) override;

    /** Sends @a bytes of the response on @a exchange's stream at once. */
    void sendData(const internal::ExchangeState* exchange, const QByteArray& bytes);

private:
    class Body;
    class Sink;
    struct Stream
    {
        internal::ExchangeState* exchange = nullptr;
        Body* body = nullptr;
        Sink* sink = nullptr;
    };

    void onFrame(quint32 id, const QByteArray& payload, bool end);
    bool openStream(quint32 id, const QByteArray& head);
    void endStream(internal::ExchangeState* exchange, qint64 length);
    void protocolError(const QString& what);

    QByteArray mInput;
    quint32 mHighestId = 0;
    QHash<quint32, Stream> mStreams;
    QHash<const internal::ExchangeState*, quint32> mIds;
};

} // namespace vesk::test

#endif // VESK_TESTS_SUPPORT_MUXFRAMING_H
