// Sending one request to the service and reading its answer, and the gate
// every remote call passes before it is sent.
#include "native/connection/connection_transport.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

#include <re2/re2.h>

#include "identityformat/control_values.h"
#include "native/connection/connection_control.h"
#include "native/connection/connection_privacy.h"
#include "native/connection/connection_state.h"
#include "native/privacy/upload_privacy.h"
#include "native/privacy/upload_privacy_reader.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::chrono::seconds kMaxRequest{30};

using identityformat::civilFromDays;
using identityformat::daysFromCivil;

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Milliseconds since the epoch of an RFC 3339 time (fraction and any offset
// allowed; the fraction cut to milliseconds).
std::optional<int64_t> rfc3339Millis(std::string_view text) {
    static const re2::RE2 pattern(
        R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$)");
    int y, mo, d, h, mi, s;
    std::string fraction, zulu, sign;
    int oh = 0, om = 0;
    re2::StringPiece ohText, omText;
    if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern, &y, &mo, &d, &h, &mi, &s, &fraction,
                             &zulu, &sign, &ohText, &omText))
        return std::nullopt;
    if (!zulu.empty()) {
        oh = om = 0;
    } else {
        oh = std::stoi(std::string(ohText));
        om = std::stoi(std::string(omText));
        if (oh > 23 || om > 59) return std::nullopt;
    }
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] + (mo == 2 && leap(y) ? 1 : 0) || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    int64_t ms = 0;
    for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    const int64_t offset = (oh * 60 + om) * 60 * (sign == "-" ? -1 : 1);
    const int64_t seconds = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
    return seconds * 1000 + ms;
}

// YYYY-MM-DDTHH:MM:SS[.mmm]Z in UTC; none outside the years 0000 to 9999.
std::optional<std::string> formatUTC(int64_t millis, bool withMillis) {
    int64_t seconds = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
    const int64_t ms = millis - seconds * 1000;
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const int64_t rest = seconds - days * 86400;
    int64_t y, m, d;
    civilFromDays(days, y, m, d);
    if (y < 0 || y > 9999) return std::nullopt;
    char out[96];
    if (withMillis)
        std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", (long long)y, (long long)m,
                      (long long)d, (long long)(rest / 3600), (long long)(rest / 60 % 60), (long long)(rest % 60),
                      (long long)ms);
    else
        std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", (long long)y, (long long)m,
                      (long long)d, (long long)(rest / 3600), (long long)(rest / 60 % 60), (long long)(rest % 60));
    return std::string(out);
}

const re2::RE2& errorCodePattern() {
    static const re2::RE2 p("^[a-z0-9_:-]{1,100}$");
    return p;
}

// The endpoint text and path as one URL: https, a host, no user information
// and no fragment, and the same origin as the endpoint.
bool sameOrigin(const std::string& endpoint, const std::string& target) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK) return false;
    auto part = [&](CURLUPart which, std::string& out) {
        char* text = nullptr;
        const CURLUcode rc = curl_url_get(url.get(), which, &text, 0);
        if (text != nullptr) {
            out = text;
            curl_free(text);
        }
        return rc;
    };
    std::string scheme, host, port, ignored;
    if (part(CURLUPART_SCHEME, scheme) != CURLUE_OK || scheme != "https") return false;
    if (part(CURLUPART_HOST, host) != CURLUE_OK || host.empty()) return false;
    if (part(CURLUPART_USER, ignored) != CURLUE_NO_USER) return false;
    if (part(CURLUPART_PASSWORD, ignored) != CURLUE_NO_PASSWORD) return false;
    if (part(CURLUPART_FRAGMENT, ignored) != CURLUE_NO_FRAGMENT) return false;
    const bool hasPort = part(CURLUPART_PORT, port) == CURLUE_OK;
    return scheme + "://" + host + (hasPort ? ":" + port : "") == endpoint;
}

fault::Error requestError(HTTPFailure failure, std::string reason) {
    switch (failure) {
        case HTTPFailure::timeout: return ConnectionRequestError("request_timeout");
        case HTTPFailure::cancelled: return ConnectionRequestError("request_cancelled");
        case HTTPFailure::tooLarge: return ConnectionRequestError("native_api_response_too_large");
        case HTTPFailure::unreadable: return ConnectionRequestError("native_api_response_invalid");
        case HTTPFailure::transport: break;
    }
    if (!reason.empty())
        return ConnectionRequestError("native_request_transport_failed", fault::Error::because(std::move(reason)));
    return ConnectionRequestError("native_request_transport_failed");
}

}  // namespace

bool connectionAllowedQuery(std::string_view path, std::string_view method) {
    if (path.find('?') == std::string_view::npos) return true;
    if (method != "GET") return false;
    static const re2::RE2 read(
        R"(^/v2/recruitment/[0-9a-f-]{36}/receipt\?operationId=[0-9a-f-]{36}&payloadHash=[a-f0-9]{64}$)");
    static const re2::RE2 quota(
        R"((?i)^/v2/community/quotas\?(?:postId|replyId|sectionId)=[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12}$)");
    const re2::StringPiece text(path.data(), path.size());
    return re2::RE2::FullMatch(text, read) || re2::RE2::FullMatch(text, quota) || connectionPublicAccountQuery(path);
}

Result<void> connectionPathRule(std::string_view path, std::string_view method) {
    static const re2::RE2 prefix(R"(^/(?:v[12]/|\.well-known/))");
    if (method.empty()) method = "POST";
    if (!re2::RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), prefix) ||
        path.find('#') != std::string_view::npos || !connectionAllowedQuery(path, method))
        return fail("native_api_path_invalid", 409);
    return {};
}

bool connectionDeadSessionCode(std::string_view code) {
    return code == "unauthorized" || code == "binding_revoked" || code == "invalid_session" ||
           code == "session_expired" || code == "access_denied";
}

std::optional<Value> connectionQuota(const Value* quota) {
    if (quota == nullptr || !quota->isObject()) return std::nullopt;
    const Value* category = quota->find("category");
    const Value* tier = quota->find("tier");
    const Value* resetAt = quota->find("resetAt");
    const Value* policy = quota->find("policyVersion");
    auto text = [](const Value* v) { return v != nullptr && v->isString(); };
    if (!text(category) || (category->string() != "task" && category->string() != "comment" &&
                            category->string() != "invitation"))
        return std::nullopt;
    if (!text(tier) || (tier->string() != "new" && tier->string() != "normal")) return std::nullopt;
    if (!text(policy) || protocol::TextLength(policy->string()) > 80) return std::nullopt;
    for (const char* name : {"used", "limit", "remaining"}) {
        const Value* n = quota->find(name);
        if (n == nullptr || !connectionSafeInteger(*n)) return std::nullopt;
    }
    if (!text(resetAt)) return std::nullopt;
    auto millis = rfc3339Millis(resetAt->string());
    if (!millis) return std::nullopt;
    auto reset = formatUTC(*millis, true);
    if (!reset) return std::nullopt;
    return Value(protocol::Object{{"category", *category},
                                  {"used", *quota->find("used")},
                                  {"limit", *quota->find("limit")},
                                  {"remaining", *quota->find("remaining")},
                                  {"resetAt", *reset},
                                  {"tier", *tier},
                                  {"policyVersion", *policy}});
}

ConnectionHTTPFailure connectionServiceError(long status, const Value& answer,
                                             const std::optional<std::string>& retryAfter,
                                             std::chrono::system_clock::time_point now) {
    ConnectionHTTPFailure failure;
    failure.Status = static_cast<int>(status);
    const std::string* code = answer.findString("error");
    failure.Code = code != nullptr && re2::RE2::FullMatch(*code, errorCodePattern()) ? *code : "request_failed";
    if (status != 429 && status != 503 && failure.Code != "community_restricted") return failure;
    if (retryAfter && !retryAfter->empty() && retryAfter->size() <= 9 &&
        retryAfter->find_first_not_of("0123456789") == std::string::npos) {
        const int64_t seconds = std::stoll(*retryAfter);
        if (seconds >= 1 && seconds <= kMaxRetryAfterSeconds) {
            const int64_t nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
            if (auto at = formatUTC((nowSeconds + seconds) * 1000, false)) {
                failure.RetryAfterSeconds = seconds;
                failure.RetryAt = *at;
            }
        }
    }
    failure.Quota = connectionQuota(answer.find("quota"));
    return failure;
}

Result<Value> ServiceConnection::send(const Context& ctx, std::string_view path, const std::optional<Value>& input,
                                      std::string method, const std::string& credential, const std::string& accountID,
                                      std::size_t limit, std::string* capture) {
    if (method.empty()) method = "POST";
    TRY(connectionPathRule(path, method));
    const std::string target = config_.endpoint + std::string(path);
    if (!sameOrigin(config_.endpoint, target)) return fail("native_origin_changed", 409);
    if (!accountID.empty() && !controlUUID(Value(accountID))) return fail("native_account_target_invalid", 409);

    HTTPRequest request;
    request.method = method;
    request.url = target;
    request.limit = limit;
    if (method != "GET" && input) request.body = TRY(protocol::Encode(*input));
    request.headers = {"Accept: application/json", "Cache-Control: no-store"};
    if (request.body) request.headers.push_back("Content-Type: application/json");
    if (!credential.empty()) {
        request.headers.push_back("Authorization: Bearer " + credential);
        if (!accountID.empty()) request.headers.push_back("X-Nimbra-Account-ID: " + accountID);
    }
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::min<std::chrono::steady_clock::duration>(kMaxRequest, http_.timeout());

    std::string reason;
    request.reason = &reason;
    auto answer = exchange(http_, ctx, deadline, request);
    if (!answer) return std::unexpected(requestError(answer.error(), std::move(reason)));
    auto object = TRY(connectionAnswer(answer->body));
    if (answer->status >= 200 && answer->status <= 299) {
        if (capture) *capture = answer->body;
        return object;
    }

    auto failure = connectionServiceError(answer->status, object, answer->retryAfter, now_());
    if (!credential.empty() && (answer->status == 401 || answer->status == 403) &&
        connectionDeadSessionCode(failure.Code)) {
        std::lock_guard lock(mu_);
        // Only the session whose credential was sent; a newer one stays.
        if (session_ && session_->credential == credential) dropSessionLocked();
    }
    return std::unexpected(ConnectionHTTPError(failure));
}

Result<Value> ServiceConnection::Call(const Context& ctx, std::string_view path, const std::optional<Value>& input,
                                      const ConnectionCallOptions& options) {
    if (options.ResponseJSON) options.ResponseJSON->clear();
    const std::string method = options.Method.empty() ? "POST" : options.Method;
    TRY(connectionPathRule(path, method));
    // The first lease's section also checks an unauthenticated call's
    // expected choice and reads the upload settings: all of it under one
    // shared hold of the selection it found. Their outcomes count in the
    // order of the steps, after the lease's own.
    const bool uploads = input && method != "GET";
    std::optional<bool> scopeHolds;
    std::optional<Result<UploadPrivacySettings>> settings;
    auto step = [&](const std::string& directory, const connectionSelection& selected) {
        scopeHolds.reset();
        settings.reset();
        if (options.ExpectedScope && options.Unauthenticated) {
            scopeHolds = verifyChoiceWithin(store_, directory, *options.ExpectedScope).has_value();
            if (!*scopeHolds) return;
        }
        if (uploads) {
            auto material = uploadPrivacyWithin(directory, selected.activeSubject());
            settings = material ? Result<UploadPrivacySettings>(std::move(material->settings))
                                : Result<UploadPrivacySettings>(std::unexpected(std::move(material).error()));
        }
    };
    auto first = TRY(lease(ctx, false, step));
    if (options.ExpectedScope) {
        const ChoiceScope& expected = *options.ExpectedScope;
        if (options.Unauthenticated) {
            if (!scopeHolds.value_or(false)) return fail("native_connection_selection_changed", 409);
        } else {
            const auto& active = first.selection.Active;
            if (!active || expected.Owner != active->SubjectID || expected.Endpoint != config_.endpoint ||
                expected.DeviceID != active->DeviceID || expected.Revision != first.selection.Revision)
                return fail("native_connection_selection_changed", 409);
        }
    }
    TRY(checkUpload(path, input, method, options.LocalUpload, [&]() -> Result<UploadPrivacySettings> {
        if (!settings) return fail("native_connection_selection_changed", 409);
        return std::move(*settings);
    }));
    if (!options.Unauthenticated) TRY(connectWithPermission(ctx, std::nullopt));
    auto second = TRY(lease(ctx, !options.Unauthenticated));
    if (second.selection.Fingerprint != first.selection.Fingerprint)
        return fail("native_connection_selection_changed", 409);

    std::string credential;
    std::string account;
    if (!options.Unauthenticated) {
        std::lock_guard lock(mu_);
        if (session_) credential = session_->credential;
        account = options.AccountID;
    }
    const std::size_t limit = path == kConnectionExportPath ? kConnectionExportLimit : kConnectionAnswerLimit;
    std::string captured;
    auto answer = send(ctx, path, input, method, credential, account, limit,
                       options.ResponseJSON ? &captured : nullptr);
    if (!answer) {
        // The send may just have dropped the session; the answer is still the
        // request's own failure unless the state moved.
        Result<Value> failed = std::unexpected(businessRequestError(std::move(answer).error()));
        connectionLease loose = second;
        loose.requireSession = false;
        if (auto checked = check(ctx, loose); !checked) return std::unexpected(lateRefusal(ctx, checked.error(), failed));
        return failed;
    }
    if (auto checked = check(ctx, second); !checked) return std::unexpected(lateRefusal(ctx, checked.error(), answer));
    if (options.ResponseJSON) *options.ResponseJSON = std::move(captured);
    return answer;
}

}  // namespace nimbra::native
