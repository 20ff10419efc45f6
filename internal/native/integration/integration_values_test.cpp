// The value rules of the integration records, the HTTPS address checks, the
// connection status over profile fixtures, the identity description and the
// website answer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "native/integration/integration_connection.h"
#include "native/integration/integration_url.h"
#include "native/integration/integration_values.h"
#include "native/store/store_test_util.h"
#include "tests/support/missing_component.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;

TEST(IntegrationValues, TrimsTextCountedInUTF16AndKeepsUnpairedSurrogates) {
    EXPECT_EQ(integrationTrim(Value("\xE3\x80\x80 a b\t\xEF\xBB\xBF")), Value("a b"));
    EXPECT_EQ(integrationTrim(Value(3)), Value(3));
    Value lone(std::u16string{u' ', 0xD800, u'x', u' '});
    Value trimmed = integrationTrim(lone);
    ASSERT_TRUE(trimmed.isUnits());
    EXPECT_EQ(trimmed.units(), (std::u16string{0xD800, u'x'}));
    // A pair survives as plain text.
    EXPECT_EQ(integrationTrim(Value(std::u16string{0xD83D, 0xDE00})), Value("\xF0\x9F\x98\x80"));

    struct Case {
        Value value;
        std::size_t max;
        bool ok;
    };
    const Case cases[] = {
        {Value("  abc  "), 3, true},
        {Value("abcd"), 3, false},
        {Value("   "), 3, false},
        {Value(5), 3, false},
        {Value(nullptr), 3, false},
        {Value("\xF0\x9F\x98\x80"), 2, true},
        {Value("\xF0\x9F\x98\x80"), 1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(integrationText(c.value, c.max).has_value(), c.ok);
    EXPECT_EQ(integrationText(Value("xy"), 1).error().code(), "local_integration_input_invalid");
}

TEST(IntegrationValues, HoursDefaultTruncateAndClamp) {
    const Value none;
    struct Case {
        const char* json;
        int64_t hours;
    };
    const Case cases[] = {{"null", 24}, {"\"5\"", 24}, {"0", 1},      {"-3", 1},
                          {"5.9", 5},   {"720", 720},  {"9999", 720}, {"1e400", 24}};
    EXPECT_EQ(integrationDisclosureHours(nullptr), 24);
    for (const auto& c : cases) {
        auto value = protocol::Parse(c.json);
        if (!value) {  // beyond the double range: not a finite number
            EXPECT_EQ(c.hours, 24);
            continue;
        }
        EXPECT_EQ(integrationDisclosureHours(&*value), c.hours) << c.json;
    }
}

TEST(IntegrationValues, ExpiryFailsClosedOnWhatItCannotRead) {
    const auto now = std::chrono::sys_days(std::chrono::year(2026) / 6 / 1) + std::chrono::hours(12);
    const std::chrono::system_clock::time_point at(now);
    struct Case {
        Value value;
        bool expired;
    };
    const Case cases[] = {
        {Value("2026-06-01T12:00:00.001Z"), false},
        {Value("2026-06-01T12:00:00Z"), true},
        {Value("2026-06-01T13:30:00+01:00"), false},
        {Value("2026-06-01T11:00:00-02:00"), false},
        {Value("2026-02-30T12:00:00Z"), true},
        {Value("tomorrow"), true},
        {Value(42), true},
        {Value(nullptr), true},
    };
    for (const auto& c : cases) EXPECT_EQ(integrationExpired(c.value, at), c.expired) << *protocol::Encode(c.value);
    EXPECT_TRUE(parseDateTime("2028-02-29T00:00:00Z", true));
    EXPECT_FALSE(parseDateTime("2027-02-29T00:00:00Z", true));
    EXPECT_FALSE(parseDateTime("2027-01-01T00:00:00+00:00", true));
}

TEST(IntegrationURL, AcceptsPlainHTTPSEndpointsOnly) {
    struct Case {
        const char* url;
        bool plain;  // a profile endpoint
        bool site;   // the website address
    };
    const Case cases[] = {
        {"https://nimbra.example", true, true},
        {"https://nimbra.example:8443/api", true, true},
        {"https://nimbra.example/?", true, true},
        {"https://nimbra.example/#", true, true},
        {"https://nimbra.example/?q=1", false, true},
        {"https://nimbra.example/#top", false, true},
        {"http://nimbra.example", false, false},
        {"https://user@nimbra.example", false, false},
        {"https://user:pw@nimbra.example", false, false},
        {"https://:pw@nimbra.example", false, false},
        {"nimbra.example", false, false},
        {"", false, false},
        {"https://", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(integrationHTTPS(c.url, true), c.plain) << c.url;
        EXPECT_EQ(integrationHTTPS(c.url, false), c.site) << c.url;
    }
    EXPECT_EQ(integrationParseURL("HTTPS://Nimbra.EXAMPLE:443/a")->serialized, "https://nimbra.example/a");
}

class ConnectionStatus : public ::testing::Test {
protected:
    Result<Value> status() { return IntegrationConnectionStatus(Context::background(), *NewStore(dir_.path(), "")); }
    void profile(const std::string& targets, const std::string& scopes = "[]") {
        test::writeFile(dir_ / "nimbra-connection-profile.json",
                        R"({"version":1,"capabilityProfile":"l3-foundation","targets":)" + targets + R"(,"scopes":)" +
                            scopes + R"(,"audit":[{"at":"2026-01-01T00:00:00Z","action":"profile-created"}]})");
    }
    test::TempDir dir_;
};

TEST_F(ConnectionStatus, WithoutAProfileAnswersTheEmptyContract) {
    Value answer = *status();
    Value empty = *connectionContract().find("empty");
    empty.object()["appliedCapabilityProfile"] = Value(nullptr);
    EXPECT_EQ(answer, empty);
    EXPECT_EQ(*answer.findString("message"), "基础网络接入框架已准备；远程端点尚未配置，未连接。");
}

TEST_F(ConnectionStatus, RefusesProfilesThatBreakTheTargetAndScopeRules) {
    const std::string scope =
        R"({"id":"s","targetId":"%T","action":"proof","recipient":"r","purpose":"p","visibleFields":["f"],"expiresAt":"2099-01-01T00:00:00Z"})";
    auto scopeOn = [&](const std::string& target) {
        std::string s = scope;
        s.replace(s.find("%T"), 2, target);
        return "[" + s + "]";
    };
    struct Case {
        const char* name;
        std::string targets;
        std::string scopes;
        bool ok;
    };
    const Case cases[] = {
        {"one official", R"([{"id":"a","kind":"official","endpoint":"https://a.example"}])", "[]", true},
        {"trailing ? and #",
         R"([{"id":"a","kind":"hub","endpoint":"https://a.example/?"},{"id":"b","kind":"hub","endpoint":"https://b.example#"}])",
         "[]", true},
        {"two official",
         R"([{"id":"a","kind":"official","endpoint":"https://a.example"},{"id":"b","kind":"official","endpoint":"https://b.example"}])",
         "[]", false},
        {"repeated id after trimming",
         R"([{"id":"a","kind":"hub","endpoint":"https://a.example"},{"id":" a ","kind":"hub","endpoint":"https://b.example"}])",
         "[]", false},
        {"plain http", R"([{"id":"a","kind":"hub","endpoint":"http://a.example"}])", "[]", false},
        {"user info", R"([{"id":"a","kind":"hub","endpoint":"https://u@a.example"}])", "[]", false},
        {"query", R"([{"id":"a","kind":"hub","endpoint":"https://a.example/?x=1"}])", "[]", false},
        {"fragment", R"([{"id":"a","kind":"hub","endpoint":"https://a.example/#x"}])", "[]", false},
        {"dangling targetId", R"([{"id":"a","kind":"hub","endpoint":"https://a.example"}])", scopeOn("b"), false},
        {"scope on a trimmed target", R"([{"id":" a","kind":"hub","endpoint":"https://a.example"}])", scopeOn("a "),
         true},
        {"unknown member", R"([{"id":"a","kind":"hub","endpoint":"https://a.example","x":1}])", "[]", false},
        {"element not an object", R"([1])", "[]", false},
    };
    for (const auto& c : cases) {
        profile(c.targets, c.scopes);
        auto answer = status();
        EXPECT_EQ(answer.has_value(), c.ok) << c.name;
        if (!answer) {
            EXPECT_EQ(answer.error().code(), "local_connection_profile_invalid") << c.name;
        }
    }
}

TEST_F(ConnectionStatus, ReportsTargetsUnverifiedAndScopesByTheirTimes) {
    profile(
        R"([{"id":" a ","kind":"official","endpoint":"https://a.example"}])",
        R"([{"id":"r","targetId":"a","action":"proof","recipient":"x","purpose":"y","visibleFields":["f"],"expiresAt":"2000-01-01T00:00:00Z","revokedAt":"2000-01-01T00:00:00Z"},
                {"id":"e","targetId":"a","action":"proof","recipient":"x","purpose":"y","visibleFields":["f"],"expiresAt":"2000-01-01T00:00:00Z"},
                {"id":"p","targetId":"a","action":"history","recipient":"x","purpose":"y","visibleFields":["f"],"expiresAt":"2999-01-01T00:00:00Z"}])");
    Value answer = *status();
    EXPECT_EQ(*answer.findString("selectionState"), "local-intent-saved");
    EXPECT_EQ(*answer.findString("state"), "not-connected");
    EXPECT_EQ(*answer.findString("message"), "已保存本地端点配置；未验证、未连接。");
    const Value& target = answer.find("targets")->array()[0];
    EXPECT_EQ(*target.findString("id"), "a");
    EXPECT_EQ(*target.findString("state"), "configured-unverified");
    EXPECT_EQ(*target.find("binding")->findString("state"), "not-bound");
    std::vector<std::string> states;
    for (const Value& scope : answer.find("scopes")->array()) {
        states.push_back(*scope.findString("state"));
        EXPECT_EQ(*scope.find("authorized"), Value(false));
    }
    EXPECT_EQ(states, (std::vector<std::string>{"revoked", "expired", "proposed"}));
    EXPECT_EQ(*answer.find("scopes")->array()[1].find("revokedAt"), Value(nullptr));  // the default filled in

    test::writeFile(dir_ / ".nimbra-initialization.json", "{}");
    Value recovering = *status();
    EXPECT_EQ(*recovering.findString("state"), "recovery-required");
    EXPECT_EQ(*recovering.find("recoveryRequired"), Value(true));
}

TEST(IntegrationDescribe, ReadsTheNumbersFieldsOrCallsItLegacy) {
    Value epoch = integrationDescribe(Value(Object{{"id", Value("XQID1000000000000123456789ABCDEF")}}));
    EXPECT_EQ(*epoch.find("issuedAtMs"), Value(0));
    EXPECT_EQ(*epoch.findString("issuedAt"), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(*epoch.findString("genesisCommitment"), "0123456789ABCDEF");
    EXPECT_EQ(*epoch.find("origin")->findString("key"), "local");
    EXPECT_EQ(*epoch.findString("version"), "1");

    Value far = integrationDescribe(Value(Object{{"id", Value("XQID15ZZZZZZZZZZ0123456789ABCDEF")}}));
    EXPECT_EQ(*far.findString("issuedAt"), "+037648-05-06T22:07:22.623Z");
    EXPECT_EQ(*far.find("origin")->findString("key"), "synthetic-test");

    for (const char* id : {"XQID16ZZZZZZZZZZ0123456789ABCDEF", "node-1", "XQID10IIIIIIIIII0123456789ABCDEF"})
        EXPECT_EQ(*integrationDescribe(Value(Object{{"id", Value(id)}})).findString("format"), "legacy") << id;
    EXPECT_EQ(*integrationDescribe(Value(nullptr)).findString("format"), "legacy");
}

TEST(IntegrationWebsite, AcceptsOnlyAConfiguredHTTPSAddressAndOpensNothingHere) {
    struct Case {
        const char* value;  // nullptr: unset
        const char* url;    // nullptr: not configured
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {"  https://nimbra.example/start \n", "https://nimbra.example/start"},
        {"https://u:p@nimbra.example", nullptr},
        {"http://nimbra.example", nullptr},
        {"   ", nullptr},
    };
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("NIMBRA_OFFICIAL_SITE_URL", c.value, 1);
        else
            ::unsetenv("NIMBRA_OFFICIAL_SITE_URL");
        Value site = integrationOfficialWebsite();
        EXPECT_EQ(*site.find("configured"), Value(c.url != nullptr)) << (c.value ? c.value : "unset");
        EXPECT_EQ(*site.find("url"), c.url ? Value(c.url) : Value(nullptr));
        Value opened = *integrationOpenWebsite(Context::background());
        EXPECT_EQ(*opened.findString("state"), "unsupported-platform");
        EXPECT_EQ(*opened.find("opened"), Value(false));
        EXPECT_EQ(*opened.find("supported"), Value(false));
    }
    ::unsetenv("NIMBRA_OFFICIAL_SITE_URL");
}

}  // namespace
}  // namespace nimbra::native

namespace nimbra::native {
namespace {

// The address checks decide as the WHATWG URL parser of Node does, where node
// is installed.
TEST(IntegrationURL, AgreesWithNodesURLParser) {
    if (std::system("node --version > /dev/null 2>&1") != 0) NIMBRA_MISSING_COMPONENT("node is not installed");
    const std::vector<std::string> urls = {
        "https://nimbra.example",
        "https://nimbra.example:443/",
        "https://NIMBRA.example/a/../b",
        "https://nimbra.example/?",
        "https://nimbra.example/#",
        "https://nimbra.example/?a=1",
        "https://nimbra.example/#top",
        "http://nimbra.example",
        "https://u@nimbra.example",
        "https://u:p@nimbra.example",
        "https://:p@nimbra.example",
        "https:///nimbra.example",
        "https://nimbra.example:8443",
        "ftp://nimbra.example",
        "nimbra.example",
        "https://[::1]:8443/x",
        "https://127.0.0.1/",
        "https://nimbra.example:99999",
        "https://nimbra .example",
        "https://",
        "mailto:someone@nimbra.example",
        "https://nimbra.example/a?#",
        "HTTPS://Nimbra.Example:443/?#",
        "https://nimbra.example/?x#",
        "https://nimbra.example/#a?b",
    };
    test::TempDir dir;
    std::string script = "const urls = " + *protocol::Encode(Value(protocol::Array(urls.begin(), urls.end()))) +
                         ";\nfor (const u of urls) { let p = null; try { p = new URL(u); } catch {}\n"
                         "const site = !!p && p.protocol === 'https:' && p.host !== '' && p.username === '' && "
                         "p.password === '';\n"
                         "console.log((site ? (p.search === '' && p.hash === '' ? 'plain' : 'site') : 'no') + ' ' + "
                         "(site ? p.href : '')); }\n";
    test::writeFile(dir / "check.mjs", script);
    FILE* pipe = ::popen(("node " + (dir / "check.mjs")).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ASSERT_EQ(::pclose(pipe), 0);
    std::size_t at = 0;
    for (const std::string& url : urls) {
        const std::size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string node = out.substr(at, end - at);
        at = end + 1;
        std::string ours = integrationHTTPS(url, true) ? "plain" : (integrationHTTPS(url, false) ? "site" : "no");
        ours += " " + (ours != "no" ? integrationParseURL(url)->serialized : std::string());
        EXPECT_EQ(ours, node) << url;
    }
}

}  // namespace
}  // namespace nimbra::native
