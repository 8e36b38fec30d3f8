// SPDX-License-Identifier: MIT
#ifndef VESK_LOGGER_H
#define VESK_LOGGER_H

#include <vesk/vesk_export.h>

#include <QDebug>
#include <QObject>
#include <QPointer>
#include <QString>

namespace vesk {

class Logger;

/** Severity of a log line, least severe first; None as a threshold drops every line. */
enum class LogLevel {
    Debug, ///< the library's trace: every step of every request
    Warning, ///< something went wrong for one connection or stream
    Error, ///< rejected input or a failure of the server
    None ///< as a threshold: nothing is written
};

/**
 * Makes the Logger of every object of the library. The server obtains its factory from
 * AbstractServer::createLoggerFactory(); requests and streams reach the same factory through
 * the Logger of the object that created them. Derive from it to redirect or filter the
 * library's diagnostics.
 */
class VESK_EXPORT LoggerFactory : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LoggerFactory)

public:
    /** A factory whose Loggers write every level. */
    explicit LoggerFactory(QObject* parent = nullptr);
    ~LoggerFactory() override;

    /** Returns a new Logger for @a parent, which becomes its QObject parent and names its label. */
    virtual Logger* createLogger(QObject* parent);

    /**
     * The least severe level that this factory's Loggers write (default LogLevel::Debug: every
     * line). The library asks Logger::isEnabled() before it formats a line, so a dropped
     * level costs nothing. A server sets it from ServerSettings::logLevel.
     */
    LogLevel level() const;
    /** Sets the threshold of level() for every Logger of this factory, made or to be made. */
    void setLevel(LogLevel level);

private:
    LogLevel mLevel;
};

/**
 * One log channel, owned by the object that logs through it (its QObject parent). Every line
 * goes to the Qt message log as "TYPE label : message", the label being the class name of the
 * owner at construction ("Global" without one). debug() and warning() emit QtWarningMsg,
 * error() emits QtCriticalMsg.
 */
class VESK_EXPORT Logger : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Logger)

public:
    /** A Logger of @a loggerFactory owned by @a parent, labelled with its class name. */
    Logger(LoggerFactory* loggerFactory, QObject* parent);
    ~Logger() override;

    /** Writes @a message as a DEBUG line, if that level is enabled. */
    virtual void debug(const QString& message);
    /** Writes @a message as a WARNING line, if that level is enabled. */
    virtual void warning(const QString& message);
    /** Writes @a message as an ERROR line, if that level is enabled. */
    virtual void error(const QString& message);

    /** The factory that made this Logger; it must still exist. */
    virtual LoggerFactory* getLoggerFactory() const;

    /** Whether lines of @a level are written: the factory's threshold (all, once it is gone). */
    bool isEnabled(LogLevel level) const;

    /**
     * @a text made safe to quote in a log line: control characters (C0, DEL, C1, NEL), line
     * and paragraph separators and bidirectional controls become `\xNN` or `\uNNNN` escapes, so
     * that text from a client can neither forge lines nor drive a terminal.
     */
    static QString escape(const QString& text);

protected:
    /** The factory that made this Logger; null once it is gone. */
    QPointer<vesk::LoggerFactory> mLoggerFactory;

private:
    QDebug qtLogger(const QString& type, QDebug logger);

    QString mPath;
};

} // namespace vesk

#endif // VESK_LOGGER_H
