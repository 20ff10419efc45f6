// The observation hook of Claude Code and Codex: reads the host's event from
// standard input and records it in the work history over the host channel.
// What an event observes is its run (hook-run.cjs); a Stop's transcript pass
// (the assistant's answers; the messages of a session selected for the
// archive) is hook-stop.cjs, loaded by that event alone. It prints nothing
// and always exits 0. A service that does not answer within a few seconds,
// whose connection closes before it answered, or that answers with a
// failure of its own, is left alone: the run's observations are kept in the
// data directory's ingress spool for the service to record once it answers
// again (hook-delivery.cjs).
'use strict';
const { callBoundMs, logFailure, stableId } = require('./channel.cjs');
const { clearStalled, markStalled, startHookChannel } = require('./host-channel.cjs');
const { codexOutcome, HookRun } = require('./hook-run.cjs');

// The queued road, loaded when the service does not answer.
const deliveryModule = () => require('./hook-delivery.cjs');

// Whether an error code of the service refuses the request itself (its
// input, or a state the same request meets again: no identity, another
// payload under the same id), which a later delivery would meet again; any
// other (internal_error, local_storage_busy, a full disk, a closing
// service) is a failure of the service, a missed answer.
const refusal = /(_invalid|_too_large|_conflict|_unknown|_missing|_required|_changed|_cancelled|_not_selected)$|^invalid_request$/;

// The road of a run's requests while the service answers: the host channel,
// with the ingress queue drained first after a stall, so that what the
// stalled hooks queued is recorded before this run's own observations.
class OnlineDelivery {
    // drainFirst: the stall marker was found, so hooks may have queued.
    constructor(channel, { drainFirst = false } = {}) {
        this.channel = channel;
        this.drainFirst = drainFirst;
        this.queued = false;
        this.drainFailure = null;
        // The code of the first answer that was a failure of the service.
        this.failed = null;
    }

    call(method, params) {
        if (this.drainFirst) {
            // Sent first: the service answers in order, so the drain is done
            // before this run's requests are handled.
            this.drainFirst = false;
            this.channel.call('history.drainIngress', {}).catch((error) => { this.drainFailure = error; });
        }
        return this.channel.call(method, params).catch((error) => {
            // The channel's own ends (closed, timed out) are told by the channel.
            const code = String(error?.code ?? 'internal_error');
            if (!code.startsWith('native_host_channel_') && !refusal.test(code)) this.failed ??= code;
            throw error;
        });
    }
}

// The Stop's transcript pass, loaded by that event alone.
const stopModule = () => require('./hook-stop.cjs');

// The catch-up of queued Stops' transcripts, loaded after a stall.
const catchUpModule = () => require('./catch-up.cjs');

// The run over the channel, whatever the service does; then its observations
// are queued instead.
const runBoundMs = callBoundMs + 1000;

// The run of event: a Stop's is a StopRun (hook-stop.cjs), which reads the
// transcript; the other events' a HookRun (hook-run.cjs).
function newRun(host, dataDirectory, channel, event) {
    const Run = event?.hook_event_name === 'Stop' ? stopModule().StopRun : HookRun;
    return new Run(host, dataDirectory, channel, event);
}

// Runs the hook of host over the channel started for it (see
// startHookChannel); never rejects and never prints. Once the last answer it
// waits for is in, it closes the channel's input and exits without waiting
// for the child, which ends on that. A service that did not answer in time
// is marked as stalled, and the hooks of the next 30 seconds do not wait on
// it: their observations, and those of the run that met the stall, are
// queued for it. A connection that closed before the service answered (a
// service that died while it recorded) is the same missed answer: the run's
// observations are queued, and the next hook tries the service at once,
// with the queue drained first. A service the person stopped (paused) takes
// nothing: the event is dropped and the log says why.
async function runHook(host, started = startHookChannel(host)) {
    const { target, channel, stall, input: reading } = started;
    // A data directory the service would refuse gets nothing, not even the log.
    const dataDirectory = started.refused ? null : started.dataDirectory;
    let run = null;
    // The bound armed when the channel started, over the whole run.
    started.expire = () => {
        logFailure(dataDirectory, `${host} ${run?.event?.hook_event_name ?? '?'}`, 'the hook ran out of time: the event was given up');
        channel?.stop();
        process.exit(0);
    };
    // Why the service missed an answer of this run's channel (late: the run
    // outlasted its bound), which is then stopped and marked; null when it
    // did not.
    const missed = (late, failed) => {
        const timedOut = late || channel.timedOut;
        // A refused data directory's relay ends at once: nothing to queue.
        if (!timedOut && !failed && (!channel.missedAnswer || started.refused)) return null;
        const why = timedOut ? 'the service did not answer in time'
            : channel.missedAnswer ? `the connection closed before the service answered (${channel.endedBecause ?? 'closed'})`
                : `the service answered with a failure of its own (${failed})`;
        channel.stop();
        if (dataDirectory) markStalled(dataDirectory, timedOut ? undefined : 0);
        return why;
    };
    try {
        if (!target) throw new Error('the hook was started with other arguments than --executable and --config or --data-dir');
        const input = await reading;
        let event;
        try {
            event = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(input));
        } catch {
            throw new Error('the hook input is not JSON in UTF-8');
        }
        if (event === null || typeof event !== 'object' || Array.isArray(event)) throw new Error('the hook input is not an object');
        run = newRun(host, dataDirectory, null, event);
        if (!run.sessionId) throw new Error('the event names no session');
        let why = null;
        if (stall?.until) {
            why = `the service stopped answering lately (hooks do not wait on it until ${new Date(stall.until).toISOString()})`;
        } else {
            const delivery = new OnlineDelivery(channel, { drainFirst: stall?.present === true });
            run.channel = delivery;
            let failure = null;
            const outcome = await withinBound(run.run(), runBoundMs).catch((error) => { failure = error; return 'failed'; });
            why = missed(outcome === 'late', delivery.failed);
            if (why === null && failure) throw failure;
            if (why === null) {
                if (delivery.drainFailure) run.log(`the queued observations were not recorded yet (${delivery.drainFailure.message})`);
                // After a stall: the marker goes, unless transcripts whose
                // Stops were queued are left to catch up (the archive's copy
                // of their turns), which a process of its own does, apart
                // from this hook, and removes the marker then.
                if (stall?.present && dataDirectory) {
                    const { notesLeft, startCatchUp } = catchUpModule();
                    if (notesLeft(dataDirectory)) startCatchUp(target, dataDirectory);
                    else clearStalled(dataDirectory);
                }
            }
        }
        if (why) await queueRun(run, target, why);
    } catch (error) {
        logFailure(dataDirectory, `${host} ${run?.event?.hook_event_name ?? '?'}`, error.message);
    } finally {
        channel?.leave();
        clearTimeout(started.deadline);
    }
    process.exit(0);
}

// 'done' once promise resolves, 'late' when it has not within ms; its
// rejection passes through.
async function withinBound(promise, ms) {
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve('late'), ms); });
    promise.catch(() => {});
    try {
        return await Promise.race([promise.then(() => 'done'), late]);
    } finally {
        clearTimeout(timer);
    }
}

// Runs the event again on the queued road and keeps its observations in the
// ingress spool, in their order, each under a delivery id of its content: an
// observation the service took before it stalled is recognised when the
// spool is drained. Every event kept, or not, is logged; a loss the spool
// could not avoid (a full disk) leaves a note the service counts.
async function queueRun(online, target, why) {
    const { QueuedDelivery, spoolObservations } = deliveryModule();
    const queued = newRun(online.host, online.dataDirectory, new QueuedDelivery(), online.event);
    queued.previous = online.previous;
    await queued.run();
    // A Stop that noted its transcript for a later pass: the pass is made
    // as soon as the service answers again, whichever hook comes next.
    if (queued.notedCatchUp && online.dataDirectory) catchUpModule().startCatchUp(target, online.dataDirectory);
    const observations = queued.channel.observations;
    if (observations.length === 0) return;
    if (!online.dataDirectory) return queued.log(`${why}, and the data directory is refused: ${observations.length} observations lost`);
    if (require('./service-socket.cjs').servicePaused()) {
        return queued.log(`${why}, and the service is stopped (paused): ${observations.length} observations dropped`);
    }
    const outcome = spoolObservations(online.dataDirectory,
        observations.map((observation) => ({ deliveryId: stableId('delivery', observation), observation })));
    if (outcome.error) {
        const kept = outcome.spooled > 0 ? `; ${outcome.spooled} before them are queued for it` : '';
        queued.log(`${why}, and ${observations.length - outcome.spooled} observations could not be kept (${outcome.error}): lost` +
            (outcome.noted ? ', noted for the service to count' : ', not even noted') + kept);
        return;
    }
    queued.log(`${why}: ${outcome.spooled} observations are queued for it`);
}

module.exports = {
    codexOutcome,
    runHook,
    newRun,
    HookRun,
};
