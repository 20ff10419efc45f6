// The account documents' value rules and the login address parser.
#include "native/identity/identity_linking.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <initializer_list>
#include <memory>
#include <string_view>

#include "identityformat/control_values.h"
#include "native/connection/connection.h"
#include "protocol/members.h"

namespace nimbra::native {

using protocol::Value;

namespace {

bool asciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool lowerOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool textIs(const Value* value, std::string_view expected) {
    return value != nullptr && value->isString() && value->string() == expected;
}

bool isFalse(const Value* value) {
    return value != nullptr && value->isBool() && !value->asBool();
}

// A fixed integer member: a JSON integer written in decimal with this value.
bool integerIs(const Value* value, int64_t expected) {
    return value != nullptr && value->isNumber() && value->number().text == std::to_string(expected);
}

int64_t safeValue(const Value& value) {
    return static_cast<int64_t>(identityformat::integer(value));
}

// An RFC 3339 UTC time ending in "Z", seconds required, a fraction allowed.
bool utcTime(const Value* value) {
    if (value == nullptr || !value->isString()) return false;
    const std::string& t = value->string();
    auto digitsAt = [&](std::size_t at, std::size_t n) {
        if (at + n > t.size()) return false;
        for (std::size_t i = at; i < at + n; ++i)
            if (t[i] < '0' || t[i] > '9') return false;
        return true;
    };
    if (t.size() < 20 || !digitsAt(0, 4) || t[4] != '-' || !digitsAt(5, 2) || t[7] != '-' || !digitsAt(8, 2) ||
        (t[10] != 'T' && t[10] != 't') || !digitsAt(11, 2) || t[13] != ':' || !digitsAt(14, 2) || t[16] != ':' ||
        !digitsAt(17, 2))
        return false;
    std::size_t at = 19;
    if (t[at] == '.') {
        ++at;
        const std::size_t start = at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
        if (at == start) return false;
    }
    if (at + 1 != t.size() || t[at] != 'Z') return false;
    const int year = std::stoi(t.substr(0, 4)), month = std::stoi(t.substr(5, 2)), day = std::stoi(t.substr(8, 2));
    const int hour = std::stoi(t.substr(11, 2)), minute = std::stoi(t.substr(14, 2)),
              second = std::stoi(t.substr(17, 2));
    if (month < 1 || month > 12) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int lastDay = month == 2 && leap ? 29 : kDays[month - 1];
    return day >= 1 && day <= lastDay && hour <= 23 && minute <= 59 && second <= 60;
}

bool hexDigitChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every "%" starts an escape of exactly two hexadecimal digits.
bool wellFormedEscapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '%' && (i + 2 >= text.size() || !hexDigitChar(text[i + 1]) || !hexDigitChar(text[i + 2])))
            return false;
    return true;
}

bool portDigits(std::string_view port) {
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return true;
}

// The host and port of an authority (user information already removed): a
// bracketed IPv6 literal (a zone allowed) or a name, then an optional
// decimal port.
bool wellFormedHost(std::string_view hostPort) {
    if (hostPort.starts_with('[')) {
        const std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return false;
        std::string literal(hostPort.substr(1, close - 1));
        if (const std::size_t zone = literal.find("%25"); zone != std::string::npos) {
            if (zone + 3 == literal.size()) return false;
            literal.resize(zone);
        }
        in6_addr address{};
        if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return false;
        const std::string_view rest = hostPort.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && portDigits(rest.substr(1)));
    }
    const std::size_t colon = hostPort.rfind(':');
    const std::string_view host = hostPort.substr(0, colon);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
    return colon == std::string_view::npos || portDigits(hostPort.substr(colon + 1));
}

struct urlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct textFree {
    void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, textFree> owned(raw);
    return std::string(raw);
}

std::string lowerASCII(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding of one name or value; a "%" not
// followed by two hex digits stays as it is.
std::string formDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

bool nativeAccountURL(const Value& value) {
    if (!value.isString()) return false;
    const std::string& text = value.string();
    if (text.empty() || !asciiLetter(text[0])) return false;
    std::size_t colon = 1;
    while (colon < text.size() && (asciiLetter(text[colon]) || (text[colon] >= '0' && text[colon] <= '9') ||
                                   text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
        ++colon;
    if (colon >= text.size() || text[colon] != ':') return false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t cp = protocol::decodeUtf8(text, i);
        if (cp <= 0x20 || cp == 0x7F || (cp == 0xFFFD && i - at == 1)) return false;
    }
    if (!wellFormedEscapes(text)) return false;
    const std::string_view rest = std::string_view(text).substr(colon + 1);
    if (!rest.starts_with("//")) return true;
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return wellFormedHost(authority);
}

bool nativeAccountText(const Value& value, std::size_t maxUnits) {
    if (!value.isString()) return false;
    const std::string& text = value.string();
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = protocol::decodeUtf8(text, i);
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units >= 1 && units <= maxUnits;
}

bool nativeAccountProviderID(const Value& value) {
    if (!value.isString()) return false;
    const std::string& id = value.string();
    if (id.empty() || id.size() > 64 || !lowerOrDigit(id[0])) return false;
    for (char c : id)
        if (!lowerOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

bool nativeAccountProvider(const Value& value, std::string_view endpoint, bool extended) {
    if (extended) {
        if (!protocol::HasExactMembers(
                value, {"id", "name", "issuer", "clientId", "redirectUri", "protocol", "grant", "pkce",
                        "loginLifetimeSeconds", "loginId", "authorizationUrl", "expiresAt", "subjectId", "bindingId",
                        "endpoint", "nimbraAuthorization"}))
            return false;
    } else if (!protocol::HasExactMembers(value, {"id", "name", "issuer", "clientId", "redirectUri", "protocol",
                                                  "grant", "pkce", "loginLifetimeSeconds"})) {
        return false;
    }
    const Value* id = value.find("id");
    if (!nativeAccountProviderID(*id) || !nativeAccountText(*value.find("name"), 100) ||
        !nativeAccountURL(*value.find("issuer")) || !nativeAccountText(*value.find("clientId"), 200))
        return false;
    return textIs(value.find("redirectUri"), std::string(endpoint) + "/v1/identity/callback/" + id->string()) &&
           textIs(value.find("protocol"), "openid-connect") && textIs(value.find("grant"), "authorization_code") &&
           textIs(value.find("pkce"), "S256") && integerIs(value.find("loginLifetimeSeconds"), 300);
}

bool nativeAccountIntent(const Value& value, const nativeAccountGround& ground, int64_t now) {
    if (!protocol::HasExactMembers(value, {"version", "id", "action", "subjectId", "bindingId", "endpoint",
                                           "providerId", "issuer", "externalSubject", "clientId", "authentication",
                                           "verifiedAt", "issuedAt", "expiresAt", "nimbraAuthorization"}))
        return false;
    if (!integerIs(value.find("version"), 1) || !identityformat::controlUUID(*value.find("id")) ||
        !textIs(value.find("action"), "identity.link") || !textIs(value.find("subjectId"), ground.owner) ||
        !textIs(value.find("bindingId"), ground.bindingId) || !textIs(value.find("endpoint"), ground.endpoint) ||
        !nativeAccountProviderID(*value.find("providerId")) || !nativeAccountURL(*value.find("issuer")) ||
        !nativeAccountText(*value.find("externalSubject"), 255) || !nativeAccountText(*value.find("clientId"), 200) ||
        !textIs(value.find("authentication"), "oidc-authorization-code-pkce-s256-id-token-signature") ||
        !isFalse(value.find("nimbraAuthorization")))
        return false;
    const Value& verified = *value.find("verifiedAt");
    const Value& issued = *value.find("issuedAt");
    const Value& expires = *value.find("expiresAt");
    if (!connectionSafeInteger(verified) || !connectionSafeInteger(issued) || !connectionSafeInteger(expires))
        return false;
    const int64_t v = safeValue(verified), i = safeValue(issued), e = safeValue(expires);
    return i >= v && i <= now + 30 && e > i && e > now && e - i <= 300;
}

Result<void> nativeAccountPage(const Value& value, const nativeAccountGround& ground) {
    auto mismatch = [] { return fail("native_account_link_page_mismatch", 409); };
    if (!protocol::HasExactMembers(value, {"subjectId", "endpoint", "items", "nextAfter"}) ||
        !textIs(value.find("subjectId"), ground.owner) || !textIs(value.find("endpoint"), ground.endpoint))
        return mismatch();
    const Value* next = value.find("nextAfter");
    if (!next->isNull() && !identityformat::controlUUID(*next)) return mismatch();
    const Value* items = value.find("items");
    if (!items->isArray() || items->array().size() > 100) return mismatch();
    for (const Value& item : items->array()) {
        if (!protocol::HasExactMembers(
                item, {"id", "subjectId", "bindingId", "endpoint", "providerId", "issuer", "externalSubject",
                       "clientId", "createdAt", "revokedAt", "state", "nimbraAuthorization"}))
            return mismatch();
        const Value* revoked = item.find("revokedAt");
        const Value* state = item.find("state");
        const bool known =
            state->isString() && (state->string() == "linked" || state->string() == "revoked" ||
                                  state->string() == "binding-inactive" || state->string() == "provider-unavailable");
        if (!identityformat::controlUUID(*item.find("id")) || !textIs(item.find("subjectId"), ground.owner) ||
            !identityformat::controlUUID(*item.find("bindingId")) || !textIs(item.find("endpoint"), ground.endpoint) ||
            !nativeAccountProviderID(*item.find("providerId")) || !nativeAccountURL(*item.find("issuer")) ||
            !nativeAccountText(*item.find("externalSubject"), 255) || !nativeAccountText(*item.find("clientId"), 200) ||
            !utcTime(item.find("createdAt")) || !(revoked->isNull() || utcTime(revoked)) || !known ||
            !isFalse(item.find("nimbraAuthorization")))
            return mismatch();
    }
    return {};
}

bool nativeAccountOutcome(const Value& receipt, std::string_view id, std::string_view action) {
    return receipt.isObject() && textIs(receipt.find("id"), id) &&
           textIs(receipt.find("state"), action == "unlink" ? "revoked" : "linked") &&
           isFalse(receipt.find("nimbraAuthorization"));
}

std::optional<nativeAccountAddress> nativeAccountParseAddress(std::string_view text) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) return std::nullopt;
    std::unique_ptr<CURLU, urlFree> url(curl_url());
    if (!url) return std::nullopt;
    const std::string input(text);
    if (curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    nativeAccountAddress out;
    out.scheme = lowerASCII(urlPart(url.get(), CURLUPART_SCHEME).value_or(""));
    out.host = lowerASCII(urlPart(url.get(), CURLUPART_HOST).value_or(""));
    if (auto port = urlPart(url.get(), CURLUPART_PORT); port && !out.host.empty()) out.host += ":" + *port;
    out.userInfo = urlPart(url.get(), CURLUPART_USER).has_value() || urlPart(url.get(), CURLUPART_PASSWORD).has_value();
    out.fragment = text.find('#') != std::string_view::npos;
    out.serialized = urlPart(url.get(), CURLUPART_URL).value_or("");
    if (out.scheme.empty() || out.serialized.empty()) return std::nullopt;
    const std::string query = urlPart(url.get(), CURLUPART_QUERY).value_or("");
    std::string_view rest = query;
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        std::string name = formDecode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
        out.query.try_emplace(std::move(name), std::move(value));
    }
    return out;
}

bool nativeAccountAuthorization(const Value& login, bool scope) {
    const std::string* text = login.isObject() ? login.findString("authorizationUrl") : nullptr;
    const std::string* redirect = login.isObject() ? login.findString("redirectUri") : nullptr;
    const std::string* client = login.isObject() ? login.findString("clientId") : nullptr;
    if (text == nullptr || redirect == nullptr || client == nullptr) return false;
    auto address = nativeAccountParseAddress(*text);
    if (!address || address->scheme != "https" || address->host.empty() || address->userInfo || address->fragment)
        return false;
    auto first = [&](const char* name) -> const std::string* {
        auto found = address->query.find(name);
        return found == address->query.end() ? nullptr : &found->second;
    };
    auto is = [&](const char* name, std::string_view expected) {
        const std::string* value = first(name);
        return value != nullptr && *value == expected;
    };
    const std::string* state = first("state");
    const std::string* nonce = first("nonce");
    if (!is("redirect_uri", *redirect) || !is("client_id", *client) || !is("response_type", "code") ||
        !is("code_challenge_method", "S256") || state == nullptr || state->empty() || nonce == nullptr ||
        nonce->empty())
        return false;
    return !scope || is("scope", "openid") || is("scope", "openid email");
}

}  // namespace nimbra::native
