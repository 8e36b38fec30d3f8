// SPDX-License-Identifier: MIT
#include "IfHeader.h"

#include <algorithm>

namespace {

// A reader over the header's bytes that knows the few tokens of its grammar.
class Scanner
{
public:
    explicit Scanner(const QByteArray& text) : mText(text) { }

    void skipSpace()
    {
        while (mAt < mText.size() && (mText.at(mAt) == ' ' || mText.at(mAt) == '\t'))
            ++mAt;
    }
    // Blanks are skipped first, so a header with only spaces left counts as ended.
    bool atEnd()
    {
        skipSpace();
        return mAt >= mText.size();
    }
    // Gives a zero byte at the end, which matches none of the characters the parser looks for.
    char peek()
    {
        skipSpace();
        return mAt < mText.size() ? mText.at(mAt) : '\0';
    }
    // Moves on only when the character matches; after a failure the caller can try another token
    // at the same place.
    bool take(char c)
    {
        if (peek() != c)
            return false;
        ++mAt;
        return true;
    }
    // Needs no space after the word: "Not<x>" is read as "Not" and "<x>". Near the end mid()
    // returns fewer bytes, which then compare unequal.
    bool takeWord(const char* word)
    {
        skipSpace();
        const QByteArray expected(word);
        if (mText.mid(mAt, expected.size()).compare(expected, Qt::CaseInsensitive) != 0)
            return false;
        mAt += expected.size();
        return true;
    }
    // What lies between '<' and '>', neither space nor control inside; nothing if malformed.
    std::optional<QByteArray> angled()
    {
        if (!take('<'))
            return std::nullopt;
        const qsizetype from = mAt;
        while (mAt < mText.size() && mText.at(mAt) != '>') {
            // Compared unsigned, since bytes from 0x80 up would be negative in a signed char and
            // be refused as controls.
            const uchar c = uchar(mText.at(mAt));
            if (c <= ' ' || c == 0x7f || c == '<')
                return std::nullopt;
            ++mAt;
        }
        // Refuses both a missing '>' and an empty "<>".
        if (mAt >= mText.size() || mAt == from)
            return std::nullopt;
        // The length is taken before the step over '>': for "<abc>" from is 1 and mAt 4, so three
        // bytes are returned and mAt ends at 5.
        return mText.mid(from, mAt++ - from);
    }
    // An entity tag in brackets, [W/"..."]: the tag with its quotes.
    std::optional<QByteArray> bracketedTag()
    {
        if (!take('['))
            return std::nullopt;
        // Set before the optional W/, so that a weak tag is returned with its prefix.
        const qsizetype from = mAt;
        if (mText.mid(mAt, 2) == "W/")
            mAt += 2;
        if (mAt >= mText.size() || mText.at(mAt) != '"')
            return std::nullopt;
        ++mAt;
        while (mAt < mText.size() && mText.at(mAt) != '"') {
            const uchar c = uchar(mText.at(mAt));
            if (c < 0x21 || c == 0x7f)
                return std::nullopt;
            ++mAt;
        }
        if (mAt >= mText.size())
            return std::nullopt;
        // Steps over the closing quote first, to include it: in ["ab"] from is 1 and the quote at
        // 4, so the tag is the four bytes "ab" with both quotes.
        const QByteArray tag = mText.mid(from, ++mAt - from);
        if (mAt >= mText.size() || mText.at(mAt) != ']')
            return std::nullopt;
        ++mAt;
        return tag;
    }

private:
    // A reference, so the scanned bytes must outlive the scanner.
    const QByteArray& mText;
    qsizetype mAt = 0;
};

// The opaque part of an entity tag: weak and strong tags of one version compare equal here.
QByteArray opaque(const QByteArray& tag)
{
    return tag.startsWith("W/") ? tag.mid(2) : tag;
}

} // namespace

// Gives a whole header or nothing: the first malformed part ends the parsing, and lists read
// before it are dropped. The reason goes to error, which may be null.
std::optional<IfHeader> IfHeader::parse(const QByteArray& value, QString* error)
{
    const auto refuse = [error](const QString& why) -> std::optional<IfHeader> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (value.size() > maxBytes)
        return refuse(QStringLiteral("longer than %1 bytes").arg(maxBytes));
    IfHeader header;
    Scanner scan(value);
    if (scan.atEnd())
        return refuse(QStringLiteral("empty"));
    // Either every list has a tag or none has.
    const bool tagged = scan.peek() == '<';
    // Kept from one list to the next, so in "<a> (<x>) (<y>)" both lists apply to "a". It stays
    // empty in an untagged header, which evaluate() takes as the request's own path.
    QString resource;
    while (!scan.atEnd()) {
        if (scan.peek() == '<') {
            if (!tagged)
                return refuse(QStringLiteral("a resource tag after untagged lists"));
            const std::optional<QByteArray> tag = scan.angled();
            if (!tag)
                return refuse(QStringLiteral("bad resource tag"));
            resource = QString::fromUtf8(*tag);
            if (scan.peek() != '(')
                return refuse(QStringLiteral("a resource tag without a list"));
        }
        if (!scan.take('('))
            return refuse(QStringLiteral("a list must start with '('"));
        List list;
        list.resource = resource;
        // Ends at the end of input too: no item can be read there, so the check below refuses the
        // header.
        while (!scan.take(')')) {
            Condition condition;
            // Taken at most once per condition; a second "Not" leaves no item to read and is
            // refused.
            if (scan.takeWord("Not"))
                condition.negated = true;
            std::optional<QByteArray> item;
            if (scan.peek() == '<') {
                item = scan.angled();
            } else if (scan.peek() == '[') {
                condition.isEntityTag = true;
                item = scan.bracketedTag();
            }
            if (!item)
                return refuse(scan.atEnd() ? QStringLiteral("a list without its ')'")
                                           : QStringLiteral("bad condition"));
            condition.value = *item;
            list.conditions.append(condition);
        }
        // An empty list must not get through: all_of() in evaluate() is true for no conditions, so
        // "()" would make the whole header hold.
        if (list.conditions.isEmpty())
            return refuse(QStringLiteral("an empty list"));
        header.mLists.append(list);
    }
    return header;
}

// Includes tokens of negated conditions and of every resource, each once, in the order they first
// appear.
QList<QByteArray> IfHeader::tokens() const
{
    QList<QByteArray> tokens;
    for (const List& list : mLists) {
        for (const Condition& condition : list.conditions) {
            if (!condition.isEntityTag && !tokens.contains(condition.value))
                tokens.append(condition.value);
        }
    }
    return tokens;
}

// A resource that is not there, or not on this share, has no entity tag and no lock: its
// conditions are false, and negated ones true (RFC 4918, section 10.4.4).
bool IfHeader::evaluate(const Resources& resources) const
{
    // One list that holds is enough, but within it every condition must hold: "(<x> [\"1\"])
    // (<y>)" is true if x applies and the tag matches, or if y applies.
    return std::any_of(mLists.cbegin(), mLists.cend(), [&resources](const List& list) {
        const std::optional<QString> path = list.resource.isEmpty()
                ? std::optional<QString>(resources.requestPath)
                : resources.pathOf(list.resource);
        // Looked up once per list, as all its conditions concern the same resource.
        const std::optional<QByteArray> etag =
                path ? resources.entityTagOf(*path) : std::optional<QByteArray>();
        return std::all_of(list.conditions.cbegin(), list.conditions.cend(),
                           [&](const Condition& condition) {
                               bool holds;
                               if (condition.isEntityTag)
                                   holds = etag && opaque(*etag) == opaque(condition.value);
                               else
                                   holds = path && resources.tokenApplies(*path, condition.value);
                               // Inequality applies the negation: for a missing resource holds is
                               // false, so a plain condition gives false and one with "Not" gives
                               // true.
                               return holds != condition.negated;
                           });
    });
}
