#!/usr/bin/env node
// Observation hook of the host: started with --executable and --config or
// --data-dir, it records the event it reads on standard input in the work
// history and exits 0, printing nothing. Its channel starts first, and its
// connect is done (a turn or two of the event loop) before the rest of the
// adapter loads, so that the service works on it meanwhile. The adapter's
// hook path is CommonJS, loaded synchronously (each ES module costs node
// milliseconds of loading, however small) by its own loader
// (shared/code-cache.cjs), which keeps what V8 compiled of it for the next
// runs. That loader is compiled here as it loads the others: node's
// CommonJS loader costs a run a millisecond or two for its first file.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { readFileSync } = require('node:fs');
const { join } = require('node:path');
const { Script } = require('node:vm');
// The folder of this file as node 20.11 and later give it (node:url's loading
// costs a run a fraction of a millisecond), as it is worked out before.
const here = import.meta.dirname ?? require('node:url').fileURLToPath(new URL('.', import.meta.url));
const shared = join(here, '..', 'shared');
const loader = { exports: {} };
const path = join(shared, 'code-cache.cjs');
new Script(`(function (exports, require, module, __filename, __dirname) {${readFileSync(path, 'utf8')}\n})`, { filename: path })
    .runInThisContext()(loader.exports, require, loader, path, shared);
const modules = new loader.exports.CodeCache(shared);
const argv = process.argv.slice(2);
const checked = modules.check(argv);
const started = modules.require('./host-channel.cjs').startHookChannel('claude-code', argv, checked);
await started.ready;
await modules.require('./hook.cjs').runHook('claude-code', started);
