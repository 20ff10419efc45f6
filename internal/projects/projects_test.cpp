// The discovery wish check: a table of wishes with their canonical form or
// the refusal; the argument is never changed.
#include "projects/projects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jstext/jstext.h"

namespace nimbra::projects {
namespace {

using protocol::Value;

const std::string kRefused = "refused invalid_project_request 400";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The wish read as the tools read their input (DecodeJSON), checked.
std::string canonical(const std::string& text) {
    auto wish = jstext::DecodeJSON(text);
    if (!wish) return "undecodable";
    const Value before = *wish;
    auto result = parseWish(&*wish);
    EXPECT_EQ(*wish, before);
    if (!result) return "refused " + std::string(result.error().code()) + " " + std::to_string(result.error().status());
    return *protocol::Encode(*result);
}

std::string normal(const std::string& json) {
    return *protocol::Encode(*protocol::Parse(json));
}

struct Case {
    std::string wish;
    std::string result;
};

TEST(DiscoveryWish, Table) {
    const std::string tag80 = repeat("\xE5\xBC\x80", 80);  // 80 Chinese characters
    const std::vector<Case> cases = {
        {R"({"enabled":false})", R"({"enabled":false,"purposes":["conversation"],"functions":[],"temporary":null})"},
        {R"({"enabled":true,"purposes":["recruitment","reuse"],"functions":[" \u3000go\u3000 ","go"],"temporary":null})",
         R"({"enabled":true,"purposes":["recruitment","reuse"],"functions":["go","go"],"temporary":null})"},
        {R"({"enabled":true,"functions":[")" + tag80 + R"("]})",
         R"({"enabled":true,"purposes":["conversation"],"functions":[")" + tag80 + R"("],"temporary":null})"},
        {R"({"enabled":true,"temporary":{"until":9007199254740991,"contact":"paused"}})",
         R"({"enabled":true,"purposes":["conversation"],"functions":[],"temporary":{"until":9007199254740991,"contact":"paused"}})"},
        {R"({"enabled":true,"temporary":{"until":1.0,"contact":"welcome","purposes":["reuse"],"functions":[" a "]}})",
         R"({"enabled":true,"purposes":["conversation"],"functions":[],"temporary":{"until":1,"contact":"welcome","purposes":["reuse"],"functions":["a"]}})"},
        {R"({"enabled":true,"temporary":{"until":5,"contact":"welcome","functions":[]}})",
         R"({"enabled":true,"purposes":["conversation"],"functions":[],"temporary":{"until":5,"contact":"welcome","functions":[]}})"},
        {"{}", kRefused},
        {R"({"enabled":null})", kRefused},
        {R"({"enabled":"true"})", kRefused},
        {R"({"enabled":true,"purposes":[]})", kRefused},
        {R"({"enabled":true,"purposes":["reuse","reuse"]})", kRefused},
        {R"({"enabled":true,"purposes":["conversation","reuse","collaboration","recruitment","reuse"]})", kRefused},
        {R"({"enabled":true,"purposes":["gossip"]})", kRefused},
        {R"({"enabled":true,"purposes":null})", kRefused},
        {R"({"enabled":true,"purposes":["reuse\ud800"]})", kRefused},
        {R"({"enabled":true,"functions":["   "]})", kRefused},
        {R"({"enabled":true,"functions":[")" + tag80 + R"(x"]})", kRefused},
        {R"({"enabled":true,"functions":["a\udc00"]})", kRefused},
        {R"({"enabled":true,"functions":["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17"]})",
         kRefused},
        {R"({"enabled":true,"functions":null})", kRefused},
        {R"({"enabled":true,"expectedRevision":0})", kRefused},
        {R"({"enabled":true,"temporary":{}})", kRefused},
        {R"({"enabled":true,"temporary":[]})", kRefused},
        {R"({"enabled":true,"temporary":{"until":0,"contact":"welcome"}})", kRefused},
        {R"({"enabled":true,"temporary":{"until":1.5,"contact":"welcome"}})", kRefused},
        {R"({"enabled":true,"temporary":{"until":9007199254740992,"contact":"welcome"}})", kRefused},
        {R"({"enabled":true,"temporary":{"until":"5","contact":"welcome"}})", kRefused},
        {R"({"enabled":true,"temporary":{"until":5,"contact":"busy"}})", kRefused},
        {R"({"enabled":true,"temporary":{"until":5,"contact":"paused\udfff"}})", kRefused},
        {R"({"enabled":true,"temporary":{"until":5,"contact":"welcome","purposes":null}})", kRefused},
        {R"({"enabled":true,"temporary":{"until":5,"contact":"welcome","other":1}})", kRefused},
        {"[]", kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wish.substr(0, 120));
        EXPECT_EQ(canonical(c.wish), c.result == kRefused ? kRefused : normal(c.result));
    }
    EXPECT_EQ(parseWish(nullptr).error().code(), kInvalidRequest);
}

TEST(DiscoveryWish, OrderedObjectsAndIntegers) {
    auto ordered = protocol::Parse(R"({"temporary":null,"enabled":false})", {.ordered = true});
    ASSERT_TRUE(ordered);
    EXPECT_EQ(*protocol::Encode(*parseWish(&*ordered)),
              R"({"enabled":false,"functions":[],"purposes":["conversation"],"temporary":null})");
    EXPECT_TRUE(integer(*protocol::Parse("2.0"), 1, 2));
    EXPECT_TRUE(integer(*protocol::Parse("1e1"), 1, 10));
    EXPECT_FALSE(integer(*protocol::Parse("\"1\""), 0, 2));
    EXPECT_FALSE(integer(*protocol::Parse("1e400"), 0, 1e308));
    EXPECT_EQ(trim("\xC2\x85 x"), "\xC2\x85 x");
}

}  // namespace
}  // namespace nimbra::projects
