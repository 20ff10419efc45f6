// The record through which a host's set-up remembers that the person put off
// the local OpenCode preparation: "opencode-local-preparation.json" in the
// data directory itself.
#pragma once

#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

inline constexpr std::string_view kOpenCodePreparationFile = "opencode-local-preparation.json";

struct OpenCodePreparation {
    bool deferred = false;

    static constexpr auto jsonFields = std::tuple{protocol::field("deferred", &OpenCodePreparation::deferred)};
};

// Under a read operation: deferred only when the record exists and its
// deferred member is the boolean true. On failure callers treat the
// preparation as not deferred.
Result<OpenCodePreparation> OpenCodePreparationStatus(const Context& ctx, const Store& store);

// Writes {"deferred": deferred, "version": 1} under a write operation.
Result<void> SetOpenCodePreparationDeferred(const Context& ctx, const Store& store, bool deferred);

// The same write inside an operation of With that already holds the write lock.
Result<void> setOpenCodePreparationDeferredWithin(const std::string& directory, bool deferred);

}  // namespace nimbra::native
