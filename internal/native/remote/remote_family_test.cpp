// The remote family frame on a small contract: loading, registration, the
// handler's answers and the generic input check.
#include "native/remote/remote_family.h"

#include <gtest/gtest.h>

#include "native/connection/connection.h"
#include "native/contract/contract_schema.h"
#include "native/testing/mcp_client.h"

namespace nimbra::native {
namespace {

using protocol::Value;

// Written out of order on purpose: registration sorts the names.
constexpr std::string_view kContract = R"({
  "nimbra_t_write": {"write": true, "description": "Writes.",
    "schema": {"type": "object", "properties": {"id": {"type": "string", "format": "uuid"},
      "n": {"type": "number"}, "text": {"type": "string", "maxLength": 3}},
      "required": ["id"], "additionalProperties": false}},
  "nimbra_T_upper": {"write": "yes", "description": 7, "schema": {"type": "object"}},
  "nimbra_t_read": {"description": "Reads.",
    "schema": {"type": "object", "properties": {"limit": {"type": "integer", "default": 20, "maximum": 50},
      "list": {"type": "array", "items": {"type": "object",
        "properties": {"kind": {"type": "string", "default": "a"}}, "additionalProperties": false}}},
      "additionalProperties": false}}
})";

const remoteContract& contract() {
    static const remoteContract c = remoteContract::load("test", kContract);
    return c;
}

std::string structured(const Value& result) { return *protocol::Encode(*result.find("structuredContent")); }

TEST(RemoteContract, RefusesDocumentsThatCannotServe) {
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"not an object", "[]"},
        {"trailing data", R"({} {})"},
        {"entry not an object", R"({"nimbra_a": 1})"},
        {"no schema", R"({"nimbra_a": {"write": true}})"},
        {"name outside nimbra_", R"({"other_a": {"schema": {"type": "object"}}})"},
        {"schema does not compile", R"({"nimbra_a": {"schema": {"type": "object", "maxLenght": 1}}})"},
        {"format without pattern", R"({"nimbra_a": {"schema": {"properties": {"x": {"format": "email"}}}}})"},
        {"format beside another pattern",
         R"({"nimbra_a": {"schema": {"properties": {"x": {"format": "uuid", "pattern": "^a$"}}}}})"},
    };
    for (const auto& c : cases) EXPECT_FALSE(remoteContract::parse(c.text)) << c.name;
}

TEST(RemoteContractDeathTest, AnInvalidContractStopsStartUp) {
    EXPECT_DEATH(remoteContract::load("test", R"({"nimbra_a": 1})"), "invalid Native tool schema");
}

TEST(RemoteContract, ReadsWriteFlagsAndDescriptionsStrictly) {
    EXPECT_TRUE(contract().find("nimbra_t_write")->write);
    EXPECT_FALSE(contract().find("nimbra_T_upper")->write);  // "yes" is not a boolean
    EXPECT_EQ(contract().find("nimbra_T_upper")->description, "");
    EXPECT_FALSE(contract().find("nimbra_t_read")->write);
    EXPECT_EQ(contract().find("nimbra_none"), nullptr);
    // The UUID form is set beside its format once, at load.
    EXPECT_EQ(*contract().find("nimbra_t_write")->schema.find("properties")->find("id")->findString("pattern"),
              kRemoteUUIDPattern);
}

TEST(RemoteUUID, AcceptsExactlyTheServiceForm) {
    const struct {
        const char* id;
        bool ok;
    } cases[] = {
        {"123e4567-e89b-42d3-a456-426614174000", true},
        {"123E4567-E89B-42D3-A456-426614174000", true},
        {"123e4567-e89b-82d3-b456-426614174000", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
        {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", false},
        {"123e4567-e89b-02d3-a456-426614174000", false},  // version 0
        {"123e4567-e89b-92d3-a456-426614174000", false},  // version 9
        {"123e4567-e89b-42d3-c456-426614174000", false},  // variant c
        {"123e4567e89b42d3a456426614174000", false},
        {"{123e4567-e89b-42d3-a456-426614174000}", false},
        {"123e4567-e89b-42d3-a456-4266141740001", false},
    };
    for (const auto& c : cases) {
        Value input(protocol::Object{{"id", c.id}});
        EXPECT_EQ(remoteReputationInput(contract(), "nimbra_t_write", input).has_value(), c.ok) << c.id;
    }
}

TEST(RemoteReputationInput, ChecksACopyWithDefaults) {
    Value input = *protocol::Parse(R"({"list":[{},{"kind":"b"}]})");
    auto checked = remoteReputationInput(contract(), "nimbra_t_read", input);
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(*protocol::Encode(*checked), R"({"limit":20,"list":[{"kind":"a"},{"kind":"b"}]})");
    EXPECT_EQ(*protocol::Encode(input), R"({"list":[{},{"kind":"b"}]})");  // the caller's input is untouched

    const struct {
        const char* tool;
        const char* input;
    } refused[] = {
        {"nimbra_none", "{}"},
        {"nimbra_t_read", "[]"},
        {"nimbra_t_read", R"({"limit":51})"},
        {"nimbra_t_read", R"({"limit":1.5})"},
        {"nimbra_t_read", R"({"other":1})"},
        {"nimbra_t_read", R"({"list":[{"kind":"a","x":1}]})"},
        {"nimbra_t_write", R"({"id":"123e4567-e89b-42d3-a456-426614174000","text":"abcd"})"},
    };
    for (const auto& c : refused) {
        auto r = remoteReputationInput(contract(), c.tool, *protocol::Parse(c.input));
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().code(), "native_remote_input_invalid") << c.input;
        EXPECT_EQ(r.error().status(), 400);
    }
    // Lengths count code points: three astral characters fit a limit of three.
    EXPECT_TRUE(remoteReputationInput(contract(), "nimbra_t_write",
                                      *protocol::Parse(R"({"id":"00000000-0000-0000-0000-000000000000",)"
                                                       R"("text":"😀😀😀"})")));
    // Numbers are read as doubles: 1e2 is an integer like 100.
    EXPECT_TRUE(remoteReputationInput(contract(), "nimbra_t_read", *protocol::Parse(R"({"limit":1e1})")));
}

TEST(RemoteReputationInput, AnInputThatCannotBeWrittenFailsWithItsOwnError) {
    Value input(protocol::Object{{"limit", Value(protocol::Number{"not a number"})}});
    auto r = remoteReputationInput(contract(), "nimbra_t_read", input);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().code(), "native_remote_input_invalid");
}

class RemoteFamily : public ::testing::Test {
protected:
    RemoteFamily() : server_(mcp::Implementation{.name = "test", .version = "1"}) {
        registerRemoteFamily(server_, contract(), "native_remote_input_invalid", remoteScriptArguments,
                             [this](const Context&, std::string_view tool, const Value& input) -> Result<Value> {
                                 calls_.push_back(std::string(tool) + " " + *protocol::Encode(input));
                                 if (failure_) return std::unexpected(*failure_);
                                 return Value(protocol::Object{{"ok", true}});
                             });
    }
    mcp::Server server_;
    std::vector<std::string> calls_;
    std::optional<fault::Error> failure_;
};

TEST_F(RemoteFamily, RegistersSortedWithTheReadOnlyHintAlone) {
    testing::TestClient client(server_);
    Value listed = client.listTools();
    std::vector<std::string> names, annotations, descriptions;
    for (const auto& tool : listed.find("tools")->array()) {
        names.push_back(*tool.findString("name"));
        annotations.push_back(*protocol::Encode(*tool.find("annotations")));
        descriptions.push_back(tool.findString("description") ? *tool.findString("description") : "<none>");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"nimbra_T_upper", "nimbra_t_read", "nimbra_t_write"}));
    EXPECT_EQ(annotations, (std::vector<std::string>{R"({"readOnlyHint":true})", R"({"readOnlyHint":true})",
                                                     R"({"readOnlyHint":false})"}));
    EXPECT_EQ(descriptions[1], "Reads.");
    EXPECT_NE(descriptions[0], "7");
}

TEST_F(RemoteFamily, ArgumentsAreCheckedBeforeTheCall) {
    testing::TestClient client(server_);
    EXPECT_EQ(structured(client.call("nimbra_t_read", nullptr)), R"({"ok":true})");
    EXPECT_EQ(structured(client.call("nimbra_t_read", R"({"limit":"5"})")), R"({"error":"native_remote_input_invalid"})");
    EXPECT_EQ(structured(client.call("nimbra_t_write", R"({"id":"x"})")), R"({"error":"native_remote_input_invalid"})");
    // The script decoder refuses a number beyond the double range with its own failure.
    Value overflow = client.call("nimbra_T_upper", R"({"n":1e400})");
    EXPECT_TRUE(overflow.find("isError")->asBool());
    EXPECT_EQ(structured(overflow), R"({"error":"internal_error"})");
    EXPECT_EQ(calls_, (std::vector<std::string>{"nimbra_t_read {}"}));
}

TEST_F(RemoteFamily, FailuresAnswerTheCodeAndWhetherAReceiptMustSettleThem) {
    const struct {
        const char* name;
        fault::Error failure;
        const char* readAnswer;
        const char* writeAnswer;
    } cases[] = {
        {"lost answer", businessRequestError(ConnectionRequestError("native_request_transport_failed")),
         R"({"error":"native_request_transport_failed","mayNeedReceiptReconciliation":false})",
         R"({"error":"native_request_transport_failed","mayNeedReceiptReconciliation":true})"},
        {"time-out", businessRequestError(ConnectionRequestError("request_timeout")),
         R"({"error":"request_timeout","mayNeedReceiptReconciliation":false})",
         R"({"error":"request_timeout","mayNeedReceiptReconciliation":true})"},
        {"service refusal", businessRequestError(ConnectionHTTPError("ci_request_conflict", 409)),
         R"({"error":"ci_request_conflict","mayNeedReceiptReconciliation":false})",
         R"({"error":"ci_request_conflict","mayNeedReceiptReconciliation":false})"},
        {"local refusal", fault::Error("native_connection_selection_changed", 409),
         R"({"error":"native_connection_selection_changed","mayNeedReceiptReconciliation":false})",
         R"({"error":"native_connection_selection_changed","mayNeedReceiptReconciliation":false})"},
        {"no code", fault::Error::plain("socket closed"),
         R"({"error":"native_connection_unavailable","mayNeedReceiptReconciliation":false})",
         R"({"error":"native_connection_unavailable","mayNeedReceiptReconciliation":false})"},
        {"internal error", fault::Error("internal_error", 500),
         R"({"error":"native_connection_unavailable","mayNeedReceiptReconciliation":false})",
         R"({"error":"native_connection_unavailable","mayNeedReceiptReconciliation":false})"},
    };
    testing::TestClient client(server_);
    for (const auto& c : cases) {
        failure_ = c.failure;
        Value read = client.call("nimbra_t_read", "{}");
        EXPECT_TRUE(read.find("isError")->asBool()) << c.name;
        EXPECT_EQ(structured(read), c.readAnswer) << c.name;
        Value write = client.call("nimbra_t_write", R"({"id":"00000000-0000-0000-0000-000000000000"})");
        EXPECT_EQ(structured(write), c.writeAnswer) << c.name;
    }
    // One call per tool call: nothing is retried.
    EXPECT_EQ(calls_.size(), 2 * std::size(cases));
}

}  // namespace
}  // namespace nimbra::native
