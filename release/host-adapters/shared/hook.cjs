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
// queued for it. A service the person stopped (paused) takes nothing: the
// event is dropped and the log says why.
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
            if (await withinBound(run.run(), runBoundMs) === 'late' || channel.timedOut) {
                why = 'the service did not answer in time';
                channel.stop();
                if (dataDirectory) markStalled(dataDirectory);
            } else {
                if (delivery.drainFailure) run.log(`the queued observations were not recorded yet (${delivery.drainFailure.message})`);
                // After a stall: the transcripts whose Stops were queued are
                // caught up (the archive's copy of their turns), whichever
                // session this hook is of; the marker goes once none is left.
                if (stall?.present && dataDirectory && await caughtUp(dataDirectory, delivery)) clearStalled(dataDirectory);
            }
        }
        if (why) await queueRun(run, target, why);
    } catch (error) {
        if (channel?.timedOut && run?.sessionId) {
            channel.stop();
            if (dataDirectory) markStalled(dataDirectory);
            try {
                await queueRun(run, target, 'the service did not answer in time');
            } catch (failure) {
                logFailure(dataDirectory, `${host} ${run.event.hook_event_name ?? '?'}`, failure.message);
            }
        } else {
            logFailure(dataDirectory, `${host} ${run?.event?.hook_event_name ?? '?'}`, error.message);
        }
    } finally {
        channel?.leave();
        clearTimeout(started.deadline);
    }
    process.exit(0);
}

// Whether every transcript noted by a queued Stop was caught up, within the
// run's bound.
async function caughtUp(dataDirectory, delivery) {
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(false), runBoundMs); });
    try {
        return await Promise.race([stopModule().catchUpStalled(dataDirectory, delivery).catch(() => false), late]);
    } finally {
        clearTimeout(timer);
    }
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
    const observations = queued.channel.observations;
    if (observations.length === 0) return;
    const outcome = await queueObservations(target, observations.map((observation) => ({ deliveryId: stableId('delivery', observation), observation })));
    for (const answer of outcome.answers)
        for (const id of answer?.dropped ?? []) queued.log(`the ingress queue is full: its oldest delivery ${id} was cancelled and left a gap in its work`);
    if (outcome.error) {
        const fate = outcome.paused ? 'dropped' : 'lost';
        queued.log(`${why}, and ${observations.length - outcome.done} observations could not be queued (${outcome.error}): ${fate}`);
        return;
    }
    queued.log(`${why}: ${observations.length} observations are queued for it`);
}

module.exports = {
    codexOutcome,
    runHook,
    newRun,
    HookRun,
};
