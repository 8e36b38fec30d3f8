// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_RESPONSEHEAD_H
#define VESK_INTERNAL_RESPONSEHEAD_H

#include <QByteArray>
#include <QLatin1String>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringView>

#include <charconv>
#include <cstring>
#include <utility>

namespace vesk::internal {

struct ExchangeState;

// Builds a response head in place. A head is a dozen small pieces; each goes through a plain
// pointer into storage reserved once, where QByteArray::append() would check and re-derive
// its storage for every one. The array holds exactly what was written once the writer ends.
class HeadWriter
{
public:
    explicit HeadWriter(QByteArray& out) : mOut(out), mSize(out.size())
    {
        if (mOut.capacity() < mSize + 256)
            mOut.reserve(qMax<qsizetype>(512, 2 * mSize));
        mOut.resize(mOut.capacity());
        mData = mOut.data();
        mEnd = mOut.size();
    }
    ~HeadWriter() { mOut.resize(mSize); }
    HeadWriter(const HeadWriter&) = delete;
    HeadWriter& operator=(const HeadWriter&) = delete;

    qsizetype size() const { return mSize; }
    const char* at(qsizetype position) const { return mData + position; }

    void append(const char* bytes, qsizetype count)
    {
        std::memcpy(room(count), bytes, size_t(count));
        mSize += count;
    }
    void append(QLatin1String text) { append(text.data(), text.size()); }
    void append(const QByteArray& bytes) { append(bytes.constData(), bytes.size()); }
    void appendNumber(qint64 number)
    {
        char* to = room(24);
        mSize = std::to_chars(to, to + 24, number).ptr - mData;
    }

    // CR, LF or NUL inside a response header would end the line early and let the text
    // that follows pass as further headers or a second response. Appends @a text as UTF-8
    // with each of them made a space; the bytes of a multi-byte sequence are never any of
    // them.
    void appendSafe(QStringView text)
    {
        const char16_t* chars = text.utf16();
        const qsizetype size = text.size();
        char* to = room(size);
        qsizetype ascii = 0;
        for (; ascii < size && chars[ascii] < 0x80; ++ascii)
            to[ascii] = safe(char(chars[ascii]));
        mSize += ascii;
        if (ascii == size)
            return;
        const QByteArray rest = text.mid(ascii).toUtf8();
        to = room(rest.size());
        for (qsizetype i = 0; i < rest.size(); ++i)
            to[i] = safe(rest[i]);
        mSize += rest.size();
    }

private:
    static char safe(char c) { return c == '\r' || c == '\n' || c == '\0' ? ' ' : c; }

    char* room(qsizetype count)
    {
        if (mSize + count > mEnd)
            grow(count);
        return mData + mSize;
    }
    void grow(qsizetype count)
    {
        mOut.resize(mSize);
        mOut.reserve(qMax(2 * mEnd, mSize + count));
        mOut.resize(mOut.capacity());
        mData = mOut.data();
        mEnd = mOut.size();
    }

    QByteArray& mOut;
    char* mData;
    qsizetype mSize;
    qsizetype mEnd;
};

/**
 * A header the library sets on a response. It replaces an application header of the same name;
 * an omitted one only removes that.
 */
struct OwnHeader
{
    enum class Kind { Text, Number, Omitted };
    QLatin1String name;
    Kind kind;
    QStringView text;
    qint64 number;
};

/**
 * The head of an interim (1xx) response: the status line with the status's own reason phrase
 * (empty for one without), @a headers with CR, LF and NUL made spaces, the empty line.
 */
QByteArray informationalHead(int status, const QList<std::pair<QString, QString>>& headers);

/** Appends the status line of @a status to @a out: its reason phrase, or "OK" without them. */
void writeStatusLine(QByteArray& out, int status, bool reasonPhrases);

/**
 * Appends the header lines of @a exchange's response to @a out: the application's and the
 * library's own @a own (sorted by name), then the appended lines, with the library's own names
 * dropped there; CR, LF and NUL in names and values become spaces. Traces the lines, with
 * redacted values, when @a exchange's trace takes debug lines.
 */
void writeHeaders(QByteArray& out, const ExchangeState& exchange, const OwnHeader* own,
                  int ownCount);

} // namespace vesk::internal

#endif // VESK_INTERNAL_RESPONSEHEAD_H
