// The shared value rules, the text helpers, the document shapes, the source
// permission record and the request bodies.
#include <gtest/gtest.h>

#include "jstext/jstext.h"
#include "trustpackages/trust_test_support.h"

namespace nimbra::trustpackages {
namespace {

using namespace testing;

Value Num(std::string text) { return Value(Number{std::move(text)}); }

TEST(TrustValues, OriginFollowsTheURLSerialiser) {
    const std::pair<const char*, bool> rows[] = {
        {"https://collab.example", true},       {"https://collab.example:8443", true},
        {"https://collab.example/", false},     {"https://Collab.example", false},
        {"https://collab.example:443", false},  {"http://collab.example", false},
        {"https://u@collab.example", false},    {"https://collab.example?x", false},
        {"https://collab.example#x", false},    {"https://collab.example/p", false},
        {"https://127.0.0.1", true},            {"https://0x7f.0.0.1", false},
        {"https://[::1]", true},                {"https://[0::1]", false},
        {"https://xn--mnchen-3ya.de", true},    {"https://münchen.de", false},
        {"https://", false},                    {"", false},
    };
    for (const auto& [text, ok] : rows) {
        const Value value(text);
        EXPECT_EQ(origin(&value), ok) << text;
    }
    EXPECT_FALSE(origin(nullptr));
    const Value number(1);
    EXPECT_FALSE(origin(&number));
}

TEST(TrustValues, IntegersAreJudgedByExactValue) {
    const std::tuple<Value, int64_t, bool> rows[] = {
        {Num("1"), 1, true},
        {Num("1.0"), 1, true},
        {Num("1e0"), 1, true},
        {Num("10e-1"), 1, true},
        {Num("1.5"), 0, false},
        {Num("-1"), 0, false},
        {Num("0"), 0, true},
        {Num("-0"), 0, true},
        {Num("9007199254740991"), 0, true},
        {Num("9007199254740992"), 0, false},
        {Num("9007199254740993"), 0, false},
        {Num("1e300"), 0, false},
        {Value("1"), 0, false},
        {Value(true), 0, false},
        {Value(), 0, false},
    };
    for (const auto& [value, min, ok] : rows) EXPECT_EQ(integer(&value, min), ok) << *protocol::Encode(value);
    const Value cut = Num("-2.9"), big = Num("1e30"), text("7");
    EXPECT_EQ(readInt(&cut), -2);
    EXPECT_EQ(readInt(&big), INT64_MAX);
    EXPECT_EQ(readInt(&text), 0);
    EXPECT_EQ(readInt(nullptr), 0);
}

TEST(TrustValues, TextLengthsCountCodePoints) {
    const Value astral(std::string(3, 'a') + "\xF0\x9F\x98\x80");  // four code points, five units
    EXPECT_TRUE(boundedText(&astral, 0, 4));
    EXPECT_FALSE(boundedText(&astral, 0, 3));
    const Value lone(std::u16string{u'a', 0xD800, u'b'});
    EXPECT_TRUE(boundedText(&lone, 3, 3));
    const Value exact(std::string(20'000, 'x')), over(std::string(20'001, 'x'));
    EXPECT_TRUE(boundedText(&exact, 0, 20'000));
    EXPECT_FALSE(boundedText(&over, 0, 20'000));
    const Value number(3);
    EXPECT_FALSE(boundedText(&number, 0, 10));
}

TEST(TrustValues, AudiencesAndSourceReferences) {
    const Person p = Person::make("a");
    Array hundred;
    for (int i = 0; i < 101; ++i) hundred.emplace_back(Person::make("s", 1000 + static_cast<uint64_t>(i)).subject);
    auto subjects = [](Array ids) { return Value(Object{{"kind", Value("subjects")}, {"subjectIds", Value(ids)}}); };
    Array first100(hundred.begin(), hundred.begin() + 100);
    const Value pub(Object{{"kind", Value("public")}});
    const Value pubExtra(Object{{"kind", Value("public")}, {"subjectIds", Value(Array{})}});
    const Value ok = subjects(first100), tooMany = subjects(hundred), repeated = subjects({Value(p.subject), Value(p.subject)}),
                empty = subjects({});
    EXPECT_TRUE(audience(&pub));
    EXPECT_FALSE(audience(&pubExtra));
    EXPECT_TRUE(audience(&ok));
    EXPECT_FALSE(audience(&tooMany));
    EXPECT_FALSE(audience(&repeated));
    EXPECT_FALSE(audience(&empty));

    Value ref = Ref("evidence", 1);
    EXPECT_TRUE(sourceRef(&ref));
    ref.object().insert_or_assign("caseId", Value(TestUUID(2)));
    EXPECT_TRUE(sourceRef(&ref));
    ref.object().insert_or_assign("caseId", Value());
    EXPECT_FALSE(sourceRef(&ref));
    Value wrongKind = Ref("note", 1), zero = Ref("proof", 1, 0);
    EXPECT_FALSE(sourceRef(&wrongKind));
    EXPECT_FALSE(sourceRef(&zero));
    const Value key = Ref("proof", 7, 3);
    EXPECT_EQ(sourceKey(&key), std::string("https://collab.example\0proof\0", 29) + TestUUID(7) + std::string("\0", 1) + "3");
}

TEST(TrustValues, TextHelpers) {
    const Value twoLines("a\nb"), trailing("a\n"), emptyText("");
    EXPECT_EQ(quote(&twoLines), u"> a\n> b");
    EXPECT_EQ(quote(&trailing), u"> a\n> ");
    EXPECT_EQ(quote(&emptyText), u"> ");
    EXPECT_EQ(jsJoin({}, u"、"), u"");
    EXPECT_EQ(jsJoin({u"x"}, u"、"), u"x");
    EXPECT_EQ(jsJoin({u"x", u"", u"y"}, u"、"), u"x、、y");
    EXPECT_TRUE(textValue(u"ok").isString());
    EXPECT_TRUE(textValue(std::u16string{0xDC00}).isUnits());
    EXPECT_TRUE(textValue(std::u16string{0xD83D, 0xDE00}).isString());

    EXPECT_EQ(date(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(date(1'700'000'000), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(date(253'402'300'799), "9999-12-31T23:59:59.000Z");
    EXPECT_EQ(date(253'402'300'800), "+010000-01-01T00:00:00.000Z");
    EXPECT_EQ(date(kMaxDateSeconds), "+275760-09-13T00:00:00.000Z");
    EXPECT_EQ(date(951'782'400), "2000-02-29T00:00:00.000Z");
}

TEST(TrustValues, CanonicalFormKeepsUnpairedSurrogatesAsEscapes) {
    const Value v(Object{{"b", Value(std::u16string{u'x', 0xD800})}, {"a", Num("1.0")}, {"\xC3\xA9", Value(true)}});
    EXPECT_EQ(*canonical(v), "{\"a\":1,\"b\":\"x\\ud800\",\"\xC3\xA9\":true}");
    auto back = jstext::DecodeJSON(*canonical(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->find("b")->units(), (std::u16string{u'x', 0xD800}));
    const Value null;
    EXPECT_TRUE(same(nullptr, &null));
    const Value one(1), oneText("1");
    EXPECT_FALSE(equalValue(&one, &oneText));
}

TEST(TrustValues, RepeatedMemberNamesAreFoundAtAnyDepth) {
    EXPECT_FALSE(jstext::HasRepeatedMember(R"({"a":1,"b":{"a":2},"c":[{"a":1},{"a":2}]})"));
    EXPECT_TRUE(jstext::HasRepeatedMember(R"({"a":1,"a":2})"));
    EXPECT_TRUE(jstext::HasRepeatedMember(R"({"a":1,"\u0061":2})"));
    EXPECT_TRUE(jstext::HasRepeatedMember(R"({"x":[{"k":"},{","k":1}]})"));
    EXPECT_FALSE(jstext::HasRepeatedMember(R"({"x":"\"a\":1,\"a\":2"})"));
    auto signedText = decodeSignedObject(R"({"kind":"grant","kind":"revoke"})", kInvalidInput);
    ASSERT_FALSE(signedText);
    EXPECT_EQ(signedText.error().code(), kInvalidInput);
    auto notObject = decodeObject("[1]");
    EXPECT_EQ(notObject.error().code(), kInvalidInput);
    auto notJSON = decodeObject("{");
    EXPECT_FALSE(notJSON.error().coded());
}

// ---- Permission records and request bodies --------------------------------

TEST(TrustPermission, RecordRules) {
    const Person author = Person::make("author");
    const Object base = PermissionRecord(author, Person::make("holder").subject, Ref("evidence", 1), std::string(64, 'a'));
    auto with = [&](const char* name, Value v) {
        Object r = base;
        r.insert_or_assign(name, std::move(v));
        return Value(r);
    };
    auto without = [&](const char* name) {
        Object r = base;
        r.erase(name);
        return Value(r);
    };
    const int64_t issued = kNow - 3600;
    const std::pair<Value, bool> rows[] = {
        {Value(base), true},
        {with("extra", Value(1)), false},
        {without("chainHead"), false},
        {with("expiresAt", Value(issued + 2'592'000)), true},
        {with("expiresAt", Value(issued + 2'592'001)), false},
        {with("expiresAt", Value(issued)), false},
        {with("version", Num("1.0")), true},
        {with("version", Value(2)), false},
        {with("version", Value("1")), false},
        {with("epoch", Value(0)), true},
        {with("epoch", Value(-1)), false},
        {with("epoch", Num("0.5")), false},
        {with("originalSignatureHash", Value()), true},
        {with("originalSignatureHash", Value("")), false},
        {with("originalSignatureHash", Value(std::string(64, 'A'))), false},
        {with("endpoint", Value("https://collab.example/")), false},
        {with("endpoint", Value("https://collab.example:443")), false},
        {with("trainingAllowed", Value("false")), false},
        {with("kind", Value("revoke")), true},
        {with("kind", Value("cancel")), false},
        {with("audience", Value(Object{{"kind", Value("subjects")},
                                       {"subjectIds", Value(Array{Value(author.subject), Value(author.subject)})}})),
         false},
        {with("sourceAuthorDeclaration", Value("I authorize")), false},
    };
    for (const auto& [record, ok] : rows) {
        auto parsed = ParsePermission(record);
        EXPECT_EQ(parsed.has_value(), ok) << *protocol::Encode(record);
        if (!parsed) {
            EXPECT_EQ(parsed.error().code(), kInvalidInput);
        }
        if (!parsed) {
            EXPECT_EQ(parsed.error().status(), 422);
        }
    }
}

TEST(TrustPermission, RequestBodies) {
    const Person p = Person::make("p");
    const Value pub(Object{{"kind", Value("public")}});
    auto selection = [](Object extra = {}) {
        Object s{{"ref", Ref("evidence", 1)}, {"mode", Value("copy")}};
        for (auto& [k, v] : extra) s.insert_or_assign(k, v);
        return Value(s);
    };
    Array fifty(50, selection()), fiftyOne(51, selection());
    const std::tuple<const char*, Value, bool> rows[] = {
        {"sources", Value(Object{{"selections", Value(Array{})}, {"audience", pub}, {"expiresAt", Value(1)}}), true},
        {"sources", Value(Object{{"selections", Value(fifty)}, {"audience", pub}, {"expiresAt", Value(1)}}), true},
        {"sources", Value(Object{{"selections", Value(fiftyOne)}, {"audience", pub}, {"expiresAt", Value(1)}}), false},
        {"sources", Value(Object{{"selections", Value(Array{selection({{"permissionId", Value(TestUUID(3))}})})},
                                 {"audience", pub},
                                 {"expiresAt", Value(1)}}),
         true},
        {"sources", Value(Object{{"selections", Value(Array{selection({{"permissionId", Value()}})})},
                                 {"audience", pub},
                                 {"expiresAt", Value(1)}}),
         false},
        {"sources", Value(Object{{"selections", Value(Array{})}, {"audience", pub}, {"expiresAt", Value(0)}}), false},
        {"preview",
         Value(Object{{"id", Value(TestUUID(1))}, {"operationId", Value(TestUUID(2))}, {"source", Ref("proof", 3)},
                      {"grantee", Value(p.subject)}, {"audience", pub}, {"expiresAt", Value(0)}}),
         true},
        {"revoke-preview", Value(Object{{"id", Value(TestUUID(1))}, {"operationId", Value(TestUUID(2))}}), true},
        {"submit", Value(Object{{"signed", Value("")}}), true},
        {"submit", Value(Object{{"signed", Value(std::string(29'999, 'x') + "\xF0\x9F\x98\x80")}}), true},
        {"submit", Value(Object{{"signed", Value(std::string(30'001, 'x'))}}), false},
        {"submit", Value(Object{{"signed", Value(std::u16string{0xD800})}}), false},
        {"receipt", Value(Object{{"id", Value(TestUUID(1))}}), true},
        {"status", Value(Object{{"id", Value("nope")}}), false},
        {"query", Value(Object{{"after", Value()}}), true},
        {"query", Value(Object{{"role", Value()}}), false},
        {"query", Value(Object{{"role", Value("grantee")}, {"x", Value(1)}}), false},
        {"cancel", Value(Object{{"id", Value(TestUUID(1))}}), false},
    };
    for (const auto& [action, body, ok] : rows) {
        auto parsed = Parse(action, body);
        EXPECT_EQ(parsed.has_value(), ok) << action << " " << protocol::Encode(body)->substr(0, 200);
        if (!parsed) {
            EXPECT_EQ(parsed.error().code(), kInvalidInput);
        }
    }
    auto query = Parse("query", Value(Object{}));
    ASSERT_TRUE(query);
    EXPECT_EQ(*protocol::Encode(*query), R"({"after":null,"role":"author"})");
}

// ---- Package input -----------------------------------------------------------

TEST(TrustInput, PackageInputRules) {
    const Person p = Person::make("p");
    auto input = [&](Array claims, Array sources, int64_t issued = kNow, int64_t expires = kNow + 86'400) {
        return Input(p, std::move(claims), std::move(sources), Value(Object{{"kind", Value("public")}}), issued,
                     expires);
    };
    Value spaced = Claim(1, " \t ok \xE3\x80\x80");
    auto parsed = ParsePortableInput(input({spaced}, {}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->find("claims")->array()[0].find("text")->string(), "ok");
    EXPECT_EQ(spaced.find("text")->string(), " \t ok \xE3\x80\x80");

    Value verified = Claim(1, "x");
    verified.object().insert_or_assign("capabilityVerified", Value(true));
    Value authority = Claim(1, "x");
    authority.object().insert_or_assign("authority", Value("verified"));
    Value nullSignature = ReferenceSource(p.subject, Ref("proof", 2));
    nullSignature.object().insert_or_assign("originalSignature", Value());
    Value other = ReferenceSource(p.subject, Ref("proof", 2));
    other.object().insert_or_assign("profile", Value("other"));
    Array limits17(17, Value("l")), limits16(16, Value("l"));
    Value tooManyLimits = ReferenceSource(p.subject, Ref("proof", 2));
    tooManyLimits.object().insert_or_assign("limitations", Value(limits17));
    Value enoughLimits = ReferenceSource(p.subject, Ref("proof", 2));
    enoughLimits.object().insert_or_assign("limitations", Value(limits16));
    const int64_t expires = kNow + 86'400;
    Value ciEarly = CISource(p.subject, 3, expires - 1);
    Value ciSame = CISource(p.subject, 3, expires);
    Value ciUnchecked = CISource(p.subject, 3, kNow - 100);
    Value ciOther = CISource(Person::make("q").subject, 3, expires);

    const std::pair<Value, bool> rows[] = {
        {input({Claim(1, "  ")}, {}), false},
        {input({verified}, {}), false},
        {input({authority}, {}), false},
        {input({Claim(1, "a"), Claim(1, "b")}, {}), true},
        {input({}, {ReferenceSource(p.subject, Ref("proof", 2))}), true},
        {input({}, {}), false},
        {input({Claim(1, "a")}, {}, kNow, kNow + 2'592'000), true},
        {input({Claim(1, "a")}, {}, kNow, kNow + 2'592'001), false},
        {input({Claim(1, "a")}, {}, kNow, kNow), false},
        {input({}, {nullSignature}), false},
        {input({}, {other}), false},
        {input({}, {tooManyLimits}), false},
        {input({}, {enoughLimits}), true},
        {input({}, {ciEarly}), false},
        {input({}, {ciSame}), true},
        {input({}, {ciUnchecked}), false},
        {input({}, {ciOther}), false},
        {input({Claim(1, std::string(4'000, 'x'))}, {}), true},
        {input({Claim(1, std::string(4'001, 'x'))}, {}), false},
    };
    for (const auto& [in, ok] : rows) {
        auto result = ParsePortableInput(in);
        EXPECT_EQ(result.has_value(), ok) << protocol::Encode(in)->substr(0, 400);
        if (!result) {
            EXPECT_EQ(result.error().code(), kInvalidInput);
        }
    }
}

TEST(TrustInput, IdentityDocumentShape) {
    Value doc = Person::make("p").document;
    EXPECT_TRUE(ParseIdentity(doc));
    Array events(10'000, Value(Object{}));
    doc.object().insert_or_assign("events", Value(events));
    EXPECT_TRUE(identityDocument(&doc));
    events.emplace_back(Object{});
    doc.object().insert_or_assign("events", Value(events));
    EXPECT_FALSE(identityDocument(&doc));
    doc.object().insert_or_assign("events", Value(Array{}));
    doc.object().insert_or_assign("authority", Value("https://collab.example"));
    EXPECT_TRUE(identityDocument(&doc));
    doc.object().insert_or_assign("authority", Value("https://collab.example/"));
    EXPECT_EQ(ParseIdentity(doc).error().code(), kInvalidInput);
}

}  // namespace
}  // namespace nimbra::trustpackages
