// Measures what an OpenCode start costs on a machine without a network, with
// and without Nimbra's plugin entry: the real OpenCode in a network namespace
// with loopback only, a private home, `nimbra setup --local-only --host
// opencode`, and one headless `opencode run` turn against the project's
// scripted chat model, timed from spawn to exit, in turn:
//   bare          no Nimbra (the configuration directory empty)
//   entry         Nimbra's entry as set-up writes it, nothing else
//   pinned        that, and in the configuration directory a package.json
//                 naming the plugin SDK at OpenCode's own version and an
//                 empty node_modules
//   locked        Nimbra's entry, an empty node_modules and a package-lock.json
//                 whose root names the SDK among its dependencies, as the
//                 README's "OpenCode without a network" writes them (no SDK)
//   sdk           pinned, a package-lock.json as OpenCode writes it, and the
//                 SDK itself laid in node_modules
// Prints the wall time of each run. Usage (as root):
//   node tests/e2e/measure_opencode_start.mjs <path of nimbra> [opencode executable] [runs] [layouts, comma-separated]
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import { hostSuite, localClient, sourceRoot } from './host_support.mjs';
import { startScriptedChatModel } from './scripted_chat_model.mjs';
import { enterNetworkNamespace, must } from './service_namespace.mjs';

const hostModules = join(sourceRoot, 'tests', 'hosts', 'node_modules');
const openCode = process.argv[3] || join(hostModules, 'opencode-linux-x64', 'bin', 'opencode');
const runs = Number(process.argv[4] ?? 2);
const kinds = process.argv[5] ? process.argv[5].split(',') : ['bare', 'entry', 'pinned', 'locked', 'sdk'];
const pluginSdk = join(hostModules, '@opencode-ai', 'plugin');
if (!existsSync(openCode)) throw new Error(`no OpenCode at ${openCode}`);
enterNetworkNamespace(import.meta.url);
must('ip', ['link', 'set', 'lo', 'up']);

const { sdk, home, env, released, runReleased, dataDir } = await hostSuite('nimbra-measure-opencode-');
for (const name of Object.keys(env)) if (name.startsWith('OPENCODE')) delete env[name];
env.PATH = `${dirname(openCode)}:/usr/bin:/bin`;
env.TMPDIR = join(home, 'tmp');
mkdirSync(env.TMPDIR, { recursive: true });
const configDir = join(env.XDG_CONFIG_HOME, 'opencode');
const project = join(home, 'project');
mkdirSync(project, { recursive: true });

const version = spawnSync(openCode, ['--version'], { env, encoding: 'utf8' }).stdout.trim();
const model = await startScriptedChatModel(() => ({ text: 'Done.' }));
process.on('exit', () => model.close());
env.OPENCODE_CONFIG_CONTENT = JSON.stringify({
    provider: { scripted: { npm: '@ai-sdk/openai-compatible', name: 'Scripted', options: { baseURL: model.url, apiKey: 'scripted' },
        models: { [model.model]: { name: 'Scripted', tool_call: true } } } },
    model: `scripted/${model.model}`, small_model: `scripted/${model.model}`, autoupdate: false, share: 'disabled',
});

let running = null;
process.on('exit', () => running?.kill('SIGKILL'));

function timedRun() {
    return new Promise((resolve, reject) => {
        const at = process.hrtime.bigint();
        const child = spawn(openCode, ['run', 'hello'], { cwd: project, env: { ...env, PWD: project }, stdio: ['ignore', 'pipe', 'pipe'] });
        running = child;
        let output = '';
        child.stdout.on('data', (chunk) => { output += chunk; });
        child.stderr.on('data', (chunk) => { output += chunk; });
        child.once('error', reject);
        child.once('exit', (code, signal) => {
            const seconds = Number(process.hrtime.bigint() - at) / 1e9;
            if (code === 0) resolve(seconds);
            else reject(new Error(`opencode run ended with ${code ?? signal} after ${seconds} s:\n${output.slice(-2000)}`));
        });
    });
}

// The configuration directory's own files besides set-up's, as each layout has them.
function layout(kind) {
    for (const name of ['package.json', 'package-lock.json', 'bun.lock', '.gitignore', 'node_modules'])
        rmSync(join(configDir, name), { recursive: true, force: true });
    if (kind === 'bare' || kind === 'entry') return;
    mkdirSync(join(configDir, 'node_modules'));
    if (kind === 'locked') {
        // Exactly what the README's "OpenCode without a network" writes.
        writeFileSync(join(configDir, 'package-lock.json'),
            '{"lockfileVersion":3,"packages":{"":{"dependencies":{"@opencode-ai/plugin":"*"}}}}\n');
        return;
    }
    const dependencies = { '@opencode-ai/plugin': version };
    writeFileSync(join(configDir, 'package.json'), JSON.stringify({ dependencies }, null, 2));
    if (kind === 'pinned') return;
    writeFileSync(join(configDir, 'package-lock.json'), JSON.stringify({ name: 'opencode', lockfileVersion: 3, requires: true,
        packages: { '': { dependencies } } }, null, 2));
    if (kind === 'sdk') {
        mkdirSync(join(configDir, 'node_modules', '@opencode-ai'));
        symlinkSync(pluginSdk, join(configDir, 'node_modules', '@opencode-ai', 'plugin'));
    }
}

console.log(`OpenCode ${version}, ${runs} runs each`);
mkdirSync(configDir, { recursive: true });
for (const kind of kinds) {
    if (kind !== 'bare' && !existsSync(join(configDir, 'opencode.json'))) {
        const setup = runReleased(['setup', '--local-only', '--host', 'opencode', '--json']);
        if (setup.status !== 0) throw new Error(`setup failed: ${setup.stderr}${setup.stdout}`);
        if (!readFileSync(join(configDir, 'opencode.json'), 'utf8').includes('"plugin"')) throw new Error('no plugin entry');
    }
    const times = [];
    for (let i = 0; i < runs; i++) {
        layout(kind);
        times.push(await timedRun());
    }
    // Nimbra's plugin ran in each of them: each run's session is recorded.
    let recorded = '';
    if (kind !== 'bare') {
        const { client, call } = await localClient(sdk, released, env, dataDir);
        recorded = `, ${(await call('nimbra_local_work_list', { host: 'opencode' })).items.length} sessions recorded so far`;
        await client.close();
    }
    console.log(`${kind}: ${times.map((t) => t.toFixed(1)).join(' s, ')} s${recorded}`);
}
process.exit(0);
