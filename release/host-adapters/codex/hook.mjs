#!/usr/bin/env node
// Observation hook of the host: accepts --executable and --config or
// --data-dir, reads the host's event from standard input and ends at once.
// Observations are recorded by the client's own tools; the hook never blocks
// the host.
process.stdin.resume();
process.stdin.on('error', () => {});
process.stdin.on('end', () => process.exit(0));
setTimeout(() => process.exit(0), 1000).unref();
