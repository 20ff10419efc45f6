// The configuration file: a table of documents and the codes they earn.
#include "native/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Number;
using protocol::Object;
using protocol::Value;
using test::TempDir;

const std::string kEd25519 =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAmL7/HRlVZ9uOzkCo8r/8o8an0DChSu+fDiplAz78TOo=\n-----END PUBLIC KEY-----\n";
const std::string kOtherEd25519 =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA64mjnp1fFoQnUqzTEAzeCQwnmjIzg1OL3WPTlIT3vPQ=\n-----END PUBLIC KEY-----";
const std::string kRSA =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBANyGFx/kVbtukr+a43pW5ckmUBYIx18Y\n"
    "y8nJdktv0OKSLiF6l74/hK29B7COL3yGhqPikMc/1CMi+wXEi/FkiesCAwEAAQ==\n"
    "-----END PUBLIC KEY-----\n";

Object pin(const std::string& pem = kEd25519) {
    return Object{{"kid", "k1"}, {"publicKeyPem", pem}, {"notBefore", 1}, {"notAfter", 2}, {"revoked", false}};
}

Object baseDocument() {
    return Object{
        {"version", 2},
        {"endpoint", "https://service.example"},
        {"website", "https://www.example"},
        {"dataDirectory", "/home/person/.nimbra"},
        {"trustedKeys", Object{{"k1", pin()}}},
    };
}

// A document with root pins instead of trusted keys.
Object rootPinned() {
    Object d = baseDocument();
    d.erase("trustedKeys");
    d["rootPins"] = Object{{"root-1", pin()}, {"root_2", pin(kOtherEd25519)}};
    d["trustDirectory"] = "/home/person/.nimbra/trust";
    return d;
}

using Edit = std::function<void(Object&)>;

Edit set(std::string key, Value v) {
    return [key, v](Object& d) { d[key] = v; };
}
Edit erase(std::string key) {
    return [key](Object& d) { d.erase(key); };
}
Edit rootPin(std::string member, Value v) {
    return [member, v](Object& d) {
        d = rootPinned();
        d["rootPins"].object()["root-1"].object()[member] = v;
    };
}

struct Case {
    const char* name;
    Edit edit;
    const char* code;  // nullptr: accepted
};

const Case kDocuments[] = {
    {"the base document", [](Object&) {}, nullptr},
    {"empty trusted keys", set("trustedKeys", Object{}), nullptr},
    {"root pins with a trust directory", [](Object& d) { d = rootPinned(); }, nullptr},
    {"root pins and trusted keys", [](Object& d) { d = rootPinned(); d["trustedKeys"] = Object{}; }, nullptr},
    {"root pin with trustedUntil", rootPin("trustedUntil", 9007199254740991), nullptr},
    {"network type hub", set("networkType", "hub"), nullptr},
    {"network type official", set("networkType", "official"), nullptr},
    {"endpoint with a port", set("endpoint", "https://service.example:8443"), nullptr},
    {"endpoint as IPv6 literal", set("endpoint", "https://[::1]:8443"), nullptr},
    {"scheme in capitals", set("endpoint", "HTTPS://service.example"), nullptr},
    {"member name in other case", [](Object& d) {
         Value dir = d.at("dataDirectory");  // copied: inserting may move the members
         d.erase("dataDirectory");
         d["DataDirectory"] = dir;
     },
     nullptr},
    {"raw sections hold anything", [](Object& d) { d["a2a"] = Array{1, "x"}; d["watchHost"] = "driver"; }, nullptr},

    {"unknown top-level member", set("extra", true), "native_configuration_invalid"},
    {"unknown member in a pin", [](Object& d) { d["trustedKeys"].object()["k1"].object()["x"] = 1; },
     "native_configuration_invalid"},
    {"pin member of the wrong type", [](Object& d) { d["trustedKeys"].object()["k1"].object()["notBefore"] = "1"; },
     "native_configuration_invalid"},
    {"version 1", set("version", 1), "native_configuration_invalid"},
    {"version as text", set("version", "2"), "native_configuration_invalid"},
    {"version 2.0", set("version", Number{"2.0"}), "native_configuration_invalid"},
    {"no version", erase("version"), "native_configuration_invalid"},
    {"relative data directory", set("dataDirectory", "home/.nimbra"), "native_configuration_invalid"},
    {"no data directory", erase("dataDirectory"), "native_configuration_invalid"},
    {"no trusted keys and no root pins", erase("trustedKeys"), "native_configuration_invalid"},
    {"null trusted keys", set("trustedKeys", nullptr), "native_configuration_invalid"},
    {"root pins without trust directory", [](Object& d) { d = rootPinned(); d.erase("trustDirectory"); },
     "native_configuration_invalid"},
    {"trust directory without root pins", set("trustDirectory", "/trust"), "native_configuration_invalid"},
    {"relative trust directory", [](Object& d) { d = rootPinned(); d["trustDirectory"] = "trust"; },
     "native_configuration_invalid"},
    {"root pin notBefore equals notAfter", rootPin("notAfter", 1), "native_configuration_invalid"},
    {"root pin with an RSA key", rootPin("publicKeyPem", kRSA), "native_configuration_invalid"},
    {"root pin with text after the key", rootPin("publicKeyPem", kEd25519 + "x"), "native_configuration_invalid"},
    {"root pin key over 256 bytes", rootPin("publicKeyPem", kEd25519 + std::string(256, ' ')),
     "native_configuration_invalid"},
    {"root pin negative notBefore", rootPin("notBefore", -1), "native_configuration_invalid"},
    {"root pin trustedUntil beyond 2^53-1", rootPin("trustedUntil", Number{"9007199254740992"}),
     "native_configuration_invalid"},
    {"root pin without revoked", [](Object& d) { d = rootPinned(); d["rootPins"].object()["root-1"].object().erase("revoked"); },
     "native_configuration_invalid"},
    {"33 root pins",
     [](Object& d) {
         d = rootPinned();
         for (int i = 0; i < 33; ++i) d["rootPins"].object()["k" + std::to_string(i)] = pin();
     },
     "native_configuration_invalid"},
    {"root pin id with a dot", [](Object& d) { d = rootPinned(); d["rootPins"].object()["a.b"] = pin(); },
     "native_configuration_invalid"},
    {"root pin id of 81 characters",
     [](Object& d) { d = rootPinned(); d["rootPins"].object()[std::string(81, 'k')] = pin(); },
     "native_configuration_invalid"},
    {"network type in capitals", set("networkType", "Official"), "native_configuration_invalid"},
    {"network type unknown", set("networkType", "private"), "native_configuration_invalid"},
    {"endpoint with trailing slash", set("endpoint", "https://service.example/"), "native_configuration_invalid"},
    {"endpoint with a path", set("endpoint", "https://service.example/v1"), "native_configuration_invalid"},
    {"endpoint with a query", set("endpoint", "https://service.example?a=1"), "native_configuration_invalid"},
    {"endpoint with a fragment", set("endpoint", "https://service.example#x"), "native_configuration_invalid"},
    {"endpoint with user information", set("endpoint", "https://u@service.example"), "native_configuration_invalid"},
    {"endpoint over http", set("endpoint", "http://service.example"), "native_configuration_invalid"},
    {"endpoint without host", set("endpoint", "https://:443"), "native_configuration_invalid"},
    {"endpoint with a bad port", set("endpoint", "https://service.example:x"), "native_configuration_invalid"},
    {"endpoint without scheme", set("endpoint", "service.example"), "native_configuration_invalid"},
    {"website with a path", set("website", "https://www.example/start"), "native_configuration_invalid"},
    {"website over http", set("website", "http://www.example"), "native_configuration_invalid"},
    // A path is cut at a NUL byte and would name another directory.
    {"NUL in the data directory", set("dataDirectory", std::string("/home/a\0/b", 10)),
     "native_configuration_invalid"},
    {"NUL in the trust directory",
     [](Object& d) { d = rootPinned(); d["trustDirectory"] = std::string("/trust\0x", 8); },
     "native_configuration_invalid"},
};

struct ConfigurationFile : ::testing::Test {
    TempDir tmp;
    std::string path = tmp / "config.json";

    Result<Configuration> read(std::string_view text) {
        test::writeFile(path, text);
        return ReadConfiguration(path);
    }
};

TEST_F(ConfigurationFile, TableOfDocuments) {
    for (const auto& c : kDocuments) {
        SCOPED_TRACE(c.name);
        Object doc = baseDocument();
        c.edit(doc);
        auto r = read(*protocol::Encode(doc));
        if (c.code == nullptr) {
            EXPECT_TRUE(r) << r.error().text();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code(), c.code);
            EXPECT_EQ(r.error().status(), 400);
            EXPECT_EQ(r.error().cause(), nullptr);  // the reader's message is not passed on
        }
    }
}

TEST_F(ConfigurationFile, KeepsMembersAndRawSections) {
    auto r = read(R"({"version":2,"endpoint":"https://service.example","website":"https://www.example",
        "dataDirectory":"/data","trustedKeys":{"k1":{"kid":"k1","publicKeyPem":"pem","notBefore":1,"notAfter":2,
        "trustedUntil":3,"revoked":true}},"networkType":"hub",
        "a2a":{"peers":[{"url":"https://peer.example","n":1.50}]},"workerPacks":null,"hostNotifications":[]})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->version, 2);
    EXPECT_EQ(r->dataDirectory, "/data");
    ASSERT_TRUE(r->trustedKeys);
    const Pin& k = r->trustedKeys->at("k1");
    EXPECT_EQ(k.publicKeyPem, "pem");
    EXPECT_EQ(k.trustedUntil, 3);
    EXPECT_TRUE(k.revoked);
    EXPECT_TRUE(r->rootPins.empty());
    ASSERT_TRUE(r->a2a);
    // The agent peers' section keeps its members in the order written and
    // every number's text.
    ASSERT_TRUE(r->a2a->isOrdered());
    const protocol::Value& peer = r->a2a->find("peers")->array()[0];
    EXPECT_EQ(peer.ordered().insertionOrder(), (std::vector<std::string>{"url", "n"}));
    EXPECT_EQ(peer.find("n")->number().text, "1.50");
    ASSERT_TRUE(r->workerPacks);  // written as null: present, for its reader to judge
    EXPECT_TRUE(r->workerPacks->isNull());
    EXPECT_FALSE(r->watchHost);
    ASSERT_TRUE(r->hostNotifications);
    EXPECT_TRUE(r->hostNotifications->isArray());
}

TEST_F(ConfigurationFile, RefusesWhatIsNotOneObject) {
    for (const char* text : {"", "[]", "null", "{} {}", "{\"version\":2} x", "{\"version\":2"}) {
        auto r = read(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().code(), "native_configuration_invalid") << text;
    }
}

TEST_F(ConfigurationFile, LimitsTheSizeTo64KiB) {
    std::string text = *protocol::Encode(baseDocument());
    text.resize(kMaxConfigurationBytes, ' ');
    EXPECT_TRUE(read(text));
    text += ' ';
    auto r = read(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "native_configuration_too_large");
    EXPECT_EQ(r.error().status(), 400);
}

TEST_F(ConfigurationFile, NeedsAnAbsoluteReadablePath) {
    test::writeFile(path, *protocol::Encode(baseDocument()));
    struct PathCase {
        std::string path;
        const char* code;
    };
    const PathCase cases[] = {
        {"", "native_configuration_path_required"},
        {"config.json", "native_configuration_path_required"},
        {"./config.json", "native_configuration_path_required"},
        {tmp / "missing.json", "native_configuration_unreadable"},
        {tmp.path(), "native_configuration_unreadable"},
        {tmp / "config.fifo", "native_configuration_unreadable"},
        {"/dev/null", "native_configuration_unreadable"},
        {path + std::string("\0.other", 7), "native_configuration_path_required"},
    };
    ASSERT_EQ(::mkfifo((tmp / "config.fifo").c_str(), 0600), 0);
    for (const auto& c : cases) {
        auto r = ReadConfiguration(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().code(), c.code) << c.path;
        EXPECT_EQ(r.error().status(), 400);
    }
    if (::geteuid() != 0) {
        ::chmod(path.c_str(), 0);
        auto r = ReadConfiguration(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "native_configuration_unreadable");
    }
}

}  // namespace
}  // namespace nimbra::native
