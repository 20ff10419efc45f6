// "nimbra setup <website>" as a new user runs it, against the service double
// at its real address: the suite runs itself again inside a new network and
// mount namespace (as root), where loopback carries a public address, the
// network's host names resolve to it and the double's CA is the only trusted
// root. The setup runs from a release package made from the build, with a
// private home, XDG directories and host variables. Without root or unshare
// the suite is skipped (77).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { enterNetworkNamespace, startServiceDouble } from './service_namespace.mjs';

const here = dirname(fileURLToPath(import.meta.url));

enterNetworkNamespace(import.meta.url);

const { nimbraSuite, run, stopService, test } = await import('./harness.mjs');
const { nimbra, home } = await nimbraSuite('nimbra-e2e-setup-');

// ---- the namespace's network --------------------------------------------------

const PUBLIC = '11.0.0.1';
const { started, control } = await startServiceDouble({ dir: join(home, 'double'), addresses: [PUBLIC],
    names: ['api.nimbra.test', 'www.nimbra.test'], hosts: [`${PUBLIC} www.nimbra.test api.nimbra.test`] });

// ---- a release package and a new user ------------------------------------------

const build = dirname(dirname(dirname(nimbra)));
const release = join(home, 'release');
const packaged = spawnSync('bash', [join(here, '..', '..', 'scripts', 'release-package'), release, '--version', '1.2.3',
                                    '--build', build], { encoding: 'utf8', env: { PATH: '/usr/bin:/bin', HOME: home } });
assert.equal(packaged.status, 0, packaged.stderr);

const user = join(home, 'user');
const env = {
    HOME: user, PATH: '/usr/bin:/bin', LANG: 'C.UTF-8',
    XDG_CONFIG_HOME: join(user, 'xdg/config'), XDG_DATA_HOME: join(user, 'xdg/data'),
    XDG_CACHE_HOME: join(user, 'xdg/cache'), XDG_STATE_HOME: join(user, 'xdg/state'),
    XDG_RUNTIME_DIR: join(user, 'xdg/runtime'),
    CODEX_HOME: join(user, 'hosts/codex'), COPILOT_HOME: join(user, 'hosts/copilot'),
    HERMES_HOME: join(user, 'hosts/hermes'), DSH_HOME: join(user, 'hosts/dsh'),
    NIMBRA_VSCODE_PROFILE_DIR: join(user, 'hosts/vscode'), OPENCODE_CONFIG_DIR: join(user, 'hosts/opencode'),
};
mkdirSync(user);
// A sanitized build on a busy machine may take minutes to copy and flush its large executable.
const setup = (args) => spawnSync(join(release, 'nimbra'), ['setup', ...args], { env, encoding: 'utf8', timeout: 240_000 });
// The service a connecting set-up started runs in this user's runtime directory.
// Before the suite's own handler removes the home directory.
process.prependListener('exit', () => stopService(join(release, 'nimbra'), env));

const website = 'https://www.nimbra.test';
const endpoint = 'https://api.nimbra.test';
const client = join(user, 'xdg/data/nimbra/client');
const data = join(user, '.nimbra');
const failed = (code) => new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ERROR nimbra command failed code=${code}\\n$`);
const record = (host) => JSON.parse(readFileSync(join(client, 'hosts', `${host}.json`), 'utf8'));
const cursorEntry = () => JSON.parse(readFileSync(join(user, '.cursor/mcp.json'), 'utf8')).mcpServers.nimbra;
const connectionFiles = () => existsSync(join(client, 'connections'))
    ? spawnSync('ls', [join(client, 'connections')], { encoding: 'utf8' }).stdout.split('\n').filter(Boolean) : [];

async function publishSite(kid) {
    const key = (await control('/control/key', { kid })).publicKeyPem;
    const k = (await control('/control/keys')).keys[kid];
    await control('/control/publish', {
        host: 'www.nimbra.test', path: '/nimbra-web-config.json',
        json: { version: 1, endpoint, operator: 'Nimbra Test Network',
                signingKeys: [{ kid, publicKeyPem: key, notBefore: k.notBefore, notAfter: k.notAfter, revoked: false }] },
    });
}

// ---- the tests -----------------------------------------------------------------

let connectionPath;

test('a website set-up writes the connection file once and installs the host bound to it', async () => {
    // The website names the key the service signs with.
    await publishSite('double-1');
    const r = setup(['HTTPS://WWW.Nimbra.Test:443/join?from=mail', '--host', 'cursor']);
    const result = JSON.parse(r.stdout);
    assert.equal(result.releaseInstalled, true, r.stdout + r.stderr);
    assert.equal(result.hostConfigured, true);
    assert.equal(result.installed, undefined);
    assert.equal(result.pendingWebsite, undefined);

    // The file is named by the endpoint and the data directory.
    const key = spawnSync('sh', ['-c', 'printf "%s\\n%s" "$0" "$1" | sha256sum', endpoint, data], { encoding: 'utf8' })
        .stdout.slice(0, 16);
    connectionPath = join(client, 'connections', `service-${key}.json`);
    assert.deepEqual(connectionFiles(), [`service-${key}.json`]);
    assert.equal(statSync(join(client, 'connections')).mode & 0o777, 0o700);
    assert.equal(statSync(connectionPath).mode & 0o777, 0o600);
    const configuration = JSON.parse(readFileSync(connectionPath, 'utf8'));
    assert.equal(configuration.endpoint, endpoint);
    assert.equal(configuration.website, website);
    assert.equal(configuration.dataDirectory, data);
    assert.deepEqual(Object.keys(configuration.trustedKeys), ['double-1']);

    // The host starts the full server with that file; the record names it.
    assert.deepEqual(cursorEntry().args, ['native']);
    assert.equal(cursorEntry().env.NIMBRA_NATIVE_CONFIG, connectionPath);
    const cursor = record('cursor');
    assert.equal(cursor.configPath, connectionPath);
    assert.equal(cursor.endpoint, endpoint);
    assert.equal(cursor.localOnly, false);

    // The completion started the service and connected it: the identity made
    // for this data directory is bound to the service.
    assert.equal(result.serviceConnection, 'ready', r.stdout + r.stderr);
    assert.equal(result.serviceConnectionError, undefined);
    assert.equal(result.connection.endpoint, endpoint);
    assert.match(result.connection.subjectId, /^XQID/);
    assert.equal(r.status, 0, r.stderr);
});

test('an existing connection file is used as it stands', async () => {
    const before = readFileSync(connectionPath);
    await publishSite('site-2');
    const r = setup([website, '--host', 'github-copilot']);
    const result = JSON.parse(r.stdout);
    assert.equal(result.hostConfigured, true, r.stdout + r.stderr);
    assert.deepEqual(readFileSync(connectionPath), before);
    assert.equal(record('github-copilot').configPath, connectionPath);
});

test('another data directory gets its own file; WorkBuddy then stops at the managed preview', async () => {
    const r = setup([website, '--host', 'workbuddy', '--data-dir', join(user, 'other-data')]);
    assert.equal(r.status, 1);
    assert.equal(r.stdout, '');
    assert.match(r.stderr, failed('setup_host_user_scope_unsupported'));
    assert.equal(connectionFiles().length, 2);
    assert.equal(existsSync(join(client, 'hosts', 'workbuddy.json')), false);
});

test('a website out of service keeps the earlier connection and records it as pending', async () => {
    await control('/control/publish', { host: 'www.nimbra.test', path: '/nimbra-web-config.json', status: 503, body: '' });
    const r = setup(['https://www.nimbra.test/again', '--host', 'cursor']);
    assert.equal(r.status, 0, r.stderr);
    const result = JSON.parse(r.stdout);
    assert.equal(result.installed, true);
    assert.equal(result.serviceConnection, 'pending');
    assert.equal(result.pendingWebsite, website);
    assert.equal(result.connection, undefined);
    assert.equal(result.serviceConnectionError, undefined);
    const cursor = record('cursor');
    assert.equal(cursor.configPath, connectionPath);
    assert.equal(cursor.endpoint, endpoint);
    assert.equal(cursor.localOnly, false);
    assert.equal(cursor.pendingWebsite, website);
    assert.deepEqual(cursorEntry().args, ['native']);
    assert.equal(cursorEntry().env.NIMBRA_NATIVE_CONFIG, connectionPath);

    // A host never set up before is installed local-only.
    const copilot = setup(['https://www.nimbra.test', '--host', 'github-copilot-cli']);
    assert.equal(copilot.status, 0, copilot.stderr);
    const cli = record('github-copilot-cli');
    assert.equal(cli.localOnly, true);
    assert.equal(cli.configPath, undefined);
    assert.equal(cli.pendingWebsite, website);
});

test('with no network at all the set-up goes on pending', async () => {
    // A namespace of its own with no network, whose resolver asks a DNS server
    // it cannot reach: the resolver answers a temporary failure.
    const offline = join(home, 'offline');
    mkdirSync(offline);
    writeFileSync(join(offline, 'nsswitch.conf'), 'hosts: files dns\n');
    writeFileSync(join(offline, 'resolv.conf'), 'nameserver 192.0.2.53\noptions timeout:1 attempts:1\n');
    const script = 'mount --bind "$0/nsswitch.conf" /etc/nsswitch.conf && ' +
        'mount --bind "$0/resolv.conf" /etc/resolv.conf && exec "$@"';
    const r = spawnSync('unshare', ['-n', '-m', '--propagation', 'private', '--', 'sh', '-c', script, offline,
                                    join(release, 'nimbra'), 'setup', 'https://www.offline-website.test', '--host', 'claude-code',
                                    '--data-dir', join(user, 'offline-data')],
                        { env, encoding: 'utf8', timeout: 60_000 });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    const result = JSON.parse(r.stdout);
    assert.equal(result.installed, true);
    assert.equal(result.serviceConnection, 'pending');
    assert.equal(result.pendingWebsite, 'https://www.offline-website.test');
    const claude = record('claude-code');
    assert.equal(claude.localOnly, true);
    assert.equal(claude.pendingWebsite, 'https://www.offline-website.test');
    assert.equal(claude.dataDirectory, join(user, 'offline-data'));
    const entry = JSON.parse(readFileSync(join(user, '.claude.json'), 'utf8')).mcpServers.nimbra;
    assert.deepEqual(entry.args, ['integration-mcp', '--data-dir', join(user, 'offline-data')]);
});

test('a misspelt website is an error, not a pending set-up', async () => {
    const r = setup(['https://wwww.nimbra.test', '--host', 'cursor', '--data-dir', join(user, 'third-data')]);
    assert.equal(r.status, 1);
    assert.equal(r.stdout, '');
    assert.match(r.stderr, failed('native_service_configuration_unavailable'));
    assert.equal(existsSync(join(user, 'third-data')), false);
});

await run();
