// The shared value helpers: object conversion, copies, safe integers, equality, time stamps.
#include <gtest/gtest.h>

#include <cctype>


#include "native/connection/connection.h"
#include "native/values/record_values.h"
#include "protocol/object_or_none.h"

namespace nimbra::native {
namespace {

using protocol::Value;

struct Sample {
    std::string name = "n";
    int64_t count = 3;
    static constexpr auto jsonFields = std::tuple{protocol::field("name", &Sample::name),
                                                  protocol::field("count", &Sample::count)};
};

TEST(ValueHelpers, UploadObjectAndClone) {
    auto fromRecord = protocol::ObjectOrNone(Sample{});
    ASSERT_TRUE(fromRecord);
    EXPECT_EQ(fromRecord->find("count")->number().text, "3");
    EXPECT_FALSE(ObjectOrNone(Value(protocol::Array{1})));
    EXPECT_FALSE(ObjectOrNone(Value("text")));
    EXPECT_FALSE(ObjectOrNone(Value()));

    Value source = *protocol::Parse(R"({"a":{"b":[1]}})");
    auto copy = recordClone(source);
    ASSERT_TRUE(copy);
    copy->find("a")->object().insert_or_assign("b", Value(2));
    EXPECT_EQ(source.find("a")->find("b")->array().size(), 1u);
    EXPECT_FALSE(recordClone(Value(protocol::Array{})));
}

TEST(ValueHelpers, ConnectionObjectAcceptsExactlyOneObject) {
    EXPECT_TRUE(connectionObject("{\"a\":1}\n"));
    for (const char* bad : {"null", "[1]", "{} {}", "{", "\"x\""}) {
        auto r = connectionObject(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code(), "native_server_proof_invalid");
        EXPECT_EQ(r.error().status(), 409);
    }
    EXPECT_EQ(connectionObject(R"({"k":1,"k":2})")->find("k")->number().text, "2");
}

TEST(ValueHelpers, SafeIntegers) {
    using protocol::Number;
    EXPECT_TRUE(connectionSafeInteger(Value(Number{"9007199254740991"})));
    EXPECT_TRUE(connectionSafeInteger(Value(Number{"0"})));
    for (const char* bad : {"9007199254740992", "-1", "1.0", "1e3", "01", "99999999999999999999"})
        EXPECT_FALSE(connectionSafeInteger(Value(Number{bad}))) << bad;
    EXPECT_FALSE(connectionSafeInteger(Value("5")));
}

TEST(ValueHelpers, EqualityIsJSONEquality) {
    EXPECT_TRUE(connectionEqual(*protocol::Parse(R"({"a":1,"b":[true]})"), *protocol::Parse(R"({"b":[true],"a":1.0})")));
    EXPECT_TRUE(connectionEqual(Value(protocol::Number{"1e0"}), Value(1)));
    EXPECT_FALSE(connectionEqual(Value(1), Value("1")));
    EXPECT_FALSE(connectionEqual(*protocol::Parse(R"({"a":1})"), *protocol::Parse(R"({"a":1,"b":null})")));
    EXPECT_EQ(connectionFailure("x_conflict").status(), 409);
}

TEST(ValueHelpers, LocalNowFormat) {
    std::string now = localNow();
    EXPECT_EQ(now.size(), 24u);
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    for (std::size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(now[i])) != 0 : now[i] == shape[i]) << now;
    using namespace std::chrono;
    auto t = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{89} + microseconds{999};
    EXPECT_EQ(formatLocalTime(t), "2026-03-04T05:06:07.089Z");
}

}  // namespace
}  // namespace nimbra::native
