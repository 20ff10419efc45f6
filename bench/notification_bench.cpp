// One reminder inbox check that shows a reminder: the inbox query and the
// claims against the service double on loopback, the journal writes, and the
// desktop helper started on a private session bus until the notification
// service has accepted the reminder.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "identityformat/sign.h"
#include "native/notifications/notification_runtime.h"
#include "native/notifications/notification_test_support.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/testing/service_double.h"
#include "protocol/json.h"

namespace {

using namespace nimbra;
using protocol::Object;
using protocol::Value;

void BM_ReminderCheckWithShow(benchmark::State& state) {
    if (auto why = native::test::ServiceDouble::unavailable(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    if (!native::test::desktopBusAvailable()) {
        state.SkipWithError("dbus-daemon or python3-gi is not installed");
        return;
    }
    native::test::PrivateBus bus;
    native::test::ServiceDouble service;
    std::string dir = (std::filesystem::temp_directory_path() / "nimbra-notification-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr || !bus.ready()) {
        state.SkipWithError("no temporary directory or bus");
        return;
    }
    service.seed(dir);
    native::Configuration config;
    config.version = 2;
    config.endpoint = service.endpoint();
    config.dataDirectory = dir;
    config.trustedKeys = service.pins();
    config.hostNotifications = Value(Object{{"kind", Value("linux-freedesktop")}, {"command", Value("/usr/bin/python3")}});
    auto runtime = *native::NewRuntime(*native::NewStore(dir, config.endpoint), config,
                                       native::ConnectionOptions{.HTTPClient = service.client()});
    (void)runtime->Call(Context::background(), "/v2/session/echo", Value(Object{}));
    auto component = *native::NativeHostNotifications::New(runtime.get(), {});
    for (auto _ : state) {
        state.PauseTiming();
        const std::string item = "room-message:" + *identityformat::RandomUUID();
        service.control("/control/state", R"({"notifications":{"items":[{"id":")" + item +
                                              R"(","interruptiveEligible":true,"quiet":false,"read":false,"presented":false}],"claims":{},"leaseSeconds":300,"calls":[]}})");
        auto held = runtime->identityLease(Context::background(), false);
        auto enabled = component->EnableReviewed(Context::background(), held->lease, held->lease.scope,
                                                 component->current().generation);
        if (!enabled) state.SkipWithError(std::string(enabled.error().code()).c_str());
        state.ResumeTiming();
        auto checked = component->Check(Context::background());
        state.PauseTiming();
        const std::string* reason = checked ? checked->findString("reason") : nullptr;
        if (!reason || *reason != "notification_display_unconfirmed") state.SkipWithError("no reminder shown");
        (void)component->DisableResult(Context::background());
        state.ResumeTiming();
    }
    component->Close();
    runtime->Close();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReminderCheckWithShow)->Unit(benchmark::kMillisecond)->Iterations(20);

// The helper's share alone: one capabilities probe (interpreter start, bus
// connection, owner lookup and GetCapabilities).
void BM_ReminderProbe(benchmark::State& state) {
    if (!native::test::desktopBusAvailable()) {
        state.SkipWithError("dbus-daemon or python3-gi is not installed");
        return;
    }
    native::test::PrivateBus bus;
    auto channel = *native::NewConfiguredHostNotificationChannel(std::nullopt);
    for (auto _ : state) {
        auto probed = channel->Capabilities(Context::background());
        if (!probed || !probed->find("available") || *probed->find("available") != Value(true))
            state.SkipWithError("probe failed");
    }
    (void)channel->Close(Context::background());
}
BENCHMARK(BM_ReminderProbe)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
