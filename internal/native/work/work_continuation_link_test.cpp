// Continuation links built by a small generator: one request, one change per
// case, each read with its verdict; and the return-path and origin rules.
#include <gtest/gtest.h>

#include <functional>

#include "identityformat/sign.h"
#include "native/work/work_continuation_link.h"

namespace nimbra::native {
namespace {

using protocol::Value;

constexpr const char* kTask = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kPost = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
constexpr const char* kVersion = "1b2c3d4e-5f60-4172-a384-95a6b7c8d9e0";

// One link: the request's JSON text (members written as given, in order),
// the page it sits on, and how the link is put together.
struct Link {
    std::vector<std::pair<std::string, std::string>> members = {
        {"version", "1"},
        {"endpoint", R"("https://service.test")"},
        {"subjectId", R"("XQID1AAAAAAAAAAAAAAAAAAAAAAAAAAA")"},
        {"object", std::string(R"({"kind":"task","id":")") + kTask + R"("})"},
        {"purpose", R"("  finish the review ")"},
        {"returnTo", R"("/app/tasks")"},
    };
    std::string origin = "https://www.service.test";
    std::string path = std::string("/app/tasks/") + kTask;
    std::string between;  // between the path and the fragment
    std::size_t padding = 0;  // spaces after the JSON text
    std::function<std::string(std::string)> payload = [](std::string p) { return p; };

    Link& set(const std::string& name, const std::string& json) {
        for (auto& [member, value] : members)
            if (member == name) {
                value = json;
                return *this;
            }
        members.emplace_back(name, json);
        return *this;
    }
    Link& drop(const std::string& name) {
        std::erase_if(members, [&](const auto& m) { return m.first == name; });
        return *this;
    }
    std::string request() const {
        std::string out = "{";
        for (const auto& [name, value] : members) out += (out.size() > 1 ? "," : "") + ("\"" + name + "\":" + value);
        return out + "}" + std::string(padding, ' ');
    }
    std::string encoded() const { return payload(identityformat::Base64URL(request())); }
    std::string text() const { return origin + path + between + "#nimbra-work=" + encoded(); }
};

// A link whose JSON text is padded to a length of 3n + remainder bytes, so
// that its payload ends in a known partial group.
Link sized(std::size_t remainder) {
    Link l;
    while (l.request().size() % 3 != remainder) ++l.padding;
    return l;
}

std::string materials(int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += std::string(i ? "," : "") + R"({"kind":"context","id":")" + kTask + "\"}";
    return out + "]";
}

TEST(ContinuationLink, ReadsOnlyTheLinksTheRulesAllow) {
    const struct {
        const char* name;
        Link link;
        bool accepted;
    } cases[] = {
        {"plain task", Link(), true},
        {"upper-case host", [] { Link l; l.origin = "https://WWW.Service.TEST"; return l; }(), true},
        {"website port 443 dropped", [] { Link l; l.origin = "https://www.service.test:443"; return l; }(), true},
        {"query before fragment", [] { Link l; l.between = "?x=1"; return l; }(), false},
        {"empty query", [] { Link l; l.between = "?"; return l; }(), true},
        {"trailing slash", [] { Link l; l.path += "/"; return l; }(), false},
        {"dot segment", [] { Link l; l.path = std::string("/app/x/../tasks/") + kTask; return l; }(), true},
        {"upper-case id in the path", [] { Link l; l.path = "/app/tasks/6F1C2A3B-4d5e-4f60-8a7b-9c0d1e2f3a4b"; return l; }(), false},
        {"http", [] { Link l; l.origin = "http://www.service.test"; return l; }(), false},
        {"credentials", [] { Link l; l.origin = "https://u:p@www.service.test"; return l; }(), false},
        {"another fragment name", [] { Link l; l.payload = [](std::string p) { return p + "#x"; }; return l; }(), false},
        {"padding", [] { Link l = sized(1); l.payload = [](std::string p) { return p + "="; }; return l; }(), false},
        {"no padding", sized(1), true},
        {"4n+1 characters", [] { Link l = sized(0); l.payload = [](std::string p) { return p + "A"; }; return l; }(), false},
        {"leftover bits set",
         [] {
             Link l = sized(1);
             l.payload = [](std::string p) {
                 p.back() = p.back() == 'A' ? 'B' : p.back() == 'Q' ? 'R' : p.back() == 'g' ? 'h' : 'x';
                 return p;
             };
             return l;
         }(),
         true},
        {"empty payload", [] { Link l; l.payload = [](std::string) { return std::string(); }; return l; }(), false},
        {"invalid UTF-8",
         [] { Link l; l.payload = [](std::string) { return identityformat::Base64URL("{\"purpose\":\"\xff\"}"); }; return l; }(),
         false},
        {"not an object", [] { Link l; l.payload = [](std::string) { return identityformat::Base64URL("[1]"); }; return l; }(), false},
        {"context object", [] { Link l; l.set("object", std::string(R"({"kind":"context","id":")") + kTask + "\"}"); l.path = "/app/tasks/" + std::string(kTask); return l; }(), false},
        {"context material", [] { Link l; l.set("selectedMaterials", materials(1)); return l; }(), true},
        {"eight materials", [] { Link l; l.set("selectedMaterials", materials(8)); return l; }(), true},
        {"nine materials", [] { Link l; l.set("selectedMaterials", materials(9)); return l; }(), false},
        {"post without versions path",
         [] { Link l; l.set("object", std::string(R"({"kind":"post","id":")") + kPost + R"(","versionId":")" + kVersion + "\"}"); l.path = std::string("/app/community/posts/") + kPost; return l; }(),
         false},
        {"post with versions path",
         [] { Link l; l.set("object", std::string(R"({"kind":"post","id":")") + kPost + R"(","versionId":")" + kVersion + "\"}"); l.path = std::string("/app/community/posts/") + kPost + "/versions/" + kVersion; return l; }(),
         true},
        {"capsule without versionId",
         [] { Link l; l.set("object", std::string(R"({"kind":"capsule","id":")") + kPost + "\"}"); l.path = std::string("/app/capsules/") + kPost; return l; }(),
         false},
        {"person",
         [] { Link l; l.set("object", R"({"kind":"person","id":"XQID1BBBBBBBBBBBBBBBBBBBBBBBBBBB"})"); l.path = "/app/people/XQID1BBBBBBBBBBBBBBBBBBBBBBBBBBB"; return l; }(),
         true},
        {"task with versionId", [] { Link l; l.set("object", std::string(R"({"kind":"task","id":")") + kTask + R"(","versionId":")" + kVersion + "\"}"); return l; }(), false},
        {"endpoint trailing slash", [] { Link l; l.set("endpoint", R"("https://service.test/")"); return l; }(), false},
        {"endpoint upper case", [] { Link l; l.set("endpoint", R"("https://Service.test")"); return l; }(), false},
        {"endpoint port 443", [] { Link l; l.set("endpoint", R"("https://service.test:443")"); return l; }(), false},
        {"endpoint port 8443", [] { Link l; l.set("endpoint", R"("https://service.test:8443")"); return l; }(), true},
        {"endpoint http", [] { Link l; l.set("endpoint", R"("http://service.test")"); return l; }(), false},
        {"blank purpose", [] { Link l; l.set("purpose", R"("\u3000\u3000")"); return l; }(), false},
        {"purpose of 800", [] { Link l; l.set("purpose", "\" " + std::string(800, 'p') + " \""); return l; }(), true},
        {"purpose of 801", [] { Link l; l.set("purpose", "\"" + std::string(801, 'p') + "\""); return l; }(), false},
        {"lone surrogate in purpose", [] { Link l; l.set("purpose", R"("a\ud800b")"); return l; }(), true},
        {"lone surrogate in returnTo", [] { Link l; l.set("returnTo", R"("/app/\ud800")"); return l; }(), false},
        {"lone surrogate in a material", [] { Link l; l.set("selectedMaterials", R"([{"kind":"task","id":"\ud800"}])"); return l; }(), false},
        {"extra member", [] { Link l; l.set("extra", "1"); return l; }(), false},
        {"version 2", [] { Link l; l.set("version", "2"); return l; }(), false},
        {"version 1.0", [] { Link l; l.set("version", "1.0"); return l; }(), true},
        {"lower-case subject", [] { Link l; l.set("subjectId", R"("XQID1aAAAAAAAAAAAAAAAAAAAAAAAAAA")"); return l; }(), false},
        {"no returnTo", [] { Link l; l.drop("returnTo"); return l; }(), false},
        {"return query", [] { Link l; l.set("returnTo", R"("/app?x=1")"); return l; }(), true},
        {"return to another page", [] { Link l; l.set("returnTo", R"("/apps")"); return l; }(), false},
        {"payload of 14,000",
         [] { Link l; l.padding = 10500 - l.request().size(); return l; }(), true},
        {"payload of 14,002",
         [] { Link l; l.padding = 10501 - l.request().size(); return l; }(), false},
    };
    for (const auto& c : cases) {
        auto read = readContinuationLink(c.link.text());
        EXPECT_EQ(read.has_value(), c.accepted) << c.name;
        if (!read) {
            EXPECT_EQ(read.error().code(), "work_continuation_link_invalid") << c.name;
            EXPECT_EQ(read.error().status(), 409) << c.name;
            EXPECT_EQ(read.error().text().find("nimbra-work"), std::string::npos) << c.name;
        }
    }
    Link exact;
    exact.padding = 10500 - exact.request().size();
    EXPECT_EQ(exact.encoded().size(), 14000u);
    exact.padding += 1;
    EXPECT_EQ(exact.encoded().size(), 14002u);
}

TEST(ContinuationLink, AddsTheWebsiteAndTrimsThePurpose) {
    Link link;
    link.origin = "https://WWW.Service.test:8443";
    auto read = readContinuationLink(link.text());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*protocol::Encode(*read),
              std::string(R"({"endpoint":"https://service.test","object":{"id":")") + kTask +
                  R"(","kind":"task"},"purpose":"finish the review","returnTo":"/app/tasks",)"
                  R"("returnUrl":"https://www.service.test:8443/app/tasks","selectedMaterials":[],)"
                  R"("sourceUrl":"https://www.service.test:8443/app/tasks/)" +
                  kTask + R"(","subjectId":"XQID1AAAAAAAAAAAAAAAAAAAAAAAAAAA","version":1,)"
                          R"("website":"https://www.service.test:8443"})");

    link.set("purpose", R"(" a\ud800 ")");
    read = readContinuationLink(link.text());
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->find("purpose")->isUnits());
    EXPECT_EQ(read->find("purpose")->units(), std::u16string(u"a\xD800"));
}

TEST(ContinuationLink, ReturnPathsStayOnTheWebsitesPages) {
    const struct {
        const char* value;
        bool accepted;
    } cases[] = {
        {"/app", false},
        {"/app/", true},
        {"/app?x=1", true},
        {"/app/tasks#top", true},
        {"/apps", false},
        {"/app/../x", false},
        {"/app/./x", false},
        {"/app/%2e%2e/x", false},
        {"/app/a?agentConnect=1", false},
        {"/app/a?agent%43onnect=1", false},
        {"/app/a?x=1&agentBridgeOrigin", false},
        {"/app/a?agentConnect", false},
        {"/app/a?x=agentConnect", true},
        {"/app/a?agent%ZZConnect=1", true},
        {"/app/a?agent+Connect=1", true},
        {"/app/a?", false},
        {"/app/a#", false},
        {"/app/a b", false},
        {"/app/a%20b", true},
        {"/app/a\"b", false},
        {"/app/a'b?c'd", false},
        {"/app/ä", false},
        {"/app/%C3%A4", true},
        {"/app\\x", false},
        {"/app/x\tx", false},
        {"/app/x\xc2\x85", false},
        {"/app/x\xe2\x80\xae", false},
        {"/app/x\xe2\x81\xa6", false},
        {"/app//evil.example", true},
        {"/app@evil.example", false},
        {"/app:443/x", false},
        {"/APP/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(continuationReturnPath(c.value), c.accepted) << c.value;
}

TEST(ContinuationLink, OriginsAreExactlySerialised) {
    const struct {
        const char* value;
        bool accepted;
    } cases[] = {
        {"https://service.test", true},
        {"https://service.test:8443", true},
        {"https://service.test/", false},
        {"https://service.test:443", false},
        {"https://SERVICE.test", false},
        {"https://u@service.test", false},
        {"http://service.test", false},
        {"https://service.test?x", false},
        {"https://127.0.0.1", true},
        {"https://0x7f.0.0.1", false},
        {"https://[::1]", true},
        {"https://[0::1]", false},
        {"service.test", false},
    };
    for (const auto& c : cases) EXPECT_EQ(continuationOrigin(c.value), c.accepted) << c.value;
}

TEST(ContinuationLink, PathsFollowTheSourceKind) {
    const struct {
        const char* reference;
        const char* path;
    } cases[] = {
        {R"({"kind":"task","id":"t"})", "/app/tasks/t"},
        {R"({"kind":"room","id":"r"})", "/app/rooms/r"},
        {R"({"kind":"project","id":"p"})", "/app/projects/p"},
        {R"({"kind":"person","id":"XQ"})", "/app/people/XQ"},
        {R"({"kind":"post","id":"p"})", "/app/community/posts/p"},
        {R"({"kind":"post","id":"p","versionId":""})", "/app/community/posts/p"},
        {R"({"kind":"post","id":"p","versionId":"v"})", "/app/community/posts/p/versions/v"},
        {R"({"kind":"capsule","id":"c","versionId":"v"})", "/app/capsules/c/versions/v"},
        {R"({"kind":"context","id":"c"})", ""},
        {R"({"kind":"other","id":"c"})", ""},
        {R"({"kind":1,"id":"c"})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(continuationPath(*protocol::Parse(c.reference)), c.path) << c.reference;
}

}  // namespace
}  // namespace nimbra::native
