// The verification record check: one valid record per kind, and a table of
// single changes to them, each accepted or refused as the service would.
#include "verificationrecords/verificationrecords.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbra::verificationrecords {
namespace {

using protocol::Value;

constexpr const char* kEvidence = R"({
 "kind":"evidence","id":"123e4567-e89b-42d3-a456-426614174000","operationId":"123e4567-e89b-42d3-a456-426614174001",
 "caseId":"123e4567-e89b-42d3-a456-426614174002","expectedVersion":0,"reportedBy":"XQID0123456789ABCDEFGHIJKLMNOPQR",
 "synthetic":false,"evidenceType":"git-commit","reportedSourceState":"available","summary":"  commit found  ",
 "observedAt":"2026-07-01T10:00:00Z",
 "source":{"originSystem":"git","externalStableId":"abc","contentVersion":"1","originalAt":"2026-06-30T09:00:00.5Z",
           "issuer":"the repository","uri":" https://example.test/a?b=1 "}})";

constexpr const char* kVerification = R"({
 "kind":"verification","id":"123e4567-e89b-42d3-a456-426614174000","operationId":"123e4567-e89b-42d3-a456-426614174001",
 "caseId":"123e4567-e89b-42d3-a456-426614174002","expectedVersion":3,"reportedBy":"XQID0123456789ABCDEFGHIJKLMNOPQR",
 "synthetic":true,"target":{"id":"123e4567-e89b-42d3-a456-426614174003","version":1,"type":"attempt"},
 "scopeVersion":2,"method":"unit-test","scope":"the parser","conditions":{"os":"linux","cores":8,"clean":true},
 "observation":"passed","summary":"all green","evidenceRefs":[{"id":"123e4567-e89b-42d3-a456-426614174004","version":1}],
 "relationship":"independent","observedAt":"2026-07-01T10:00:00Z"})";

constexpr const char* kRevoke = R"({
 "kind":"revoke","id":"123e4567-e89b-42d3-a456-426614174000","operationId":"123e4567-e89b-42d3-a456-426614174001",
 "caseId":"123e4567-e89b-42d3-a456-426614174002","expectedVersion":999,"reportedBy":"XQID0123456789ABCDEFGHIJKLMNOPQR",
 "synthetic":false,"objectType":"evidence","reason":"mistaken"})";

Value parsed(const char* text) { return *protocol::Parse(text); }

// The record with one member (a path of members) set to the JSON text, or
// removed when the text is empty.
std::string changed(const char* base, std::initializer_list<std::string> path, const std::string& json) {
    Value record = parsed(base);
    Value* at = &record;
    auto it = path.begin();
    for (; std::next(it) != path.end(); ++it) at = at->find(*it);
    if (json.empty()) {
        at->object().erase(*it);
    } else {
        at->object().insert_or_assign(*it, *protocol::Parse(json));
    }
    return *protocol::Encode(record);
}

std::string repeated(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(ParseRecord, EachKindPassesAndTrimmedTextsAreReturnedTrimmed) {
    for (const char* fixture : {kEvidence, kVerification, kRevoke}) EXPECT_TRUE(parseRecord(fixture)) << fixture;
    auto record = parseRecord(kEvidence);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->find("summary")->string(), "commit found");
    EXPECT_EQ(record->find("source")->find("uri")->string(), " https://example.test/a?b=1 ");
}

TEST(ParseRecord, SingleChangesAreAcceptedOrRefused) {
    const std::string ref = R"({"id":"123e4567-e89b-42d3-a456-426614174004","version":1})";
    std::string refs51 = "[";
    for (int i = 0; i < 51; ++i) refs51 += (i ? "," : "") + ref;
    refs51 += "]";
    auto conditionsOf = [](int n) {
        std::string out = "{";
        for (int i = 0; i < n; ++i) out += (i ? ",\"c" : "\"c") + std::to_string(i) + "\":1";
        return out + "}";
    };
    const struct {
        const char* name;
        const char* base;
        std::initializer_list<std::string> path;
        std::string json;
        bool ok;
    } cases[] = {
        {"expectedVersion 0", kRevoke, {"expectedVersion"}, "0", true},
        {"expectedVersion 1000", kRevoke, {"expectedVersion"}, "1000", false},
        {"expectedVersion 1.0", kRevoke, {"expectedVersion"}, "1.0", true},
        {"expectedVersion 1e2", kRevoke, {"expectedVersion"}, "1e2", true},
        {"expectedVersion 1.5", kRevoke, {"expectedVersion"}, "1.5", false},
        {"expectedVersion as text", kRevoke, {"expectedVersion"}, "\"1\"", false},
        {"expectedVersion beyond doubles", kRevoke, {"expectedVersion"}, "1e400", false},
        {"unknown kind", kRevoke, {"kind"}, "\"retract\"", false},
        {"kind null", kRevoke, {"kind"}, "null", false},
        {"unknown member", kRevoke, {"extra"}, "1", false},
        {"missing caseId", kRevoke, {"caseId"}, "", false},
        {"revoke without reason", kRevoke, {"reason"}, "", false},
        {"revoke reason only white space", kRevoke, {"reason"}, "\"\\u3000 \\t\"", false},
        {"revoke with observedAt", kRevoke, {"observedAt"}, "\"2026-07-01T10:00:00Z\"", false},
        {"revoke with expiresAt", kRevoke, {"expiresAt"}, "null", false},
        {"objectType revoke", kRevoke, {"objectType"}, "\"revoke\"", false},
        {"id upper case", kRevoke, {"id"}, "\"123E4567-E89B-42D3-A456-426614174000\"", true},
        {"id version 9", kRevoke, {"id"}, "\"123e4567-e89b-92d3-a456-426614174000\"", false},
        {"id max UUID", kRevoke, {"id"}, "\"ffffffff-ffff-ffff-ffff-ffffffffffff\"", true},
        {"operationId null", kRevoke, {"operationId"}, "null", false},
        {"reportedBy lower case", kRevoke, {"reportedBy"}, "\"XQID0123456789abcdefghijklmnopqr\"", false},
        {"synthetic as text", kRevoke, {"synthetic"}, "\"false\"", false},
        {"taskId null", kRevoke, {"taskId"}, "null", true},
        {"taskId not a UUID", kRevoke, {"taskId"}, "\"x\"", false},
        {"participationId UUID", kRevoke, {"participationId"}, "\"00000000-0000-0000-0000-000000000000\"", true},
        {"participationScopeVersion null", kRevoke, {"participationScopeVersion"}, "null", false},
        {"participationScopeVersion 0", kRevoke, {"participationScopeVersion"}, "0", false},
        {"participationScopeVersion 2^53-1", kRevoke, {"participationScopeVersion"}, "9007199254740991", true},
        {"observedAt with an offset", kEvidence, {"observedAt"}, "\"2026-07-01T18:00:00+08:00\"", false},
        {"observedAt with a fraction", kEvidence, {"observedAt"}, "\"2026-07-01T10:00:00.123456Z\"", true},
        {"observedAt 30 February", kEvidence, {"observedAt"}, "\"2026-02-30T10:00:00Z\"", false},
        {"observedAt missing", kEvidence, {"observedAt"}, "", false},
        {"expiresAt null", kEvidence, {"expiresAt"}, "null", true},
        {"expiresAt without Z", kEvidence, {"expiresAt"}, "\"2026-07-01T10:00:00\"", false},
        {"evidenceType unknown", kEvidence, {"evidenceType"}, "\"rumour\"", false},
        {"reportedSourceState unknown", kEvidence, {"reportedSourceState"}, "\"gone\"", false},
        {"evidence with target", kEvidence, {"target"}, "null", false},
        {"source owner null", kEvidence, {"source", "owner"}, "null", false},
        {"source owner", kEvidence, {"source", "owner"}, "\" me \"", true},
        {"source extra member", kEvidence, {"source", "extra"}, "\"x\"", false},
        {"source without issuer", kEvidence, {"source", "issuer"}, "", false},
        {"source originSystem of 121", kEvidence, {"source", "originSystem"}, "\"" + std::string(121, 'a') + "\"",
         false},
        {"source contentHash", kEvidence, {"source", "contentHash"}, "\"" + std::string(64, 'a') + "\"", true},
        {"source contentHash upper case", kEvidence, {"source", "contentHash"}, "\"" + std::string(64, 'A') + "\"",
         false},
        {"source contentHash null", kEvidence, {"source", "contentHash"}, "null", false},
        {"source uri without scheme", kEvidence, {"source", "uri"}, "\"//example.test/a\"", false},
        {"source uri relative", kEvidence, {"source", "uri"}, "\"a/b\"", false},
        {"source uri null", kEvidence, {"source", "uri"}, "null", false},
        {"source uri with a space inside", kEvidence, {"source", "uri"}, "\"https://a.test/b c\"", false},
        {"source uri padded with U+0085", kEvidence, {"source", "uri"}, "\"\\u0085urn:x:y\\u0085\"", true},
        {"source uri of 2049", kEvidence, {"source", "uri"}, "\"urn:" + std::string(2045, 'a') + "\"", false},
        {"source uri of 2048", kEvidence, {"source", "uri"}, "\"urn:" + std::string(2044, 'a') + "\"", true},
        {"source originalAt with offset", kEvidence, {"source", "originalAt"}, "\"2026-06-30T09:00:00-01:00\"",
         false},
        {"source externalStableId of 1001", kEvidence, {"source", "externalStableId"},
         "\"" + std::string(1001, 'a') + "\"", false},
        {"source contentVersion of 240", kEvidence, {"source", "contentVersion"}, "\"" + std::string(240, 'a') + "\"",
         true},
        {"source contentVersion of 241", kEvidence, {"source", "contentVersion"}, "\"" + std::string(241, 'a') + "\"",
         false},
        {"source issuer of 4001", kEvidence, {"source", "issuer"}, "\"" + std::string(4001, 'a') + "\"", false},
        {"source not an object", kEvidence, {"source"}, "[]", false},
        {"evidence reason", kEvidence, {"reason"}, "\" why \"", true},
        {"evidence without summary", kEvidence, {"summary"}, "", false},
        {"evidence expiresAt", kEvidence, {"expiresAt"}, "\"2027-01-01T00:00:00Z\"", true},
        {"verification scopeVersion 0", kVerification, {"scopeVersion"}, "0", false},
        {"verification participationScopeVersion 1", kVerification, {"participationScopeVersion"}, "1", true},
        {"target type case", kVerification, {"target", "type"}, "\"case\"", false},
        {"target untyped", kVerification, {"target", "type"}, "", false},
        {"target version 0", kVerification, {"target", "version"}, "0", false},
        {"scope empty after trimming", kVerification, {"scope"}, "\"\\ufeff \"", false},
        {"method unknown", kVerification, {"method"}, "\"guess\"", false},
        {"observation unknown", kVerification, {"observation"}, "\"fine\"", false},
        {"relationship unknown", kVerification, {"relationship"}, "\"friend\"", false},
        {"conditions of 30", kVerification, {"conditions"}, conditionsOf(30), true},
        {"conditions of 31", kVerification, {"conditions"}, conditionsOf(31), false},
        {"condition empty text", kVerification, {"conditions", "note"}, "\"\"", true},
        {"condition null", kVerification, {"conditions", "note"}, "null", false},
        {"condition object", kVerification, {"conditions", "note"}, "{}", false},
        {"condition list", kVerification, {"conditions", "note"}, "[]", false},
        {"condition of 2001", kVerification, {"conditions", "note"}, "\"" + std::string(2001, 'a') + "\"", false},
        {"condition name of 80", kVerification, {"conditions", std::string(80, 'n')}, "1", true},
        {"condition name of 81", kVerification, {"conditions", std::string(81, 'n')}, "1", false},
        {"condition name astral 40", kVerification, {"conditions", repeated("\xF0\x9F\x98\x80", 40)}, "1", true},
        {"condition name astral 41", kVerification, {"conditions", repeated("\xF0\x9F\x98\x80", 41)}, "1", false},
        {"evidenceRefs empty", kVerification, {"evidenceRefs"}, "[]", true},
        {"evidenceRefs of 51", kVerification, {"evidenceRefs"}, refs51, false},
        {"reference with a type", kVerification, {"evidenceRefs"},
         R"([{"id":"123e4567-e89b-42d3-a456-426614174004","version":1,"type":"result"}])", false},
        {"reference version as text", kVerification, {"evidenceRefs"},
         R"([{"id":"123e4567-e89b-42d3-a456-426614174004","version":"1"}])", false},
        {"verification without relationship", kVerification, {"relationship"}, "", false},
        {"verification with source", kVerification, {"source"}, "{}", false},
    };
    for (const auto& c : cases) {
        const std::string record = changed(c.base, c.path, c.json);
        auto result = parseRecord(record);
        EXPECT_EQ(result.has_value(), c.ok) << c.name;
        if (!result) {
            EXPECT_EQ(result.error().code(), kInvalidRecord) << c.name;
            EXPECT_EQ(result.error().status(), 400) << c.name;
        }
    }
}

TEST(ParseRecord, TextsThatAreNotOneObjectAreRefused) {
    for (const char* text : {"", "null", "[]", "\"evidence\"", "{", "{} {}", "{\"kind\":\"revoke\",}"}) {
        auto result = parseRecord(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().code(), kInvalidRecord) << text;
    }
}

TEST(ParseRecord, ThePayloadLimitCountsBytes) {
    // The summary pads the record to the size, with three-byte characters.
    const std::string base = changed(kEvidence, {"summary"}, "\"\"");
    const std::size_t fixed = base.size();
    auto withBytes = [&](std::size_t total, std::string_view pad) {
        std::string record = base;
        const std::size_t room = total - fixed;
        std::string summary = repeated(std::string(pad), room / pad.size()) + std::string(room % pad.size(), 'a');
        record.insert(record.find(R"("summary":"")") + 11, summary);
        return record;
    };
    const std::string exact = withBytes(24000, "\xE4\xB8\x80");  // U+4E00: 3 bytes, 1 unit
    ASSERT_EQ(exact.size(), 24000u);
    EXPECT_FALSE(parseRecord(exact));  // examined: more than 4000 units of summary
    const std::string shortText = changed(kEvidence, {"summary"}, "\"" + repeated("\xE4\xB8\x80", 4000) + "\"");
    EXPECT_TRUE(parseRecord(shortText));
    EXPECT_FALSE(parseRecord(shortText + std::string(24001 - shortText.size(), ' ')));
    EXPECT_TRUE(parseRecord(shortText + std::string(24000 - shortText.size(), ' ')));
}

TEST(ParseRecord, LengthsCountUTF16Units) {
    const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two units
    EXPECT_TRUE(parseRecord(changed(kEvidence, {"summary"}, "\" " + repeated(astral, 2000) + " \"")));
    EXPECT_FALSE(parseRecord(changed(kEvidence, {"summary"}, "\"" + repeated(astral, 2000) + "a\"")));
    EXPECT_TRUE(parseRecord(changed(kEvidence, {"summary"}, "\"" + std::string(4000, 'a') + "\"")));
    EXPECT_FALSE(parseRecord(changed(kEvidence, {"summary"}, "\"" + std::string(4001, 'a') + "\"")));
    auto trimmed = parseRecord(changed(kEvidence, {"summary"}, "\"\\u00a0" + repeated(astral, 2000) + "\\u3000\""));
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->find("summary")->string(), repeated(astral, 2000));
}

TEST(ParseRecord, TheChecksAnswerEachMember) {
    Value record = parsed(R"({"n":12.0,"t":"  x  ","d":"2024-02-29T23:59:59Z","bad":"2023-02-29T00:00:00Z"})");
    EXPECT_TRUE(safe(record, "n", 12, 12));
    EXPECT_FALSE(safe(record, "missing", 0, 1));
    EXPECT_TRUE(text(record, "t", 1, 5, false));
    EXPECT_EQ(record.find("t")->string(), "  x  ");
    EXPECT_TRUE(text(record, "t", 1, 1, true));
    EXPECT_EQ(record.find("t")->string(), "x");
    EXPECT_TRUE(date(record, "d"));
    EXPECT_FALSE(date(record, "bad"));
    EXPECT_TRUE(reference(parsed(R"({"id":"123e4567-e89b-42d3-a456-426614174004","version":1})"), false));
    EXPECT_FALSE(reference(parsed(R"({"id":"123e4567-e89b-42d3-a456-426614174004","version":1})"), true));
}

}  // namespace
}  // namespace nimbra::verificationrecords
