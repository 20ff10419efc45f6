// The table of known hosts, and recognition from a session's initialize.
#include "mcp/host_profiles.h"

#include <algorithm>

#include "mcp/session.h"

namespace nimbra::mcp {

const HostProfile& ProfileOf(KnownClient client) {
    auto at = static_cast<std::size_t>(client);
    // A value outside the enumeration is no host that is known.
    return at < kHostProfiles.size() ? kHostProfiles[at] : kHostProfiles[0];
}

KnownClient RecognizeClient(const protocol::Value& clientInfo, const ClientCapabilities& capabilities) {
    const std::string* name = clientInfo.findString("name");
    if (name == nullptr || name->empty()) return KnownClient::Unknown;
    for (const HostProfile& row : kHostProfiles) {
        if (std::find(row.names.begin(), row.names.end(), *name) == row.names.end()) continue;
        if (row.samplingWithTools) {
            const protocol::Value* sampling = capabilities.value().find("sampling");
            if (sampling == nullptr || sampling->find("tools") == nullptr) continue;
        }
        return row.client;
    }
    return KnownClient::Unknown;
}

KnownClient RecognizeClient(const Session& session) {
    return RecognizeClient(session.clientInfo(), session.clientCapabilities());
}

std::string_view KnownClientHost(KnownClient client) {
    return ProfileOf(client).host;
}

}  // namespace nimbra::mcp
