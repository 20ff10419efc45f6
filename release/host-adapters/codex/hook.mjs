#!/usr/bin/env node
// Observation hook of the host: started with --executable and --config or
// --data-dir, it records the event it reads on standard input in the work
// history and exits 0, printing nothing.
import { runHook } from '../shared/hook.mjs';

await runHook('codex');
