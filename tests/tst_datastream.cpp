// SPDX-License-Identifier: MIT
#include <vesk/DataStream.h>

#include "testsupport.h"

#include <QTest>

using namespace vesk;
using namespace vesk::test;

class tst_DataStream : public QObject
{
    Q_OBJECT

private Q_SLOTS:
};

QTEST_GUILESS_MAIN(tst_DataStream)
#include "tst_datastream.moc"
