#include "identityformat/sign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/missing_component.h"

namespace nimbra::identityformat {
namespace {

namespace fs = std::filesystem;

std::string Hex(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out;
}

std::string Unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// RFC 8032 section 7.1, test 1: a key, and its signature of the empty message.
constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kEmptySignatureHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b";
constexpr std::string_view kBody = "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n";
const std::string kKeyFile = "-----BEGIN PRIVATE KEY-----\n" + std::string(kBody) + "-----END PRIVATE KEY-----\n";
const std::string kPublicFile =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n-----END PUBLIC "
    "KEY-----\n";

PublicKey RfcPublic() {
    PublicKey key;
    auto raw = Unhex(kPublicHex);
    std::copy(raw.begin(), raw.end(), key.begin());
    return key;
}

// A PKCS#8 PEM file of a freshly generated key of another algorithm.
std::string ForeignKeyFile(const char* type, const char* param) {
    EVP_PKEY* key = param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                          : EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(1024));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return out;
}

TEST(Sign, DigestAndHmac) {
    EXPECT_EQ(Digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2, and the empty key.
    EXPECT_EQ(Hex(HmacSHA256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(Hex(HmacSHA256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Sign, CanonicalSortsByUtf16AndRewritesNumbers) {
    using protocol::Number;
    using protocol::Object;
    using protocol::Value;
    struct Case {
        Value in;
        std::string want;
    } cases[] = {
        {Value(Object{{"b", 1}, {"a", 2}, {"10", 3}, {"9", Value(Number{"1.0"})}}), R"({"10":3,"9":1,"a":2,"b":1})"},
        // U+1F600 is a surrogate pair (0xD83D...) and sorts before U+E000 in UTF-16.
        {Value(Object{{"\xEE\x80\x80", 1}, {"\xF0\x9F\x98\x80", 2}}), "{\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}"},
        {Value(protocol::Array{Value(Number{"-0.0"}), Value(Number{"1e21"}), Value(Number{"1E-7"}),
                               Value("\xE2\x80\xA8")}),
         "[0,1e+21,1e-7,\"\xE2\x80\xA8\"]"},
    };
    for (const auto& c : cases) {
        auto got = Canonical(c.in);
        ASSERT_TRUE(got) << c.want << ": " << got.error().text();
        EXPECT_EQ(*got, c.want);
    }
    EXPECT_FALSE(Canonical(Value(Number{"1e400"})));
}

TEST(Sign, CanonicalMatchesRfc8785Vectors) {
    const fs::path dir = fs::path(NIMBRA_SOURCE_DIR) / "tests/testdata/rfc8785";
    ASSERT_TRUE(fs::is_directory(dir / "input")) << "RFC 8785 vectors missing at " << dir;
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(dir / "input")) {
        SCOPED_TRACE(entry.path().filename().string());
        auto input = protocol::Parse(read(entry.path()));
        ASSERT_TRUE(input) << input.error().text();
        auto got = Canonical(*input);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, read(dir / "output" / entry.path().filename()));
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

TEST(Sign, PrivatePEMAcceptsOneEd25519Block) {
    for (const std::string& file :
         {kKeyFile, kKeyFile.substr(0, kKeyFile.size() - 1),
          "-----BEGIN PRIVATE KEY-----\r\n" + std::string(kBody.substr(0, 64)) + "\r\n-----END PRIVATE KEY-----\r\n",
          "a note before the key\n" + kKeyFile}) {
        auto key = PrivatePEM(file);
        ASSERT_TRUE(key) << file;
        EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(key->bytes().data()), key->bytes().size())),
                  std::string(kSeedHex) + std::string(kPublicHex));
    }

    // A key written by the crypto library itself.
    auto generated = ForeignKeyFile("ED25519", nullptr);
    ASSERT_TRUE(PrivatePEM(generated)) << generated;
}

TEST(Sign, PrivatePEMRefusals) {
    const std::string rsa = ForeignKeyFile("RSA", nullptr);
    const std::string ec = ForeignKeyFile("EC", "P-256");
    ASSERT_EQ(rsa.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    ASSERT_EQ(ec.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    // An Ed25519 key whose seed is one byte short.
    const std::string shortSeed =
        "-----BEGIN PRIVATE KEY-----\nMC0CAQAwBQYDK2VwBCEEH51hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn8=\n-----END "
        "PRIVATE KEY-----\n";
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"two blocks", kKeyFile + kKeyFile},
        {"EC PRIVATE KEY type",
         "-----BEGIN EC PRIVATE KEY-----\n" + std::string(kBody) + "-----END EC PRIVATE KEY-----\n"},
        {"PKCS#8 RSA", rsa},
        {"PKCS#8 EC", ec},
        {"a line after", kKeyFile + "more\n"},
        {"an empty line after", kKeyFile + "\n"},
        {"public key block", kPublicFile},
        {"no block", "just text\n"},
        {"empty", ""},
        {"no end line", "-----BEGIN PRIVATE KEY-----\n" + std::string(kBody)},
        {"bad base64", "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n"},
        {"not PKCS#8", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
        {"short seed", shortSeed},
    };
    for (const auto& c : cases) {
        auto key = PrivatePEM(c.file);
        ASSERT_FALSE(key) << c.name;
        EXPECT_EQ(key.error().text(), "native_key_invalid") << c.name;
        EXPECT_FALSE(key.error().coded()) << c.name;
    }
}

TEST(Sign, PublicPEMIsThreeLines) {
    auto text = PublicPEM(RfcPublic());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kPublicFile);

    for (int i = 0; i < 8; ++i) {
        std::array<uint8_t, 32> seed;
        ASSERT_TRUE(RandomBytes(seed));
        auto key = PrivateKey::fromSeed(seed);
        ASSERT_TRUE(key);
        auto pem = PublicPEM(key->publicKey());
        ASSERT_TRUE(pem);
        std::vector<std::string> lines;
        std::stringstream ss(*pem);
        for (std::string line; std::getline(ss, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 3u) << *pem;
        EXPECT_EQ(lines[1].size(), 60u);
        EXPECT_EQ(pem->back(), '\n');
    }
}

// The minimal key forms are read and written without the crypto library's
// decoders: for keys the library makes, every result must be the library's.
TEST(Sign, KeyFormsAgreeWithTheCryptoLibrary) {
    auto write = [](EVP_PKEY* key, bool isPrivate) {
        BIO* bio = BIO_new(BIO_s_mem());
        if (isPrivate) {
            PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        } else {
            PEM_write_bio_PUBKEY(bio, key);
        }
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return out;
    };
    for (int i = 0; i < 16; ++i) {
        EVP_PKEY* generated = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        ASSERT_NE(generated, nullptr);
        std::array<uint8_t, 32> seed{}, raw{};
        std::size_t seedSize = seed.size(), rawSize = raw.size();
        ASSERT_EQ(EVP_PKEY_get_raw_private_key(generated, seed.data(), &seedSize), 1);
        ASSERT_EQ(EVP_PKEY_get_raw_public_key(generated, raw.data(), &rawSize), 1);
        const std::string privateFile = write(generated, true), publicFile = write(generated, false);
        EVP_PKEY_free(generated);

        auto key = PrivatePEM(privateFile);
        ASSERT_TRUE(key) << privateFile;
        EXPECT_TRUE(std::equal(seed.begin(), seed.end(), key->seed().begin()));
        EXPECT_EQ(key->publicKey(), raw);
        auto text = PublicPEM(raw);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, publicFile);
    }
    // A key of the same length under another algorithm's identifier (X25519)
    // goes to the library, which refuses it.
    EXPECT_FALSE(PrivatePEM("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK25wBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n-----END PRIVATE KEY-----\n"));
}

TEST(Sign, SignIdentityPayloadMakesCompactJws) {
    auto key = PrivatePEM(kKeyFile);
    ASSERT_TRUE(key);
    const std::string payload = R"({"b":1,"a":"é"})";
    auto token = SignIdentityPayload(*key, payload, "");
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(std::count(token->begin(), token->end(), '.'), 2);
    EXPECT_EQ(token->find('='), std::string::npos);

    const auto first = token->find('.'), second = token->rfind('.');
    EXPECT_EQ(*DecodeBase64URL(token->substr(0, first)), R"({"alg":"Ed25519","typ":"nimbra-identity-control-v2+jws"})");
    EXPECT_EQ(*DecodeBase64URL(token->substr(first + 1, second - first - 1)), payload);
    auto signature = DecodeBase64URL(token->substr(second + 1));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(VerifyEd25519(key->publicKey(), token->substr(0, second), *signature));
    EXPECT_FALSE(VerifyEd25519(key->publicKey(), token->substr(0, second) + " ", *signature));
    EXPECT_FALSE(VerifyEd25519(key->publicKey(), token->substr(0, second), signature->substr(1)));

    auto typed = SignIdentityPayload(*key, payload, "nimbra-consent+jws");
    ASSERT_TRUE(typed);
    EXPECT_EQ(*DecodeBase64URL(typed->substr(0, typed->find('.'))), R"({"alg":"Ed25519","typ":"nimbra-consent+jws"})");
    // Ed25519 is deterministic: the same input gives the same token.
    EXPECT_EQ(*SignIdentityPayload(*key, payload, ""), *token);
}

TEST(Sign, KeysMatchRfc8032) {
    auto seed = Unhex(kSeedHex);
    auto key = PrivateKey::fromSeed(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(seed.data()), 32));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->publicKey(), RfcPublic());
    EXPECT_TRUE(VerifyEd25519(RfcPublic(), "", Unhex(kEmptySignatureHex)));
    EXPECT_FALSE(VerifyEd25519(RfcPublic(), "x", Unhex(kEmptySignatureHex)));

    // Moving a key wipes the source.
    PrivateKey moved = std::move(*key);
    EXPECT_EQ(moved.publicKey(), RfcPublic());
    for (uint8_t b : key->bytes()) EXPECT_EQ(b, 0);
}

TEST(Sign, Base64URL) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xFB\xFF", "-_8"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64URL(c.bytes), c.text);
        auto back = DecodeBase64URL(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.bytes);
    }
    for (std::string bad : {"Zg==", "Zh", "Zm9", "Z", "+/8", "Zm 9v", "Zm9v\n", "Zm9v."}) {
        auto got = DecodeBase64URL(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().text(), "invalid base64url");
    }
}

TEST(Sign, RandomBytesDiffer) {
    auto a = RandomBytes(32), b = RandomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(RandomBytes(0));
}

TEST(Sign, RandomUUIDIsVersionFourLowerCase) {
    auto a = RandomUUID(), b = RandomUUID();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(re2::RE2::FullMatch(*a, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << *a;
    EXPECT_TRUE(IsRandomUUID(*a));
    for (std::string_view other : {"", "3f2b8c1e-9d4a-4e6f-8a7b-1c2d3e4f5a6", "3F2B8C1E-9D4A-4E6F-8A7B-1C2D3E4F5A6B",
                                   "3f2b8c1e-9d4a-3e6f-8a7b-1c2d3e4f5a6b", "3f2b8c1e-9d4a-4e6f-7a7b-1c2d3e4f5a6b",
                                   "3f2b8c1e9d4a-4e6f-8a7b-1c2d3e4f5a6b-", "3f2b8c1e-9d4a-4e6f-8a7b-1c2d3e4f5a6g"})
        EXPECT_FALSE(IsRandomUUID(other)) << other;
}

TEST(Sign, Patterns) {
    const std::string hex64(64, 'a');
    struct Case {
        const re2::RE2& re;
        std::string text;
        bool match;
    } cases[] = {
        {connectionHash(), hex64, true},
        {connectionHash(), Digest("x"), true},
        {connectionHash(), std::string(64, 'A'), false},
        {connectionHash(), hex64 + "a", false},
        {connectionHash(), hex64 + "\n", false},
        {connectionSubject(), "XQID150123456789ABCDEFGHJKMNPQRS", true},
        {connectionSubject(), "XQID10ZZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
        {connectionSubject(), "XQID16ZZZZZZZZZZZZZZZZZZZZZZZZZZ", false},
        {connectionSubject(), "XQID10ZZZZZZZZZZZZZZZZZZZZZZZZZI", false},
        {connectionSubject(), "XQID10ZZZZZZZZZZZZZZZZZZZZZZZZZ", false},
        {connectionSubject(), "xqid10zzzzzzzzzzzzzzzzzzzzzzzzzz", false},
        {connectionScope(), "*", true},
        {connectionScope(), "manage-identity", true},
        {connectionScope(), "a" + std::string(63, ':'), true},
        {connectionScope(), "a" + std::string(64, 'b'), false},
        {connectionScope(), "1abc", false},
        {connectionScope(), "Manage", false},
        {connectionScope(), "**", false},
        {connectionScope(), "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(re2::RE2::FullMatch(c.text, c.re), c.match) << c.text;
}

TEST(Base64, StandardAlphabetWithPadding) {
    EXPECT_EQ(Base64(""), "");
    EXPECT_EQ(Base64("f"), "Zg==");
    EXPECT_EQ(Base64("fo"), "Zm8=");
    EXPECT_EQ(Base64("foo"), "Zm9v");
    EXPECT_EQ(Base64(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

}  // namespace
}  // namespace nimbra::identityformat
