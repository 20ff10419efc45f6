// Redaction of credentials in local data, and the local JSON reader and writer.
#include "localdata/redaction.h"

#include <gtest/gtest.h>

#include "protocol/ordered.h"

namespace nimbra::localdata {
namespace {

using protocol::Value;

const std::string kMarker(kCredentialMarker);

std::string RedactOne(const std::string& text) {
    bool replaced = false;
    return redactText(text, replaced);
}

Redaction MustRedact(std::string_view json) {
    auto r = RedactJSON(json);
    EXPECT_TRUE(r) << json;
    return r ? std::move(*r) : Redaction{};
}

std::string Text(const Value& v) {
    return *localdata::Encode(v);
}

TEST(Redaction, RealLookingSecretsAreReplaced) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"Authorization: Bearer "
         "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
         "Authorization: " + kMarker},
        {"curl -H 'Authorization: Bearer abc/def+ghi==' https://api.example.com",
         "curl -H 'Authorization: " + kMarker + "==' https://api.example.com"},
        // Padding before a non-word character stays, as the closing word boundary asks.
        {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: " + kMarker + "=="},
        {"Basic dXNlcjpwYXNzd29yZA==x", kMarker + "x"},
        {"export GH=ghp_1234567890abcdefghijklmnopqrstuvwxyz", "export GH=" + kMarker},
        {"token github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz in CI", "token " + kMarker + " in CI"},
        {"gho_16C7e42F292c6912E7710c838347Ae178B4a and ghs_16C7e42F292c6912E7710c838347Ae178B4a",
         kMarker + " and " + kMarker},
        {"OPENAI_API_KEY=sk-proj-abcdefghijklmnop1234567890", "OPENAI_API_KEY=" + kMarker},
        {"key sk-ant-api03-abcdEFGH1234ijklMNOP_-xyz", "key " + kMarker},
        {"sk-abcdefghijklmnop", kMarker},
        {"slack xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", "slack " + kMarker},
        {"aws_access_key_id = AKIAIOSFODNN7EXAMPLE", "aws_access_key_id = " + kMarker},
        {"-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA7\n-----END RSA PRIVATE KEY-----\nafter",
         kMarker + "\nafter"},
        {"a\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----",
         "a\n" + kMarker},
        {"-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1h\n-----END PRIVATE KEY----- x -----BEGIN PRIVATE "
         "KEY-----\nAAA",
         kMarker + " x " + kMarker},
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----\ncut off", kMarker},
        {"DATABASE_URL=postgres://admin:s3cr3t@db.internal:5432/app",
         "DATABASE_URL=postgres://" + kMarker + "@db.internal:5432/app"},
        {"see https://bob:pa:ss@example.com/x", "see https://" + kMarker + "@example.com/x"},
        {"password=hunter22", "password=" + kMarker},
        {"PASSWORD: 'correct horse battery'", "PASSWORD: " + kMarker},
        {R"({"password": "p@ss w0rd", "user": "x"})", R"({"password": )" + kMarker + R"(, "user": "x"})"},
        {"db passwd = secret; next", "db passwd = " + kMarker + "; next"},
        {"the api key is 12345abcde", "the api key is " + kMarker},
        {"API_KEY: abc123,other", "API_KEY: " + kMarker + ",other"},
        {"client-secret=zz", "client-secret=" + kMarker},
        {"Secret Access Key: wJalrXUtnFEMI/K7MDENG", "Secret Access Key: " + kMarker},
        {"refresh_token: 1//0gAbC", "refresh_token: " + kMarker},
        {"密码：abc123", "密码：" + kMarker},
        {"私钥 = 0xdeadbeef", "私钥 = " + kMarker},
        {"run --password hunter2 --verbose", "run --password " + kMarker + " --verbose"},
        {"--client-secret=abc", "--client-secret=" + kMarker},
        {"--private-key \"/home/me/.ssh/id_ed25519\"", "--private-key " + kMarker},
        {"GET /cb?code=1&access_token=abc.def&x=1#top", "GET /cb?code=1&access_token=" + kMarker + "&x=1#top"},
        {"https://h/x?KEY=zzz#frag", "https://h/x?KEY=" + kMarker + "#frag"},
        {"?api_key=abc&x=1", "?api_key=" + kMarker + "&x=1"},
        // Quoted values and values holding '&' go whole: no query-like tail
        // inside them may cut the quoted value short.
        {R"(password="hunter2&token=abc")", "password=" + kMarker},
        {R"(mysql --password "hunter2&token=abc")", "mysql --password " + kMarker},
        {"client_secret='s3cr3tval&key=zzz'", "client_secret=" + kMarker},
        {R"({"password": "pa55word&key=1"})", R"({"password": )" + kMarker + "}"},
        {"password=abc123&token=xyz789", "password=" + kMarker},
        // A query parameter's own rule keeps the rest of the query; other
        // credentials inside the query are still found.
        {"/cb?access_token=abc&password=hunter2", "/cb?access_token=" + kMarker + "&password=" + kMarker},
        {"/login?user=a&password=hunter2", "/login?user=a&password=" + kMarker},
    };
    for (const auto& c : cases) {
        bool replaced = false;
        EXPECT_EQ(redactText(c.in, replaced), c.want) << c.in;
        EXPECT_TRUE(replaced) << c.in;
        // Redacting the result again changes nothing.
        EXPECT_EQ(redactText(c.want, replaced), c.want) << c.want;
        EXPECT_FALSE(replaced) << c.want;
    }
}

TEST(Redaction, LookAlikesSurvive) {
    for (const char* text : {
             "Bearer abc",
             "The bearer of this letter is welcome.",
             "Basic usage: run it",
             "ghp_short and gho_ and sk-1234",
             "task-abcdefghijklmnopqrstuvwxyz",
             "AKIA1234 and akiaiosfodnn7example",
             "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n-----END "
             "PUBLIC KEY-----\n",
             "https://example.com/path?q=1&page=2",
             "mail bob@example.com or https://bob@example.com",
             "ssh://git@github.com:22/x and http://localhost:8080/a@b",
             "passwords are long; forgot password?",
             "the password field",
             "tokens=5 and token_count=3",
             "--token-file=/tmp/t and --passwords x",
             "?keys=1&keyboard=2&tokenizer=3",
             "data:text/plain,hello",
             "xoxb-short",
             "",
             "普通的中文文本，没有密码。",
         }) {
        bool replaced = true;
        EXPECT_EQ(redactText(text, replaced), text);
        EXPECT_FALSE(replaced) << text;
    }
}

TEST(Redaction, MembersAndTextsReportOnceEach) {
    auto first = MustRedact(R"({"password":"anything at all","note":"Bearer abcde12345"})");
    EXPECT_EQ(Text(first.value), R"({"password":"[excluded credential]","note":"[excluded credential]"})");
    EXPECT_EQ(first.exclusions, (std::vector<Exclusion>{{"$.password", "credential"}, {"$.note", "credential"}}));

    auto again = MustRedact(Text(first.value));
    EXPECT_EQ(Text(again.value), Text(first.value));
    EXPECT_TRUE(again.exclusions.empty());

    auto twice = MustRedact(R"({"log":"password=a token ghp_1234567890abcdefghijklmnop"})");
    EXPECT_EQ(twice.exclusions, (std::vector<Exclusion>{{"$.log", "credential"}}));
}

TEST(Redaction, CredentialNames) {
    auto r = MustRedact(R"({"api-key":5,"Set-Cookie":null,"tokens":"x","ENV":{"HOME":"/h"},"Api_Key":[1],)"
                        R"("process.env":"x","client secret":"s","x":{"refreshToken":true}})");
    EXPECT_EQ(Text(r.value),
              R"({"api-key":"[excluded credential]","Set-Cookie":"[excluded credential]","tokens":"x",)"
              R"("ENV":"[excluded credential]","Api_Key":"[excluded credential]","process.env":"x",)"
              R"("client secret":"[excluded credential]","x":{"refreshToken":"[excluded credential]"}})");
    EXPECT_EQ(r.exclusions, (std::vector<Exclusion>{{"$.api-key", "credential"},
                                                    {"$.Set-Cookie", "credential"},
                                                    {"$.ENV", "credential"},
                                                    {"$.Api_Key", "credential"},
                                                    {"$.[field]", "credential"},
                                                    {"$.x.refreshToken", "credential"}}));
}

TEST(Redaction, KeyObjects) {
    auto whole = MustRedact(R"({"jwk":{"kty":"OKP","crv":"Ed25519","d":"secret","x":"pub"}})");
    EXPECT_EQ(Text(whole.value), R"({"jwk":"[excluded credential]"})");
    EXPECT_EQ(whole.exclusions, (std::vector<Exclusion>{{"$.jwk", "credential"}}));
    auto symmetric = MustRedact(R"([{"kty":1,"k":"x"}])");
    EXPECT_EQ(Text(symmetric.value), R"(["[excluded credential]"])");
    EXPECT_EQ(symmetric.exclusions, (std::vector<Exclusion>{{"$[0]", "credential"}}));

    auto walked = MustRedact(R"({"kty":"","d":"plain","k":0})");
    EXPECT_EQ(Text(walked.value), R"({"kty":"","d":"plain","k":0})");
    EXPECT_TRUE(walked.exclusions.empty());
    EXPECT_TRUE(MustRedact(R"({"kty":"OKP","x":"pub"})").exclusions.empty());
}

TEST(Redaction, InlineBinaryDepthAndPaths) {
    auto binary =
        MustRedact(R"({"img":"data:image/png;base64,AAAA","b":"DATA:x;BASE64,zz","t":"data:text/plain,a;base64,"})");
    EXPECT_EQ(Text(binary.value),
              R"({"img":"[excluded inline-binary]","b":"[excluded inline-binary]","t":"data:text/plain,a;base64,"})");
    EXPECT_EQ(binary.exclusions, (std::vector<Exclusion>{{"$.img", "inline-binary"}, {"$.b", "inline-binary"}}));

    // A text can report both kinds.
    auto both = MustRedact(R"(["data:;base64,password=x"])");
    EXPECT_EQ(both.exclusions, (std::vector<Exclusion>{{"$[0]", "credential"}, {"$[0]", "inline-binary"}}));

    std::string deep48, deep49, path = "$";
    for (int i = 0; i < 48; ++i) deep48 += '[';
    deep48 += "1";
    for (int i = 0; i < 48; ++i) deep48 += ']';
    deep49 = "[" + deep48 + "]";
    for (int i = 0; i < 49; ++i) path += "[0]";
    EXPECT_TRUE(MustRedact(deep48).exclusions.empty());
    auto cut = MustRedact(deep49);
    EXPECT_EQ(cut.exclusions, (std::vector<Exclusion>{{path, "depth-limit"}}));
    EXPECT_NE(Text(cut.value).find("\"[excluded depth-limit]\""), std::string::npos);

    auto paths =
        MustRedact(R"({"messages":[{"a b":{"_ok-1":["x","password: abcdefgh"]}},{"9":{"é":"Bearer 1234567890"}}]})");
    EXPECT_EQ(paths.exclusions, (std::vector<Exclusion>{{"$.messages[0].[field]._ok-1[1]", "credential"},
                                                        {"$.messages[1].[field].[field]", "credential"}}));
    EXPECT_EQ(Text(paths.value), R"({"messages":[{"a b":{"_ok-1":["x","password: [excluded credential]"]}},)"
                                 R"({"9":{"é":"[excluded credential]"}}]})");
    const std::string longName(65, 'a');
    EXPECT_EQ(MustRedact(R"({")" + longName + R"(":"--token t"})").exclusions[0].path, "$.[field]");
    EXPECT_EQ(MustRedact(R"({")" + longName.substr(1) + R"(":"--token t"})").exclusions[0].path,
              "$." + longName.substr(1));
}

TEST(Redaction, TheCredentialCheckAgreesWithTheRedaction) {
    std::string nested = "\"password=x\"", marked = "{\"password\":\"[excluded credential]\"}";
    for (int i = 0; i < 49; ++i) nested = "[" + nested + "]";
    std::string named = "{\"api-key\":1}";
    for (int i = 0; i < 48; ++i) named = "[" + named + "]";
    const std::string documents[] = {
        R"({"note":"Bearer abcde12345"})",
        R"({"a":[1,true,null,{"b":"plain text"}]})",
        R"({"jwk":{"kty":"OKP","d":"x"}})",
        R"({"kty":"","d":"plain","k":0})",
        R"({"Set-Cookie":null})",
        R"(["data:image/png;base64,AAAA"])",
        R"({"x":{"refreshToken":true}})",
        R"("\ud800 --token abcdef")",
        R"({"b":"x","b":"password=y"})",
        R"({"b":"password=y","b":"x"})",
        marked,
        nested,                // the credential lies below the depth limit
        nested.substr(1, nested.size() - 2),
        named,                 // a credential name at the deepest walked level
        "[" + named + "]",
        "[]",
    };
    for (const auto& document : documents) {
        auto redaction = MustRedact(document);
        bool excluded = false;
        for (const auto& e : redaction.exclusions) excluded |= e.kind == kCredential;
        auto found = ContainsCredentialJSON(document);
        ASSERT_TRUE(found) << document;
        EXPECT_EQ(*found, excluded) << document;
    }
    EXPECT_FALSE(ContainsCredentialJSON("{\"a\":"));
}

// The check of a value answers and fails exactly as the check of its
// encoding read back, also where reading back changes the value.
TEST(Redaction, TheValueCheckAgreesWithTheCheckOfItsEncoding) {
    auto parsed = [](std::string_view json) { return *protocol::Parse(json); };
    auto nest = [](Value inner, int levels) {
        for (int i = 0; i < levels; ++i) inner = Value(protocol::Array{std::move(inner)});
        return inner;
    };
    const Value credential("password=x");
    const std::vector<std::pair<std::string, Value>> cases = {
        {"a bearer token in a member", parsed(R"({"note":"Bearer abcde12345","n":1.50})")},
        {"plain values", parsed(R"({"a":[1,true,null,{"b":"plain text"}],"z":-0})")},
        {"a private JSON Web Key", parsed(R"({"jwk":{"kty":"OKP","d":"x"}})")},
        {"a key type that is a zero number", parsed(R"({"kty":0.0,"d":"x"})")},
        {"a credential name", parsed(R"({"x":{"refreshToken":true}})")},
        {"a marker in place", parsed(R"({"password":"[excluded credential]"})")},
        {"a bad byte beside a keyed secret", Value(std::string("\xff --token abcdef"))},
        {"a bad byte in a member name", Value(protocol::Object{{std::string("api\xff-key"), Value(1)}})},
        {"an unpaired surrogate in units", Value(std::u16string(u"\xd800 --token abcdef"))},
        {"a number beyond the double range", Value(protocol::Array{credential, Value(protocol::Number{"1e400"})})},
        {"a credential at the deepest walked level", nest(credential, kMaxRedactionDepth)},
        {"a credential below the depth limit", nest(credential, kMaxRedactionDepth + 1)},
        {"nesting past the value walk", nest(credential, kMaxRedactionDepth + 40)},
        {"nesting past the reader's limit", nest(credential, protocol::kMaxNestingDepth + 10)},
        {"a raw literal", Value(protocol::Raw{"[1]"})},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        auto direct = ContainsCredential(value);
        auto encoded = localdata::Encode(value);
        auto read = encoded ? ContainsCredentialJSON(*encoded) : Result<bool>(std::unexpected(encoded.error()));
        ASSERT_EQ(direct.has_value(), read.has_value()) << (direct ? read.error().text() : direct.error().text());
        if (direct) {
            EXPECT_EQ(*direct, *read);
        } else {
            EXPECT_EQ(direct.error().text(), read.error().text());
        }
    }
}

TEST(Redaction, ParseKeepsOrderAndWritesNumbersLikeECMAScript) {
    EXPECT_EQ(Text(*Parse(R"({"b":1,"2":2,"a":3,"1":4})")), R"({"1":4,"2":2,"b":1,"a":3})");
    EXPECT_EQ(Text(*Parse(R"({"x":1,"y":2,"x":3})")), R"({"x":3,"y":2})");
    EXPECT_EQ(Text(*Parse(R"([1.0,1e21,0.0000001,-0,123456789012345678901234,1.5e-7,4294967295])")),
              R"([1,1e+21,1e-7,0,1.2345678901234569e+23,1.5e-7,4294967295])");
    EXPECT_EQ(Text(*Parse(R"({"4294967295":1,"4294967294":2,"01":3,"0":4})")),
              R"({"0":4,"4294967294":2,"4294967295":1,"01":3})");

    auto trailing = Parse("{} x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message(), kInvalidJSON);
    EXPECT_FALSE(trailing.error().coded());
    auto range = Parse("[1e400]");
    ASSERT_FALSE(range);
    EXPECT_NE(range.error().message(), kInvalidJSON);
    auto syntax = Parse("{\"a\":}");
    ASSERT_FALSE(syntax);
    EXPECT_NE(syntax.error().message(), kInvalidJSON);
    EXPECT_FALSE(Parse(""));
    EXPECT_TRUE(Parse(" [] \n\t"));
    EXPECT_FALSE(RedactJSON("{} {}"));
}

struct Record {
    std::string note;
    static constexpr auto jsonFields = std::tuple{protocol::field("note", &Record::note)};
};

TEST(Redaction, EncodeWritesLineSeparatorsRaw) {
    EXPECT_EQ(*localdata::Encode(Value("a\u2028b\u2029c")), "\"a\u2028b\u2029c\"");
    EXPECT_EQ(*localdata::Encode(Value("<&>")), "\"<&>\"");
    // An escaped backslash before the letters u2028 stays as it was.
    EXPECT_EQ(*localdata::Encode(Value("\\u2028")), R"("\\u2028")");
    auto redacted = Redact(Record{"use password: abcdefgh\u2028next"});
    ASSERT_TRUE(redacted);
    EXPECT_EQ(Text(redacted->value), "{\"note\":\"use password: [excluded credential]\u2028next\"}");
}

// Multi-megabyte texts are scanned without deep recursion or backtracking.
TEST(Redaction, LargeTextsAndDeepDocuments) {
    std::string big;
    int secrets = 0;
    while (big.size() < (4u << 20)) {
        big += "ordinary words and numbers 12345, a link https://example.com/a?b=c and more text. ";
        if (++secrets % 50 == 0) big += "Bearer abcdefghijklmnop password=zzz ";
    }
    std::string json = *localdata::Encode(Value(big));
    auto r = RedactJSON(json);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exclusions.size(), 1u);
    EXPECT_EQ(r->value.string().find("Bearer abcdefghijklmnop"), std::string::npos);

    std::string unterminated = "-----BEGIN PRIVATE KEY-----" + std::string(3u << 20, 'A');
    EXPECT_EQ(RedactOne(unterminated), kMarker);
    std::string manyCandidates;
    for (int i = 0; i < 200000; ++i) manyCandidates += "password ";
    EXPECT_EQ(RedactOne(manyCandidates), manyCandidates);

    // Nesting far beyond the walk's limit is refused by the reader, not the stack.
    std::string deep(200000, '[');
    deep += std::string(200000, ']');
    EXPECT_FALSE(RedactJSON(deep));
}

}  // namespace
}  // namespace nimbra::localdata
