// Worker identities: a separate data directory per worker under "workers" in
// the person's data directory, holding an identity whose subject is an agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/initialization/initialization_local.h"
#include "native/store/store.h"

namespace nimbra::native {

// The directory of the person's data directory that holds the workers.
inline constexpr std::string_view kWorkersDirectory = "workers";

// The bare initialization of the worker's directory and what it is.
struct WorkerIdentity {
    std::string dataDir;
    protocol::Value identity;
    protocol::Value state;
    std::string workerId;
    bool runtimeStarted = false;
    bool localOnly = true;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("dataDir", &WorkerIdentity::dataDir),
        protocol::field("identity", &WorkerIdentity::identity),
        protocol::field("state", &WorkerIdentity::state),
        protocol::field("workerId", &WorkerIdentity::workerId),
        protocol::field("runtimeStarted", &WorkerIdentity::runtimeStarted),
        protocol::field("localOnly", &WorkerIdentity::localOnly),
    };
};

// Whether the text is a worker identifier: 1 to 64 ASCII letters, digits, "_"
// and "-", the first a letter or a digit.
bool localWorkerId(std::string_view workerId);

// Creates the worker's identity (subject "agent", client kind "worker") in
// workers/<workerId> of the person's directory, or returns the existing one
// unchanged; starts nothing. Refuses without confirmation
// (local_initialization_choice_required, 403), a malformed identifier
// (local_worker_id_invalid, 400), no scope (native_choice_binding_required,
// 409), a changed scope, and a "workers" or worker path that is not a real
// directory or resolves elsewhere (local_worker_directory_invalid, 409). Takes
// the person's write lock, then the worker directory's inside it.
Result<WorkerIdentity> InitializeWorkerIdentity(const Context& ctx, const Store& store, std::string_view workerId,
                                                bool confirmed, const std::optional<ChoiceScope>& scope);

}  // namespace nimbra::native
