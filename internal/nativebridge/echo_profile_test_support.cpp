// The echo profile used by the service tests and the test service program.
#include "nativebridge/echo_profile_test_support.h"

#include <thread>

#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge::testing {

namespace {

class EchoProfile : public ProfileServers {
public:
    EchoProfile(std::shared_ptr<EchoWorld> world, std::string directory)
        : world_(std::move(world)), directory_(std::move(directory)) {}

    Result<void> prepare(std::string_view channel) override {
        std::lock_guard lock(world_->mu);
        world_->prepared.push_back(directory_ + ":" + std::string(channel));
        return {};
    }

    Result<void> serveMcp(SessionStream& stream, const Context& ctx) override { return echo("mcp", stream, ctx); }
    Result<void> serveHost(SessionStream& stream, const Context& ctx) override { return echo("host", stream, ctx); }

    Result<protocol::Value> command(const CommandInput& input, const Context&) override {
        if (input.command.starts_with("fail:")) return fail(input.command.substr(5), 418);
        if (input.command == "big") return protocol::Value(std::string(70000, 'x'));
        if (input.command == "badnumber") return protocol::Value(protocol::Number{"not-a-number"});
        protocol::Object out;
        out["command"] = input.command;
        out["stage"] = input.stage;
        return protocol::Value(std::move(out));
    }

    Result<protocol::Value> connectService(const Context&) override {
        protocol::Object out;
        out["connected"] = true;
        return protocol::Value(std::move(out));
    }

    Result<void> drainIngress(const Context&) override {
        std::lock_guard lock(world_->mu);
        world_->drained.push_back(directory_);
        return {};
    }

    int64_t pendingInteractions() override { return world_->pendingChoices.load(); }
    int64_t pendingHostNotifications() override { return world_->pendingHostNotifications.load(); }

    void close() override {
        std::lock_guard lock(world_->mu);
        ++world_->closed;
    }

private:
    Result<void> echo(std::string_view channel, SessionStream& stream, const Context& ctx) {
        ++world_->sessions;
        struct Leave {
            EchoWorld& w;
            ~Leave() { --w.sessions; }
        } leave{*world_};
        std::string pending;
        char buffer[4096];
        for (;;) {
            auto n = stream.read(buffer);
            if (!n || *n == 0) break;
            pending.append(buffer, *n);
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line == "hang") {
                    ctx.waitFor(std::chrono::hours(1));
                    return {};
                }
                if (line == "slow" && ctx.waitFor(std::chrono::milliseconds(200))) {
                    ++world_->hostCancelled;
                    return {};
                }
                TRY(stream.write(std::string(channel) + ":" + line + "\n"));
            }
        }
        if (channel == "host" && ctx.cancelled()) ++world_->hostCancelled;
        return {};
    }

    std::shared_ptr<EchoWorld> world_;
    std::string directory_;
};

}  // namespace

ProfileFactory echoFactory(std::shared_ptr<EchoWorld> world) {
    return [world](const ProfileRequest& request) -> Result<std::shared_ptr<ProfileServers>> {
        std::lock_guard lock(world->mu);
        if (!world->failOpen.empty() && request.dataDirectory == world->failOpen)
            return fail("native_store_unavailable", 503);
        world->opened.push_back(request.localOnly ? "local:" + request.dataDirectory
                                                  : "configured:" + request.dataDirectory + "|" + request.endpoint);
        return std::make_shared<EchoProfile>(world, request.dataDirectory);
    };
}

Result<ProfileConfiguration> readTestConfiguration(const std::string& path) {
    auto text = readFileLimited(path, 65536);
    if (!text) return fail("native_configuration_unreadable", 400);
    auto document = protocol::Parse(*text);
    if (!document || !document->isObject()) return fail("native_configuration_invalid", 400);
    ProfileConfiguration out;
    if (auto d = document->findString("dataDirectory")) out.dataDirectory = *d;
    if (auto e = document->findString("endpoint")) out.endpoint = *e;
    out.document = std::move(*document);
    return out;
}

}  // namespace nimbra::nativebridge::testing
