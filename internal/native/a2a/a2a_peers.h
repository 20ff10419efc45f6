// The agent peers the person configured: the a2a section, the decision right
// before each use whether a peer may be called, and the scope its journal
// lives under.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// Looks a name up in the environment: its value and whether it is set.
using a2aEnvironment = std::function<std::pair<std::string, bool>(const std::string& name)>;

// The scope of one peer's journal; the member order is part of its hash.
struct a2aJournalScope {
    std::string SubjectID;
    std::string OfficialEndpoint;
    std::string Endpoint;
    std::string Tenant;
    std::string PeerPrincipal;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("subjectId", &a2aJournalScope::SubjectID),
        protocol::field("officialEndpoint", &a2aJournalScope::OfficialEndpoint),
        protocol::field("endpoint", &a2aJournalScope::Endpoint),
        protocol::field("tenant", &a2aJournalScope::Tenant),
        protocol::field("peerPrincipal", &a2aJournalScope::PeerPrincipal),
    };
};

// One peer: configured (no source) or discovered. A value; never changed
// after parsing.
struct a2aPeer {
    std::string id;
    std::string name;
    std::string endpoint;  // as written
    std::string tenant;
    std::string principal;
    std::string cardHash;
    std::string authMode;  // "none" when absent
    std::string authVariable;
    protocol::Value card;  // an ordered object, members as written
    int64_t trustExpiresAt = 0;
    bool hasName = false;
    bool hasTenant = false;
    std::optional<protocol::Value> source;
    std::string owner;
    std::string official;

    // The bearer credential for a call at now (Unix milliseconds): empty for
    // mode "none", else read through env at every call. Refuses with "A2A: "
    // and the cause when the card no longer matches its hash or its trust
    // has expired, the endpoint is not public HTTPS, the card declares no A2A
    // 1.0 JSON-RPC interface at that endpoint and tenant, or no credential is
    // available. The credential is never kept.
    Result<std::string> authorize(int64_t now, const a2aEnvironment& env) const;
    // The journal scope of this peer for a subject and service endpoint.
    a2aJournalScope scope(std::string_view subject, std::string_view official) const;
    // What the journal of a discovered peer retains of it: its scope, its
    // source and the peer as one entry of the a2a section (never a credential).
    protocol::Value record() const;
};

// The peers of an a2a section in their order. Refuses with "A2A: invalid
// configured peers", "A2A: unique configured peer IDs required" or "A2A:
// configured AgentCard required"; the order-keeping reader's error passes.
Result<std::vector<a2aPeer>> a2aConfiguration(std::string_view section);

}  // namespace nimbra::native
