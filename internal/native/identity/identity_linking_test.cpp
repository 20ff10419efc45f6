// The account documents' value rules: provider records, started logins'
// addresses, intents, association pages and receipts.
#include "native/identity/identity_linking.h"

#include <gtest/gtest.h>

#include <functional>

namespace nimbra::native {
namespace {

using protocol::Value;

constexpr std::string_view kEndpoint = "https://api.nimbra.example";
constexpr std::string_view kOwner = "XQID10ABCDEFGHJKMNPQRSTVWXYZ0123";
constexpr std::string_view kBinding = "6f1c3b0e-2d4a-4e8b-9c7d-1a2b3c4d5e6f";
constexpr std::string_view kLogin = "0b9f7c1e-3f4a-4c1d-9e2b-5a6d7c8e9f01";

Value parse(std::string_view json) {
    return *protocol::Parse(json);
}

Value provider() {
    return parse(R"({"id":"nimbra","name":"Nimbra","issuer":"https://www.nimbra.example","clientId":"c1",
        "redirectUri":"https://api.nimbra.example/v1/identity/callback/nimbra","protocol":"openid-connect",
        "grant":"authorization_code","pkce":"S256","loginLifetimeSeconds":300})");
}

TEST(AccountDocuments, ProviderRecordsAreExact) {
    struct Case {
        const char* name;
        std::function<void(protocol::Object&)> change;
        bool valid;
    };
    const Case cases[] = {
        {"as served", [](protocol::Object&) {}, true},
        {"a tenth member", [](protocol::Object& p) { p.insert_or_assign("extra", Value(1)); }, false},
        {"lifetime 299", [](protocol::Object& p) { p.insert_or_assign("loginLifetimeSeconds", Value(299)); }, false},
        {"lifetime as text", [](protocol::Object& p) { p.insert_or_assign("loginLifetimeSeconds", Value("300")); },
         false},
        {"redirect with a trailing slash",
         [](protocol::Object& p) {
             p.insert_or_assign("redirectUri", Value("https://api.nimbra.example/v1/identity/callback/nimbra/"));
         },
         false},
        {"name of 100 units", [](protocol::Object& p) { p.insert_or_assign("name", Value(std::string(100, 'n'))); },
         true},
        {"name of 101 units", [](protocol::Object& p) { p.insert_or_assign("name", Value(std::string(101, 'n'))); },
         false},
        {"name of 99 units and an astral character",
         [](protocol::Object& p) { p.insert_or_assign("name", Value(std::string(99, 'n') + "\xF0\x9F\x98\x80")); },
         false},
        {"name with a tab", [](protocol::Object& p) { p.insert_or_assign("name", Value("a\tb")); }, false},
        {"name with U+0085",
         [](protocol::Object& p) {
             p.insert_or_assign("name", Value("a\xC2\x85"
                                              "b"));
         },
         false},
        {"issuer without a scheme", [](protocol::Object& p) { p.insert_or_assign("issuer", Value("/issuer")); }, false},
        {"mail issuer", [](protocol::Object& p) { p.insert_or_assign("issuer", Value("mailto:a@b.example")); }, true},
    };
    for (const Case& c : cases) {
        Value p = provider();
        c.change(p.object());
        EXPECT_EQ(nativeAccountProvider(p, kEndpoint, false), c.valid) << c.name;
    }
    // The started login's seven members must all be there.
    Value login = provider();
    for (const char* name : {"loginId", "authorizationUrl", "expiresAt", "subjectId", "bindingId", "endpoint"})
        login.object().insert_or_assign(name, Value(""));
    EXPECT_FALSE(nativeAccountProvider(login, kEndpoint, true));
    login.object().insert_or_assign("nimbraAuthorization", Value(false));
    EXPECT_TRUE(nativeAccountProvider(login, kEndpoint, true));
    EXPECT_FALSE(nativeAccountProvider(login, kEndpoint, false));
}

TEST(AccountDocuments, ProviderIds) {
    for (const char* good : {"a", "1-a", "nimbra.id_x"}) EXPECT_TRUE(nativeAccountProviderID(Value(good))) << good;
    EXPECT_TRUE(nativeAccountProviderID(Value(std::string(64, 'a'))));
    for (const char* bad : {"", "-a", "Nimbra", "a b"}) EXPECT_FALSE(nativeAccountProviderID(Value(bad))) << bad;
    EXPECT_FALSE(nativeAccountProviderID(Value(std::string(65, 'a'))));
    EXPECT_FALSE(nativeAccountProviderID(Value(1)));
}

TEST(AccountDocuments, AuthorizationAddresses) {
    const std::string base =
        "https://www.nimbra.example/authorize?redirect_uri=https%3A%2F%2Fapi.nimbra.example%2Fv1"
        "%2Fidentity%2Fcallback%2Fnimbra&client_id=c1&response_type=code"
        "&code_challenge_method=S256&state=s&nonce=n";
    auto with = [](std::string url) {
        Value login = provider();
        login.object().insert_or_assign("authorizationUrl", Value(std::move(url)));
        return login;
    };
    EXPECT_FALSE(nativeAccountAuthorization(with(base), true));  // no scope
    EXPECT_TRUE(nativeAccountAuthorization(with(base), false));
    EXPECT_TRUE(nativeAccountAuthorization(with(base + "&scope=openid"), true));
    EXPECT_TRUE(nativeAccountAuthorization(with(base + "&scope=openid+email"), true));
    EXPECT_FALSE(nativeAccountAuthorization(with(base + "&scope=email+openid"), true));
    // The first value of a parameter counts.
    EXPECT_FALSE(nativeAccountAuthorization(with(base + "&scope=profile&scope=openid"), true));
    for (const std::string& bad :
         {base + "#f", "https://u@www.nimbra.example/a?" + base.substr(base.find('?') + 1),
          "http://www.nimbra.example/a?" + base.substr(base.find('?') + 1), std::string("not a url")})
        EXPECT_FALSE(nativeAccountAuthorization(with(bad), false)) << bad;

    auto address = nativeAccountParseAddress("HTTPS://WWW.Nimbra.example:8443/a?x=1%202&x=3&y");
    ASSERT_TRUE(address);
    EXPECT_EQ(address->scheme, "https");
    EXPECT_EQ(address->host, "www.nimbra.example:8443");
    EXPECT_EQ(address->query.at("x"), "1 2");
    EXPECT_EQ(address->query.at("y"), "");
}

TEST(AccountDocuments, IntentsAgainstTheGroundAndTheClock) {
    const nativeAccountGround ground{std::string(kOwner), std::string(kBinding), std::string(kEndpoint)};
    const int64_t now = 1'800'000'000;
    auto intent = [&](int64_t verified, int64_t issued, int64_t expires) {
        return parse(R"({"version":1,"id":")" + std::string(kLogin) + R"(","action":"identity.link","subjectId":")" +
                     std::string(kOwner) + R"(","bindingId":")" + std::string(kBinding) + R"(","endpoint":")" +
                     std::string(kEndpoint) +
                     R"(","providerId":"nimbra","issuer":"https://www.nimbra.example","externalSubject":"s",
                     "clientId":"c1","authentication":"oidc-authorization-code-pkce-s256-id-token-signature",
                     "verifiedAt":)" +
                     std::to_string(verified) + R"(,"issuedAt":)" + std::to_string(issued) + R"(,"expiresAt":)" +
                     std::to_string(expires) + R"(,"nimbraAuthorization":false})");
    };
    EXPECT_TRUE(nativeAccountIntent(intent(now - 5, now, now + 300), ground, now));
    EXPECT_TRUE(nativeAccountIntent(intent(now, now + 30, now + 330), ground, now));
    EXPECT_FALSE(nativeAccountIntent(intent(now, now + 31, now + 331), ground, now));
    EXPECT_FALSE(nativeAccountIntent(intent(now - 5, now, now + 301), ground, now));
    EXPECT_FALSE(nativeAccountIntent(intent(now - 300, now - 300, now), ground, now));
    EXPECT_FALSE(nativeAccountIntent(intent(now + 1, now, now + 300), ground, now));
    Value changed = intent(now - 5, now, now + 300);
    changed.object().insert_or_assign("version", Value(2));
    EXPECT_FALSE(nativeAccountIntent(changed, ground, now));
    changed = intent(now - 5, now, now + 300);
    changed.object().insert_or_assign("nimbraAuthorization", Value(true));
    EXPECT_FALSE(nativeAccountIntent(changed, ground, now));
    const nativeAccountGround other{std::string(kOwner), "another-binding", std::string(kEndpoint)};
    EXPECT_FALSE(nativeAccountIntent(intent(now - 5, now, now + 300), other, now));
}

TEST(AccountDocuments, AccountURLs) {
    const struct {
        const char* url;
        bool ok;
    } cases[] = {
        {"mailto:someone@example.com", true},
        {"https://www.nimbra.example/path?q=%41#f", true},
        {"https://user:pw@x:8443/", true},
        {"https://[::1]:443/", true},
        {"https://[fe80::1%25eth0]/", true},
        {"https://x:/", true},
        {"urn:a:b", true},
        {"relative/path", false},
        {"", false},
        {"https://x/%zz", false},
        {"https://x/%4", false},
        {"https://x/?a=%", false},
        {"https://[::1", false},
        {"https://[zz]", false},
        {"https://[::1]x/", false},
        {"https://x:port", false},
        {"https://x]:1/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(nativeAccountURL(Value(std::string(c.url))), c.ok) << c.url;
    EXPECT_FALSE(nativeAccountURL(Value(3)));
}

TEST(AccountDocuments, PagesAndReceipts) {
    const nativeAccountGround ground{std::string(kOwner), std::string(kBinding), std::string(kEndpoint)};
    auto item = [&](std::string created, std::string revoked) {
        return R"({"id":")" + std::string(kLogin) + R"(","subjectId":")" + std::string(kOwner) + R"(","bindingId":")" +
               std::string(kBinding) + R"(","endpoint":")" + std::string(kEndpoint) +
               R"(","providerId":"nimbra","issuer":"https://www.nimbra.example","externalSubject":"s","clientId":"c1",
               "createdAt":")" +
               created + R"(","revokedAt":)" + revoked + R"(,"state":"binding-inactive","nimbraAuthorization":false})";
    };
    auto page = [&](std::string items, std::string next) {
        return parse(R"({"subjectId":")" + std::string(kOwner) + R"(","endpoint":")" + std::string(kEndpoint) +
                     R"(","items":[)" + items + R"(],"nextAfter":)" + next + "}");
    };
    EXPECT_TRUE(nativeAccountPage(page("", "null"), ground));
    EXPECT_TRUE(nativeAccountPage(page(item("2026-01-02T03:04:05Z", R"("2026-01-02T03:04:05.123Z")"), "null"), ground));
    EXPECT_EQ(nativeAccountPage(page(item("2026-01-02T03:04:05+00:00", "null"), "null"), ground).error().code(),
              "native_account_link_page_mismatch");
    EXPECT_FALSE(nativeAccountPage(page("", R"("")"), ground));
    EXPECT_TRUE(nativeAccountPage(page("", "\"" + std::string(kLogin) + "\""), ground));
    std::string hundred, more;
    for (int i = 0; i < 100; ++i) hundred += (i ? "," : "") + item("2026-01-02T03:04:05Z", "null");
    more = hundred + "," + item("2026-01-02T03:04:05Z", "null");
    EXPECT_TRUE(nativeAccountPage(page(hundred, "null"), ground));
    EXPECT_FALSE(nativeAccountPage(page(more, "null"), ground));

    // Impossible calendar days are refused; a real leap day passes.
    const struct {
        const char* time;
        bool ok;
    } days[] = {
        {"2024-02-29T00:00:00Z", true},  {"2000-02-29T00:00:00Z", true},  {"2026-12-31T23:59:59Z", true},
        {"2025-02-29T00:00:00Z", false}, {"1900-02-29T00:00:00Z", false}, {"2026-02-30T00:00:00Z", false},
        {"2026-02-31T00:00:00Z", false}, {"2026-04-31T00:00:00Z", false}, {"2026-06-31T00:00:00Z", false},
    };
    for (const auto& d : days) {
        EXPECT_EQ(bool(nativeAccountPage(page(item(d.time, "null"), "null"), ground)), d.ok) << d.time;
        auto revoked = nativeAccountPage(page(item("2026-01-02T03:04:05Z", "\"" + std::string(d.time) + "\""), "null"), ground);
        EXPECT_EQ(bool(revoked), d.ok) << "revokedAt " << d.time;
        if (!d.ok) {
            EXPECT_EQ(revoked.error().code(), "native_account_link_page_mismatch") << d.time;
        }
    }

    const Value linked =
        parse(R"({"id":")" + std::string(kLogin) + R"(","state":"linked","nimbraAuthorization":false})");
    EXPECT_TRUE(nativeAccountOutcome(linked, kLogin, "link"));
    EXPECT_FALSE(nativeAccountOutcome(linked, kLogin, "unlink"));
    EXPECT_FALSE(nativeAccountOutcome(linked, "another", "link"));
}

}  // namespace
}  // namespace nimbra::native
