// The runtime of a profile as the service assembles it: the runtime with the
// components of the families it carries, private sync and personal summaries.
#pragma once

#include <memory>

#include "fault/fault.h"
#include "native/config/config.h"
#include "native/connection/connection.h"
#include "native/runtime/runtime.h"
#include "native/store/store.h"

namespace nimbra::native {

// A new runtime: copies the configuration, builds the connection (its
// failure is returned and nothing else is made) and creates the components.
// Starts nothing.
Result<std::shared_ptr<Runtime>> NewRuntime(Store store, Configuration configuration, ConnectionOptions options = {});
// The same on a given connection.
Result<std::shared_ptr<Runtime>> newRuntimeOn(Store store, Configuration configuration,
                                              std::shared_ptr<Connection> connection);

}  // namespace nimbra::native
