// The capsule payload check: version and lifecycle events, uses and source
// permissions, each returned in its one canonical JSON text. Pure; any thread
// may call it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "capsules/blocks.h"
#include "fault/fault.h"

namespace nimbra::capsules {

inline constexpr std::string_view kInvalidPayload = "invalid_capsule_v2_payload";
inline constexpr std::size_t kPayloadLimit = 48000;

// The canonical text of a payload of kind "event", "use" or "permission":
// members in their record's order, texts trimmed where trimmed, integers in
// plain decimal, defaulted lists written out, no white space. Fails with
// invalid_capsule_v2_payload (400) for another kind, more than 48,000 bytes
// (refused before any decoding), text that is not UTF-8 or not one JSON
// value, and any record, uniqueness or cross-member rule broken.
Result<std::string> ParsePayloadV2(std::string_view kind, std::string_view payload);

// The record validators: events (version or lifecycle, by the kind member),
// a version event alone, uses, permissions and source references.
std::optional<protocol::Value> eventValue(const protocol::Value& value);
std::optional<protocol::Value> eventVersion(const protocol::Value& value);
std::optional<protocol::Value> useValue(const protocol::Value& value);
std::optional<protocol::Value> permissionValue(const protocol::Value& value);
std::optional<protocol::Value> sourceValue(const protocol::Value& value);

// The 27 member descriptors of a version event.
std::vector<field> versionFields();
// The environment record {name 1..160, version 1..80}, trimmed or not.
validator environment(bool trim);

}  // namespace nimbra::capsules
