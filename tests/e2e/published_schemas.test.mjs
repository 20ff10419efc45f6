// Every read tool's published input schema, as tools/list serves it (the
// catalog's snapshots in tests/toolsnaps, which the catalog's own test keeps
// equal to the listing), checked with Ajv, a JSON Schema validator of its
// own, and with Python's jsonschema: every input built from the schema that
// it takes (one per branch of a top-level choice) it still takes with the
// window argument textWindow, and it refuses a textWindow that is no text.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { missingComponent, run, test } from './harness.mjs';

// Nothing here starts a program; a home of its own all the same.
const home = mkdtempSync(join(tmpdir(), 'nimbra-e2e-schemas-'));
for (const name of ['HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR'])
    process.env[name] = home;
process.on('exit', () => rmSync(home, { recursive: true, force: true }));

let Ajv2020, addFormats;
try {
    Ajv2020 = (await import('ajv/dist/2020.js')).default;
    addFormats = (await import('ajv-formats')).default;
} catch {
    missingComponent('ajv is not installed (npm ci in tests/e2e)');
}

const snapshots = join(dirname(dirname(fileURLToPath(import.meta.url))), 'toolsnaps');

// Every tool's listing, the full server's own versions of a tool included.
function listedTools() {
    const tools = [];
    for (const folder of [snapshots, join(snapshots, 'full')])
        for (const name of readdirSync(folder).filter((n) => n.endsWith('.json')).sort())
            tools.push({ file: join(folder, name), ...JSON.parse(readFileSync(join(folder, name), 'utf8')) });
    return tools;
}

// The read tools that keep their whole answer to the budget themselves and so
// take no window argument.
const unwindowed = new Set(['nimbra_tools_enable']);

// Texts that the patterns of the catalog's schemas take, tried in turn.
const texts = [
    '7f3a2c1e-0b4d-4e5f-8a9b-0c1d2e3f4a5b',
    '0123456789abcdef'.repeat(4),
    'XQID10ABCDEFGHJKMNPQRSTVWXYZ0123',
    'peer-1',
    '2026-12-29T10:00:00Z',
    '12',
    'rb2.abc',
    'fp1.abc',
    'capsule:7f3a2c1e-0b4d-4e5f-8a9b-0c1d2e3f4a5b',
    'nimbra_chat_history',
    'https://example.test/a',
];

function textFor(schema) {
    const min = schema.minLength ?? 1;
    const max = schema.maxLength ?? Infinity;
    const fits = (text) => [...text].length >= min && [...text].length <= max &&
        (!schema.pattern || new RegExp(schema.pattern, 'u').test(text)) &&
        (schema.format !== 'uuid' || texts[0] === text) && (schema.format !== 'date-time' || text === texts[4]) &&
        (schema.format !== 'uri' || text === texts.at(-1));
    if (!schema.pattern && !schema.format) return 'a'.repeat(Math.max(1, min));
    return texts.find(fits) ?? 'a'.repeat(Math.max(1, min));
}

function resolve(schema, root) {
    for (let depth = 0; schema?.$ref && depth < 16; ++depth) {
        const match = /^#\/(\$defs|definitions)\/(.+)$/.exec(schema.$ref);
        schema = match ? root[match[1]]?.[match[2]] : undefined;
    }
    return schema ?? {};
}

// The schema with one branch of a choice laid over the rest of it.
function within(schema, branch) {
    const { anyOf, oneOf, ...rest } = schema;
    return {
        ...rest,
        ...branch,
        properties: { ...(rest.properties ?? {}), ...(branch.properties ?? {}) },
        required: [...new Set([...(rest.required ?? []), ...(branch.required ?? [])])],
    };
}

// Values the schema may take: one for each branch of its choices at this
// level (so every branch of a top-level anyOf or oneOf is tried), the first
// one for the members inside.
function candidates(schema, root, depth = 0) {
    schema = resolve(schema, root);
    if (depth > 12) return [null];
    if (schema.allOf) {
        const { allOf, ...rest } = schema;
        return candidates(allOf.reduce((merged, branch) => within(merged, resolve(branch, root)), rest), root, depth + 1);
    }
    const choice = schema.anyOf ?? schema.oneOf;
    if (choice) return choice.flatMap((branch) => candidates(within(schema, resolve(branch, root)), root, depth + 1));
    if (schema.const !== undefined) return [schema.const];
    if (schema.enum) return [schema.enum[0]];
    const type = Array.isArray(schema.type) ? schema.type.find((t) => t !== 'null') : schema.type;
    switch (type) {
    case 'string': return [textFor(schema)];
    case 'integer': case 'number': {
        const low = schema.minimum ?? (schema.exclusiveMinimum !== undefined ? schema.exclusiveMinimum + 1 : 1);
        return [Math.min(low, schema.maximum ?? low)];
    }
    case 'boolean': return [true];
    case 'null': return [null];
    case 'array': {
        const item = candidates(schema.items ?? {}, root, depth + 1)[0];
        return [Array.from({ length: schema.minItems ?? 0 }, (_, i) => (typeof item === 'string' && schema.uniqueItems
            ? `${item}`.slice(0, -1) + String.fromCharCode(97 + i) : item))];
    }
    default: {
        const value = {};
        for (const name of schema.required ?? []) value[name] = candidates(schema.properties?.[name] ?? {}, root, depth + 1)[0];
        return [value];
    }
    }
}

// Continuations as answers name them, and the empty text (refused by the
// tool, not by its schema); then values that are no continuation.
const windows = ['t3000.0123456789abcdef.fedcba9876543210', 'j0.0123456789abcdef.fedcba9876543210', ''];
const notWindows = [3000, null, true, ['t0'], { t: 0 }];

// Whether any description of an object in the schema names a member.
function names(schema, member, depth = 0) {
    if (schema === null || typeof schema !== 'object' || depth > 32) return false;
    if (!Array.isArray(schema) && schema.properties && Object.hasOwn(schema.properties, member)) return true;
    return Object.values(schema).some((value) => names(value, member, depth + 1));
}

// Every read tool that takes the window argument, with the inputs built from
// its schema that Ajv finds valid, and those inputs with a textWindow that
// must be taken and with one that must not.
function readCases(ajv, faults) {
    const cases = [];
    for (const tool of listedTools()) {
        if (!tool.annotations?.readOnlyHint || unwindowed.has(tool.name)) continue;
        const where = tool.file.slice(snapshots.length + 1);
        let validate;
        try {
            validate = ajv.compile(tool.inputSchema);
        } catch (error) {
            faults.push(`${where}: Ajv cannot compile it: ${error.message}`);
            continue;
        }
        const inputs = candidates(tool.inputSchema, tool.inputSchema).filter((input) => validate(input));
        if (inputs.length === 0) faults.push(`${where}: no input built from the schema is valid`);
        // The retired offset is taken out of a call, never published.
        if (names(tool.inputSchema, 'textOffset')) faults.push(`${where}: publishes textOffset`);
        cases.push({
            where, schema: tool.inputSchema, validate,
            valid: inputs.flatMap((input) => windows.map((textWindow) => ({ ...input, textWindow }))),
            invalid: inputs.flatMap((input) => notWindows.map((textWindow) => ({ ...input, textWindow }))),
        });
    }
    return cases;
}

function newAjv() {
    const ajv = new Ajv2020({ strict: false, allErrors: true });
    addFormats(ajv);
    return ajv;
}

test('every read tool\'s published schema takes textWindow beside each valid input it takes', () => {
    const ajv = newAjv();
    const faults = [];
    const cases = readCases(ajv, faults);
    for (const { where, validate, valid, invalid } of cases) {
        for (const input of valid)
            if (!validate(input)) faults.push(`${where}: ${JSON.stringify(input)}: ${ajv.errorsText(validate.errors)}`);
        for (const input of invalid) if (validate(input)) faults.push(`${where}: takes ${JSON.stringify(input)}`);
    }
    assert.deepEqual(faults, []);
    // Every snapshot was read: the catalog has well over a hundred reads.
    assert.ok(cases.length > 100, `only ${cases.length} read tools found in ${snapshots}`);
});

test('Python\'s jsonschema judges the same inputs alike', () => {
    const faults = [];
    const cases = readCases(newAjv(), faults).map(({ where, schema, valid, invalid }) => ({ where, schema, valid, invalid }));
    assert.deepEqual(faults, []);
    const file = join(home, 'cases.json');
    writeFileSync(file, JSON.stringify(cases));
    const checked = spawnSync('python3', [join(dirname(fileURLToPath(import.meta.url)), 'schema_check.py'), file],
        { encoding: 'utf8', env: process.env, timeout: 120_000, maxBuffer: 64 << 20 });
    if (checked.status === 77) missingComponent(checked.stderr.trim());
    assert.equal(checked.status, 0, checked.stderr);
    assert.deepEqual(JSON.parse(checked.stdout), []);
});

test('an input of each branch of a top-level choice is built and taken', () => {
    // The four reads whose schemas choose at their top level, each branch of
    // which closes its members: every branch gives a valid input.
    const ajv = new Ajv2020({ strict: false });
    addFormats(ajv);
    const tools = new Map(listedTools().map((tool) => [tool.name, tool]));
    for (const name of ['nimbra_a2a_read', 'nimbra_search_v2_query', 'nimbra_contribution_read',
        'nimbra_identity_device_native_read']) {
        const schema = tools.get(name).inputSchema;
        const validate = ajv.compile(schema);
        const branches = schema.anyOf ?? schema.oneOf;
        assert.ok(branches.length > 1, name);
        const inputs = candidates(schema, schema);
        assert.equal(inputs.length, branches.length, name);
        for (const input of inputs) {
            assert.ok(validate(input), `${name}: ${JSON.stringify(input)}: ${ajv.errorsText(validate.errors)}`);
            assert.ok(validate({ ...input, textWindow: windows[0] }), `${name}: ${ajv.errorsText(validate.errors)}`);
            assert.ok(!validate({ ...input, textWindow: 3000 }), `${name}: takes a textWindow of 3000`);
        }
    }
});

await run();
