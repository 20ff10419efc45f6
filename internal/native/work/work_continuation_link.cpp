// Reading continuation links: the URL, the payload in the fragment, the
// request schema and the rules on endpoint, return path and source path.
#include "native/work/work_continuation_link.h"

#include "identityformat/base64url.h"
#include "identityformat/control_values.h"
#include "jstext/jstext.h"
#include "native/contract/contract_schema.h"
#include "native/work/work_contract.h"
#include "weburl/weburl.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kFragmentPrefix = "#nimbra-work=";
constexpr std::size_t kMaxPayload = 14000;
// A host under the reserved .invalid domain: return paths are resolved
// against it and it never reaches the network or any output.
constexpr std::string_view kPlaceholderHost = "return-path.nimbra.invalid";

Result<Value> invalid() { return fail("work_continuation_link_invalid", 409); }

bool payloadCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Whether a text holding a lone surrogate sits anywhere in the value.
bool holdsUnits(const Value& value) {
    if (value.isUnits()) return true;
    if (value.isArray()) {
        for (const Value& element : value.array())
            if (holdsUnits(element)) return true;
    }
    if (value.isObject()) {
        for (const auto& [name, member] : value.object())
            if (holdsUnits(member)) return true;
    }
    return false;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A query component decoded: "+" is a space and every "%" starts an escape of
// two hexadecimal digits; nothing when an escape does not decode.
std::optional<std::string> queryComponent(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexDigit(text[i + 1]);
            const int low = hexDigit(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool formattingCharacter(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string continuationPath(const Value& reference) {
    const std::string* kind = reference.findString("kind");
    if (kind == nullptr) return "";
    std::string_view route;
    if (*kind == "task") route = "tasks";
    else if (*kind == "room") route = "rooms";
    else if (*kind == "project") route = "projects";
    else if (*kind == "person") route = "people";
    else if (*kind == "post") route = "community/posts";
    else if (*kind == "capsule") route = "capsules";
    else return "";
    const std::string* id = reference.findString("id");
    std::string path = "/app/" + std::string(route) + "/" + (id ? *id : std::string());
    if (const std::string* version = reference.findString("versionId"); version && !version->empty())
        path += "/versions/" + *version;
    return path;
}

bool continuationOrigin(std::string_view value) {
    auto url = weburl::Parse(value);
    if (!url || url->scheme != "https" || !url->username.empty() || !url->password.empty()) return false;
    return value == "https://" + url->hostWithPort();
}

bool continuationReturnPath(std::string_view value) {
    if (value.size() < 5 || !value.starts_with("/app")) return false;
    if (value.find('\\') != std::string_view::npos) return false;
    for (std::size_t i = 0; i < value.size();)
        if (formattingCharacter(protocol::decodeUtf8(value, i))) return false;
    const std::string placeholder = "https://" + std::string(kPlaceholderHost);
    auto url = weburl::Parse(placeholder + std::string(value));
    if (!url || url->hostWithPort() != kPlaceholderHost) return false;
    const std::string pathname = url->pathname();
    if (pathname != "/app" && !pathname.starts_with("/app/")) return false;
    if (pathname + url->search() + url->hash() != value) return false;
    std::string_view query = url->query ? std::string_view(*url->query) : std::string_view();
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        std::string_view part = query.substr(0, end);
        auto name = queryComponent(part.substr(0, part.find('=')));
        if (name && (*name == "agentConnect" || *name == "agentBridgeOrigin")) return false;
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return true;
}

Result<Value> readContinuationLink(std::string_view link) {
    auto url = weburl::Parse(link);
    if (!url || url->scheme != "https" || !url->username.empty() || !url->password.empty() || !url->search().empty())
        return invalid();
    const std::string hash = url->hash();
    if (!hash.starts_with(kFragmentPrefix)) return invalid();
    const std::string_view payload = std::string_view(hash).substr(kFragmentPrefix.size());
    if (payload.empty() || payload.size() > kMaxPayload) return invalid();
    for (char c : payload)
        if (!payloadCharacter(c)) return invalid();
    auto bytes = identityformat::DecodeBase64URLAnyTrailingBits(payload);
    if (!bytes || !protocol::ValidUtf8(*bytes)) return invalid();
    auto request = jstext::DecodeJSON(*bytes);
    if (!request || !request->isObject()) return invalid();
    Value& object = *request;
    if (Value* purpose = object.find("purpose")) *purpose = workTrimmed(*purpose);

    const remoteContractEntry* schema = workContract().schema("continuationRequest");
    remoteDefaults(schema->schema, object);
    if (!remoteValidate(schema->compiled, object, "work_continuation_link_invalid")) return invalid();
    for (const auto& [name, member] : object.object())
        if (name != "purpose" && holdsUnits(member)) return invalid();

    const std::string* endpoint = object.findString("endpoint");
    const std::string* returnTo = object.findString("returnTo");
    const Value* source = object.find("object");
    if (endpoint == nullptr || !continuationOrigin(*endpoint)) return invalid();
    if (returnTo == nullptr || !continuationReturnPath(*returnTo)) return invalid();
    const std::string pathname = url->pathname();
    if (source == nullptr || continuationPath(*source) != pathname) return invalid();

    const std::string website = "https://" + url->hostWithPort();
    const std::string returnUrl = website + *returnTo;
    object.object().insert_or_assign("website", Value(website));
    object.object().insert_or_assign("sourceUrl", Value(website + pathname));
    object.object().insert_or_assign("returnUrl", Value(returnUrl));
    return std::move(object);
}

}  // namespace nimbra::native
