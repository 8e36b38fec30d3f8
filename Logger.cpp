// SPDX-License-Identifier: MIT
#include <vesk/Logger.h>

#include <QMessageLogger>
#include <QMetaObject>

namespace vesk {

LoggerFactory::LoggerFactory(QObject* parent) : QObject(parent) { }

LoggerFactory::~LoggerFactory() = default;

Logger* LoggerFactory::createLogger(QObject* parent)
{
    return new Logger(this, parent);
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
    QMessageLogger log(__FILE__, __LINE__, "virtual void vesk::Logger::debug(const QString&)",
                       "default");
    qtLogger(QStringLiteral("DEBUG"), log.warning()) << message;
}

void Logger::warning(const QString& message)
{
    QMessageLogger log(__FILE__, __LINE__, "virtual void vesk::Logger::warning(const QString&)",
                       "default");
    qtLogger(QStringLiteral("WARNING"), log.warning()) << message;
}

void Logger::error(const QString& message)
{
    QMessageLogger log(__FILE__, __LINE__, "virtual void vesk::Logger::error(const QString&)",
                       "default");
    qtLogger(QStringLiteral("ERROR"), log.critical()) << message;
}

LoggerFactory* Logger::getLoggerFactory() const
{
    Q_ASSERT(mLoggerFactory);
    return mLoggerFactory;
}

QDebug Logger::qtLogger(const QString& type, QDebug logger)
{
    logger.noquote() << type << mPath << ":";
    return logger;
}

} // namespace vesk
