// What the host adapter suites share: a release package of this build set up
// in the suite's private home, each host's variables pointed into it, the
// fixtures of tests/fixtures/hosts with their placeholders filled, and the
// official client on the local-only tool server, which answers the person's
// choices by form elicitation.
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { nimbraSuite } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const sourceRoot = join(here, '..', '..');

export async function hostSuite(prefix) {
    const suite = await nimbraSuite(prefix);
    const { nimbra, home, env } = suite;
    // The environment object is the one the suite stops its service with.
    Object.assign(env, {
        XDG_DATA_HOME: join(home, '.local', 'share'),
        XDG_CONFIG_HOME: join(home, '.config'),
        XDG_STATE_HOME: join(home, '.local', 'state'),
        XDG_RUNTIME_DIR: join(home, 'run'),
        // What the suite's processes keep in temporary files (a host asked
        // for its version by the set-up makes a folder there) stays in the home.
        TMPDIR: join(home, 'tmp'),
    });
    for (const name of ['NIMBRA_DATA_DIR', 'NIMBRA_NATIVE_CONFIG', 'CODEX_HOME', 'CLAUDE_CONFIG_DIR', 'OPENCODE_CONFIG_DIR',
        'OPENCODE_CONFIG', 'HERMES_HOME'])
        delete env[name];
    mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
    mkdirSync(env.TMPDIR, { recursive: true, mode: 0o700 });
    const build = dirname(dirname(dirname(nimbra)));
    const release = join(home, 'package');
    const packaged = spawnSync(join(sourceRoot, 'scripts', 'release-package'), [release, '--build', build],
        { env, encoding: 'utf8', timeout: 120_000 });
    if (packaged.status !== 0) throw new Error(`release-package failed: ${packaged.stderr}`);
    const released = join(release, 'nimbra');
    const runReleased = (args, options = {}) =>
        spawnSync(released, args, { env, encoding: 'utf8', timeout: 120_000, ...options });
    return { ...suite, release, released, runReleased, dataDir: join(home, '.nimbra') };
}

// The fixture file of host, with $TRANSCRIPT and $CWD replaced.
export function fixture(host, name, values = {}) {
    let text = readFileSync(join(sourceRoot, 'tests', 'fixtures', 'hosts', host, name), 'utf8');
    for (const [key, value] of Object.entries(values)) text = text.split(`$${key}`).join(value);
    return text;
}

// The official client on `nimbra integration-mcp` of dataDir, as the host
// file names it; every choice it is asked for is accepted.
export async function localClient(sdk, nimbra, env, dataDir) {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { elicitation: { form: {} } } });
    client.setRequestHandler(ElicitRequestSchema, async () => ({ action: 'accept', content: { confirm: true } }));
    await client.connect(new sdk.StdioClientTransport({
        command: nimbra, args: ['integration-mcp', '--data-dir', dataDir], env, stderr: 'inherit',
    }));
    const call = async (name, args = {}) => {
        const result = await client.callTool({ name, arguments: args });
        if (result.isError) throw new Error(`${name}: ${JSON.stringify(result.structuredContent ?? result.content)}`);
        return result.structuredContent;
    };
    return { client, call };
}

// Every observation of the host's work sessions, in order, with the work list.
export async function observed(call, host) {
    const works = [];
    for (let after = ''; after !== null;) {
        const list = await call('nimbra_local_work_list', after === '' ? { host } : { host, after });
        works.push(...list.items);
        after = list.nextAfter;
    }
    const pages = [];
    for (const work of works) {
        // Every observation of the work, page after page as each says where to go on.
        const page = await call('nimbra_local_work_get', { workId: work.workId, limit: 200 });
        for (let next = page; next.nextAfter !== null;) {
            next = await call('nimbra_local_work_get', { workId: work.workId, limit: 200, afterSequence: next.nextAfter });
            page.observations.push(...next.observations);
        }
        pages.push({ ...page, nextAfter: null });
    }
    return { works, pages };
}

// Writes a long work of work.count notes (each about 700 bytes of mixed
// Chinese and English) through call, under work.host and work.sessionId,
// sets work.workId, and answers the ids of its observations, read back in
// order page by page, one each.
export async function noteLongWork(call, work) {
    const filler = '解析器的第二次运行失败，缓存目录里留下了旧的索引文件；clean the cache and retry the parser build. ';
    for (let i = 0; i < work.count; i += 1) {
        const noted = await call('nimbra_local_work_note', { host: work.host, sessionId: work.sessionId,
            text: `Step ${i}: ${filler.repeat(4)}` });
        work.workId ??= noted.workId;
    }
    const ids = [];
    for (let after = 0; after !== null;) {
        const page = await call('nimbra_local_work_get', { workId: work.workId, afterSequence: after, limit: 200 });
        ids.push(...page.observations.map((o) => o.id));
        after = page.nextAfter;
    }
    if (ids.length !== work.count) throw new Error(`the long work holds ${ids.length} of ${work.count} notes`);
    return ids;
}
