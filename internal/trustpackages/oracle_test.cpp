// Independent oracles: jose verifies the package signature and the credential
// with the public key, Python recomputes the credential's digests, the RFC 8785
// examples check the canonical form, and Node's Intl.Collator("en") orders the
// source keys.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "jstext/jstext.h"
#include "tests/support/missing_component.h"
#include "trustpackages/trust_test_support.h"

namespace nimbra::trustpackages {
namespace {

using namespace testing;

// A private directory that also serves as HOME and XDG home of the tools run.
class Scratch {
public:
    Scratch() {
        char pattern[] = "/tmp/trust-oracle-XXXXXX";
        dir_ = mkdtemp(pattern) ? pattern : "";
    }
    ~Scratch() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    std::string file(const std::string& name, const std::string& content) const {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Runs the command with this directory as HOME and XDG homes; standard output.
    std::string run(const std::string& command, int* status) const {
        const std::string env = "HOME=" + dir_ + " XDG_CONFIG_HOME=" + dir_ + " XDG_CACHE_HOME=" + dir_ +
                                " XDG_DATA_HOME=" + dir_ + " XDG_STATE_HOME=" + dir_ + " ";
        std::string out;
        if (FILE* pipe = popen((env + command).c_str(), "r")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
            *status = pclose(pipe);
        } else {
            *status = -1;
        }
        return out;
    }

private:
    std::string dir_;
};

bool Has(const char* command) { return std::system((std::string(command) + " >/dev/null 2>&1").c_str()) == 0; }

const std::string kJose = std::string(NIMBRA_SOURCE_DIR) + "/tests/e2e/node_modules/jose/dist/webapi/index.js";

class TrustOracle : public ::testing::Test {
protected:
    Person signer = Person::make("oracle-signer");
    Person author = Person::make("oracle-author", 5);

    Value package() {
        auto sealed = Sealed(signer, Input(signer, {Claim(1, "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80")},
                                           {CopySource(author, signer.subject, 2),
                                            ReferenceSource(author.subject, Ref("proof", 3))}));
        EXPECT_TRUE(sealed) << sealed.error().text();
        return *sealed;
    }
    Value bundle(const Value& container) {
        auto preview = PrepareVC(container, kNow);
        auto token = SignVC(*preview, kNow, KeySigner(signer.key));
        return *SealVC(*preview, *token, kNow);
    }
};

TEST_F(TrustOracle, JoseVerifiesThePackageAndTheCredential) {
    if (!Has("node --version")) NIMBRA_MISSING_COMPONENT("node is not installed");
    if (!std::filesystem::exists(kJose)) NIMBRA_MISSING_COMPONENT("jose is not installed in tests/e2e");
    const Value container = package();
    const Value b = bundle(container);
    Scratch scratch;
    const std::string input = scratch.file(
        "input.json", *protocol::Encode(Value(Object{{"pem", Value(signer.key.pem)},
                                                     {"signature", *member(container, "signature")},
                                                     {"manifest", *member(container, "manifestJson")},
                                                     {"credential", *member(b, "credential")}})));
    const std::string script = scratch.file("check.mjs", R"(
import * as jose from ')" + kJose + R"(';
import { readFileSync } from 'node:fs';
const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const key = await jose.importSPKI(input.pem, 'Ed25519');
const pkg = await jose.compactVerify(input.signature, key, { algorithms: ['Ed25519'] });
const vc = await jose.compactVerify(input.credential, key, { algorithms: ['Ed25519'] });
const payload = new TextDecoder().decode(vc.payload);
const canon = v => Array.isArray(v) ? '[' + v.map(canon).join(',') + ']'
  : v !== null && typeof v === 'object'
    ? '{' + Object.keys(v).sort().map(k => JSON.stringify(k) + ':' + canon(v[k])).join(',') + '}'
    : JSON.stringify(v);
process.stdout.write(JSON.stringify({
  packageType: pkg.protectedHeader.typ,
  packagePayloadIsManifest: new TextDecoder().decode(pkg.payload) === input.manifest,
  vcHeader: vc.protectedHeader,
  payloadIsCanonical: canon(JSON.parse(payload)) === payload,
}));
)");
    int status = 0;
    const std::string out = scratch.run("node " + script + " " + input, &status);
    ASSERT_EQ(status, 0) << out;
    auto result = jstext::DecodeJSON(out);
    ASSERT_TRUE(result) << out;
    EXPECT_EQ(*member(*result, "packageType"), Value("nimbra-trust-package-v1+jws"));
    EXPECT_EQ(*member(*result, "packagePayloadIsManifest"), Value(true));
    EXPECT_EQ(*member(*result, "payloadIsCanonical"), Value(true));
    EXPECT_EQ(*protocol::Encode(*member(*result, "vcHeader")),
              *protocol::Encode(Value(Object{{"alg", Value("Ed25519")},
                                             {"cty", Value("vc")},
                                             {"kid", Value(signer.key.keyId)},
                                             {"typ", Value("vc+jwt")}})));
}

TEST_F(TrustOracle, PythonRecomputesTheResourceDigests) {
    if (!Has("python3 --version")) NIMBRA_MISSING_COMPONENT("python3 is not installed");
    const Value container = package();
    auto preview = PrepareVC(container, kNow);
    ASSERT_TRUE(preview);
    const Value& resource = member(*member(*preview, "credential"), "relatedResource")->array()[0];
    Scratch scratch;
    const std::string canonicalText = *canonical(container);
    const std::string file = scratch.file("container.json", canonicalText);
    int status = 0;
    const std::string out = scratch.run(
        "python3 -c 'import hashlib,base64,sys; b=open(sys.argv[1],\"rb\").read(); "
        "print(\"urn:sha256:\"+hashlib.sha256(b).hexdigest()); "
        "print(\"sha384-\"+base64.b64encode(hashlib.sha384(b).digest()).decode())' " + file,
        &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(out, member(resource, "id")->string() + "\n" + member(resource, "digestSRI")->string() + "\n");
}

TEST(TrustCanonical, RFC8785Examples) {
    const std::pair<const char*, const char*> vectors[] = {
        {R"({
  "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
  "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
  "literals": [null, true, false]
})",
         "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
         "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}"},
        {R"({
  "\u20ac": "Euro Sign",
  "\r": "Carriage Return",
  "\ufb33": "Hebrew Letter Dalet With Dagesh",
  "1": "One",
  "\ud83d\ude00": "Emoji: Grinning Face",
  "\u0080": "Control",
  "\u00f6": "Latin Small Letter O With Diaeresis"
})",
         "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\","
         "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\","
         "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\",\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}"},
        {R"([1E21, 1e-7, 0.1, -0, 123456789012345680000, 5e-324])", "[1e+21,1e-7,0.1,0,123456789012345680000,5e-324]"},
    };
    for (const auto& [input, expected] : vectors) {
        auto value = jstext::DecodeJSON(input);
        ASSERT_TRUE(value) << input;
        EXPECT_EQ(*canonical(*value), expected);
    }
}

TEST(TrustCollation, AgreesWithIntlCollator) {
    if (!Has("node --version")) NIMBRA_MISSING_COMPONENT("node is not installed");
    const std::vector<std::string> texts = {
        "b",        "a",          "B",           "A",        "\xC3\xA9",   "e\xCC\x81", "e",       "E",
        "f",        "a-b",        "ab",          "a b",      "a_b",        "a.b",       "ab-",     std::string("a\0b", 3),
        std::string("ab\0", 3), std::string("\0ab", 3), "10",  "9",        "\xC3\x85",  "A\xCC\x8A", "\xE2\x84\xAB",
        "https://collab.example\x01", "co-op", "coop", "Coop", "\xC5\x93", "oe", "z", "\xC3\x9F", "ss",
    };
    std::vector<std::u16string> keys;
    Array list;
    for (const auto& t : texts) {
        keys.push_back(protocol::toUtf16(t));
        list.emplace_back(t);
    }
    auto ours = collationOrder(keys);
    ASSERT_TRUE(ours);
    Scratch scratch;
    const std::string file = scratch.file("keys.json", *protocol::Encode(Value(list)));
    int status = 0;
    const std::string out = scratch.run(
        "node -e 'const k=JSON.parse(require(\"fs\").readFileSync(process.argv[1],\"utf8\"));"
        "const c=new Intl.Collator(\"en\");"
        "process.stdout.write(JSON.stringify(k.map((_,i)=>i).sort((a,b)=>c.compare(k[a],k[b]))))' " + file,
        &status);
    ASSERT_EQ(status, 0);
    auto theirs = protocol::Parse(out);
    ASSERT_TRUE(theirs && theirs->isArray()) << out;
    std::string mine, node;
    for (std::size_t i : *ours) mine += std::to_string(i) + " ";
    for (const auto& i : theirs->array()) node += i.number().text + " ";
    EXPECT_EQ(mine, node);
    // Precomposed and decomposed forms compare equal and keep their input order.
    auto pair = collationOrder({u"\u00e9", u"e\u0301"});
    auto reversed = collationOrder({u"e\u0301", u"\u00e9"});
    EXPECT_EQ(*pair, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(*reversed, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace nimbra::trustpackages
