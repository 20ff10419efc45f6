// The watch-control tools against the service double: a reviewed register
// adopted into the local watch, a lost answer settled through the journal, a
// takeover that replaces the local entry, a stop without a choice, and the
// refusals that must happen before anything is journalled or sent.
#include <gtest/gtest.h>

#include <fstream>

#include "native/store/native_record.h"
#include "native/store/sqlite.h"
#include "native/watch/watch_control.h"
#include "native/watch/watch_test_support.h"
#include "protocol/json.h"

namespace nimbra::native::test {
namespace {

using protocol::Value;

constexpr const char* kOperation = "55555555-5555-4555-8555-555555555555";
constexpr const char* kOperation2 = "66666666-6666-4666-8666-666666666666";

class WatchControl : public WatchDouble {
protected:
    void registerMore() override { registerRemoteWatchTools(*server_, tools_, runtime_); }

    std::string binding() {
        auto held = runtime_->identityLease(Context::background(), true);
        EXPECT_TRUE(held) << held.error().code();
        return held ? held->lease.connection.bindingID : std::string();
    }
    std::string enableArgs(const std::string& id, const std::string& operation, const std::string& expires) {
        return std::string(R"({"operationId":")") + operation + R"(","watchId":")" + id + R"(","roomId":")" +
               kWatchRoom + R"(","agentGrantId":")" + kWatchGrant +
               R"(","purpose":"  Answer design questions  ","expiresAt":)" + expires + "}";
    }
    Value localEntry(const std::string& id) {
        Value status = call("nimbra_watch_status", R"({"id":")" + id + "\"}");
        return status.find("items")->array().front();
    }
    Value pending() { return *call("nimbra_watch_control_pending", "{}").find("items"); }
    // The bodies the double received on a path, in order.
    std::vector<std::string> bodies(const std::string& path) {
        std::vector<std::string> out;
        const Value log = double_->log();
        for (const auto& entry : log.array())
            if (text(entry, "path") == path) out.push_back(text(entry, "body"));
        return out;
    }
    std::string expiresOf(const std::string& id) {
        const Value entry = localEntry(id);
        const Value* expires = entry.find("expiresAt");
        return expires ? *protocol::Encode(*expires) : std::string();
    }
};

TEST_F(WatchControl, a_reviewed_register_is_journalled_sent_and_adopted) {
    serve();
    const std::string id = start();
    ASSERT_FALSE(id.empty());
    const auto asked = asked_.size();
    Value answer = call("nimbra_watch_control_enable", enableArgs(id, kOperation, expiresOf(id)));
    ASSERT_FALSE(answer.find("isError")) << *protocol::Encode(answer);
    EXPECT_EQ(text(answer, "state"), "recorded") << *protocol::Encode(answer);
    EXPECT_EQ(asked_.size(), asked + 1);
    // The same grant as the local entry: only the control revision is added.
    Value entry = localEntry(id);
    EXPECT_EQ(*entry.find("cloudControl")->find("revision"), Value(1));
    EXPECT_EQ(text(entry, "after"), "0");
    EXPECT_EQ(pending(), Value(protocol::Array{}));
    // The body went out trimmed and in the route's order.
    const auto sent = bodies("/v2/watch-controls/register");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind(std::string(R"({"operationId":")") + kOperation + R"(","watchId")", 0), 0u) << sent[0];
    EXPECT_NE(sent[0].find(R"("purpose":"Answer design questions")"), std::string::npos);

    // The same operation id with another body is refused before anything is sent.
    Value changed = call("nimbra_watch_control_enable",
                         enableArgs(id, kOperation, std::to_string(std::stoll(expiresOf(id)) - 1)));
    EXPECT_EQ(text(changed, "error"), "watch_operation_changed");
    EXPECT_EQ(bodies("/v2/watch-controls/register").size(), 1u);
}

// The service holds a purpose without outer white space: a watch started
// with it is registered after one choice, whichever spacing the register
// names, and one of white space alone is refused before anyone is asked.
TEST_F(WatchControl, a_purpose_with_outer_spaces_is_registered_and_one_of_spaces_alone_is_never_asked) {
    serve();
    const std::string id = start("", "  Answer design questions \u3000");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(text(localEntry(id), "purpose"), "Answer design questions");
    const auto asked = asked_.size();
    Value answer = call("nimbra_watch_control_enable", enableArgs(id, kOperation, expiresOf(id)));
    EXPECT_EQ(text(answer, "state"), "recorded") << *protocol::Encode(answer);
    EXPECT_EQ(asked_.size(), asked + 1);

    const auto before = asked_.size();
    for (const char* purpose : {"   ", "\\u3000\\t\\ufeff"}) {
        Value refused = call("nimbra_watch_start", std::string(R"({"roomId":")") + kWatchRoom +
                                                       R"(","agentGrantId":")" + kWatchGrant + R"(","purpose":")" +
                                                       purpose + "\"}");
        EXPECT_EQ(text(refused, "error"), "watch_operation_unavailable") << purpose;
    }
    EXPECT_EQ(asked_.size(), before);
}

TEST_F(WatchControl, a_lost_answer_stays_pending_until_reconciled_and_retry_resends_the_same_bytes) {
    serve();
    const std::string id = start();
    double_->fault("POST", "/v2/watch-controls/register", R"("drop":true,"apply":true,"times":1)");
    Value lost = call("nimbra_watch_control_enable", enableArgs(id, kOperation, expiresOf(id)));
    EXPECT_TRUE(lost.find("isError")) << *protocol::Encode(lost);
    // The chosen write whose answer was lost says so, as the stop does.
    ASSERT_TRUE(lost.find("mayNeedReceiptReconciliation")) << *protocol::Encode(lost);
    EXPECT_EQ(*lost.find("mayNeedReceiptReconciliation"), Value(true));
    Value listed = pending();
    ASSERT_EQ(listed.array().size(), 1u);
    EXPECT_EQ(text(listed.array()[0], "operationId"), kOperation);
    EXPECT_EQ(text(listed.array()[0], "kind"), "register");
    EXPECT_EQ(text(listed.array()[0], "watchId"), id);

    // The service acted, but its receipt is not readable for two reads.
    double_->control("/control/state", R"({"watchControls":{"absentReceipts":2}})");
    Value unconfirmed = call("nimbra_watch_control_reconcile", std::string(R"({"operationId":")") + kOperation + "\"}");
    EXPECT_EQ(text(unconfirmed, "state"), "unconfirmed") << *protocol::Encode(unconfirmed);
    EXPECT_EQ(*unconfirmed.find("retryOriginalOperation"), Value(true));
    EXPECT_EQ(bodies("/v2/watch-controls/register").size(), 1u);

    Value retried = call("nimbra_watch_control_reconcile",
                         std::string(R"({"operationId":")") + kOperation + R"(","retry":true})");
    EXPECT_EQ(text(retried, "state"), "recorded") << *protocol::Encode(retried);
    const auto sent = bodies("/v2/watch-controls/register");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(pending(), Value(protocol::Array{}));
    EXPECT_EQ(*localEntry(id).find("cloudControl")->find("revision"), Value(1));
}

TEST_F(WatchControl, refusals_before_the_journal_send_nothing) {
    serve();
    const std::string id = start();
    // The validator refuses a fractional expiry.
    EXPECT_EQ(text(call("nimbra_watch_control_enable", enableArgs(id, kOperation, "2.5")), "error"),
              "native_remote_input_invalid");
    // A local entry that differs (another expiry) is not registered.
    const Value changed = call("nimbra_watch_control_enable", enableArgs(id, kOperation, "4102444800"));
    EXPECT_EQ(text(changed, "error"), "watch_local_scope_changed");
    ASSERT_TRUE(changed.find("mayNeedReceiptReconciliation")) << *protocol::Encode(changed);
    EXPECT_EQ(*changed.find("mayNeedReceiptReconciliation"), Value(false));
    // A takeover meant for another device is refused before the watch is read.
    const std::string takeover = std::string(R"({"operationId":")") + kOperation2 + R"(","watchId":")" + id +
                                 R"(","expectedRevision":1,"expectedGrantId":")" + kWatchGrant +
                                 R"(","targetBindingId":"77777777-7777-4777-8777-777777777777","newGrantId":")" +
                                 kWatchGrant2 + "\"}";
    EXPECT_EQ(text(call("nimbra_watch_control_takeover", takeover), "error"), "watch_target_device_required");
    EXPECT_TRUE(bodies("/v2/watch-controls/register").empty());
    EXPECT_TRUE(bodies("/v2/watch-controls/read").empty());
    EXPECT_EQ(pending(), Value(protocol::Array{}));
}

TEST_F(WatchControl, a_takeover_replaces_the_local_entry_and_a_stop_asks_no_choice) {
    serve();
    const std::string id = start();
    const std::string mine = binding();
    const int64_t expires = now() + 1800;
    double_->control("/control/state",
                     std::string(R"({"watchControls":{"watches":{")") + id + R"(":{"watchId":")" + id +
                         R"(","subjectId":")" + identity_.subject + R"(","roomId":")" + kWatchRoom +
                         R"(","agentGrantId":")" + kWatchGrant + R"(","purpose":"p","expiresAt":)" +
                         std::to_string(expires) +
                         R"(,"state":"active","bindingId":"other","revision":3,"lastCursor":"41"}},"receipts":{},"absentReceipts":0}})");
    const auto asked = asked_.size();
    const int64_t revision = integer(*Value(localEntry(id)).find("revision"));
    const std::string takeover = std::string(R"({"operationId":")") + kOperation2 + R"(","watchId":")" + id +
                                 R"(","expectedRevision":3,"expectedGrantId":")" + kWatchGrant +
                                 R"(","targetBindingId":")" + mine + R"(","newGrantId":")" + kWatchGrant2 + "\"}";
    Value taken = call("nimbra_watch_control_takeover", takeover);
    ASSERT_EQ(text(taken, "state"), "recorded") << *protocol::Encode(taken);
    EXPECT_EQ(asked_.size(), asked + 1);
    Value entry = localEntry(id);
    EXPECT_EQ(text(entry, "after"), "41");
    EXPECT_EQ(text(entry, "agentGrantId"), kWatchGrant2);
    EXPECT_EQ(*entry.find("failures"), Value(0));
    EXPECT_EQ(integer(*entry.find("revision")), revision + 1);
    EXPECT_EQ(*entry.find("cloudControl")->find("revision"), Value(4));
    EXPECT_FALSE(entry.find("bindingLease"));

    const auto before = asked_.size();
    Value stopped = call("nimbra_watch_control_stop", std::string(R"({"operationId":")") + kOperation +
                                                          R"(","watchId":")" + id +
                                                          R"(","expectedRevision":4,"expectedGrantId":")" +
                                                          kWatchGrant2 + "\"}");
    ASSERT_EQ(text(stopped, "state"), "recorded") << *protocol::Encode(stopped);
    EXPECT_EQ(asked_.size(), before);
    entry = localEntry(id);
    EXPECT_EQ(text(entry, "state"), "stopped");
    EXPECT_EQ(text(*entry.find("stopAuthorization"), "state"), "revoked");
}

TEST_F(WatchControl, a_journal_that_is_not_an_object_is_refused_and_null_reads_empty) {
    serve();
    const std::string key = nativeWatchHandoffKey(double_->endpoint(), identity_.subject);
    const auto write = [&](const char* text) {
        std::ofstream(connectionRecordPath(dir_.path(), key)) << text;
    };
    // The record directory exists once the runtime has written anything.
    start();
    write("null");
    EXPECT_EQ(pending(), Value(protocol::Array{}));
    write("[]");
    EXPECT_EQ(text(call("nimbra_watch_control_pending", "{}"), "error"), "native_record_invalid");
}

}  // namespace
}  // namespace nimbra::native::test
