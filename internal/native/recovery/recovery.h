// Recovery codes: the recovery key an identity's control chain keeps, handed
// to the person once as a code on the local recovery page, and with which a
// device holding no key of the identity takes control of it. The code never
// leaves the page: not in a tool result or argument, a log line or a record.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "identityformat/sign.h"
#include "native/choice/choice_scope.h"
#include "native/runtime/runtime_components.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;
struct nativeIdentityLease;

// The identity number and the private key of a recovery code, read exactly as
// typed: "nimbra-recovery-v1:", the identity number, ":" and the 32-byte seed
// in canonical unpadded base64url. identity_recovery_code_invalid (409).
Result<std::pair<std::string, identityformat::PrivateKey>> recoveryCodeKey(std::string_view code);

// Inside the caller's write of the data directory: a new recovery key and its
// pending key file native-v2/keys/recovery-<operation>.pem (created
// exclusively at 0600, synced with its directory); the public key text.
Result<std::string> recoveryCreateKey(const std::string& directory, std::string_view operationId);

// The private key of an operation's pending key file (at most 4,096 bytes,
// one PKCS#8 Ed25519 block). identity_recovery_material_unavailable (409).
Result<identityformat::PrivateKey> recoveryReadKey(const std::string& directory, std::string_view operationId);

// One unfinished operation the recovery page may resume.
struct recoveryCandidate {
    std::string ID;
    std::string Subject;
    std::string Label;
    std::string When;  // the key file's modification time, local "YYYY-MM-DD hh:mm:ss"
};

// The recovery service of one tool server. Its operations run one at a time
// in the slot of its own handoff engine, never waiting for a device handoff.
class NativeRecovery {
public:
    explicit NativeRecovery(Runtime* runtime)
        : runtime_(runtime), handoff_(std::make_unique<NativeDeviceHandoff>(runtime)) {}

    Runtime& runtime() const { return *runtime_; }

    // The code of a pending operation, for the recovery page alone.
    Result<std::string> codeForLocalDisplay(const Context& ctx, std::string_view operationId);
    // Removes the operation's pending key file (an absent one counts as removed).
    Result<void> forgetPendingSecret(const Context& ctx, std::string_view operationId);

    // A new recovery key for the current identity, awaiting the person's save.
    Result<protocol::Value> PrepareSet(const Context& ctx, const std::optional<ChoiceScope>& scope);
    // Registers the key once the person declared the code saved.
    Result<protocol::Value> ConfirmSet(const Context& ctx, std::string_view operationId,
                                       const std::optional<ChoiceScope>& scope);

    // Takes control of the code's identity with a new device key. On a failed
    // operation the error comes with a result naming the operation (second).
    std::pair<Result<protocol::Value>, std::optional<protocol::Value>> recoverReviewedID(
        const Context& ctx, std::string_view operationId, std::string_view code, const std::optional<ChoiceScope>& scope);
    // Settles an unknown outcome by the journalled commit's status.
    Result<protocol::Value> Reconcile(const Context& ctx, std::string_view operationId);
    // Declares the next code saved, once.
    Result<protocol::Value> ConfirmNextSaved(const Context& ctx, std::string_view operationId,
                                             const std::optional<ChoiceScope>& scope);
    // Sends the journalled commit again while the service still holds it open.
    Result<protocol::Value> RetryOriginalReviewed(const Context& ctx, std::string_view operationId,
                                                  const std::optional<ChoiceScope>& scope);

    // The resumable operations of scope, in key-file name order.
    Result<std::vector<recoveryCandidate>> candidates(const Context& ctx, const ChoiceScope& scope);

private:
    Result<protocol::Value> finishRecover(const Context& ctx, const nativeIdentityLease& lease,
                                          std::string_view operationId, const protocol::Value& receipt);

    Runtime* const runtime_;
    std::unique_ptr<NativeDeviceHandoff> handoff_;
};

// The recovery record key of an operation on an endpoint.
std::string recoveryRecordKey(std::string_view endpoint, std::string_view operationId);

}  // namespace nimbra::native
