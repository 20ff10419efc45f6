// What the panel suites share: a copy of the executable in a directory of its
// own with the page directory beside it (or none), whose service serves a
// configured profile, and the official client connected to that profile.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export function panelInstaller({ nimbra, home, env, runNimbra }) {
    const publicKeyPem = generateKeyPairSync('ed25519').publicKey.export({ type: 'spki', format: 'pem' });
    let installs = 0;
    // dist: file name to contents, or null for no page directory.
    return function install(dist) {
        const dir = join(home, `install-${++installs}`);
        mkdirSync(dir);
        const executable = join(dir, 'nimbra');
        copyFileSync(nimbra, executable);
        if (dist) {
            mkdirSync(join(dir, 'dist'));
            for (const [name, text] of Object.entries(dist)) writeFileSync(join(dir, 'dist', name), text);
        }
        // The service of the copy serves the profiles from here on.
        for (const word of ['stop', 'start']) {
            const step = spawnSync(executable, ['service', word], { env, encoding: 'utf8', timeout: 120_000 });
            assert.equal(step.status, 0, step.stderr);
        }
        const dataDir = join(dir, 'data');
        mkdirSync(dataDir, { mode: 0o700 });
        const init = runNimbra(['init', '--data-dir', dataDir]);
        assert.equal(init.status, 0, init.stderr);
        const configFile = join(dir, 'nimbra.json');
        writeFileSync(configFile, JSON.stringify({
            version: 2,
            endpoint: 'https://service.test',
            website: 'https://www.service.test',
            dataDirectory: dataDir,
            trustedKeys: { k1: { kid: 'k1', publicKeyPem, notBefore: 0, notAfter: 4102444800, revoked: false } },
        }));
        return { executable, configFile, dataDir };
    };
}

// The official client on the installed profile; every question is answered
// by answer() ("accept" or "decline") and its text kept in asked.
export async function panelClient(sdk, env, { executable, configFile }, answer = () => 'accept') {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { elicitation: {} } });
    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        return answer() === 'accept' ? { action: 'accept', content: { confirm: true } } : { action: 'decline' };
    });
    const transport = new sdk.StdioClientTransport({
        command: executable, args: ['native', '--config', configFile], env, stderr: 'inherit',
    });
    await client.connect(transport);
    client.asked = asked;
    return client;
}
