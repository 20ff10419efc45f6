#!/usr/bin/env node
// Observation hook of the host: started with --executable and --config or
// --data-dir, it records the event it reads on standard input in the work
// history and exits 0, printing nothing. Its channel starts first, while
// the rest of the adapter loads.
import { startHookChannel } from '../shared/host-channel.mjs';

const started = startHookChannel();
const { runHook } = await import('../shared/hook.mjs');
await runHook('claude-code', started);
