// SPDX-License-Identifier: MIT
#include "QrCode.h"

#include <qrencode.h>

#include <memory>

namespace {

constexpr int quietZone = 4;

} // namespace

QByteArray qrCodeSvg(const QByteArray& text)
{
    // Medium error correction: a code on a screen photographed at an angle still reads.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
            QRcode_encodeData(int(text.size()),
                              reinterpret_cast<const unsigned char*>(text.constData()), 0,
                              QR_ECLEVEL_M),
            &QRcode_free);
    if (!code)
        return QByteArray();
    const int width = code->width;
    const QByteArray side = QByteArray::number(width + 2 * quietZone);
    QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + ' ' + side
            + "\" shape-rendering=\"crispEdges\"><rect width=\"" + side + "\" height=\"" + side
            + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
    // One rectangle per run of dark modules in a row keeps the path short.
    for (int y = 0; y < width; ++y) {
        const unsigned char* row = code->data + y * width;
        for (int x = 0; x < width;) {
            if (!(row[x] & 1)) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < width && (row[x] & 1))
                ++x;
            svg += 'M' + QByteArray::number(start + quietZone) + ' '
                    + QByteArray::number(y + quietZone) + 'h' + QByteArray::number(x - start)
                    + "v1h-" + QByteArray::number(x - start) + 'z';
        }
    }
    svg += "\"/></svg>\n";
    return svg;
}
