// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_HTTP1SESSION_H
#define VESK_INTERNAL_HTTP1SESSION_H

#include "internal/Framing.h"
#include "internal/Http1Framing.h"

#include <QByteArray>

class QTcpSocket;

namespace vesk {
class HttpRequest;
} // namespace vesk

namespace vesk::internal {

/**
 * HTTP/1.x on one connection: one message at a time, parsed by Http1Framing, so pipelined
 * requests wait in the carry (the bytes read beyond a message) until the exchange before has
 * ended; the skip of an unread body, the keep-alive decision after each response, the answer to
 * "Expect: 100-continue", the upgrade at the head, and a chunked request body decoded by
 * ChunkedBody. Request and response bodies travel on the socket itself.
 */
class Http1Session final : public Framing
{
public:
    explicit Http1Session(Connection* connection);

    void start() override;
    void read() override;
    void headTimeout() override;
    void idleTimeout() override;
    void stallTimeout() override;
    void outputResumed() override;
    void stopIfIdle() override;

    bool serves(const ExchangeState* exchange) const override;
    void queueResponse(ExchangeState* exchange, const QByteArray& bytes) override;
    void sendNow(ExchangeState* exchange, const QByteArray& bytes) override;
    void sendContinue(ExchangeState* exchange, const QString& from) override;
    QIODevice* responseBody(ExchangeState* exchange) override;
    QIODevice* requestBody(ExchangeState* exchange, qint64 bufferSize, QObject* parent,
                           bool* decoded) override;
    void requestBodyEnded(ExchangeState* exchange, QIODevice* body, bool failed) override;
    void responseComplete(ExchangeState* exchange) override;
    void endWithResponse(ExchangeState* exchange) override;
    void responseBroken(ExchangeState* exchange) override;
    void refuse(ExchangeState* exchange, int status, bool alwaysAnswer) override;
    void exchangeDestroyed(ExchangeState* exchange) override;

private:
    void newExchange();
    void readRequest();
    void upgrade();
    void decideKeepAlive();
    void closeAfterResponse(ExchangeState* exchange);
    void closeIfDue();
    void endWithClose(ExchangeState* exchange);
    void next(ExchangeState* exchange, qint64 skip);
    void startIdleWait();

    QTcpSocket* const mSocket;
    const ServerSettings* const mSettings;
    Http1Framing mParser;
    // The exchange the connection reads for (or waits to).
    HttpRequest* mRequest;
    ExchangeState* mCurrent;
    // Keep-alive: the bytes read beyond the message (the next request's start), the head read
    // in earlier notifications (an upgrade hands the whole head over), and the unread body of
    // the request before, still to be dropped.
    QByteArray mCarry;
    QByteArray mEarlierHead;
    qint64 mSkip;
    // Back-pressure on a kept connection: the request after an exchange reads nothing while the
    // responses before it leave too much unsent, and waits for their bytes to leave instead.
    bool mFollowUp;
    bool mAwaitingHead;
    // Without keep-alive: the close after the response waits for the handler, or the pass, to
    // end.
    bool mCloseDue;
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_HTTP1SESSION_H
