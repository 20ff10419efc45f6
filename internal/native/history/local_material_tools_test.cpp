// The note and summary tools: who they act for, what they refuse before the
// operation runs, and what they answer.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "native/history/history_test_support.h"
#include "native/tool/material.h"
#include "native/server/tool_server.h"
#include "native/testing/mcp_client.h"
#include "native/testing/window_reader.h"
#include "native/tool/result_budget.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using test::code;

std::string structured(const Value& result) { return *protocol::Encode(*result.find("structuredContent")); }

std::string error(const char* code) { return std::string(R"({"error":")") + code + "\"}"; }

TEST(MaterialOwner, NamesTheDomainInItsRefusals) {
    test::TempDir dir;
    auto store = *NewStore(dir.path(), "");
    auto ctx = Context::background();
    EXPECT_EQ(code(materialOwner(ctx, store, "", "work")), "local_work_identity_required");
    EXPECT_EQ(code(materialOwner(ctx, store, "XQID1X", "archive")), "local_archive_identity_changed");
    test::writeFile(dir / "nimbra-id.json", R"({"id":"XQID1OWNER"})");
    EXPECT_EQ(*materialOwner(ctx, store, "", "work"), "XQID1OWNER");
    EXPECT_EQ(*materialOwner(ctx, store, "XQID1OWNER", "work"), "XQID1OWNER");
    EXPECT_EQ(code(materialOwner(ctx, store, "XQID1X", "work")), "local_work_identity_changed");
    test::writeFile(dir / ".nimbra-reset.json", "{}");
    EXPECT_EQ(code(materialOwner(ctx, store, "", "work")), "local_work_identity_recovery_required");
}

class WorkTools : public test::HistoryFixture {
protected:
    void SetUp() override {
        HistoryFixture::SetUp();
        server_ = std::move(newLocalToolServer(store_).value());
        client_ = std::make_unique<native::testing::TestClient>(server_->server());
    }
    Value call(const char* tool, const std::string& args) { return client_->call(tool, args.c_str()); }

    std::unique_ptr<ToolServer> server_;
    std::unique_ptr<native::testing::TestClient> client_;
};

TEST_F(WorkTools, RefuseInvalidInputBeforeAnyWrite) {
    std::string ids = "[";
    for (int i = 0; i < 501; ++i) ids += std::string(i ? "," : "") + "\"id\"";
    ids += "]";
    const std::string summary = R"("workId":"w","expectedRevision":0,"throughSequence":1,"title":"t")";
    const std::string cases[][2] = {
        {"nimbra_local_work_note", R"({"host":"h","sessionId":"s"})"},
        {"nimbra_local_work_note", R"({"host":"h","sessionId":"s","text":""})"},
        {"nimbra_local_work_note", R"({"host":"h","sessionId":"s","text":"t","sourceKind":"host-event"})"},
        {"nimbra_local_work_note", R"({"host":"h","sessionId":"s","text":"t","extra":1})"},
        {"nimbra_local_work_summary", "{" + summary + R"(,"summary":")" + std::string(12001, 's') + "\"}"},
        {"nimbra_local_work_summary", "{" + summary + R"(,"summary":"s","outcome":"won"})"},
        {"nimbra_local_work_summary", "{" + summary + R"(,"summary":"s","sourceObservationIds":)" + ids + "}"},
        {"nimbra_local_work_summary", "{" + summary + R"(,"summary":"s","execution":{"host":"h"}})"},
        {"nimbra_local_work_summary", "{" + summary + R"(,"summary":"s","expectedRevision":-1})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(structured(call(c[0].c_str(), c[1])), error("local_work_input_invalid")) << c[0] << " " << c[1];
    EXPECT_FALSE(std::filesystem::exists(databasePath()));
}

TEST_F(WorkTools, ANoteAndItsSummary) {
    Value note = call("nimbra_local_work_note", R"({"host":"codex","sessionId":"s1","text":"hello"})");
    ASSERT_FALSE(note.find("isError") && note.find("isError")->asBool()) << structured(note);
    const Value* content = note.find("structuredContent");
    EXPECT_EQ(*content->findString("nimbraId"), owner_);
    EXPECT_EQ(*content->find("observation")->find("source")->findString("kind"), "model-report");
    const std::string workId = *content->findString("workId");
    EXPECT_EQ(structured(call("nimbra_local_work_summary",
                              R"({"workId":")" + workId +
                                  R"(","expectedRevision":0,"throughSequence":1,"title":"t","summary":"s",)"
                                  R"("nimbraId":"XQID1OTHER"})")),
              error("local_work_identity_changed"));
    Value stored = call("nimbra_local_work_summary", R"({"workId":")" + workId +
                                                         R"(","expectedRevision":0,"throughSequence":1,)"
                                                         R"("title":"t","summary":"s","model":"m",)"
                                                         R"("execution":{"host":"codex","sessionId":"s1"}})");
    EXPECT_EQ(integer(*stored.find("structuredContent")->find("revision")), 1);
    EXPECT_EQ(rows("SELECT model, execution_json FROM work_summaries"),
              std::vector<std::string>{R"(m|{"host":"codex","sessionId":"s1"})"});
    EXPECT_EQ(structured(call("nimbra_local_work_summary",
                              R"({"workId":"nope","expectedRevision":0,"throughSequence":1,"title":"t","summary":"s"})")),
              error("local_work_unavailable"));
}


// The hosts with their budgets, as each one's initialize names it.
struct BudgetHost {
    const char* capabilities;
    const char* clientInfo;
    mcp::KnownClient client;
};
const BudgetHost kBudgetHosts[] = {
    {"{}", R"({"name":"some-client","version":"1"})", mcp::KnownClient::Unknown},
    {R"({"elicitation":{"form":{},"url":{}}})", R"({"name":"codex-mcp-client","version":"0.177.3"})",
     mcp::KnownClient::Codex},
    {R"({"sampling":{},"elicitation":{"form":{},"url":{}}})", R"({"name":"copilot-cli","version":"1.0.102"})",
     mcp::KnownClient::CopilotCli},
    {R"({"sampling":{"tools":{}}})", R"({"name":"mcp","version":"0.1.0"})", mcp::KnownClient::Hermes},
    {R"({"roots":{}})", R"({"name":"claude-code","version":"2.1.358"})", mcp::KnownClient::ClaudeCode},
    {R"({"roots":{}})", R"({"name":"opencode","version":"1.19.5"})", mcp::KnownClient::OpenCode},
};

std::string chinese(std::size_t characters) {
    const std::string pattern = "修复解析器的边界情况并补充测试";  // 15 characters
    std::string out;
    while (protocol::CodePointCount(out) + 15 <= characters) out += pattern;
    while (protocol::CodePointCount(out) < characters) out += "长";
    return out;
}

// What the host's model reads of a result, as the host receives it.
std::size_t readByModel(mcp::KnownClient client, const Value& result) {
    auto decoded = protocol::Decode<mcp::CallToolResult>(*protocol::Encode(result));
    return decoded ? modelReadBytes(client, *decoded) : 0;
}

bool failed(const Value& result) {
    const Value* e = result.find("isError");
    return e != nullptr && e->asBool();
}

TEST_F(WorkTools, ALongNoteAndALongExperienceAnswerAsSuccessesWithinTheHostsBudgetAndWriteOnce) {
    const std::string note = chinese(3300);
    const std::string conditions = chinese(1000), method = chinese(2000), limitations = chinese(400);
    int n = 0;
    for (const BudgetHost& host : kBudgetHosts) {
        SCOPED_TRACE(host.clientInfo);
        native::testing::TestClient client(server_->server(), "2025-06-18", host.capabilities, host.clientInfo);
        const std::string session = "s-" + std::to_string(++n);
        Value noted = client.call("nimbra_local_work_note",
                                  (R"({"host":"codex","sessionId":")" + session + R"(","text":")" + note + "\"}").c_str());
        ASSERT_FALSE(failed(noted)) << structured(noted).substr(0, 300);
        const Value* content = noted.find("structuredContent");
        ASSERT_NE(content->findString("workId"), nullptr);
        EXPECT_NE(content->find("observation")->findString("id"), nullptr);
        EXPECT_LE(readByModel(host.client, noted), resultBudget(host.client));
        // Written once: the work holds one note.
        Value work = client.call("nimbra_local_work_get",
                                 (R"({"workId":")" + *content->findString("workId") + "\"}").c_str());
        ASSERT_FALSE(failed(work));
        EXPECT_EQ(work.find("structuredContent")->find("observations")->array().size(), 1u);

        const std::string title = "经验 " + session;
        Value saved = client.call("nimbra_local_experience_upsert",
                                  (R"({"workId":")" + *content->findString("workId") + R"(","title":")" + title +
                                   R"(","conditions":")" + conditions + R"(","method":")" + method +
                                   R"(","limitations":")" + limitations + "\"}")
                                      .c_str());
        ASSERT_FALSE(failed(saved)) << structured(saved).substr(0, 300);
        const Value* experience = saved.find("structuredContent");
        ASSERT_NE(experience->findString("id"), nullptr);
        EXPECT_EQ(*experience->find("revision"), Value(1));
        EXPECT_LE(readByModel(host.client, saved), resultBudget(host.client));
        Value found = client.call("nimbra_local_experience_search", (R"({"query":")" + title + "\"}").c_str());
        ASSERT_FALSE(failed(found));
        std::size_t same = 0;
        for (const auto& item : found.find("structuredContent")->find("items")->array())
            same += *item.findString("title") == title;
        EXPECT_EQ(same, 1u);
    }
}

TEST_F(WorkTools, ALongExperienceReadsWholeInWindowsForEveryHost) {
    Value noted = call("nimbra_local_work_note", R"({"host":"codex","sessionId":"s1","text":"hello"})");
    const std::string workId = *noted.find("structuredContent")->findString("workId");
    // The longest an upsert takes: every text at its limit.
    const std::string texts[] = {chinese(4000), chinese(8000), chinese(3999), chinese(250), chinese(1000)};
    const char* names[] = {"conditions", "method", "limitations", "outcome", "basis"};
    std::string arguments = R"({"workId":")" + workId + R"(","title":")" + chinese(180) + "\"";
    for (int i = 0; i < 5; ++i) arguments += std::string(",\"") + names[i] + "\":\"" + texts[i] + "\"";
    Value saved = call("nimbra_local_experience_upsert", arguments + "}");
    ASSERT_FALSE(failed(saved)) << structured(saved).substr(0, 300);
    const std::string id = *saved.find("structuredContent")->findString("id");
    for (const BudgetHost& host : kBudgetHosts) {
        SCOPED_TRACE(host.clientInfo);
        native::testing::TestClient client(server_->server(), "2025-06-18", host.capabilities, host.clientInfo);
        auto whole = native::testing::ReadWhole(
            [&](const Value& next) {
                Value got = client.call(*next.findString("name"), protocol::Encode(*next.find("arguments"))->c_str());
                EXPECT_LE(readByModel(host.client, got), resultBudget(host.client));
                return *protocol::Decode<mcp::CallToolResult>(*protocol::Encode(got));
            },
            *protocol::Parse(R"({"name":"nimbra_local_experience_get","arguments":{"id":")" + id + "\"}}"));
        ASSERT_EQ(whole.refused, "");
        EXPECT_EQ(*whole.record.findString("id"), id);
        std::string read[5];
        for (int i = 0; i < 5; ++i) read[i] = *whole.record.findString(names[i]);
        const std::size_t windows = whole.answers.size();
        // Every text read whole, each character once.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(read[i], texts[i]) << names[i];
        if (host.client == mcp::KnownClient::Codex) {
            EXPECT_GT(windows, 1u);
        }
    }
}

// Reads a list tool's pages to their end, from the arguments head (an object
// not yet closed) and then each with the cursor the last page named (nextAfter)
// as after: every page within the host's budget, each item (named by idKey)
// once. Answers how many items there were.
std::size_t pagedIds(native::testing::TestClient& client, const BudgetHost& host, const char* tool,
                     const std::string& head, const char* idKey) {
    std::set<std::string> ids;
    std::string after;
    for (int pages = 1; pages < 100; ++pages) {
        std::string arguments = head + (after.empty() ? std::string() : R"(,"after":")" + after + "\"") + "}";
        Value page = client.call(tool, arguments.c_str());
        if (failed(page)) {
            ADD_FAILURE() << tool << ": " << structured(page).substr(0, 300);
            return ids.size();
        }
        EXPECT_LE(readByModel(host.client, page), resultBudget(host.client));
        const Value& got = *page.find("structuredContent");
        for (const auto& item : got.find("items")->array()) EXPECT_TRUE(ids.insert(*item.findString(idKey)).second);
        const Value* next = got.find("nextAfter");
        if (next == nullptr || next->isNull()) return ids.size();
        after = next->string();
    }
    ADD_FAILURE() << tool << ": no end of the pages";
    return ids.size();
}

TEST_F(WorkTools, TheWorkListPagesWithinEveryHostsBudgetToEveryWorkOnce) {
    // Works of many sessions, each titled by its first long prompt.
    for (int i = 0; i < 60; ++i) {
        WorkObservationInput input = message("src-" + std::to_string(i), "会话 " + std::to_string(i) + " " + chinese(600));
        input.sessionId = "session-" + std::to_string(i);
        observe(input);
    }
    for (const BudgetHost& host : kBudgetHosts) {
        SCOPED_TRACE(host.clientInfo);
        native::testing::TestClient client(server_->server(), "2025-06-18", host.capabilities, host.clientInfo);
        EXPECT_EQ(pagedIds(client, host, "nimbra_local_work_list", R"({"limit":100)", "workId"), 60u);
    }
}

TEST_F(WorkTools, ASearchOfMoreMatchesThanFitPagesOnToEveryMatchOnceForEveryHost) {
    Value noted = call("nimbra_local_work_note", R"({"host":"codex","sessionId":"s1","text":"hello"})");
    const std::string workId = *noted.find("structuredContent")->findString("workId");
    for (int i = 0; i < 40; ++i) {
        Value saved = call("nimbra_local_experience_upsert",
                           R"({"workId":")" + workId + R"(","title":"缓存失效 )" + std::to_string(i) +
                               R"(","conditions":"缓存失效 )" + chinese(900) + R"(","method":")" + chinese(2000) + "\"}");
        ASSERT_FALSE(failed(saved)) << structured(saved).substr(0, 300);
    }
    for (const BudgetHost& host : kBudgetHosts) {
        SCOPED_TRACE(host.clientInfo);
        native::testing::TestClient client(server_->server(), "2025-06-18", host.capabilities, host.clientInfo);
        EXPECT_EQ(pagedIds(client, host, "nimbra_local_experience_search", R"({"query":"缓存失效","limit":50)", "id"), 40u);
    }
    // A cursor this search did not give is refused, never read as another.
    Value first = call("nimbra_local_experience_search", R"({"query":"缓存失效","limit":5})");
    const std::string given = *first.find("structuredContent")->findString("nextAfter");
    for (const std::string& forged : {std::string("5"), std::string("abc"), "0" + given, "-" + given,
                                      given.substr(0, given.size() - 1) + (given.back() == '0' ? "1" : "0"),
                                      "99999." + given.substr(given.find('.') + 1)}) {
        SCOPED_TRACE(forged);
        EXPECT_EQ(structured(call("nimbra_local_experience_search", R"({"query":"缓存失效","after":")" + forged + "\"}")),
                  error("local_experience_cursor_invalid"));
    }
    // Nor is one given for another query.
    EXPECT_EQ(structured(call("nimbra_local_experience_search", R"({"query":"缓存","after":")" + given + "\"}")),
              error("local_experience_cursor_invalid"));
}

TEST_F(WorkTools, AWorkOfTwoHundredObservationsIsNeverCutBlindAndReadsWholeInPages) {
    std::string workId;
    for (int i = 0; i < 200; ++i) {
        Value seen = observe(message("src-" + std::to_string(i), "观察 " + std::to_string(i) + " " + chinese(400)));
        if (workId.empty()) workId = *seen.findString("workId");
    }
    ASSERT_FALSE(workId.empty());
    for (const BudgetHost& host : kBudgetHosts) {
        SCOPED_TRACE(host.clientInfo);
        native::testing::TestClient client(server_->server(), "2025-06-18", host.capabilities, host.clientInfo);
        // The export is one document: shortened with the tool that reads it
        // whole named, or refused naming it, within the budget either way.
        Value exported = client.call("nimbra_local_work_export", (R"({"workId":")" + workId + "\"}").c_str());
        EXPECT_LE(readByModel(host.client, exported), resultBudget(host.client));
        const Value& content = *exported.find("structuredContent");
        if (failed(exported)) {
            EXPECT_EQ(*content.findString("error"), "native_result_too_large");
            EXPECT_EQ(*content.findString("readWith"), "nimbra_local_work_get");
        } else {
            EXPECT_NE(content.findString("shortened")->find("nimbra_local_work_get"), std::string::npos)
                << *content.findString("shortened");
        }
        // Its pages reach every observation once.
        std::set<std::string> ids;
        std::string after;
        int pages = 0;
        for (;;) {
            ASSERT_LT(++pages, 300);
            std::string arguments = R"({"workId":")" + workId + "\"" + (after.empty() ? "" : R"(,"afterSequence":)" + after) + "}";
            Value page = client.call("nimbra_local_work_get", arguments.c_str());
            ASSERT_FALSE(failed(page)) << structured(page).substr(0, 300);
            EXPECT_LE(readByModel(host.client, page), resultBudget(host.client));
            const Value& got = *page.find("structuredContent");
            for (const auto& o : got.find("observations")->array()) EXPECT_TRUE(ids.insert(*o.findString("id")).second);
            const Value* next = got.find("nextAfter");
            if (next == nullptr || next->isNull()) break;
            after = next->isNumber() ? next->number().text : *protocol::Encode(*next);
        }
        EXPECT_EQ(ids.size(), 200u);
    }
}

// A work whose middle observation's details hold 100 short lines (no long
// text to window): every host reads every observation once and those details
// whole, following only the calls the answers name and the pages' cursors.
TEST_F(WorkTools, AnObservationWhoseDetailsHoldManyShortLinesIsReadWholeAndTheWorkGoesOn) {
    std::string workId;
    protocol::Array lines;
    for (int i = 0; i < 100; ++i) lines.push_back(Value("第 " + std::to_string(i) + " 行：" + chinese(40)));
    const Value details(protocol::Object{{"lines", Value(std::move(lines))}});
    for (int i = 0; i < 5; ++i) {
        WorkObservationInput input = message("src-" + std::to_string(i), "观察 " + std::to_string(i));
        if (i == 2) input.details = details;
        Value seen = observe(input);
        if (workId.empty()) workId = *seen.findString("workId");
    }
    struct Road {
        const BudgetHost* host;
        bool through;
    };
    std::vector<Road> roads;
    for (const BudgetHost& host : kBudgetHosts) roads.push_back({&host, false});
    for (const Road& road : roads) {
        const BudgetHost& host = *road.host;
        SCOPED_TRACE(host.clientInfo + std::string(road.through ? " through nimbra_tools_call" : ""));
        native::testing::TestClient client(server_->server(), "2025-06-18", host.capabilities, host.clientInfo);
        auto named = [&](const Value& arguments) {
            const Value direct(protocol::Object{{"name", Value("nimbra_local_work_get")}, {"arguments", arguments}});
            if (!road.through) return direct;
            return Value(protocol::Object{{"name", Value("nimbra_tools_call")}, {"arguments", direct}});
        };
        Value next = named(*protocol::Parse(R"({"workId":")" + workId + "\"}"));
        std::vector<std::string> ids;
        bool sawDetails = false;
        for (int pages = 0; pages < 50; ++pages) {
            auto whole = native::testing::ReadWhole(
                [&](const Value& c) {
                    EXPECT_EQ(*c.findString("name"), road.through ? "nimbra_tools_call" : "nimbra_local_work_get");
                    Value got = client.call(*c.findString("name"), protocol::Encode(*c.find("arguments"))->c_str());
                    EXPECT_LE(readByModel(host.client, got), resultBudget(host.client));
                    auto result = protocol::Decode<mcp::CallToolResult>(*protocol::Encode(got));
                    if (!result) ADD_FAILURE() << protocol::Encode(got)->substr(0, 600);
                    return result ? *result : mcp::CallToolResult{};
                },
                next);
            ASSERT_EQ(whole.refused, "");
            for (const auto& o : whole.record.find("observations")->array()) {
                ids.push_back(*o.findString("sourceId"));
                if (const Value* d = o.find("details"); d != nullptr && d->find("lines") != nullptr) {
                    EXPECT_TRUE(native::testing::Canonical(*d) == native::testing::Canonical(details));
                    sawDetails = true;
                }
            }
            if (whole.next.isAnyObject()) {
                next = whole.next;
                continue;
            }
            const Value* after = whole.record.find("nextAfter");
            if (after == nullptr || after->isNull()) break;
            next = named(Value(protocol::Object{{"workId", Value(workId)}, {"afterSequence", *after}}));
        }
        EXPECT_EQ(ids, (std::vector<std::string>{"src-0", "src-1", "src-2", "src-3", "src-4"}));
        EXPECT_TRUE(sawDetails);
    }
}

}  // namespace
}  // namespace nimbra::native
