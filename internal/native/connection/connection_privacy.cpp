// The upload privacy gate: what a request carries against what the person
// allowed to leave the machine, checked before anything is sent.
#include "native/connection/connection_privacy.h"

#include <algorithm>
#include <map>
#include <vector>

#include <re2/re2.h>

#include "localdata/redaction.h"
#include "native/connection/connection_state.h"
#include "native/privacy/upload_privacy.h"
#include "native/privacy/upload_privacy_reader.h"

namespace nimbra::native {

using protocol::Value;

namespace {

bool knownDataType(std::string_view type) {
    return std::find(std::begin(kUploadDataTypes), std::end(kUploadDataTypes), type) != std::end(kUploadDataTypes);
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Percent-decodes a query component ("+" is a space); none for a malformed escape.
std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            auto hex = [](char h) -> int {
                if (h >= '0' && h <= '9') return h - '0';
                if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                return -1;
            };
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Refuses what holds a credential.
Result<void> noCredentials(Result<bool> holds) {
    if (TRY(std::move(holds))) return fail("local_work_credentials_excluded", 409);
    return {};
}

}  // namespace

Result<void> connectionNoCredentials(const Value& value) {
    return noCredentials(localdata::ContainsCredential(value));
}

Result<void> connectionNoCredentialsJSON(std::string_view encoded) {
    return noCredentials(localdata::ContainsCredentialJSON(encoded));
}

bool connectionPublicAccountQuery(std::string_view path) {
    const auto mark = path.find('?');
    if (mark == std::string_view::npos || path.find('?', mark + 1) != std::string_view::npos) return false;
    static const re2::RE2 base(
        "^/v1/account/public/(?:([0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12})/(ids|credentials|posts)|"
        "by-id/(XQID1[0-5][0123456789ABCDEFGHJKMNPQRSTVWXYZ]{26}))$");
    std::string account, list, subject;
    const std::string_view before = path.substr(0, mark);
    if (!re2::RE2::FullMatch(re2::StringPiece(before.data(), before.size()), base, &account, &list, &subject))
        return false;
    const std::string_view query = path.substr(mark + 1);
    if (query.empty()) return false;
    std::map<std::string, int> seen;
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const std::string_view pair = query.substr(start, end - start);
        start = end + 1;
        if (pair.find(';') != std::string_view::npos) return false;
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto key = unescape(pair.substr(0, eq));
        auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!key || !value) return false;
        ++seen[*key];
        values[*key] = *value;
    }
    if (seen.empty()) return false;
    static const re2::RE2 posts(R"(^fp1\.[A-Za-z0-9_-]+$)");
    static const re2::RE2 ids("^XQID1[0-5][0123456789ABCDEFGHJKMNPQRSTVWXYZ]{26}$");
    static const re2::RE2 uuid("^[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}$");
    static const re2::RE2 limit("^(?:[1-9]|[1-4][0-9]|50)$");
    for (const auto& [key, count] : seen) {
        if (count != 1) return false;
        const std::string& value = values[key];
        if (key == "limit") {
            if (!re2::RE2::FullMatch(value, limit)) return false;
        } else if (key == "after") {
            if (protocol::TextLength(value) > 512) return false;
            const re2::RE2& form = list == "posts" ? posts : list == "ids" ? ids : uuid;
            if (!re2::RE2::FullMatch(value, form)) return false;
        } else {
            return false;
        }
    }
    return true;
}

Result<void> ServiceConnection::checkUpload(const Context& ctx, std::string_view path,
                                            const std::optional<Value>& input, std::string_view method,
                                            const connectionLease& lease, const ConnectionLocalUpload& upload) {
    return checkUpload(path, input, method, upload, [&]() -> Result<UploadPrivacySettings> {
        // The selection and the settings under one shared hold, so that the
        // settings belong to the identity that was checked.
        UploadPrivacySettings settings;
        TRY(store_.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
            auto selected = TRY(native::selectionWithin(store_, directory));
            if (selected.Fingerprint != lease.selection.Fingerprint)
                return fail("native_connection_selection_changed", 409);
            settings = TRY(uploadPrivacyWithin(directory, selected.activeSubject())).settings;
            return {};
        }));
        return settings;
    });
}

Result<void> ServiceConnection::checkUpload(std::string_view path, const std::optional<Value>& input,
                                            std::string_view method, const ConnectionLocalUpload& upload,
                                            const std::function<Result<UploadPrivacySettings>()>& settingsOf) {
    if (!input || method == "GET") return {};
    auto encoded = TRY(protocol::Encode(*input));
    auto parsed = protocol::Parse(encoded);
    if (!parsed || !parsed->isObject()) return fail("local_upload_payload_invalid", 409);
    const Value& body = *parsed;
    Value payloadHolder;
    const Value* payload = &body;
    if (const std::string* inner = body.findString("payloadJson")) {
        auto decoded = connectionObject(*inner);
        if (!decoded) return fail("local_upload_payload_invalid", 409);
        payloadHolder = std::move(*decoded);
        payload = &payloadHolder;
    }

    const UploadPrivacySettings settings = TRY(settingsOf());
    const std::vector<std::string> allowed = AllowedUploadDataTypes(settings);

    std::vector<std::string> required = upload.DataTypes;
    if (path == "/v2/context/grants") {
        const Value* materials = payload->find("materials");
        if (materials != nullptr && materials->isArray() && !materials->array().empty()) {
            required.emplace_back("work-content");
            TRY(connectionNoCredentials(*materials));
        }
    }
    if (path == "/v2/personal-summaries/put") {
        const Value* content = body.find("content");
        if (content != nullptr && !content->isNull()) {
            required.emplace_back("work-summary");
            TRY(connectionNoCredentials(*content));
            const Value* fragments = content->isObject() ? content->find("fragments") : nullptr;
            if (fragments != nullptr && fragments->isArray())
                for (const Value& fragment : fragments->array()) {
                    const std::string* kind = fragment.isObject() ? fragment.findString("kind") : nullptr;
                    if (kind != nullptr && *kind == "personal-note") required.emplace_back("work-content");
                }
        }
    }
    static const re2::RE2 caseEvents("^/v2/cases/(?:events|[^/]+/events)$");
    if (re2::RE2::FullMatch(re2::StringPiece(path.data(), path.size()), caseEvents))
        required.emplace_back("work-summary");

    if (const Value* context = body.find("localContext")) {
        if (!context->isArray()) return fail("local_upload_data_type_required", 409);
        for (const Value& entry : context->array()) {
            const std::string* type = entry.isObject() ? entry.findString("dataType") : nullptr;
            if (type == nullptr || !knownDataType(*type)) return fail("local_upload_data_type_required", 409);
            TRY(connectionNoCredentials(entry));
            if (!contains(allowed, *type)) return fail("local_upload_type_not_allowed", 409);
            if (*type == "full-conversation") {
                const std::string* session = entry.findString("sessionId");
                if (session == nullptr || !contains(settings.sessionIds, *session))
                    return fail("local_upload_type_not_allowed", 409);
            }
        }
    }
    for (const auto& type : required) {
        if (!contains(allowed, type)) return fail("local_upload_type_not_allowed", 409);
        if (type == "full-conversation" && !contains(settings.sessionIds, upload.SessionID))
            return fail("local_upload_type_not_allowed", 409);
    }
    if (!upload.DataTypes.empty()) TRY(connectionNoCredentials(*payload));
    return {};
}

}  // namespace nimbra::native
