// The trust host of one tool server: the previews of packages, companions and
// source-permission operations, the identity lease every trust step runs
// under, the exports into the data directory, the online check, and the
// journal of signed permission operations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "mcp/server.h"
#include "identityformat/sign.h"
#include "native/connection/connection.h"
#include "native/connection/connection_scope.h"
#include "native/help/trust_json.h"
#include "native/runtime/runtime.h"
#include "protocol/json.h"

namespace nimbra::native {

class NativeTrust;

// The header object, payload object and payload text of a compact JWS, not
// verified: trust_operation_unavailable (409) for a malformed token,
// native_server_proof_invalid (409) for parts that are not single objects.
Result<std::tuple<protocol::Value, protocol::Value, std::string>> trustCompact(std::string_view token);

// The UTF-8 text of a plain or UTF-16 text (lone surrogates as U+FFFD); "" otherwise.
std::string trustFileText(const protocol::Value* value);
// The container and the bundle as their export files hold them.
protocol::Value trustOrderedContainer(const protocol::Value& container);
protocol::Value trustOrderedBundle(const protocol::Value& bundle);

// The signing material of one check. The key wipes itself.
struct nativeTrustMaterial {
    std::string subject;
    protocol::Value proof;
    std::optional<identityformat::PrivateKey> key;
    std::string publicPem;
    bool localGenesis = false;
};

// An operation pinned to the identity, the runtime generation, the live
// binding, and (after the first current) the signing key and control epoch.
// Shared by a preview and its execution; the pinned values have their own lock,
// never held across a step.
class nativeTrustLease {
public:
    NativeTrust* host = nullptr;
    ChoiceScope scope;
    uint64_t generation = 0;
    std::optional<ConnectionSnapshot> binding;

    Result<void> checkReference(const Context& ctx) const;
    Result<nativeTrustMaterial> material(const Context& ctx) const;
    // The full check: the identity context, the material.
    Result<std::pair<protocol::Value, nativeTrustMaterial>> current(const Context& ctx);
    Result<std::optional<protocol::Value>> readKey(const Context& ctx, std::string_view key) const;
    Result<void> putKey(const Context& ctx, std::string_view key, const protocol::Value& value) const;
    Result<protocol::Value> call(const Context& ctx, std::string_view path, const std::optional<protocol::Value>& body);
    Result<std::string> sign(const Context& ctx, std::string_view payload, std::string_view typ);
    Result<std::string> signVC(const Context& ctx, const protocol::Value& prepared);

    // "native-trust:<endpoint>:<owner>:<kind>".
    std::string recordKey(std::string_view kind) const;
    std::string keyID() const;
    int64_t epoch() const;
    protocol::Value identity() const;
    void unpin();

private:
    mutable std::mutex pin_;
    std::string keyID_;
    int64_t epoch_ = 0;
    protocol::Value identity_;
    // The last document verified and its control state: verification is a
    // pure function of the document, so an identical one is not verified again.
    protocol::Value verifiedDocument_;
    protocol::Value verifiedState_;
};

// One prepared operation, kept 300 seconds.
struct nativeTrustPreview {
    std::shared_ptr<nativeTrustLease> lease;
    protocol::Value value;
    std::string action;
    std::string state;  // prepared, running, completed, original-operation-needs-reconciliation
    protocol::Value receipt;
    int64_t expires = 0;  // Unix milliseconds
};

class NativeTrust {
public:
    explicit NativeTrust(Runtime* runtime) : runtime_(runtime) {}

    Runtime& runtime() const { return *runtime_; }
    // The connection clock in Unix seconds and milliseconds.
    int64_t now() const;
    int64_t nowMillis() const;
    void Close();
    bool closed() const;

    Result<std::shared_ptr<nativeTrustLease>> baseLease(const Context& ctx);
    Result<std::shared_ptr<nativeTrustLease>> capture(const Context& ctx);
    Result<protocol::Value> refresh(const Context& ctx);

    Result<protocol::Value> Prepare(const Context& ctx, const protocol::Value& input);
    Result<nativeTrustPreview> preview(const Context& ctx, std::string_view operationId);
    Result<protocol::Value> ExecuteReviewed(const Context& ctx, std::string_view operationId,
                                            const std::optional<ChoiceScope>& expected);
    Result<protocol::Value> Cancel(const Context& ctx, std::string_view operationId);
    Result<void> checkSources(const Context& ctx, nativeTrustLease& lease, const protocol::Value& container, bool vc);
    // Open previews and the earliest future expiry (0 for none).
    std::pair<int64_t, int64_t> pendingInteractions();

    Result<protocol::Value> writeExport(const Context& ctx, nativeTrustLease& lease, const protocol::Value& container,
                                        const std::optional<protocol::Value>& bundle);
    Result<protocol::Value> CheckOnline(const Context& ctx, const protocol::Value& container,
                                        std::string_view selectedEndpoint, const std::optional<ChoiceScope>& scope);

    Result<protocol::Value> executePermission(const Context& ctx, nativeTrustLease& lease,
                                              const protocol::Value& prepared);
    Result<protocol::Value> Recover(const Context& ctx, const protocol::Value& input);

private:
    Result<protocol::Value> perform(const Context& ctx, nativeTrustLease& lease, const nativeTrustPreview& preview);
    Result<protocol::Value> preparePermission(const Context& ctx, nativeTrustLease& lease, const protocol::Value& input);
    Result<protocol::Value> loadPermission(const Context& ctx, nativeTrustLease& lease, std::string_view operationId);
    Result<void> recordPermission(const Context& ctx, nativeTrustLease& lease, const protocol::Value& record);
    Result<protocol::Value> sendPermission(const Context& ctx, nativeTrustLease& lease, protocol::Value record);
    Result<protocol::Value> reconcilePermission(const Context& ctx, nativeTrustLease& lease, const protocol::Value& record);

    Runtime* const runtime_;
    mutable std::mutex mu_;  // closed_, previews_, and each preview's state and receipt
    std::mutex lane_;        // one execution or recovery at a time; always before mu_
    bool closed_ = false;
    std::map<std::string, nativeTrustPreview, std::less<>> previews_;
};

// Whether a failed submit is the service's definitive refusal of the request
// itself: a 4xx other than 401, 408 and 429 whose code is not about the session.
bool trustDefinitiveRejection(const fault::Error& error);

// The tools' input: normalised (claim texts trimmed), the schema's defaults
// of the input's own branch filled in and validated again, and a grant or
// revoke body checked as the service reads it; native_remote_input_invalid
// (400) otherwise.
Result<protocol::Value> nativeTrustInput(std::string_view tool, const protocol::Value& arguments);
// {"error", "reason", "originalOperationRetained": true} with the error flag.
mcp::CallToolResult nativeTrustError(const fault::Error& error);

}  // namespace nimbra::native
