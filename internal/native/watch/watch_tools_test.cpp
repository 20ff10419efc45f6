// The watch tools against the service double: start after the person's
// choice, checks and acknowledgement, halts with the grant's revocation,
// resume, the check lease across processes, and the timers.
#include <gtest/gtest.h>

#include <thread>

#include "native/store/sqlite.h"
#include "native/watch/watch_runtime.h"
#include "native/watch/watch_test_support.h"
#include "protocol/json.h"

namespace nimbra::native::test {
namespace {

using protocol::Value;

std::string watchArg(const std::string& id) {
    return R"({"id":")" + id + "\"}";
}

std::vector<std::string> itemSequences(const Value& checked) {
    std::vector<std::string> out;
    for (const auto& item : checked.find("work")->find("items")->array()) out.push_back(*item.findString("sequence"));
    return out;
}

class WatchTools : public WatchDouble {};

TEST_F(WatchTools, starts_checks_hands_out_others_accepted_messages_and_acknowledges) {
    serve();
    // The page holds five messages and more follow, so the watch is due again at once.
    seedRoom("[" + message(1, identity_.subject) + "," + message(2, "") + "," + message(3, "", "accepted", kWatchGrant) +
                 "," + message(4, "", "pending") + "," + message(5, "") + "," + message(6, identity_.subject) + "]",
             5);
    const std::string id = start();
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_NE(asked_[0].find("开始关注这段对话"), std::string::npos) << asked_[0];
    EXPECT_NE(asked_[0].find("关注内容：Answer design questions"), std::string::npos) << asked_[0];

    Value status = call("nimbra_watch_status", watchArg(id));
    const Value& item = status.find("items")->array().front();
    EXPECT_EQ(text(item, "state"), "active");
    EXPECT_EQ(text(item, "after"), "0");
    EXPECT_EQ(text(item, "hostState"), "running-host");
    EXPECT_FALSE(item.find("lease"));

    Value checked = call("nimbra_watch_check", watchArg(id));
    ASSERT_EQ(text(checked, "state"), "work-ready") << *protocol::Encode(checked);
    EXPECT_EQ(itemSequences(checked), (std::vector<std::string>{"2", "5"}));
    EXPECT_EQ(*checked.find("modelCalls"), Value(0));
    EXPECT_EQ(*checked.find("invokeUserAgent"), Value(true));
    const std::string workId = text(*checked.find("work"), "workId");
    EXPECT_EQ(text(*checked.find("work"), "next"), "5");

    // Until acknowledged, the same work is handed out again, and no timer is armed meanwhile.
    const auto armed = timers_->timers.size();
    Value again = call("nimbra_watch_check", watchArg(id));
    EXPECT_EQ(text(*again.find("work"), "workId"), workId);
    EXPECT_EQ(*again.find("work")->find("sourceChanged"), Value(false));
    EXPECT_EQ(timers_->timers.size(), armed);

    // A receipt that does not confirm the position keeps the work pending.
    const std::string ack = R"({"id":")" + id + R"(","workId":")" + workId + "\"}";
    for (const char* changed : {R"("sequence":"4")", R"("kind":"human")", R"("agentGrantId":"other")"}) {
        double_->fault("POST", std::string("/v2/chat/rooms/") + kWatchRoom + "/cursor",
                       std::string(R"("times":1,"mutate":{)") + changed + "}");
        EXPECT_EQ(text(call("nimbra_watch_ack", ack), "error"), "watch_cursor_receipt_unconfirmed") << changed;
    }
    EXPECT_EQ(text(*call("nimbra_watch_status", watchArg(id)).find("items")->array().front().find("pending"), "workId"),
              workId);
    Value acked = call("nimbra_watch_ack", ack);
    EXPECT_EQ(text(acked, "state"), "processed") << *protocol::Encode(acked);
    EXPECT_EQ(*acked.find("humanRead"), Value(false));
    EXPECT_EQ(text(*room().find("agentCursors"), kWatchGrant), "5");

    Value next = call("nimbra_watch_check", watchArg(id));
    EXPECT_EQ(text(next, "state"), "unchanged") << *protocol::Encode(next);
    EXPECT_EQ(*next.find("invokeUserAgent"), Value(false));
    status = call("nimbra_watch_status", watchArg(id));
    EXPECT_EQ(text(status.find("items")->array().front(), "after"), "6");
}

TEST_F(WatchTools, refuses_a_second_watch_of_the_room_and_an_expiry_beyond_the_grant) {
    serve();
    const std::string id = start();
    ASSERT_FALSE(id.empty());
    Value second = call("nimbra_watch_start", std::string(R"({"roomId":")") + kWatchRoom + R"(","agentGrantId":")" +
                                                  kWatchGrant + R"(","purpose":"again"})");
    EXPECT_EQ(text(second, "error"), "watch_already_active");
    Value beyond = call("nimbra_watch_start", std::string(R"({"roomId":")") + kWatchRoom + R"(","agentGrantId":")" +
                                                  kWatchGrant + R"(","purpose":"x","expiresAt":)" +
                                                  std::to_string(now() + 7200) + "}");
    EXPECT_EQ(text(beyond, "error"), "watch_exceeds_agent_grant");
    Value bad = call("nimbra_watch_check", R"({"id":"not-a-uuid"})");
    EXPECT_EQ(text(bad, "error"), "watch_operation_unavailable");
}

TEST_F(WatchTools, pause_revokes_the_grant_and_a_failed_revocation_is_retried_by_stop) {
    serve();
    const std::string id = start();
    double_->fault("POST", std::string("/v2/chat/rooms/") + kWatchRoom + "/agent-revoke", R"("status":503,"times":1)");
    Value paused = call("nimbra_watch_pause", watchArg(id));
    EXPECT_EQ(text(paused, "state"), "paused") << *protocol::Encode(paused);
    EXPECT_EQ(text(paused, "authorizationState"), "unconfirmed");
    EXPECT_EQ(*paused.find("retryStopRequired"), Value(true));
    EXPECT_EQ(*paused.find("remoteGrantRevoked"), Value(false));

    // Resume needs a revoked stop first.
    grant(kWatchGrant2, now() + 3600);
    const std::string resume = R"({"id":")" + id + R"(","agentGrantId":")" + kWatchGrant2 + R"(","expiresAt":)" +
                               std::to_string(now() + 1800) + "}";
    EXPECT_EQ(text(call("nimbra_watch_resume", resume), "error"), "watch_revocation_unconfirmed");

    Value stopped = call("nimbra_watch_stop", watchArg(id));
    EXPECT_EQ(text(stopped, "authorizationState"), "revoked");
    EXPECT_EQ(*stopped.find("retryStopRequired"), Value(false));
    const Value entry = call("nimbra_watch_status", watchArg(id)).find("items")->array().front();
    const Value& authorization = *entry.find("stopAuthorization");
    EXPECT_TRUE(authorization.find("confirmedAt"));
    EXPECT_TRUE(authorization.find("lastAttemptAt"));
    EXPECT_EQ(doubleState("revoked"), Value(protocol::Array{Value(kWatchGrant)}));

    // A stopped watch resumes only through a pause; the old grant is refused.
    EXPECT_EQ(text(call("nimbra_watch_resume", resume), "error"), "watch_not_paused");
    EXPECT_EQ(text(call("nimbra_watch_pause", watchArg(id)), "authorizationState"), "revoked");
    const std::string old = R"({"id":")" + id + R"(","agentGrantId":")" + kWatchGrant + R"(","expiresAt":)" +
                            std::to_string(now() + 1800) + "}";
    EXPECT_EQ(text(call("nimbra_watch_resume", old), "error"), "watch_new_agent_grant_required");
    Value resumed = call("nimbra_watch_resume", resume);
    ASSERT_FALSE(resumed.find("isError")) << *protocol::Encode(resumed);
    const Value& back = resumed.find("items")->array().front();
    EXPECT_EQ(text(back, "state"), "active");
    EXPECT_EQ(text(back, "agentGrantId"), kWatchGrant2);
    EXPECT_FALSE(back.find("stopAuthorization"));
    EXPECT_EQ(text(resumed, "hostRuntimeState"), "running-host");
}

TEST_F(WatchTools, a_lost_grant_stops_the_watch_and_an_ended_task_too) {
    serve();
    const std::string id = start(R"(,"taskId":"44444444-4444-4444-8444-444444444444")");
    double_->control("/control/answer",
                     R"({"method":"GET","path":"/v2/tasks/44444444-4444-4444-8444-444444444444","json":{"state":"canceled"}})");
    Value ended = call("nimbra_watch_check", watchArg(id));
    EXPECT_EQ(text(ended, "state"), "task-ended") << *protocol::Encode(ended);
    EXPECT_EQ(text(call("nimbra_watch_status", watchArg(id)).find("items")->array().front(), "state"), "stopped");
}

TEST_F(WatchTools, failed_checks_back_off_and_timers_follow_the_record) {
    serve();
    const std::string id = start();
    double_->fault("POST", std::string("/v2/chat/rooms/") + kWatchRoom + "/history", R"("status":503,"times":7)");
    auto held = runtime_->identityLease(Context::background(), false);
    ASSERT_TRUE(held);
    std::vector<int64_t> delays;
    for (int i = 0; i < 7; ++i) {
        const int64_t before = now();
        Value failed = call("nimbra_watch_check", watchArg(id));
        EXPECT_TRUE(failed.find("isError"));
        const Value entry = call("nimbra_watch_status", watchArg(id)).find("items")->array().front();
        const int64_t delay = integer(*entry.find("nextCheckAt")) - before;
        delays.push_back((delay + 30) / 60 * 60);
        // The timer is armed for the failure's delay.
        ASSERT_FALSE(timers_->live().empty());
        EXPECT_NEAR(timers_->live().back(), delay * 1000, 2000);
        // Due again now, without moving the clock past the session.
        ASSERT_TRUE(NativeWatchRuntime::of(*runtime_)->watch().state(held->operation.context(), held->lease, [&](watchRecord& record) {
            record.entry(id)->insert_or_assign("nextCheckAt", Value(0));
            return Result<void>();
        }));
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{60, 120, 240, 480, 960, 1800, 1800}));
    Value checked = call("nimbra_watch_check", watchArg(id));
    EXPECT_EQ(text(checked, "state"), "unchanged") << *protocol::Encode(checked);
    EXPECT_EQ(integer(*call("nimbra_watch_status", watchArg(id)).find("items")->array().front().find("failures")), 0);
    Value due = call("nimbra_watch_check", watchArg(id));
    EXPECT_EQ(text(due, "state"), "not-due");
    EXPECT_NEAR(static_cast<double>(integer(*due.find("nextCheckAt")) - now()), 900, 3);
}

TEST_F(WatchTools, a_timer_checks_the_watch_and_a_replaced_runner_is_left_alone) {
    serve();
    seedRoom("[" + message(1, "") + "]");
    const std::string id = start();
    std::function<void()> step;
    {
        std::lock_guard lock(timers_->mu);
        ASSERT_FALSE(timers_->timers.empty());
        EXPECT_EQ(timers_->timers.back().delay.count(), 0) << "a new watch is due at once";
        step = timers_->timers.back().step;
    }
    step();
    for (int i = 0; i < 200; ++i) {
        Value entry = call("nimbra_watch_status", watchArg(id)).find("items")->array().front();
        if (entry.find("pending") && !entry.find("pending")->isNull()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Value entry = call("nimbra_watch_status", watchArg(id)).find("items")->array().front();
    ASSERT_TRUE(entry.find("pending")->isObject()) << *protocol::Encode(entry);
    // A timer of a runner that was halted finds no runner and changes nothing.
    call("nimbra_watch_stop", watchArg(id));
    step();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(text(call("nimbra_watch_status", watchArg(id)).find("items")->array().front(), "state"), "stopped");
}

TEST_F(WatchTools, two_processes_never_check_one_watch_at_once) {
    serve();
    const std::string id = start();
    auto other = newRuntime();
    NativeWatch second(other.get(), "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
    double_->fault("POST", std::string("/v2/chat/rooms/") + kWatchRoom + "/history", R"("pass":true,"delay":1)");
    std::thread first([&] { call("nimbra_watch_check", watchArg(id)); });
    // The first check holds the watch once its room read reached the double
    // (which holds the answer for a second). Before that, the second could
    // start a check of its own, and on a slow machine it did.
    const std::string history = std::string("/v2/chat/rooms/") + kWatchRoom + "/history";
    const auto reached = [&] {
        const Value log = double_->log();
        for (const auto& entry : log.array())
            if (text(entry, "path") == history) return true;
        return false;
    };
    for (int i = 0; i < 500 && !reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Value seen;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A failure here ends the loop, not the test: the first check's thread still runs.
        auto held = other->identityLease(Context::background(), false);
        if (!held) {
            ADD_FAILURE() << held.error().code();
            break;
        }
        auto checked = second.Check(held->operation.context(), held->lease, id, false);
        if (!checked) {
            ADD_FAILURE() << checked.error().code();
            break;
        }
        seen = *checked;
        if (text(seen, "state") == "leased-elsewhere") break;
    }
    first.join();
    EXPECT_EQ(text(seen, "state"), "leased-elsewhere");
    other->Close();
}

TEST_F(WatchTools, concurrent_checks_share_one_room_check) {
    serve();
    const std::string id = start();
    double_->fault("POST", std::string("/v2/chat/rooms/") + kWatchRoom + "/history", R"("pass":true,"delay":0.5)");
    auto held = runtime_->identityLease(Context::background(), false);
    ASSERT_TRUE(held);
    auto watch = NativeWatchRuntime::of(*runtime_);
    Result<Value> a = Value(), b = Value();
    std::thread one([&] { a = watch->Check(held->operation.context(), held->lease, id, "manual"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread two([&] { b = watch->Check(held->operation.context(), held->lease, id, "manual"); });
    one.join();
    two.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(doubleState("historyReads").array().size(), 1u);
}

}  // namespace
}  // namespace nimbra::native::test
