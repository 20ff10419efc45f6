// The help sources against the service double: page and item checks per
// kind, basis keys that follow content revisions, and the source query with
// and without a session.
#include "native/help/help_sources.h"

#include <strings.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "native/help/help_input.h"
#include "native/help/help_test_support.h"
#include "native/server/runtime_assembly.h"

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Object;
using protocol::Value;

constexpr const char* kOtherDigest = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr const char* kProjectA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kProjectB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";



// The member at a slash-separated path (array elements by index).
Value& at(Value& value, std::string_view path) {
    Value* here = &value;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string step(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        here = here->isArray() ? &here->array()[std::stoul(step)] : here->find(step);
    }
    return *here;
}
void set(Value& value, std::string_view path, std::string_view json) {
    const std::size_t slash = path.rfind('/');
    Value& parent = slash == std::string_view::npos ? value : at(value, path.substr(0, slash));
    const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (parent.isArray())
        parent.array()[std::stoul(name)] = *jstext::DecodeJSON(json);
    else
        parent.object().insert_or_assign(name, *jstext::DecodeJSON(json));
}
void erase(Value& value, std::string_view path) {
    const std::size_t slash = path.rfind('/');
    Value& parent = slash == std::string_view::npos ? value : at(value, path.substr(0, slash));
    parent.object().erase(std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)));
}

using Mutation = std::function<void(Value&)>;
struct Case {
    const char* name;
    Mutation mutate;
    const char* code;  // "" when the page passes
};

class HelpSources : public testing::HelpFixture {
protected:
    // The source reads the double received, oldest first.
    std::vector<Value> reads() {
        std::vector<Value> out;
        const Value log = double_->log();
        for (const Value& entry : log.array()) {
            const std::string& path = entry.find("path")->string();
            if (path.find("/search/query") != std::string::npos || path.find("/discovery/") != std::string::npos)
                out.push_back(entry);
        }
        return out;
    }
    

    void seedPage(std::string_view path, const Value& page) const { seed(path, encoded(page)); }

    // The request with the query tool's defaults filled in.
    static Value request(std::string_view kind, std::string_view input, int id = 1) {
        const std::string json = R"({"requests":[{"requestId":")" + uuid(id) + R"(","kind":")" + std::string(kind) +
                                 R"(","input":)" + std::string(input) + "}]}";
        auto checked = helpInput("nimbra_help_query", decoded(json));
        EXPECT_TRUE(checked) << json;
        return checked ? checked->find("requests")->array()[0] : Value();
    }

    Result<helpSourcePage> readSource(const Value& req) {
        helpLease held = lease();
        return held.source(ctx_, req);
    }

    void expectCases(std::string_view path, const Value& page, const Value& req, std::initializer_list<Case> cases) {
        for (const Case& c : cases) {
            Value changed = page;
            c.mutate(changed);
            seedPage(path, changed);
            auto answer = readSource(req);
            EXPECT_EQ(code(answer), c.code) << c.name;
        }
    }

    Value searchPage() const {
        return decoded(R"({"version":1,"type":"capsule","endpoint":")" + endpoint() +
                       R"(","capabilityVerified":false,"nextCursor":null,"items":[{"type":"capsule","id":")" +
                       uuid(7) +
                       R"(","matchReasons":["title"],"source":{"revision":3,"kind":"capsule","id":"c-1"},)"
                       R"("record":{"title":"Flaky runner","authorId":")" +
                       subject(1) + R"("}}]})");
    }
    Value discoveryPage() const {
        return decoded(std::string(R"({"items":[{"id":")") + kDigest + R"(","project":{"id":")" + kProjectB +
                       R"(","kind":"project","title":"T","summary":"S","functions":["ci"]},"subjectId":")" +
                       subject(2) +
                       R"(","displayName":null,"match":{"method":"functional-tags-v1","score":0.5,)"
                       R"("sharedFunctions":["ci"],"purposes":["reuse"],"differences":{"sourceOnlyFunctions":[],)"
                       R"("candidateOnlyFunctions":[],"sourceOnlyTechnologies":[],"candidateOnlyTechnologies":[]}},)"
                       R"("classification":"self-declared","capabilityVerified":false,"sources":[{"subjectId":")" +
                       subject(1) + R"(","projectId":")" + kProjectA + R"(","statementId":")" + uuid(21) +
                       R"(","sourceUrl":null},{"subjectId":")" + subject(2) + R"(","projectId":")" + kProjectB +
                       R"(","statementId":")" + uuid(22) +
                       R"(","sourceUrl":null}]}],"enabled":true,"method":"functional-tags-v1",)"
                       R"("computedAt":1700000000,"windowLimited":false,"resultLimited":false,)"
                       R"("capabilityVerified":false})");
    }
    std::string discoveryV2Page(std::string_view match) const {
        return R"({"schemaVersion":2,"capabilityVerified":false,"computedAt":1700000000,"nextAfter":null,)"
               R"("endpoint":")" +
               endpoint() + R"(","items":[{"id":")" + kDigest + R"(","capabilityVerified":false,"subjectId":")" +
               subject(2) + R"(","opportunityRef":{"sourceKind":"project","subjectId":")" + subject(2) +
               R"(","projectId":")" + kProjectB + R"("},"help":{"offer":"review"},"match":)" + std::string(match) +
               "}]}";
    }
    std::string entry(std::string_view sources, std::string_view name = "Ada") const {
        return R"({"sourceKind":"profile","id":"p-1","capabilityVerified":false,"subjectId":")" + subject(3) +
               R"(","displayName":")" + std::string(name) + R"(","sources":)" + std::string(sources) + "}";
    }

    static const Value& record(const Result<helpSourcePage>& page, std::size_t i = 0) {
        return page->records.at(i);
    }
    static std::string key(const Result<helpSourcePage>& page, std::size_t i = 0) {
        return *record(page, i).findString("key");
    }

    const std::string searchInput = R"({"type":"capsule","query":{"query":"flaky"}})";
    const std::string searchV2Input = R"({"type":"capsule","query":{"query":"flaky","limit":20}})";
    const std::string discoveryV2Input = R"({"context":{"kind":"ephemeral","title":"Flaky","functions":["ci"]}})";
};

TEST_F(HelpSources, SearchPagesAreCheckedAsAWhole) {
    const Value req = request("search", searchInput);
    Value eight = searchPage();
    for (int i = 1; i < 8; ++i) at(eight, "items").array().push_back(at(eight, "items/0"));
    expectCases("/v1/search/query", searchPage(), req,
                {
                    {"valid", [](Value&) {}, ""},
                    {"upper-case cursor", [](Value& p) { set(p, "nextCursor", R"("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA")"); }, ""},
                    {"braced cursor", [](Value& p) { set(p, "nextCursor", R"("{aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa}")"); }, "help_source_invalid"},
                    {"cursor without hyphens", [](Value& p) { set(p, "nextCursor", R"("aaaaaaaaaaaa4aaa8aaaaaaaaaaaaaaa")"); }, "help_source_invalid"},
                    {"version 2", [](Value& p) { set(p, "version", "2"); }, "help_source_invalid"},
                    {"no endpoint", [](Value& p) { erase(p, "endpoint"); }, "help_source_invalid"},
                    {"other endpoint", [](Value& p) { set(p, "endpoint", R"("https://other.test")"); }, "help_source_invalid"},
                    {"capability claimed", [](Value& p) { set(p, "capabilityVerified", "true"); }, "help_source_invalid"},
                    {"other page type", [](Value& p) { set(p, "type", R"("case")"); }, "help_source_invalid"},
                    {"other item type", [](Value& p) { set(p, "items/0/type", R"("case")"); }, "help_source_invalid"},
                    {"item id not a UUID", [](Value& p) { set(p, "items/0/id", R"("c-1")"); }, "help_source_invalid"},
                    {"no match reasons", [](Value& p) { erase(p, "items/0/matchReasons"); }, "help_source_invalid"},
                    {"source not an object", [](Value& p) { set(p, "items/0/source", "[]"); }, "help_source_invalid"},
                    {"object in the locator", [](Value& p) { set(p, "items/0/source/revision", "{}"); }, "help_operation_failed"},
                    {"locator text over 500", [](Value& p) { set(p, "items/0/source/id", '"' + std::string(501, 'x') + '"'); }, "help_operation_failed"},
                    {"more items than the limit", [&](Value& p) { p = eight; at(p, "items").array().push_back(at(p, "items/0")); }, "help_source_invalid"},
                    {"exactly the limit", [&](Value& p) { p = eight; }, ""},
                });
}

TEST_F(HelpSources, SearchRecordsFollowTheListedSourceMembers) {
    const Value req = request("search", searchInput);
    seedPage("/v1/search/query", searchPage());
    auto first = readSource(req);
    ASSERT_TRUE(first) << code(first);
    const Value& rec = record(first);
    EXPECT_EQ(encoded(*rec.find("locator")), R"({"kind":"capsule","id":"c-1","revision":3})");
    EXPECT_EQ(*rec.findString("sourceRevision"), *helpHash(*rec.find("locator")));
    EXPECT_EQ(*rec.findString("key"),
              *helpHash(Value(Array{Value(endpoint()), Value("search"), Value(uuid(7)), *rec.find("sourceRevision")})));
    EXPECT_EQ(*rec.findString("classification"), "source-record");
    EXPECT_EQ(encoded(*rec.find("participantIds")), "[\"" + subject(1) + "\"]");
    EXPECT_FALSE(rec.find("participantIdsTruncated"));

    EXPECT_EQ(key(readSource(req)), key(first)) << "unchanged";
    Value retitled = searchPage();
    set(retitled, "items/0/record/title", R"("Another title")");
    seedPage("/v1/search/query", retitled);
    EXPECT_EQ(key(readSource(req)), key(first)) << "a record title is not a revision";
    Value revised = searchPage();
    set(revised, "items/0/source/revision", "4");
    seedPage("/v1/search/query", revised);
    EXPECT_NE(key(readSource(req)), key(first)) << "a listed source member is";
    Value worker = searchPage();
    set(worker, "type", R"("worker")");
    set(worker, "items/0/type", R"("worker")");
    seedPage("/v1/search/query", worker);
    auto self = readSource(request("search", R"({"type":"worker","query":{"query":"flaky"}})"));
    ASSERT_TRUE(self) << code(self);
    EXPECT_EQ(*record(self).findString("classification"), "self-declared");
}

TEST_F(HelpSources, DiscoveryPagesFillTheirDefaultsAndCrossCheckSources) {
    const Value req = request("discovery", std::string(R"({"projectId":")") + kProjectA + R"("})");
    seedPage("/v1/discovery/query", discoveryPage());
    auto page = readSource(req);
    ASSERT_TRUE(page) << code(page);
    const Value& project = at(page->page, "items/0/project");
    EXPECT_EQ(encoded(*project.find("technologies")), "[]");
    EXPECT_EQ(encoded(*project.find("discoverable")), "false");
    EXPECT_EQ(encoded(*record(page).find("locator")),
              std::string(R"({"projectIds":[")") + kProjectA + R"(",")" + kProjectB + R"("],"statementIds":[")" +
                  uuid(21) + R"(",")" + uuid(22) + R"("]})");
    EXPECT_EQ(*record(page).findString("kind"), "project-match");

    expectCases("/v1/discovery/query", discoveryPage(), req,
                {
                    {"sources reversed",
                     [](Value& p) {
                         Array& sources = at(p, "items/0/sources").array();
                         std::swap(sources[0], sources[1]);
                     },
                     "help_source_invalid"},
                    {"other project of the candidate", [](Value& p) { set(p, "items/0/project/id", '"' + uuid(9) + '"'); }, "help_source_invalid"},
                    {"a required member missing", [](Value& p) { erase(p, "enabled"); }, "help_operation_failed"},
                    {"a member the page does not have", [](Value& p) { set(p, "extra", "1"); }, "help_operation_failed"},
                    {"a third source", [](Value& p) { at(p, "items/0/sources").array().push_back(at(p, "items/0/sources/0")); }, "help_operation_failed"},
                });
}

TEST_F(HelpSources, SecondVersionSearchChecksReferencesAndCursors) {
    const Value req = request("search-v2", searchV2Input);
    const Value page = decoded(searchV2Page(searchV2Item("cap-1", kDigest)));
    expectCases("/v2/search/query", page, req,
                {
                    {"valid", [](Value&) {}, ""},
                    {"no endpoint", [](Value& p) { erase(p, "endpoint"); }, ""},
                    {"empty cursor", [](Value& p) { set(p, "nextCursor", R"("")"); }, ""},
                    {"cursor of 4096 units", [](Value& p) { set(p, "nextCursor", '"' + std::string(4094, 'c') + "😀\""); }, ""},
                    {"cursor of 4097 units", [](Value& p) { set(p, "nextCursor", '"' + std::string(4095, 'c') + "😀\""); }, "help_source_invalid"},
                    {"numeric cursor", [](Value& p) { set(p, "nextCursor", "7"); }, "help_source_invalid"},
                    {"other endpoint", [](Value& p) { set(p, "endpoint", R"("https://other.test")"); }, "help_source_invalid"},
                    {"schema version 1", [](Value& p) { set(p, "schemaVersion", "1"); }, "help_source_invalid"},
                    {"schema version 2.0", [](Value& p) { set(p, "schemaVersion", "2.0"); }, ""},
                    {"negative checkedAt", [](Value& p) { set(p, "checkedAt", "-1"); }, "help_source_invalid"},
                    {"other page type", [](Value& p) { set(p, "type", R"("proof")"); }, "help_source_invalid"},
                    {"other item type", [](Value& p) { set(p, "items/0/type", R"("proof")"); }, "help_source_invalid"},
                    {"reference to another id", [](Value& p) { set(p, "items/0/ref/id", R"("cap-2")"); }, "help_source_invalid"},
                    {"version not a digest", [](Value& p) { set(p, "items/0/ref/version", R"("v1")"); }, "help_source_invalid"},
                    {"other source version", [&](Value& p) { set(p, "items/0/sourceVersion", '"' + std::string(kOtherDigest) + '"'); }, "help_source_invalid"},
                    {"item capability claimed", [](Value& p) { set(p, "items/0/capabilityVerified", "true"); }, "help_source_invalid"},
                    {"record not an object", [](Value& p) { set(p, "items/0/record", "null"); }, "help_source_invalid"},
                    {"item id over 160", [](Value& p) {
                         const std::string id = '"' + std::string(161, 'i') + '"';
                         set(p, "items/0/id", id);
                         set(p, "items/0/ref/id", id);
                     }, "help_operation_failed"},
                });
}

TEST_F(HelpSources, SecondVersionRecordsKeepSixteenParticipantsAndTheirLocator) {
    std::string contributors;
    for (int i = 1; i <= 17; ++i) contributors += (i > 1 ? ",\"" : "\"") + subject(i) + "\"";
    contributors += ",\"" + subject(5) + "\",\"not-an-id\",7";
    std::string item = searchV2Item("cap-1", kDigest);
    // Into the item's record, which closes just before the item does.
    item.insert(item.size() - 2, R"(,"contributors":[)" + contributors + "]");
    seed("/v2/search/query", searchV2Page(item));
    auto page = readSource(request("search-v2", searchV2Input));
    ASSERT_TRUE(page) << code(page);
    const Value& rec = record(page);
    const Array& ids = rec.find("participantIds")->array();
    ASSERT_EQ(ids.size(), 16u);
    // The author comes first, then the contributors; the repeat counts once.
    EXPECT_EQ(ids[0].string(), subject(1));
    EXPECT_EQ(ids[15].string(), subject(16));
    EXPECT_TRUE(rec.find("participantIdsTruncated")->asBool());
    EXPECT_EQ(encoded(*rec.find("locator")), std::string(R"({"sourceKind":"capsule","id":"cap-1","version":")") +
                                                 kDigest + R"(","apiVersion":2,"contentVersion":")" + kDigest + R"("})");
    EXPECT_EQ(*rec.findString("sourceRevision"), kDigest);

    seed("/v2/search/query", searchV2Page(searchV2Item("cap-1", kDigest)));
    auto few = readSource(request("search-v2", searchV2Input));
    ASSERT_TRUE(few) << code(few);
    EXPECT_FALSE(record(few).find("participantIdsTruncated")->asBool());
}

TEST_F(HelpSources, DiscoveryRevisionsFollowTheMembersAsWritten) {
    const Value req = request("discovery-v2", discoveryV2Input);
    seed("/v2/discovery/query", discoveryV2Page(R"({"score":0.5,"why":"ci"})"));
    auto first = readSource(req);
    ASSERT_TRUE(first) << code(first);
    EXPECT_EQ(key(readSource(req)), key(first));
    seed("/v2/discovery/query", discoveryV2Page(R"({"why":"ci","score":0.5})"));
    auto reordered = readSource(req);
    ASSERT_TRUE(reordered) << code(reordered);
    EXPECT_NE(key(reordered), key(first));
    EXPECT_NE(*record(reordered).findString("sourceRevision"), *record(first).findString("sourceRevision"));
    EXPECT_EQ(*record(first).findString("classification"), "self-declared");
    EXPECT_TRUE(record(first).find("participantIdsTruncated"));

    const Value page = decoded(discoveryV2Page("{}"));
    expectCases("/v2/discovery/query", page, req,
                {
                    {"valid", [](Value&) {}, ""},
                    {"id not a digest", [](Value& p) { set(p, "items/0/id", R"("o-1")"); }, "help_source_invalid"},
                    {"reference of another subject", [](Value& p) { set(p, "items/0/opportunityRef/subjectId", '"' + subject(8) + '"'); }, "help_source_invalid"},
                    {"no reference", [](Value& p) { erase(p, "items/0/opportunityRef"); }, "help_source_invalid"},
                    {"computedAt a text", [](Value& p) { set(p, "computedAt", R"("1700000000")"); }, "help_source_invalid"},
                    {"cursor an object", [](Value& p) { set(p, "nextAfter", "{}"); }, "help_source_invalid"},
                });
}

TEST_F(HelpSources, ParticipantEntriesKeyTheirSourcesWhicheverRoadReadThem) {
    const std::string items = R"({"schemaVersion":2,"capabilityVerified":false,"items":[)" +
                              entry(R"({"b":1,"a":[1,2]})") + "]}";
    seed("/v2/discovery/participants/query", items);
    const Value search = request("participants-v2", R"({"query":"ci"})");
    auto listed = readSource(search);
    ASSERT_TRUE(listed) << code(listed);
    const Value& rec = record(listed);
    EXPECT_EQ(*rec.findString("id"), "profile:p-1");
    EXPECT_EQ(encoded(*rec.find("participantIds")), "[\"" + subject(3) + "\"]");
    EXPECT_FALSE(rec.find("participantIdsTruncated"));
    EXPECT_EQ(encoded(*rec.find("locator")), R"({"sourceKind":"profile","id":"p-1","apiVersion":2,"contentVersion":")" +
                                                 *rec.findString("sourceRevision") + R"("})");

    seed("/v2/discovery/participants/detail",
         R"({"schemaVersion":2,"capabilityVerified":false,"participant":)" + entry(R"({"a":[1,2],"b":1})", "Ada L.") + "}");
    const Value detail = request("participant-v2", R"({"sourceKind":"profile","id":"p-1"})");
    auto one = readSource(detail);
    ASSERT_TRUE(one) << code(one);
    EXPECT_EQ(key(one), key(listed));

    const Value page = decoded(items);
    expectCases("/v2/discovery/participants/query", page, search,
                {
                    {"schema version 1", [](Value& p) { set(p, "schemaVersion", "1"); }, "help_source_invalid"},
                    {"no capability flag", [](Value& p) { erase(p, "capabilityVerified"); }, "help_source_invalid"},
                    {"items not a list", [](Value& p) { set(p, "items", "{}"); }, "help_source_invalid"},
                    {"unknown source kind", [](Value& p) { set(p, "items/0/sourceKind", R"("team")"); }, "help_source_invalid"},
                    {"empty id", [](Value& p) { set(p, "items/0/id", R"("")"); }, "help_source_invalid"},
                    {"no subject", [](Value& p) { erase(p, "items/0/subjectId"); }, "help_source_invalid"},
                    {"joined id over 160", [](Value& p) {
                         set(p, "items/0/sourceKind", R"("recruitment")");
                         set(p, "items/0/id", '"' + std::string(150, 'r') + '"');
                     }, "help_operation_failed"},
                    {"21 entries", [](Value& p) {
                         for (int i = 0; i < 20; ++i) at(p, "items").array().push_back(at(p, "items/0"));
                     }, "help_source_invalid"},
                });
    seed("/v2/discovery/participants/detail",
         R"({"schemaVersion":2,"capabilityVerified":false,"participant":)" + entry("{}") + "}");
    EXPECT_EQ(code(readSource(request("participant-v2", R"({"sourceKind":"profile","id":"p-2"})"))), "help_source_invalid");
}

// ---- the source query ---------------------------------------------------------------

class HelpQuery : public HelpSources {
protected:
    std::string requestJSON(std::string_view kind, std::string_view input, int id) const {
        return R"({"requestId":")" + uuid(id) + R"(","kind":")" + std::string(kind) + R"(","input":)" +
               std::string(input) + "}";
    }
    Result<Value> query(const std::string& session, const std::string& requests) {
        std::string json = "{";
        if (!session.empty()) json += R"("sessionId":")" + session + R"(",)";
        return run("nimbra_help_query", json + R"("requests":[)" + requests + "]}");
    }
    // A page of n items whose ids start at first.
    std::string manyItems(int first, int n) const {
        std::string items;
        for (int i = 0; i < n; ++i) items += (i ? "," : "") + searchV2Item("cap-" + std::to_string(first + i), kDigest);
        return searchV2Page(items);
    }
};

TEST_F(HelpQuery, AKeywordQueryWithoutIdentityIsAPublicReadThatWritesNothing) {
    test::TempDir empty;
    Configuration config;
    config.version = 2;
    config.endpoint = double_->endpoint();
    config.website = "https://www.service.test";
    config.dataDirectory = empty.path();
    config.trustedKeys = double_->pins();
    auto store = *NewStore(empty.path(), config.endpoint);
    auto runtime = *NewRuntime(store, config, ConnectionOptions{.HTTPClient = double_->client(std::chrono::seconds(2))});
    clearLog();
    auto answer = helpCall(*runtime->help(), ctx_, "nimbra_help_query", decoded(R"({"query":"  flaky tests "})"));
    runtime->Close();
    ASSERT_TRUE(answer) << code(answer);
    EXPECT_EQ(encoded(*answer->find("sessionCreated")), "false");
    const Array& results = answer->find("results")->array();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(*results[0].findString("state"), "empty");
    EXPECT_EQ(*results[1].findString("state"), "empty");

    const std::vector<Value> logged = reads();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(*logged[0].findString("path"), "/v2/search/query");
    EXPECT_EQ(body(logged[0]), R"({"type":"capsule","query":{"query":"flaky tests","limit":5}})");
    EXPECT_EQ(*logged[1].findString("path"), "/v2/discovery/participants/query");
    EXPECT_EQ(body(logged[1]), R"({"limit":5,"query":"flaky tests"})");
    for (const Value& entry : logged)
        for (const Value& header : entry.find("headers")->array())
            EXPECT_FALSE(strcasecmp(header.array()[0].string().c_str(), "authorization") == 0);
    EXPECT_FALSE(std::filesystem::exists(empty.path() + "/help-v2"));
}

TEST_F(HelpQuery, FailedSourcesAreReportedAndTheOthersStillRun) {
    const std::string session = started();
    double_->control("/control/answer", R"({"path":"/v1/discovery/query","status":404,"json":{"error":"not_found"}})");
    double_->control("/control/answer", R"({"path":"/v1/search/query","status":500,"json":{"error":"boom"}})");
    seed("/v2/search/query", manyItems(1, 2));
    clearLog();
    auto answer = query(session, requestJSON("discovery", std::string(R"({"projectId":")") + kProjectA + "\"}", 1) + "," +
                                     requestJSON("search", searchInput, 2) + "," +
                                     requestJSON("search-v2", R"({"type":"proof","query":{"query":"a b c d e f g h i"}})", 3) +
                                     "," + requestJSON("search-v2", searchV2Input, 4));
    ASSERT_TRUE(answer) << code(answer);
    const Array& results = answer->find("results")->array();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(*results[0].findString("error"), "not_found");
    EXPECT_EQ(*results[1].findString("error"), "source_failed");
    EXPECT_EQ(*results[2].findString("error"), "source_failed");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(*results[i].findString("state"), "failed");
        EXPECT_EQ(encoded(*results[i].find("basis")), "[]");
        EXPECT_TRUE(results[i].find("data")->isNull());
    }
    EXPECT_EQ(*results[3].findString("state"), "ready");
    // The refused normalisation never reached the service.
    EXPECT_EQ(reads().size(), 3u);

    const Value stored = decoded(read(sessionFile(session)));
    const Array& queries = stored.find("queries")->array();
    ASSERT_EQ(queries.size(), 4u);
    EXPECT_EQ(*queries[0].findString("state"), "failed");
    EXPECT_EQ(encoded(*queries[0].find("basisKeys")), "[]");
    EXPECT_FALSE(queries[0].find("error"));
    EXPECT_EQ(encoded(*queries[3].find("request")), encoded(request("search-v2", searchV2Input, 4)));
    EXPECT_EQ(stored.find("basis")->array().size(), 2u);
    EXPECT_FALSE(answer->find("sessionCreated"));
    EXPECT_EQ(*answer->find("session")->findString("id"), session);
}

TEST_F(HelpQuery, TheSameItemTwiceIsOneBasisRecordListedTwice) {
    const std::string session = started();
    seed("/v2/search/query", searchV2Page(searchV2Item("cap-1", kDigest) + "," + searchV2Item("cap-1", kDigest)));
    auto answer = query(session, requestJSON("search-v2", searchV2Input, 1));
    ASSERT_TRUE(answer) << code(answer);
    const Array& basis = answer->find("results")->array()[0].find("basis")->array();
    ASSERT_EQ(basis.size(), 2u);
    EXPECT_EQ(encoded(basis[0]), encoded(basis[1]));
    const Value stored = decoded(read(sessionFile(session)));
    const Array& keys = stored.find("queries")->array()[0].find("basisKeys")->array();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].string(), keys[1].string());
    EXPECT_EQ(stored.find("basis")->array().size(), 1u);
}

TEST_F(HelpQuery, KeepsTheLast32QueriesAndTheBasisAnOfferStillCites) {
    const std::string session = started();
    seed("/v2/search/query", manyItems(1, 1));
    ASSERT_TRUE(query(session, requestJSON("search-v2", searchV2Input, 1)));
    Value stored = decoded(read(sessionFile(session)));
    const std::string cited = *stored.find("basis")->array()[0].findString("key");
    // An offer citing the first query's record, as compose leaves it.
    set(stored, "offers",
        R"([{"id":")" + uuid(900) +
            R"(","path":"capsule-or-history","helpDescription":"Reuse the runner fix","userFacingReason":"It matches",)"
            R"("participants":[],"interventionKinds":[],"basisKeys":[")" +
            cited +
            R"("],"environmentDifferences":[],"conditions":[],"generatedBy":"user-agent",)"
            R"("evidenceMeaning":"references-not-capability-verification","availability":"unknown",)"
            R"("kind":"source-backed-option","basisRefs":[],"checkedAt":1700000000}])");
    write(sessionFile(session), encoded(stored));
    ASSERT_TRUE(run("nimbra_help_get", R"({"sessionId":")" + session + R"("})"));

    for (int i = 2; i <= 33; ++i) {
        seed("/v2/search/query", manyItems(100 + i, 1));
        ASSERT_TRUE(query(session, requestJSON("search-v2", searchV2Input, i))) << i;
    }
    stored = decoded(read(sessionFile(session)));
    const Array& queries = stored.find("queries")->array();
    ASSERT_EQ(queries.size(), 32u);
    EXPECT_EQ(*queries[0].findString("requestId"), uuid(2));
    EXPECT_EQ(stored.find("basis")->array().size(), 33u);
    EXPECT_EQ(*stored.find("basis")->array()[0].findString("key"), cited);
    auto view = run("nimbra_help_get", R"({"sessionId":")" + session + R"("})");
    ASSERT_TRUE(view);
    EXPECT_EQ(*view->find("offers")->array()[0].findString("sourceStatus"), "refresh-required");
}

TEST_F(HelpQuery, RefusesToKeepMoreThan200BasisRecordsAndStoresNothing) {
    const std::string session = started();
    for (int call = 0; call < 10; ++call) {
        seed("/v2/search/query", manyItems(call * 20, 20));
        ASSERT_TRUE(query(session, requestJSON("search-v2", searchV2Input, call + 1))) << call;
    }
    const std::string before = read(sessionFile(session));
    seed("/v2/search/query", manyItems(200, 20));
    EXPECT_EQ(code(query(session, requestJSON("search-v2", searchV2Input, 11))), "help_operation_failed");
    EXPECT_EQ(read(sessionFile(session)), before);
}

TEST_F(HelpQuery, ASelectionChangedDuringAReadEndsTheCall) {
    const std::string session = started();
    double_->fault("POST", "/v2/search/query", R"("pass":true,"delay":0.6,"times":1)");
    std::thread mover([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        moveSelection();
    });
    auto answer = query(session, requestJSON("search-v2", searchV2Input, 1));
    mover.join();
    EXPECT_EQ(code(answer), "help_identity_changed");
}

TEST_F(HelpQuery, AnUnknownSessionFailsBeforeAnyRead) {
    clearLog();
    EXPECT_EQ(code(query(uuid(77), requestJSON("search-v2", searchV2Input, 1))), "help_session_not_found");
    EXPECT_TRUE(reads().empty());
}

}  // namespace
}  // namespace nimbra::native
