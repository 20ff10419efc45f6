// The action a person's choice releases and the confirmation text of the
// archive choice. The scope itself and its re-check live with the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/connection/connection_scope.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The action a person's choice releases: runs once, with the scope read when
// the person was asked, and answers a JSON-like value or fails.
using choiceAction = std::function<Result<protocol::Value>(const Context& ctx, ChoiceScope& scope)>;

// One host session chosen for the local conversation archive.
struct ArchiveSession {
    std::string host;
    std::string sessionId;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("host", &ArchiveSession::host),
        protocol::field("sessionId", &ArchiveSession::sessionId),
    };
};

// The local conversation-archive choice. `enabled` and `sessions` are required
// by the tool's schema; they are optional here so a validator can tell an
// absent member from a false or empty one.
struct ArchiveInput {
    std::optional<std::string> nimbraId;
    std::optional<bool> enabled;
    std::optional<std::vector<ArchiveSession>> sessions;
    std::optional<int64_t> autoCleanAfterDays;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &ArchiveInput::nimbraId),
        protocol::field("enabled", &ArchiveInput::enabled),
        protocol::field("sessions", &ArchiveInput::sessions),
        protocol::field("autoCleanAfterDays", &ArchiveInput::autoCleanAfterDays),
    };
};

// The confirmation text of an archive choice, naming each session by the title
// of its newest summary, else its work title, else its session id. Reads the
// owner's work history under a read operation; a given nimbraId that is not the
// owner fails with local_work_identity_changed (409); lock, owner and query
// failures are returned.
Result<std::string> archiveChoiceMessage(const Context& ctx, const Store& store, const ArchiveInput& input);

}  // namespace nimbra::native
