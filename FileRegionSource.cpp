// SPDX-License-Identifier: MIT
#include <vesk/FileRegionSource.h>

namespace vesk {

// Defined here, so that the type's identity lives in the library: a stream finds the interface
// on a device built elsewhere with dynamic_cast.
FileRegionSource::~FileRegionSource() = default;

} // namespace vesk
