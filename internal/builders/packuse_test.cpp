#include "builders/packuse.h"

#include <gtest/gtest.h>

#include "protocol/json.h"

namespace nimbra::builders {
namespace {

using protocol::Value;

constexpr std::string_view kRecord =
    R"({"verificationRefs":[],"evidenceRefs":[],"configuration":{"version":3,"id":"22222222-2222-4222-8222-222222222222"},)"
    R"("attempt":{"version":1,"id":"33333333-3333-4333-8333-333333333333"},"caseId":"44444444-4444-4444-8444-444444444444",)"
    R"("pack":{"manifestHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","manifestId":"55555555-5555-4555-8555-555555555555","builderId":"66666666-6666-4666-8666-666666666666"},)"
    R"("kind":"record","expectedVersion":0,"id":"77777777-7777-4777-8777-777777777777","operationId":"88888888-8888-4888-8888-888888888888","schemaVersion":2.0})";

constexpr std::string_view kRecordBytes =
    R"({"schemaVersion":2,"operationId":"88888888-8888-4888-8888-888888888888","id":"77777777-7777-4777-8777-777777777777",)"
    R"("expectedVersion":0,"kind":"record","pack":{"builderId":"66666666-6666-4666-8666-666666666666",)"
    R"("manifestId":"55555555-5555-4555-8555-555555555555","manifestHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},)"
    R"("caseId":"44444444-4444-4444-8444-444444444444","attempt":{"id":"33333333-3333-4333-8333-333333333333","version":1},)"
    R"("configuration":{"id":"22222222-2222-4222-8222-222222222222","version":3},"result":null,"evidenceRefs":[],)"
    R"("verificationRefs":[],"follows":null})";

Value parse(std::string_view text) { return *protocol::Parse(text); }

// The record with one member replaced (or removed when value is empty).
Value with(std::string_view member, std::string_view value) {
    Value record = parse(kRecord);
    if (value.empty()) record.object().erase(std::string(member));
    else record.object()[std::string(member)] = parse(value);
    return record;
}

TEST(PackUseWire, RecordComesOutInItsFixedOrderWithNullsFilledAndTheSameBytesEveryTime) {
    auto first = PackUseWire(parse(kRecord));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, kRecordBytes);
    EXPECT_EQ(*PackUseWire(parse(kRecord)), *first);
    EXPECT_EQ(protocol::Parse(*first)->object().size(), 13u);
}

TEST(PackUseWire, RevokeIsTrimmedAndOrdered) {
    auto bytes = PackUseWire(parse(
        R"({"reason":"  \n no longer used \t","kind":"revoke","expectedVersion":5.0,"id":"77777777-7777-4777-8777-777777777777",)"
        R"("operationId":"ABCDEF00-7777-4777-8777-777777777777","schemaVersion":2})"));
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(*bytes,
              R"({"schemaVersion":2,"operationId":"ABCDEF00-7777-4777-8777-777777777777","id":"77777777-7777-4777-8777-777777777777",)"
              R"("expectedVersion":5,"kind":"revoke","reason":"no longer used"})");
}

TEST(PackUseWire, AcceptsWhatTheEventAllows) {
    const std::string ref = R"({"id":"99999999-9999-4999-8999-999999999999","version":1})";
    for (auto [member, value] : std::vector<std::pair<std::string_view, std::string>>{
             {"follows", R"({"id":"99999999-9999-4999-8999-999999999999","kind":"upgrade"})"},
             {"follows", R"({"kind":"retry","id":"99999999-9999-4999-8999-999999999999"})"},
             {"result", ref},
             {"evidenceRefs", "[" + ref + "]"},
             {"expectedVersion", "999"},
         }) {
        Value record = with(member, value);
        EXPECT_TRUE(PackUseWire(record)) << member << " " << value;
    }
    Value both = with("evidenceRefs", "[" + ref + "]");
    both.object()["verificationRefs"] = parse("[" + ref + "]");
    EXPECT_TRUE(PackUseWire(both));
    std::string reason(1000, 'x');
    EXPECT_TRUE(PackUseWire(parse(R"({"schemaVersion":2,"operationId":"77777777-7777-4777-8777-777777777777","id":"77777777-7777-4777-8777-777777777777","expectedVersion":0,"kind":"revoke","reason":"  )" + reason + R"( "})")));
}

TEST(PackUseWire, RefusesEveryBrokenRuleWithTheOneCode) {
    const std::string ref = R"({"id":"99999999-9999-4999-8999-999999999999","version":1})";
    std::string many = "[";
    for (int i = 0; i < 21; ++i)
        many += (i ? "," : "") + std::string(R"({"id":"99999999-9999-4999-8999-999999999999","version":)") +
                std::to_string(i + 1) + "}";
    many += "]";
    for (auto [member, value] : std::vector<std::pair<std::string_view, std::string>>{
             {"schemaVersion", "3"},
             {"schemaVersion", "\"2\""},
             {"expectedVersion", "1000"},
             {"expectedVersion", "-1"},
             {"expectedVersion", "1.5"},
             {"attempt", R"({"id":"99999999-9999-4999-8999-999999999999","version":0})"},
             {"attempt", R"({"id":"99999999-9999-4999-8999-999999999999","version":1001})"},
             {"evidenceRefs", many},
             {"evidenceRefs", "[" + ref + "," + ref + "]"},
             {"pack", R"({"builderId":"66666666-6666-4666-8666-666666666666","manifestId":"55555555-5555-4555-8555-555555555555","manifestHash":"Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"},
             {"follows", R"({"id":"99999999-9999-4999-8999-999999999999","kind":"other"})"},
             {"reason", "\"why\""},
             {"kind", "\"other\""},
             {"caseId", "\"44444444-4444-4444-7444-444444444444\""},
             {"caseId", "\"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\""},
             {"pack", ""},
         }) {
        auto bytes = PackUseWire(with(member, value));
        ASSERT_FALSE(bytes) << member << " " << value;
        EXPECT_EQ(bytes.error().code(), "invalid_builder_query");
        EXPECT_EQ(bytes.error().status(), 400);
    }
    const std::string revoke = R"({"schemaVersion":2,"operationId":"77777777-7777-4777-8777-777777777777","id":"77777777-7777-4777-8777-777777777777","expectedVersion":0,"kind":"revoke",)";
    EXPECT_FALSE(PackUseWire(parse(revoke + R"("reason":" \u2028 "})")));
    EXPECT_FALSE(PackUseWire(parse(revoke + R"("reason":")" + std::string(1001, 'x') + R"("})")));
    EXPECT_FALSE(PackUseWire(parse(revoke + R"("reason":"x","pack":{}})")));
    EXPECT_FALSE(Parse("packUseEventSchema", R"({} {})"));
    EXPECT_FALSE(Parse("noSuchSchema", R"({})"));
}

}  // namespace
}  // namespace nimbra::builders
