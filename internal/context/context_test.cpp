// The context grant and event checks: the boundaries in code points, the
// result rebuilt from exactly the listed members, and damaged payloads that
// only ever give the package's code.
#include "context/context.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbra::context {
namespace {

const std::string kA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kB = "bbbbbbbb-bbbb-4bbb-9bbb-bbbbbbbbbbbb";
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string parsed(std::string_view kind, std::string_view payload) {
    auto value = ParseHelpPayload(kind, payload);
    if (!value) {
        EXPECT_EQ(value.error().code(), kInvalidPayload);
        EXPECT_EQ(value.error().status(), 400);
        return "refused";
    }
    return *protocol::Encode(*value);
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string material(const std::string& id, std::string_view label = " Notes ", std::string_view content = "line") {
    return R"({"content":")" + std::string(content) + R"(","mediaType":"text/plain","label":")" + std::string(label) +
           R"(","id":")" + id + "\"}";
}

std::string grant(const std::string& materials) {
    return R"({"schemaVersion":2.0,"id":")" + kA + R"(","taskId":")" + kB + R"(","participationId":")" + kA +
           R"(","participantId":"XQID0000000000000000000000000001","scopeVersion":1,"scopeEventId":")" + kB +
           R"(","expiresAt":1700000000,"materials":[)" + materials + "]}";
}

const std::string kEvent = R"({"schemaVersion":2,"id":")" + kA + R"(","grantId":")" + kB + R"(","taskId":")" + kA +
                           R"(","participationId":")" + kB + R"(","scopeVersion":1,"materialsHash":")" + kHash +
                           R"(","kind":"accept"})";

std::string repeat(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(ContextGrant, ComesBackRebuiltWithTrimmedLabels) {
    const std::string out = parsed("context-grant", grant(material(kA)));
    EXPECT_NE(out.find(R"("materials":[{"id":")" + kA + R"(","label":"Notes","mediaType":"text/plain","content":"line"}])"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(R"("schemaVersion":2.0)"), std::string::npos) << "numbers keep their text";
}

TEST(ContextGrant, RefusesWhatIsNotExactlyItsShape) {
    const struct {
        const char* name;
        std::string payload;
        bool accepted;
    } cases[] = {
        {"160 astral code points", grant(material(kA, repeat("😀", 160))), true},
        {"161 astral code points", grant(material(kA, repeat("😀", 161))), false},
        {"label of white space", grant(material(kA, "   ")), false},
        {"content of white space", grant(material(kA, " Notes ", "   ")), true},
        {"empty content", grant(material(kA, " Notes ", "")), false},
        {"content of 4000", grant(material(kA, " Notes ", std::string(4000, 'c'))), true},
        {"content of 4001", grant(material(kA, " Notes ", std::string(4001, 'c'))), false},
        {"a bearer token", grant(material(kA, " Notes ", "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789")), false},
        {"two of one id", grant(material(kA) + "," + material(kA)), false},
        {"ids differing in case", grant(material(kA) + "," + material("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA")), true},
        {"media type in capitals", replaced(grant(material(kA)), "text/plain", "Text/Plain"), false},
        {"schema version 1", replaced(grant(material(kA)), "2.0", "1"), false},
        {"no materials", grant(""), false},
        {"nine materials", grant([] {
             std::string list;
             for (int i = 0; i < 9; ++i) {
                 std::string id = kA;
                 id[0] = static_cast<char>('0' + i);
                 list += (i ? "," : "") + material(id);
             }
             return list;
         }()),
         false},
        {"an extra member", replaced(grant(material(kA)), "{", "{\"extra\":1,"), false},
        {"expiry null", replaced(grant(material(kA)), "1700000000", "null"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed("context-grant", c.payload) != "refused", c.accepted) << c.name;
}

TEST(ContextEvent, AcceptsItsThreeKinds) {
    for (const char* kind : {"accept", "decline", "revoke"})
        EXPECT_NE(parsed("context-event", replaced(kEvent, "accept", kind)), "refused") << kind;
    EXPECT_EQ(parsed("context-event", replaced(kEvent, "accept", "Accept")), "refused");
    EXPECT_EQ(parsed("context-event", replaced(kEvent, "0123456789abcdef", "0123456789ABCDEF")), "refused");
    EXPECT_EQ(parsed("context-event", replaced(kEvent, "{", "{\"x\":1,")), "refused");
    std::string exact = kEvent;
    exact.resize(kMaxPayloadBytes, ' ');
    EXPECT_NE(parsed("context-event", exact), "refused");
    EXPECT_EQ(parsed("context-event", exact + " "), "refused");
    for (const char* text : {"null", "[]", "{} {}"}) EXPECT_EQ(parsed("context-event", text), "refused") << text;
}

TEST(ContextPayloadDamage, OnlyEverGivesThePackageCode) {
    const std::pair<const char*, std::string> valid[] = {{"context-grant", grant(material(kA))},
                                                         {"context-event", kEvent}};
    for (const auto& [kind, payload] : valid) {
        for (std::size_t n = 0; n < payload.size(); ++n) parsed(kind, payload.substr(0, n));
        for (std::size_t i = 0; i < payload.size(); ++i)
            for (char c : {'\0', '"', '{', '1', ' ', '\\', '\xc3'}) {
                std::string damaged = payload;
                damaged[i] = c;
                parsed(kind, damaged);
            }
    }
}

}  // namespace
}  // namespace nimbra::context
