// The real Claude Code and Codex of tests/hosts as the real-host suite drives
// them: headless, in the suite's private home, against the project's scripted
// model on loopback. Each driver answers how to point its host at the model
// and how to run one turn (a new session, or a session resumed) asynchronously,
// so that the model, which runs in this process, keeps answering.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { isAbsolute, join, resolve } from 'node:path';

import { missingComponent } from './harness.mjs';
import { startMessagesModel } from './scripted_messages_model.mjs';
import { startResponsesModel } from './scripted_responses_model.mjs';
import { sourceRoot } from './host_support.mjs';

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

export const hostDrivers = { 'claude-code': claudeCode, codex };
// The executable each host's package installs.
export const hostCommands = { 'claude-code': 'claude', codex: 'codex' };
