// The personal summary record and lease on a scripted connection: the
// default document, damaged records, the size limits, the key order of the
// summaries, the checks of identity and binding, and the value helpers.
#include "native/personal/personal_summary_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "jstext/jstext.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_test_support.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/store/store_test_util.h"
#include "protocol/number_of.h"
#include "protocol/object_or_none.h"
#include "protocol/ordered.h"

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Object;
using protocol::Value;

constexpr const char* kOwner = "XQID10000000000000000000000000OWNER";

Value json(std::string_view text) {
    auto value = jstext::DecodeJSON(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Value();
}

std::string encoded(const Value& value) {
    return *jstext::EncodeJSON(value);
}

class SummaryRecord : public ::testing::Test {
protected:
    void SetUp() override {
        setOwner(kOwner);
        connection_ = std::make_shared<test::FakeConnection>();
        runtime_ =
            *newRuntimeOn(*NewStore(dir_.path(), test::kEndpoint), test::configurationFor(dir_.path()), connection_);
    }
    void TearDown() override { runtime_->Close(); }

    void setOwner(const std::string& owner) {
        test::writeFile(dir_ / "nimbra-id.json", R"({"id":")" + owner + R"("})");
    }
    NativePersonalSummaries& summaries() { return NativePersonalSummaries::of(*runtime_); }
    personalSummaryOperation begin() {
        auto begun = summaries().begin(ctx_);
        EXPECT_TRUE(begun) << begun.error().text();
        return std::move(*begun);
    }
    std::string path() const { return connectionRecordPath(dir_.path(), std::string("personal-summary:") + kOwner); }
    std::string file() const { return test::readFile(path()); }
    // The summaries of the record file in file order.
    std::vector<std::string> fileOrder() const { return psRecordOrder(file()); }

    static Result<void> addSummary(Value& state, const std::string& id, std::size_t padding = 0) {
        state.find("summaries")
            ->object()
            .insert_or_assign(id, Value(Object{{"summaryId", id}, {"pad", std::string(padding, 'x')}}));
        return {};
    }

    Context ctx_ = Context::background();
    test::TempDir dir_;
    std::shared_ptr<test::FakeConnection> connection_;
    std::shared_ptr<Runtime> runtime_;
};

TEST_F(SummaryRecord, NewIdentityStartsFromTheDefaultDocument) {
    auto op = begin();
    auto state = op.lease.read(op.context());
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(encoded(*state), encoded(psDefaultState(kOwner)));
    EXPECT_EQ(
        encoded(*state->find("preference")),
        R"({"cloudRevision":null,"endpoint":null,"includeExisting":true,"roomIds":null,"selectedAt":null,"state":"unset"})");
    EXPECT_FALSE(std::filesystem::exists(path()));

    auto updated = op.lease.update(op.context(), [](Value& s) { return addSummary(s, "a"); });
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(fileOrder(), std::vector<std::string>{"a"});
    EXPECT_EQ(json(file()).find("subjectId")->string(), kOwner);

    // A failing change leaves the file exactly as it was.
    const std::string before = file();
    auto refused = op.lease.update(op.context(), [](Value& s) -> Result<void> {
        TRY(addSummary(s, "b"));
        return fail("local_summary_conflict", 409);
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "local_summary_conflict");
    EXPECT_EQ(file(), before);
}

TEST_F(SummaryRecord, DamagedRecordsAreRefused) {
    const std::string good =
        std::string(R"({"schemaVersion":1,"subjectId":")") + kOwner + R"(","preference":{},"summaries":{},"queue":[]})";
    struct Case {
        const char* name;
        std::string text;
        std::string code;
    } cases[] = {
        {"another identity", R"({"schemaVersion":1,"subjectId":"XQIDother","preference":{},"summaries":{},"queue":[]})",
         "invalid_summary_local_owner"},
        {"schema version 2", std::string(good).replace(good.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2"),
         "invalid_summary_local_owner"},
        {"queue an object", std::string(good).replace(good.find("\"queue\":[]"), 10, "\"queue\":{}"),
         "invalid_summary_local_owner"},
        {"summaries a list", std::string(good).replace(good.find("\"summaries\":{}"), 14, "\"summaries\":[]"),
         "invalid_summary_local_owner"},
        {"no preference", std::string(good).replace(good.find("\"preference\":{},"), 16, ""),
         "invalid_summary_local_owner"},
        {"a list", "[]", "invalid_summary_local_owner"},
        {"not JSON", "{", "internal_error"},
        {"schema version 1.0 is 1",
         std::string(good).replace(good.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":1.0"), ""},
    };
    auto op = begin();
    for (const Case& c : cases) {
        test::writeFile(path(), c.text);
        auto state = op.lease.read(op.context());
        EXPECT_EQ(state ? "" : std::string(state.error().code()), c.code) << c.name;
        auto updated = op.lease.update(op.context(), [](Value&) { return Result<void>(); });
        EXPECT_EQ(updated ? "" : std::string(updated.error().code()), c.code) << c.name;
    }
}

TEST_F(SummaryRecord, ReadsUpToEightMiB) {
    auto op = begin();
    ASSERT_TRUE(op.lease.update(op.context(), [](Value& s) { return addSummary(s, "a"); }));
    std::string text = file();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // White space after the document pads the file to the limit.
    text.append(kMaxPersonalSummaryFileBytes - text.size(), ' ');
    test::writeFile(path(), text);
    auto exact = op.lease.read(op.context());
    ASSERT_TRUE(exact) << exact.error().text();
    EXPECT_TRUE(exact->find("summaries")->find("a"));

    test::writeFile(path(), text + " ");
    auto over = op.lease.read(op.context());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), "native_record_invalid");
    EXPECT_EQ(op.lease.update(op.context(), [](Value&) { return Result<void>(); }).error().code(),
              "native_record_invalid");
}

TEST_F(SummaryRecord, WritesUpToTwoMiB) {
    auto op = begin();
    ASSERT_TRUE(op.lease.update(op.context(), [](Value& s) { return addSummary(s, "a"); }));
    const std::string before = file();
    auto size = [&](std::size_t padding) {
        Value state = *op.lease.read(op.context());
        (void)addSummary(state, "b", padding);
        Value document = state;
        return protocol::Encode(document)->size();
    };
    // Pad the second summary so the document is exactly 2 MiB, then one byte more.
    const std::size_t padding = kMaxRecordBytes - size(0);
    ASSERT_EQ(size(padding), kMaxRecordBytes);
    auto over = op.lease.update(op.context(), [&](Value& s) { return addSummary(s, "b", padding + 1); });
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), "native_record_invalid");
    EXPECT_EQ(file(), before);
    auto exact = op.lease.update(op.context(), [&](Value& s) { return addSummary(s, "b", padding); });
    ASSERT_TRUE(exact) << exact.error().text();
    EXPECT_EQ(file().size(), kMaxRecordBytes + 1);  // and the line feed
}

TEST_F(SummaryRecord, SummariesKeepTheirFileOrder) {
    // A file written elsewhere, its summaries in no particular order.
    test::writeFile(path(), std::string(R"({"schemaVersion":1,"subjectId":")") + kOwner +
                                R"(","preference":{},"summaries":{"m":{},"c":{},"x":{}},"queue":[]})");
    auto op = begin();
    auto updated = op.lease.update(op.context(), [](Value& s) -> Result<void> {
        TRY(addSummary(s, "z"));
        TRY(addSummary(s, "a"));
        s.find("summaries")->object().erase("c");
        return {};
    });
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(fileOrder(), (std::vector<std::string>{"m", "x", "a", "z"}));
    EXPECT_EQ(op.lease.order, fileOrder());
    // The state handed back keeps plain members.
    EXPECT_TRUE(updated->find("summaries")->isObject());
    EXPECT_TRUE(updated->find("preference")->isObject());

    // Another lease reads the same order and keeps it through its own update.
    auto second = begin();
    ASSERT_TRUE(second.lease.read(second.context()));
    EXPECT_EQ(second.lease.order, fileOrder());
    ASSERT_TRUE(second.lease.update(second.context(), [](Value& s) { return addSummary(s, "b"); }));
    EXPECT_EQ(fileOrder(), (std::vector<std::string>{"m", "x", "a", "z", "b"}));
    const Value state = *second.lease.read(second.context());
    auto records = psSummaryRecords(state, {"z", "gone", "m"});
    std::vector<std::string> ids;
    for (const Value* record : records) {
        const std::string* id = record->findString("summaryId");
        ids.push_back(id ? *id : "");
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"z", "", "a", "b", ""}));
}

TEST_F(SummaryRecord, LeaseWithoutBindingWorksLocallyOnly) {
    auto op = begin();
    EXPECT_FALSE(op.lease.connection);
    EXPECT_TRUE(op.lease.read(op.context()));
    EXPECT_TRUE(op.lease.update(op.context(), [](Value& s) { return addSummary(s, "a"); }));
    auto called = op.lease.call(op.context(), "receipt", Value(Object{}));
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error().code(), "summary_binding_changed");
    EXPECT_EQ(connection_->calls, 0);
}

TEST_F(SummaryRecord, NetworkChecksCompareTheBinding) {
    connection_->live = test::makeSnapshot(kOwner, 1);
    auto op = begin();
    ASSERT_TRUE(op.lease.connection);
    EXPECT_TRUE(op.lease.check(op.context(), true));
    auto answered = op.lease.call(op.context(), "receipt", Value(Object{}));
    ASSERT_TRUE(answered) << answered.error().text();
    EXPECT_EQ(encoded(*answered), R"({"ok":true})");

    struct Case {
        const char* name;
        std::function<void(ConnectionSnapshot&)> change;
    } cases[] = {
        {"another binding id", [](ConnectionSnapshot& s) { s.BindingID = "binding-2"; }},
        {"another generation", [](ConnectionSnapshot& s) { s.Generation = 2; }},
        {"another endpoint", [](ConnectionSnapshot& s) { s.Endpoint = "https://elsewhere.test"; }},
        {"another subject", [](ConnectionSnapshot& s) { s.SubjectID = "XQIDother"; }},
    };
    for (const Case& c : cases) {
        ConnectionSnapshot renewed = test::makeSnapshot(kOwner, 1);
        c.change(renewed);
        connection_->live = renewed;
        auto checked = op.lease.check(op.context(), true);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().code(), "summary_binding_changed") << c.name;
        EXPECT_TRUE(op.lease.check(op.context(), false)) << c.name;
    }
    connection_->live.reset();
    EXPECT_EQ(op.lease.check(op.context(), true).error().code(), "summary_binding_changed");

    // A session of another identity is not kept by the lease.
    connection_->live = test::makeSnapshot("XQIDother", 1);
    EXPECT_FALSE(begin().lease.connection);
}

TEST_F(SummaryRecord, ABindingChangedDuringACallWinsOverTheAnswer) {
    connection_->live = test::makeSnapshot(kOwner, 1);
    auto op = begin();
    connection_->onCall = [&](const Context&) { connection_->live = test::makeSnapshot(kOwner, 2); };
    auto called = op.lease.call(op.context(), "put", Value(Object{}));
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error().code(), "summary_binding_changed");
    EXPECT_EQ(connection_->calls, 1);
}

TEST_F(SummaryRecord, BeginRunsWhileTheConnectionIsBusyButNotAfterClose) {
    runtimeTestAccess::setConnecting(*runtime_, true);
    auto op = begin();
    EXPECT_TRUE(op.lease.read(op.context()));
    runtimeTestAccess::setConnecting(*runtime_, false);

    // The identity or the generation moving invalidates the lease.
    setOwner("XQID10000000000000000000000000OTHER");
    EXPECT_EQ(op.lease.read(op.context()).error().code(), "native_identity_changed");
    setOwner(kOwner);
    EXPECT_TRUE(op.lease.check(op.context(), false));
    runtimeTestAccess::rotate(*runtime_);
    EXPECT_TRUE(op.context().cancelled());
    EXPECT_EQ(op.lease.check(ctx_, false).error().code(), "native_connection_selection_changed");

    // The person stopping the connection stops remote calls, not local work.
    ASSERT_TRUE(runtime_->Disconnect(ctx_));
    ASSERT_TRUE(runtimeTestAccess::stopped(*runtime_));
    auto stopped = begin();
    EXPECT_TRUE(stopped.lease.update(stopped.context(), [](Value& s) { return addSummary(s, "a"); }));

    auto fresh = begin();
    summaries().Close();
    summaries().Close();
    EXPECT_EQ(fresh.lease.check(fresh.context(), false).error().code(), "native_runtime_closed");
    auto refused = summaries().begin(ctx_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "native_runtime_closed");
}

TEST_F(SummaryRecord, BeginNeedsAnIdentity) {
    std::filesystem::remove(dir_ / "nimbra-id.json");
    auto refused = summaries().begin(ctx_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "native_identity_required");
    EXPECT_EQ(refused.error().status(), 409);
}

TEST_F(SummaryRecord, EndingTheOperationCancelsItsContext) {
    auto op = begin();
    Context context = op.context();
    EXPECT_FALSE(context.cancelled());
    op.cancel();
    EXPECT_TRUE(context.cancelled());
    EXPECT_EQ(op.lease.check(context, false).error().code(), contextError().code());
}

TEST(SummaryValues, IntegersOfAnyValue) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        Value value;
        int64_t want;
    } cases[] = {
        {Value(3.9), 3},
        {Value(-3.9), -3},
        {Value(protocol::Number{"12"}), 12},
        {Value(protocol::Number{"1e3"}), 1000},
        {Value(protocol::Number{"9223372036854775807"}), std::numeric_limits<int64_t>::max()},
        {Value(protocol::Number{"9223372036854775808"}), kMin},
        {Value(protocol::Number{"1e400"}), kMin},
        {Value(protocol::Number{"-1e400"}), kMin},
        {Value(protocol::Number{"1e-400"}), 0},
        {Value(protocol::Number{"x"}), 0},
        {Value(true), 0},
        {Value(nullptr), 0},
        {Value("12"), 0},
        {Value(Array{}), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(protocol::TruncatedInteger(c.value), c.want) << encoded(c.value);
    EXPECT_EQ(protocol::TruncatedInteger(nullptr), 0);
    EXPECT_EQ(protocol::DoubleOrZero(nullptr), 0);
    EXPECT_EQ(protocol::DoubleOrZero(&cases[0].value), 3.9);
    const Value huge(protocol::Number{"-1e400"});
    EXPECT_EQ(protocol::DoubleOrZero(&huge), -HUGE_VAL);
}

TEST(SummaryValues, EqualityClonesAndObjects) {
    EXPECT_TRUE(jstext::SameJSON(json(R"({"a":1,"b":[1,2]})"), json(R"({"b":[1,2],"a":1.0})")));
    EXPECT_FALSE(jstext::SameJSON(json(R"({"a":1})"), json(R"({"a":"1"})")));
    const Value lone = json(R"({"t":"\ud800"})");
    EXPECT_EQ(encoded(jstext::ScriptCopy(lone)), R"({"t":"\ud800"})");
    EXPECT_TRUE(jstext::ScriptCopy(Value(protocol::Number{"x"})).isNull());
    EXPECT_FALSE(protocol::ObjectOrNone(nullptr));
    EXPECT_FALSE(protocol::ObjectOrNone(lone.find("t")));
    EXPECT_TRUE(protocol::ObjectOrNone(&lone));
}

TEST(SummaryValues, AllowedSummaries) {
    const std::string endpoint = R"("endpoint":"https://a.test")";
    auto preference = [&](const std::string& rooms, bool includeExisting, const std::string& state = "enabled") {
        return json(R"({"state":")" + state + R"(",)" + endpoint + R"(,"roomIds":)" + rooms + R"(,"includeExisting":)" +
                    (includeExisting ? "true" : "false") + R"(,"selectedAt":100})");
    };
    auto record = [&](const std::string& room, const std::string& created,
                      const std::string& at = R"("endpoint":"https://a.test")") {
        return json(R"({"roomId":")" + room + R"(",)" + at + R"(,"createdAt":)" + created + "}");
    };
    struct Case {
        const char* name;
        Value preference;
        Value record;
        bool allowed;
    } cases[] = {
        {"every room", preference("null", true), record("r1", "1"), true},
        {"pending binding", preference("null", true, "enabled-pending-binding"), record("r1", "1"), true},
        {"disabled", preference("null", true, "disabled"), record("r1", "1"), false},
        {"listed room", preference(R"(["r0","r1"])", true), record("r1", "1"), true},
        {"unlisted room", preference(R"(["r0"])", true), record("r1", "1"), false},
        {"empty room list", preference("[]", true), record("r1", "1"), false},
        {"room list not a list", preference(R"({"r1":true})", true), record("r1", "1"), false},
        {"other endpoint", preference("null", true), record("r1", "1", R"("endpoint":"https://b.test")"), false},
        {"earlier summary excluded", preference("null", false), record("r1", "99.5"), false},
        {"summary of the same second", preference("null", false), record("r1", "100"), true},
        {"later summary", preference("null", false), record("r1", "100.25"), true},
    };
    for (const Case& c : cases) EXPECT_EQ(psAllowed(c.preference, c.record), c.allowed) << c.name;
}

TEST(SummaryValues, QueueHelpers) {
    Value state = json(R"({"queue":[{"versionId":"v1","n":1},7,{"versionId":"v2"},{"versionId":"v1","n":2}]})");
    ASSERT_TRUE(psQueueFind(state, "v1"));
    EXPECT_EQ(protocol::TruncatedInteger(psQueueFind(state, "v1")->find("n")), 1);
    EXPECT_FALSE(psQueueFind(state, "v3"));
    psFilterQueue(state, [](const Value& entry) { return !psTextIs(entry.find("versionId"), "v2"); });
    EXPECT_EQ(encoded(state), R"({"queue":[{"n":1,"versionId":"v1"},{},{"n":2,"versionId":"v1"}]})");
    Value empty(Object{});
    psFilterQueue(empty, [](const Value&) { return true; });
    EXPECT_EQ(encoded(empty), R"({"queue":[]})");
    EXPECT_TRUE(psRecordOrder("{").empty());
    EXPECT_EQ(psRecordOrder(R"({"summaries":{"b":1,"a":2}})"
                            "\n"),
              (std::vector<std::string>{"b", "a"}));
}

TEST(SummaryValues, ContentIsCheckedAsAPut) {
    const Value content = json(
        R"({"generator":{"kind":"manual"},"coverage":{"fromSequence":"1","throughSequence":"2","complete":true},"fragments":[],"keyMessageRefs":[]})");
    auto checked = psContent(content);
    ASSERT_TRUE(checked);
    EXPECT_TRUE(jstext::SameJSON(*checked, content));
    auto refused = psContent(json(R"({"generator":{"kind":"manual"}})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "invalid_personal_summary_request");
    EXPECT_EQ(refused.error().status(), 400);
}

}  // namespace
}  // namespace nimbra::native
