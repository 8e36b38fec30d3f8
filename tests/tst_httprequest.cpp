// SPDX-License-Identifier: MIT
#include <vesk/HttpRequest.h>

#include "testsupport.h"

#include <QTest>

using namespace vesk;
using namespace vesk::test;

class tst_HttpRequest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
};

QTEST_GUILESS_MAIN(tst_HttpRequest)
#include "tst_httprequest.moc"
