// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_REASONPHRASE_H
#define VESK_INTERNAL_REASONPHRASE_H

#include <QLatin1String>

namespace vesk::internal {

/** The standard reason phrase of @a status ("Not Found" for 404); empty for an unknown status. */
QLatin1String reasonPhrase(int status);

} // namespace vesk::internal

#endif // VESK_INTERNAL_REASONPHRASE_H
