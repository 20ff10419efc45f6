// The trust host's JSON helpers and the refusals that block a retry.
#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/trust/trust_host.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;

TEST(TrustJSON, CompactTokensAndTextCarriedJSON) {
    const std::string header = identityformat::Base64URL(R"({"alg":"Ed25519"})");
    const std::string payload = identityformat::Base64URL(R"({"id":"x","n":1})");
    auto parts = trustCompact(header + "." + payload + ".sig");
    ASSERT_TRUE(parts) << parts.error().text();
    EXPECT_EQ(std::get<2>(*parts), R"({"id":"x","n":1})");
    for (std::string bad : {header + "." + payload, header + "." + payload + ".a.b", "!!." + payload + ".s",
                            identityformat::Base64URL("\xff") + "." + payload + ".s"}) {
        auto refused = trustCompact(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().code(), "trust_operation_unavailable");
    }
    auto notObject = trustCompact(identityformat::Base64URL("[1]") + "." + payload + ".s");
    ASSERT_FALSE(notObject);
    EXPECT_EQ(notObject.error().code(), "native_server_proof_invalid");

    const Value number(1);
    auto refused = trustParseText(&number);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "invalid_trust_input");
    EXPECT_EQ(refused.error().status(), 409);
    const Value list("[1]");
    auto none = trustParseText(&list);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    const Value broken("{");
    EXPECT_FALSE(trustParseText(&broken));
    const Value padded("  {\"a\":1} ");
    auto object = trustParseText(&padded);
    ASSERT_TRUE(object && object->has_value());
    EXPECT_TRUE((*object)->find("a") != nullptr);
    auto text = trustJSON(Value("text"));
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->has_value());
}

TEST(TrustJSON, FileTextReplacesLoneSurrogatesOnly) {
    EXPECT_EQ(trustFileText(nullptr), "");
    const Value plain("a\xc3\xa9");
    EXPECT_EQ(trustFileText(&plain), "a\xc3\xa9");
    const Value lone(std::u16string(u"a\xd800" "b"));
    EXPECT_EQ(trustFileText(&lone), "a\xef\xbf\xbd" "b");
}

TEST(TrustPermissions, DefinitiveRejections) {
    struct row {
        int status;
        const char* code;
        bool blocks;
    };
    const row rows[] = {{403, "trust_permission_forbidden", true}, {409, "trust_permission_conflict", true},
                        {400, "invalid_request", true},          {401, "unauthorized", false},
                        {408, "timeout", false},                 {429, "rate_limited", false},
                        {503, "unavailable", false},             {403, "access_denied", false},
                        {409, "binding_expired", false},         {409, "invalid_token", false},
                        {403, "connection_required", false},     {403, "binding_required", false}};
    for (const auto& r : rows)
        EXPECT_EQ(trustDefinitiveRejection(ConnectionHTTPError(r.code, r.status)), r.blocks) << r.status << r.code;
    EXPECT_FALSE(trustDefinitiveRejection(ConnectionRequestError("native_connection_unavailable")));
    EXPECT_FALSE(trustDefinitiveRejection(fault::Error("trust_permission_forbidden", 403)));
}

}  // namespace
}  // namespace nimbra::native
