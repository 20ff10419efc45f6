// The real Claude Code, Codex and GitHub Copilot CLI of tests/hosts as the
// real-host suite drives them: headless, in the suite's private home, against
// the project's scripted model on loopback. Each driver answers how to point its host at the model
// and how to run one turn (a new session, or a session resumed) asynchronously,
// so that the model, which runs in this process, keeps answering.
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { isAbsolute, join, resolve } from 'node:path';

import { missingComponent } from './harness.mjs';
import { startCompletionsModel } from './scripted_completions_model.mjs';
import { startMessagesModel } from './scripted_messages_model.mjs';
import { startResponsesModel } from './scripted_responses_model.mjs';
import { messageText, startScriptedChatModel } from './scripted_chat_model.mjs';
import { enablesFamily, nimbraToolUse, scriptedStep } from './scripted_model.mjs';
import { hostSuite, sourceRoot } from './host_support.mjs';

// The directory whose node_modules hold the hosts: tests/hosts (the pinned
// versions), or the one NIMBRA_E2E_HOSTS names (an install of other versions,
// such as the newest the registry serves, laid out the same way).
export const hostsDirectory = process.env.NIMBRA_E2E_HOSTS
    ? (isAbsolute(process.env.NIMBRA_E2E_HOSTS) ? process.env.NIMBRA_E2E_HOSTS : resolve(sourceRoot, process.env.NIMBRA_E2E_HOSTS))
    : join(sourceRoot, 'tests', 'hosts');
export const hostModules = join(hostsDirectory, 'node_modules');
export const hostBin = join(hostModules, '.bin');

// The hosts' own temporary files (Claude Code's per-project shell state,
// Codex's helpers) go into the suite's home, whatever TMPDIR names.
function hostTemp(home) {
    const dir = join(home, 'tmp');
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    return dir;
}

// Runs command with args in cwd, its input empty; answers its exit, output
// and error output. The run's limit only guards against a hang.
function runAsync(command, args, { env, cwd, limitMs = 90_000 }) {
    return new Promise((resolve) => {
        const child = spawn(command, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
        let stdout = '';
        let stderr = '';
        child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
        child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
        // The host and whatever it started (its shell, its MCP server) end with it.
        const killGroup = () => {
            try {
                process.kill(-child.pid, 'SIGKILL');
            } catch { /* already gone */ }
        };
        const timer = setTimeout(killGroup, limitMs);
        process.once('exit', killGroup);
        child.on('close', (status, signal) => {
            clearTimeout(timer);
            process.removeListener('exit', killGroup);
            killGroup();
            resolve({ status, signal, stdout, stderr });
        });
    });
}

// The executable of the pinned host package, or the end of the suite through
// missingComponent when it is not installed.
export function hostExecutable(name) {
    const path = join(hostBin, name);
    if (!existsSync(path)) missingComponent(`${name} is not installed in ${hostsDirectory} (run scripts/install-deps)`);
    return path;
}

// Claude Code: `claude -p`, its model at ANTHROPIC_BASE_URL; tools allowed by
// name, as a person allows them, since bypassing permissions is refused to
// root. A new session gets the id the test names.
export function claudeCode({ home, env }) {
    const claude = hostExecutable('claude');
    const apiKey = 'sk-ant-scripted-model';
    return {
        host: 'claude-code',
        hooks: true,
        shellTool: 'Bash',
        // A failed use has an event of its own, so every outcome is known.
        outcomes: { success: ['success'], failure: ['failure'] },
        failedMcpCall: 'failure',
        startModel: startMessagesModel,
        // Before set-up: nothing; Claude Code is reached by its environment.
        prepare() {},
        environment(model) {
            return { ...env, TMPDIR: hostTemp(home), ANTHROPIC_BASE_URL: model.url, ANTHROPIC_API_KEY: apiKey,
                CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_AUTOUPDATER: '1', DISABLE_TELEMETRY: '1' };
        },
        // The interactive Claude Code of a new session, past its first-run
        // questions as a person who answered them once: onboarding done, the
        // key and the project trusted.
        interactiveCommand(model, { cwd, sessionId }) {
            const file = join(home, '.claude.json');
            const state = JSON.parse(readFileSync(file, 'utf8'));
            Object.assign(state, { hasCompletedOnboarding: true, theme: 'dark',
                customApiKeyResponses: { approved: [apiKey.slice(-20)], rejected: [] },
                projects: { ...state.projects, [cwd]: { hasTrustDialogAccepted: true, allowedTools: [] } } });
            writeFileSync(file, JSON.stringify(state, null, 2));
            return { env: this.environment(model), command: [claude, '--session-id', sessionId, '--allowedTools', 'Bash', 'mcp__nimbra'] };
        },
        // One turn of prompt: in a new session (sessionId given) or resuming one.
        async turn(model, { prompt, cwd, sessionId, resume }) {
            const args = ['-p', prompt, '--output-format', 'json', '--allowedTools', 'Bash', 'mcp__nimbra'];
            args.push(...(resume ? ['--resume', resume] : ['--session-id', sessionId]));
            const done = await runAsync(claude, args, { env: this.environment(model), cwd });
            let result = null;
            try {
                result = JSON.parse(done.stdout);
            } catch { /* reported by the caller */ }
            return { ...done, sessionId: result?.session_id ?? null, answer: result?.result ?? null };
        },
    };
}

// Codex: `codex exec`, its model a [model_providers.scripted] entry of the
// person's config.toml written before set-up (set-up keeps what the person
// has); sandbox and approvals off, as the test's namespace is the sandbox.
export function codex({ home, env }) {
    const executable = hostExecutable('codex');
    const codexHome = join(home, '.codex');
    return {
        host: 'codex',
        hooks: true,
        shellTool: 'Bash',
        // The response of a tool use is all Codex tells of it: a shell
        // command's is its output alone, an MCP result says isError only when
        // set. An outcome it does not say is left out, never guessed.
        outcomes: { success: ['success', undefined], failure: ['failure', undefined] },
        // A failed MCP call runs no PostToolUse hook (0.169.0, 0.177.3): it is not recorded.
        failedMcpCall: null,
        startModel: startResponsesModel,
        prepare(model) {
            mkdirSync(codexHome, { recursive: true, mode: 0o700 });
            writeFileSync(join(codexHome, 'config.toml'), [
                'model = "scripted-model"',
                'model_provider = "scripted"',
                '',
                '[model_providers.scripted]',
                'name = "Scripted model"',
                `base_url = "${model.url}/v1"`,
                'wire_api = "responses"',
                'env_key = "SCRIPTED_MODEL_KEY"',
                '',
                // Without it Codex waits seconds at exit for an address the
                // namespace cannot reach.
                '[analytics]',
                'enabled = false',
                '',
            ].join('\n'));
        },
        environment() {
            return { ...env, TMPDIR: hostTemp(home), CODEX_HOME: codexHome, SCRIPTED_MODEL_KEY: 'scripted-model' };
        },
        async turn(model, { prompt, cwd, resume }) {
            const flags = ['--skip-git-repo-check', '--dangerously-bypass-approvals-and-sandbox', '--json'];
            const args = resume ? ['exec', 'resume', ...flags, resume, prompt] : ['exec', ...flags, prompt];
            const done = await runAsync(executable, args, { env: this.environment(model), cwd });
            const events = done.stdout.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
            const started = events.find((e) => e.type === 'thread.started');
            const answers = events.filter((e) => e.type === 'item.completed' && e.item?.type === 'agent_message');
            return { ...done, sessionId: started?.thread_id ?? resume ?? null, answer: answers.at(-1)?.item.text ?? null };
        },
    };
}

// The scripted model of a script (see scripted_model.mjs) behind the
// chat-completions endpoint OpenCode's custom provider reaches, logging each
// request to logFile as {method, path, body}. A request without tools (the
// session's title) gets a short text; a use that enables a Nimbra family plays
// no step.
async function startChatModel(script, logFile) {
    const enables = (m) => (m.tool_calls ?? []).length > 0 && m.tool_calls.every((c) => enablesFamily(c.function?.name));
    const model = await startScriptedChatModel((body) => {
        appendFileSync(logFile, JSON.stringify({ method: 'POST', path: '/v1/chat/completions', body }) + '\n');
        const offered = (body.tools ?? []).map((t) => t.function?.name).filter((n) => typeof n === 'string');
        if (offered.length === 0) return { text: 'Scripted session' };
        const messages = body.messages ?? [];
        const prompts = messages.map((m, index) => ({ index, role: m.role, text: messageText(m) }))
            .filter((m) => m.role === 'user' && m.text !== '');
        let after = -1;
        const step = scriptedStep(script, prompts, (index) => {
            after = index;
            return messages.slice(index + 1).filter((m) => m.role === 'assistant' && !enables(m)).length;
        }, messages);
        if (!step) return { text: 'ok' };
        if (step.text !== undefined) return { text: step.text };
        if (step.shell !== undefined) return { tool: { name: 'bash', arguments: { command: step.shell, description: 'Run the command' } } };
        const enabledBefore = messages.slice(after + 1).some((m) => m.role === 'assistant' && enables(m));
        const use = nimbraToolUse(offered, step, enabledBefore);
        return { tool: { name: use.name, arguments: use.input } };
    });
    return { ...model, url: model.url };
}

// OpenCode: `opencode run` in the project, its model a custom provider of the
// scripted chat model given through OPENCODE_CONFIG_CONTENT; the plugin SDK
// OpenCode installs into its configuration directory at each start is laid
// there from tests/hosts after set-up, as OpenCode would have installed it,
// so nothing is fetched.
export function openCode({ home, env }) {
    const modules = hostModules;
    const bin = join(modules, 'opencode-linux-x64', 'bin');
    const executable = join(bin, 'opencode');
    const pluginSdk = join(modules, '@opencode-ai', 'plugin');
    if (!existsSync(executable) || !existsSync(join(pluginSdk, 'package.json')))
        missingComponent('opencode is not installed in tests/hosts (run scripts/install-deps)');
    for (const name of Object.keys(env)) if (name.startsWith('OPENCODE')) delete env[name];
    return {
        host: 'opencode',
        shellTool: 'bash',
        outcomes: { success: ['success'], failure: ['failure'] },
        startModel: startChatModel,
        prepare() {},
        // After set-up wrote the plugin: the SDK it imports.
        afterSetup() {
            const configDir = join(env.XDG_CONFIG_HOME, 'opencode');
            const sdkDir = join(configDir, 'node_modules', '@opencode-ai');
            mkdirSync(sdkDir, { recursive: true });
            if (!existsSync(join(sdkDir, 'plugin'))) symlinkSync(pluginSdk, join(sdkDir, 'plugin'));
            const { version } = JSON.parse(readFileSync(join(pluginSdk, 'package.json'), 'utf8'));
            const dependencies = { '@opencode-ai/plugin': version };
            writeFileSync(join(configDir, 'package.json'), JSON.stringify({ dependencies }, null, 2));
            writeFileSync(join(configDir, 'package-lock.json'), JSON.stringify({ name: 'opencode', lockfileVersion: 3,
                requires: true, packages: { '': { dependencies }, 'node_modules/@opencode-ai/plugin': { version } } }, null, 2));
        },
        environment(model) {
            return { ...env, TMPDIR: hostTemp(home), PATH: `${bin}:${env.PATH}`,
                OPENCODE_CONFIG_CONTENT: JSON.stringify({
                    provider: { scripted: { npm: '@ai-sdk/openai-compatible', name: 'Scripted',
                        options: { baseURL: model.url, apiKey: 'scripted' },
                        models: { [model.model]: { name: 'Scripted', tool_call: true } } } },
                    model: `scripted/${model.model}`, small_model: `scripted/${model.model}`, autoupdate: false, share: 'disabled',
                }) };
        },
        async turn(model, { prompt, cwd }) {
            const done = await runAsync(executable, ['run', prompt], { env: { ...this.environment(model), PWD: cwd }, cwd });
            return { ...done, sessionId: 'opencode', answer: done.stdout.trim().split('\n').at(-1)?.trim() ?? null };
        },
    };
}

// GitHub Copilot CLI: `copilot -p`, offline (COPILOT_OFFLINE), its model the
// OpenAI-compatible provider at COPILOT_PROVIDER_BASE_URL, its configuration
// and sessions in COPILOT_HOME, where set-up writes Nimbra's server entry; every
// tool allowed, as the test's namespace is the sandbox. It has no hooks: only
// what its model reads and writes through Nimbra's tools is there to check.
export function copilotCli({ home, env }) {
    const copilot = hostExecutable('copilot');
    const copilotHome = join(home, '.copilot');
    return {
        host: 'github-copilot-cli',
        hooks: false,
        shellTool: 'bash',
        outcomes: { success: [undefined], failure: [undefined] },
        startModel: startCompletionsModel,
        // Set-up writes into COPILOT_HOME as the host reads it.
        prepare() {
            mkdirSync(copilotHome, { recursive: true, mode: 0o700 });
            env.COPILOT_HOME = copilotHome;
        },
        environment(model) {
            return { ...env, TMPDIR: hostTemp(home), COPILOT_HOME: copilotHome, COPILOT_OFFLINE: 'true',
                COPILOT_PROVIDER_BASE_URL: model.url, COPILOT_MODEL: model.model, COPILOT_AUTO_UPDATE: 'false' };
        },
        // One turn of prompt: in a new session (sessionId given) or resuming one.
        async turn(model, { prompt, cwd, sessionId, resume }) {
            const args = ['-p', prompt, '--allow-all-tools', '--output-format', 'json',
                resume ? `--resume=${resume}` : `--session-id=${sessionId}`];
            const done = await runAsync(copilot, args, { env: this.environment(model), cwd });
            const events = done.stdout.split('\n').filter((l) => l.startsWith('{')).map((l) => {
                try {
                    return JSON.parse(l);
                } catch {
                    return {};
                }
            });
            const answers = events.filter((e) => e.type === 'assistant.message' && (e.data?.toolRequests ?? []).length === 0);
            const result = events.find((e) => e.type === 'result');
            return { ...done, sessionId: result?.sessionId ?? null, answer: answers.at(-1)?.data.content ?? null };
        },
    };
}

export const hostDrivers = { 'claude-code': claudeCode, codex, opencode: openCode, 'github-copilot-cli': copilotCli };
// The executable each host's package installs.
export const hostCommands = { 'claude-code': 'claude', codex: 'codex', opencode: 'opencode', 'github-copilot-cli': 'copilot' };

// The processes of the suite's home: a program of its release copies, or
// any process run with the home as HOME (a host's hook under node, and what
// that starts after the suite's own stop, a relay and its service included).
function processesOf(home) {
    const found = [];
    for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d) && Number(d) !== process.pid)) {
        try {
            const exe = readlinkSync(`/proc/${pid}/exe`);
            const environment = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
            if (exe.startsWith(`${home}/`) || environment.includes(`HOME=${home}`)) found.push(Number(pid));
        } catch { /* ended meanwhile, or a kernel thread */ }
    }
    return found;
}

// Ends whatever of the suite still runs, named on standard error, sweep after
// sweep until one finds nothing (a hook ended in one may have started a
// service just before), then removes the home, which one of them may have
// written meanwhile.
function endLeftovers(home) {
    const pause = new Int32Array(new SharedArrayBuffer(4));
    for (let sweep = 0; sweep < 50; sweep += 1) {
        const left = processesOf(home);
        if (left.length === 0) break;
        for (const pid of left) {
            let line = '';
            try {
                line = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ').trim();
            } catch { /* ended meanwhile */ }
            console.error(`left running, now ended: ${line}`);
            try {
                process.kill(pid, 'SIGKILL');
            } catch { /* ended meanwhile */ }
        }
        const gone = () => left.every((pid) => {
            try {
                return readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] === 'Z';
            } catch {
                return true;
            }
        });
        for (let waited = 0; waited < 5000 && !gone(); waited += 20) Atomics.wait(pause, 0, 0, 20);
    }
    rmSync(home, { recursive: true, force: true, maxRetries: 10 });
}

// The suite of the real host named on the command line (`<nimbra> <host>`):
// the host installed and a private home (hostSuite, its directory named by
// prefix and the host). Every program of Nimbra's the suite runs is a release
// copy in that home; whatever of them still runs after the suite's own stop
// (a hook or a server its host left behind, a service one of them started) is
// named and ended, and then the home is removed again, as one of them may
// have written there.
export async function realHostSuite(prefix) {
    const hostName = process.argv[3];
    if (!hostDrivers[hostName]) {
        console.error(`usage: node ${process.argv[1]} <path of nimbra> <${Object.keys(hostDrivers).join('|')}>`);
        process.exit(2);
    }
    hostExecutable(hostCommands[hostName]);
    const suite = await hostSuite(`${prefix}${hostName}-`);
    // A cache directory of the person's own choosing, as managed desktops set
    // it: a host that passes its servers only a few variables of its own
    // (Codex) drops it, and its server must still reach the person's service.
    suite.env.XDG_CACHE_HOME = join(suite.home, 'xdg', 'cache');
    process.on('exit', () => endLeftovers(suite.home));
    return { hostName, suite };
}
