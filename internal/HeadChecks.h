// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_HEADCHECKS_H
#define VESK_INTERNAL_HEADCHECKS_H

#include <QByteArrayView>
#include <QStringView>

namespace vesk::internal {

/**
 * Whether @a name is a field name: one or more token characters. http-parser, as Debian builds
 * it, lets spaces into names: "Content-Length : 5" frames a body under a name nobody looks up.
 */
bool isFieldName(QByteArrayView name);

/** Whether @a value is a Host header's value: a host (name, IPv4, [IPv6]) and an optional port. */
bool isHostValue(QStringView value);

} // namespace vesk::internal

#endif // VESK_INTERNAL_HEADCHECKS_H
