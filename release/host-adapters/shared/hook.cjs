// The observation hook of Claude Code and Codex: reads the host's event from
// standard input and records it in the work history over the host channel.
// What an event observes is its run (hook-run.cjs); a Stop's transcript pass
// (the assistant's answers; the messages of a session selected for the
// archive) is hook-stop.cjs, loaded by that event alone. It prints nothing
// and always exits 0. A service that does not answer within a few seconds,
// or whose connection closes before it answered, is left alone: the run's
// observations are queued in the data directory's ingress queue for the
// service to record once it answers again (hook-delivery.cjs).
'use strict';
const { callBoundMs, logFailure, stableId } = require('./channel.cjs');
const { clearStalled, markStalled, startHookChannel } = require('./host-channel.cjs');
const { codexOutcome, HookRun } = require('./hook-run.cjs');

// The queued road, loaded when the service does not answer.
const deliveryModule = () => require('./hook-delivery.cjs');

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
    }

    call(method, params) {
        if (this.drainFirst) {
            // Sent first: the service answers in order, so the drain is done
            // before this run's requests are handled.
            this.drainFirst = false;
            this.channel.call('history.drainIngress', {}).catch((error) => { this.drainFailure = error; });
        }
        return this.channel.call(method, params);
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
    const missed = (late) => {
        const timedOut = late || channel.timedOut;
        // A refused data directory's relay ends at once: nothing to queue.
        if (!timedOut && (!channel.missedAnswer || started.refused)) return null;
        const why = timedOut ? 'the service did not answer in time'
            : `the connection closed before the service answered (${channel.endedBecause ?? 'closed'})`;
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
            why = missed(outcome === 'late');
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

// Runs the event again on the queued road and hands its observations to the
// ingress queue in one call, in their order, each under a delivery id of its
// content: an observation the service took before it stalled is recognised
// when the queue is replayed. Every event queued, or not, is logged.
async function queueRun(online, target, why) {
    const { QueuedDelivery, queueObservations } = deliveryModule();
    const queued = newRun(online.host, online.dataDirectory, new QueuedDelivery(), online.event);
    queued.previous = online.previous;
    await queued.run();
    // A Stop that noted its transcript for a later pass: the pass is made
    // as soon as the service answers again, whichever hook comes next.
    if (queued.notedCatchUp && online.dataDirectory) catchUpModule().startCatchUp(target, online.dataDirectory);
    const observations = queued.channel.observations;
    if (observations.length === 0) return;
    const outcome = await queueObservations(target, observations.map((observation) => ({ deliveryId: stableId('delivery', observation), observation })));
    let taken = 0;
    for (const answer of outcome.answers) {
        for (const id of answer?.dropped ?? []) queued.log(`the ingress queue is full: its oldest delivery ${id} was cancelled and left a gap in its work`);
        if (answer?.queued === true) taken += 1;
        else queued.log(`${why}, and the delivery ${answer?.deliveryId ?? '?'} was refused (${answer?.error?.code ?? 'no answer'}): lost`);
    }
    if (outcome.error) {
        const fate = outcome.paused ? 'dropped' : 'lost';
        queued.log(`${why}, and ${observations.length - outcome.done} observations could not be queued (${outcome.error}): ${fate}` +
            (taken > 0 ? `; ${taken} before them are queued for it` : ''));
        return;
    }
    if (taken > 0) queued.log(`${why}: ${taken} observations are queued for it`);
}

module.exports = {
    codexOutcome,
    runHook,
    newRun,
    HookRun,
};
