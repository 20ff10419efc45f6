// Set then remove over a generated corpus of JSONC shapes: the removal must
// give back the text as it was, byte for byte.
#include <gtest/gtest.h>

#include "native/host/host_configuration_jsonc.h"
#include "tests/support/jsonc_corpus.h"

namespace nimbra::native {
namespace {

protocol::Value entry() {
    protocol::Object e;
    e["command"] = "/r/nimbra";
    e["args"] = protocol::Array{protocol::Value("integration-mcp")};
    e["env"] = protocol::Object{};
    e["type"] = "stdio";
    return protocol::Value(std::move(e));
}

TEST(HostJSONCRoundTrip, RemovingWhatTheSetInsertedGivesBackEveryByte) {
    std::mt19937 random(20261227);
    int failures = 0;
    for (int n = 0; n < 4000 && failures < 20; ++n) {
        const std::string text = testing::jsoncShape(random);
        ASSERT_TRUE(hostConfigurationObject(text)) << text;
        auto set = hostSetConfiguration(text, {"servers", "nimbra"}, entry());
        ASSERT_TRUE(set) << set.error().text() << "\n" << text;
        auto object = hostConfigurationObject(*set);
        ASSERT_TRUE(object) << text << "\n---\n" << *set;
        // What follows the file's object, its final line feed or its absence, stays.
        EXPECT_TRUE(set->ends_with(text.substr(text.rfind('}')))) << text << "\n---\n" << *set;
        auto removed = hostRemoveConfiguration(*set, {"servers", "nimbra"});
        if (!removed || *removed != text) {
            ++failures;
            ADD_FAILURE() << "original:\n" << text << "\n--- set:\n" << *set << "\n--- removed:\n"
                          << (removed ? *removed : removed.error().text());
        }
    }
}

}  // namespace
}  // namespace nimbra::native
