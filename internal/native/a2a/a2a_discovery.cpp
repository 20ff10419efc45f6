// Peers a Builder declares: resolved through the service's declaration and
// the public AgentCard, retained in the journal of their scope so they come
// back after a restart, and re-checked against the declaration before every use.
#include <filesystem>

#include <sys/stat.h>

#include "identityformat/control_values.h"
#include "native/a2a/a2a_codec.h"
#include "native/a2a/a2a_host.h"
#include "native/publicfetch/public_fetch.h"
#include "protocol/members.h"
#include "protocol/ordered.h"
#include "re2/re2.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kNoInterface = "selected Builder has no currently readable supported A2A interface";
constexpr std::string_view kChanged =
    "selected Builder declaration changed; resolve its current interface before another dispatch";
constexpr std::size_t kCardBytes = 65'536;
constexpr int64_t kTrustMillis = 300'000;
constexpr std::size_t kNameUnits = 160;

bool isTrue(const Value& value) {
    return value == Value(true);
}

bool xqid(const Value& value) {
    static const RE2 pattern("XQID[0-9A-Z]{28}");
    return value.isString() && RE2::FullMatch(value.string(), pattern);
}

// The first code points of a valid UTF-8 text that fit in limit UTF-16 units.
std::string cutUnits(std::string_view value, std::size_t limit) {
    std::size_t units = 0, at = 0;
    while (at < value.size()) {
        const unsigned char lead = static_cast<unsigned char>(value[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::size_t width = length == 4 ? 2 : 1;
        if (units + width > limit) break;
        units += width;
        at += length;
    }
    return std::string(value.substr(0, at));
}

// The Builder's current declaration: (answer, declaration, its a2a member).
Result<Value> readBuilder(const Context& ctx, const nativeIdentityLease& lease, const std::string& builderId) {
    return lease.call(ctx, "/v1/builders/read", Value(Object{{"builderId", Value(builderId)}}), false);
}

bool fileNamed(const std::string& name, std::string& hash) {
    static const RE2 pattern("a2a-([0-9a-f]{64})\\.json");
    return RE2::FullMatch(name, pattern, &hash);
}

}  // namespace

Value a2aPeer::record() const {
    const a2aJournalScope journalScope = scope(owner, official);
    Object configuration{{"id", Value(id)},
                         {"name", Value(name)},
                         {"endpoint", Value(endpoint)},
                         {"tenant", Value(tenant)},
                         {"peerPrincipal", Value(principal)},
                         {"agentCard", card},
                         {"cardHash", Value(cardHash)},
                         {"trustExpiresAt", Value(static_cast<long long>(trustExpiresAt))},
                         {"authentication", Value(Object{{"mode", Value("none")}})}};
    Object scopeRecord{{"subjectId", Value(journalScope.SubjectID)},
                       {"officialEndpoint", Value(journalScope.OfficialEndpoint)},
                       {"endpoint", Value(journalScope.Endpoint)},
                       {"tenant", Value(journalScope.Tenant)},
                       {"peerPrincipal", Value(journalScope.PeerPrincipal)}};
    return Value(Object{{"scope", Value(std::move(scopeRecord))},
                        {"source", source.value_or(Value())},
                        {"configuration", Value(std::move(configuration))}});
}

bool a2aCardRequiresAuthentication(const Value& card) {
    for (std::string_view name : {"securityRequirements", "security_requirements", "security"}) {
        const Value* requirements = card.find(name);
        if (requirements == nullptr) continue;
        if (!requirements->isArray()) return true;
        if (requirements->array().empty()) return false;
        for (const auto& element : requirements->array()) {
            if (!element.isAnyObject()) continue;
            if (a2aObject(element)->object().empty()) return false;
            if (name != "security") {
                const Value* schemes = element.find("schemes");
                if (schemes != nullptr && schemes->isAnyObject() && a2aObject(*schemes)->object().empty()) return false;
            }
        }
        return true;
    }
    return false;
}

Result<Value> NativeA2a::Resolve(const Context& ctx, const Value& raw) {
    const Value input = TRY(a2aNormalize("nimbra_a2a_resolve", raw));
    if (!runtime_) return fail("native_runtime_unavailable", 503);
    auto handle = TRY(runtime_->identityLease(ctx, true));
    return TRY(resolveBuilder(handle.operation.context(), handle.lease,
                              protocol::TextOrEmpty(protocol::MemberOrNull(&input, "builderId"))))
        .first;
}

Result<std::pair<Value, std::optional<a2aPeer>>> NativeA2a::resolveBuilder(const Context& ctx,
                                                                           const nativeIdentityLease& lease,
                                                                           const std::string& builderId) {
    const Value answer = TRY(readBuilder(ctx, lease, builderId));
    const Value& declaration = protocol::MemberOrNull(&answer, "declaration");
    const Value& a2a = protocol::MemberOrNull(&declaration, "a2a");
    if (protocol::TextOrEmpty(protocol::MemberOrNull(&answer, "builderId")) != builderId || !answer.find("builderId") ||
        !protocol::MemberOrNull(&answer, "builderId").isString() ||
        protocol::TextOrEmpty(protocol::MemberOrNull(&answer, "type")) != "worker" ||
        isTrue(protocol::MemberOrNull(&answer, "delisted")) ||
        isTrue(protocol::MemberOrNull(&answer, "securityIssue")) ||
        protocol::TextOrEmpty(protocol::MemberOrNull(&a2a, "protocol")) != "a2a/1.0" ||
        protocol::TextOrEmpty(protocol::MemberOrNull(&a2a, "transport")) != "JSONRPC" ||
        !protocol::MemberOrNull(&a2a, "cardUrl").isString() ||
        !publicfetch::ValidURL(protocol::TextOrEmpty(protocol::MemberOrNull(&a2a, "cardUrl"))) ||
        !protocol::MemberOrNull(&a2a, "endpoint").isString() ||
        !publicfetch::ValidURL(protocol::TextOrEmpty(protocol::MemberOrNull(&a2a, "endpoint"))) ||
        !xqid(protocol::MemberOrNull(&declaration, "nodeId")))
        return a2aFail(kNoInterface);

    const std::string cardUrl = protocol::TextOrEmpty(protocol::MemberOrNull(&a2a, "cardUrl"));
    const std::string bytes =
        TRY(options_.GetCard ? options_.GetCard(ctx, cardUrl, kCardBytes, std::chrono::seconds(10))
                             : publicfetch::GetA2ACard(ctx, cardUrl, kCardBytes, std::chrono::seconds(10)));
    TRY(lease.check(ctx));
    auto card = protocol::DecodeOrdered(bytes);
    if (!card || !card->isAnyObject()) return a2aFail("actual AgentCard is not a JSON object");

    const Value source(Object{{"kind", Value("builder")},
                              {"builderId", Value(builderId)},
                              {"declarationId", protocol::MemberOrNull(&answer, "declarationId")},
                              {"declarationHash", protocol::MemberOrNull(&answer, "declarationHash")},
                              {"cardUrl", Value(cardUrl)},
                              {"checkedAt", Value(static_cast<long long>(nowMillis()))}});
    const Value& tenant = protocol::MemberOrNull(&a2a, "tenant");
    const Value identity(Array{Value(lease.scope.Owner), Value(lease.scope.Endpoint), Value(builderId),
                               protocol::MemberOrNull(&a2a, "endpoint"), a2a.find("tenant") ? tenant : Value(),
                               protocol::MemberOrNull(&declaration, "nodeId")});
    a2aPeer peer;
    peer.id = "builder_" + a2aHash(TRY(protocol::EncodeJSValue(identity)));
    peer.name = cutUnits(protocol::TextOrEmpty(protocol::MemberOrNull(&declaration, "name")), kNameUnits);
    peer.endpoint = protocol::TextOrEmpty(protocol::MemberOrNull(&a2a, "endpoint"));
    peer.tenant = protocol::TextOrEmpty(tenant);
    peer.principal = protocol::TextOrEmpty(protocol::MemberOrNull(&declaration, "nodeId"));
    peer.card = *card;
    peer.cardHash = a2aHash(TRY(protocol::EncodeJSValue(*card)));
    peer.authMode = "none";
    peer.hasName = true;
    peer.hasTenant = true;
    peer.trustExpiresAt = nowMillis() + kTrustMillis;
    peer.source = source;
    peer.owner = lease.scope.Owner;
    peer.official = lease.scope.Endpoint;
    TRY(peer.authorize(nowMillis(), options_.ReadEnvironment));

    Object result{{"state", Value("available")},
                  {"peerId", Value(peer.id)},
                  {"name", Value(peer.name)},
                  {"endpoint", Value(peer.endpoint)},
                  {"tenant", Value(peer.tenant)},
                  {"source", source},
                  {"authenticationRequired", Value(false)},
                  {"capabilityVerified", Value(false)},
                  {"endpointControlVerified", Value(false)},
                  {"remoteSubmitted", Value(false)},
                  {"interpretation",
                   Value("actual-card-interface-observed; selected-text-dispatch-still-requires-native-choice")}};
    if (a2aCardRequiresAuthentication(*card)) {
        result.erase("peerId");
        result["state"] = "authentication-required";
        result["authenticationRequired"] = true;
        result["authentication"] =
            Value(Object{{"securitySchemes", protocol::MemberOrNull(&*card, "securitySchemes")},
                         {"securityRequirements", protocol::MemberOrNull(&*card, "securityRequirements")},
                         {"availableThrough", Value("existing-explicit-peer-authentication-configuration")}});
        return std::pair{Value(std::move(result)), std::optional<a2aPeer>()};
    }
    TRY(rememberDiscovered(ctx, lease, peer));
    return std::pair{Value(std::move(result)), std::optional<a2aPeer>(std::move(peer))};
}

Result<void> NativeA2a::checkDiscovered(const Context& ctx, const nativeIdentityLease& lease, const a2aPeer& peer) {
    const Value& source = peer.source ? *peer.source : protocol::NullValue();
    const Value answer =
        TRY(readBuilder(ctx, lease, protocol::TextOrEmpty(protocol::MemberOrNull(&source, "builderId"))));
    const Value& declaration = protocol::MemberOrNull(&answer, "declaration");
    const Value& a2a = protocol::MemberOrNull(&declaration, "a2a");
    if (!(protocol::MemberOrNull(&answer, "declarationId") == protocol::MemberOrNull(&source, "declarationId")) ||
        !(protocol::MemberOrNull(&answer, "declarationHash") == protocol::MemberOrNull(&source, "declarationHash")) ||
        isTrue(protocol::MemberOrNull(&answer, "delisted")) ||
        isTrue(protocol::MemberOrNull(&answer, "securityIssue")) ||
        !protocol::MemberOrNull(&a2a, "endpoint").isString() ||
        protocol::TextOrEmpty(protocol::MemberOrNull(&a2a, "endpoint")) != peer.endpoint ||
        protocol::TextOrEmpty(protocol::MemberOrNull(&a2a, "tenant")) != peer.tenant ||
        !protocol::MemberOrNull(&declaration, "nodeId").isString() ||
        protocol::TextOrEmpty(protocol::MemberOrNull(&declaration, "nodeId")) != peer.principal)
        return a2aFail(kChanged);
    return lease.check(ctx);
}

Result<void> NativeA2a::rememberDiscovered(const Context& ctx, const nativeIdentityLease& lease, const a2aPeer& peer) {
    const a2aJournal journal =
        TRY(a2aJournal::open(runtime_->store(), peer.scope(lease.scope.Owner, lease.scope.Endpoint)));
    TRY(runtime_->store().With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(guard(lease, directory));
        Value stored = TRY(journal.load(directory));
        stored.object()["peer"] = peer.record();
        return journal.save(directory, stored);
    }));
    keepDiscovered(peer);
    return lease.check(ctx);
}

void NativeA2a::keepDiscovered(const a2aPeer& peer) {
    std::lock_guard lock(mu_);
    for (auto& held : peers_) {
        if (held.id != peer.id) continue;
        if (held.source && a2aSafeInteger(protocol::MemberOrNull(&*peer.source, "checkedAt")).first >=
                               a2aSafeInteger(protocol::MemberOrNull(&*held.source, "checkedAt")).first)
            held = peer;
        return;
    }
    peers_.push_back(peer);
}

Result<void> NativeA2a::restoreDiscovered(const Context& ctx) {
    if (!runtime_) return {};
    const Store& store = runtime_->store();
    const ChoiceScope current = TRY(choiceScope(ctx, store));
    if (current.Owner.empty()) return {};
    std::vector<std::pair<std::string, a2aPeer>> found;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        std::error_code error;
        std::filesystem::directory_iterator entries(directory, error);
        if (error) return {};
        for (const auto& entry : entries) {
            std::string hash;
            const std::string name = entry.path().filename().string();
            if (entry.is_directory(error) || !fileNamed(name, hash)) continue;
            // A journal is replaced by rename on every write, so the same
            // inode, size and times mean the same bytes: the peer it retains
            // is taken from the last reading instead of parsing it again.
            struct stat status {};
            std::optional<a2aRetainedReading> seen;
            if (::stat(entry.path().c_str(), &status) == 0) {
                seen = a2aRetainedReading{current.Owner,
                                          current.Endpoint,
                                          static_cast<uint64_t>(status.st_ino),
                                          static_cast<int64_t>(status.st_size),
                                          static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                                              status.st_mtim.tv_nsec,
                                          static_cast<int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 +
                                              status.st_ctim.tv_nsec,
                                          std::nullopt};
                std::lock_guard lock(retainedMu_);
                if (auto cached = retained_.find(name); cached != retained_.end() && cached->second.same(*seen)) {
                    if (cached->second.peer) found.emplace_back(name, *cached->second.peer);
                    continue;
                }
            }
            auto remember = [&](std::optional<a2aPeer> peer) {
                if (!seen) return;
                seen->peer = std::move(peer);
                std::lock_guard lock(retainedMu_);
                retained_[name] = std::move(*seen);
            };
            const a2aJournal journal = a2aJournal::ofHash(store, hash);
            const Value stored = TRY(journal.load(directory));
            const Value& retained = protocol::MemberOrNull(&stored, "peer");
            const Value& scope = protocol::MemberOrNull(&retained, "scope");
            if (protocol::TextOrEmpty(protocol::MemberOrNull(&scope, "subjectId")) != current.Owner ||
                !protocol::MemberOrNull(&scope, "subjectId").isString() ||
                !protocol::MemberOrNull(&scope, "officialEndpoint").isString() ||
                protocol::TextOrEmpty(protocol::MemberOrNull(&scope, "officialEndpoint")) != current.Endpoint) {
                remember(std::nullopt);
                continue;
            }
            const auto section = protocol::EncodeJSValue(
                Value(Object{{"peers", Value(Array{protocol::MemberOrNull(&retained, "configuration")})}}));
            auto peers = section ? a2aConfiguration(*section) : Result<std::vector<a2aPeer>>(a2aFail(""));
            if (!peers || peers->size() != 1) return a2aFail("retained peer metadata is invalid");
            a2aPeer peer = std::move(peers->front());
            peer.owner = current.Owner;
            peer.official = current.Endpoint;
            const Value& source = protocol::MemberOrNull(&retained, "source");
            const auto rehashed = a2aJournal::open(store, peer.scope(current.Owner, current.Endpoint));
            if (!source.isAnyObject() || protocol::TextOrEmpty(protocol::MemberOrNull(&source, "kind")) != "builder" ||
                !identityformat::controlUUID(protocol::MemberOrNull(&source, "builderId")) || !rehashed ||
                rehashed->scopeHash() != hash)
                return a2aFail("retained peer source does not match its original journal");
            peer.source = a2aObject(source);
            // The journal keeps object members by name, so a card whose
            // members came in another order no longer gives its hash: its
            // trust has run out and the first use reads the card again.
            const auto card = protocol::EncodeJSValue(peer.card);
            if (!card || a2aHash(*card) != peer.cardHash) peer.trustExpiresAt = 0;
            remember(peer);
            found.emplace_back(name, std::move(peer));
        }
        return {};
    }));
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [_, peer] : found) keepDiscovered(peer);
    return {};
}

}  // namespace nimbra::native
