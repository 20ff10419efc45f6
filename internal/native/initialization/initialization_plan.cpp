// The initialization catalog and plans: module resolution through the
// catalog's requirements, the default path and the planned-path preview.
#include "native/initialization/initialization_plan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace nimbra::embedded {
extern const std::string_view initializationCatalog;
}  // namespace nimbra::embedded

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kModuleNotes[] = {
    "Initialization writes only local configuration and, when Nimbra ID is selected, local key material.",
    "No selected module uploads Case content, publishes Proof, creates a remote account, or enables remote sync.",
};
constexpr std::string_view kPlannedPathNote =
    "This is a read-only architecture preview. No runtime, local configuration, or Nimbra ID will be created.";

fault::Error inputInvalid() {
    return fault::Error("local_initialization_input_invalid", 400);
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

void appendOnce(std::vector<std::string>& list, std::string_view item) {
    if (!contains(list, item)) list.emplace_back(item);
}

const Array& listOf(const Object& object, std::string_view name) {
    static const Array empty;
    auto it = object.find(name);
    return it != object.end() && it->second.isArray() ? it->second.array() : empty;
}

// The string entries of a list, in order.
std::vector<std::string> strings(const Value* value) {
    std::vector<std::string> out;
    if (value == nullptr || !value->isArray()) return out;
    for (const auto& item : value->array())
        if (item.isString()) out.push_back(item.string());
    return out;
}

Array valueList(const std::vector<std::string>& items) {
    Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.emplace_back(item);
    return out;
}

bool isAvailable(const Value& entry) {
    const std::string* availability = entry.isObject() ? entry.findString("availability") : nullptr;
    return availability != nullptr && *availability == "available";
}

// Resolves module ids depth first: requirements before the module itself,
// each module once, and for every module not named explicitly the modules
// whose requirements reached it.
class moduleResolver {
public:
    moduleResolver(const std::map<std::string, const Value*, std::less<>>& index,
                   const std::vector<std::string>& explicitIds)
        : index_(index), explicit_(explicitIds) {}

    Result<void> add(const std::string& id, std::string_view requiredBy) {
        auto found = index_.find(id);
        if (found == index_.end() || !isAvailable(*found->second)) return std::unexpected(inputInvalid());
        for (const auto& required : strings(found->second->find("requires"))) TRY(add(required, id));
        appendOnce(resolved_, id);
        if (!requiredBy.empty() && !contains(explicit_, id)) appendOnce(impliedBy_[id], requiredBy);
        return {};
    }

    Array entries() const {
        Array out;
        for (const auto& id : resolved_) {
            Object entry = index_.at(id)->object();
            auto implied = impliedBy_.find(id);
            entry.insert_or_assign("impliedBy",
                                   Value(implied == impliedBy_.end() ? Array{} : valueList(implied->second)));
            out.emplace_back(std::move(entry));
        }
        return out;
    }

private:
    const std::map<std::string, const Value*, std::less<>>& index_;
    const std::vector<std::string>& explicit_;
    std::vector<std::string> resolved_;
    std::map<std::string, std::vector<std::string>, std::less<>> impliedBy_;
};

Array notesOf(std::initializer_list<std::string_view> notes) {
    Array out;
    for (std::string_view note : notes) out.emplace_back(note);
    return out;
}

}  // namespace

Object initializationCatalog() {
    auto parsed = protocol::Parse(embedded::initializationCatalog);
    if (!parsed || !parsed->isObject()) {
        // The document is part of the program; a build that carries a broken
        // one must not run at all.
        std::fprintf(stderr, "the embedded initialization catalog is not a JSON object\n");
        std::abort();
    }
    return std::move(parsed->object());
}

Array availableInitializationEntries(const Value& value) {
    Array out;
    if (!value.isArray()) return out;
    for (const auto& entry : value.array())
        if (isAvailable(entry)) out.push_back(entry);
    return out;
}

Object initializationChoices() {
    Object catalog = initializationCatalog();
    for (std::string_view name : {"modules", "initializationPaths"}) {
        auto it = catalog.find(name);
        Array available = it == catalog.end() ? Array{} : availableInitializationEntries(it->second);
        catalog.insert_or_assign(std::string(name), Value(std::move(available)));
    }
    return catalog;
}

Result<Object> initializationModules(const std::vector<std::string>& ids, std::string_view profile) {
    const Object catalog = initializationCatalog();
    std::map<std::string, const Value*, std::less<>> index;
    std::vector<std::string> defaults;
    for (const auto& module : listOf(catalog, "modules")) {
        const std::string* id = module.isObject() ? module.findString("id") : nullptr;
        if (id == nullptr) continue;
        index.try_emplace(*id, &module);
        const Value* selected = module.find("defaultSelected");
        if (selected != nullptr && selected->isBool() && selected->asBool()) defaults.push_back(*id);
    }

    std::vector<std::string> explicitIds;
    if (!profile.empty()) {
        const Value* profiles = catalog.contains("profiles") ? &catalog.at("profiles") : nullptr;
        const Value* named = profiles != nullptr && profiles->isObject() ? profiles->find(profile) : nullptr;
        if (!ids.empty() || named == nullptr) return std::unexpected(inputInvalid());
        explicitIds = strings(named);
    } else {
        for (const auto& id : ids) {
            std::string_view trimmed = protocol::TrimSpace(id);
            if (!trimmed.empty()) appendOnce(explicitIds, trimmed);
        }
    }
    const std::vector<std::string>& requested = explicitIds.empty() ? defaults : explicitIds;

    moduleResolver resolver(index, explicitIds);
    for (const auto& id : requested) TRY(resolver.add(id, ""));

    Object part;
    part.insert_or_assign("profile", profile.empty() ? Value(nullptr) : Value(profile));
    part.insert_or_assign("requestedModuleIds", Value(valueList(requested)));
    part.insert_or_assign("modules", Value(resolver.entries()));
    part.insert_or_assign("localOnly", Value(true));
    part.insert_or_assign("remoteEffects", Value("none"));
    part.insert_or_assign("notes", Value(notesOf({kModuleNotes[0], kModuleNotes[1]})));
    return part;
}

Result<Object> initializationPlan(bool allowPlanned, const InitializationInput& input) {
    const std::string subjectType = input.subjectType.value_or("");
    if (!subjectType.empty() && subjectType != "person" && subjectType != "organization")
        return fail("local_identity_subject_type_invalid", 400);
    if (input.modules) {
        if (input.modules->size() > kMaxInitializationModules) return std::unexpected(inputInvalid());
        for (const auto& id : *input.modules)
            if (id.size() < kMinInitializationModuleBytes || id.size() > kMaxInitializationModuleBytes)
                return std::unexpected(inputInvalid());
    }
    UploadPrivacySettings privacy;
    if (input.uploadPrivacy) privacy = TRY(SelectUploadPrivacy(privacy, *input.uploadPrivacy, ""));
    Value privacyValue = TRY(protocol::ToValue(privacy));
    const Value subject(subjectType.empty() ? std::string("person") : subjectType);

    std::string path = input.initializationPath.value_or("");
    const std::string profile = input.profile.value_or("");
    if (path.empty() && profile.empty() && !input.modules) path = std::string(kDefaultInitializationPath);

    if (path.empty()) {
        Object plan = TRY(initializationModules(input.modules.value_or(std::vector<std::string>{}), profile));
        plan.insert_or_assign("initializationPath", Value(nullptr));
        plan.insert_or_assign("operation", Value("module-change"));
        plan.insert_or_assign("subjectType", subject);
        plan.insert_or_assign("uploadPrivacy", std::move(privacyValue));
        return plan;
    }
    if (!profile.empty() || (input.modules && !input.modules->empty())) return std::unexpected(inputInvalid());

    const Object catalog = initializationCatalog();
    const std::string_view wanted = protocol::TrimSpace(path);
    std::optional<Object> entry;
    for (const auto& candidate : listOf(catalog, "initializationPaths")) {
        const std::string* id = candidate.isObject() ? candidate.findString("id") : nullptr;
        if (id != nullptr && *id == wanted) {
            entry = candidate.object();
            break;
        }
    }
    if (!entry) return std::unexpected(inputInvalid());
    if (!entry->contains("futureCapabilityIds")) entry->insert_or_assign("futureCapabilityIds", Value(Array{}));

    if (isAvailable(Value(*entry))) {
        auto moduleIds = entry->find("moduleIds");
        Object plan = TRY(initializationModules(strings(moduleIds == entry->end() ? nullptr : &moduleIds->second), ""));
        plan.insert_or_assign("capabilityProfile", Value(kInitializationCapabilityProfile));
        plan.insert_or_assign("initializationPath", Value(std::move(*entry)));
        plan.insert_or_assign("operation", Value("first-run-or-path-change"));
        plan.insert_or_assign("canInitialize", Value(true));
        plan.insert_or_assign("subjectType", subject);
        plan.insert_or_assign("uploadPrivacy", std::move(privacyValue));
        return plan;
    }
    if (!allowPlanned) return fail("local_initialization_path_planned", 400);

    auto title = entry->find("title");
    std::string named = title != entry->end() && title->second.isString() ? title->second.string() : std::string();
    Object plan;
    plan.insert_or_assign("profile", Value(nullptr));
    plan.insert_or_assign("requestedModuleIds", Value(Array{}));
    plan.insert_or_assign("modules", Value(Array{}));
    plan.insert_or_assign("localOnly", Value(true));
    plan.insert_or_assign("remoteEffects", Value("none"));
    plan.insert_or_assign("notes", Value(Array{Value(kPlannedPathNote),
                                               Value(named + " is planned and cannot be initialized in Keelstone.")}));
    plan.insert_or_assign("initializationPath", Value(std::move(*entry)));
    plan.insert_or_assign("operation", Value("future-path-preview"));
    plan.insert_or_assign("canInitialize", Value(false));
    return plan;
}

}  // namespace nimbra::native
