// Control-chain verification over chains signed in the tests, with one
// mutation per rule that must make verification fail.
#include "identityformat/control_chain.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "identityformat/control_chain_test_support.h"
#include "identityformat/trust_signature.h"
#include "tests/support/missing_component.h"
#include "tests/support/temp_root.h"

namespace nimbra::identityformat {
namespace {

using namespace testing;

struct Keys {
    Key genesis = Key::make("genesis");
    Key b = Key::make("b");
    Key c = Key::make("c");
    Key d = Key::make("d");
    Key r1 = Key::make("r1");
    Key r2 = Key::make("r2");
    Key r3 = Key::make("r3");
};
const Keys& K() {
    static const Keys& keys = *new Keys;
    return keys;
}

const std::string kDevA = TestUUID(101);
const std::string kDevB = TestUUID(102);
const std::string kDevC = TestUUID(103);
const std::string kDevD = TestUUID(104);

Result<ControlChainState> Verify(const ChainBuilder& chain) {
    return VerifyControlChain(chain.text());
}

// Bootstrap, then a second device with manage-identity and chat.
ChainBuilder TwoDevices() {
    ChainBuilder chain(K().genesis);
    chain.bootstrap(kDevA);
    chain.authorize(K().genesis, K().b, kDevB, {"manage-identity", "chat"});
    return chain;
}

void Set(Object& o, const std::string& name, Value v) {
    o.insert_or_assign(name, std::move(v));
}

TEST(ControlChain, GenesisOnly) {
    ChainBuilder chain(K().genesis);
    chain.bootstrap(kDevA);
    auto state = Verify(chain);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->subjectId, chain.subject);
    EXPECT_EQ(state->epoch, 1);
    EXPECT_EQ(state->sequence, 1);
    EXPECT_EQ(state->chainHead, chain.head);
    ASSERT_EQ(state->devices.size(), 1u);
    const auto& device = state->devices[0];
    EXPECT_EQ(device.deviceId, kDevA);
    EXPECT_EQ(device.publicKey, K().genesis.pem);
    EXPECT_EQ(device.keyId, Digest(K().genesis.pem));
    EXPECT_EQ(device.scopes, (std::vector<std::string>{"*", "manage-identity"}));
    EXPECT_EQ(device.epoch, 1);
    EXPECT_FALSE(state->recovery);
    EXPECT_TRUE(state->historySignaturesVerified);
    EXPECT_FALSE(state->currentRevocationChecked);
}

TEST(ControlChain, OneDeviceAdded) {
    auto state = Verify(TwoDevices());
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->epoch, 1);
    EXPECT_EQ(state->sequence, 2);
    ASSERT_EQ(state->devices.size(), 2u);
    EXPECT_EQ(state->devices[0].deviceId, kDevA);
    EXPECT_EQ(state->devices[1].deviceId, kDevB);
    EXPECT_EQ(state->devices[1].keyId, K().b.keyId);
    EXPECT_EQ(state->devices[1].scopes, (std::vector<std::string>{"manage-identity", "chat"}));
    EXPECT_EQ(*protocol::Encode(state->devices[1]),
              R"({"keyId":")" + K().b.keyId + R"(","publicKey":")" + std::string("-----BEGIN PUBLIC KEY-----\\n") +
                  K().b.pem.substr(27, 60) + R"(\n-----END PUBLIC KEY-----\n","deviceId":")" + kDevB +
                  R"(","scopes":["manage-identity","chat"],"epoch":1})");
}

TEST(ControlChain, RevokedDevice) {
    ChainBuilder chain = TwoDevices();
    chain.authorize(K().b, K().c, kDevC, {"chat"});
    chain.revoke(K().b, kDevA);
    auto state = Verify(chain);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->sequence, 4);
    ASSERT_EQ(state->devices.size(), 2u);
    EXPECT_EQ(state->devices[0].deviceId, kDevB);
    EXPECT_EQ(state->devices[1].deviceId, kDevC);
}

TEST(ControlChain, RecoveryKeyRotation) {
    ChainBuilder chain = TwoDevices();
    chain.setRecovery(K().b, K().r1);
    chain.declareSaved(K().b);
    chain.recover(K().r1, K().c, kDevC, K().r2);
    chain.setRecovery(K().c, K().r3);
    auto state = Verify(chain);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->epoch, 2);
    EXPECT_EQ(state->sequence, 6);
    ASSERT_EQ(state->devices.size(), 1u);
    EXPECT_EQ(state->devices[0].deviceId, kDevC);
    EXPECT_EQ(state->devices[0].epoch, 2);
    ASSERT_TRUE(state->recovery);
    EXPECT_EQ(state->recovery->publicKey, K().r3.pem);
    EXPECT_EQ(state->recovery->generation, 3);
    EXPECT_EQ(*protocol::Encode(*state->recovery), R"({"publicKey":")" + std::string("-----BEGIN PUBLIC KEY-----\\n") +
                                                       K().r3.pem.substr(27, 60) +
                                                       R"(\n-----END PUBLIC KEY-----\n","generation":3})");
}

// An identity number derived outside this code base from the RFC 8032 test
// key, origin 3, issue 987654321 and the nonce bytes 0..15.
TEST(ControlChain, GenesisMatchesAnIndependentDerivation) {
    const std::string pem =
        "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n-----END PUBLIC "
        "KEY-----\n";
    const std::string subject = "XQID130000XDWT5HYZDBZG0D258MRTJS";
    auto proof = [&](std::string_view nonce, std::string_view extra = "") {
        return R"({"version":1,"publicKeyPem":)" + *protocol::Encode(pem) + R"(,"nonce":")" + std::string(nonce) +
               "\"" + std::string(extra) + "}";
    };
    EXPECT_EQ(MintSubject('3', 987654321, pem, std::string("\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17", 16)), subject);
    EXPECT_TRUE(VerifyPortableGenesis(subject, proof("AAECAwQFBgcICQoLDA0ODw")));
    EXPECT_TRUE(VerifyPortableGenesis(
        subject, R"({"nonce":"AAECAwQFBgcICQoLDA0ODw","version":1.0,"publicKeyPem":)" + *protocol::Encode(pem) + "}"));
    std::string other = subject;
    other.back() = other.back() == 'S' ? 'T' : 'S';
    EXPECT_FALSE(VerifyPortableGenesis(other, proof("AAECAwQFBgcICQoLDA0ODw")));
    std::string lower = subject;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(VerifyPortableGenesis(lower, proof("AAECAwQFBgcICQoLDA0ODw")));
    EXPECT_FALSE(VerifyPortableGenesis(subject, proof("AAECAwQFBgcICQoLDA0ODw", R"(,"extra":1)")));
    EXPECT_FALSE(VerifyPortableGenesis(subject, proof("AAECAwQFBgcICQoLDA0ODw==")));
    EXPECT_FALSE(VerifyPortableGenesis(subject, proof("AAECAwQFBgcICQoLDA0O")));  // 15 bytes
    EXPECT_FALSE(VerifyPortableGenesis(subject, "null"));
    EXPECT_FALSE(VerifyPortableGenesis(subject, "{"));
}

// The event hash is SHA-256 of the RFC 8785 text of the envelope; the text is
// written out by hand here, members sorted, so the verifier's canonical writer
// is checked against it.
TEST(ControlChain, EventHashCoversTheHandWrittenEnvelope) {
    std::string acceptedHash;
    ChainBuilder chain(K().genesis);
    chain.bootstrap(kDevA, {"*", "manage-identity"}, Edit{.event = [&](Object& e) {
                        Set(e, "accepted_at", Value(Number{"1714521600000.0"}));
                        Set(e, "sequence", Value(Number{"1.0"}));
                        auto quote = [](const std::string& s) {
                            std::string out = "\"";
                            for (char c : s) {
                                if (c == '"' || c == '\\') out += '\\';
                                if (c == '\n') {
                                    out += "\\n";
                                    continue;
                                }
                                out += c;
                            }
                            return out + "\"";
                        };
                        const std::string text =
                            R"({"acceptedAt":"2024-05-01T00:00:00.000Z","controllerSignature":)" +
                            quote(e.at("controller_signature").string()) + R"(,"epoch":1,"id":)" +
                            quote(e.at("id").string()) + R"(,"kind":"bootstrap","newDeviceProof":)" +
                            quote(e.at("new_device_proof").string()) + R"(,"payloadText":)" +
                            quote(e.at("payload_text").string()) + R"(,"previousEventHash":null,"sequence":1,)" +
                            R"("signerKeyId":)" + quote(e.at("signer_key_id").string()) + R"(,"subjectId":)" +
                            quote(e.at("subject_id").string()) + "}";
                        acceptedHash = Digest(text);
                    }});
    auto state = Verify(chain);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->chainHead, Value(acceptedHash));
}

// Each case builds a whole chain; the last step breaks one rule.
struct Case {
    const char* name;
    std::function<Value()> build;
    std::string_view want;  // empty: the chain verifies
};

Value Doc(const std::function<void(ChainBuilder&)>& steps) {
    ChainBuilder chain(K().genesis);
    steps(chain);
    return chain.document();
}

Value TwoDevicesThen(const std::function<void(ChainBuilder&)>& step) {
    ChainBuilder chain = TwoDevices();
    step(chain);
    return chain.document();
}

Value EditDocument(const std::function<void(Object& doc)>& edit) {
    Value doc = TwoDevices().document();
    edit(doc.object());
    return doc;
}

Object& GenesisOf(Object& doc) {
    return doc.at("genesisProof").object();
}

Edit RequestEdit(std::function<void(Object&)> f) {
    return Edit{.request = std::move(f)};
}
Edit EventEdit(std::function<void(Object&)> f) {
    return Edit{.event = std::move(f)};
}

constexpr std::string_view kInvalid = kControlChainInvalid;
constexpr std::string_view kSignature = kControlChainSignatureInvalid;

std::vector<Case> Cases() {
    const Keys& k = K();
    return {
        // The document and its genesis proof.
        {"genesis proof with a fourth member",
         [] { return EditDocument([](Object& d) { Set(GenesisOf(d), "kid", Value("x")); }); }, kInvalid},
        {"genesis version 2", [] { return EditDocument([](Object& d) { Set(GenesisOf(d), "version", Value(2)); }); },
         kInvalid},
        {"genesis nonce of 15 bytes",
         [&k] {
             ChainBuilder chain(k.genesis, std::string(15, 'n'));
             chain.bootstrap(kDevA);
             return chain.document();
         },
         kInvalid},
        {"genesis nonce of 64 bytes passes",
         [&k] {
             ChainBuilder chain(k.genesis, std::string(64, 'n'));
             chain.bootstrap(kDevA);
             return chain.document();
         },
         ""},
        {"genesis nonce of 65 bytes",
         [&k] {
             ChainBuilder chain(k.genesis, std::string(65, 'n'));
             chain.bootstrap(kDevA);
             return chain.document();
         },
         kInvalid},
        {"genesis nonce with padding",
         [] {
             return EditDocument(
                 [](Object& d) { Set(GenesisOf(d), "nonce", Value(GenesisOf(d).at("nonce").string() + "=")); });
         },
         kInvalid},
        {"genesis key with an extra blank line",
         [] {
             return EditDocument([](Object& d) { Set(GenesisOf(d), "publicKeyPem", Value(K().genesis.pem + "\n")); });
         },
         kInvalid},
        {"subject differing in its last character",
         [] {
             return EditDocument([](Object& d) {
                 std::string s = d.at("subjectId").string();
                 s.back() = s.back() == 'A' ? 'B' : 'A';
                 Set(d, "subjectId", Value(s));
             });
         },
         kInvalid},
        {"subject in lower case",
         [] {
             return EditDocument([](Object& d) {
                 std::string s = d.at("subjectId").string();
                 for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                 Set(d, "subjectId", Value(s));
             });
         },
         kInvalid},
        {"subject with origin digit 6",
         [&k] {
             ChainBuilder chain(k.genesis, std::string(32, 'z'), '6');
             chain.bootstrap(kDevA);
             return chain.document();
         },
         kInvalid},
        {"subject with origin digit 5 passes",
         [&k] {
             ChainBuilder chain(k.genesis, std::string(32, 'z'), '5', (uint64_t{1} << 50) - 1);
             chain.bootstrap(kDevA);
             return chain.document();
         },
         ""},
        {"empty events", [] { return EditDocument([](Object& d) { Set(d, "events", Value(Array{})); }); }, kInvalid},
        {"events not an array", [] { return EditDocument([](Object& d) { Set(d, "events", Value(Object{})); }); },
         kInvalid},
        {"10,001 events",
         [] {
             return EditDocument([](Object& d) {
                 Array many(kMaxControlEvents + 1, d.at("events").array()[0]);
                 Set(d, "events", Value(std::move(many)));
             });
         },
         kInvalid},
        {"an event that is not an object",
         [] { return EditDocument([](Object& d) { d.at("events").array().push_back(Value(1)); }); }, kInvalid},

        // The first event.
        {"first event not a bootstrap",
         [] { return Doc([](ChainBuilder& c) { c.authorize(K().genesis, K().b, kDevB, {"chat"}); }); }, kInvalid},
        {"second bootstrap",
         [] {
             return Doc([](ChainBuilder& c) {
                 c.bootstrap(kDevA);
                 c.bootstrap(kDevB);
             });
         },
         kInvalid},
        {"bootstrap whose event epoch is 0",
         [] {
             return Doc([](ChainBuilder& c) {
                 c.bootstrap(kDevA, {"*", "manage-identity"}, EventEdit([](Object& e) { Set(e, "epoch", Value(0)); }));
             });
         },
         kInvalid},
        {"bootstrap whose expectedEpoch is 1",
         [] {
             return Doc([](ChainBuilder& c) {
                 c.bootstrap(kDevA, {"*", "manage-identity"},
                             RequestEdit([](Object& r) { Set(r, "expectedEpoch", Value(1)); }));
             });
         },
         kInvalid},
        {"bootstrap with another genesis nonce",
         [] {
             return Doc([](ChainBuilder& c) {
                 c.bootstrap(kDevA, {"*", "manage-identity"}, RequestEdit([](Object& r) {
                                 Set(r.at("genesisProof").object(), "nonce", Value(Base64URL(std::string(32, 'q'))));
                             }));
             });
         },
         kInvalid},
        {"bootstrap device key other than the genesis key",
         [] {
             return Doc([](ChainBuilder& c) {
                 c.bootstrap(kDevA, {"*", "manage-identity"}, RequestEdit([](Object& r) {
                                 Set(r.at("newDevice").object(), "publicKeyPem", Value(K().b.pem));
                             }));
             });
         },
         kInvalid},
        {"bootstrap device without manage-identity",
         [] { return Doc([](ChainBuilder& c) {
                  c.bootstrap(kDevA, {"*", "chat"});
              }); }, kInvalid},
        {"bootstrap device holding only manage-identity passes",
         [] { return Doc([](ChainBuilder& c) { c.bootstrap(kDevA, {"manage-identity"}); }); }, ""},
        {"bootstrap previous_event_hash given as a text",
         [] {
             return Doc([](ChainBuilder& c) {
                 c.bootstrap(kDevA, {"*", "manage-identity"},
                             EventEdit([](Object& e) { Set(e, "previous_event_hash", Value("")); }));
             });
         },
         kInvalid},
        {"bootstrap previous_event_hash absent passes",
         [] {
             return Doc([](ChainBuilder& c) {
                 c.bootstrap(kDevA, {"*", "manage-identity"},
                             EventEdit([](Object& e) { e.erase("previous_event_hash"); }));
             });
         },
         ""},

        // Request shape.
        {"request with an extra member",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, RequestEdit([](Object& r) { Set(r, "note", Value("x")); }));
             });
         },
         kInvalid},
        {"request without previousEventHash",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, RequestEdit([](Object& r) { r.erase("previousEventHash"); }));
             });
         },
         kInvalid},
        {"request with version 2 passes",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, RequestEdit([](Object& r) { Set(r, "version", Value(2)); }));
             });
         },
         ""},
        {"request with version 3",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, RequestEdit([](Object& r) { Set(r, "version", Value(3)); }));
             });
         },
         kInvalid},
        {"unknown kind",
         [] { return TwoDevicesThen([](ChainBuilder& c) { c.append("rename", K().b, {}, nullptr, 1, {}); }); },
         kInvalid},
        {"operationId not a UUID",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA,
                          Edit{.request = [](Object& r) { Set(r, "operationId", Value("op-3")); },
                               .event = [](Object& e) { Set(e, "id", Value("op-3")); }});
             });
         },
         kInvalid},
        {"signerKeyId in upper case",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 std::string upper = K().b.keyId;
                 for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                 c.revoke(K().b, kDevA,
                          Edit{.request = [upper](Object& r) { Set(r, "signerKeyId", Value(upper)); },
                               .event = [upper](Object& e) { Set(e, "signer_key_id", Value(upper)); }});
             });
         },
         kInvalid},
        {"expectedEpoch written 1.0 passes",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, RequestEdit([](Object& r) { Set(r, "expectedEpoch", Value(Number{"1.0"})); }));
             });
         },
         ""},
        {"expectedEpoch of another epoch",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, RequestEdit([](Object& r) { Set(r, "expectedEpoch", Value(2)); }));
             });
         },
         kInvalid},
        {"request previousEventHash not the chain head",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA,
                          RequestEdit([](Object& r) { Set(r, "previousEventHash", Value(std::string(64, '0'))); }));
             });
         },
         kInvalid},
        {"request subjectId of another identity",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, RequestEdit([](Object& r) {
                              Set(r, "subjectId", Value("XQID10000000000000000000000000000"));
                          }));
             });
         },
         kInvalid},

        // Event members.
        {"event previous_event_hash not the chain head",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, EventEdit([](Object& e) { Set(e, "previous_event_hash", Value()); }));
             });
         },
         kInvalid},
        {"event subject_id differs",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, EventEdit([](Object& e) { Set(e, "subject_id", Value("x")); }));
             });
         },
         kInvalid},
        {"event id differs from operationId",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, EventEdit([](Object& e) { Set(e, "id", Value(TestUUID(999))); }));
             });
         },
         kInvalid},
        {"event kind differs from the request's",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, EventEdit([](Object& e) { Set(e, "kind", Value("authorize-device")); }));
             });
         },
         kInvalid},
        {"sequence written 3.0 passes",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, EventEdit([](Object& e) { Set(e, "sequence", Value(Number{"3.0"})); }));
             });
         },
         ""},
        {"sequence written as a text",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, EventEdit([](Object& e) { Set(e, "sequence", Value("3")); }));
             });
         },
         kInvalid},
        {"sequence skipping one",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, EventEdit([](Object& e) { Set(e, "sequence", Value(4)); }));
             });
         },
         kInvalid},
        {"event epoch differs",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, EventEdit([](Object& e) { Set(e, "epoch", Value(2)); }));
             });
         },
         kInvalid},
        {"accepted_at as a calendar date passes",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, EventEdit([](Object& e) { Set(e, "accepted_at", Value("2024-05-01")); }));
             });
         },
         ""},
        {"accepted_at as an array",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, EventEdit([](Object& e) { Set(e, "accepted_at", Value(Array{})); }));
             });
         },
         kInvalid},
        {"accepted_at changed after hashing to the same instant passes",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA,
                          Edit{.sealed = [](Object& e) { Set(e, "accepted_at", Value(Number{"1714521600000"})); }});
             });
         },
         ""},
        {"accepted_at changed after hashing to another instant",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, Edit{.sealed = [](Object& e) { Set(e, "accepted_at", Value("2024-05-02")); }});
             });
         },
         kInvalid},
        {"event_hash not the envelope's digest",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA,
                          Edit{.sealed = [](Object& e) { Set(e, "event_hash", Value(std::string(64, 'a'))); }});
             });
         },
         kInvalid},
        {"event signer_key_id differs",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA,
                          EventEdit([](Object& e) { Set(e, "signer_key_id", Value(K().genesis.keyId)); }));
             });
         },
         kInvalid},

        // Payload.
        {"payload version 3",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, Edit{.payload = [](Object& p) { Set(p, "version", Value(3)); }});
             });
         },
         kInvalid},
        {"payload type other",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, Edit{.payload = [](Object& p) { Set(p, "type", Value("identity")); }});
             });
         },
         kInvalid},
        {"payload audience empty",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, Edit{.payload = [](Object& p) { Set(p, "audience", Value("")); }});
             });
         },
         kInvalid},
        {"payload audience a list passes",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, Edit{.payload = [](Object& p) { Set(p, "audience", Value(Array{})); }});
             });
         },
         ""},
        {"payload text not JSON",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, EventEdit([](Object& e) { Set(e, "payload_text", Value("{")); }));
             });
         },
         kInvalid},

        // Signers and signatures.
        {"signed by an unknown device", [] { return TwoDevicesThen([](ChainBuilder& c) { c.revoke(K().c, kDevA); }); },
         kInvalid},
        {"signer without manage-identity",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.authorize(K().b, K().c, kDevC, {"chat"});
                 c.revoke(K().c, kDevA);
             });
         },
         kInvalid},
        {"controller signature by another key",
         [] { return TwoDevicesThen([](ChainBuilder& c) { c.revoke(K().b, kDevA, Edit{.signWith = &K().c}); }); },
         kSignature},
        {"controller signature header with kid",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(
                     K().b, kDevA, EventEdit([](Object& e) {
                         Set(e, "controller_signature",
                             Value(SignWithHeader(
                                 K().b.priv, R"({"alg":"Ed25519","typ":"nimbra-identity-control-v2+jws","kid":"x"})",
                                 e.at("payload_text").string())));
                     }));
             });
         },
         kSignature},
        {"controller signature of another typ",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, EventEdit([](Object& e) {
                              Set(e, "controller_signature",
                                  Value(SignWithHeader(K().b.priv, R"({"alg":"Ed25519","typ":"nimbra-consent+jws"})",
                                                       e.at("payload_text").string())));
                          }));
             });
         },
         kSignature},
        {"controller signature with a spaced header passes",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, EventEdit([](Object& e) {
                              Set(e, "controller_signature",
                                  Value(SignWithHeader(
                                      K().b.priv, R"({ "typ": "nimbra-identity-control-v2+jws", "alg": "Ed25519" })",
                                      e.at("payload_text").string())));
                          }));
             });
         },
         ""},
        {"controller signature over a payload one byte longer",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, EventEdit([](Object& e) {
                              Set(e, "controller_signature",
                                  Value(SignWithHeader(K().b.priv,
                                                       R"({"alg":"Ed25519","typ":"nimbra-identity-control-v2+jws"})",
                                                       e.at("payload_text").string() + " ")));
                          }));
             });
         },
         kSignature},
        {"controller signature longer than 24,000 bytes",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA,
                          Edit{.payload = [](Object& p) { Set(p, "pad", Value(std::string(18000, 'p'))); }});
             });
         },
         kSignature},
        {"controller signature just under 24,000 bytes passes",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA,
                          Edit{.payload = [](Object& p) { Set(p, "pad", Value(std::string(17000, 'p'))); }});
             });
         },
         ""},
        {"controller signature missing",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().b, kDevA, EventEdit([](Object& e) { e.erase("controller_signature"); }));
             });
         },
         kSignature},
        {"new device proof by another key",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.authorize(K().b, K().c, kDevC, {"chat"}, EventEdit([](Object& e) {
                                 Set(e, "new_device_proof",
                                     Value(*SignIdentityPayload(K().d.priv, e.at("payload_text").string(), "")));
                             }));
             });
         },
         kSignature},

        // New devices.
        {"new device asking for a scope the signer lacks",
         [] { return TwoDevicesThen([](ChainBuilder& c) {
                  c.authorize(K().b, K().c, kDevC, {"chat", "files"});
              }); },
         kInvalid},
        {"new device asking for any scope of a * signer passes",
         [] { return TwoDevicesThen([](ChainBuilder& c) { c.authorize(K().genesis, K().c, kDevC, {"files"}); }); }, ""},
        {"new device asking for *",
         [] { return TwoDevicesThen([](ChainBuilder& c) { c.authorize(K().genesis, K().c, kDevC, {"*"}); }); },
         kInvalid},
        {"new device with no scopes",
         [] { return TwoDevicesThen([](ChainBuilder& c) { c.authorize(K().genesis, K().c, kDevC, {}); }); }, kInvalid},
        {"new device with a scope twice",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) { c.authorize(K().genesis, K().c, kDevC, {"chat", "chat"}); });
         },
         kInvalid},
        {"new device with a malformed scope",
         [] { return TwoDevicesThen([](ChainBuilder& c) { c.authorize(K().genesis, K().c, kDevC, {"Chat"}); }); },
         kInvalid},
        {"new device with 64 scopes passes",
         [] {
             std::vector<std::string> scopes;
             for (int i = 0; i < 64; ++i) scopes.push_back("s" + std::to_string(i));
             return TwoDevicesThen([scopes](ChainBuilder& c) { c.authorize(K().genesis, K().c, kDevC, scopes); });
         },
         ""},
        {"new device with 65 scopes",
         [] {
             std::vector<std::string> scopes;
             for (int i = 0; i < 65; ++i) scopes.push_back("s" + std::to_string(i));
             return TwoDevicesThen([scopes](ChainBuilder& c) { c.authorize(K().genesis, K().c, kDevC, scopes); });
         },
         kInvalid},
        {"new device with an extra member",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.authorize(K().genesis, K().c, kDevC, {"chat"},
                             RequestEdit([](Object& r) { Set(r.at("newDevice").object(), "name", Value("laptop")); }));
             });
         },
         kInvalid},
        {"new device whose key is already active",
         [] { return TwoDevicesThen([](ChainBuilder& c) { c.authorize(K().genesis, K().b, kDevC, {"chat"}); }); },
         kInvalid},
        {"re-authorising a revoked device under its old id",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().genesis, kDevB);
                 c.authorize(K().genesis, K().b, kDevB, {"chat"});
             });
         },
         kInvalid},
        {"re-authorising a revoked key under a new id passes",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.revoke(K().genesis, kDevB);
                 c.authorize(K().genesis, K().b, kDevC, {"chat"});
             });
         },
         ""},

        // Revocation.
        {"revoking the last manager without a recovery key",
         [] {
             return Doc([](ChainBuilder& c) {
                 c.bootstrap(kDevA);
                 c.revoke(K().genesis, kDevA);
             });
         },
         kInvalid},
        {"revoking the last manager with a recovery key passes",
         [] {
             return Doc([](ChainBuilder& c) {
                 c.bootstrap(kDevA);
                 c.setRecovery(K().genesis, K().r1);
                 c.revoke(K().genesis, kDevA);
             });
         },
         ""},
        {"revoking a device that is not active",
         [] { return TwoDevicesThen([](ChainBuilder& c) { c.revoke(K().b, kDevC); }); }, kInvalid},
        {"revoking a device id in another letter case",
         [] {
             return Doc([](ChainBuilder& c) {
                 c.bootstrap(kDevA);
                 c.authorize(K().genesis, K().b, "0000000A-0000-4000-8000-00000000000B", {"chat"});
                 c.revoke(K().genesis, "0000000a-0000-4000-8000-00000000000b");
             });
         },
         kInvalid},
        {"revoking a device id that is no UUID",
         [] { return TwoDevicesThen([](ChainBuilder& c) { c.revoke(K().b, "device-a"); }); }, kInvalid},

        // Recovery keys.
        {"set-recovery without the save declaration",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.setRecovery(K().b, K().r1, RequestEdit([](Object& r) { Set(r, "saveDeclaration", Value("true")); }));
             });
         },
         kInvalid},
        {"set-recovery with the wrong generation",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.setRecovery(K().b, K().r1, RequestEdit([](Object& r) { Set(r, "recoveryGeneration", Value(1)); }));
             });
         },
         kInvalid},
        {"set-recovery installing the signer's own key",
         [] { return TwoDevicesThen([](ChainBuilder& c) { c.setRecovery(K().b, K().b); }); }, kInvalid},
        {"set-recovery with a key text that is not canonical",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.setRecovery(K().b, K().r1, RequestEdit([](Object& r) {
                                   Set(r, "nextRecoveryPublicKey", Value(K().r1.pem + "\n"));
                               }));
             });
         },
         kInvalid},
        {"set-recovery reusing an earlier recovery key",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.setRecovery(K().b, K().r1);
                 c.setRecovery(K().b, K().r2);
                 c.setRecovery(K().b, K().r1);
             });
         },
         kInvalid},
        {"declare-recovery-saved of generation 0",
         [] { return TwoDevicesThen([](ChainBuilder& c) { c.declareSaved(K().b); }); }, kInvalid},
        {"declare-recovery-saved of an earlier generation",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.setRecovery(K().b, K().r1);
                 c.setRecovery(K().b, K().r2);
                 c.declareSaved(K().b, RequestEdit([](Object& r) { Set(r, "recoveryGeneration", Value(1)); }));
             });
         },
         kInvalid},
        {"recover without a recovery key",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.recoveryGeneration = 1;
                 c.recover(K().r1, K().c, kDevC, K().r2);
             });
         },
         kInvalid},
        {"recover signed by the previous recovery key",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.setRecovery(K().b, K().r1);
                 c.setRecovery(K().b, K().r2);
                 c.recover(K().r1, K().c, kDevC, K().r3);
             });
         },
         kInvalid},
        {"recover with the wrong generation",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.setRecovery(K().b, K().r1);
                 c.recover(K().r1, K().c, kDevC, K().r2,
                           RequestEdit([](Object& r) { Set(r, "recoveryGeneration", Value(2)); }));
             });
         },
         kInvalid},
        {"recover keeping the epoch",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.setRecovery(K().b, K().r1);
                 c.recover(K().r1, K().c, kDevC, K().r2, EventEdit([](Object& e) { Set(e, "epoch", Value(1)); }));
             });
         },
         kInvalid},
        {"recover reusing an earlier recovery key",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.setRecovery(K().b, K().r1);
                 c.recover(K().r1, K().c, kDevC, K().r1);
             });
         },
         kInvalid},
        {"recover onto a device id used before",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.setRecovery(K().b, K().r1);
                 c.recover(K().r1, K().c, kDevB, K().r2);
             });
         },
         kInvalid},
        {"recover onto a device asking for *",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.setRecovery(K().b, K().r1);
                 c.recover(
                     K().r1, K().c, kDevC, K().r2, RequestEdit([](Object& r) {
                         Set(r.at("newDevice").object(), "scopes", Value(Array{Value("*"), Value("manage-identity")}));
                     }));
             });
         },
         kInvalid},
        {"recover installing the new device's key",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.setRecovery(K().b, K().r1);
                 c.recover(K().r1, K().c, kDevC, K().c);
             });
         },
         kInvalid},
        {"an earlier device signing after a recovery",
         [] {
             return TwoDevicesThen([](ChainBuilder& c) {
                 c.setRecovery(K().b, K().r1);
                 c.recover(K().r1, K().c, kDevC, K().r2);
                 c.declareSaved(K().b);
             });
         },
         kInvalid},
    };
}

TEST(ControlChain, OneMutationPerRule) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Value doc = c.build();
        auto state = VerifyControlChain(*protocol::Encode(doc));
        if (c.want.empty()) {
            EXPECT_TRUE(state) << state.error().text();
            continue;
        }
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().message(), c.want);
        EXPECT_EQ(IsControlChainSignatureInvalid(state.error()), c.want == kSignature);
    }
}

TEST(ControlChain, DocumentShape) {
    for (std::string_view bad : {"", "null", "[]", "{\"subjectId\":1}", "{} x"}) {
        auto r = VerifyControlChain(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), kControlChainInvalid);
    }
    // Members other than the three are ignored.
    Value doc = TwoDevices().document();
    doc.object().insert_or_assign("note", Value("x"));
    EXPECT_TRUE(verifyControlChain(doc));
}

TEST(ControlChain, TenThousandEventsAreAccepted) {
    ChainBuilder chain(K().genesis);
    chain.bootstrap(kDevA);
    chain.setRecovery(K().genesis, K().r1);
    while (chain.events.size() < kMaxControlEvents) chain.declareSaved(K().genesis);
    auto state = Verify(chain);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->sequence, static_cast<int64_t>(kMaxControlEvents));
}

// Runs a command and answers its exit status.
int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Both directions against an outside Ed25519 implementation: the openssl
// command line verifies our controller signature, and a signature it makes
// verifies here.
TEST(ControlChain, SignaturesAgreeWithOpenSSLCommandLine) {
    if (Shell("openssl version") != 0) NIMBRA_MISSING_COMPONENT("openssl command not found");
    namespace fs = std::filesystem;
    const fs::path dir = nimbra::testsupport::tempRoot() / ("control-chain-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto write = [&](const char* name, std::string_view bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    };
    auto read = [&](const char* name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    ASSERT_EQ(Shell("openssl genpkey -algorithm ed25519 -out " + (dir / "key.pem").string()), 0);
    ASSERT_EQ(Shell("openssl pkey -in " + (dir / "key.pem").string() + " -pubout -out " + (dir / "pub.pem").string()),
              0);
    auto key = PrivatePEM(read("key.pem"));
    ASSERT_TRUE(key);
    const std::string publicText = *PublicPEM(key->publicKey());
    EXPECT_EQ(publicText, read("pub.pem"));

    const std::string payload = R"({"version":2,"type":"identity-control","request":{"kind":"revoke-device"}})";
    const std::string token = *SignIdentityPayload(*key, payload, "");
    const auto parts = *splitToken(token);
    const std::string input = token.substr(0, parts[0].size() + 1 + parts[1].size());
    write("input", input);
    write("ours.sig", *DecodeBase64URL(parts[2]));
    EXPECT_EQ(Shell("openssl pkeyutl -verify -pubin -inkey " + (dir / "pub.pem").string() + " -rawin -in " +
                    (dir / "input").string() + " -sigfile " + (dir / "ours.sig").string()),
              0);
    EXPECT_TRUE(verifyHistoricalSignature(token, publicText, payload, kIdentityControlKind, kMaxControlTokenBytes));

    ASSERT_EQ(Shell("openssl pkeyutl -sign -inkey " + (dir / "key.pem").string() + " -rawin -in " +
                    (dir / "input").string() + " -out " + (dir / "theirs.sig").string()),
              0);
    const std::string theirs = Base64URL(read("theirs.sig"));
    EXPECT_TRUE(verifyHistoricalInput(input, theirs, publicText));
    // And a one-byte change of the input is refused by both.
    write("changed", input + "x");
    EXPECT_NE(Shell("openssl pkeyutl -verify -pubin -inkey " + (dir / "pub.pem").string() + " -rawin -in " +
                    (dir / "changed").string() + " -sigfile " + (dir / "ours.sig").string()),
              0);
    EXPECT_FALSE(verifyHistoricalInput(input + "x", theirs, publicText));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace nimbra::identityformat
