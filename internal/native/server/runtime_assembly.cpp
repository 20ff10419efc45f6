// The families' components a runtime is created with.
#include "native/server/runtime_assembly.h"

#include <vector>

#include "native/personal/personal_summary_store.h"
#include "native/privatesync/private_sync.h"

namespace nimbra::native {

Result<std::shared_ptr<Runtime>> newRuntimeOn(Store store, Configuration configuration,
                                              std::shared_ptr<Connection> connection) {
    // In the order the runtime closes them: private sync first.
    const std::vector<RuntimeComponentMaker> makers = {PrivateSync::maker(), NativePersonalSummaries::maker()};
    return newRuntimeWith(std::move(store), std::move(configuration), std::move(connection), makers);
}

Result<std::shared_ptr<Runtime>> NewRuntime(Store store, Configuration configuration, ConnectionOptions options) {
    // The copy owns its root pins (and their trusted-until values): a map of
    // values, so copying the configuration copies every pin.
    auto connection = TRY(NewConnection(store, configuration, std::move(options)));
    return newRuntimeOn(std::move(store), std::move(configuration), std::move(connection));
}

}  // namespace nimbra::native
