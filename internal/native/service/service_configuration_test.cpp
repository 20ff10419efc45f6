#include "native/service/service_configuration.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "identityformat/sign.h"
#include "libcurl/libcurl.h"
#include "native/testing/service_double_suite.h"
#include "protocol/record.h"

namespace nimbra::native {
namespace {

using protocol::Value;

constexpr int64_t kNow = 1'800'000'000;

std::string jsonText(std::string_view text) { return protocol::Encode(Value(text)).value(); }

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ServiceConfiguration : public test::ServiceDoubleSuite {
protected:
    static void SetUpTestSuite() {
        ServiceDoubleSuite::SetUpTestSuite();
        if (double_ == nullptr) return;
        for (const char* kid : {"site-1", "site-2", "root-1"})
            double_->control("/control/key", std::string(R"({"kid":")") + kid + R"("})");
    }
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        root_ = dir_.path();
    }

    static std::string pem(std::string_view kid) {
        return *double_->controlGet("/control/keys").find("keys")->find(kid)->findString("publicKeyPem");
    }
    static std::string key(std::string_view kid, const std::string& more = "", std::string pemText = "") {
        if (pemText.empty()) pemText = pem(kid);
        return R"({"kid":)" + jsonText(kid) + R"(,"publicKeyPem":)" + jsonText(pemText) +
               R"(,"notBefore":1700000000,"notAfter":1900000000,"revoked":false)" + more + "}";
    }
    static std::string document(const std::string& keys, const std::string& more = "") {
        return R"({"version":1,"endpoint":"https://api.service.test","operator":"Double Operator","signingKeys":[)" +
               keys + "]" + more + "}";
    }
    // Publishes the website's document; returns its exact bytes.
    static std::string publish(const std::string& body) {
        double_->control("/control/publish", R"({"host":"service.test","path":"/nimbra-web-config.json","body":)" +
                                                 jsonText(body) + "}");
        return body;
    }

    ServiceConfigurationOptions options(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0)) const {
        return ServiceConfigurationOptions{.HTTPClient = double_->client(timeout),
                                           .Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }};
    }
    ServiceConfigurationRequest request() const {
        return ServiceConfigurationRequest{.Website = double_->endpoint(), .Endpoint = "https://api.service.test"};
    }
    template <class T>
    static std::string code(const Result<T>& r) {
        return r ? std::string("ok") : std::string(r.error().code());
    }
    ServiceConfigurationRequest prepareRequest() const {
        auto r = request();
        r.DataDirectory = root_ + "/data/";
        r.Output = root_ + "/config.json";
        return r;
    }

    test::TempDir dir_;
    std::string root_;
};

TEST_F(ServiceConfiguration, InspectsTheWebsitesDocument) {
    const std::string body = publish(document(key("site-1") + "," + key("site-2", "", "") ));
    auto inspection = InspectServiceConfiguration(Context::background(), options(), request());
    ASSERT_TRUE(inspection) << inspection.error().text();
    EXPECT_EQ(inspection->Version, 2);
    EXPECT_EQ(inspection->Endpoint, "https://api.service.test");
    EXPECT_EQ(inspection->Website, double_->endpoint());
    EXPECT_EQ(inspection->Operator, "Double Operator");
    EXPECT_EQ(inspection->PublicConfigurationSHA256, identityformat::Digest(body));
    ASSERT_EQ(inspection->PublicFingerprints.size(), 2u);
    EXPECT_EQ(inspection->PublicFingerprints[0].KID, "site-1");
    // The fingerprint is of the DER the PEM's base64 holds.
    const std::string base64 = pem("site-1");
    std::string der;
    {
        std::string inner = base64.substr(base64.find('\n') + 1);
        inner = inner.substr(0, inner.find("-----"));
        inner.erase(std::remove(inner.begin(), inner.end(), '\n'), inner.end());
        unsigned char out[128];
        const int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(inner.data()), inner.size());
        der.assign(reinterpret_cast<char*>(out), 44);
        ASSERT_GE(n, 44);
    }
    EXPECT_EQ(inspection->PublicFingerprints[0].SHA256, identityformat::Digest(der));
    EXPECT_EQ(inspection->TrustedKeys.at("site-2").publicKeyPem, pem("site-2"));
    const auto encoded = protocol::Encode(*inspection).value();
    EXPECT_EQ(encoded.find("trustedUntil"), std::string::npos);
    EXPECT_NE(encoded.find(R"("site-1":{"publicKeyPem")"), std::string::npos) << encoded;
    // A document without operator reports null.
    publish(R"({"version":1,"endpoint":"https://api.service.test","signingKeys":[)" + key("site-1") + "]}");
    auto plain = InspectServiceConfiguration(Context::background(), options(), request());
    ASSERT_TRUE(plain);
    EXPECT_NE(protocol::Encode(*plain).value().find(R"("operator":null)"), std::string::npos);
}

TEST_F(ServiceConfiguration, ChecksTheDocument) {
    const std::string p = pem("site-1");
    std::string crlf = p;
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
    std::string many;
    for (int i = 0; i < 33; ++i) many += (i ? "," : "") + key("k" + std::to_string(i), "", p);
    const std::string kid160(160, 'k'), kid161(161, 'k');
    const std::pair<std::string, const char*> cases[] = {
        {document(key("site-1")), "ok"},
        {R"({"version":1.0,"endpoint":"https://api.service.test","signingKeys":[)" + key("site-1") + "]}", "ok"},
        {R"({"version":1e0,"endpoint":"https://api.service.test","signingKeys":[)" + key("site-1") + "]}", "ok"},
        {R"({"version":2,"endpoint":"https://api.service.test","signingKeys":[)" + key("site-1") + "]}",
         "native_service_configuration_selection_mismatch"},
        {document(key("site-1"), R"(,"extra":1)"), "native_service_configuration_selection_mismatch"},
        {R"({"version":1,"endpoint":"https://other.service.test","signingKeys":[)" + key("site-1") + "]}",
         "native_service_configuration_selection_mismatch"},
        {R"({"version":1,"endpoint":"https://api.service.test/","signingKeys":[)" + key("site-1") + "]}",
         "native_service_configuration_selection_mismatch"},
        {document(""), "native_service_configuration_selection_mismatch"},
        {document(many), "native_service_configuration_selection_mismatch"},
        {"[1]", "native_service_configuration_json_invalid"},
        {"{} {}", "native_service_configuration_json_invalid"},
        {document(key("site-1", "", p + "\n\n")), "ok"},
        {document(key("site-1", "", "\n" + p)), "native_service_configuration_signing_key_invalid"},
        {document(key("site-1", "", "x" + p)), "native_service_configuration_signing_key_invalid"},
        {document(key("site-1", "", crlf)), "native_service_configuration_signing_key_invalid"},
        {document(key("a\tb", "", p)), "native_service_configuration_signing_key_invalid"},
        {document(key(kid160, "", p)), "ok"},
        {document(key(kid161, "", p)), "native_service_configuration_signing_key_invalid"},
        {document(key("site-1") + "," + key("site-1")), "native_service_configuration_signing_key_invalid"},
        {document(key("site-1", R"(,"extra":true)")), "native_service_configuration_signing_key_invalid"},
        {document(R"({"kid":"site-1","publicKeyPem":)" + jsonText(p) + R"(,"notBefore":5,"notAfter":5,"revoked":false})"),
         "native_service_configuration_signing_key_invalid"},
        {document(R"({"kid":"site-1","publicKeyPem":)" + jsonText(p) + R"(,"notBefore":1,"notAfter":2.5,"revoked":false})"),
         "native_service_configuration_signing_key_invalid"},
        {document(R"({"kid":"site-1","publicKeyPem":)" + jsonText(p) + R"(,"notBefore":1,"notAfter":2})"),
         "native_service_configuration_signing_key_invalid"},
        // Only revoked, only future, or one current among expired keys.
        {document(key("site-1", "").replace(key("site-1").find("false"), 5, "true")),
         "native_service_configuration_no_current_key"},
        {document(R"({"kid":"site-1","publicKeyPem":)" + jsonText(p) +
                  R"(,"notBefore":1800000001,"notAfter":1900000000,"revoked":false})"),
         "native_service_configuration_no_current_key"},
        {document(R"({"kid":"old","publicKeyPem":)" + jsonText(p) +
                  R"(,"notBefore":1,"notAfter":1800000000,"revoked":false},)" + key("site-1")),
         "ok"},
    };
    for (const auto& [body, expected] : cases) {
        publish(body);
        EXPECT_EQ(code(InspectServiceConfiguration(Context::background(), options(), request())), expected) << body;
    }
}

TEST_F(ServiceConfiguration, SortsFailuresOfTheExchange) {
    publish(document(key("site-1")));
    auto fault = [](const std::string& members) { double_->fault("GET", "/nimbra-web-config.json", members); };
    struct Case {
        std::string fault;
        const char* code;
    };
    const Case cases[] = {
        {R"("status":302,"headers":[["Location","https://elsewhere.test/"]])", "native_service_configuration_unavailable"},
        {R"("status":404)", "native_service_configuration_unavailable"},
        {R"("status":503,"json":{"error":"busy"})", "native_service_configuration_temporarily_unavailable"},
        {R"("repeat":16384)", "native_service_configuration_selection_mismatch"},
        {R"("repeat":16385,"declaredLength":"")", "native_service_configuration_bounded_read_failed"},
        {R"("repeat":20000)", "native_service_configuration_unavailable"},
        {R"("drop":true)", "native_service_configuration_temporarily_unavailable"},
        {R"("delay":2)", "native_service_configuration_temporarily_unavailable"},
    };
    for (const auto& c : cases) {
        double_->reset();
        publish(document(key("site-1")));
        fault(c.fault);
        EXPECT_EQ(code(InspectServiceConfiguration(Context::background(), options(std::chrono::milliseconds(700)),
                                                   request())),
                  c.code)
            << c.fault;
    }
    // The redirect was not followed.
    EXPECT_EQ(double_->log().array().size(), 1u);

    // A certificate from an unknown CA.
    double_->reset();
    publish(document(key("site-1")));
    ASSERT_TRUE(libcurl::load());
    CURL* h = curl_easy_init();
    const std::string entry = "service.test:" + double_->endpoint().substr(double_->endpoint().rfind(':') + 1) +
                              ":127.0.0.1";
    curl_slist* resolve = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    auto untrusted = options();
    untrusted.HTTPClient = HTTPSClient::adopt(h, std::chrono::seconds(5));
    EXPECT_EQ(code(InspectServiceConfiguration(Context::background(), untrusted, request())),
              "native_service_configuration_unavailable");
    untrusted.HTTPClient.reset();
    curl_slist_free_all(resolve);

    // A cancelled caller gets its own error.
    auto ctx = Context::background();
    ctx.cancel();
    auto cancelled = InspectServiceConfiguration(ctx, options(), request());
    ASSERT_FALSE(cancelled);
    EXPECT_FALSE(cancelled.error().code().starts_with("native_service_configuration"));
}

// libcurl reports only that a name could not be resolved; what the resolver
// answers decides between a website that does not exist and one out of reach
// for now (no network: set-up goes on pending).
TEST(ServiceConfigurationName, SortsANameThatCouldNotBeResolvedByTheResolversAnswer) {
    static std::vector<std::string> asked;
    static int answer = 0;
    testhooks::nameLookup = [](const std::string& host) {
        asked.push_back(host);
        return answer;
    };
    struct Case {
        int answer;
        const char* code;
    };
    const Case cases[] = {
        {EAI_AGAIN, "native_service_configuration_temporarily_unavailable"},
        {EAI_FAIL, "native_service_configuration_temporarily_unavailable"},
        {EAI_SYSTEM, "native_service_configuration_temporarily_unavailable"},
        {0, "native_service_configuration_temporarily_unavailable"},
        {EAI_NONAME, "native_service_configuration_unavailable"},
        {EAI_NODATA, "native_service_configuration_unavailable"},
    };
    for (const Case& c : cases) {
        answer = c.answer;
        asked.clear();
        // A reserved name that no resolver ever resolves.
        auto r = InspectServiceConfiguration(Context::background(), {},
                                             {.Website = "https://www.nimbra-name.invalid"});
        ASSERT_FALSE(r) << c.answer;
        EXPECT_EQ(r.error().code(), c.code) << c.answer;
        EXPECT_EQ(asked, std::vector<std::string>{"www.nimbra-name.invalid"});
    }
    testhooks::nameLookup = nullptr;
}

TEST_F(ServiceConfiguration, RefusesWhatIsNotAnOrigin) {
    publish(document(key("site-1")));
    const std::string port = double_->endpoint().substr(double_->endpoint().rfind(':'));
    const std::pair<std::string, const char*> cases[] = {
        {double_->endpoint(), "ok"},
        {double_->endpoint() + "/", "native_service_configuration_origin_invalid"},
        {"https://Service.test" + port, "native_service_configuration_origin_invalid"},
        {"HTTPS://service.test" + port, "native_service_configuration_origin_invalid"},
        {"https://service.test:443", "native_service_configuration_origin_invalid"},
        {double_->endpoint() + "/path", "native_service_configuration_origin_invalid"},
        {"https://user@service.test" + port, "native_service_configuration_origin_invalid"},
        {"http://service.test" + port, "native_service_configuration_origin_invalid"},
    };
    for (const auto& [website, expected] : cases) {
        auto r = request();
        r.Website = website;
        EXPECT_EQ(code(InspectServiceConfiguration(Context::background(), options(), r)), expected) << website;
    }
}

TEST_F(ServiceConfiguration, PreparesANewConfigurationFileOnce) {
    const std::string body = publish(document(key("site-1") + "," + key("a<b>&c", "", pem("site-2"))));
    auto r = prepareRequest();
    r.NetworkType = "official";
    auto prepared = PrepareServiceConfiguration(Context::background(), options(), r);
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(*prepared->findString("output"), root_ + "/config.json");
    EXPECT_EQ(*prepared->findString("trustSource"), "explicitly-selected-website-over-HTTPS");
    EXPECT_EQ(*prepared->findString("publicConfigurationSha256"), identityformat::Digest(body));
    EXPECT_EQ(prepared->find("rootFingerprints"), nullptr);
    for (const char* member : {"connected", "identityCreated", "dataDirectoryCreated", "automaticKeyRefresh"})
        EXPECT_EQ(*prepared->find(member), Value(false)) << member;

    struct stat info{};
    ASSERT_EQ(::stat(r.Output.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string text = readAll(r.Output);
    EXPECT_TRUE(text.starts_with("{\n  \"dataDirectory\": \"" + root_ + "/data\",\n  \"endpoint\": ")) << text;
    EXPECT_TRUE(text.ends_with("\n}\n"));
    EXPECT_NE(text.find(R"("a\u003cb\u003e\u0026c": {)"), std::string::npos) << text;
    EXPECT_EQ(text.find("rootPins"), std::string::npos);
    EXPECT_EQ(text.find("trustDirectory"), std::string::npos);
    EXPECT_NE(text.find(R"("networkType": "official")"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/data"));
    auto read = ReadConfiguration(r.Output);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->trustedKeys->size(), 2u);

    // Never written twice.
    auto again = PrepareServiceConfiguration(Context::background(), options(), r);
    ASSERT_FALSE(again);
    EXPECT_EQ(readAll(r.Output), text);
}

TEST_F(ServiceConfiguration, AnchorsTheFileInSelectedRootPins) {
    publish(document(key("site-1")));
    const std::string rootPem = pem("root-1");
    const std::string map = R"({"root-b":{"publicKeyPem":)" + jsonText(rootPem) +
                            R"(,"notBefore":0,"notAfter":1900000000,"revoked":false},"root-a":{"kid":"x","publicKeyPem":)" +
                            jsonText(rootPem) + R"(,"notBefore":1,"notAfter":1900000000,"revoked":true,"trustedUntil":5}})";
    const std::string list = R"({"version":1,"endpoint":"https://api.service.test","sequence":3,"keys":[{"kid":"root-1","publicKeyPem":)" +
                             jsonText(rootPem) + R"(,"notBefore":0,"notAfter":1900000000,"revoked":false}]})";
    std::string otherEndpoint = list;
    otherEndpoint.replace(otherEndpoint.find("api.service.test"), 16, "xyz.service.test");
    std::string sequenceZero = list;
    sequenceZero.replace(sequenceZero.find("\"sequence\":3"), 12, "\"sequence\":0");
    struct Case {
        std::string name;
        std::string pins;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"map", map, "ok"},
        {"list", list, "ok"},
        {"other-endpoint", otherEndpoint, "native_service_configuration_root_pins_invalid"},
        {"sequence-zero", sequenceZero, "native_service_configuration_root_pins_invalid"},
        {"empty", "{}", "native_service_configuration_root_pins_invalid"},
        {"large", std::string(65'537, ' ') + "{}", "native_service_configuration_root_pins_invalid"},
    };
    for (const auto& c : cases) {
        auto r = prepareRequest();
        r.Output = root_ + "/" + c.name + ".json";
        r.RootPinsFile = root_ + "/" + c.name + "-pins.json";
        r.TrustDirectory = root_ + "/trust";
        std::ofstream(r.RootPinsFile) << c.pins;
        auto prepared = PrepareServiceConfiguration(Context::background(), options(), r);
        EXPECT_EQ(code(prepared), c.code) << c.name;
        EXPECT_EQ(std::filesystem::exists(r.Output), std::string(c.code) == "ok") << c.name;
        if (!prepared) continue;
        EXPECT_EQ(*prepared->findString("trustSource"), "explicitly-selected-root-pins");
        auto read = ReadConfiguration(r.Output);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(read->trustDirectory, root_ + "/trust");
        EXPECT_FALSE(std::filesystem::exists(root_ + "/trust"));
        if (c.name == "map") {
            const auto& roots = prepared->find("rootFingerprints")->array();
            ASSERT_EQ(roots.size(), 2u);
            EXPECT_EQ(*roots[0].findString("kid"), "root-a");
            EXPECT_EQ(*roots[0].findString("sha256"), identityformat::Digest(rootPem));
            EXPECT_EQ(read->rootPins.at("root-a").trustedUntil, 5);
            EXPECT_EQ(read->rootPins.at("root-a").kid, "x");
        } else {
            EXPECT_EQ(read->rootPins.at("root-1").kid, "root-1");
        }
    }

    // A symbolic link to a good file is refused.
    auto r = prepareRequest();
    r.RootPinsFile = root_ + "/link.json";
    r.TrustDirectory = root_ + "/trust";
    std::filesystem::create_symlink(root_ + "/map-pins.json", r.RootPinsFile);
    EXPECT_EQ(code(PrepareServiceConfiguration(Context::background(), options(), r)),
              "native_service_configuration_root_pins_invalid");
    EXPECT_FALSE(std::filesystem::exists(r.Output));
}

TEST_F(ServiceConfiguration, ChecksThePathsFirst) {
    auto base = prepareRequest();
    std::vector<std::pair<const char*, std::function<void(ServiceConfigurationRequest&)>>> cases = {
        {"relative data", [](auto& r) { r.DataDirectory = "data"; }},
        {"same paths", [this](auto& r) { r.Output = root_ + "/data"; }},
        {"pins alone", [this](auto& r) { r.RootPinsFile = root_ + "/p.json"; }},
        {"trust alone", [this](auto& r) { r.TrustDirectory = root_ + "/t"; }},
        {"network", [](auto& r) { r.NetworkType = "private"; }},
        {"endpoint", [](auto& r) { r.Endpoint = ""; }},
    };
    for (auto& [name, change] : cases) {
        auto r = base;
        change(r);
        EXPECT_EQ(code(PrepareServiceConfiguration(Context::background(), options(), r)),
                  "native_service_configuration_paths_invalid")
            << name;
    }
    EXPECT_EQ(double_->log().array().size(), 0u);
}

TEST(ServiceConfigurationInteger, ReadsWholeNumbers) {
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"1", 1}, {"1.0", 1}, {"1e0", 1}, {"-5", -5}, {"9007199254740991", 9007199254740991},
        {"9007199254740992", std::nullopt}, {"1.5", std::nullopt}, {"1e400", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(serviceConfigurationInteger(Value(protocol::Number{text})), expected) << text;
    EXPECT_EQ(serviceConfigurationInteger(Value("1")), std::nullopt);
}

}  // namespace
}  // namespace nimbra::native
