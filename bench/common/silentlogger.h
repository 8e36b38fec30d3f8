// SPDX-License-Identifier: MIT
#ifndef VESK_BENCH_SILENTLOGGER_H
#define VESK_BENCH_SILENTLOGGER_H

#include <vesk/Logger.h>

/**
 * A Logger that drops every message, for a run that must stay quiet whatever its server's
 * settings say (the fuzzer includes it from here). The benchmark servers set
 * ServerSettings::logLevel instead, which skips the formatting as well.
 */
class SilentLogger : public vesk::Logger
{
public:
    using vesk::Logger::Logger;

    void debug(const QString&) override { }
    void warning(const QString&) override { }
    void error(const QString&) override { }
};

class SilentLoggerFactory : public vesk::LoggerFactory
{
public:
    using vesk::LoggerFactory::LoggerFactory;

    vesk::Logger* createLogger(QObject* parent) override { return new SilentLogger(this, parent); }
};

#endif // VESK_BENCH_SILENTLOGGER_H
