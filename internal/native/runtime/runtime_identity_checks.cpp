#include "native/runtime/runtime_identity_checks.h"

#include <re2/re2.h>

#include "identityformat/control_values.h"
#include "native/connection/connection.h"

namespace nimbra::native {

using protocol::Value;

namespace {

const Value& member(const Value& object, std::string_view name) {
    static const Value none;
    const Value* found = object.isObject() ? object.find(name) : nullptr;
    return found != nullptr ? *found : none;
}

}  // namespace

std::optional<Value> deviceManager(const Value& control, std::string_view deviceId) {
    const Value& devices = member(control, "devices");
    if (!devices.isArray()) return std::nullopt;
    const double epoch = identityformat::integer(member(control, "epoch"));
    for (const Value& device : devices.array()) {
        const Value& id = member(device, "device_id");
        const Value& status = member(device, "status");
        if (id.isString() && id.string() == deviceId && status.isString() && status.string() == "active" &&
            identityformat::integer(member(device, "epoch")) == epoch)
            return device;
    }
    return std::nullopt;
}

bool deviceCanManage(const std::optional<Value>& device) {
    if (!device) return false;
    const Value& scopes = member(*device, "scopes");
    if (!scopes.isArray()) return false;
    bool manage = false;
    bool wildcard = false;
    for (const Value& scope : scopes.array()) {
        if (!scope.isString()) return false;
        manage = manage || scope.string() == "manage-identity";
        wildcard = wildcard || scope.string() == "*";
    }
    return manage || wildcard;
}

Result<void> identityCheckControlReceipt(const Value& receipt, const Value& request) {
    auto invalid = [] { return fail("device_management_receipt_invalid", 409); };
    const Value* operation = receipt.isObject() ? receipt.find("operationId") : nullptr;
    const Value* subject = receipt.isObject() ? receipt.find("subjectId") : nullptr;
    const Value* expectedOperation = request.isObject() ? request.find("operationId") : nullptr;
    const Value* expectedSubject = request.isObject() ? request.find("subjectId") : nullptr;
    if (operation == nullptr || expectedOperation == nullptr || !protocol::JSONEqual(*operation, *expectedOperation) ||
        subject == nullptr || expectedSubject == nullptr || !protocol::JSONEqual(*subject, *expectedSubject))
        return invalid();
    const Value& state = member(receipt, "state");
    if (!state.isString()) return invalid();
    const std::string& text = state.string();
    if (text != "committed" && text != "requested" && text != "expired" && text != "canceled") return invalid();
    if (text == "committed") {
        static const re2::RE2 head("^[a-f0-9]{64}$");
        const Value& epoch = member(receipt, "epoch");
        const Value& chainHead = member(receipt, "chainHead");
        if (!connectionSafeInteger(epoch) || identityformat::integer(epoch) < 1 || !chainHead.isString() ||
            !re2::RE2::FullMatch(chainHead.string(), head))
            return invalid();
    }
    return {};
}

bool handoffUUID(const Value& value) {
    static const re2::RE2 pattern("(?i)^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return value.isString() && re2::RE2::FullMatch(value.string(), pattern);
}

}  // namespace nimbra::native
