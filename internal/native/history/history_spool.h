// The hooks' ingress spool (host-adapters/ingress-spool of the data
// directory): what a hook could not deliver, kept apart from the store, and
// its intake into the ingress queue of work-history/history.sqlite.
#pragma once

#include <cstdint>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/store/store.h"

namespace nimbra::native {

// The spool's folder below the data directory.
inline constexpr std::string_view kIngressSpoolDirectory = "host-adapters/ingress-spool";

// Whether the spool holds an item or a loss note; creates nothing.
bool HasSpooledHostIngress(const Store& store);

// What one intake did: items moved into the queue, loss notes turned into
// gaps, files passed over (damaged, planted or foreign), and whether the
// spool still holds what this intake left for the next (more).
struct SpoolIntake {
    int64_t items = 0;
    int64_t losses = 0;
    int64_t passedOver = 0;
    bool more = false;
};

// Moves up to limit files of the spool, oldest first, into the ingress queue
// (QueueSpooledHostIngress: redacted there) and turns each loss note into
// its gaps (RecordHostIngressLoss); a file is removed once what it holds is
// written, so a crash in between takes it again and the delivery ids record
// it once. An item that is no list of deliveries leaves a gap in the queue's
// own work ("undecodable") and is removed. A failure of the store (busy,
// full, no identity) stops the intake and leaves the file for the next one.
// Temporary files a killed hook left are removed once older than any hook
// runs. A spool folder that is a link, or that another user may change, is
// left alone.
Result<SpoolIntake> IntakeHostIngressSpool(const Context& ctx, const Store& store, std::size_t limit = 64);

}  // namespace nimbra::native
