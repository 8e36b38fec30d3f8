// SPDX-License-Identifier: MIT
#ifndef FILESHARE_QRCODE_H
#define FILESHARE_QRCODE_H

#include <QByteArray>

/**
 * @a text as a QR code in an SVG image: dark modules on white, with the four-module quiet zone
 * scanners look for, one unit per module. Empty when the text does not fit a QR code.
 */
QByteArray qrCodeSvg(const QByteArray& text);

#endif // FILESHARE_QRCODE_H
