// The device list, the device-management record and its status views, and
// the receipts that settle a revocation: reads the identity's control state
// and the identity-operation journal, asks the service only for a receipt.
#include "native/device/device_management.h"

#include "identityformat/control_values.h"
#include "native/device/device_management_values.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_identity_checks.h"

namespace nimbra::native {

using protocol::Value;

std::string deviceManagementKey(const nativeIdentityLease& lease) {
    return "identity-device-management:" + lease.scope.Endpoint + ":" + lease.scope.Owner;
}

bool deviceFinalState(std::string_view state) {
    return state == "committed" || state == "canceled" || state == "expired";
}

namespace devicemgmt {

std::string memberText(const Value& object, std::string_view name) {
    const std::string* text = object.findString(name);
    return text != nullptr ? *text : std::string();
}

bool memberTrue(const Value& object, std::string_view name) {
    const Value* found = object.find(name);
    return found != nullptr && found->isBool() && found->asBool();
}

deviceRecord splitRecord(const std::optional<protocol::Object>& stored) {
    deviceRecord out;
    if (!stored) return out;
    if (auto it = stored->find("active"); it != stored->end() && it->second.isObject()) out.active = it->second;
    if (auto it = stored->find("history"); it != stored->end() && it->second.isArray())
        out.history = it->second.array();
    return out;
}

protocol::Object joinRecord(const deviceRecord& record) {
    return protocol::Object{{"active", record.active ? *record.active : Value(nullptr)},
                            {"history", Value(record.history)}};
}

void closeInto(deviceRecord& record, Value entry) {
    const std::string id = memberText(entry, "operationId");
    protocol::Array history{std::move(entry)};
    for (Value& earlier : record.history)
        if (history.size() < kDeviceHistoryLimit && memberText(earlier, "operationId") != id)
            history.push_back(std::move(earlier));
    record.history = std::move(history);
    record.active.reset();
}

std::string journalKey(const nativeIdentityLease& lease, const Value& operation) {
    return "identity-operation:" + lease.scope.Endpoint + ":" + memberText(operation, "operationId");
}

Result<Value> controlState(const Context& ctx, const nativeIdentityLease& lease) {
    // The served device list decides authority only as far as it agrees with
    // the verified chain; the verified document is then kept as trust record.
    auto document = TRY(lease.handoffControl(ctx, lease.scope.Owner));
    TRY(lease.runtime->connection().rememberControl(ctx, lease.connection, document));
    TRY(lease.check(ctx));
    return document;
}

bool hasRecovery(const Value& control) {
    const Value* recovery = control.find("recovery");
    return recovery != nullptr && !recovery->isNull();
}

bool otherManagerRemains(const Value& control, std::string_view self) {
    const Value* devices = control.find("devices");
    if (devices == nullptr || !devices->isArray()) return false;
    for (const Value& entry : devices->array()) {
        const std::string id = memberText(entry, "device_id");
        if (id.empty() || id == self) continue;
        auto managed = deviceManager(control, id);
        if (managed && protocol::JSONEqual(*managed, entry) && deviceCanManage(managed)) return true;
    }
    return false;
}

}  // namespace devicemgmt

using namespace devicemgmt;

Value deviceOperationView(const Value& operation) {
    auto copied = [&](std::string_view name) {
        const Value* found = operation.find(name);
        return found != nullptr ? *found : Value(nullptr);
    };
    const Value* stopped = operation.find("stopped");
    const Value* localStopped = operation.find("localRetryStopped");
    const bool retryStopped = (stopped != nullptr && stopped->isBool() && stopped->asBool()) ||
                              (localStopped != nullptr && localStopped->isBool() && localStopped->asBool());
    return Value(protocol::Object{
        {"operationId", copied("operationId")},
        {"subjectId", copied("subjectId")},
        {"deviceId", copied("deviceId")},
        {"initiatorDeviceId", copied("initiatorDeviceId")},
        {"requestHash", copied("requestHash")},
        {"challengeHash", copied("challengeHash")},
        {"state", copied("state")},
        {"kind", "revoke-device"},
        {"localRetryStopped", retryStopped},
        {"serverCancellationConfirmed", memberText(operation, "state") == "canceled"},
        {"currentAccessGranted", false},
    });
}

Result<Value> NativeDeviceManagement::current(const Context& ctx, const nativeIdentityLease& lease) {
    const Value control = TRY(controlState(ctx, lease));
    const std::string self = lease.scope.DeviceID;
    const bool canManage = deviceCanManage(deviceManager(control, self));
    const bool recovery = hasRecovery(control);
    const double epoch = identityformat::integer(control.find("epoch") ? *control.find("epoch") : Value());
    protocol::Array devices;
    if (const Value* listed = control.find("devices"); listed != nullptr && listed->isArray()) {
        for (const Value& entry : listed->array()) {
            const std::string id = memberText(entry, "device_id");
            const Value* entryEpoch = entry.find("epoch");
            bool canRevoke = canManage && memberText(entry, "status") == "active" && entryEpoch != nullptr &&
                             identityformat::integer(*entryEpoch) == epoch;
            if (canRevoke && id == self && !recovery) canRevoke = otherManagerRemains(control, self);
            auto copied = [&](std::string_view name) {
                const Value* found = entry.find(name);
                return found != nullptr ? *found : Value(nullptr);
            };
            devices.push_back(Value(protocol::Object{
                {"deviceId", copied("device_id")},
                {"keyId", copied("key_id")},
                {"epoch", copied("epoch")},
                {"scopes", copied("scopes")},
                {"state", copied("status")},
                {"currentDevice", !id.empty() && id == self},
                {"canRevoke", canRevoke},
            }));
        }
    }
    auto copied = [&](std::string_view name) {
        const Value* found = control.find(name);
        return found != nullptr ? *found : Value(nullptr);
    };
    return Value(protocol::Object{
        {"subjectId", copied("subjectId")},
        {"endpoint", lease.scope.Endpoint},
        {"deviceId", self},
        {"epoch", copied("epoch")},
        {"chainHead", copied("chainHead")},
        {"canManage", canManage},
        {"devices", Value(std::move(devices))},
        {"recoveryReadiness", copied("recoveryReadiness")},
        {"recoveryConfigured", recovery},
        {"checkedAt", copied("checkedAt")},
        {"identityMeaning", std::string(kDeviceIdentityMeaning)},
    });
}

Result<Value> NativeDeviceManagement::Read(const Context& ctx, std::string_view action, std::string_view operationId) {
    if (action != "current" && action != "list" && action != "pending" && action != "reconcile")
        return fail("device_management_native_input_invalid", 409);
    if (action == "reconcile" && !identityformat::controlUUID(Value(operationId)))
        return fail("device_management_native_input_invalid", 409);
    auto handle = TRY(runtime_->identityLease(ctx, false));
    const Context& opCtx = handle.operation.context();
    const nativeIdentityLease& lease = handle.lease;
    if (action == "current" || action == "list") return current(opCtx, lease);

    const deviceRecord record = splitRecord(TRY(lease.read(opCtx, deviceManagementKey(lease))));
    if (action == "pending") {
        protocol::Array history;
        for (const Value& entry : record.history)
            history.push_back(entry.isObject() ? deviceOperationView(entry) : Value(nullptr));
        return Value(protocol::Object{{"active", record.active ? deviceOperationView(*record.active) : Value(nullptr)},
                                      {"history", Value(std::move(history))}});
    }

    if (record.active && memberText(*record.active, "operationId") == operationId) {
        auto result = TRY(receipt(opCtx, lease, *record.active));
        const Value* settled = result.find("receipt");
        if (settled != nullptr && deviceFinalState(memberText(*settled, "state"))) release(operationId);
        return result;
    }
    for (const Value& entry : record.history) {
        if (!entry.isObject() || memberText(entry, "operationId") != operationId) continue;
        release(operationId);
        Value copy = entry;
        copy.object().insert_or_assign("acceptedOperationOnly", memberText(entry, "state") == "committed");
        copy.object().insert_or_assign("recordedLocalReceipt", true);
        copy.object().insert_or_assign("currentAccessGranted", false);
        return copy;
    }
    return fail("device_management_operation_unavailable", 409);
}

void NativeDeviceManagement::release(std::string_view operationId) {
    std::lock_guard lock(mu_);
    std::erase_if(previews_, [&](const auto& entry) {
        return entry.second.state != "running" && memberText(entry.second.original, "operationId") == operationId;
    });
}

Result<Value> NativeDeviceManagement::receipt(const Context& ctx, const nativeIdentityLease& lease,
                                              const Value& operation) {
    auto journal = TRY(lease.read(ctx, journalKey(lease, operation)));
    const Value* commit = nullptr;
    if (journal)
        if (auto it = journal->find("commit"); it != journal->end() && !it->second.isNull()) commit = &it->second;
    if (commit == nullptr) {
        Value view = deviceOperationView(operation);
        view.object().insert_or_assign("receipt", Value(nullptr));
        view.object().insert_or_assign("registered", false);
        view.object().insert_or_assign("submission", "not-dispatched-by-this-client");
        return view;
    }
    auto answer = TRY(lease.call(ctx, "/v2/identity/control/status", *commit, true));
    return recordReceipt(ctx, lease, operation, answer);
}

Result<Value> NativeDeviceManagement::recordReceipt(const Context& ctx, const nativeIdentityLease& lease,
                                                    const Value& operation, const Value& receipt) {
    static const Value none;
    const Value* requestFound = operation.find("request");
    const Value& request = requestFound != nullptr ? *requestFound : none;
    TRY(identityCheckControlReceipt(receipt, request));
    const std::string state = memberText(receipt, "state");
    const std::string id = memberText(operation, "operationId");

    TRY(lease.update(ctx, journalKey(lease, operation),
                     [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
                         if (!current) return fail("device_management_pending_changed", 409);
                         auto stored = current->find("request");
                         if (stored == current->end() || !connectionEqual(stored->second, request))
                             return fail("device_management_pending_changed", 409);
                         current->insert_or_assign("receipt", receipt);
                         current->insert_or_assign("state", Value(state));
                         return std::move(*current);
                     }));
    TRY(lease.update(ctx, deviceManagementKey(lease),
                     [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
                         deviceRecord record = splitRecord(current);
                         if (!record.active || memberText(*record.active, "operationId") != id)
                             return fail("device_management_pending_changed", 409);
                         record.active->object().insert_or_assign("state", Value(state));
                         record.active->object().insert_or_assign("receipt", receipt);
                         if (deviceFinalState(state)) closeInto(record, deviceOperationView(*record.active));
                         return joinRecord(record);
                     }));

    // Previews of a closed operation can no longer be confirmed; they stop
    // counting as waiting for the person.
    if (deviceFinalState(state)) release(id);
    Value result = deviceOperationView(operation);
    result.object().insert_or_assign("state", Value(state));
    result.object().insert_or_assign("receipt", receipt);
    result.object().insert_or_assign("acceptedOperationOnly", state == "committed");
    return result;
}

int64_t NativeDeviceManagement::nowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(runtime_->connection().now().time_since_epoch())
        .count();
}

int64_t NativeDeviceManagement::pendingInteractions() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock) return 1;
    const int64_t now = nowMillis();
    auto count = static_cast<int64_t>(reserved_);
    for (const auto& [id, preview] : previews_)
        if (preview.state == "running" || (preview.state == "prepared" && preview.expiresAt > now)) ++count;
    return count;
}

}  // namespace nimbra::native
