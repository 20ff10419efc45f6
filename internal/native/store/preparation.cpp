// The OpenCode preparation record: read and written under the store's lock.
#include "native/store/preparation.h"

namespace nimbra::native {

Result<OpenCodePreparation> OpenCodePreparationStatus(const Context& ctx, const Store& store) {
    OpenCodePreparation status;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        protocol::Object record;
        status.deferred = false;  // a read may run twice
        if (!TRY(readJSON(joinPath(directory, kOpenCodePreparationFile), record))) return {};
        auto deferred = record.find("deferred");
        status.deferred = deferred != record.end() && deferred->second.isBool() && deferred->second.asBool();
        return {};
    }));
    return status;
}

Result<void> setOpenCodePreparationDeferredWithin(const std::string& directory, bool deferred) {
    protocol::Object record{{"deferred", deferred}, {"version", 1}};
    return writeJSON(joinPath(directory, kOpenCodePreparationFile), record);
}

Result<void> SetOpenCodePreparationDeferred(const Context& ctx, const Store& store, bool deferred) {
    return store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        return setOpenCodePreparationDeferredWithin(directory, deferred);
    });
}

}  // namespace nimbra::native
