// Genesis test and control-chain verification as the connection uses them.
#include "native/connection/connection_control.h"

#include "identityformat/control_chain.h"
#include "identityformat/sign.h"

namespace nimbra::native {

using protocol::Value;

bool connectionGenesis(std::string_view subject, const Value* proof) {
    if (proof == nullptr || !proof->isObject()) return false;
    // The integer 1 as written: 1.0, 1e0 and the text "1" do not count.
    const Value* version = proof->find("version");
    if (version == nullptr || !version->isNumber() || version->number().text != "1") return false;
    // Only these members take part; the identity check wants them alone.
    protocol::Object members;
    for (const char* name : {"version", "publicKeyPem", "nonce"})
        if (const Value* v = proof->find(name)) members.emplace(name, *v);
    const Value trimmed(std::move(members));
    return identityformat::connectionGenesis(subject, &trimmed);
}

Result<connectionControl> verifyConnectionControl(const Value& document) {
    const Value* subject = document.find("subjectId");
    const Value* proof = document.find("genesisProof");
    const std::string subjectText = subject != nullptr && subject->isString() ? subject->string() : std::string();
    if (!connectionGenesis(subjectText, proof != nullptr && proof->isObject() ? proof : nullptr))
        return fail("native_control_genesis_invalid", 409);
    const Value* events = document.find("events");
    if (events == nullptr || !events->isArray() || events->array().size() > identityformat::kMaxControlEvents)
        return fail("native_control_history_invalid", 409);

    connectionControl control;
    if (events->array().empty()) {
        const std::string& pem = proof->find("publicKeyPem")->string();
        connectionDevice genesis{"", pem, identityformat::Digest(pem), {"*"}, 0};
        control.Devices.emplace(genesis.KeyID, std::move(genesis));
        return control;
    }
    auto encoded = TRY(protocol::Encode(document));
    auto state = identityformat::VerifyControlChain(encoded);
    if (!state) {
        for (const fault::Error* e = &state.error(); e != nullptr; e = e->cause())
            if (identityformat::IsControlChainSignatureInvalid(*e)) return fail("native_control_signature_invalid", 409);
        return fail("native_control_history_invalid", 409);
    }
    control.Epoch = state->epoch;
    control.Sequence = state->sequence;
    control.Head = state->chainHead;
    for (auto& device : state->devices)
        control.Devices.insert_or_assign(device.keyId, connectionDevice{device.deviceId, device.publicKey,
                                                                         device.keyId, device.scopes, device.epoch});
    return control;
}

}  // namespace nimbra::native
