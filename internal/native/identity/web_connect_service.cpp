// The website connect service: the agent's request normalised and hashed,
// the website page chosen, the request recorded, one bridge per request id
// started and its page opened once, and the agent's view of it.
#include <re2/re2.h>

#include <chrono>
#include <set>

#include "capsules/blocks.h"
#include "identityformat/sign.h"
#include "native/config/config.h"
#include "native/help/trust_json.h"
#include "native/identity/web_connect.h"
#include "native/navigation/navigation.h"
#include "native/remote/remote_family.h"
#include "native/contract/contract_schema.h"
#include "native/runtime/runtime_identity_checks.h"
#include "protocol/object_or_none.h"
#include "protocol/ordered.h"

namespace nimbra::embedded {
extern const std::string_view webConnectContractDocument;
}  // namespace nimbra::embedded

namespace nimbra::native {

using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::string_view kConnectTool = "nimbra_identity_web_connect";

fault::Error refused(std::string code) {
    return fault::Error(std::move(code), 409);
}

std::string text(const Value& value, std::string_view name) {
    const std::string* found = value.findString(name);
    return found ? *found : std::string();
}

// The contract's tools as a checked contract (schemas compiled, defaults
// known): each entry written with its write flag.
const remoteContract& webContracts() {
    static const remoteContract contract = [] {
        remoteContract made;
        if (const Value* contracts = webConnectDocument().find("contracts"); contracts && contracts->isObject()) {
            for (const auto& [name, entry] : contracts->object()) {
                const Value* readOnly = entry.find("readOnlyHint");
                made = made.with("web-connect", name,
                                 Value(protocol::Object{
                                     {"schema", *entry.find("schema")},
                                     {"description", *entry.find("description")},
                                     {"write", !(readOnly && readOnly->isBool() && readOnly->asBool())}}));
            }
        }
        return made;
    }();
    return contract;
}

// The connect tool's schema with its member order kept.
const Value& orderedConnectSchema() {
    static const Value schema = [] {
        auto document = protocol::DecodeOrdered(embedded::webConnectContractDocument);
        const Value* node = document ? document->find("contracts") : nullptr;
        node = node ? node->find(kConnectTool) : nullptr;
        node = node ? node->find("schema") : nullptr;
        return node ? *node : Value();
    }();
    return schema;
}

// The text with the ECMAScript white space trimmed; false when it holds a
// control character or a bidirectional embedding, override or isolate.
bool searchText(std::string& query) {
    query = std::string(capsules::jsTrim(query));
    for (std::size_t i = 0; i < query.size(); ++i) {
        const auto byte = static_cast<unsigned char>(query[i]);
        if (byte < 0x20 || byte == 0x7f) return false;
        // U+0080..U+009F: C2 80..C2 9F.
        if (byte == 0xc2 && i + 1 < query.size() && static_cast<unsigned char>(query[i + 1]) <= 0x9f) return false;
        // U+202A..U+202E: E2 80 AA..AE; U+2066..U+2069: E2 81 A6..A9.
        if (byte == 0xe2 && i + 2 < query.size()) {
            const auto b1 = static_cast<unsigned char>(query[i + 1]);
            const auto b2 = static_cast<unsigned char>(query[i + 2]);
            if ((b1 == 0x80 && b2 >= 0xaa && b2 <= 0xae) || (b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9)) return false;
        }
    }
    return true;
}

// The website page of the request: the navigation's page, or the page a
// continuation names.
Result<std::string> continuationTarget(const Value& input, std::string target) {
    const Value* continuation = input.find("continueWith");
    if (continuation != nullptr && continuation->isObject()) {
        const std::string task = text(*input.find("object"), "id");
        const std::string returnTo = "/app/tasks/" + task + "?section=collaboration";
        if (text(*continuation, "kind") == "method-search")
            target = "/app/search?" +
                     webQuery({{"q", text(*continuation, "query")}, {"sourceTask", task}, {"returnTo", returnTo}});
        else
            target = "/app/capsules/" + text(*continuation, "id") + "/versions/" + text(*continuation, "versionId") +
                     "?" + webQuery({{"sourceTask", task}, {"returnTo", returnTo}});
    }
    if (target.empty() || target.size() > 1500 || !target.starts_with("/app/") ||
        target.find('\\') != std::string::npos || target.find('#') != std::string::npos)
        return std::unexpected(refused("web_identity_target_required"));
    return target;
}

std::string connectRequestKey(std::string_view endpoint, std::string_view requestId) {
    return "web-identity-connect-request:" + std::string(endpoint) + ":" + std::string(requestId);
}

// A stored record shown after its bridge is gone.
Value storedView(const Value& record, bool preparing) {
    Value view = webPublic(record, "");
    if (preparing && record.find("state") == nullptr) view.ordered().set("state", Value("transport-unavailable"));
    view.ordered().set("originalJournalPreserved", Value(true));
    view.ordered().set("transportRestarted", Value(false));
    if (preparing) view.ordered().set("nextAction", Value("query-original-device-operation"));
    return view;
}

}  // namespace

const Value& webConnectDocument() {
    static const Value document = *protocol::Decode<Value>(embedded::webConnectContractDocument);
    return document;
}

Value webOrdered(const Value& value, const Value& schema) {
    for (std::string_view combinator : {"anyOf", "oneOf"}) {
        const Value* branches = schema.find(combinator);
        if (branches == nullptr || !branches->isArray()) continue;
        for (const Value& branch : branches->array()) {
            auto plain = protocol::Parse(*protocol::Encode(branch));
            if (plain && remoteChatValidate(*plain, value)) return webOrdered(value, branch);
        }
    }
    if (value.isArray()) {
        const Value* items = schema.find("items");
        protocol::Array out;
        for (const Value& element : value.array()) out.push_back(items ? webOrdered(element, *items) : element);
        return Value(std::move(out));
    }
    const Value* properties = schema.find("properties");
    if (!value.isAnyObject() || properties == nullptr || !properties->isOrdered()) return value;
    const auto members = protocol::MembersOrNone(value);
    if (!members) return value;
    OrderedObject out;
    for (const std::string& name : properties->ordered().keys()) {
        auto it = members->find(name);
        if (it == members->end()) continue;
        out.set(name, webOrdered(it->second, *properties->ordered().find(name)));
    }
    return Value(std::move(out));
}

Result<std::pair<Value, std::string>> webHandoffInput(const Value& given) {
    auto copied = TRY(trustJSON(given));
    if (!copied) return fail("web_identity_operation_failed", 400);
    Value input = std::move(*copied);
    protocol::Object target;
    if (const Value* object = input.find("object")) target.insert_or_assign("object", *object);
    if (const Value* origin = input.find("origin")) target.insert_or_assign("origin", *origin);
    const Value normalised = TRY(navigationNormalize(Value(std::move(target))));
    input.object().insert_or_assign("object", *normalised.find("object"));

    if (Value* continuation = input.find("continueWith"); continuation != nullptr && continuation->isObject()) {
        if (text(*input.find("object"), "kind") != "task") return std::unexpected(refused("web_identity_target_required"));
        if (text(*continuation, "kind") == "method-search") {
            if (Value* query = continuation->find("query"); query != nullptr && query->isString()) {
                std::string trimmed = query->string();
                if (!searchText(trimmed)) return std::unexpected(refused("web_identity_target_required"));
                *query = Value(std::move(trimmed));
            }
        }
    }

    Value validated = TRY(remoteReputationInput(webContracts(), kConnectTool, input));
    const Value* scopes = validated.find("scopes");
    bool scopesValid = scopes != nullptr && scopes->isArray();
    std::set<std::string> seen;
    if (scopesValid)
        for (const Value& scope : scopes->array())
            scopesValid = scopesValid && scope.isString() && seen.insert(scope.string()).second;
    const Value* continuation = validated.find("continueWith");
    if (!scopesValid || !seen.contains("binding") ||
        (continuation != nullptr && text(*continuation, "kind") == "method-search" && !seen.contains("capsules")))
        return std::unexpected(refused("web_identity_scopes_invalid"));

    const std::string ordered = TRY(protocol::EncodeJS(webOrdered(validated, orderedConnectSchema())));
    return std::pair{std::move(validated), identityformat::Digest(ordered)};
}

Value webPublic(const Value& state, const std::string& url) {
    OrderedObject view;
    for (std::string_view name : {"handoffId", "navigationId", "subjectId", "targetPath", "expiresAt", "state"})
        if (const Value* member = state.find(name)) view.set(std::string(name), *member);
    const Value* operation = state.find("operationId");
    view.set("operationId", operation != nullptr ? *operation : Value());
    auto flag = [&](std::string_view name) {
        const Value* member = state.find(name);
        return member != nullptr && member->isBool() && member->asBool();
    };
    view.set("deviceAuthorizationVerified", Value(flag("deviceAuthorizationVerified")));
    view.set("webConnectionReported", Value(flag("webConnectionReported")));
    view.set("websiteConnectionIndependentlyVerified", Value(false));
    const bool available = !url.empty() && !flag("transportClosed");
    view.set("transportAvailable", Value(available));
    view.set("url", available ? Value(url) : Value());
    view.set("publicPacketsOnly", Value(true));
    view.set("originalWorkRef", Value("native-local-only"));
    view.set("returnMode", Value("nimbra_return"));
    return Value(std::move(view));
}

NativeWebHandoff::NativeWebHandoff(Runtime* runtime) : runtime_(runtime) {
    OpenBrowser = [runtime](const Context& ctx, const std::string& url) -> Result<Value> {
        if (const auto& open = runtime->navigation().options().OpenBrowser) return open(ctx, url);
        return navigationPlatformOpen(ctx, url);
    };
}

Result<Value> NativeWebHandoff::Prepare(const Context& ctx, const Value& given) {
    auto [input, inputHash] = TRY(webHandoffInput(given));
    std::lock_guard building(building_);
    {
        std::lock_guard lock(mu_);
        if (closed_) return std::unexpected(refused("web_identity_transport_closed"));
    }
    auto held = TRY(runtime_->handoffLease(ctx));
    const Context& op = held.operation.context();
    const nativeIdentityLease& lease = held.lease;
    if (lease.connection.selection.activeSubject().empty()) return fail("native_identity_required", 409);
    const std::string owner = lease.scope.Owner;
    const std::string requestId = text(input, "requestId");

    std::shared_ptr<webIdentityBridge> existing;
    {
        std::lock_guard lock(mu_);
        if (auto it = entries_.find(requestId); it != entries_.end()) existing = it->second;
    }
    if (existing) {
        if (existing->hash != inputHash || existing->lease.scope.Owner != owner)
            return std::unexpected(refused("web_identity_request_changed"));
        TRY(existing->lease.check(op));
        auto status = existing->Status();
        if (!status) return fail("web_identity_operation_failed", 409);
        return webPublic(*status, existing->URL());
    }

    const std::string requestKey = connectRequestKey(lease.scope.Endpoint, requestId);
    if (auto stored = TRY(lease.read(op, requestKey))) {
        const Value record(std::move(*stored));
        if (text(record, "inputHash") != inputHash || text(record, "subjectId") != owner)
            return std::unexpected(refused("web_identity_request_changed"));
        auto bridgeRecord = TRY(lease.read(op, "web-identity-handoff:" + requestId));
        return storedView(bridgeRecord ? Value(std::move(*bridgeRecord)) : record, true);
    }

    if (lease.connection.bindingID.empty()) return fail("native_connection_choice_required", 409);
    const std::string website = runtime_->config().website;
    if (!serviceConfigurationOrigin(lease.scope.Endpoint) || !serviceConfigurationOrigin(website))
        return std::unexpected(refused("web_identity_context_invalid"));

    auto bridge = std::make_shared<webIdentityBridge>();
    bridge->host = this;
    bridge->lease = lease;
    bridge->id = requestId;
    bridge->hash = inputHash;
    for (const Value& scope : input.find("scopes")->array()) bridge->scopes.push_back(scope.string());
    bridge->state = "ready";
    bridge->expires = std::chrono::duration_cast<std::chrono::seconds>(
                          runtime_->connection().now().time_since_epoch())
                          .count() +
                      kWebBridgeLife;

    const Value control = TRY(bridge->readControl(op));
    const auto device = deviceManager(control, lease.scope.DeviceID);
    protocol::Array scopes;
    for (const std::string& scope : bridge->scopes) scopes.emplace_back(scope);
    bridge->context = Value(protocol::Object{
        {"endpoint", lease.scope.Endpoint},
        {"website", website},
        {"subjectId", owner},
        {"controller", Value(protocol::Object{{"deviceId", lease.scope.DeviceID},
                                              {"keyId", device ? *device->find("key_id") : Value()},
                                              {"epoch", control.find("epoch") ? *control.find("epoch") : Value()},
                                              {"chainHead",
                                               control.find("chainHead") ? *control.find("chainHead") : Value()}})},
        {"scopes", Value(std::move(scopes))},
    });
    if (bridge->scopes.size() > 15) return std::unexpected(refused("web_identity_context_invalid"));

    protocol::Object navigationInput{{"object", *input.find("object")}};
    if (const Value* origin = input.find("origin")) navigationInput.insert_or_assign("origin", *origin);
    const Value navigation = TRY(runtime_->navigation().Prepare(op, Value(std::move(navigationInput))));
    bridge->navigationID = text(navigation, "navigationId");
    bridge->object = *input.find("object");
    bridge->target = TRY(continuationTarget(input, text(navigation, "targetPath")));

    TRY(lease.update(op, requestKey, [&](std::optional<protocol::Object>) -> Result<protocol::Object> {
        return protocol::Object{{"operationId", Value()},       {"handoffId", requestId},
                                {"navigationId", bridge->navigationID}, {"subjectId", owner},
                                {"targetPath", bridge->target}, {"inputHash", inputHash},
                                {"state", "preparing"}};
    }));
    TRY(bridge->start());
    {
        std::lock_guard lock(mu_);
        if (closed_) {
            (void)bridge->Close();
            return std::unexpected(refused("web_identity_transport_closed"));
        }
        entries_.emplace(requestId, bridge);
    }
    const std::string url = bridge->URL();
    if (OpenBrowser) {
        if (auto opened = OpenBrowser(op, url); !opened) {
            (void)bridge->Close();
            return std::unexpected(opened.error());
        }
    }
    if (auto checked = lease.check(op); !checked) {
        (void)bridge->Close();
        return std::unexpected(checked.error());
    }
    auto status = bridge->Status();
    if (!status) return fail("web_identity_operation_failed", 409);
    return webPublic(*status, bridge->URL());
}

Result<Value> NativeWebHandoff::Status(const Context& ctx, std::string_view handoffId) {
    if (!handoffUUID(Value(handoffId))) return std::unexpected(refused("web_identity_request_unavailable"));
    std::shared_ptr<webIdentityBridge> bridge;
    {
        std::lock_guard lock(mu_);
        if (closed_) return std::unexpected(refused("web_identity_transport_closed"));
        if (auto it = entries_.find(std::string(handoffId)); it != entries_.end()) bridge = it->second;
    }
    auto held = TRY(runtime_->handoffLease(ctx));
    const Context& op = held.operation.context();
    const nativeIdentityLease& lease = held.lease;
    if (bridge) {
        if (bridge->lease.scope.Owner != lease.scope.Owner)
            return std::unexpected(refused("web_identity_request_changed"));
        TRY(bridge->lease.check(op));
        auto status = bridge->Status();
        if (!status) return fail("web_identity_operation_failed", 409);
        return webPublic(*status, bridge->URL());
    }
    auto stored = TRY(lease.read(op, connectRequestKey(lease.scope.Endpoint, handoffId)));
    if (!stored || text(Value(*stored), "subjectId") != lease.scope.Owner)
        return std::unexpected(refused("web_identity_request_unavailable"));
    auto bridgeRecord = TRY(lease.read(op, "web-identity-handoff:" + std::string(handoffId)));
    return storedView(bridgeRecord ? Value(std::move(*bridgeRecord)) : Value(std::move(*stored)), false);
}

Result<void> NativeWebHandoff::Close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    std::lock_guard building(building_);
    std::vector<std::shared_ptr<webIdentityBridge>> bridges;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, bridge] : entries_) bridges.push_back(bridge);
    }
    Result<void> first;
    for (const auto& bridge : bridges) {
        auto closed = bridge->Close();
        if (!closed && first) first = closed;
    }
    return first;
}

int64_t NativeWebHandoff::pendingInteractions() {
    std::unique_lock building(building_, std::try_to_lock);
    int64_t count = building ? 0 : 1;
    std::vector<std::shared_ptr<webIdentityBridge>> bridges;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, bridge] : entries_) bridges.push_back(bridge);
    }
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(runtime_->connection().now().time_since_epoch()).count();
    for (const auto& bridge : bridges) {
        std::unique_lock lock(bridge->mu, std::try_to_lock);
        if (!lock) {
            ++count;
            continue;
        }
        const bool open = !bridge->closed.load() && bridge->state != "completed" && bridge->state != "canceled" &&
                          bridge->state != "expired" && bridge->state != "stopped";
        count += (open || bridge->state == "approving") && now < bridge->expires;
    }
    return count;
}

}  // namespace nimbra::native
