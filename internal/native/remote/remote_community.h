// The community tools: the forum's topics, posts, replies and versions, the
// posts of the connected identity, the public side of online accounts and the
// accounts associated with the identity. Every tool only reads.
#pragma once

#include <memory>
#include <string_view>

#include "native/tool/tool_families.h"
#include "native/remote/remote_family.h"

namespace nimbra::native {

// The community document decoded once: its `tools` member as a contract and
// its `topics` member as written.
const remoteContract& remoteCommunityContract();
const protocol::Value& remoteCommunityTopics();

// The schema a community tool advertises and is first checked against: the
// entry's schema, for the two post queries without the length bound of
// `query` (checked after trimming instead).
protocol::Value remoteCommunityInputSchema(std::string_view tool, const protocol::Value& schema);

// The input as it is sent: checked against the advertised schema, copied,
// top-level defaults filled in, the query of the two post queries trimmed,
// every text within the lengths of the entry's own schema;
// native_community_input_invalid (400) otherwise.
Result<protocol::Value> remoteCommunityNormalize(std::string_view tool, const protocol::Value& input);

// The method, path (with its query string) and body of a community read;
// native_community_input_invalid (400) for a tool outside the family.
Result<remoteRequest> remoteCommunityRequest(std::string_view tool, const protocol::Value& input);

// The community family's component: the profile's runtime, nothing else.
struct NativeCommunity {
    std::shared_ptr<Runtime> runtime;

    // Normalises the input and answers the tool: the topics locally under a
    // runtime operation, the account options reshaped, every other tool as
    // the service answers it.
    Result<protocol::Value> Call(const Context& ctx, std::string_view tool, const protocol::Value& input) const;
};

}  // namespace nimbra::native
