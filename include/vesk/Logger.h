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
    explicit LoggerFactory(QObject* parent = nullptr);
    ~LoggerFactory() override;

    /** Returns a new Logger for @a parent, which becomes its QObject parent and names its label. */
    virtual Logger* createLogger(QObject* parent);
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
    Logger(LoggerFactory* loggerFactory, QObject* parent);
    ~Logger() override;

    virtual void debug(const QString& message);
    virtual void warning(const QString& message);
    virtual void error(const QString& message);

    /** The factory that made this Logger; it must still exist. */
    virtual LoggerFactory* getLoggerFactory() const;

protected:
    QPointer<vesk::LoggerFactory> mLoggerFactory;

private:
    QDebug qtLogger(const QString& type, QDebug logger);

    QString mPath;
};

} // namespace vesk

#endif // VESK_LOGGER_H
