// The A2A work tools against the peer fake and the service double: handles
// bound to a hash of what the person reviews, the operations table's expiry
// and capacity, read-backs that never send again, and the merged paged list.
#include "native/a2a/a2a_host_fixture.h"

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Object;
using protocol::Value;
using namespace testing;

class A2aWorkTools : public A2aHostFixture {
protected:
    Value workPrepare(const std::string& text) {
        return call("nimbra_a2a_work_prepare",
                    Value(Object{{"peerId", Value("peer")}, {"action", Value("send")}, {"text", Value(text)},
                                 {"source", Value(Object{{"kind", Value("task")}, {"taskId", Value(kTask)}})}}));
    }
    Value workExecute(const Value& panel, std::string hash = "") {
        const Value& preview = *panel.find("preview");
        if (hash.empty()) hash = *preview.findString("previewHash");
        return call("nimbra_a2a_work_execute",
                    Value(Object{{"handle", *preview.find("handle")}, {"previewHash", Value(hash)}}));
    }
    Value workAbort(const Value& panel) {
        return call("nimbra_a2a_work_abort_local", Value(Object{{"handle", *panel.find("preview")->find("handle")}}));
    }
    Value list(Object input) { return call("nimbra_a2a_work_read", Value(std::move(input))); }
    static std::string actionState(const Value& panel) {
        const Value* result = panel.find("actionResult");
        const std::string* state = result ? result->findString("state") : nullptr;
        return state ? *state : "";
    }
    void shift(std::chrono::milliseconds by) { shift_ = shift_.load() + by; }
};

TEST_F(A2aWorkTools, AHandleRunsOnceUnderTheHashOfItsReview) {
    const Value prepared = workPrepare("Please translate");
    ASSERT_EQ(error(prepared), "") << *protocol::Encode(prepared);
    EXPECT_EQ(*prepared.findString("kind"), "nimbra-a2a-panel");
    const Value& preview = *prepared.find("preview");
    EXPECT_EQ(*preview.findString("purpose"), "Translate");
    EXPECT_EQ(*preview.findString("visibility"), "selected-peer");
    EXPECT_EQ(*protocol::Encode(*preview.find("recipients")), R"(["Peer Inc"])");
    EXPECT_EQ(*preview.find("exact")->find("payload")->findString("text"), "Please translate");
    // The hash covers what the person reviews: another text, another hash.
    const Value other = workPrepare("Please translate!");
    EXPECT_NE(*other.find("preview")->findString("previewHash"), *preview.findString("previewHash"));
    EXPECT_EQ(peer_.count(), 0u);

    std::string wrong = *preview.findString("previewHash");
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(error(workExecute(prepared, wrong)), "a2a_preview_changed_or_expired");
    EXPECT_EQ(peer_.count(), 0u);

    const Value sent = workExecute(prepared);
    ASSERT_EQ(error(sent), "") << *protocol::Encode(sent);
    EXPECT_EQ(actionState(sent), "completed");
    EXPECT_EQ(peer_.count(), 1u);
    const Value again = workExecute(prepared);
    EXPECT_EQ(actionState(again), "completed");
    EXPECT_EQ(*again.find("actionResult")->find("remoteResent"), Value(false));
    EXPECT_EQ(peer_.count(), 1u);

    // A completed operation is only reported, never stopped.
    const Value stopped = workAbort(prepared);
    EXPECT_EQ(*stopped.find("actionResult")->find("localStopped"), Value(false));
    EXPECT_EQ(*stopped.find("actionResult")->find("remoteCanceled"), Value(false));
}

TEST_F(A2aWorkTools, ExpiryPrunesTheHandleOrRefusesALateConfirmation) {
    // Expired before the execute: pruned, so the handle is unknown.
    const Value pruned = workPrepare("First");
    shift(std::chrono::milliseconds(kA2aPreviewMillis));
    EXPECT_EQ(error(workExecute(pruned)), "a2a_preview_changed_or_expired");
    EXPECT_EQ(error(workAbort(pruned)), "a2a_preview_unavailable");

    // Expired while the person was deciding: refused, and still prepared.
    const Value late = workPrepare("Second");
    client_->onRequest([this](const std::string&, const Value&) {
        shift(std::chrono::milliseconds(kA2aPreviewMillis));
        return Value(Object{{"result", Value(Object{{"action", Value("accept")},
                                                    {"content", Value(Object{{"confirm", Value(true)}})}})}});
    });
    EXPECT_EQ(error(workExecute(late)), "a2a_preview_expired");
    EXPECT_EQ(peer_.count(), 0u);
    // Abort does not prune: the prepared operation is stopped locally.
    const Value stopped = workAbort(late);
    ASSERT_EQ(error(stopped), "") << *protocol::Encode(stopped);
    EXPECT_EQ(*stopped.find("actionResult")->find("localStopped"), Value(true));
}

TEST_F(A2aWorkTools, TheOperationsTableHoldsAtMost128UntilOneExpires) {
    for (std::size_t i = 0; i < kA2aPreviews; ++i) ASSERT_EQ(error(workPrepare("Text " + std::to_string(i))), "") << i;
    EXPECT_EQ(error(workPrepare("One more")), "a2a_preview_capacity");
    shift(std::chrono::milliseconds(kA2aPreviewMillis));
    EXPECT_EQ(error(workPrepare("After expiry")), "");
}

TEST_F(A2aWorkTools, ListsAreMergedNewestFirstAndPagedByOpaqueCursors) {
    std::vector<std::string> ids;
    for (const char* text : {"one", "two", "three"}) {
        const Value sent = workExecute(workPrepare(text));
        ASSERT_EQ(actionState(sent), "completed") << *protocol::Encode(sent);
        ids.push_back(*sent.find("actionResult")->findString("associationId"));
    }
    const Value first = list(Object{{"limit", Value(1)}});
    ASSERT_EQ(error(first), "") << *protocol::Encode(first);
    ASSERT_EQ(first.find("associations")->array().size(), 1u);
    EXPECT_EQ(*first.find("associations")->array()[0].findString("associationId"), ids[2]);
    EXPECT_EQ(*first.find("associations")->array()[0].findString("purpose"), "Translate");
    EXPECT_EQ(*first.find("earlierAssociationsAvailable"), Value(true));
    EXPECT_EQ(*first.findString("listPeerId"), "");
    const Value second = list(Object{{"limit", Value(1)}, {"after", *first.find("nextAfter")}});
    EXPECT_EQ(*second.find("associations")->array()[0].findString("associationId"), ids[1]);
    const Value rest = list(Object{{"after", *second.find("nextAfter")}});
    EXPECT_EQ(*rest.find("associations")->array()[0].findString("associationId"), ids[0]);
    EXPECT_EQ(*rest.find("earlierAssociationsAvailable"), Value(false));
    EXPECT_TRUE(rest.find("nextAfter")->isNull());

    // A cursor belongs to the filter it was made under.
    const Value filtered = list(Object{{"peerId", Value("peer")}, {"limit", Value(1)}});
    EXPECT_EQ(*filtered.findString("listPeerId"), "peer");
    const Value foreign = client_->call(
        "nimbra_a2a_work_read", protocol::Encode(Value(Object{{"after", *filtered.find("nextAfter")}}))->c_str());
    EXPECT_EQ(*foreign.find("structuredContent")->findString("error"), "native_connection_unavailable");
    EXPECT_EQ(*foreign.find("_meta")->findString("diagnosticReason"), "A2A: invalid A2A association cursor");
}

TEST_F(A2aWorkTools, APollOfAFinishedTaskDoesNotContactThePeer) {
    const Value sent = workExecute(workPrepare("Go"));
    const std::string id = *sent.find("actionResult")->findString("associationId");
    const Object poll{{"action", Value("poll")}, {"peerId", Value("peer")}, {"associationId", Value(id)}};
    EXPECT_EQ(error(list(poll)), "");
    EXPECT_EQ(peer_.count(), 2u);
    {
        std::lock_guard lock(peer_.mu);
        peer_.tasks["peer-task-1"].object()["status"] = Value(Object{{"state", Value("TASK_STATE_COMPLETED")}});
    }
    const Value done = list(poll);
    EXPECT_EQ(peer_.count(), 3u);
    EXPECT_EQ(*done.find("selected")->find("protocolTaskTerminal"), Value(true));
    EXPECT_EQ(*done.find("selected")->findString("goalCompletion"), "unconfirmed");
    EXPECT_EQ(error(list(poll)), "");
    EXPECT_EQ(peer_.count(), 3u);
}

TEST_F(A2aWorkTools, RefusalsCarryTheirOwnCodes) {
    struct Case {
        const char* tool;
        const char* arguments;
        const char* code;
    };
    const Case cases[] = {
        {"nimbra_a2a_work_read", R"({"action":"get"})", "a2a_original_work_required"},
        {"nimbra_a2a_work_read", R"({"action":"list","limit":0})", "a2a_operation_incomplete"},
        {"nimbra_a2a_work_execute", R"({"handle":"not-a-uuid","previewHash":"00"})", "a2a_operation_incomplete"},
        {"nimbra_a2a_work_abort_local", R"({"handle":"6b1f0c2d-3e4a-4c5b-8d6e-7f8091a2b3c4"})",
         "a2a_preview_unavailable"},
        {"nimbra_a2a_work_execute",
         R"({"handle":"6b1f0c2d-3e4a-4c5b-8d6e-7f8091a2b3c4","previewHash":"0000000000000000000000000000000000000000000000000000000000000000"})",
         "a2a_preview_changed_or_expired"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.tool, c.arguments), c.code) << c.tool << " " << c.arguments;
}

TEST_F(A2aWorkTools, AComponentHostGetsTheExactPreviewOnlyInMeta) {
    componentOnly_ = true;
    const Value result = client_->call(
        "nimbra_a2a_work_prepare",
        protocol::Encode(Value(Object{{"peerId", Value("peer")}, {"action", Value("send")}, {"text", Value("Exact")},
                                      {"source", Value(Object{{"kind", Value("task")}, {"taskId", Value(kTask)}})}}))
            ->c_str());
    const Value& shown = *result.find("structuredContent")->find("preview");
    EXPECT_EQ(shown.find("exact"), nullptr);
    EXPECT_EQ(*shown.find("exactContentInComponent"), Value(true));
    const Value& exact = *result.find("_meta")->find("nimbraWorker")->find("preview");
    EXPECT_EQ(*exact.find("exact")->find("payload")->findString("text"), "Exact");
    EXPECT_EQ(exact.find("exactContentInComponent"), nullptr);
    // The handle and hash the model sees still run the operation.
    const Value sent = workExecute(*result.find("structuredContent"));
    EXPECT_EQ(actionState(sent), "completed");

    componentOnly_ = false;
    const Value plain = client_->call("nimbra_a2a_work_read", R"({})");
    EXPECT_EQ(plain.find("_meta"), nullptr);
}

TEST_F(A2aWorkTools, AConnectionChangedWhileThePersonDecidesRunsNothing) {
    const Value prepared = workPrepare("Held");
    client_->onRequest([this](const std::string&, const Value&) {
        EXPECT_TRUE(runtime_->Disconnect(Context::background()));
        return Value(Object{{"result", Value(Object{{"action", Value("accept")},
                                                    {"content", Value(Object{{"confirm", Value(true)}})}})}});
    });
    const Value refused = workExecute(prepared);
    EXPECT_EQ(error(refused), "a2a_connection_changed") << *protocol::Encode(refused);
    EXPECT_EQ(*refused.find("privateResultWithheld"), Value(true));
    EXPECT_EQ(peer_.count(), 0u);
}

TEST_F(A2aWorkTools, ClosingTheFrontStopsItsPreparedOperations) {
    const Value prepared = workPrepare("Held");
    workStop_();
    const Value refused = workExecute(prepared);
    EXPECT_EQ(error(refused), "a2a_connection_changed");
    EXPECT_EQ(*refused.find("privateResultWithheld"), Value(true));
    EXPECT_EQ(peer_.count(), 0u);
}

}  // namespace
}  // namespace nimbra::native
