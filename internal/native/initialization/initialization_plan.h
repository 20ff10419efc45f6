// The initialization catalog (modules, initialization paths and profiles,
// carried in the executable as a JSON document) and the exact plan an
// initialization input leads to. Pure: nothing here reads or writes files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fault/fault.h"
#include "native/privacy/upload_privacy.h"
#include "protocol/json.h"

namespace nimbra::native {

// The path chosen when an input names neither a path, a profile nor modules.
inline constexpr std::string_view kDefaultInitializationPath = "personal-nimbra";
// The capability profile every initialization path sets.
inline constexpr std::string_view kInitializationCapabilityProfile = "l3-foundation";
// Most modules an input may name, and the byte bounds of one name as given.
inline constexpr std::size_t kMaxInitializationModules = 8;
inline constexpr std::size_t kMinInitializationModuleBytes = 2;
inline constexpr std::size_t kMaxInitializationModuleBytes = 80;

// What every initialization entry point is asked to do. An absent modules
// list and an empty one differ: only the absent list lets the default path apply.
struct InitializationInput {
    std::optional<std::string> initializationPath;
    std::optional<std::string> profile;
    std::optional<std::vector<std::string>> modules;
    std::optional<std::string> subjectType;
    std::optional<UploadPrivacySelection> uploadPrivacy;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("initializationPath", &InitializationInput::initializationPath),
        protocol::field("profile", &InitializationInput::profile),
        protocol::field("modules", &InitializationInput::modules),
        protocol::field("subjectType", &InitializationInput::subjectType),
        protocol::field("uploadPrivacy", &InitializationInput::uploadPrivacy),
    };
};

// The catalog document {modules, initializationPaths, profiles}, decoded
// afresh on every call.
protocol::Object initializationCatalog();

// The catalog with modules and initializationPaths reduced to their
// available entries (profiles unchanged): what may be offered.
protocol::Object initializationChoices();

// The entries of a list whose availability is "available", in order; an
// empty list when value is no list.
protocol::Array availableInitializationEntries(const protocol::Value& value);

// The module part of a plan {profile, requestedModuleIds, modules, localOnly,
// remoteEffects, notes}: the requested modules (the profile's, the given ids
// trimmed without empty ones and repeats, or the default modules when neither
// names any) resolved depth first through their requirements, each catalog
// entry with impliedBy, the modules whose requirements brought it in unless it
// was named explicitly. Fails with local_initialization_input_invalid (400)
// for a profile with ids, an unknown profile, and an id that is not an
// available catalog module.
Result<protocol::Object> initializationModules(const std::vector<std::string>& ids, std::string_view profile);

// The plan of input: a "module-change" plan without a path, a
// "first-run-or-path-change" plan of an available path, or, when
// allowPlanned (previews only), the "future-path-preview" of a planned path.
// Fails with local_identity_subject_type_invalid (400), with
// local_initialization_input_invalid (400) for more than 8 modules, a module
// name outside 2 to 80 bytes, a path together with a profile or modules, an
// unknown path and the refusals of initializationModules, with
// local_initialization_path_planned (400) for a planned path when
// !allowPlanned, and with the 409 codes of SelectUploadPrivacy.
Result<protocol::Object> initializationPlan(bool allowPlanned, const InitializationInput& input);

}  // namespace nimbra::native
