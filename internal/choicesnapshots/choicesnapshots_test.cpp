// The choice snapshot check: per action a table of requests with their
// canonical form or the refusal, the put's content and witnesses, and the
// texts that hold unpaired surrogates.
#include "choicesnapshots/choicesnapshots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/ordered.h"

namespace nimbra::choicesnapshots {
namespace {

using protocol::Value;

const std::string kRefused = "refused invalid_choice_snapshot_request 400";
const std::string kUuid = "123e4567-e89b-42d3-a456-426614174000";
const std::string kUuid2 = "123e4567-e89b-42d3-a456-426614174001";
const std::string kHash(64, 'a');

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The request read as the tools read their input (DecodeJSON), checked, and
// written back unit for unit.
std::string check(std::string_view action, const std::string& json) {
    auto request = jstext::DecodeJSON(json);
    if (!request) return "undecodable";
    const Value before = *request;
    auto result = Parse(action, *request);
    EXPECT_EQ(*request, before);
    if (!result) return "refused " + std::string(result.error().code()) + " " + std::to_string(result.error().status());
    return *jstext::EncodeJSON(*result);
}

std::string normal(const std::string& json) {
    return *jstext::EncodeJSON(*jstext::DecodeJSON(json));
}

struct Case {
    std::string action;
    std::string request;
    std::string result;  // kRefused, or the canonical request ("" when the request itself)
};

void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action + " " + c.request.substr(0, 160));
        // The put's canonical bytes are compared as they are: its content and
        // witnesses keep their member order.
        const std::string& given = c.result.empty() ? c.request : c.result;
        const std::string expected = c.result == kRefused || c.action == "put" ? given : normal(given);
        EXPECT_EQ(check(c.action, c.request), expected);
    }
}

TEST(ChoiceRequest, SmallActions) {
    const std::string ids256 = [] {
        std::string out;
        for (int i = 0; i < 256; ++i) {
            char id[40];
            std::snprintf(id, sizeof id, "123e4567-e89b-42d3-a456-%012d", i);
            out += (i ? ",\"" : "\"") + std::string(id) + "\"";
        }
        return out;
    }();
    run({
        {"list", "{}", R"({"limit":8})"},
        {"list", R"({"limit":20})", ""},
        {"list", R"({"limit":20.0,"after":")" + kUuid + R"("})", R"({"limit":20,"after":")" + kUuid + R"("})"},
        {"list", R"({"limit":21})", kRefused},
        {"list", R"({"limit":0})", kRefused},
        {"list", R"({"limit":2.5})", kRefused},
        {"list", R"({"limit":"5"})", kRefused},
        {"list", R"({"after":null})", kRefused},
        {"list", R"({"other":1})", kRefused},
        {"preferences/read", "{}", ""},
        {"preferences/read", R"({"x":1})", kRefused},
        {"preferences/save",
         R"({"endpoint":"https://svc.example","expectedRevision":0,"enabled":false,"snapshotIds":[]})", ""},
        {"preferences/save",
         R"({"endpoint":"https://svc.example","expectedRevision":3,"enabled":true,"snapshotIds":[")" + kUuid + R"("]})",
         ""},
        {"preferences/save",
         R"({"endpoint":"https://svc.example","expectedRevision":0,"enabled":true,"snapshotIds":[)" + ids256 + "]}",
         ""},
        {"preferences/save",
         R"({"endpoint":"https://svc.example","expectedRevision":0,"enabled":true,"snapshotIds":[)" + ids256 + R"(,")" +
             kUuid + R"("]})",
         kRefused},
        {"preferences/save",
         R"({"endpoint":"https://svc.example","expectedRevision":0,"enabled":true,"snapshotIds":[]})", kRefused},
        {"preferences/save",
         R"({"endpoint":"https://svc.example","expectedRevision":0,"enabled":false,"snapshotIds":[")" + kUuid +
             R"(",")" + kUuid + R"("]})",
         kRefused},
        {"preferences/save", R"({"endpoint":"","expectedRevision":0,"enabled":false,"snapshotIds":[]})", kRefused},
        {"preferences/save", R"({"endpoint":"/relative","expectedRevision":0,"enabled":false,"snapshotIds":[]})",
         kRefused},
        {"preferences/save",
         R"({"endpoint":"https://svc.example","expectedRevision":-1,"enabled":false,"snapshotIds":[]})", kRefused},
        {"preferences/save",
         R"({"endpoint":"https://svc.example","expectedRevision":0,"enabled":"no","snapshotIds":[]})", kRefused},
        {"preferences/save", R"({"endpoint":"https://svc.example","expectedRevision":0,"enabled":false})", kRefused},
        {"get", R"({"snapshotId":")" + kUuid + R"("})", ""},
        {"get", R"({"snapshotId":"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"})", ""},
        {"get", R"({"snapshotId":"x"})", kRefused},
        {"get", R"({"snapshotId":")" + kUuid + R"(","x":1})", kRefused},
        {"get", "{}", kRefused},
        {"receipt",
         R"({"snapshotId":")" + kUuid + R"(","versionId":")" + kUuid2 + R"(","requestHash":")" + kHash + R"("})", ""},
        {"receipt",
         R"({"snapshotId":")" + kUuid + R"(","versionId":")" + kUuid2 + R"(","requestHash":")" + std::string(63, 'a') +
             R"(A"})",
         kRefused},
        {"delete", R"({"snapshotId":")" + kUuid + R"(","expectedRevision":9007199254740991})", ""},
        {"delete", R"({"snapshotId":")" + kUuid + R"(","expectedRevision":9007199254740992})", kRefused},
        {"delete", R"({"snapshotId":")" + kUuid + R"(","expectedRevision":"1"})", kRefused},
        {"remove", R"({"snapshotId":")" + kUuid + R"("})", kRefused},
    });
    EXPECT_EQ(check("list", "[]"), kRefused);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string candidate(const std::string& type, const std::string& id, const std::string& version = kHash) {
    return R"({"version":")" + version + R"(","id":")" + id + R"(","type":")" + type + R"("})";
}

std::string witness(const std::string& limit = "1.0") {
    return R"({"ref":{"version":")" + kHash + R"(","id":"r"},"search":{"query":{"limit":)" + limit +
           R"(},"type":"task"}})";
}

std::string content(const std::string& candidates, const std::string& selected, const std::string& results = "[]",
                    const std::string& task = "  task-1  ", const std::string& rationale = "because") {
    return R"({"resultRefs":)" + results + R"(,"selectedRefs":)" + selected + R"(,"candidateRefs":)" + candidates +
           R"(,"rationaleAuthor":"user","visibleRationale":")" + rationale + R"(","localTaskRef":")" + task +
           R"(","localVersion":1.0})";
}

std::string put(const std::string& contentJson, const std::string& witnesses = "", const std::string& extra = "") {
    return R"({"snapshotId":")" + kUuid + R"(","versionId":")" + kUuid2 +
           R"(","baseRevision":0,"preferenceRevision":1,"content":)" + contentJson + R"(,"witnesses":[)" +
           (witnesses.empty() ? witness() : witnesses) + "]" + extra + "}";
}

std::string canonicalContent(const std::string& candidates, const std::string& selected,
                             const std::string& results = "[]", const std::string& task = "task-1",
                             const std::string& rationale = "because") {
    return R"({"localVersion":1,"localTaskRef":")" + task + R"(","visibleRationale":")" + rationale +
           R"(","rationaleAuthor":"user","candidateRefs":)" + candidates + R"(,"selectedRefs":)" + selected +
           R"(,"resultRefs":)" + results + "}";
}

std::string ordered(const std::string& type, const std::string& id) {
    return R"({"type":")" + type + R"(","id":")" + id + R"(","version":")" + kHash + R"("})";
}

TEST(ChoiceRequest, Put) {
    const std::string a = candidate("task", "A"), lowerA = candidate("task", "a");
    const std::string canonicalWitness =
        R"({"search":{"type":"task","query":{"view":"open","query":"","limit":1}},"ref":{"id":"r","version":")" +
        kHash + R"("}})";
    const std::string result = R"([{"caseId":")" + kUuid + R"(","id":")" + kUuid2 + R"(","version":1}])";
    auto expected = [&](const std::string& contentJson, const std::string& resolve = "[]") {
        return R"({"baseRevision":0,"content":)" + contentJson + R"(,"preferenceRevision":1,"resolveVersionIds":)" +
               resolve + R"(,"snapshotId":")" + kUuid + R"(","versionId":")" + kUuid2 + R"(","witnesses":[)" +
               canonicalWitness + "]}";
    };
    run({
        {"put", put(content("[" + a + "," + lowerA + "]", "[" + a + "," + a + "]", result)),
         expected(canonicalContent("[" + ordered("task", "A") + "," + ordered("task", "a") + "]",
                                   "[" + ordered("task", "A") + "," + ordered("task", "A") + "]", result))},
        {"put", put(content("[" + a + "]", "[]"), "", R"(,"resolveVersionIds":[")" + kUuid + R"("])"),
         expected(canonicalContent("[" + ordered("task", "A") + "]", "[]"), R"([")" + kUuid + R"("])")},
        {"put", put(content("[" + a + "]", "[" + lowerA + "]")), kRefused},
        {"put", put(content("[" + a + "," + a + "]", "[]")), kRefused},
        {"put", put(content("[]", "[]")), kRefused},
        {"put", put(content("[" + candidate("task", "A", std::string(63, 'a') + "B") + "]", "[]")), kRefused},
        {"put", put(content("[" + candidate("tasks", "A") + "]", "[]")), kRefused},
        {"put", put(content("[" + candidate("task", "") + "]", "[]")), kRefused},
        {"put", put(content("[" + candidate("task", repeat("\xF0\x9F\x98\x80", 161)) + "]", "[]")), kRefused},
        {"put", put(content("[" + a + "]", "[]", "[]", " \u3000 ")), kRefused},
        {"put", put(content("[" + a + "]", "[]", "[]", "t", repeat("\xF0\x9F\x98\x80", 1200))),
         expected(
             canonicalContent("[" + ordered("task", "A") + "]", "[]", "[]", "t", repeat("\xF0\x9F\x98\x80", 1200)))},
        {"put", put(content("[" + a + "]", "[]", "[]", "t", repeat("\xF0\x9F\x98\x80", 1201))), kRefused},
        {"put",
         put(content("[" + a + "]", "[]", R"([{"caseId":")" + kUuid + R"(","id":")" + kUuid2 + R"(","version":0}])")),
         kRefused},
        {"put",
         put(content("[" + a + "]", "[]",
                     "[" + repeat(result.substr(1, result.size() - 2) + ",", 16) + result.substr(1)),
             ""),
         kRefused},
        {"put", put(content("[" + a + "]", "[]"), witness("0")), kRefused},
        {"put",
         put(content("[" + a + "]", "[]"), "", R"(,"resolveVersionIds":[")" + kUuid + R"(",")" + kUuid + R"("])"),
         kRefused},
        {"put", put(content("[" + a + "]", "[]"), "", R"(,"other":1)"), kRefused},
        {"put", replaced(put(content("[" + a + "]", "[]")), R"("baseRevision":0)", R"("baseRevision":-1)"), kRefused},
        {"put", replaced(put(content("[" + a + "]", "[]")), R"("preferenceRevision":1)", R"("preferenceRevision":0)"),
         kRefused},
        {"put", replaced(put(content("[" + a + "]", "[]")), R"("localVersion":1.0)", R"("localVersion":"1")"),
         kRefused},
        {"put",
         replaced(put(content("[" + a + "]", "[]")), R"("rationaleAuthor":"user")", R"("rationaleAuthor":"agent")"),
         kRefused},
        {"put", replaced(put(content("[" + a + "]", "[]")), R"("snapshotId":")" + kUuid, R"("snapshotId":"x)"),
         kRefused},
        {"put", replaced(put(content("[" + a + "]", "[]")), R"(,"witnesses":[)" + witness() + "]", ""), kRefused},
        {"put", replaced(put(content("[" + a + "]", "[]")), witness(), ""), kRefused},
    });
}

TEST(ChoiceRequest, UnpairedSurrogatesAndTheContentLimit) {
    // An id with an unpaired surrogate is kept as UTF-16 and differs from the
    // same id with the replacement character; well formed it is plain text.
    auto broken = Parse(
        "put",
        *jstext::DecodeJSON(put(content("[" + candidate("hub", "x\\ud800") + "," + candidate("hub", "x\\ufffd") + "]",
                                        "[" + candidate("hub", "x\\ud800") + "]"))));
    ASSERT_TRUE(broken);
    const Value& refs = broken->find("content")->ordered().find("candidateRefs")->array().front();
    ASSERT_TRUE(refs.find("id")->isUnits());
    EXPECT_EQ(key(refs), "hub:\"x\\ud800\":" + kHash);
    EXPECT_TRUE(broken->find("content")->ordered().find("candidateRefs")->array()[1].find("id")->isString());
    EXPECT_EQ(boundedText(Value(std::u16string(u"\xD800\xD800")), 2, false), Value(std::u16string(u"\xD800\xD800")));
    EXPECT_FALSE(boundedText(Value(std::u16string(u"\xD800\xD800\xD800")), 2, false));

    // 64 candidates and 64 selections of 160-character ids stay within their
    // own limits but not within 32,768 bytes; fewer fit.
    auto many = [](int count) {
        std::string candidates = "[", selected = "[";
        for (int i = 0; i < count; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "%03d", i);
            candidates += (i ? "," : "") + candidate("capsule", id + std::string(157, 'i'));
            selected += (i ? "," : "") + candidate("capsule", id + std::string(157, 'i'));
        }
        return content(candidates + "]", selected + "]");
    };
    EXPECT_EQ(check("put", put(many(64))), kRefused);
    EXPECT_NE(check("put", put(many(40))), kRefused);

    // The limit counts the bytes of the canonical content as EncodeJSON
    // writes it: exactly 32,768 passes, one byte more fails.
    auto sized = [](int count, std::size_t rationale) {
        std::string candidates = "[";
        for (int i = 0; i < count; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "%03d", i);
            candidates += (i ? "," : "") + candidate("capsule", id + repeat("\xE4\xB8\x80", 157));
        }
        return content(candidates + "]", "[]", "[]", "t", std::string(rationale, 'r'));
    };
    auto bytes = [](const std::string& json) {
        auto canonical = parseContent(*jstext::DecodeJSON(json));
        return canonical ? jstext::EncodeJSON(*canonical)->size() : 0;
    };
    int count = 1;
    while (bytes(sized(count + 1, 1)) != 0 && bytes(sized(count + 1, 1)) + 1199 < 32768) ++count;
    ++count;
    const std::size_t base = bytes(sized(count, 1));
    ASSERT_GT(base, 0u);
    ASSERT_LE(base + 1199, 32769u + 1199);
    const std::size_t exact = 32768 - base + 1;
    ASSERT_GE(exact, 1u);
    ASSERT_LT(exact, 1200u);
    EXPECT_EQ(bytes(sized(count, exact)), 32768u);
    EXPECT_NE(check("put", put(sized(count, exact))), kRefused);
    EXPECT_EQ(check("put", put(sized(count, exact + 1))), kRefused);
}

}  // namespace
}  // namespace nimbra::choicesnapshots
