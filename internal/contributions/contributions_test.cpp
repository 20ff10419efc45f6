// The contribution preview check, one change at a time from a valid request.
#include "contributions/contributions.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbra::contributions {
namespace {

std::string request(std::string fields, std::string purposes = R"(["honor"])", std::string extra = "",
                    int count = 1) {
    std::string ref = R"({"kind":"case-event","id":"123e4567-e89b-42d3-a456-426614174000","eventVersion":1,)"
                      R"("payloadHash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","fields":)" +
                      fields + extra + "}";
    std::string refs;
    for (int i = 0; i < count; ++i) refs += (i ? "," : "") + ref;
    return R"({"sourceRefs":[)" + refs + R"(],"purposes":)" + purposes + "}";
}

TEST(ContributionPreview, Cases) {
    const std::string least = R"(["eventType","actorId"])";
    const struct {
        std::string input;
        bool accepted;
    } cases[] = {
        {request(least), true},
        {request(R"(["actorId","eventType","participationId","role"])", R"(["requester-history","honor"])"), true},
        {request(least, R"(["honor"])", "", 128), true},
        {request(least, R"(["honor"])", "", 129), false},
        {request(R"(["eventType","title"])"), false},
        {request(R"(["actorId","role"])"), false},
        {request(R"(["eventType","actorId","actorId"])"), false},
        {request(R"(["eventType","actorId","color"])"), false},
        {request(R"(["eventType"])"), false},
        {request(R"(["eventType","actorId",1])"), false},
        {request(least, R"(["honor","honor"])"), false},
        {request(least, R"([])"), false},
        {request(least, R"(["fame"])"), false},
        {request(least, R"(["honor"])", R"(,"extra":1)"), false},
        {R"({"sourceRefs":[],"purposes":["honor"]})", false},
        {R"({"purposes":["honor"]})", false},
        {R"({"sourceRefs":[{}],"purposes":["honor"],"x":1})", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        auto r = ValidatePreview(*protocol::Parse(c.input));
        EXPECT_EQ(r.has_value(), c.accepted) << c.input;
        if (!r) {
            EXPECT_EQ(r.error().code(), "invalid_contribution_preview");
        }
    }
    for (const char* change : {R"("eventVersion":2)", R"("kind":"note-event")", R"("payloadHash":"ABC")",
                               R"("id":"123e4567-e89b-02d3-a456-426614174000")"}) {
        std::string input = request(least);
        std::string key = std::string(change).substr(0, std::string(change).find(':') + 1);
        std::size_t at = input.find(key);
        std::size_t end = input.find_first_of(",}", at);
        input.replace(at, end - at, change);
        EXPECT_FALSE(ValidatePreview(*protocol::Parse(input))) << input;
    }
}

}  // namespace
}  // namespace nimbra::contributions
