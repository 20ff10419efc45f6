// Capture writes of the work history on a directory with a real identity:
// duplicates and revisions, titles, redaction, limits, environments, the
// schema upgrades and the refusals while the identity is being recovered.
#include "native/history/history_capture.h"
#include "native/history/history_ingress.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "native/history/history_learning.h"
#include "native/history/history_test_support.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using test::code;
using test::encoded;

class Capture : public test::HistoryFixture {};

bool duplicate(const Value& r) { return r.find("duplicate")->asBool(); }
int64_t revision(const Value& r) { return integer(*r.find("observation")->find("revision")); }

TEST_F(Capture, RepeatsAndRevisionsOfOneSource) {
    const auto base = message("src", "hello");
    auto changed = base;
    changed.content->excerpt = "hello again";

    Value first = observe(base);
    EXPECT_FALSE(duplicate(first));
    EXPECT_FALSE(first.find("late")->asBool());
    EXPECT_EQ(revision(first), 0);

    struct Case {
        const char* name;
        WorkObservationInput input;
        std::string outcome;  // "dup <rev>", "new <rev> late|on-time" or an error code
    };
    auto named = [](WorkObservationInput in, int64_t rev) {
        in.revision = rev;
        return in;
    };
    auto numbers = [](WorkObservationInput in, const char* details) {
        in.details = *protocol::DecodeOrdered(details);
        return in;
    };
    const Case cases[] = {
        {"the same again", base, "dup 0"},
        {"the same naming another revision", named(base, 7), "dup 0"},
        {"changed content without revision", changed, "new 1 on-time"},
        {"the changed content again", changed, "dup 1"},
        {"revision 0 stored with other content", named(numbers(base, R"({"n":9})"), 0),
         "local_work_source_revision_conflict"},
        {"the newest content naming revision 0", named(changed, 0), "dup 1"},
        {"revision 0 with its own content", named(base, 0), "dup 0"},
        {"a numbered revision above", named(numbers(base, R"({"n":1.0})"), 5), "new 5 on-time"},
        {"1 and 1.0 are one number", numbers(base, R"({"n":1})"), "dup 5"},
        {"a lower revision not stored yet", named(numbers(base, R"({"n":2})"), 3), "new 3 late"},
    };
    for (const auto& c : cases) {
        auto r = ObserveWork(ctx_, store_, c.input);
        std::string got = !r ? code(r)
                        : duplicate(*r) ? "dup " + std::to_string(revision(*r))
                                        : "new " + std::to_string(revision(*r)) +
                                              (r->find("late")->asBool() ? " late" : " on-time");
        EXPECT_EQ(got, c.outcome) << c.name;
    }
    // A duplicate adds no row and no sequence.
    EXPECT_EQ(rows("SELECT count(*), max(sequence) FROM work_observations"), std::vector<std::string>{"4|4"});
    EXPECT_EQ(rows("SELECT details_json FROM work_observations WHERE revision=5"),
              std::vector<std::string>{R"({"n":1})"});
}

TEST_F(Capture, StoredTextsKeepTheirMemberOrderAndRawSeparators) {
    auto input = message("order", "line\u2028para\u2029end");
    input.source = WorkSource{.kind = "tool-report", .messageId = "m", .partId = "p", .eventId = "e", .locator = "l"};
    input.content->originalLength = 42;
    input.details = *protocol::DecodeOrdered(R"({"z":1e2,"a":[1.50,"x"],"2":true,"1":null})");
    input.occurredAt = "2026-01-02T03:04:05.678Z";
    observe(input);
    EXPECT_EQ(rows("SELECT source_json, content_json, details_json, occurred_at FROM work_observations"),
              std::vector<std::string>{
                  R"({"kind":"tool-report","messageId":"m","partId":"p","eventId":"e","locator":"l"}|)"
                  R"({"excerpt":"line)" "\u2028" "para" "\u2029" R"(end","originalLength":42,"retained":"excerpt",)"
                  R"("availableFromHost":true}|{"1":null,"2":true,"z":100,"a":[1.5,"x"]}|2026-01-02T03:04:05.678Z)"});
}

TEST_F(Capture, ADecodedObservationKeepsTheHostsMemberOrder) {
    auto in = decodeWorkObservation(R"({"host":"codex","sessionId":"s1","sourceId":"x","kind":"tool",)"
                                     R"("source":{"kind":"tool-report"},"details":{"z":1,"a":{"y":2,"b":3}}})");
    ASSERT_TRUE(in) << in.error().text();
    observe(*in);
    EXPECT_EQ(rows("SELECT details_json, content_json FROM work_observations"),
              std::vector<std::string>{R"({"z":1,"a":{"y":2,"b":3}}|NULL)"});
    EXPECT_EQ(code(decodeWorkObservation(R"({"host":"codex","unknown":1})")), "invalid_request");
}

TEST_F(Capture, TheSessionTitleRule) {
    auto titled = [](std::string source, int64_t rev, std::string title, bool event) {
        WorkObservationInput in{.host = "codex", .sessionId = "s1", .sourceId = std::move(source), .revision = rev,
                                .kind = "session", .title = std::move(title), .source = {.kind = "host-event"}};
        protocol::OrderedObject details;
        if (event) details.set("event", "session-title");
        details.set("title", in.title);
        in.details = Value(std::move(details));
        return in;
    };
    auto note = [](std::string source, std::string title) {
        return WorkObservationInput{.host = "codex", .sessionId = "s1", .sourceId = std::move(source), .kind = "claim",
                                    .title = std::move(title), .source = {.kind = "model-report"}};
    };
    auto title = [&] { return rows("SELECT title FROM work_sessions")[0]; };
    observe(message("first", "untitled"));
    EXPECT_EQ(title(), "");
    observe(titled("plain", 0, "Ignored", false));
    EXPECT_EQ(title(), "");  // another host event names no work
    observe(note("n", "Filled"));
    EXPECT_EQ(title(), "Filled");  // an empty title is filled by the next one
    observe(note("n2", "Ignored"));
    EXPECT_EQ(title(), "Filled");  // no title event
    observe(titled("t", 2, "Renamed", true));
    EXPECT_EQ(title(), "Renamed");
    observe(titled("t", 1, "Late name", true));
    EXPECT_EQ(title(), "Renamed");  // a late, lower revision
    observe(titled("t", 3, "Final", true));
    EXPECT_EQ(title(), "Final");
}

// What a host adapter reports, in the order it reports it.
struct Reported {
    std::string kind;  // prompt, tool, turn-end, session-title
    std::string text;
};

WorkObservationInput reported(const Reported& r, int n) {
    WorkObservationInput in{.host = "claude-code", .sessionId = "s1", .sourceId = r.kind + std::to_string(n)};
    protocol::OrderedObject details;
    if (r.kind == "prompt") {
        in.kind = "message";
        in.source = {.kind = "user-statement"};
        in.content = WorkContent{.excerpt = r.text, .retained = "full", .availableFromHost = true};
        details.set("event", "UserPromptSubmit");
    } else if (r.kind == "tool") {
        in.kind = "tool";
        in.title = r.text;
        in.source = {.kind = "tool-report"};
        details.set("tool", r.text);
        details.set("outcome", "success");
    } else {
        in.kind = "session";
        in.title = r.text;
        in.source = {.kind = "host-event"};
        details.set("event", r.kind == "turn-end" ? "Stop" : "session-title");
    }
    in.details = Value(std::move(details));
    return in;
}

TEST_F(Capture, AWorkIsTitledByWhatThePersonAskedNeverByAToolOrATurnEnd) {
    const std::string longPrompt = "Please " + std::string(200, 'x');
    struct Case {
        const char* name;
        std::vector<Reported> reports;
        std::string want;
    };
    const Case cases[] = {
        {"the prompt, not the tool before it", {{"tool", "Bash"}, {"prompt", "Fix the flaky build"}, {"tool", "Read"}},
         "Fix the flaky build"},
        {"a turn end names nothing", {{"turn-end", "Turn ended"}, {"prompt", "修复构建"}}, "修复构建"},
        {"only tools: no title yet", {{"tool", "Bash"}, {"turn-end", "Turn ended"}}, ""},
        {"the first prompt stays", {{"prompt", "First ask"}, {"prompt", "Second ask"}}, "First ask"},
        {"cut on a word boundary", {{"prompt", longPrompt}}, "Please…"},
        {"a credential is redacted before the title is cut",
         {{"prompt", "deploy with ghp_1234567890abcdefghijklmnopqrstuvwxyz now"}}, ""},
        {"the host's own title wins", {{"prompt", "Fix it"}, {"session-title", "Build repair"}, {"prompt", "More"}},
         "Build repair"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rows("DELETE FROM work_observations; DELETE FROM work_sessions").empty());
        for (std::size_t i = 0; i < c.reports.size(); ++i) observe(reported(c.reports[i], static_cast<int>(i)));
        const auto titles = rows("SELECT title FROM work_sessions");
        ASSERT_EQ(titles.size(), 1u);
        if (std::string(c.name).find("credential") != std::string::npos) {
            EXPECT_EQ(titles[0].find("ghp_1234567890"), std::string::npos) << titles[0];
            EXPECT_EQ(titles[0].rfind("deploy with ", 0), 0u) << titles[0];
        } else {
            EXPECT_EQ(titles[0], c.want);
        }
    }
}

TEST_F(Capture, AStoredWorkNamedAfterItsToolTakesTheNextPromptsTitle) {
    struct Case {
        const char* name;
        std::string stored;
        std::vector<Reported> before;
        std::string want;
    };
    const Case cases[] = {
        {"named after a tool it used", "Bash", {{"tool", "Bash"}}, "Fix the build"},
        {"named after a turn end", "Turn ended", {{"turn-end", "Turn ended"}}, "Fix the build"},
        {"a title of its own is kept", "Bash", {{"tool", "Read"}}, "Bash"},
        {"the host's title is kept even when a tool shares it", "Bash", {{"session-title", "Bash"}, {"tool", "Bash"}},
         "Bash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rows("DELETE FROM work_observations; DELETE FROM work_sessions").empty());
        for (std::size_t i = 0; i < c.before.size(); ++i) observe(reported(c.before[i], static_cast<int>(i)));
        // As an earlier release stored it.
        ASSERT_TRUE(rows("UPDATE work_sessions SET title='" + c.stored + "'").empty());
        observe(reported({"prompt", "Fix the build"}, 99));
        EXPECT_EQ(rows("SELECT title FROM work_sessions"), std::vector<std::string>{c.want});
    }
}

TEST_F(Capture, ACredentialInAFullExcerptIsCutAndListed) {
    auto input = message("secret", "password: hunter2hunter2");
    input.content->retained = "full";
    Value r = observe(input);
    const Value* content = r.find("observation")->find("content");
    EXPECT_EQ(*content->findString("retained"), "excerpt");
    EXPECT_EQ(content->findString("excerpt")->find("hunter2"), std::string::npos);
    EXPECT_EQ(encoded(*r.find("observation")->find("exclusions")),
              R"([{"path":"$.content.excerpt","kind":"credential"}])");
    // The same report again widens nothing and is a duplicate.
    EXPECT_TRUE(duplicate(observe(input)));
}

TEST_F(Capture, LimitsAreCountedInUTF16UnitsAndDetailBytes) {
    auto details = [](std::size_t bytes) {
        std::string text = R"({"d":")" + std::string(bytes - 8, 'x') + R"("})";
        return *protocol::DecodeOrdered(text);
    };
    auto with = [&](auto change) {
        auto in = message("limit", "x");
        change(in);
        return code(ObserveWork(ctx_, store_, in));
    };
    EXPECT_EQ(with([&](auto& in) { in.details = details(16384); }), "ok");
    EXPECT_EQ(with([&](auto& in) { in.details = details(16385); }), "local_work_observation_too_large");
    // Grows past the limit only through redaction.
    EXPECT_EQ(with([&](auto& in) {
                  in.details = *protocol::DecodeOrdered(R"({"token":"a","d":")" + std::string(16350, 'x') + "\"}");
              }),
              "local_work_observation_too_large");
    const std::string emoji = "\U0001F600";  // two UTF-16 units
    std::string title90;
    for (int i = 0; i < 90; ++i) title90 += emoji;
    EXPECT_EQ(with([&](auto& in) { in.title = title90; }), "ok");
    EXPECT_EQ(with([&](auto& in) { in.title = title90 + "x"; }), "local_work_input_invalid");
    EXPECT_EQ(with([&](auto& in) { in.sourceId = std::string(513, 'a'); }), "local_work_input_invalid");
    EXPECT_EQ(with([&](auto& in) { in.source.locator = std::string(2049, 'a'); }), "local_work_input_invalid");
    EXPECT_EQ(with([&](auto& in) { in.content->excerpt = std::string(4001, 'a'); }), "local_work_input_invalid");
    EXPECT_EQ(with([&](auto& in) { in.kind = "note"; }), "local_work_input_invalid");
    EXPECT_EQ(with([&](auto& in) { in.occurredAt = "2026-02-30T00:00Z"; }), "local_work_input_invalid");
    EXPECT_EQ(with([&](auto& in) { in.occurredAt = "2024-02-29T23:59Z"; }), "ok");
    EXPECT_EQ(with([&](auto& in) { in.revision = -1; }), "local_work_input_invalid");
    EXPECT_EQ(with([&](auto& in) { in.nimbraId = "XQID1OTHER"; }), "local_work_identity_changed");
    EXPECT_EQ(truncateJS(emoji + emoji, 3), emoji + "\uFFFD");
}

TEST_F(Capture, EnvironmentsAreNormalisedAndVersioned) {
    protocol::Array tools;
    for (int i = 299; i >= 0; --i) tools.emplace_back("tool-" + std::to_string(1000 + i));
    tools.emplace_back("tool-1000");  // a duplicate
    tools.emplace_back(std::string(170, 'z'));
    tools.emplace_back(7);
    protocol::OrderedObject facts;
    facts.set("platform", "linux");
    facts.set("host", "codex");
    facts.set("extra", "dropped");
    facts.set("runtime", "");
    facts.set("tools", Value(tools));
    WorkEnvironmentInput in{.host = "codex", .sessionId = "s1", .facts = Value(facts)};
    auto first = ObserveWorkEnvironment(ctx_, store_, in);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->find("changed")->asBool());
    const auto& kept = first->find("facts")->find("tools")->array();
    ASSERT_EQ(kept.size(), 256u);
    EXPECT_EQ(kept.front().string(), "tool-1000");
    EXPECT_EQ(kept.back().string(), "tool-1255");
    EXPECT_EQ(first->find("facts")->ordered().insertionOrder(), (std::vector<std::string>{"host", "platform", "tools"}));

    facts.set("extra", "changed but dropped");
    in.facts = Value(facts);
    auto second = ObserveWorkEnvironment(ctx_, store_, in);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->find("changed")->asBool());
    EXPECT_EQ(*second->findString("id"), *first->findString("id"));

    facts.set("platform", "darwin");
    in.facts = Value(facts);
    auto third = ObserveWorkEnvironment(ctx_, store_, in);
    ASSERT_TRUE(third);
    EXPECT_EQ(integer(*third->find("version")), 2);
    // An observation records the newest version in force.
    Value r = observe(message("env", "x"));
    EXPECT_EQ(*r.find("observation")->findString("environmentId"), *third->findString("id"));
    EXPECT_EQ(code(ObserveWorkEnvironment(ctx_, store_, {.host = "codex", .sessionId = "s1", .facts = Value(1)})),
              "local_work_input_invalid");
}

TEST_F(Capture, CaptureScopesResumeAndInterruptARunningSummary) {
    WorkCaptureInput begin{.host = "codex", .sessionId = "s1", .observedAt = "2026-01-01T00:00Z"};
    auto first = BeginWorkCapture(ctx_, store_, begin);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_FALSE(first->find("resumed")->asBool());
    Value r = observe(message("a", "x"));
    const std::string workId = *r.findString("workId");
    ASSERT_TRUE(SetWorkSummaryState(ctx_, store_, {.workId = workId, .state = "running", .code = "busy"}));
    begin.observedAt = "2026-02-01T00:00Z";
    auto again = BeginWorkCapture(ctx_, store_, begin);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->find("resumed")->asBool());
    EXPECT_EQ(*again->findString("startedAt"), "2026-01-01T00:00Z");
    EXPECT_EQ(rows("SELECT state, code FROM work_summary_state"),
              std::vector<std::string>{"pending|host_model_interrupted"});
    EXPECT_EQ(code(SetWorkSummaryState(ctx_, store_, {.workId = workId, .state = "idle"})),
              "local_work_summary_state_invalid");
    EXPECT_EQ(code(SetWorkSummaryState(ctx_, store_, {.workId = workId, .state = "failed", .code = "Bad"})),
              "local_work_summary_state_invalid");
    EXPECT_EQ(code(SetWorkSummaryState(ctx_, store_, {.workId = "unknown", .state = "failed"})),
              "local_work_unavailable");
}

TEST_F(Capture, NotesAreClaimsOfTheirOwnSource) {
    WorkNoteInput note{.host = "codex", .sessionId = "s1", .text = "I checked the build."};
    auto a = RecordWorkNote(ctx_, store_, note);
    auto b = RecordWorkNote(ctx_, store_, note);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(duplicate(*b));  // each note without a source id is a new source
    EXPECT_EQ(rows("SELECT kind, source_json, content_json, details_json FROM work_observations LIMIT 1"),
              std::vector<std::string>{R"(claim|{"kind":"model-report"}|{"excerpt":"I checked the build.",)"
                                       R"("originalLength":20,"retained":"full","availableFromHost":false}|)"
                                       R"({"statementOnly":true})"});
    note.sourceKind = "host-event";
    EXPECT_EQ(code(RecordWorkNote(ctx_, store_, note)), "local_work_input_invalid");
}

TEST_F(Capture, NoWriteWhileTheIdentityIsRecovered) {
    test::writeFile(dir_ / ".nimbra-initialization.json", "{}");
    EXPECT_EQ(code(ObserveWork(ctx_, store_, message("a", "x"))), "local_work_identity_recovery_required");
    EXPECT_FALSE(std::filesystem::exists(databasePath()));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "work-history"));
}

TEST(CaptureWithoutIdentity, AWriteNeedsAnIdentityAndCreatesNothing) {
    test::TempDir dir;
    auto store = *NewStore(dir.path(), "");
    auto ctx = Context::background();
    EXPECT_EQ(code(RecordWorkNote(ctx, store, {.host = "h", .sessionId = "s", .text = "t"})),
              "local_work_identity_required");
    EXPECT_FALSE(std::filesystem::exists(dir / "work-history"));
}

TEST_F(Capture, AnOlderFileGainsTheNewColumns) {
    std::filesystem::create_directories(dir_ / "work-history");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(databasePath().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE work_environments (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, "
                               "host TEXT NOT NULL, session_id TEXT NOT NULL, version INTEGER NOT NULL, "
                               "observed_at TEXT NOT NULL, facts_json TEXT NOT NULL);"
                               "CREATE TABLE work_summaries (work_id TEXT NOT NULL, revision INTEGER NOT NULL, "
                               "through_sequence INTEGER NOT NULL, created_at TEXT NOT NULL, title TEXT NOT NULL, "
                               "summary TEXT NOT NULL, outcome TEXT NOT NULL, model TEXT, sources_json TEXT NOT NULL, "
                               "execution_json TEXT, PRIMARY KEY(work_id,revision));"
                               "INSERT INTO work_environments VALUES ('e1','o','h','s',1,'t','{}');"
                               "CREATE TABLE work_experience (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, "
                               "revision INTEGER NOT NULL, title TEXT NOT NULL, conditions TEXT NOT NULL, "
                               "method TEXT NOT NULL, limitations TEXT NOT NULL, outcome TEXT NOT NULL, "
                               "source_work_id TEXT NOT NULL, through_sequence INTEGER NOT NULL, "
                               "updated_at TEXT NOT NULL);"
                               "INSERT INTO work_experience VALUES ('x','o',1,'t','c','m','l','o','w',1,'u');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    observe(message("a", "x"));
    EXPECT_EQ(rows("SELECT exclusions_json FROM work_environments"), std::vector<std::string>{"[]"});
    EXPECT_EQ(rows("SELECT count(*) FROM pragma_table_info('work_summaries') WHERE name='exclusions_json'"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(test::fileMode(databasePath()), 0600);

    // The learning tables' upgrade runs inside a learning write.
    auto db = *openSQLite(databasePath(), Access::Write);
    ASSERT_TRUE(ensureWorkLearning(ctx_, db));
    EXPECT_EQ(rows("SELECT id, basis FROM work_experience"), std::vector<std::string>{"x|"});
    EXPECT_EQ(rows("SELECT sql FROM sqlite_schema WHERE name='work_experience_search'"),
              std::vector<std::string>{"CREATE VIRTUAL TABLE work_experience_search USING fts5(id UNINDEXED, "
                                       "owner_id UNINDEXED, title, conditions, method, limitations, "
                                       "tokenize='trigram')"});
}

TEST_F(Capture, TheSchemaIsTheDocumentedOne) {
    observe(message("a", "x"));
    EXPECT_EQ(test::fileMode(databasePath()), 0600);
    EXPECT_EQ(test::fileMode(dir_ / "work-history"), 0700);
    auto sql = rows("SELECT name FROM sqlite_schema WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' "
                    "ORDER BY rowid");
    EXPECT_EQ(sql, (std::vector<std::string>{"work_capture_scopes", "work_sessions", "work_environments",
                                             "work_observations", "work_observation_sources", "work_summaries",
                                             "work_summary_state", "work_sessions_recent",
                                             "work_observations_in_work", "work_observations_gaps"}));
    // The count of gaps that `nimbra status` shows reads the gap index, not
    // every observation.
    const auto plan = rows("EXPLAIN QUERY PLAN " + std::string(kHostIngressLossesQuery));
    int observationSteps = 0;
    for (const auto& step : plan) {
        if (step.find(" o ") == std::string::npos && !step.ends_with(" o")) continue;
        ++observationSteps;
        EXPECT_NE(step.find("INDEX work_observations_gaps"), std::string::npos) << step;
    }
    EXPECT_EQ(observationSteps, 1) << ::testing::PrintToString(plan);
    EXPECT_EQ(rows("SELECT sql FROM sqlite_schema WHERE name='work_observations'"),
              std::vector<std::string>{
                  "CREATE TABLE work_observations (sequence INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL "
                  "UNIQUE, work_id TEXT NOT NULL, source_id TEXT NOT NULL, revision INTEGER NOT NULL, kind TEXT NOT "
                  "NULL, occurred_at TEXT, observed_at TEXT NOT NULL, source_json TEXT NOT NULL, content_json TEXT, "
                  "details_json TEXT NOT NULL, environment_id TEXT, exclusions_json TEXT NOT NULL DEFAULT '[]', "
                  "UNIQUE(work_id,source_id,revision))"});
}

}  // namespace
}  // namespace nimbra::native
