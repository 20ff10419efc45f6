// The A2A codec and value helpers, and the projection of peer answers.
#include "native/a2a/a2a_codec.h"

#include <gtest/gtest.h>

#include "native/a2a/a2a_projection.h"
#include "protocol/ordered.h"

namespace nimbra::native {
namespace {

using protocol::Value;

std::string roundTrip(std::string_view text) {
    auto value = a2aDecodeJSON(text);
    if (!value) return "error:" + value.error().text();
    return *a2aEncodeJSON(*value);
}

TEST(A2aCodec, KeepsLoneSurrogatesNumbersAndOrdersNames) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF\n\r\n{}", "{}"},
        {R"({"b":1,"a":2,"10":3,"9":4})", R"({"10":3,"9":4,"a":2,"b":1})"},
        {R"(["\uD800"])", R"(["\uD800"])"},
        {R"({"x":"abc\uDC00"})", R"({"x":"abc\uDC00"})"},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        {R"("\\ud800")", R"("\\ud800")"},
        {R"("ab\uD83D")", R"("ab\uD83D")"},
        {"1.0", "1"},
        {R"({"a":[{"b":{"c":"\uDBFF x"}}]})", R"({"a":[{"b":{"c":"\uDBFF x"}}]})"},
        {"\u2003 [1] \u2003", "[1]"},
        {"", "error:A2A: invalid journal JSON"},
        {"  \n ", "error:A2A: invalid journal JSON"},
        {"{} {}", "error:A2A: invalid journal JSON"},
        {"[\"\xFF\"]", "error:A2A: invalid journal JSON"},
    };
    for (const auto& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.in;
    // A number keeps its text after decoding.
    EXPECT_EQ(a2aDecodeJSON("1.0")->number().text, "1.0");
    EXPECT_TRUE(a2aDecodeJSON(R"("\uD800")")->isRaw());
    EXPECT_TRUE(a2aDecodeJSON(R"("\ud83d\ude00")")->isString());
    // A number beyond the range of a double is a number all the same: a
    // journal holding one stays readable, with the text as it was written.
    for (std::string_view huge : {"1e400", "-1e400", "123456789e999"}) {
        auto value = a2aDecodeJSON(R"({"a":)" + std::string(huge) + "}");
        ASSERT_TRUE(value) << huge << ": " << value.error().text();
        ASSERT_TRUE(value->find("a") && value->find("a")->isNumber()) << huge;
        EXPECT_EQ(value->find("a")->number().text, huge);
    }
}

TEST(A2aCodec, CloneCopiesRawStringsAndRefusesWhatCannotBeWritten) {
    const Value source = *a2aDecodeJSON(R"({"deep":[{"raw":"\uD800"}],"n":2.50})");
    auto copy = a2aClone(source);
    ASSERT_TRUE(copy);
    EXPECT_EQ(*a2aEncodeJSON(*copy), R"({"deep":[{"raw":"\uD800"}],"n":2.5})");
    protocol::Object bad;
    bad["n"] = Value(protocol::Number{"nope"});
    EXPECT_FALSE(a2aClone(Value(bad)));
    EXPECT_FALSE(a2aClone(Value(protocol::Array{})));
}

TEST(A2aCodec, IndentedTextIsTheIndentOfTheCompactText) {
    const std::string_view texts[] = {
        "{}",
        "[]",
        "1.50",
        R"("\uD800")",
        R"({"b":1,"a":[],"c":{},"10":[1,[2,{}],{"x":"a\uDC00"}],"9":null})",
        R"([[[]],{"k":"v: {[,]} \" x"},true,false,-0.0e1])",
        R"({"deep":{"er":{"est":[{"n":1},{"n":2}]}},"s":"line\nbreak"})",
    };
    for (std::string_view text : texts) {
        const Value value = *a2aDecodeJSON(text);
        for (std::string_view indent : {"  ", "\t", ""})
            EXPECT_EQ(*a2aEncodeIndented(value, indent), *protocol::Indent(*a2aEncodeJSON(value), indent))
                << text << " with indent of " << indent.size();
    }
    // An ordered object keeps its own order, nested at any depth.
    Value ordered = *protocol::DecodeOrdered(R"({"z":{"b":1,"a":[2,{}]},"a":[]})");
    const Value holder(protocol::Object{{"list", Value(protocol::Array{ordered, Value(1)})}, {"one", ordered}});
    EXPECT_EQ(*a2aEncodeIndented(holder, "  "), *protocol::Indent(*a2aEncodeJSON(holder), "  "));
    // A raw text that is no JSON is refused, as the compact text's indent refuses it.
    const Value bad(protocol::Object{{"raw", Value(protocol::Raw{"\"open"})}});
    EXPECT_FALSE(a2aEncodeIndented(bad, "  "));
    EXPECT_FALSE(protocol::Indent(*a2aEncodeJSON(bad), "  "));
}

TEST(A2aCodec, LoneEscapesAndSurrogateTails) {
    EXPECT_TRUE(a2aLoneEscape(R"("\uD800")"));
    EXPECT_TRUE(a2aLoneEscape(R"("abc\uDC00")"));
    EXPECT_TRUE(a2aLoneEscape(R"("\uD83D")"));
    EXPECT_TRUE(a2aLoneEscape(R"("\uD83Dx\uDE00")"));
    EXPECT_FALSE(a2aLoneEscape(R"("\uD83D\uDE00")"));
    EXPECT_FALSE(a2aLoneEscape(R"("\\ud800")"));
    EXPECT_FALSE(a2aLoneEscape(R"("plain")"));
    EXPECT_EQ(a2aSurrogateTail("ab", 0xD83D), R"("ab\ud83d")");
}

TEST(A2aCodec, ValueHelpers) {
    using P = std::pair<int64_t, bool>;
    EXPECT_EQ(a2aSafeInteger(Value(protocol::Number{"9007199254740991"})), P(9007199254740991, true));
    EXPECT_EQ(a2aSafeInteger(Value(protocol::Number{"9007199254740992"})), P(0, false));
    EXPECT_EQ(a2aSafeInteger(Value(protocol::Number{"1e3"})), P(1000, true));
    EXPECT_EQ(a2aSafeInteger(Value(protocol::Number{"2.0"})), P(2, true));
    EXPECT_EQ(a2aSafeInteger(Value(protocol::Number{"1.5"})), P(0, false));
    EXPECT_EQ(a2aSafeInteger(Value("7")), P(0, false));
    EXPECT_EQ(a2aSafeInteger(int64_t{1} << 60), P(int64_t{1} << 60, false));

    EXPECT_EQ(a2aJSString(Value(protocol::Number{"2.50"})), "2.5");
    EXPECT_EQ(a2aJSString(Value(true)), "true");
    EXPECT_EQ(a2aJSString(Value()), "");
    EXPECT_EQ(a2aJSString(Value(protocol::Object{})), "[object Object]");
    EXPECT_EQ(a2aJSString(*protocol::Parse(R"([1.50,null,"x"])")), "1.50,,x");

    EXPECT_TRUE(a2aIdentifier(std::string(512, 'a')));
    EXPECT_FALSE(a2aIdentifier(std::string(513, 'a')));
    EXPECT_FALSE(a2aIdentifier(""));
    EXPECT_FALSE(a2aIdentifier("a\tb"));
    EXPECT_FALSE(a2aIdentifier("a\xC2\x85"));

    EXPECT_TRUE(a2aCredentialValid(std::string(4096, 'a') + "=="));
    EXPECT_FALSE(a2aCredentialValid(std::string(4097, 'a')));
    EXPECT_FALSE(a2aCredentialValid("abc==="));
    EXPECT_FALSE(a2aCredentialValid("ab c"));
    EXPECT_FALSE(a2aCredentialValid("=="));
    EXPECT_TRUE(a2aCredentialValid("a-b._~+/9"));

    EXPECT_EQ(a2aHash("").size(), 64u);
    const auto object = a2aObject(*protocol::DecodeOrdered(R"({"b":1,"a":2})"));
    ASSERT_TRUE(object && object->isObject());
    EXPECT_FALSE(a2aObject(Value("x")));
}

TEST(A2aCodec, OperationErrorsSurviveWrapping) {
    const A2aOperationError unsettled{"assoc-1", ""};
    EXPECT_EQ(unsettled.text(), "A2A outcome unknown; inspect retained association before another action");
    const auto wrapped = fault::Error::wrap("outer", A2aOperationError{"assoc-2", "TASK_NOT_FOUND"}.error());
    auto found = A2aOperationError::in(wrapped);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->AssociationID, "assoc-2");
    EXPECT_EQ(found->Reason, "TASK_NOT_FOUND");
    EXPECT_FALSE(A2aOperationError::in(fault::Error::plain("x")));
}

// ---- projection -------------------------------------------------------------

std::string projected(std::string_view kind, std::string_view json) {
    return *protocol::EncodeJSValue(a2aProjection(kind, *protocol::DecodeOrdered(json)));
}

TEST(A2aProjection, KeepsKnownMembersInTheirOrder) {
    struct Case {
        std::string_view kind, in, out;
    };
    const Case cases[] = {
        {"task", R"({"extra":1,"status":{"state":3},"context_id":"c","id":"t"})",
         R"({"id":"t","contextId":"c","status":{"state":"TASK_STATE_COMPLETED"}})"},
        {"status", R"({"state":"completed"})", R"({"state":"UNRECOGNIZED"})"},
        {"status", R"({"state":0,"timestamp":""})", R"({"timestamp":""})"},
        {"message", R"({"role":1,"messageId":"m"})", R"({"messageId":"m","role":"ROLE_USER"})"},
        {"message", R"({"role":"user"})", R"({"role":"UNRECOGNIZED"})"},
        {"message", R"({"extensions":[null,2.50,"x"],"referenceTaskIds":[]})",
         R"({"extensions":["null","2.5","x"]})"},
        {"part", R"({"data":{"z":1},"text":"t"})", R"({"text":"t"})"},
        {"part", R"({"filename":"f","mediaType":"m"})", R"({"filename":"f","mediaType":"m"})"},
        {"part", R"({"raw":"-_8\n"})", R"({"raw":"+/8="})"},
        {"artifact", "3", "{}"},
        {"other", R"({"id":"x"})", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(projected(c.kind, c.in), c.out) << c.in;
    // Projecting a projection changes nothing.
    const Value once = a2aProjection("task", *protocol::DecodeOrdered(
        R"({"id":"t","contextId":"c","status":{"state":2,"message":{"parts":[{"text":"hi"}]}},
            "artifacts":[{"artifactId":"a","parts":[{"raw":"aGk"}]}]})"));
    EXPECT_EQ(a2aProjection("task", once), once);
}

TEST(A2aProjection, CutsAtUnitsWithoutSplittingAPair) {
    std::string text(1199, 'x');
    text += "\xF0\x9F\x98\x80";  // units 1,200 and 1,201
    const Value cut = a2aSlice(text, 1200);
    ASSERT_TRUE(cut.isRaw());
    EXPECT_EQ(cut.raw().text, "\"" + std::string(1199, 'x') + "\\ud83d\"");
    EXPECT_EQ(a2aSlice("abc", 2), Value("ab"));
    EXPECT_EQ(a2aBase64("aGk=garbage"), "hi");
    EXPECT_EQ(a2aBase64("a\nG k"), "hi");
}

Value task(std::string_view json) { return *protocol::DecodeOrdered(json); }

std::string snapshotError(const Value& answer, const Value* previous = nullptr) {
    auto r = a2aSnapshot(answer, previous);
    return r ? "ok" : r.error().text();
}

TEST(A2aProjection, SnapshotsBoundAndCheckAnswers) {
    auto first = a2aSnapshot(task(R"({"id":"t1","contextId":"c1","status":{"state":3,
        "message":{"parts":[{"text":"done"}]}},"artifacts":[{"artifactId":"a1","name":"n",
        "parts":[{"text":"hello","mediaType":"text/plain"},{"url":"https://x"}]}]})"),
                             nullptr);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first->findString("state"), "completed");
    EXPECT_EQ(*first->findString("text"), "done");
    const Value& part = first->find("artifacts")->array()[0].find("parts")->array()[1];
    EXPECT_EQ(*part.findString("kind"), "url");
    EXPECT_EQ(part.find("downloaded")->asBool(), false);

    EXPECT_EQ(snapshotError(task(R"({"id":"t1","contextId":"c1","status":{"state":2}})"), &*first),
              "A2A: peer task/state changed or invalid");
    EXPECT_EQ(snapshotError(task(R"({"id":"t1","contextId":"c1","status":{"state":3}})"), &*first), "ok");
    EXPECT_EQ(snapshotError(task(R"({"id":"t2","contextId":"c1","status":{"state":3}})"), &*first),
              "A2A: peer task/state changed or invalid");
    EXPECT_EQ(snapshotError(task(R"({"id":"t1","contextId":"c2","status":{"state":3}})"), &*first),
              "A2A: peer context changed or invalid");
    EXPECT_EQ(snapshotError(task(R"({"id":"t1","contextId":"c1","status":{}})")),
              "A2A: peer task/state changed or invalid");
    EXPECT_EQ(snapshotError(task(R"({"messageId":"m","taskId":"other"})"), &*first),
              "A2A: peer message association changed or invalid");
    EXPECT_EQ(snapshotError(task(R"({"id":"t","contextId":"c","status":{"state":1},
        "artifacts":[{"artifactId":"a","parts":[{"filename":"f"}]}]})")),
              "A2A: unsupported artifact part");
    EXPECT_EQ(snapshotError(task(R"({"id":"t","contextId":"c","status":{"state":1},
        "artifacts":[{"artifactId":"a"},{"artifactId":"a"}]})")),
              "A2A: invalid artifact");

    // A message after a task takes its context, task id and state.
    auto message = a2aSnapshot(task(R"({"messageId":"m1","parts":[{"text":"x"}]})"), &*first);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message->findString("contextId"), "c1");
    EXPECT_EQ(*message->findString("taskId"), "t1");
    EXPECT_EQ(*message->findString("state"), "completed");
}

TEST(A2aProjection, ArtifactAndSizeLimits) {
    auto withArtifacts = [](int artifacts, int parts) {
        std::string json = R"({"id":"t","contextId":"c","status":{"state":1},"artifacts":[)";
        for (int a = 0; a < artifacts; ++a) {
            json += (a ? "," : "") + std::string(R"({"artifactId":"a)") + std::to_string(a) + R"(","parts":[)";
            for (int p = 0; p < parts; ++p) json += std::string(p ? "," : "") + R"({"text":"x"})";
            json += "]}";
        }
        return task(json + "]}");
    };
    EXPECT_EQ(snapshotError(withArtifacts(64, 64)), "ok");
    EXPECT_EQ(snapshotError(withArtifacts(65, 1)), "A2A: too many artifacts");
    EXPECT_EQ(snapshotError(withArtifacts(1, 65)), "A2A: invalid artifact");

    // The projection's canonical text may be 1 MiB exactly.
    const std::string head = R"({"id":"t","contextId":"c","status":{"state":"TASK_STATE_SUBMITTED"},"metadata":{"p":")";
    const std::string tail = R"("}})";
    const std::size_t fill = 1'048'576 - head.size() - tail.size();
    EXPECT_EQ(snapshotError(task(head + std::string(fill, 'x') + tail)), "ok");
    EXPECT_EQ(snapshotError(task(head + std::string(fill + 1, 'x') + tail)), "A2A: response exceeds profile limit");
}

}  // namespace
}  // namespace nimbra::native
