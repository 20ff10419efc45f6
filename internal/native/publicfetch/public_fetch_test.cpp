#include "native/publicfetch/public_fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>

#include "protocol/json.h"

namespace nimbra::publicfetch {
namespace {

bool publicText(const char* text) {
    auto address = IPAddress::parse(text);
    EXPECT_TRUE(address) << text;
    return address && IsPublicAddress(*address);
}

// The first and the last address of a prefix.
std::pair<IPAddress, IPAddress> edges(const char* prefix, int bits) {
    IPAddress first = *IPAddress::parse(prefix);
    IPAddress last = first;
    const int width = first.v6 ? 128 : 32;
    for (int i = bits; i < width; ++i) last.bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return {first, last};
}

TEST(PublicAddress, RefusesEveryEdgeOfTheSpecialPurposePrefixes) {
    const std::pair<const char*, int> prefixes[] = {
        {"0.0.0.0", 8},      {"100.64.0.0", 10},   {"192.0.0.0", 24},     {"192.0.2.0", 24},
        {"192.88.99.0", 24}, {"192.175.48.0", 24}, {"192.31.196.0", 24},  {"192.52.193.0", 24},
        {"198.18.0.0", 15},  {"198.51.100.0", 24}, {"203.0.113.0", 24},   {"240.0.0.0", 4},
        {"2001:db8::", 32},  {"2001::", 23},       {"2001:10::", 28},     {"2001:20::", 28},
        {"2001:30::", 28},   {"2002::", 16},       {"64:ff9b::", 96},     {"64:ff9b:1::", 48},
        {"100::", 64},       {"fec0::", 10},       {"::ffff:0:0:0", 96},  {"2620:4f:8000::", 48},
        {"5f00::", 16},      {"3fff::", 20},
    };
    EXPECT_EQ(std::size(prefixes), 26u);
    for (const auto& [prefix, bits] : prefixes) {
        auto [first, last] = edges(prefix, bits);
        EXPECT_FALSE(IsPublicAddress(first)) << first.text();
        EXPECT_FALSE(IsPublicAddress(last)) << last.text();
    }
}

TEST(PublicAddress, SortsAddressesByTheRules) {
    const std::pair<const char*, bool> cases[] = {
        // Just outside the refused prefixes.
        {"1.0.0.0", true},          {"100.63.255.255", true},  {"100.128.0.0", true},
        {"192.0.1.0", true},        {"192.0.3.0", true},       {"192.88.98.255", true},
        {"192.88.100.0", true},     {"198.17.255.255", true},  {"198.20.0.0", true},
        {"198.51.99.255", true},    {"203.0.114.0", true},     {"239.255.255.255", false},
        {"2001:db9::", true},       {"2001:200::", true},      {"2003::", true},
        {"2001:db7:ffff::", true},  {"64:ff9b:2::", true},     {"100:0:0:1::", true},
        {"2620:4f:7fff::", true},   {"2620:4f:8001::", true},  {"5f01::", true},
        {"3fff:1000::", true},      {"2606:4700::1111", true}, {"8.8.8.8", true},
        // Not global unicast, private, loopback, link-local.
        {"0.0.0.0", false},         {"255.255.255.255", false}, {"224.0.0.1", false},
        {"127.0.0.1", false},       {"127.255.255.254", false}, {"169.254.169.254", false},
        {"10.1.2.3", false},        {"172.16.0.1", false},      {"172.31.255.255", false},
        {"172.32.0.0", true},       {"172.15.255.255", true},   {"192.168.1.1", false},
        {"::", false},              {"::1", false},             {"ff02::1", false},
        {"fe80::1", false},         {"febf::1", false},         {"fc00::1", false},
        {"fdff::1", false},         {"fe00::1", true},
        // IPv4 written as IPv6.
        {"::ffff:8.8.8.8", false},  {"::ffff:127.0.0.1", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(publicText(text), expected) << text;
}

TEST(PublicURL, AcceptsOnlyPublicHTTPSURLs) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com", true},
        {"https://example.com/", true},
        {"HTTPS://Example.COM/a/b.json", true},
        {"https://example.com:443/x", true},
        {"https://8.8.8.8/x", true},
        {"https://[2606:4700::1111]/x", true},
        {"http://example.com/", false},
        {"https://example.com:8443/", false},
        {"https://example.com:/", false},
        {"https://example.com/?", false},
        {"https://example.com/?a=1", false},
        {"https://example.com/#f", false},
        {"https://user@example.com/", false},
        {"https://@example.com/", false},
        {"https://user:pw@example.com/", false},
        {"https://example.com./", false},
        {"https://localhost/", false},
        {"https://LOCALHOST/", false},
        {"https://a.localhost/", false},
        {"https://printer.local/", false},
        {"https://127.0.0.1/", false},
        {"https://[::1]/", false},
        {"https://[::ffff:8.8.8.8]/", false},
        {"https://10.0.0.1/", false},
        {"https://100.64.0.1/", false},
        {"https:///x", false},
        {"https:example.com", false},
        {"https://exa mple.com/", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ValidURL(text), expected) << text;
}

TEST(PublicFetch, RefusesBadArgumentsBeforeResolving) {
    const auto ctx = Context::background();
    using std::chrono::milliseconds;
    struct Case {
        const char* url;
        std::size_t limit;
        milliseconds timeout;
    };
    // The host names do not exist: a resolution would answer "public endpoint unavailable".
    const Case cases[] = {
        {"https://nowhere.invalid/x", 0, milliseconds(1000)},
        {"https://nowhere.invalid/x", 1'048'577, milliseconds(1000)},
        {"https://nowhere.invalid/x", 10, milliseconds(0)},
        {"https://nowhere.invalid/x", 10, milliseconds(30'001)},
        {"https://127.0.0.1/x", 10, milliseconds(1000)},
    };
    for (const auto& c : cases) {
        auto got = Get(ctx, c.url, c.limit, c.timeout);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), "invalid public request");
        EXPECT_FALSE(got.error().coded());
        auto card = GetA2ACard(ctx, c.url, c.limit, c.timeout);
        ASSERT_FALSE(card);
        EXPECT_EQ(card.error().text(), "invalid public card read");
    }
}

TEST(PublicFetch, RejectionCarriesItsStatus) {
    auto error = A2ARejected(403);
    EXPECT_EQ(error.text(), "public A2A endpoint rejected request");
    EXPECT_EQ(a2aRejectedStatus(error), 403);
    EXPECT_FALSE(a2aRejectedStatus(fault::Error::plain("other")));
}

// Reads from the website of the service double at its real address: run by
// the network namespace test (tests/e2e/network_namespace.test.mjs), which
// gives www.nimbra.test and the other names below their addresses and trusts
// the double's CA inside the namespace only. Skipped anywhere else.
class PublicFetchOnTheNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        const char* port = std::getenv("NIMBRA_TEST_NETWORK_DOUBLE");
        if (port == nullptr) GTEST_SKIP() << "runs inside the network namespace test";
        control_ = std::make_unique<httplib::Client>("127.0.0.1", std::atoi(port));
        control_->Post("/control/reset", "{}", "application/json");
    }
    void publish(const std::string& host, const std::string& path, const std::string& members) {
        control_->Post("/control/publish", R"({"host":")" + host + R"(","path":")" + path + R"(",)" + members + "}",
                       "application/json");
    }
    protocol::Value log() {
        auto r = control_->Get("/control/log");
        return *protocol::Parse(r->body);
    }
    static std::string text(const Result<std::string>& r) { return r ? "ok:" + *r : r.error().text(); }

    // None of these reads is about its time limit: a generous one, since a
    // handshake on a busy test machine can take seconds.
    static constexpr std::chrono::milliseconds kPatient{15'000};

    std::unique_ptr<httplib::Client> control_;
    const Context ctx_ = Context::background();
};

TEST_F(PublicFetchOnTheNetwork, ReadsOnlyPublicJSON) {
    struct Case {
        std::string members;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {R"("body":"{\"a\":1}")", 100, R"(ok:{"a":1})"},
        {R"("body":"\ufeff [1] ")", 100, "ok: [1] "},
        {R"("body":"{\"a\":1}","contentType":"Application/JSON; charset=utf-8")", 100, R"(ok:{"a":1})"},
        {R"("body":"1234567")", 7, "ok:1234567"},
        {R"("body":"12345678")", 7, "invalid public endpoint body"},
        {R"("body":"   ")", 100, "invalid public endpoint JSON"},
        {R"("body":"{\"a\":}")", 100, "invalid public endpoint JSON"},
        {R"("body":"{}","contentType":"text/json")", 100, "invalid public endpoint response"},
        {R"("body":"{}","contentType":"application/problem+json")", 100, "invalid public endpoint response"},
        {R"("body":"{}","headers":[["Content-Encoding","gzip"]])", 100, "invalid public endpoint response"},
        {R"("body":"{}","status":302,"headers":[["Location","https://www.nimbra.test/other.json"]])", 100,
         "invalid public endpoint response"},
        {R"("body":"{}","status":403)", 100, "invalid public endpoint response"},
    };
    for (const auto& c : cases) {
        publish("www.nimbra.test", "/doc.json", c.members);
        EXPECT_EQ(text(Get(ctx_, "https://www.nimbra.test/doc.json", c.limit, kPatient)), c.expected) << c.members;
    }
    // Only one request went out per read: the redirect was not followed.
    EXPECT_EQ(log().find("log")->array().size(), std::size(cases));
}

TEST_F(PublicFetchOnTheNetwork, SendsOnlyItsOwnHeaders) {
    publish("www.nimbra.test", "/doc.json", R"("body":"{}")");
    publish("api.github.com", "/repos", R"("body":"{}")");
    ASSERT_EQ(text(Get(ctx_, "https://www.nimbra.test/doc.json", 100, kPatient)), "ok:{}");
    ASSERT_EQ(text(Get(ctx_, "https://api.github.com/repos", 100, kPatient)), "ok:{}");
    ASSERT_EQ(text(GetA2ACard(ctx_, "https://api.github.com/repos", 100, kPatient)), "ok:{}");
    const auto entries = log().find("log")->array();
    ASSERT_EQ(entries.size(), 3u);
    const std::vector<std::vector<std::string>> expected = {
        {"Host: www.nimbra.test", "Accept: application/json", "User-Agent: Nimbra-Official/0.1"},
        {"Host: api.github.com", "Accept: application/json", "User-Agent: Nimbra-Official/0.1",
         "X-GitHub-Api-Version: 2026-03-10"},
        {"Host: api.github.com", "Accept: application/json", "User-Agent: Nimbra-Official/0.1"},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::vector<std::string> headers;
        for (const auto& pair : entries[i].find("headers")->array())
            headers.push_back(pair.array()[0].string() + ": " + pair.array()[1].string());
        EXPECT_EQ(headers, expected[i]);
    }
}

TEST_F(PublicFetchOnTheNetwork, RefusesNamesThatReachNonPublicAddresses) {
    // mixed.nimbra.test has a public and a private address, shared.nimbra.test
    // one in the shared address space.
    EXPECT_EQ(text(Get(ctx_, "https://mixed.nimbra.test/doc.json", 100, kPatient)), "unsafe public DNS result");
    EXPECT_EQ(text(Get(ctx_, "https://shared.nimbra.test/doc.json", 100, kPatient)), "unsafe public DNS result");
    EXPECT_EQ(text(Get(ctx_, "https://unknown.nimbra.test/doc.json", 100, kPatient)), "public endpoint unavailable");
    EXPECT_EQ(log().find("log")->array().size(), 0u);
}

TEST_F(PublicFetchOnTheNetwork, ACardReadTellsARejection) {
    publish("www.nimbra.test", "/card.json", R"("body":"{}","status":403)");
    auto card = GetA2ACard(ctx_, "https://www.nimbra.test/card.json", 100, kPatient);
    ASSERT_FALSE(card);
    EXPECT_EQ(a2aRejectedStatus(card.error()), 403);
}

}  // namespace
}  // namespace nimbra::publicfetch
