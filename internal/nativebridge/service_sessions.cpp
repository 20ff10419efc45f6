// The relayed sessions of the service: a connect answered, the session's
// streams over legacy frames or relay packets, and a host session's feeder.
#include <vector>

#include "nativebridge/drain_service.h"
#include "nativebridge/framing.h"
#include "nativebridge/service_instance.h"

namespace nimbra::nativebridge {

namespace {

constexpr std::size_t kHostPiece = 65536;

// The input of a legacy session: frames from the client; output goes straight
// to the connection and is never closed by the session itself.
class LegacyStream : public SessionStream {
public:
    LegacyStream(FrameReader& input, Connection& conn) : input_(input), conn_(conn) {}
    Result<std::size_t> read(std::span<char> buffer) override { return input_.read(buffer); }
    Result<void> write(std::string_view bytes) override { return conn_.writeAll(bytes); }

private:
    FrameReader& input_;
    Connection& conn_;
};

// A host session reads what the feeder moved into the pipe.
class PipedStream : public SessionStream {
public:
    PipedStream(Pipe& input, SessionStream& output) : input_(input), output_(output) {}
    Result<std::size_t> read(std::span<char> buffer) override { return input_.read(buffer); }
    Result<void> write(std::string_view bytes) override { return output_.write(bytes); }

private:
    Pipe& input_;
    SessionStream& output_;
};

// A relay-controlled host session: the input's lines in, data packets out.
class ControlledStream : public SessionStream {
public:
    ControlledStream(ControlledInput& input, RelayDrainState& state) : input_(input), state_(state) {}
    Result<std::size_t> read(std::span<char> buffer) override { return input_.read(buffer); }
    Result<void> write(std::string_view bytes) override { return state_.outputWrite(bytes); }

private:
    ControlledInput& input_;
    RelayDrainState& state_;
};

}  // namespace

void Service::connect(Connection& conn, const Request& request) {
    LegacyRegistration registration(registry_);
    if (!registration.ok()) {
        (void)respond(conn, errorResponse(fault::Error("native_service_draining", 409)));
        return;
    }
    auto servers = profile(request.profile, request.channel);
    if (!servers) {
        (void)respond(conn, errorResponse(servers.error()));
        return;
    }
    FrameReader input(conn);
    Response ok;
    ok.info = info_;
    if (!respond(conn, ok)) return;
    replenishWorkers();
    if (request.channel == kChannelHost) {
        SessionInput frames{[&](std::span<char> b) { return input.read(b); }, [&] { return input.ended(); }};
        LegacyStream output(input, conn);
        serveHost(conn, frames, output, **servers);
        return;
    }
    LegacyStream stream(input, conn);
    (void)(*servers)->serveMcp(stream, lifecycle_);
}

void Service::connectControlled(const std::shared_ptr<Connection>& conn, const Request& request) {
    auto state = std::make_shared<RelayDrainState>(std::make_shared<RelayPacketWriter>(conn));
    RelayRegistration registration(registry_, state);
    if (!registration.ok()) {
        (void)respond(*conn, errorResponse(fault::Error("native_service_draining", 409)));
        return;
    }
    auto servers = profile(request.profile, request.channel);
    if (!servers) {
        (void)respond(*conn, errorResponse(servers.error()));
        return;
    }
    Response ok;
    ok.info = info_;
    ok.relayControlVersion = kRelayControlVersion;
    if (!respond(*conn, ok)) return;
    state->markReady();
    replenishWorkers();

    const bool host = request.channel == kChannelHost;
    ControlledInput input(conn, state, host, lifecycle_);
    if (host) {
        ControlledStream output(input, *state);
        SessionInput lines{[&](std::span<char> b) { return input.read(b); }, [&] { return input.ended(); }};
        serveHost(*conn, lines, output, **servers);
        return;
    }
    TrackedMcpStream stream(input, state, !request.profile.localOnly);
    (void)(*servers)->serveMcp(stream, lifecycle_);
}

void Service::serveHost(Connection& conn, const SessionInput& input, SessionStream& output, ProfileServers& servers) {
    Context host = lifecycle_.child();
    Pipe pipe;
    // The feeder reads ahead, so a connection that breaks while the host server
    // works is noticed at once and cancels the session; an orderly end lets the
    // server finish what it already read.
    threadpool::TaskGroup feeder;
    feeder.spawn([&] {
        std::vector<char> buffer(kHostPiece);
        for (;;) {
            auto n = input.read(buffer);
            if (!n || *n == 0) {
                if (!input.ended()) host.cancel();
                pipe.closeWrite();
                return;
            }
            if (!pipe.write(std::string_view(buffer.data(), *n))) {
                pipe.closeWrite();
                return;
            }
        }
    });
    PipedStream stream(pipe, output);
    (void)servers.serveHost(stream, host);
    host.cancel();
    pipe.closeRead();
    conn.interrupt();
    feeder.wait();
}

}  // namespace nimbra::nativebridge
