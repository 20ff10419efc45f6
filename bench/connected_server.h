// Benchmark support: a seeded identity on the service double with its runtime
// connected and the full tool server built on it, and the measurement of one
// tool call against the bare request it makes.
#pragma once

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double.h"

namespace nimbra::bench {

// A private temporary directory, removed with everything in it.
struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline native::Configuration configurationFor(const std::string& dir, const std::string& endpoint,
                                              std::map<std::string, native::Pin> keys) {
    native::Configuration c;
    c.version = 2;
    c.endpoint = endpoint;
    c.website = "https://www.service.test";
    c.dataDirectory = dir;
    c.trustedKeys = std::move(keys);
    return c;
}

// A seeded identity on the double, its runtime connected and the full server built on it.
struct Connected {
    native::test::ServiceDouble service;
    Directory dir;
    std::shared_ptr<native::Runtime> runtime;
    std::unique_ptr<native::ToolServer> server;
    native::test::SeededIdentity seeded;

    // "" once connected, else why not.
    std::string start() {
        if (auto why = native::test::ServiceDouble::unavailable(); !why.empty()) return why;
        if (!service.running()) return "the service double did not start: " + service.error();
        seeded = service.seed(dir.path);
        auto store = *native::NewStore(dir.path, service.endpoint());
        runtime = *native::NewRuntime(store, configurationFor(dir.path, service.endpoint(), service.pins()),
                                      native::ConnectionOptions{.HTTPClient = service.client()});
        auto made = native::NewRuntimeToolServer(store, runtime, {});
        if (!made) return made.error().text();
        server = std::move(*made);
        auto live = runtime->Restore(Context::background());
        return live ? "" : live.error().text();
    }
    ~Connected() {
        if (server) server->Close();
        if (runtime) runtime->Close();
    }
};

// One request a tool call makes: its path and body (none for a read).
struct BareSend {
    std::string path;
    std::optional<protocol::Value> body;
};

// One tool call against the bare requests it makes on the same live
// connection, in alternating turns so that both see the same load.
// Counters: the medians of each and their difference, the call's local
// overhead. prepare, when given, seeds the double once connected.
inline void measureCallOverBareSends(benchmark::State& state, const std::string& tool, const std::string& arguments,
                                     const std::vector<BareSend>& sends,
                                     const std::function<void(Connected&)>& prepare = {}) {
    Connected c;
    if (auto why = c.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    if (prepare) prepare(c);
    native::testing::TestClient client(c.server->server());
    std::vector<double> bare, call;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = clock::now();
        for (const BareSend& send : sends) {
            if (!c.runtime->connection().Call(Context::background(), send.path, send.body, {})) {
                state.SkipWithError(("a bare call failed: " + send.path).c_str());
                return;
            }
        }
        auto t1 = clock::now();
        protocol::Value result = client.call(tool, arguments.c_str());
        auto t2 = clock::now();
        if (result.find("isError")) {
            state.SkipWithError("the tool call failed");
            return;
        }
        bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        call.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    const double bareUs = median(bare), callUs = median(call);
    state.counters["bareUs"] = bareUs;
    state.counters["callUs"] = callUs;
    state.counters["overheadUs"] = callUs - bareUs;
}

// One tool call against the one bare request it makes.
inline void measureCallOverBareSend(benchmark::State& state, const std::string& tool, const std::string& arguments,
                                    const std::string& path, const protocol::Value& body,
                                    const std::function<void(Connected&)>& prepare = {}) {
    measureCallOverBareSends(state, tool, arguments, {{path, body}}, prepare);
}

}  // namespace nimbra::bench
