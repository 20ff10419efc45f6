// Small JSON checks shared by the service connection and the tool families,
// the selection record, and the failures of a remote call.
#include "native/connection/connection.h"

#include "identityformat/sign.h"
#include "native/store/native_record.h"
#include "native/store/sqlite.h"

namespace nimbra::native {

using protocol::Value;

namespace {

// Whether a member of an answer holds a text of the protocol rather than a
// person's or agent's words, by its name.
bool protocolTextName(std::string_view name) {
    static constexpr std::string_view exact[] = {"id",     "state", "status",     "code",     "error",  "type",
                                                 "kind",   "cursor", "token",     "credential", "endpoint", "version"};
    static constexpr std::string_view suffixes[] = {"Id",   "Ids",    "ID",    "IDs",     "State", "Status", "Code",
                                                    "Hash", "Type",   "Kind",  "Cursor",  "Token", "Version", "At"};
    for (std::string_view e : exact)
        if (name == e) return true;
    for (std::string_view suffix : suffixes)
        if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
    return false;
}

// Whether no text of the protocol in the value holds an unpaired surrogate.
// The reader's depth limit bounds the walk.
bool plainProtocolTexts(const Value& value, bool protocolText) {
    switch (value.kind()) {
        case Value::Kind::Units: return !protocolText;
        case Value::Kind::Array:
            for (const Value& element : value.array())
                if (!plainProtocolTexts(element, protocolText)) return false;
            return true;
        case Value::Kind::Object:
            for (const auto& [name, member] : value.object())
                if (!plainProtocolTexts(member, protocolTextName(name))) return false;
            return true;
        default: return true;
    }
}

}  // namespace

Result<Value> connectionAnswer(std::string_view body) {
    auto answer = protocol::Parse(body, protocol::ParseOptions{.keepUnpairedSurrogates = true, .strict = true});
    if (!answer || !answer->isObject() || !plainProtocolTexts(*answer, false))
        return std::unexpected(ConnectionRequestError("native_api_response_invalid"));
    return std::move(*answer);
}

bool connectionEqual(const Value& a, const Value& b) { return protocol::JSONEqual(a, b); }

fault::Error connectionFailure(std::string code) { return fault::Error(std::move(code), 409); }

namespace {

fault::Error selectionInvalid() { return fault::Error("native_selection_invalid", 409); }

}  // namespace

Result<selectionRecord> selectionRecordWithin(const Store& store, const std::string& directory) {
    SelectionReading selection;
    TRY(ownerWithin(store, directory, "", selection));
    const std::string& endpoint = store.endpoint();
    if (!selection.read)
        selection.value =
            TRY(native::detail::readJSONValueKept(connectionRecordPath(directory, "native-selection:" + endpoint)));
    Value record;
    if (selection.value) {
        record = std::move(*selection.value);
        const Value* version = record.find("version");
        const Value* revision = record.find("revision");
        if (!record.isObject() || version == nullptr || !version->isNumber() || integer(*version) != 1 ||
            revision == nullptr || !connectionSafeInteger(*revision) || integer(*revision) < 1 ||
            record.find("active") == nullptr || record.find("permission") == nullptr)
            return std::unexpected(selectionInvalid());
    } else {
        Value active;
        Value permission;
        TRY(readJSON(connectionRecordPath(directory, "native-active:" + endpoint), active));
        TRY(readJSON(connectionRecordPath(directory, "native-connection:" + endpoint), permission));
        record = Value(protocol::Object{
            {"version", 1}, {"revision", 0}, {"active", std::move(active)}, {"permission", std::move(permission)}});
    }
    auto encoded = TRY(protocol::Encode(record));
    return selectionRecord{std::move(record), identityformat::Digest(encoded)};
}

Result<connectionSelection> selectionWithin(const Store& store, const std::string& directory) {
    auto record = TRY(selectionRecordWithin(store, directory));
    connectionSelection selection;
    if (!protocol::FromValue(record.Record, selection, protocol::DecodeContext{.strict = false}))
        return std::unexpected(selectionInvalid());
    selection.Fingerprint = std::move(record.Fingerprint);
    return selection;
}

bool nativeOutcomeUnknown(const fault::Error& error) {
    const fault::Error* business = error.find(kBusinessRequestKind);
    if (business == nullptr) return false;
    const fault::Error* transport = business->find(kConnectionRequestKind);
    return transport != nullptr && transport->detail() == std::string_view(kOutcomeUnknown);
}

fault::Error ConnectionRequestError(std::string code) {
    return fault::Error(std::move(code), 503)
        .tagged(std::string(kConnectionRequestKind), std::string(kOutcomeUnknown));
}

fault::Error ConnectionRequestError(std::string code, fault::Error reason) {
    return fault::Error::wrapCoded(std::move(code), 503, std::move(reason))
        .tagged(std::string(kConnectionRequestKind), std::string(kOutcomeUnknown));
}

fault::Error ConnectionHTTPError(std::string code, int status) {
    return ConnectionHTTPError(ConnectionHTTPFailure{.Code = std::move(code), .Status = status});
}

fault::Error ConnectionHTTPError(const ConnectionHTTPFailure& failure) {
    auto detail = protocol::Encode(failure);
    return fault::Error(failure.Code, failure.Status)
        .tagged(std::string(kConnectionHTTPKind), detail ? std::move(*detail) : std::string());
}

std::optional<ConnectionHTTPFailure> connectionHTTPFailure(const fault::Error& error) {
    const fault::Error* node = error.find(kConnectionHTTPKind);
    if (node == nullptr) return std::nullopt;
    ConnectionHTTPFailure failure;
    auto value = protocol::Parse(node->detail());
    if (!value || !protocol::FromValue(*value, failure, protocol::DecodeContext{.strict = false})) {
        failure.Code = node->message();
        failure.Status = node->ownStatus();
    }
    return failure;
}

fault::Error businessRequestError(fault::Error cause) {
    return fault::Error::wrap("business request", std::move(cause)).tagged(std::string(kBusinessRequestKind));
}

fault::Error droppedAnswer(fault::Error refusal, const Result<Value>& answer) {
    std::string code(refusal.code());
    const int status = refusal.status();
    if (answer) {
        // The service took the request and answered; only the answer is lost.
        return fault::Error::wrapCoded(std::move(code), status,
                                       businessRequestError(ConnectionRequestError(std::string(refusal.code()))));
    }
    if (nativeOutcomeUnknown(answer.error())) return fault::Error::wrapCoded(std::move(code), status, answer.error());
    return refusal;
}

fault::Error lateRefusal(const Context& ctx, const fault::Error& refusal, const Result<Value>& answer) {
    if (ctx.cancelled() && refusal.code() == "internal_error") {
        if (!answer) return answer.error();
        return businessRequestError(ConnectionRequestError("request_cancelled"));
    }
    return droppedAnswer(refusal, answer);
}

}  // namespace nimbra::native
