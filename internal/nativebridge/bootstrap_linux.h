// The service side of a systemd start: the environment the starter handed over
// on standard input, installed before the service does anything else.
#pragma once

#include "fault/fault.h"

namespace nimbra::nativebridge {

// When NIMBRA_NATIVE_BOOTSTRAP is exactly "1": reads standard input (at most
// 1 MiB) as a JSON array of "NAME=value" entries, replaces the whole process
// environment with it and marks the service as systemd-transient; standard
// input is closed afterwards in every case. Otherwise does nothing. Failures:
// "native service bootstrap unavailable" (unreadable or too large) and
// "native service bootstrap invalid". Call it first, while no other thread
// reads the environment.
Result<void> readServiceBootstrap();

// A bootstrap environment was installed in this process.
bool linuxTransientBootstrap();

}  // namespace nimbra::nativebridge
