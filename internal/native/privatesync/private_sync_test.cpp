// The private sync scheduler on a clock the tests advance: back-off, the
// pending ask, Pause and Close during a pass, wake-ups and session passes.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "native/privatesync/private_sync.h"
#include "native/upload/upload_lifecycle.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Timers on a hand-moved clock; a due timer runs on the thread that moves it.
class FakeTimers final : public SyncTimerSource {
public:
    struct Entry {
        ms at;
        std::function<void()> step;
        bool stopped = false;
    };
    class Handle final : public SyncTimer {
    public:
        Handle(FakeTimers* timers, std::shared_ptr<Entry> entry) : timers_(timers), entry_(std::move(entry)) {}
        void Stop() override {
            std::lock_guard lock(timers_->mu_);
            entry_->stopped = true;
        }

    private:
        FakeTimers* timers_;
        std::shared_ptr<Entry> entry_;
    };

    std::unique_ptr<SyncTimer> After(ms delay, std::function<void()> step) override {
        std::lock_guard lock(mu_);
        auto entry = std::make_shared<Entry>(Entry{now_ + std::max(delay, ms(0)), std::move(step)});
        entries_.push_back(entry);
        return std::make_unique<Handle>(this, entry);
    }

    // The delays of the armed timers from now, soonest first.
    std::vector<ms> armed() {
        std::lock_guard lock(mu_);
        std::vector<ms> out;
        for (const auto& e : entries_)
            if (!e->stopped) out.push_back(e->at - now_);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Moves the clock to the soonest armed timer and runs it; false when none.
    bool fireNext() {
        std::shared_ptr<Entry> next;
        {
            std::lock_guard lock(mu_);
            for (const auto& e : entries_)
                if (!e->stopped && (!next || e->at < next->at)) next = e;
            if (!next) return false;
            now_ = std::max(now_, next->at);
            next->stopped = true;
        }
        next->step();
        return true;
    }

private:
    std::mutex mu_;
    ms now_{0};
    std::vector<std::shared_ptr<Entry>> entries_;
};

Value processed(std::string itemState = "stored") {
    return *protocol::Parse(R"({"state":"processed","results":[{"state":"processed","items":[{"state":")" + itemState +
                            R"("}]}]})");
}

class Scheduler : public ::testing::Test {
protected:
    void SetUp() override {
        sync_.setTimers(timers_);
        sync_.setPass([this](const Context& ctx, const std::optional<ChoiceScope>& pinned, std::string_view host,
                             std::string_view session) -> Result<Value> {
            ++passes_;
            lastHost_ = std::string(host) + "/" + std::string(session);
            lastPinned_ = pinned;
            return answer_(ctx);
        });
    }
    void answer(Value value) {
        answer_ = [value](const Context&) -> Result<Value> { return value; };
    }
    void failWith(std::string code) {
        answer_ = [code](const Context&) -> Result<Value> { return fail(code, 503); };
    }

    std::shared_ptr<FakeTimers> timers_ = std::make_shared<FakeTimers>();
    PrivateSync sync_{nullptr};
    std::function<Result<Value>(const Context&)> answer_ = [](const Context&) -> Result<Value> { return processed(); };
    std::atomic<int> passes_{0};
    std::string lastHost_;
    std::optional<ChoiceScope> lastPinned_;
};

TEST_F(Scheduler, creation_schedules_nothing_and_the_first_resume_runs_at_once_then_every_minute) {
    EXPECT_TRUE(timers_->armed().empty());
    EXPECT_EQ(sync_.delay(), 1s);
    sync_.Resume(0ms);
    EXPECT_EQ(timers_->armed(), std::vector<ms>{0ms});
    ASSERT_TRUE(timers_->fireNext());
    EXPECT_EQ(passes_, 1);
    EXPECT_EQ(lastHost_, "/");
    EXPECT_EQ(timers_->armed(), std::vector<ms>{60s});
    EXPECT_EQ(sync_.delay(), 60s);
}

TEST_F(Scheduler, failures_double_the_stored_delay_up_to_five_minutes_and_a_later_failure_doubles_from_sixty) {
    failWith("native_connection_unavailable");
    sync_.Resume(0ms);
    ASSERT_TRUE(timers_->fireNext());
    std::vector<ms> seen{timers_->armed().at(0)};
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(timers_->fireNext());
        seen.push_back(timers_->armed().at(0));
    }
    EXPECT_EQ(seen, (std::vector<ms>{2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s}));

    answer(processed());
    ASSERT_TRUE(timers_->fireNext());
    EXPECT_EQ(timers_->armed(), std::vector<ms>{60s});
    failWith("service_busy");
    ASSERT_TRUE(timers_->fireNext());
    EXPECT_EQ(timers_->armed(), std::vector<ms>{120s});
    ASSERT_TRUE(timers_->fireNext());
    EXPECT_EQ(timers_->armed(), std::vector<ms>{240s});
    ASSERT_TRUE(timers_->fireNext());
    EXPECT_EQ(timers_->armed(), std::vector<ms>{300s});
}

TEST_F(Scheduler, unfinished_items_ask_for_a_retry_and_stop_outcomes_end_scheduling) {
    for (const char* state : {"unknown", "not-synced", "prepared"}) {
        PrivateSync sync(nullptr);
        auto timers = std::make_shared<FakeTimers>();
        sync.setTimers(timers);
        sync.setPass([&](const Context&, const std::optional<ChoiceScope>&, std::string_view,
                         std::string_view) -> Result<Value> { return processed(state); });
        sync.Resume(0ms);
        ASSERT_TRUE(timers->fireNext());
        EXPECT_EQ(timers->armed(), std::vector<ms>{2s}) << state;
    }

    const std::vector<std::function<void()>> stops = {
        [&] { failWith("native_runtime_closed"); },
        [&] { failWith("native_connection_choice_required"); },
        [&] { failWith("native_connection_selection_changed"); },
        [&] { failWith("native_choice_binding_changed"); },
        [&] { answer(*protocol::Parse(R"({"state":"paused","networkStarted":false})")); },
        [&] { answer(*protocol::Parse(R"({"state":"not-selected","networkStarted":false})")); },
    };
    for (std::size_t i = 0; i < stops.size(); ++i) {
        failWith("native_connection_unavailable");
        sync_.Resume(0ms);
        ASSERT_TRUE(timers_->fireNext());
        ASSERT_FALSE(timers_->armed().empty());
        stops[i]();
        ASSERT_TRUE(timers_->fireNext());
        EXPECT_TRUE(timers_->armed().empty()) << i;
        EXPECT_EQ(sync_.delay(), 60s) << i;
        // Still armed: a wake-up starts a pass at once.
        EXPECT_TRUE(sync_.armed());
    }
    wakePrivateSync({}, sync_);
    EXPECT_EQ(timers_->armed(), std::vector<ms>{0ms});
    // Results and items of other shapes carry no retry state.
    answer(*protocol::Parse(R"({"state":"processed","results":[1,{"items":{"state":"unknown"}},{"items":[2]}]})"));
    ASSERT_TRUE(timers_->fireNext());
    EXPECT_EQ(timers_->armed(), std::vector<ms>{60s});
}

TEST_F(Scheduler, a_non_zero_resume_keeps_the_armed_timer_and_a_zero_resume_replaces_it) {
    sync_.Resume(30s);
    sync_.Resume(5s);
    EXPECT_EQ(timers_->armed(), std::vector<ms>{30s});
    sync_.Resume(0ms);
    EXPECT_EQ(timers_->armed(), std::vector<ms>{0ms});
    ASSERT_TRUE(timers_->fireNext());
    EXPECT_EQ(passes_, 1);
    EXPECT_EQ(timers_->armed(), std::vector<ms>{60s});
}

// A pass that waits until the test lets it go.
struct Gate {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

TEST_F(Scheduler, three_asks_during_one_pass_give_exactly_one_more_pass_at_once) {
    Gate gate;
    answer_ = [&](const Context&) -> Result<Value> {
        if (passes_ == 1) {
            gate.entered.set_value();
            gate.released.wait();
        }
        return processed();
    };
    sync_.Resume(0ms);
    std::thread timer([&] { timers_->fireNext(); });
    gate.entered.get_future().wait();
    sync_.Resume(0ms);
    wakePrivateSync({}, sync_);
    sync_.Resume(0ms);
    sync_.Resume(10s);  // a non-zero ask during a pass adds nothing
    EXPECT_TRUE(timers_->armed().empty());
    gate.release.set_value();
    timer.join();
    EXPECT_EQ(timers_->armed(), std::vector<ms>{0ms});
    ASSERT_TRUE(timers_->fireNext());
    EXPECT_EQ(passes_, 2);
    EXPECT_EQ(timers_->armed(), std::vector<ms>{60s});
}

TEST_F(Scheduler, pause_during_a_pass_cancels_it_and_nothing_follows_until_resumed) {
    std::promise<void> entered;
    answer_ = [&](const Context& ctx) -> Result<Value> {
        entered.set_value();
        while (!ctx.waitFor(10s)) {
        }
        return std::unexpected(contextError());
    };
    sync_.Resume(0ms);
    std::thread timer([&] { timers_->fireNext(); });
    entered.get_future().wait();
    sync_.Pause();
    timer.join();
    EXPECT_TRUE(timers_->armed().empty());
    EXPECT_EQ(sync_.delay(), 2s);  // a cancelled pass that failed still doubles the delay
    EXPECT_FALSE(sync_.armed());
    wakePrivateSync({}, sync_);
    EXPECT_TRUE(timers_->armed().empty());
    answer(processed());
    sync_.Resume(0ms);
    ASSERT_TRUE(timers_->fireNext());
    EXPECT_EQ(passes_, 2);
}

TEST_F(Scheduler, wakes_act_only_when_armed_and_never_under_the_wake_marker) {
    wakePrivateSync({}, sync_);
    EXPECT_TRUE(timers_->armed().empty());
    sync_.Resume(20s);
    wakePrivateSync(UploadMarkers{.wake = true}, sync_);
    EXPECT_EQ(timers_->armed(), std::vector<ms>{20s});
    wakePrivateSync({}, sync_);
    EXPECT_EQ(timers_->armed(), std::vector<ms>{0ms});
    sync_.Pause();
    EXPECT_TRUE(timers_->armed().empty());
    wakePrivateSync({}, sync_);
    EXPECT_TRUE(timers_->armed().empty());
    EXPECT_EQ(passes_, 0);
}

TEST_F(Scheduler, session_passes_check_their_ids_and_leave_the_back_off_alone) {
    const std::string long513(513, 'h');
    const std::string long512(512, 'h');
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "s1"}, {"codex", ""}, {long513, "s1"}, {"codex", long513}};
    for (const auto& [host, session] : refused) {
        auto done = sync_.OnSessionComplete(Context::background(), std::nullopt, host, session);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().code(), "work_sync_input_invalid");
        EXPECT_EQ(done.error().status(), 409);
    }
    EXPECT_EQ(passes_, 0);

    failWith("native_connection_unavailable");
    const ChoiceScope pinned{.Owner = "n1", .Endpoint = "https://e", .DeviceID = "d", .Revision = 3};
    auto done = sync_.OnSessionComplete(Context::background(), pinned, "codex", long512);
    ASSERT_FALSE(done);
    EXPECT_EQ(lastHost_, "codex/" + long512);
    EXPECT_EQ(lastPinned_, pinned);
    answer(processed("unknown"));
    ASSERT_TRUE(sync_.OnSessionComplete(Context::background(), std::nullopt, "codex", "s1"));
    EXPECT_EQ(sync_.delay(), 1s);
    EXPECT_TRUE(timers_->armed().empty());
    EXPECT_FALSE(sync_.armed());
}

TEST_F(Scheduler, close_waits_for_the_scheduled_pass_and_every_session_pass) {
    Gate scheduled;
    Gate session;
    answer_ = [&](const Context&) -> Result<Value> {
        if (passes_ == 1) {
            scheduled.entered.set_value();
            scheduled.released.wait();
        } else {
            session.entered.set_value();
            session.released.wait();
        }
        return processed();
    };
    sync_.Resume(0ms);
    std::thread timer([&] { timers_->fireNext(); });
    scheduled.entered.get_future().wait();
    std::thread host([&] { (void)sync_.OnSessionComplete(Context::background(), std::nullopt, "codex", "s1"); });
    session.entered.get_future().wait();

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        sync_.Close();
        closed = true;
    });
    scheduled.release.set_value();
    timer.join();
    // The session pass still runs, so Close cannot have returned.
    EXPECT_FALSE(closed);
    session.release.set_value();
    host.join();
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(timers_->armed().empty());

    sync_.Resume(0ms);
    wakePrivateSync({}, sync_);
    EXPECT_TRUE(timers_->armed().empty());
    auto late = sync_.OnSessionComplete(Context::background(), std::nullopt, "codex", "s1");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), "native_runtime_closed");
    EXPECT_EQ(passes_, 2);
}

TEST_F(Scheduler, a_timer_replaced_before_it_fires_starts_nothing) {
    std::vector<std::function<void()>> steps;
    // A source that keeps the steps so that a stale one can be run by hand.
    struct Keeping final : SyncTimerSource {
        std::vector<std::function<void()>>* steps;
        struct None final : SyncTimer {
            void Stop() override {}
        };
        std::unique_ptr<SyncTimer> After(ms, std::function<void()> step) override {
            steps->push_back(std::move(step));
            return std::make_unique<None>();
        }
    };
    auto keeping = std::make_shared<Keeping>();
    keeping->steps = &steps;
    PrivateSync sync(nullptr);
    sync.setTimers(keeping);
    int runs = 0;
    sync.setPass(
        [&](const Context&, const std::optional<ChoiceScope>&, std::string_view, std::string_view) -> Result<Value> {
            ++runs;
            return processed();
        });
    sync.Resume(40s);
    sync.Resume(0ms);  // replaces the first timer
    ASSERT_EQ(steps.size(), 2u);
    steps[0]();
    EXPECT_EQ(runs, 0);
    steps[1]();
    EXPECT_EQ(runs, 1);
    sync.Pause();
    steps[2]();
    EXPECT_EQ(runs, 1);
}

TEST(SchedulerThreadTimers, a_thread_timer_runs_its_step_and_a_stopped_one_never_does) {
    auto timers = newThreadTimerSource();
    std::promise<void> ran;
    std::atomic<bool> stoppedRan{false};
    auto stopped = timers->After(1h, [&] { stoppedRan = true; });
    stopped->Stop();
    auto timer = timers->After(0ms, [&] { ran.set_value(); });
    ran.get_future().wait();
    timers.reset();
    EXPECT_FALSE(stoppedRan);
}

}  // namespace
}  // namespace nimbra::native
