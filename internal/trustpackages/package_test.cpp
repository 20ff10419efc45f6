// The summary against golden files, identities and permission proofs, and
// packages really prepared, signed and sealed, then verified and mutated one
// field at a time.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "jstext/jstext.h"
#include "trustpackages/trust_test_support.h"

namespace nimbra::trustpackages {
namespace {

using namespace testing;

const std::string kSubject = "XQID11AAAAAAAAAAAAAAAAAAAAAAAAAA";

std::string ReadGolden(const std::string& name) {
    std::ifstream in(std::string(NIMBRA_SOURCE_DIR) + "/internal/trustpackages/testdata/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Value Objects(Array claims, Array sources, Value audience = Value(Object{{"kind", Value("public")}})) {
    return Value(Object{{"version", Value(1)},
                        {"subjectId", Value(kSubject)},
                        {"audience", std::move(audience)},
                        {"issuedAt", Value(kNow)},
                        {"expiresAt", Value(kNow + 7 * 86'400)},
                        {"claims", Value(std::move(claims))},
                        {"sources", Value(std::move(sources))},
                        {"selectionCoverage", Value("user-selected-only; not-full-history")},
                        {"independentlyVerifiedSourceCount", Value(0)}});
}

std::size_t LineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

TEST(TrustSummary, EmptyPackageMatchesGolden) {
    auto text = RenderSummary(Objects({}, {}));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->string(), ReadGolden("summary_empty.md"));
    EXPECT_EQ(LineCount(text->string()), 21u);
}

TEST(TrustSummary, ClaimAndReferenceMatchGolden) {
    Value source = ReferenceSource("XQID11AAAAAAAAAAAAAAAAAAAAAAAAAD", Ref("evidence", 2, 3));
    source.object().insert_or_assign("sourceHash", Value(std::string(64, 'a')));
    source.object().insert_or_assign("permission", Value());
    auto text = RenderSummary(Objects({Claim(1, "I ship reliable builds.")}, {source},
                                      Value(Object{{"kind", Value("subjects")},
                                                   {"subjectIds", Value(Array{Value("XQID11AAAAAAAAAAAAAAAAAAAAAAAAAB"),
                                                                              Value("XQID11AAAAAAAAAAAAAAAAAAAAAAAAAC")})}})));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->string(), ReadGolden("summary_claim_reference.md"));
    EXPECT_EQ(LineCount(text->string()), 30u);
}

TEST(TrustSummary, CISourcesQuotesAndSurrogates) {
    Value ci = CISource(kSubject, 5, 253'402'300'800);
    Value multi = Claim(1, "a\nb\n");
    Value copy = ReferenceSource("XQID11AAAAAAAAAAAAAAAAAAAAAAAAAD", Ref("proof", 6));
    copy.object().insert_or_assign("mode", Value("copy"));
    copy.object().insert_or_assign("permission", Value(Object{}));
    auto text = RenderSummary(Objects({multi}, {ci, copy}));
    ASSERT_TRUE(text);
    const std::string& s = text->string();
    EXPECT_NE(s.find("\n> a\n> b\n> \n"), std::string::npos);
    EXPECT_NE(s.find("\n### ci-proof-v2 " + TestUUID(5) + " / 1\n来源：https://collab.example\nCI 签发服务：https://collab.example\n"
                     "关联主体（不是签发者或原 Proof 复制许可方）：" + kSubject + "\n原签名字节 SHA256（不含签名）：" +
                     identityformat::Digest("ci-signature") + "\n原 Proof 最迟到期：+010000-01-01T00:00:00.000Z\n内容 SHA256：" +
                     identityformat::Digest("ci") + "\n"),
              std::string::npos);
    EXPECT_NE(s.find("\n> observed by the CI service only\n"), std::string::npos);
    EXPECT_NE(s.find("\n披露：精确作者记录（第三方来源正文不在内）\n原签名材料：not-provided；复制许可：单独签署，需检查范围与状态\n"),
              std::string::npos);
    // 21 - 2 + 3 (claim) + 11 + 1 (CI with one limitation) + 8 (copy) = 42 lines, the claim's quote spanning 3.
    EXPECT_EQ(LineCount(s), 42u + 2u);

    Value lone = Claim(1, "x");
    lone.object().insert_or_assign("text", Value(std::u16string{u'x', 0xD800}));
    auto units = RenderSummary(Objects({lone}, {}));
    ASSERT_TRUE(units && units->isUnits());
    EXPECT_NE(units->units().find(std::u16string{u'>', u' ', u'x', 0xD800, u'\n'}), std::u16string::npos);
}

TEST(TrustSummary, DatesAtTheEdges) {
    auto at = [](Value issuedAt) {
        Value objects = Objects({Claim(1, "a")}, {});
        objects.object().insert_or_assign("issuedAt", std::move(issuedAt));
        return RenderSummary(objects);
    };
    EXPECT_NE(at(Value(0))->string().find("声明时间：1970-01-01T00:00:00.000Z\n"), std::string::npos);
    EXPECT_NE(at(Value(253'402'300'799))->string().find("声明时间：9999-12-31T23:59:59.000Z\n"), std::string::npos);
    EXPECT_NE(at(Value(kMaxDateSeconds))->string().find("声明时间：+275760-09-13T00:00:00.000Z\n"), std::string::npos);
    for (Value bad : {Value(kMaxDateSeconds + 1), Value(-1), Value(1.5), Value("0")})
        EXPECT_EQ(at(bad).error().code(), "trust_date_invalid");
    Value objects = Objects({}, {ReferenceSource(kSubject, Ref("proof", 1))});
    objects.find("sources")->array()[0].object().insert_or_assign("checkedAt", Value(-1));
    EXPECT_EQ(RenderSummary(objects).error().code(), "trust_date_invalid");
}

// ---- Identities and permission proofs -----------------------------------------

TEST(TrustProofs, ControlStatesAndSigners) {
    const Person p = Person::make("genesis");
    auto state = VerifyPortableIdentity(p.document);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(*protocol::Encode(*state),
              *protocol::Encode(Value(Object{
                  {"subjectId", Value(p.subject)},
                  {"epoch", Value(0)},
                  {"sequence", Value(0)},
                  {"chainHead", Value()},
                  {"devices", Value(Array{Value(Object{{"keyId", Value(identityformat::Digest(p.key.pem))},
                                                       {"publicKey", Value(p.key.pem)},
                                                       {"deviceId", Value()},
                                                       {"scopes", Value(Array{Value("*")})},
                                                       {"epoch", Value(0)}})})},
                  {"historySignaturesVerified", Value(true)},
                  {"currentRevocationChecked", Value(false)}})));
    Value forged = p.document;
    forged.object().insert_or_assign("subjectId", Value(Person::make("other").subject));
    EXPECT_EQ(VerifyPortableIdentity(forged).error().code(), "trust_identity_invalid");

    Key genesis = Key::make("chain-genesis"), chat = Key::make("chain-chat"), consent = Key::make("chain-consent");
    identityformat::testing::ChainBuilder chain(genesis);
    chain.bootstrap(TestUUID(101));
    chain.authorize(genesis, chat, TestUUID(102), {"chat"});
    chain.authorize(genesis, consent, TestUUID(103), {"consent"});
    Value document = chain.document();
    document.object().insert_or_assign("authority", Value("https://collab.example"));
    document.object().insert_or_assign("checkedAt", Value(kNow));
    auto chained = VerifyPortableIdentity(document);
    ASSERT_TRUE(chained) << chained.error().text();
    EXPECT_EQ(*member(*chained, "chainHead"), chain.head);
    EXPECT_TRUE(portableSigner(*chained, consent.keyId, 1));
    EXPECT_EQ(portableSigner(*chained, consent.keyId, 2).error().code(), "trust_signer_unavailable");
    EXPECT_EQ(portableSigner(*chained, chat.keyId, 1).error().code(), "trust_signer_unavailable");
    Value broken = document;
    broken.find("events")->array()[1].object().insert_or_assign("payload_text", Value("{}"));
    auto failed = VerifyPortableIdentity(broken);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().code(), "trust_identity_invalid");
}

struct ProofCase {
    const char* name;
    std::function<void(Object& record)> edit;
    std::function<void(Value& proof)> proofEdit;
    Value packageAudience;
    int64_t now = kNow;
    int64_t expiresAt = kNow + 86'400;
    const char* code;  // nullptr: accepted
};

TEST(TrustProofs, PermissionProofTable) {
    const Person author = Person::make("author");
    const Person holder = Person::make("holder");
    const Person x = Person::make("x", 7), y = Person::make("y", 8), z = Person::make("z", 9);
    const Value pub(Object{{"kind", Value("public")}});
    auto subjects = [](std::initializer_list<const Person*> people) {
        Array ids;
        for (const Person* p : people) ids.emplace_back(p->subject);
        return Value(Object{{"kind", Value("subjects")}, {"subjectIds", Value(ids)}});
    };
    const Value xy = subjects({&x, &y});
    const int64_t grantExpires = kNow + 86'400;
    const ProofCase cases[] = {
        {"valid", nullptr, nullptr, pub, kNow, kNow + 86'400, nullptr},
        {"issued 300 s ahead", [](Object& r) { r.insert_or_assign("issuedAt", Value(kNow + 300)); }, nullptr, pub,
         kNow, kNow + 86'400, nullptr},
        {"issued 301 s ahead", [](Object& r) { r.insert_or_assign("issuedAt", Value(kNow + 301)); }, nullptr, pub,
         kNow, kNow + 86'400, "trust_permission_scope_invalid"},
        {"grant ends with the package", nullptr, nullptr, pub, kNow, grantExpires, nullptr},
        {"grant ends before the package", nullptr, nullptr, pub, kNow, grantExpires + 1,
         "trust_permission_scope_invalid"},
        {"grant ends now", nullptr, nullptr, pub, grantExpires, grantExpires, "trust_permission_scope_invalid"},
        {"reported expired", nullptr, [](Value& p) { p.object().insert_or_assign("status", Value("expired")); }, pub,
         kNow, kNow + 86'400, nullptr},
        {"reported revoked", nullptr, [](Value& p) { p.object().insert_or_assign("status", Value("revoked")); }, pub,
         kNow, kNow + 86'400, "trust_permission_scope_invalid"},
        {"public grant, named package", nullptr, nullptr, subjects({&y}), kNow, kNow + 86'400, nullptr},
        {"grant X Y covers Y", [&](Object& r) { r.insert_or_assign("audience", xy); }, nullptr, subjects({&y}), kNow,
         kNow + 86'400, nullptr},
        {"grant X Y misses Y Z", [&](Object& r) { r.insert_or_assign("audience", xy); }, nullptr,
         subjects({&y, &z}), kNow, kNow + 86'400, "trust_permission_scope_invalid"},
        {"grant X Y misses public", [&](Object& r) { r.insert_or_assign("audience", xy); }, nullptr, pub, kNow,
         kNow + 86'400, "trust_permission_scope_invalid"},
        {"original hash without original", [](Object& r) {
             r.insert_or_assign("originalSignatureHash", Value(std::string(64, 'b')));
         }, nullptr, pub, kNow, kNow + 86'400, "trust_permission_scope_invalid"},
        {"revoke record", [](Object& r) { r.insert_or_assign("kind", Value("revoke")); }, nullptr, pub, kNow,
         kNow + 86'400, "trust_permission_scope_invalid"},
        {"another grantee", [&](Object& r) { r.insert_or_assign("grantee", Value(z.subject)); }, nullptr, pub, kNow,
         kNow + 86'400, "trust_permission_scope_invalid"},
        {"another source", [](Object& r) { r.insert_or_assign("source", Ref("evidence", 99)); }, nullptr, pub, kNow,
         kNow + 86'400, "trust_permission_scope_invalid"},
        {"names another key", [&](Object& r) { r.insert_or_assign("keyId", Value(holder.key.keyId)); }, nullptr, pub,
         kNow, kNow + 86'400, "trust_permission_signature_invalid"},
        {"repeated member in the signed record", nullptr, [&](Value& p) {
             Object record = PermissionRecord(author, holder.subject, Ref("evidence", 1), identityformat::Digest("body"),
                                              grantExpires);
             std::string text = *protocol::Encode(Value(record));
             text.insert(1, "\"grantee\":\"" + z.subject + "\",");
             p.object().insert_or_assign("signed", Value(SignPermission(author, text)));
         }, pub, kNow, kNow + 86'400, "trust_permission_signature_invalid"},
    };
    for (const auto& c : cases) {
        Object record =
            PermissionRecord(author, holder.subject, Ref("evidence", 1), identityformat::Digest("body"), grantExpires);
        if (c.edit) c.edit(record);
        Value source = CopySource(author, holder.subject, 1, "body");
        Value proof = *source.find("permission");
        proof.object().insert_or_assign("signed", Value(SignPermission(author, *protocol::Encode(Value(record)))));
        if (c.proofEdit) c.proofEdit(proof);
        auto result = VerifyPermissionProof(&proof, source, holder.subject, &c.packageAudience, c.now, c.expiresAt);
        if (c.code == nullptr) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().text();
            EXPECT_EQ(*member(*result, "signatureValid"), Value(true)) << c.name;
            EXPECT_EQ(*member(*member(*result, "grant"), "grantee"), Value(holder.subject)) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().code(), c.code) << c.name;
        }
    }
    const Value source = CopySource(author, holder.subject, 1, "body");
    EXPECT_EQ(VerifyPermissionProof(nullptr, source, holder.subject, &pub, kNow, kNow + 1).error().code(),
              "trust_identity_invalid");
}

TEST(TrustProofs, OriginalProofWithoutSelectedKeysIsNotChecked) {
    const Value invalid(Object{{"status", Value("invalid")}});
    const Value source = ReferenceSource(kSubject, Ref("proof", 1));
    auto original = [](std::string token) {
        return Value(Object{{"profile", Value("nimbra-proof")}, {"signed", Value(std::move(token))},
                            {"issuer", Value(kEndpoint)}});
    };
    const std::string header = identityformat::Base64URL(R"({"alg":"Ed25519","kid":"k","typ":"nimbra-proof+jwt"})");
    auto status = originalProofStatus(source, original(header + ".e30.c2ln"), VerifyOptions{.Now = kNow}, invalid);
    EXPECT_EQ(*protocol::Encode(status), R"({"reason":"receiver-has-no-selected-issuer-key","status":"not-checked"})");
    EXPECT_EQ(originalProofStatus(source, original(header + ".e30"), VerifyOptions{.Now = kNow}, invalid), invalid);

    // With a selected key: a proof whose audience is not its issuer is invalid.
    Key issuerKey = Key::make("issuer");
    Value body(Object{{"type", Value("ci-execution-observation")}, {"run", Value(1)}});
    Value ciSource = source;
    ciSource.object().insert_or_assign("bodyText", Value(*protocol::Encode(body)));
    auto token = [&](std::string_view aud) {
        Value payload(Object{{"iss", Value(kEndpoint)}, {"aud", Value(aud)}, {"data", body}, {"iat", Value(kNow)},
                             {"exp", Value(kNow + 60)}});
        return identityformat::testing::SignWithHeader(
            issuerKey.priv, R"({"alg":"Ed25519","kid":"ci-key","typ":"nimbra-proof+jwt"})", *protocol::Encode(payload));
    };
    VerifyOptions pinned{.Now = kNow};
    pinned.TrustedIssuers[std::string(kEndpoint)]["ci-key"] =
        IssuerPin{.PublicKeyPEM = issuerKey.pem, .NotBefore = kNow - 10, .NotAfter = kNow, .Revoked = true};
    auto valid = originalProofStatus(ciSource, original(token(kEndpoint)), pinned, invalid);
    EXPECT_EQ(*member(valid, "status"), Value("signature-valid"));
    EXPECT_EQ(*member(valid, "issuerKeyRevoked"), Value(true));
    EXPECT_EQ(*member(valid, "issuerKeyValidAtReportedSigning"), Value(true));
    EXPECT_EQ(originalProofStatus(ciSource, original(token("https://other.example")), pinned, invalid), invalid);
}

// ---- Prepare, seal and verify ------------------------------------------------

class TrustPackage : public ::testing::Test {
protected:
    Person signer = Person::make("signer");
    Person author = Person::make("author", 77);

    Value fullInput() {
        return Input(signer, {Claim(1, "  I keep builds green.  ")},
                     {ReferenceSource(author.subject, Ref("evidence", 2)), CopySource(author, signer.subject, 3),
                      CISource(signer.subject, 4, kNow + 30 * 86'400)});
    }
};

TEST_F(TrustPackage, SealedPackageVerifiesIntoTheReport) {
    auto preview = Prepare(fullInput(), kNow);
    ASSERT_TRUE(preview) << preview.error().text();
    EXPECT_EQ(*member(*preview, "sourceCount"), Value(3));
    EXPECT_EQ(*member(*preview, "claimCount"), Value(1));
    EXPECT_EQ(*member(*preview, "signatureType"), Value("nimbra-trust-package-v1+jws"));
    auto manifest = jstext::DecodeJSON(member(*preview, "manifestJson")->string());
    ASSERT_TRUE(manifest);
    const auto& entries = member(*manifest, "files")->array();
    EXPECT_EQ(*member(entries[0], "path"), Value("identity.json"));
    EXPECT_EQ(*member(entries[1], "path"), Value("objects.json"));
    EXPECT_EQ(*member(entries[2], "path"), Value("summary.md"));

    auto sealed = Seal(*preview, SignManifest(signer, *preview), kNow);
    ASSERT_TRUE(sealed) << sealed.error().text();
    auto report = Verify(*sealed, VerifyOptions{.Now = kNow});
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(*member(*report, "integrity"), Value("valid"));
    EXPECT_EQ(*member(*report, "signature"), Value("valid-for-included-control-history"));
    EXPECT_EQ(*member(*report, "temporalState"), Value("within-declared-interval"));
    EXPECT_EQ(*member(*report, "importedBusinessFacts"), Value(0));
    EXPECT_EQ(*member(member(*report, "claims")->array()[0], "text"), Value("I keep builds green."));
    const auto& sources = member(*report, "sources")->array();
    ASSERT_EQ(sources.size(), 3u);
    int copies = 0, cis = 0;
    for (const auto& s : sources) {
        const std::string& status = member(*member(s, "reproductionPermission"), "status")->string();
        if (status == "signature-and-scope-valid") ++copies;
        if (member(s, "sourceTemporalState") != nullptr) {
            ++cis;
            EXPECT_EQ(*member(s, "sourceTemporalState"), Value("within-observed-signed-interval"));
            EXPECT_EQ(*member(s, "issuerSignatureVerified"), Value(false));
        }
        EXPECT_EQ(*member(s, "originalSignature"), Value(Object{{"status", Value("not-provided")}}));
    }
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(cis, 1);

    auto later = Verify(*sealed, VerifyOptions{.Now = kNow + 7 * 86'400 + 1});
    ASSERT_TRUE(later);
    EXPECT_EQ(*member(*later, "temporalState"), Value("expired"));
    auto early = Verify(*sealed, VerifyOptions{.Now = kNow - 301});
    EXPECT_EQ(*member(*early, "temporalState"), Value("future-signer-declared-time"));
    auto afterGrant = Verify(*sealed, VerifyOptions{.Now = kNow + 21 * 86'400});
    ASSERT_TRUE(afterGrant);
    bool invalidCopy = false;
    for (const auto& s : member(*afterGrant, "sources")->array())
        invalidCopy = invalidCopy || *member(s, "reproductionPermission") ==
                                         Value(Object{{"status", Value("invalid-or-expired")},
                                                      {"currentRevocationChecked", Value(false)}});
    EXPECT_TRUE(invalidCopy);

    auto text = protocol::Encode(*sealed);
    auto fromText = Verify(Value(*text), VerifyOptions{.Now = kNow});
    ASSERT_TRUE(fromText);
    EXPECT_EQ(*fromText, *report);
}

// Re-signs a changed manifest so that only the later steps can notice.
std::string Resign(const Person& signer, Value& container, Value manifest) {
    manifest.object().erase("packageId");
    manifest.object().insert_or_assign("packageId", Value(identityformat::Digest(*canonical(manifest))));
    const std::string text = *canonical(manifest);
    container.object().insert_or_assign("manifestJson", Value(text));
    container.object().insert_or_assign(
        "signature", Value(*identityformat::SignIdentityPayload(signer.key.priv, text, identityformat::kTrustPackageKind)));
    return text;
}

// Rewrites a file and its manifest entry, then signs again.
void ReplaceFile(const Person& signer, Value& container, const std::string& path, Value file) {
    Value manifest = *jstext::DecodeJSON(container.find("manifestJson")->string());
    const std::string wire = wireString(&file);
    for (auto& entry : manifest.find("files")->array())
        if (entry.find("path")->string() == path) {
            entry.object().insert_or_assign("sha256", Value(identityformat::Digest(wire)));
            entry.object().insert_or_assign("bytes", Value(static_cast<int64_t>(wire.size())));
        }
    container.find("files")->object().insert_or_assign(path, std::move(file));
    Resign(signer, container, manifest);
}

TEST_F(TrustPackage, MutationsFailWithTheirCodes) {
    auto sealed = Sealed(signer, fullInput());
    ASSERT_TRUE(sealed) << sealed.error().text();
    const std::string objectsText = sealed->find("files")->find("objects.json")->string();

    struct Mutation {
        const char* name;
        std::function<void(Value& container)> change;
        const char* code;
    };
    const Mutation mutations[] = {
        {"fifth member", [](Value& c) { c.object().insert_or_assign("extra", Value(1)); }, "invalid_trust_container"},
        {"other format", [](Value& c) { c.object().insert_or_assign("format", Value("v2")); },
         "invalid_trust_container"},
        {"edited file",
         [](Value& c) {
             c.find("files")->object().insert_or_assign("summary.md", Value(c.find("files")->find("summary.md")->string() + " "));
         },
         "trust_package_file_changed"},
        {"pretty-printed manifest",
         [](Value& c) {
             c.object().insert_or_assign("manifestJson", Value(*protocol::Indent(c.find("manifestJson")->string(), " ")));
         },
         "trust_manifest_changed"},
        {"recomputed entries",
         [&](Value& c) {
             Value objects = *jstext::DecodeJSON(c.find("files")->find("objects.json")->string());
             Value file(*canonical(objects) + " ");
             Value manifest = *jstext::DecodeJSON(c.find("manifestJson")->string());
             for (auto& entry : manifest.find("files")->array())
                 if (entry.find("path")->string() == "objects.json") {
                     entry.object().insert_or_assign("sha256", Value(identityformat::Digest(file.string())));
                     entry.object().insert_or_assign("bytes", Value(static_cast<int64_t>(file.string().size())));
                 }
             manifest.object().insert_or_assign("packageId", Value(identityformat::Digest(*canonical([&] {
                                                    Value m = manifest;
                                                    m.object().erase("packageId");
                                                    return m;
                                                }()))));
             c.find("files")->object().insert_or_assign("objects.json", file);
             c.object().insert_or_assign("manifestJson", Value(*canonical(manifest)));
         },
         "identity_control_chain_signature_invalid"},
        {"duplicate path",
         [&](Value& c) {
             Value manifest = *jstext::DecodeJSON(c.find("manifestJson")->string());
             auto& entries = manifest.find("files")->array();
             entries[1] = entries[2];
             Resign(signer, c, manifest);
         },
         "trust_manifest_duplicate_path"},
        {"summary without its last line feed",
         [&](Value& c) {
             std::string summary = c.find("files")->find("summary.md")->string();
             summary.pop_back();
             ReplaceFile(signer, c, "summary.md", Value(summary));
         },
         "trust_summary_changed"},
        {"objects count a verified source",
         [&](Value& c) {
             Value objects = *jstext::DecodeJSON(c.find("files")->find("objects.json")->string());
             objects.object().insert_or_assign("independentlyVerifiedSourceCount", Value(1));
             ReplaceFile(signer, c, "objects.json", Value(*canonical(objects)));
         },
         "trust_objects_changed"},
        {"body and hash disagree",
         [&](Value& c) {
             Value objects = *jstext::DecodeJSON(c.find("files")->find("objects.json")->string());
             for (auto& s : objects.find("sources")->array())
                 if (s.find("bodyText") != nullptr) s.object().insert_or_assign("bodyText", Value("changed"));
             ReplaceFile(signer, c, "objects.json", Value(*canonical(objects)));
         },
         "trust_source_copy_hash_changed"},
        {"repeated member in objects.json",
         [&](Value& c) {
             std::string text = objectsText;
             text.insert(1, "\"version\":2,");
             ReplaceFile(signer, c, "objects.json", Value(text));
         },
         "invalid_trust_input"},
        {"another signer", [&](Value& c) {
             c.object().insert_or_assign("signature", Value(*identityformat::SignIdentityPayload(
                 author.key.priv, c.find("manifestJson")->string(), identityformat::kTrustPackageKind)));
         }, "identity_control_chain_signature_invalid"},
        {"another JWS type", [&](Value& c) {
             c.object().insert_or_assign("signature", Value(*identityformat::SignIdentityPayload(
                 signer.key.priv, c.find("manifestJson")->string(), "nimbra-consent+jws")));
         }, "identity_control_chain_signature_invalid"},
        {"empty signature", [](Value& c) { c.object().insert_or_assign("signature", Value("")); },
         "identity_control_chain_signature_invalid"},
    };
    for (const auto& m : mutations) {
        Value container = *sealed;
        m.change(container);
        auto result = Verify(container, VerifyOptions{.Now = kNow});
        ASSERT_FALSE(result) << m.name;
        const std::string code = result.error().coded() ? std::string(result.error().code()) : result.error().text();
        EXPECT_EQ(code, m.code) << m.name;
    }
}

TEST_F(TrustPackage, SizeLimitOfTheContainerText) {
    auto sealed = Sealed(signer, Input(signer, {Claim(1, "a")}, {}));
    ASSERT_TRUE(sealed);
    const std::string text = *protocol::Encode(*sealed);
    const std::string padded = text + std::string(kMaxPackageUnits - protocol::TextLength(text), ' ');
    ASSERT_EQ(protocol::TextLength(padded), kMaxPackageUnits);
    auto atLimit = Verify(Value(padded), VerifyOptions{.Now = kNow});
    EXPECT_TRUE(atLimit) << atLimit.error().text();
    auto over = Verify(Value(padded + " "), VerifyOptions{.Now = kNow});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), "trust_package_too_large");
    EXPECT_EQ(Verify(Value(std::u16string{u'{'}), VerifyOptions{}).error().code(), "invalid_trust_container");
    EXPECT_EQ(Verify(Value(Array{}), VerifyOptions{}).error().code(), "invalid_trust_container");
    std::string repeated = text;
    repeated.insert(1, "\"signature\":\"\",");
    EXPECT_EQ(Verify(Value(repeated), VerifyOptions{.Now = kNow}).error().code(), "invalid_trust_container");
}

TEST_F(TrustPackage, PreparationRules) {
    const Value ref = ReferenceSource(author.subject, Ref("evidence", 2));
    Value changed = ref;
    changed.object().insert_or_assign("checkedAt", Value(kNow - 5));
    auto once = Prepare(Input(signer, {}, {ref, ref}), kNow);
    ASSERT_TRUE(once) << once.error().text();
    EXPECT_EQ(*member(*once, "sourceCount"), Value(1));
    EXPECT_EQ(Prepare(Input(signer, {}, {ref, changed}), kNow).error().code(), "trust_source_copy_conflict");
    Value copyOfRef = CopySource(author, signer.subject, 2);
    EXPECT_EQ(Prepare(Input(signer, {}, {ref, copyOfRef}), kNow).error().code(), "trust_source_copy_conflict");

    Value withBody = ref;
    withBody.object().insert_or_assign("bodyText", Value(""));
    EXPECT_EQ(Prepare(Input(signer, {}, {withBody}), kNow).error().code(), "trust_reference_has_body");
    Value expired = CopySource(author, signer.subject, 3);
    expired.object().insert_or_assign("sourceState", Value("expired"));
    EXPECT_EQ(Prepare(Input(signer, {}, {expired}), kNow).error().code(), "trust_source_copy_unavailable");
    Value offByOne = CopySource(author, signer.subject, 3);
    offByOne.object().insert_or_assign("bodyText", Value("exact recorD"));
    EXPECT_EQ(Prepare(Input(signer, {}, {offByOne}), kNow).error().code(), "trust_source_copy_unavailable");
    Value forOther = CopySource(author, author.subject, 3);
    EXPECT_EQ(Prepare(Input(signer, {}, {forOther}), kNow).error().code(), "trust_permission_scope_invalid");

    const Value claims = Value(Array{Claim(1, "a")});
    auto timed = [&](int64_t issuedAt, int64_t expiresAt) {
        return Prepare(Input(signer, {Claim(1, "a")}, {}, Value(Object{{"kind", Value("public")}}), issuedAt, expiresAt),
                       kNow);
    };
    EXPECT_TRUE(timed(kNow + 300, kNow + 900));
    EXPECT_EQ(timed(kNow + 301, kNow + 900).error().code(), "trust_package_time_invalid");
    EXPECT_EQ(timed(kNow - 900, kNow).error().code(), "trust_package_time_invalid");
    EXPECT_TRUE(timed(kNow - 900, kNow + 1));
    Value wrongKey = Input(signer, {Claim(1, "a")}, {});
    wrongKey.object().insert_or_assign("keyId", Value(author.key.keyId));
    EXPECT_EQ(Prepare(wrongKey, kNow).error().code(), "trust_signer_unavailable");

    // Ordering: ids that differ first in b against a put the a-source first.
    Value a = ReferenceSource(author.subject, Ref("evidence", 2)), b = a;
    a.find("ref")->object().insert_or_assign("id", Value("00000000-0000-4000-8000-00000000000a"));
    b.find("ref")->object().insert_or_assign("id", Value("00000000-0000-4000-8000-00000000000b"));
    auto ordered = Prepare(Input(signer, {}, {b, a}), kNow);
    ASSERT_TRUE(ordered);
    auto objects = jstext::DecodeJSON(member(*member(*ordered, "files"), "objects.json")->string());
    EXPECT_EQ(*member(*member(objects->find("sources")->array()[0], "ref"), "id"), *member(*member(a, "ref"), "id"));

    // A lone surrogate reaches summary.md; the file entry hashes its wire form.
    Value lone = Claim(1, "x");
    lone.object().insert_or_assign("text", Value(std::u16string{u'x', 0xDC00}));
    auto preview = Prepare(Input(signer, {lone}, {}), kNow);
    ASSERT_TRUE(preview) << preview.error().text();
    const Value& summary = *member(*member(*preview, "files"), "summary.md");
    ASSERT_TRUE(summary.isUnits());
    auto manifest = jstext::DecodeJSON(member(*preview, "manifestJson")->string());
    const Value& entry = manifest->find("files")->array()[2];
    EXPECT_EQ(*member(entry, "sha256"), Value(identityformat::Digest(protocol::fromUtf16(summary.units()))));
    auto sealed = Seal(*preview, SignManifest(signer, *preview), kNow);
    ASSERT_TRUE(sealed) << sealed.error().text();
    auto report = Verify(*sealed, VerifyOptions{.Now = kNow});
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(*member(*report, "summary"), summary);
    auto fromText = Verify(Value(*protocol::Encode(*sealed)), VerifyOptions{.Now = kNow});
    ASSERT_TRUE(fromText) << fromText.error().text();
    EXPECT_EQ(*member(*fromText, "summary"), summary);

    auto bad = Seal(*preview, "", kNow);
    EXPECT_EQ(bad.error().text(), "identity_control_chain_signature_invalid");
}

TEST_F(TrustPackage, ChainIdentitySignsWithItsConsentDevice) {
    Key genesis = Key::make("pkg-genesis"), device = Key::make("pkg-device");
    identityformat::testing::ChainBuilder chain(genesis);
    chain.bootstrap(TestUUID(101));
    chain.authorize(genesis, device, TestUUID(102), {"consent"});
    Value document = chain.document();
    document.object().insert_or_assign("authority", Value("https://collab.example"));
    document.object().insert_or_assign("checkedAt", Value(kNow));
    Value input = Input(signer, {Claim(1, "chained")}, {});
    input.object().insert_or_assign("identity", document);
    input.object().insert_or_assign("keyId", Value(device.keyId));
    input.object().insert_or_assign("epoch", Value(1));
    auto preview = Prepare(input, kNow);
    ASSERT_TRUE(preview) << preview.error().text();
    auto sealed = Seal(*preview,
                       *identityformat::SignIdentityPayload(device.priv, member(*preview, "manifestJson")->string(),
                                                      identityformat::kTrustPackageKind),
                       kNow);
    ASSERT_TRUE(sealed) << sealed.error().text();
    auto report = Verify(*sealed, VerifyOptions{.Now = kNow});
    EXPECT_EQ(*member(*member(*report, "historicalControl"), "chainHead"), chain.head);
}

}  // namespace
}  // namespace nimbra::trustpackages
