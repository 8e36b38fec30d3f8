// SPDX-License-Identifier: MIT
#include <vesk/Logger.h>

#include <QMessageLogger>
#include <QMetaObject>

namespace vesk {

LoggerFactory::LoggerFactory(QObject* parent) : QObject(parent), mLevel(LogLevel::Debug) { }

LoggerFactory::~LoggerFactory() = default;

// The parent owns the new logger and also gives it its label; this factory is only kept for level
// lookups and does not own it.
Logger* LoggerFactory::createLogger(QObject* parent)
{
    return new Logger(this, parent);
}

LogLevel LoggerFactory::level() const
{
    return mLevel;
}

// Loggers already created follow the change from their next message on, since isEnabled() reads
// the level from here each time.
void LoggerFactory::setLevel(LogLevel level)
{
    mLevel = level;
}

Logger::Logger(LoggerFactory* loggerFactory, QObject* parent)
    : QObject(parent), mLoggerFactory(loggerFactory)
{
    // The label is taken once, from the owner's most derived meta-object at this moment.
    mPath = parent ? QString::fromUtf8(parent->metaObject()->className())
                   : QStringLiteral("Global");
}

Logger::~Logger() = default;

// The context names this file and the Logger's own functions, never the caller: the label in
// the text says who logged.
void Logger::debug(const QString& message)
{
    if (!isEnabled(LogLevel::Debug))
        return;
    QMessageLogger log(__FILE__, __LINE__, "virtual void vesk::Logger::debug(const QString&)",
                       "default");
    // Sent with Qt's warning type, so a logging rule such as "*.debug=false" does not drop it;
    // only the text says DEBUG.
    qtLogger(QStringLiteral("DEBUG"), log.warning()) << message;
}

void Logger::warning(const QString& message)
{
    if (!isEnabled(LogLevel::Warning))
        return;
    QMessageLogger log(__FILE__, __LINE__, "virtual void vesk::Logger::warning(const QString&)",
                       "default");
    qtLogger(QStringLiteral("WARNING"), log.warning()) << message;
}

void Logger::error(const QString& message)
{
    if (!isEnabled(LogLevel::Error))
        return;
    QMessageLogger log(__FILE__, __LINE__, "virtual void vesk::Logger::error(const QString&)",
                       "default");
    qtLogger(QStringLiteral("ERROR"), log.critical()) << message;
}

LoggerFactory* Logger::getLoggerFactory() const
{
    Q_ASSERT(mLoggerFactory);
    return mLoggerFactory;
}

bool Logger::isEnabled(LogLevel level) const
{
    // A logger without a factory has no threshold and lets every level through.
    const LoggerFactory* factory = mLoggerFactory.data();
    return !factory || level >= factory->level();
}

QString Logger::escape(const QString& text)
{
    const auto unsafe = [](char16_t c) {
        return c < 0x20 || (c >= 0x7f && c <= 0x9f) // C0, DEL, C1 (NEL and CSI among them)
                || c == 0x061c || c == 0x200e || c == 0x200f // bidirectional marks
                || (c >= 0x2028 && c <= 0x202e) // line and paragraph separators, embeddings
                || (c >= 0x2066 && c <= 0x2069); // bidirectional isolates
    };
    // Look for the first character to escape, so that text without one is returned without
    // building a new string.
    qsizetype i = 0;
    while (i < text.size() && !unsafe(text.at(i).unicode()))
        ++i;
    if (i == text.size())
        return text;
    QString out = text.left(i);
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (!unsafe(c))
            out += QChar(c);
        else if (c <= 0xff)
            out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        else
            out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
    }
    return out;
}

QDebug Logger::qtLogger(const QString& type, QDebug logger)
{
    // noquote() also covers the message the caller appends, because copies of a QDebug share one
    // stream. The line, such as "DEBUG Global : text", goes out when the last copy is destroyed,
    // at the end of the caller's statement.
    logger.noquote() << type << mPath << ":";
    return logger;
}

} // namespace vesk
