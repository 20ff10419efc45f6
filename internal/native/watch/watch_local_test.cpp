// The pure rules of the room check: sequence comparison, the work filter,
// the failure delays and the scope key.
#include <gtest/gtest.h>

#include "native/watch/watch_local.h"
#include "protocol/json.h"

namespace nimbra::native {
namespace {

using protocol::Value;

TEST(WatchSequence, compares_decimal_texts_as_unbounded_integers) {
    struct row {
        Value value;
        std::string upper;
        bool within;
    };
    const std::vector<row> rows{{Value("9"), "10", true},
                                {Value("10"), "9", false},
                                {Value("009"), "10", true},
                                {Value("10"), "10", true},
                                {Value("123456789012345678901234567890"), "123456789012345678901234567891", true},
                                {Value("123456789012345678901234567892"), "123456789012345678901234567891", false},
                                {Value(""), "10", false},
                                {Value("1a"), "10", false},
                                {Value("-1"), "10", false},
                                {Value("5"), "", false},
                                {Value(5), "10", false}};
    for (const auto& r : rows)
        EXPECT_EQ(watchSequenceWithin(&r.value, r.upper), r.within) << *protocol::Encode(r.value) << " " << r.upper;
    EXPECT_FALSE(watchSequenceWithin(nullptr, "1"));
}

TEST(WatchItems, keeps_only_others_accepted_texts_within_the_pending_range) {
    auto messages = *protocol::Parse(R"([
        {"sequence":"1","text":"mine","state":"accepted","subjectId":"XQIDME"},
        {"sequence":"2","text":"theirs","state":"accepted","subjectId":"XQIDYOU"},
        {"sequence":"3","text":"by the watch","state":"accepted","agentGrantId":"g1"},
        {"sequence":"4","text":"held","state":"pending"},
        {"sequence":"5","state":"accepted"},
        {"sequence":"12","text":"later","state":"accepted"},
        {"text":"no sequence","state":"accepted"},
        "not an object"])");
    protocol::Object entry{{"agentGrantId", Value("g1")}};
    auto sequences = [](const protocol::Array& items) {
        std::vector<std::string> out;
        for (const auto& item : items) out.push_back(item.findString("sequence") ? *item.findString("sequence") : "-");
        return out;
    };
    EXPECT_EQ(sequences(nativeWatchItems(messages.array(), "XQIDME", entry, nullptr)),
              (std::vector<std::string>{"2", "12", "-"}));
    const Value pending = *protocol::Parse(R"({"next":"5"})");
    EXPECT_EQ(sequences(nativeWatchItems(messages.array(), "XQIDME", entry, &pending)), (std::vector<std::string>{"2"}));
}

TEST(WatchDelays, double_from_a_minute_up_to_half_an_hour) {
    std::vector<int64_t> got;
    for (int64_t k = 0; k < 8; ++k) got.push_back(nativeWatchFailureDelay(k));
    EXPECT_EQ(got, (std::vector<int64_t>{60, 120, 240, 480, 960, 1800, 1800, 1800}));
    EXPECT_EQ(nativeWatchFailureDelay(-3), 60);
}

TEST(WatchHash, hashes_the_items_canonical_text) {
    auto a = *protocol::Parse(R"([{"b":1,"a":"x"}])");
    auto b = *protocol::Parse(R"([{"b":1,"a":"y"}])");
    EXPECT_EQ(nativeWatchHash(a.array()).size(), 64u);
    EXPECT_NE(nativeWatchHash(a.array()), nativeWatchHash(b.array()));
    EXPECT_EQ(nativeWatchRecordKey("https://e", "XQID1"), "native-watch:https://e:XQID1");
}

}  // namespace
}  // namespace nimbra::native
