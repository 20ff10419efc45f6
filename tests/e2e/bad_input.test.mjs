// Every tool of both servers a host can start, called by the official MCP
// client with arguments crafted from its own input schema to be wrong: none,
// unknown members, each member of the wrong type or null, texts that are huge,
// hold NUL or an unpaired surrogate, climb directories or look like SQL or an
// internal address, numbers at and past the limits, long and deeply nested
// arrays, and members nested past the server's depth limit (answered under
// their request's id, so the client never waits for its time-out). Every call
// must be answered, the server must stay up, and every
// failure must carry an error code of its own rather than "internal_error".
// The native server is connected to the service double inside a network
// namespace of the suite's own (root only, 77 otherwise).
import assert from 'node:assert/strict';

import { join } from 'node:path';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const { run, test } = await import('./harness.mjs');
const { ListToolsResultSchema } = await import('@modelcontextprotocol/sdk/types.js');
// No browser or other helper program can be started from here.
const { control, nimbra, sdk, home, env, runNimbra } = await connectedSuite('nimbra-e2e-bad-input-');
const { configFile } = await seedSelectedIdentity(home, control);

const codePattern = /^[a-z][a-z0-9_]*$/;

// A value the schema would take, as far as the first choice of each level goes.
function plausible(schema, depth = 0) {
    if (!schema || depth > 4) return 'a';
    if (schema.const !== undefined) return schema.const;
    if (schema.enum) return schema.enum[0];
    const choice = schema.anyOf ?? schema.oneOf;
    if (choice) return plausible(choice[0], depth + 1);
    switch (Array.isArray(schema.type) ? schema.type[0] : schema.type) {
    case 'string': return 'a'.repeat(Math.max(1, schema.minLength ?? 1));
    case 'integer': case 'number': return schema.minimum ?? 1;
    case 'boolean': return true;
    case 'null': return null;
    case 'array': return Array.from({ length: schema.minItems ?? 0 }, () => plausible(schema.items, depth + 1));
    default:
        return Object.fromEntries((schema.required ?? []).map((name) =>
            [name, plausible(schema.properties?.[name], depth + 1)]));
    }
}

function wrongType(schema) {
    const type = Array.isArray(schema?.type) ? schema.type[0] : schema?.type;
    return { string: 12345, integer: 'x', number: 'x', boolean: 'yes', array: { a: 1 }, object: [1] }[type] ?? [[]];
}

let deep = 'x';
for (let i = 0; i < 400; i++) deep = [deep];
// Four times the server's depth limit: the whole message can no longer be
// held as one value, yet its id, method and tool name are plain to read. (The
// client's own JSON writer recurses and gives out near 4,000 levels.)
let deeper = 'x';
for (let i = 0; i < 2_000; i++) deeper = [deeper];

const texts = {
    huge: 'é'.repeat(40_000),
    nul: 'a\u0000b',
    surrogate: 'a\ud800b',
    traversal: '../../../../etc/passwd',
    sql: "x' OR 1=1; DROP TABLE t; --",
    empty: '',
    internal: 'http://169.254.169.254/latest',
};

// [label, arguments] for every crafted call of one tool.
function craftedCalls(tool) {
    const schema = tool.inputSchema ?? {};
    const base = plausible(schema);
    const calls = [['no arguments', {}], ['plausible', base], ['an unknown member', { ...base, zzUnknown: 1 }],
        ['a member nested 2,000 deep', { ...base, zzDeep: deeper }]];
    for (const [name, member] of Object.entries(schema.properties ?? {})) {
        const add = (label, value) => calls.push([`${name} ${label}`, { ...base, [name]: value }]);
        add('of the wrong type', wrongType(member));
        add('null', null);
        const type = Array.isArray(member.type) ? member.type[0] : member.type;
        if (type === 'string' || member.enum) for (const [label, text] of Object.entries(texts)) add(label, text);
        if (type === 'integer' || type === 'number')
            for (const n of [-1, 0, 1.5, 1e308, 2 ** 53 + 2, -(2 ** 63)]) add(String(n), n);
        if (type === 'array') {
            add('long', Array(5000).fill(plausible(member.items)));
            add('deep', deep);
        }
        if (type === 'object' || type === undefined) add('deep', { d: deep });
    }
    return calls;
}

// Calls every tool of the server the arguments start; answers the failures
// found, one line each.
async function sweep(args, allowed = () => false) {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: {} });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args, env, stderr: 'inherit' }));
    const faults = [];
    try {
        const { tools } = await client.listTools();
        assert.ok(tools.length > 0);
        // Deep params of a listing are answered under the listing's own id.
        const again = await client.request({ method: 'tools/list', params: { pad: deeper } }, ListToolsResultSchema);
        assert.deepEqual(again.tools.map((tool) => tool.name), tools.map((tool) => tool.name));
        for (const tool of tools) {
            for (const [label, args] of craftedCalls(tool)) {
                const where = `${tool.name} with ${label}`;
                let result;
                try {
                    result = await client.callTool({ name: tool.name, arguments: args }, undefined, { timeout: 60_000 });
                } catch (error) {
                    faults.push(`${where}: ${String(error?.message ?? error).slice(0, 200)}`);
                    // A lost server answers nothing more: stop here.
                    if (!/-3260[0-3]/.test(String(error?.message))) return faults;
                    continue;
                }
                if (!result.isError) continue;
                const code = result.structuredContent?.error;
                if (typeof code !== 'string' || !codePattern.test(code) ||
                    (code === 'internal_error' && !allowed(tool.name))) {
                    faults.push(`${where}: ${JSON.stringify(result).slice(0, 200)}`);
                }
            }
        }
    } finally {
        await client.close();
    }
    return faults;
}

test('the native server answers crafted arguments to every tool with coded errors', async () => {
    // Discovery's read failures are plain texts without a code; the double
    // publishes no discovery documents.
    const faults = await sweep(['native', '--config', configFile], (name) => name === 'nimbra_native_discovery');
    assert.deepEqual(faults, []);
}, { limitSeconds: 480 });

test('the integration server answers crafted arguments to every tool with coded errors', async () => {
    const dataDir = join(home, 'integration');
    const init = runNimbra(['init', '--data-dir', dataDir]);
    assert.equal(init.status, 0, init.stderr);
    assert.deepEqual(await sweep(['integration-mcp', '--data-dir', dataDir]), []);
}, { limitSeconds: 480 });

await run();
