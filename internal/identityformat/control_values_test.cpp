// The value rules: safe integers, truthiness, UUIDs, accepted times, public key texts.
#include "identityformat/control_values.h"

#include <gtest/gtest.h>

namespace nimbra::identityformat {
namespace {

using protocol::Number;
using protocol::Value;

Value N(const char* text) {
    return Value(Number{text});
}

TEST(ControlValues, SafeIntegerIsAValueRule) {
    for (const char* ok : {"0", "-0", "1.0", "1e0", "2.000", "9007199254740991", "0.5e1"})
        EXPECT_TRUE(connectionSafeInteger(N(ok))) << ok;
    for (const char* bad : {"-1", "0.5", "9007199254740992", "1e16", "1e400"})
        EXPECT_FALSE(connectionSafeInteger(N(bad))) << bad;
    EXPECT_FALSE(connectionSafeInteger(Value("2")));
    EXPECT_FALSE(connectionSafeInteger(Value(true)));
    EXPECT_FALSE(connectionSafeInteger(Value()));

    EXPECT_EQ(integer(N("2.9")), 2);
    EXPECT_EQ(integer(N("-2.9")), -2);
    EXPECT_EQ(integer(Value("7")), 0);
    EXPECT_TRUE(numberEqual(N("2.0"), 2));
    EXPECT_FALSE(numberEqual(N("2.5"), 2));
    EXPECT_FALSE(numberEqual(Value("2"), 2));
}

TEST(ControlValues, Truthiness) {
    EXPECT_FALSE(controlTruthy(nullptr));
    for (const Value& v : {Value(), Value(false), N("0"), N("-0.0"), N("1e-400"), Value("")})
        EXPECT_FALSE(controlTruthy(&v)) << *protocol::Encode(v);
    for (const Value& v :
         {Value(true), N("0.1"), N("1e400"), Value("0"), Value(protocol::Array{}), Value(protocol::Object{})})
        EXPECT_TRUE(controlTruthy(&v)) << *protocol::Encode(v);
}

TEST(ControlValues, UUIDsAreHyphenatedOnly) {
    for (const char* ok : {"123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000",
                           "00000000-0000-0000-0000-000000000000"})
        EXPECT_TRUE(controlUUID(Value(ok))) << ok;
    for (const char* bad : {"123e4567e89b12d3a456426614174000", "{123e4567-e89b-12d3-a456-426614174000}",
                            "urn:uuid:123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-42661417400g",
                            "123e4567-e89b-12d3-a456_426614174000", ""})
        EXPECT_FALSE(controlUUID(Value(bad))) << bad;
    EXPECT_FALSE(controlUUID(N("1")));
}

TEST(ControlValues, AcceptedAtReadsLikeDate) {
    struct Case {
        Value in;
        const char* want;  // nullptr: refused
    };
    const Case cases[] = {
        {Value(), "1970-01-01T00:00:00.000Z"},
        {Value(true), "1970-01-01T00:00:00.001Z"},
        {Value(false), "1970-01-01T00:00:00.000Z"},
        {N("1714521600000"), "2024-05-01T00:00:00.000Z"},
        {N("1714521600000.9"), "2024-05-01T00:00:00.000Z"},
        {N("-1.5"), "1969-12-31T23:59:59.999Z"},
        {N("8.64e15"), "+275760-09-13T00:00:00.000Z"},
        {N("-8.64e15"), "-271821-04-20T00:00:00.000Z"},
        {N("8.64e15001"), nullptr},
        {N("8640000000000001"), nullptr},
        {Value("2024-05-01"), "2024-05-01T00:00:00.000Z"},
        {Value("2024-05-01T02:00:00+02:00"), "2024-05-01T00:00:00.000Z"},
        {Value("2024-04-30T23:30:00.123456-00:30"), "2024-05-01T00:00:00.123Z"},
        {Value("2024-02-29T12:00:00Z"), "2024-02-29T12:00:00.000Z"},
        {Value("2023-02-29"), nullptr},
        {Value("2024-05-01T24:00:00Z"), nullptr},
        {Value("2024-05-01T00:00:60Z"), nullptr},
        {Value("2024-05-01T00:00:00"), nullptr},
        {Value("2024-05-01T00:00:00.Z"), nullptr},
        {Value("2024-5-1"), nullptr},
        {Value("yesterday"), nullptr},
        {Value(protocol::Array{}), nullptr},
        {Value(protocol::Object{}), nullptr},
    };
    for (const auto& c : cases) {
        auto got = controlAcceptedAt(&c.in);
        const std::string label = *protocol::Encode(c.in);
        if (c.want == nullptr) {
            ASSERT_FALSE(got) << label;
            EXPECT_EQ(got.error().message(), kControlChainInvalid);
        } else {
            ASSERT_TRUE(got) << label;
            EXPECT_EQ(*got, c.want) << label;
        }
    }
    EXPECT_EQ(*controlAcceptedAt(nullptr), "1970-01-01T00:00:00.000Z");
}

TEST(ControlValues, ConnectionObject) {
    EXPECT_TRUE(connectionObject("{\"a\":1} \n"));
    EXPECT_EQ(connectionObject(R"({"k":1,"k":2})")->find("k")->number().text, "2");
    for (std::string_view bad : {"null", "[]", "{} {}", "", "{\"a\":\"\xff\"}", "\xEF\xBB\xBF{}"}) {
        auto r = connectionObject(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), kControlChainInvalid);
        EXPECT_FALSE(IsControlChainSignatureInvalid(r.error()));
    }
    EXPECT_TRUE(IsControlChainSignatureInvalid(ErrControlChainSignatureInvalid()));
}

TEST(ControlValues, PublicKeyTexts) {
    const std::string pem =
        "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n-----END PUBLIC "
        "KEY-----\n";
    EXPECT_TRUE(connectionPublicPEM(pem));
    EXPECT_TRUE(connectionCanonicalPublic(pem));
    // Readable but not canonical: no final line break, text before the block.
    const std::string noBreak = pem.substr(0, pem.size() - 1);
    EXPECT_TRUE(connectionPublicPEM(noBreak));
    EXPECT_FALSE(connectionCanonicalPublic(noBreak));
    EXPECT_TRUE(connectionPublicPEM("note\n" + pem));
    EXPECT_FALSE(connectionCanonicalPublic("note\n" + pem));
    // Not readable at all.
    for (const std::string& bad :
         {pem + "\n", pem + pem,
          std::string("-----BEGIN PRIVATE KEY-----\n") +
              "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n" + "-----END PRIVATE KEY-----\n",
          std::string("")})
        EXPECT_FALSE(connectionPublicPEM(bad)) << bad;
    // The minimal DER is read without the crypto library; a key of another
    // algorithm, whose DER is as long, and an Ed25519 DER one byte short go to it.
    const std::string raw = "\xd7\x5a\x98\x01\x82\xb1\x0a\xb7\xd5\x4b\xfe\xd3\xc9\x64\x07\x3a\x0e\xe1\x72\xf3\xda\xa6\x23\x25\xaf\x02\x1a\x68\xf7\x07\x51\x1a";
    auto read = connectionPublicPEM(pem);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->begin(), read->end()), raw);
    for (const std::string& other :
         {std::string("-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
                      "-----END PUBLIC KEY-----\n"),
          std::string("-----BEGIN PUBLIC KEY-----\nMCkwBQYDK2VwAyAA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ==\n"
                      "-----END PUBLIC KEY-----\n")})
        EXPECT_FALSE(connectionPublicPEM(other)) << other;
}

}  // namespace
}  // namespace nimbra::identityformat
