// The validator library, one table per combinator.
#include "capsules/blocks.h"

#include <gtest/gtest.h>

#include "protocol/ordered.h"

namespace nimbra::capsules {
namespace {

using protocol::Value;

Value decoded(std::string_view text) { return *protocol::DecodeOrdered(text); }

// The validator's verdict on the JSON text: the canonical output, or "reject".
std::string run(const validator& v, std::string_view json) {
    auto out = v(decoded(json));
    return out ? *protocol::EncodeJSValue(*out) : "reject";
}

struct Case {
    const char* input;
    const char* output;
};

void table(const validator& v, std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(run(v, c.input), c.output) << c.input;
}

TEST(CapsuleBlocks, ShapeKeepsDescriptorOrderAndRefusesExtras) {
    validator v = shape({{"a", integer(1, 9)},
                         {"b", stringValue(false, 0, 5), true, {}},
                         {"c", nullable(integer(1, 9)), true, {}},
                         {"d", integer(1, 9), true, Value(7)}});
    table(v, {
                 {R"({"a":1})", R"({"a":1,"d":7})"},
                 {R"({"d":2,"b":"x","a":1})", R"({"a":1,"b":"x","d":2})"},
                 {R"({"a":1,"c":null})", R"({"a":1,"c":null,"d":7})"},
                 {R"({"a":1,"b":null})", "reject"},
                 {R"({"a":1,"e":1})", "reject"},
                 {R"({"b":"x"})", "reject"},
                 {R"({"a":0})", "reject"},
                 {R"([1])", "reject"},
                 {"null", "reject"},
                 {R"("a")", "reject"},
             });
    Value plain{protocol::Object{{"a", Value(2)}}};
    EXPECT_EQ(*protocol::EncodeJSValue(*v(plain)), R"({"a":2,"d":7})");
}

TEST(CapsuleBlocks, IntegerWorksOnDoubles) {
    table(integer(1, 20), {
                              {"1", "1"},
                              {"20", "20"},
                              {"0", "reject"},
                              {"21", "reject"},
                              {"8.0", "8"},
                              {"2e1", "20"},
                              {"8.5", "reject"},
                              {"1e400", "reject"},
                              {R"("8")", "reject"},
                              {"true", "reject"},
                              {"null", "reject"},
                              {"[8]", "reject"},
                              {"-0", "reject"},
                          });
    table(integer(1, kSafeMax), {{"9007199254740991", "9007199254740991"}, {"9007199254740992", "reject"}});
    table(integer(0, kSafeMax), {{"1.0000000000000000000001", "1"}, {"-0.0", "0"}});
}

TEST(CapsuleBlocks, StringValueCountsCodePointsAfterTrimming) {
    table(stringValue(true, 1, 5), {
                                       {"\"  abc \u00a0\"", R"("abc")"},
                                       {"\"  \u3000 \"", "reject"},
                                       {"\"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\"",
                                        "\"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\""},
                                       {"\"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\"", "reject"},
                                       {"\"\\u0085a\\u0085\"", "\"\u0085a\u0085\""},  // U+0085 is no white space here
                                       {"\"\\ufeffab\\u2029\"", R"("ab")"},
                                       {"5", "reject"},
                                       {"null", "reject"},
                                   });
    table(stringValue(false, 0, 160), {{R"("")", R"("")"}, {R"("  x  ")", R"("  x  ")"}});
}

TEST(CapsuleBlocks, PatternLiteralEnumerationNullableArray) {
    table(idValue(), {
                         {R"("123E4567-E89B-42D3-A456-426614174000")", R"("123E4567-E89B-42D3-A456-426614174000")"},
                         {R"("123e4567-e89b-02d3-a456-426614174000")", "reject"},
                         {R"("123e4567-e89b-92d3-a456-426614174000")", "reject"},
                         {R"("123e4567-e89b-42d3-c456-426614174000")", "reject"},
                         {R"("00000000-0000-0000-0000-000000000000")", R"("00000000-0000-0000-0000-000000000000")"},
                         {R"("ffffffff-ffff-ffff-ffff-ffffffffffff")", R"("ffffffff-ffff-ffff-ffff-ffffffffffff")"},
                         {R"("123e4567-e89b-42d3-a456-426614174000\n")", "reject"},
                         {R"(" 123e4567-e89b-42d3-a456-426614174000")", "reject"},
                     });
    table(subjectValue(), {
                              {R"("XQID0123456789ABCDEFGHIJKLMNOPQR")", R"("XQID0123456789ABCDEFGHIJKLMNOPQR")"},
                              {R"("XQID0123456789abcdefghijklmnopqr")", "reject"},
                              {R"("XQID0123456789ABCDEFGHIJKLMNOPQ")", "reject"},
                          });
    table(pattern(capabilityPattern()), {{R"("a:b._/-c")", R"("a:b._/-c")"}, {R"("-a")", "reject"}});
    table(literal(Value(true)), {{"true", "true"}, {"false", "reject"}, {R"("true")", "reject"}});
    table(literal(Value("version")), {{R"("version")", R"("version")"}, {R"("Version")", "reject"}});
    table(enumeration({"owned", "granted"}), {{R"("owned")", R"("owned")"}, {R"("Owned")", "reject"}, {"1", "reject"}});
    table(nullable(stringValue(false, 1, 2)), {{"null", "null"}, {R"("a")", R"("a")"}, {R"("")", "reject"}});
    std::string seventeen = "[";
    for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + R"("00000000-0000-0000-0000-000000000000")";
    seventeen += "]";
    table(array(1, 16, idValue()), {
                                       {"[]", "reject"},
                                       {seventeen.c_str(), "reject"},
                                       {R"(["00000000-0000-0000-0000-000000000000","x"])", "reject"},
                                       {R"(["00000000-0000-0000-0000-000000000000"])",
                                        R"(["00000000-0000-0000-0000-000000000000"])"},
                                       {"{}", "reject"},
                                   });
    table(refValue(), {{R"({"version":2.0,"id":"00000000-0000-0000-0000-000000000000"})",
                        R"({"id":"00000000-0000-0000-0000-000000000000","version":2})"},
                       {R"({"id":"00000000-0000-0000-0000-000000000000","version":0})", "reject"},
                       {R"({"id":"00000000-0000-0000-0000-000000000000","version":1,"type":"x"})", "reject"}});
}

TEST(CapsuleBlocks, DateTimeNeedsARealUTCInstant) {
    validator v = dateTime;
    table(v, {
                 {R"("2026-07-01T10:00:00Z")", R"("2026-07-01T10:00:00Z")"},
                 {R"("2026-07-01T10:00:00.5Z")", R"("2026-07-01T10:00:00.5Z")"},
                 {R"("2026-07-01T10:00:00.1234567890123Z")", R"("2026-07-01T10:00:00.1234567890123Z")"},
                 {R"("2024-02-29T00:00:00Z")", R"("2024-02-29T00:00:00Z")"},
                 {R"("2026-07-01T10:00:00+00:00")", "reject"},
                 {R"("2026-07-01t10:00:00Z")", "reject"},
                 {R"("2026-07-01T10:00:00z")", "reject"},
                 {R"("2026-02-30T10:00:00Z")", "reject"},
                 {R"("2025-02-29T10:00:00Z")", "reject"},
                 {R"("2026-13-01T10:00:00Z")", "reject"},
                 {R"("2026-07-01T24:00:00Z")", "reject"},
                 {R"("2026-07-01T23:59:60Z")", "reject"},
                 {R"("2026-07-01T10:00:00.Z")", "reject"},
                 {R"("2026-07-01T10:00:00Z\n")", "reject"},
                 {"0", "reject"},
             });
}

TEST(CapsuleBlocks, UrlValueTrimsAndDropsTabsAndBreaks) {
    validator v = urlValue;
    table(v, {
                 {R"("  https://example.test/a  ")", R"("https://example.test/a")"},
                 {R"("https://exa\tmple.test/a\nb\r")", R"("https://example.test/ab")"},
                 {R"("example.test/a")", "reject"},
                 {R"("/relative")", "reject"},
                 {R"("mailto:someone@example.test")", R"("mailto:someone@example.test")"},
                 {R"("http://exa mple.test")", "reject"},
                 {"1", "reject"},
             });
}

TEST(CapsuleBlocks, UtilityOperations) {
    EXPECT_EQ(jsTrim("\u3000\t a b \u2028\ufeff"), "a b");
    EXPECT_EQ(jsTrim("\u0085a"), "\u0085a");
    EXPECT_EQ(obj(Value(nullptr)), nullptr);
    EXPECT_NE(obj(decoded("{}")), nullptr);
    Value record = decoded(R"({"a":3,"b":"2.9","c":"x","d":-2.5})");
    EXPECT_EQ(number(record, "a"), 3);
    EXPECT_EQ(number(record, "c"), 0);
    EXPECT_EQ(number(record, "d"), -2);
    EXPECT_EQ(number(record, "missing"), 0);
    EXPECT_TRUE(unique(decoded("[]")));
    EXPECT_FALSE(unique(decoded(R"(["a","a"])")));
    EXPECT_TRUE(unique(decoded(R"(["a","A"])")));
    EXPECT_FALSE(unique(decoded(R"([{"a":1,"b":2},{"a":1,"b":2}])")));
}

}  // namespace
}  // namespace nimbra::capsules
