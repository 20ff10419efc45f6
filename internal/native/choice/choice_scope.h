// The identity binding a person's choice was made under, its re-check inside
// the data-directory lock, and the confirmation text of the archive choice.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The identity binding at the moment of a choice. Two scopes are equal only
// when all four members are.
struct ChoiceScope {
    std::string Owner;     // the directory's identity number; empty without identity
    std::string Endpoint;  // the store's service endpoint
    std::string DeviceID;  // the active device binding for the endpoint; empty without one
    int64_t Revision = 0;  // revision of the endpoint's selection record; 0 without one

    bool operator==(const ChoiceScope&) const = default;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("Owner", &ChoiceScope::Owner),
        protocol::field("Endpoint", &ChoiceScope::Endpoint),
        protocol::field("DeviceID", &ChoiceScope::DeviceID),
        protocol::field("Revision", &ChoiceScope::Revision),
    };
};

// The action a person's choice releases: runs once, with the scope read when
// the person was asked, and answers a JSON-like value or fails.
using choiceAction = std::function<Result<protocol::Value>(const Context& ctx, ChoiceScope& scope)>;

// The current scope of the directory; only inside an operation of With on it.
// Fails with the owner lookup's failure or the record reader's
// (native_record_invalid for an unreadable record).
Result<ChoiceScope> choiceScopeWithin(const Store& store, const std::string& directory);

// choiceScopeWithin under a read operation of With.
Result<ChoiceScope> choiceScope(const Context& ctx, const Store& store);

// The first step of a write that carries out a person's choice, inside With:
// succeeds at once without an expected scope; otherwise fails with
// native_choice_binding_changed (409) when the current scope differs in any member.
Result<void> verifyChoiceWithin(const Store& store, const std::string& directory,
                                const std::optional<ChoiceScope>& expected);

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
