// The watch-control request check: per route, a table of accepted inputs
// with the body in the route's order and of refused ones.
#include "watchcontrol/watchcontrol.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/ordered.h"

namespace nimbra::watchcontrol {
namespace {

#define U "123e4567-e89b-42d3-a456-426614174000"
#define V "223e4567-e89b-42d3-a456-426614174000"
#define UPPER "123E4567-E89B-42D3-A456-426614174000"
#define HASH "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
const std::string kRefused = "refused invalid_watch_control_request 400";

std::string chinese(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "\u4e2d";
    return out;
}

std::string outcome(const std::string& text, std::string_view route) {
    auto body = parse(text, route);
    if (!body) return "refused " + std::string(body.error().code()) + " " + std::to_string(body.error().status());
    return *protocol::EncodeJS(*body);
}

TEST(WatchControl, EachRouteWritesItsMembersInItsOrder) {
    const struct {
        const char* route;
        std::string input;
        std::string body;
    } cases[] = {
        {"register",
         R"({"taskId":")" V R"(","expiresAt":1900000000,"purpose":"  follow the release \u3000","agentGrantId":")" U
         R"(","roomId":")" U R"(","watchId":")" UPPER R"(","operationId":")" U R"("})",
         R"({"operationId":")" U R"(","watchId":")" UPPER R"(","roomId":")" U R"(","agentGrantId":")" U
         R"(","purpose":"follow the release","expiresAt":1900000000,"taskId":")" V R"("})"},
        {"register",
         R"({"expiresAt":9007199254740991,"purpose":"p","agentGrantId":")" U R"(","roomId":")" U R"(","watchId":")" U
         R"(","operationId":")" U R"("})",
         R"({"operationId":")" U R"(","watchId":")" U R"(","roomId":")" U R"(","agentGrantId":")" U
         R"(","purpose":"p","expiresAt":9007199254740991})"},
        {"register",
         R"({"expiresAt":1,"purpose":"p","agentGrantId":")" U R"(","roomId":")" U R"(","operationId":")" U R"("})",
         kRefused},  // no watchId
        {"register",
         R"({"expiresAt":1.0,"purpose":"p","agentGrantId":")" U R"(","roomId":")" U R"(","watchId":")" U
         R"(","operationId":")" U R"("})",
         R"({"operationId":")" U R"(","watchId":")" U R"(","roomId":")" U R"(","agentGrantId":")" U
         R"(","purpose":"p","expiresAt":1})"},
        {"register",
         R"({"expiresAt":2.5,"purpose":"p","agentGrantId":")" U R"(","roomId":")" U R"(","watchId":")" U
         R"(","operationId":")" U R"("})",
         kRefused},
        {"register",
         R"({"expiresAt":-5,"purpose":"p","agentGrantId":")" U R"(","roomId":")" U R"(","watchId":")" U
         R"(","operationId":")" U R"("})",
         kRefused},
        {"stop", R"({"expectedGrantId":")" U R"(","expectedRevision":1e2,"watchId":")" U R"(","operationId":")" U R"("})",
         R"({"operationId":")" U R"(","watchId":")" U R"(","expectedRevision":100,"expectedGrantId":")" U R"("})"},
        {"register",
         R"({"expiresAt":5,"purpose":"p","agentGrantId":")" U R"(","roomId":")" U R"(","watchId":")" U
         R"(","operationId":")" U R"(","taskId":null})",
         kRefused},
        {"register",
         R"({"expiresAt":5,"purpose":")" + chinese(500) +
             R"(","agentGrantId":")" U R"(","roomId":")" U R"(","watchId":")" U R"(","operationId":")" U R"("})",
         R"({"operationId":")" U R"(","watchId":")" U R"(","roomId":")" U R"(","agentGrantId":")" U
         R"(","purpose":")" + chinese(500) + R"(","expiresAt":5})"},
        {"read", R"({"watchId":"00000000-0000-0000-0000-000000000000"})",
         R"({"watchId":"00000000-0000-0000-0000-000000000000"})"},
        {"read", R"({"watchId":"123e4567-e89b-02d3-a456-426614174000"})", kRefused},
        {"query", R"({"limit":null})", kRefused},
        {"query", R"({"limit":"5"})", kRefused},
        {"register",
         R"({"expiresAt":0,"purpose":"p","agentGrantId":")" U R"(","roomId":")" U R"(","watchId":")" U
         R"(","operationId":")" U R"("})",
         kRefused},
        {"register",
         R"({"expiresAt":9007199254740992,"purpose":"p","agentGrantId":")" U R"(","roomId":")" U R"(","watchId":")" U
         R"(","operationId":")" U R"("})",
         kRefused},
        {"register",
         R"({"expiresAt":5,"purpose":" \ufeff ","agentGrantId":")" U R"(","roomId":")" U R"(","watchId":")" U
         R"(","operationId":")" U R"("})",
         kRefused},
        {"register",
         R"({"expiresAt":5,"purpose":")" + std::string(501, 'x') +
             R"(","agentGrantId":")" U R"(","roomId":")" U R"(","watchId":")" U R"(","operationId":")" U R"("})",
         kRefused},
        {"register",
         R"({"expiresAt":5,"purpose":"p","agentGrantId":")" U R"(","roomId":")" U R"(","watchId":")" U
         R"(","operationId":")" U R"(","extra":1})",
         kRefused},
        {"takeover",
         R"({"newGrantId":")" V R"(","targetBindingId":")" U R"(","expectedGrantId":")" U
         R"(","expectedRevision":3,"watchId":")" U R"(","operationId":")" U R"("})",
         R"({"operationId":")" U R"(","watchId":")" U R"(","expectedRevision":3,"expectedGrantId":")" U
         R"(","targetBindingId":")" U R"(","newGrantId":")" V R"("})"},
        {"takeover",
         R"({"targetBindingId":")" U R"(","expectedGrantId":")" U R"(","expectedRevision":3,"watchId":")" U
         R"(","operationId":")" U R"("})",
         kRefused},
        {"stop", R"({"expectedGrantId":")" U R"(","expectedRevision":7,"watchId":")" U R"(","operationId":")" U R"("})",
         R"({"operationId":")" U R"(","watchId":")" U R"(","expectedRevision":7,"expectedGrantId":")" U R"("})"},
        {"stop", R"({"expectedGrantId":")" U R"(","expectedRevision":0,"watchId":")" U R"(","operationId":")" U R"("})",
         kRefused},
        {"stop",
         R"({"expectedGrantId":")" U R"(","expectedRevision":"7","watchId":")" U R"(","operationId":")" U R"("})",
         kRefused},
        {"query", "{}", R"({"after":null,"limit":20})"},
        {"query", R"({"limit":5,"after":")" U R"("})", R"({"after":")" U R"(","limit":5})"},
        {"query", R"({"after":null,"limit":50.0})", R"({"after":null,"limit":50})"},
        {"query", R"({"limit":51})", kRefused},
        {"query", R"({"limit":0})", kRefused},
        {"query", R"({"after":"x"})", kRefused},
        {"query", R"({"cursor":null})", kRefused},
        {"read", R"({"watchId":")" U R"("})", R"({"watchId":")" U R"("})"},
        {"read", R"({"watchId":"123e4567-e89b-92d3-a456-426614174000"})", kRefused},
        {"read", "{}", kRefused},
        {"receipt", R"({"requestHash":")" HASH R"(","operationId":")" U R"("})",
         R"({"operationId":")" U R"(","requestHash":")" HASH R"("})"},
        {"receipt",
         R"({"requestHash":"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef","operationId":")" U
         R"("})",
         kRefused},
        {"status", R"({"watchId":")" U R"("})", kRefused},
        {"read", "null", kRefused},
        {"read", R"([")" U R"("])", kRefused},
        {"read", R"({"watchId":")" U R"("} {})", kRefused},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.input, c.route), c.body) << c.route << " " << c.input;
}

}  // namespace
}  // namespace nimbra::watchcontrol
