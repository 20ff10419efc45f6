// The trust host with only the local identity: packages signed with the
// local key, the key file's bound, the preview limit and lifetime, and Close.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "native/runtime/runtime_test_support.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/store/store_test_util.h"
#include "native/trust/trust_host.h"
#include "trustpackages/trust_test_support.h"

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Object;
using protocol::Value;
using trustpackages::testing::Person;

class LocalTrust : public ::testing::Test {
protected:
    void SetUp() override {
        test::writeFile(joinPath(dir_.path(), "nimbra-id.json"),
                        *protocol::Encode(Value(Object{{"id", person_.subject},
                                                       {"genesisProof", *person_.document.find("genesisProof")}})));
        test::writeFile(joinPath(dir_.path(), "nimbra-id-private-key.pem"), *identityformat::PrivateKeyPEM(person_.key.priv));
        ::chmod(joinPath(dir_.path(), "nimbra-id-private-key.pem").c_str(), 0600);
        auto made = NewRuntime(*NewStore(dir_.path(), test::kEndpoint), test::configurationFor(dir_.path()),
                               ConnectionOptions{.Now = [this] {
                                   return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_.load()));
                               }});
        ASSERT_TRUE(made) << made.error().text();
        runtime_ = *made;
        host_ = std::make_unique<NativeTrust>(runtime_.get());
    }
    void TearDown() override {
        if (host_) host_->Close();
        if (runtime_) runtime_->Close();
    }
    Value input() const {
        return Value(Object{{"action", "package"},
                            {"claims", Value(Array{trustpackages::testing::Claim(1, "ok")})},
                            {"selections", Value(Array{})},
                            {"audience", Value(Object{{"kind", "public"}})},
                            {"expiresAt", now_.load() / 1000 + 86'400}});
    }
    ChoiceScope scope() { return *choiceScope(ctx_, runtime_->store()); }

    Person person_ = Person::make("local");
    test::TempDir dir_;
    std::atomic<int64_t> now_{1'800'000'000'000};
    Context ctx_ = Context::background();
    std::shared_ptr<Runtime> runtime_;
    std::unique_ptr<NativeTrust> host_;
};

TEST_F(LocalTrust, ThePackageIsSignedWithTheLocalKeyWithoutAConnection) {
    auto lease = host_->capture(ctx_);
    ASSERT_TRUE(lease) << lease.error().text();
    auto [context, material] = *(*lease)->current(ctx_);
    EXPECT_TRUE(material.localGenesis);
    EXPECT_TRUE(context.find("bindingId")->isNull());
    EXPECT_TRUE(context.find("generation")->isNull());
    EXPECT_EQ(*context.findString("keyId"), person_.key.keyId);

    auto prepared = host_->Prepare(ctx_, input());
    ASSERT_TRUE(prepared) << prepared.error().text();
    auto receipt = host_->ExecuteReviewed(ctx_, *prepared->findString("operationId"), scope());
    ASSERT_TRUE(receipt) << receipt.error().text();
    EXPECT_EQ(receipt->find("files")->array().size(), 6u);
    EXPECT_FALSE(receipt->find("privateKeyExported")->asBool());

    // A grant needs the service: nothing is sent without a binding.
    auto grant = host_->Prepare(
        ctx_, Value(Object{{"action", "grant"}, {"input", Value(Object{{"id", "x"}})}}));
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error().code(), "trust_connection_required");
}

TEST_F(LocalTrust, AnOversizedKeyFileIsRefused) {
    const std::string path = joinPath(dir_.path(), "nimbra-id-private-key.pem");
    const std::string pem = *identityformat::PrivateKeyPEM(person_.key.priv);
    test::writeFile(path, std::string(4'097 - pem.size(), '\n') + pem);
    ::chmod(path.c_str(), 0600);
    auto lease = host_->capture(ctx_);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().code(), "trust_identity_required");
    test::writeFile(path, std::string(4'096 - pem.size(), '\n') + pem);
    EXPECT_TRUE(host_->capture(ctx_)) << "4,096 bytes are read";
}

TEST_F(LocalTrust, PreviewsAreLimitedLiveFiveMinutesAndEndWithClose) {
    std::string first;
    for (int i = 0; i < 64; ++i) {
        auto prepared = host_->Prepare(ctx_, input());
        ASSERT_TRUE(prepared) << prepared.error().text();
        if (i == 0) first = *prepared->findString("operationId");
        now_ += 1'000;
    }
    EXPECT_EQ(host_->pendingInteractions().first, 64);
    auto limited = host_->Prepare(ctx_, input());
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().code(), "trust_preview_limit");

    // 300 seconds after it was prepared, the first preview is gone and makes room.
    now_ += 300'000 - 64'000;
    auto expired = host_->ExecuteReviewed(ctx_, first, scope());
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().code(), "trust_preview_expired_or_identity_changed");
    auto room = host_->Prepare(ctx_, input());
    ASSERT_TRUE(room) << room.error().text();
    auto cancelled = host_->Cancel(ctx_, *room->findString("operationId"));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled->findString("state"), "canceled-before-signing");

    host_->Close();
    auto closed = host_->Prepare(ctx_, input());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code(), "native_trust_closed");
    EXPECT_EQ(host_->pendingInteractions().first, 0);
}

}  // namespace
}  // namespace nimbra::native
