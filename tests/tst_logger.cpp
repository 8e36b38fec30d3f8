// SPDX-License-Identifier: MIT
#include <vesk/Logger.h>

#include "testsupport.h"

#include <QTest>

using namespace vesk;
using namespace vesk::test;

class tst_Logger : public QObject
{
    Q_OBJECT

private Q_SLOTS:
};

QTEST_GUILESS_MAIN(tst_Logger)
#include "tst_logger.moc"
