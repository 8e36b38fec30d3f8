// SPDX-License-Identifier: MIT
#include <vesk/AbstractServer.h>

#include "testsupport.h"

#include <QTest>

using namespace vesk;
using namespace vesk::test;

class tst_AbstractServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
};

QTEST_GUILESS_MAIN(tst_AbstractServer)
#include "tst_abstractserver.moc"
