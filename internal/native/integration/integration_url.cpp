// HTTPS address checks on libcurl's URL API.
#include "native/integration/integration_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace nimbra::native {

namespace {

struct urlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct textFree {
    void operator()(char* text) const { curl_free(text); }
};

// The part's text; nothing when the URL lacks it.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, textFree> owned(raw);
    return std::string(raw);
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::optional<integrationURL> integrationParseURL(std::string_view text) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::unique_ptr<CURLU, urlFree> url(curl_url());
    if (!url) return std::nullopt;
    const std::string input(text);
    if (curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    integrationURL out;
    out.scheme = lower(part(url.get(), CURLUPART_SCHEME).value_or(""));
    out.host = lower(part(url.get(), CURLUPART_HOST).value_or(""));
    const std::string user = part(url.get(), CURLUPART_USER).value_or("");
    const std::string password = part(url.get(), CURLUPART_PASSWORD).value_or("");
    out.credentials = !user.empty() || !password.empty();
    out.query = !part(url.get(), CURLUPART_QUERY).value_or("").empty();
    out.fragment = !part(url.get(), CURLUPART_FRAGMENT).value_or("").empty();
    if (!out.credentials) {
        curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
        curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
    }
    if (!out.host.empty()) curl_url_set(url.get(), CURLUPART_HOST, out.host.c_str(), 0);
    out.serialized = part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or("");
    // An empty query or fragment is part of the address ("https://host/?"),
    // though the parser reports it as absent; the first "#" starts the
    // fragment and a "?" before it the query.
    const std::size_t hash = text.find('#');
    if (!out.query && text.substr(0, hash).find('?') != std::string_view::npos) {
        const std::size_t at = std::min(out.serialized.find('#'), out.serialized.size());
        out.serialized = out.serialized.substr(0, at) + "?" + out.serialized.substr(at);
    }
    if (!out.fragment && hash != std::string_view::npos && out.serialized.find('#') == std::string::npos)
        out.serialized += "#";
    return out;
}

bool integrationHTTPS(std::string_view text, bool plainOnly) {
    auto url = integrationParseURL(text);
    if (!url || url->scheme != "https" || url->host.empty() || url->credentials) return false;
    return !plainOnly || (!url->query && !url->fragment);
}

}  // namespace nimbra::native
