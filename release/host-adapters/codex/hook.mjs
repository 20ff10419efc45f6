#!/usr/bin/env node
// Observation hook of the host: started with --executable and --config or
// --data-dir, it records the event it reads on standard input in the work
// history and exits 0, printing nothing. Its channel starts first, and its
// connect is done (a turn or two of the event loop) before the rest of the
// adapter loads, so that the service works on it meanwhile. The adapter's hook path is CommonJS, loaded with require:
// each ES module costs node milliseconds of loading, however small.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const started = require('../shared/host-channel.cjs').startHookChannel('codex');
await started.ready;
await require('../shared/hook.cjs').runHook('codex', started);
