// The read-only answers about the local installation: the connection status
// built from the person's saved connection intent, the description of an
// identity number's fields, and the configured official website. Nothing
// here writes a file or touches the network.
#pragma once

#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The saved connection intent's file in the data directory; nothing writes it.
inline constexpr std::string_view kConnectionProfileFile = "nimbra-connection-profile.json";

// The embedded connection contract {schema, empty, origins}, decoded afresh.
protocol::Value connectionContract();

// The connection status of the store's data directory under one read lock.
// The profile comes from nimbra-connection-profile.json, else from the
// integration's connectionProfile; a profile that breaks the schema or the
// target and scope rules fails with local_connection_profile_invalid (409).
// The answer never claims a connection.
Result<protocol::Value> IntegrationConnectionStatus(const Context& ctx, const Store& store);

// The fields of the identity document's XQID number, or the legacy note.
protocol::Value integrationDescribe(const protocol::Value& identity);

// {platform, supported, configured, url, reason}, reading
// NIMBRA_OFFICIAL_SITE_URL at each call.
protocol::Value integrationOfficialWebsite();

// The website object with opened false and the state; on this platform the
// state is "unsupported-platform" and nothing is launched.
Result<protocol::Value> integrationOpenWebsite(const Context& ctx);

}  // namespace nimbra::native
