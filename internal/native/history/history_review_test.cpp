// Work reviews under an injected clock: the lease and its expiry, batches and
// the cursor, the apply's conflicts and its all-or-nothing writes, releases,
// byte limits and a lease taken by another process.
#include "native/history/history_review.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "native/history/history_test_support.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using test::code;
using test::encoded;

constexpr int64_t kStart = 1'800'000'000;

class Reviews : public test::HistoryFixture {
protected:
    ReviewClock clock() {
        return [this] { return now_; };
    }
    WorkReviewRequest request(std::string reviewId = "", std::string reason = "") {
        return {.host = "codex", .sessionId = "s1", .reviewId = std::move(reviewId), .reason = std::move(reason)};
    }
    Value prepare() {
        auto r = PrepareWorkReview(ctx_, store_, request(), clock());
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : Value();
    }
    static WorkReviewApply applying(std::string reviewId) {
        return {.host = "codex", .sessionId = "s1", .reviewId = std::move(reviewId)};
    }
    Result<Value> apply(const WorkReviewApply& in) { return ApplyWorkReview(ctx_, store_, in, clock()); }
    Result<Value> release(const std::string& reviewId, std::string reason = "") {
        return ReleaseWorkReview(ctx_, store_, request(reviewId, std::move(reason)));
    }
    // n observations of session s1 with the given excerpt; the work id.
    std::string observations(int n, const std::string& excerpt = "step", int from = 0) {
        std::string workId;
        for (int i = from; i < from + n; ++i)
            workId = *observe(message("src-" + std::to_string(i), excerpt)).findString("workId");
        return workId;
    }
    static WorkExperienceInput experience(std::string title, std::string method = "do it") {
        return {.title = std::move(title), .conditions = "when needed", .method = std::move(method)};
    }
    std::string status(const Value& v) { return *v.findString("status"); }

    int64_t now_ = kStart;
};

TEST_F(Reviews, PrepareBusyApplyAndALateRelease) {
    EXPECT_EQ(encoded(prepare()), R"({"status":"empty"})");  // no work yet
    const std::string workId = observations(3, "fixed the cache");
    Value batch = prepare();
    ASSERT_EQ(status(batch), "ready");
    const std::string reviewId = *batch.findString("reviewId");
    EXPECT_EQ(reviewId.size(), 36u);
    EXPECT_EQ(*batch.findString("nimbraId"), owner_);
    EXPECT_EQ(*batch.findString("workId"), workId);
    for (auto [key, expected] :
         {std::pair{"afterSequence", 0}, {"throughSequence", 3}, {"targetSequence", 3}, {"expectedRevision", 0}})
        EXPECT_EQ(integer(*batch.find(key)), expected) << key;
    EXPECT_FALSE(batch.find("hasMore")->asBool());
    EXPECT_EQ(batch.find("observations")->array().size(), 3u);
    EXPECT_TRUE(batch.find("previousSummary")->isNull());
    EXPECT_EQ(encoded(*batch.find("existingExperiences")), "[]");
    EXPECT_EQ(rows("SELECT expires_at FROM work_review_lease"), std::vector<std::string>{std::to_string(kStart + 300)});

    EXPECT_EQ(encoded(prepare()), R"({"status":"busy"})");  // whoever asks

    now_ += 10;
    WorkReviewApply in = applying(reviewId);
    in.model = "m1";
    in.summary = WorkReviewSummary{.title = "Cache", .summary = "Fixed the cache."};
    in.experiences.push_back(experience("Cache invalidation"));
    auto applied = apply(in);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(encoded(*applied), R"({"state":"applied","workId":")" + workId +
                                     R"(","throughSequence":3,"experienceCount":1,"summarySaved":true})");
    EXPECT_EQ(rows("SELECT revision, through_sequence, outcome, model, execution_json FROM work_summaries"),
              std::vector<std::string>{R"(1|3|unknown|m1|{"host":"codex","sessionId":"s1"})"});
    EXPECT_EQ(rows("SELECT state, code FROM work_summary_state"), std::vector<std::string>{"idle|NULL"});
    EXPECT_EQ(rows("SELECT through_sequence FROM work_review_cursor"), std::vector<std::string>{"3"});
    EXPECT_EQ(rows("SELECT revision, source_work_id, through_sequence FROM work_experience"),
              std::vector<std::string>{"1|" + workId + "|3"});
    EXPECT_TRUE(rows("SELECT * FROM work_review_lease").empty());
    EXPECT_TRUE(rows("SELECT * FROM work_review_experience").empty());

    EXPECT_EQ(encoded(*release(reviewId)), R"({"released":false})");
    EXPECT_EQ(code(apply(in)), "local_work_review_conflict");  // the lease is gone
    EXPECT_EQ(status(prepare()), "empty");
}

TEST_F(Reviews, TheLeaseHoldsOnlyBeforeItsExpiry) {
    observations(2);
    const std::string first = *prepare().findString("reviewId");
    now_ = kStart + 299;
    EXPECT_EQ(status(prepare()), "busy");
    now_ = kStart + 300;  // exactly expires_at
    EXPECT_EQ(code(apply(applying(first))), "local_work_review_conflict");
    Value again = prepare();
    ASSERT_EQ(status(again), "ready");
    EXPECT_NE(*again.findString("reviewId"), first);
    EXPECT_EQ(code(apply(applying(first))), "local_work_review_conflict");
    EXPECT_EQ(encoded(*release(first)), R"({"released":false})");
    EXPECT_TRUE(apply(applying(*again.findString("reviewId"))));
}

TEST_F(Reviews, AHundredAndFiftyObservationsAreReviewedInTwoBatches) {
    const std::string workId = observations(150);
    Value first = prepare();
    EXPECT_EQ(integer(*first.find("throughSequence")), 100);
    EXPECT_EQ(integer(*first.find("targetSequence")), 150);
    EXPECT_TRUE(first.find("hasMore")->asBool());
    EXPECT_EQ(first.find("observations")->array().size(), 100u);
    // Nothing to record: only the cursor moves, the summary state is untouched.
    EXPECT_EQ(encoded(*apply(applying(*first.findString("reviewId")))),
              R"({"state":"applied","workId":")" + workId +
                  R"(","throughSequence":100,"experienceCount":0,"summarySaved":false})");
    EXPECT_TRUE(rows("SELECT * FROM work_summary_state").empty());
    EXPECT_TRUE(rows("SELECT * FROM work_summaries").empty());

    Value second = prepare();
    EXPECT_EQ(integer(*second.find("afterSequence")), 100);
    EXPECT_EQ(integer(*second.find("throughSequence")), 150);
    EXPECT_FALSE(second.find("hasMore")->asBool());
    EXPECT_EQ(second.find("observations")->array().size(), 50u);
    WorkReviewApply in = applying(*second.findString("reviewId"));
    in.summary = WorkReviewSummary{.title = "All", .summary = "Everything.", .outcome = "partial"};
    ASSERT_TRUE(apply(in));
    // The summary draws on every observation since the previous summary.
    auto sources = protocol::Parse(rows("SELECT sources_json FROM work_summaries")[0]);
    EXPECT_EQ(sources->array().size(), 150u);
    EXPECT_EQ(rows("SELECT through_sequence FROM work_review_cursor"), std::vector<std::string>{"150"});
}

TEST_F(Reviews, ASummaryWrittenMeanwhileMakesTheApplyStoreNothing) {
    const std::string workId = observations(3);
    const std::string reviewId = *prepare().findString("reviewId");
    ASSERT_TRUE(SubmitWorkSummary(
        ctx_, store_, {.workId = workId, .expectedRevision = 0, .throughSequence = 2, .title = "T", .summary = "S"}));
    WorkReviewApply in = applying(reviewId);
    in.summary = WorkReviewSummary{.title = "Mine", .summary = "Mine."};
    in.experiences.push_back(experience("lost"));
    EXPECT_EQ(code(apply(in)), "local_work_review_conflict");
    EXPECT_EQ(rows("SELECT title FROM work_summaries"), std::vector<std::string>{"T"});
    EXPECT_TRUE(rows("SELECT * FROM work_experience").empty());
    EXPECT_TRUE(rows("SELECT * FROM work_review_cursor").empty());
    EXPECT_EQ(rows("SELECT review_id FROM work_review_lease"), std::vector<std::string>{reviewId});
}

TEST_F(Reviews, OnlyExperiencesShownInFullCanBeRevised) {
    const std::string workId = observations(1, "cache invalidation after deploy");
    // Three experiences of about 10,000 bytes each: two fit the 24,000-byte budget.
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto in = experience("cache rule " + std::to_string(i), std::string(10000, 'a' + i));
        in.workId = workId;
        ids.push_back(*UpsertWorkExperience(ctx_, store_, in)->findString("id"));
    }
    observations(1, "cache invalidation again", 1);
    Value batch = prepare();
    const auto& shown = batch.find("existingExperiences")->array();
    ASSERT_EQ(shown.size(), 3u);
    std::vector<std::string> full, brief;
    for (const auto& e : shown) {
        if (e.find("complete")->asBool()) {
            full.push_back(*e.findString("id"));
            EXPECT_TRUE(e.find("method"));
        } else {
            brief.push_back(*e.findString("id"));
            EXPECT_EQ(e.ordered().insertionOrder(),
                      (std::vector<std::string>{"id", "revision", "title", "sourceWorkIds", "complete"}));
        }
    }
    ASSERT_EQ(full.size(), 2u);
    ASSERT_EQ(brief.size(), 1u);
    EXPECT_EQ(rows("SELECT count(*) FROM work_review_experience"), std::vector<std::string>{"2"});

    const std::string reviewId = *batch.findString("reviewId");
    auto revise = [&](const std::string& id, std::optional<int64_t> expected) {
        WorkReviewApply in = applying(reviewId);
        in.summary = WorkReviewSummary{.title = "T", .summary = "S"};
        auto e = experience("revised", "new method");
        e.id = id;
        e.expectedRevision = expected;
        in.experiences = {experience("created first"), e};
        return apply(in);
    };
    EXPECT_EQ(code(revise(brief[0], 1)), "local_work_review_conflict");
    EXPECT_EQ(code(revise(full[0], 2)), "local_work_review_conflict");
    EXPECT_EQ(code(revise(full[0], std::nullopt)), "local_work_review_conflict");
    // Each failure rolled back the summary and the experience created before it.
    EXPECT_TRUE(rows("SELECT * FROM work_summaries").empty());
    EXPECT_EQ(rows("SELECT count(*) FROM work_experience"), std::vector<std::string>{"3"});

    ASSERT_TRUE(revise(full[0], 1));
    EXPECT_EQ(rows("SELECT revision, title, through_sequence FROM work_experience WHERE id='" + full[0] + "'"),
              std::vector<std::string>{"2|revised|2"});
    EXPECT_EQ(rows("SELECT count(*) FROM work_experience"), std::vector<std::string>{"4"});
}

TEST_F(Reviews, AReleaseWithAModelFailureCodeMarksTheWorkPending) {
    EXPECT_EQ(code(release("r")), "local_work_review_conflict");  // no work
    observations(2);
    std::string reviewId = *prepare().findString("reviewId");
    EXPECT_EQ(code(release(reviewId, "local_work_model_tired")), "local_work_input_invalid");
    EXPECT_EQ(code(release("")), "local_work_input_invalid");
    EXPECT_EQ(encoded(*release("other", "local_work_model_rate_limit")), R"({"released":false})");
    EXPECT_TRUE(rows("SELECT * FROM work_summary_state").empty());
    EXPECT_EQ(encoded(*release(reviewId, "local_work_model_rate_limit")), R"({"released":true})");
    EXPECT_EQ(rows("SELECT state, code FROM work_summary_state"),
              std::vector<std::string>{"pending|local_work_model_rate_limit"});
    // An empty reason gives the lease up without touching the state.
    reviewId = *prepare().findString("reviewId");
    EXPECT_EQ(encoded(*release(reviewId)), R"({"released":true})");
    EXPECT_EQ(rows("SELECT state, code FROM work_summary_state"),
              std::vector<std::string>{"pending|local_work_model_rate_limit"});
    EXPECT_EQ(status(prepare()), "ready");
}

TEST_F(Reviews, LimitsAreCountedInBytes) {
    observations(2);
    const std::string reviewId = *prepare().findString("reviewId");
    std::string han240;
    for (int i = 0; i < 240; ++i) han240 += "缓";  // 720 bytes, 240 characters
    struct Case {
        std::string name;
        std::function<void(WorkReviewApply&)> change;
        std::string code;
    };
    const Case cases[] = {
        {"empty host", [](auto& in) { in.host = ""; }, "local_work_input_invalid"},
        {"empty review id", [](auto& in) { in.reviewId = ""; }, "local_work_input_invalid"},
        {"model of 257 bytes", [](auto& in) { in.model = std::string(257, 'm'); }, "local_work_input_invalid"},
        {"21 experiences", [](auto& in) { in.experiences.resize(21, experience("e")); }, "local_work_input_invalid"},
        {"title of 723 bytes", [&](auto& in) { in.summary->title = han240 + "缓"; }, "local_work_input_invalid"},
        {"empty summary", [](auto& in) { in.summary->summary = ""; }, "local_work_input_invalid"},
        {"summary of 48001 bytes", [](auto& in) { in.summary->summary = std::string(48001, 's'); },
         "local_work_input_invalid"},
        {"experience title of 721 bytes", [](auto& in) { in.experiences = {experience(std::string(721, 't'))}; },
         "local_work_input_invalid"},
        {"experience method of 32001 bytes",
         [](auto& in) { in.experiences = {experience("t", std::string(32001, 'm'))}; }, "local_work_input_invalid"},
        {"outcome done", [](auto& in) { in.summary->outcome = "done"; }, "local_work_review_conflict"},
        {"unknown review", [](auto& in) { in.reviewId = "r"; }, "local_work_review_conflict"},
    };
    for (const auto& c : cases) {
        WorkReviewApply in = applying(reviewId);
        in.summary = WorkReviewSummary{.title = "T", .summary = "S"};
        c.change(in);
        EXPECT_EQ(code(apply(in)), c.code) << c.name;
    }
    EXPECT_TRUE(rows("SELECT * FROM work_summaries").empty());
    // The largest title and summary fit; credentials are gone before they are stored.
    WorkReviewApply in = applying(reviewId);
    in.summary =
        WorkReviewSummary{.title = han240, .summary = "login with password=hunter2 " + std::string(40000, 's')};
    ASSERT_TRUE(apply(in));
    auto stored = rows("SELECT summary, exclusions_json FROM work_summaries")[0];
    EXPECT_EQ(stored.find("hunter2"), std::string::npos);
    EXPECT_NE(stored.find("[excluded credential]"), std::string::npos);
    EXPECT_NE(stored.find(R"("path":"$.summary.summary","kind":"credential")"), std::string::npos) << stored;
}

TEST_F(Reviews, ALeaseTakenByAnotherProcessIsHonouredUntilItExpires) {
    observations(3);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        auto r = PrepareWorkReview(Context::background(), store_, request(), [] { return kStart; });
        const std::string* id = r ? r->findString("reviewId") : nullptr;
        if (id == nullptr) ::_exit(1);
        ::_exit(::write(fds[1], id->data(), id->size()) == static_cast<ssize_t>(id->size()) ? 0 : 2);
    }
    ::close(fds[1]);
    char buffer[64] = {};
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string theirs(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    ASSERT_EQ(theirs.size(), 36u);

    now_ = kStart + 10;
    EXPECT_EQ(this->status(prepare()), "busy");
    now_ = kStart + 300;  // expired: the next prepare takes the work over
    Value mine = prepare();
    ASSERT_EQ(this->status(mine), "ready");
    EXPECT_EQ(code(apply(applying(theirs))), "local_work_review_conflict");
    EXPECT_TRUE(apply(applying(*mine.findString("reviewId"))));
}

}  // namespace
}  // namespace nimbra::native
