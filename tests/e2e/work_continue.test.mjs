// The continuation tool of `nimbra native --config` as a host's model calls it
// with the official MCP client, against the service double: a link to a task
// with a case and one material of every kind answers the checked-in text and
// structured content; a text over a mebibyte arrives whole; an unreadable
// person or room becomes an unavailable item, while a dropped session or a
// selection rewritten during a read fails the whole call. Runs inside a
// network and mount namespace of its own like the connected suite (77 when
// one cannot be made).
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';
import { wholeToolTable } from './harness.mjs';

enterNetworkNamespace(import.meta.url);

const here = dirname(fileURLToPath(import.meta.url));
const expectedDir = join(here, '..', 'fixtures', 'work-continue');
const { eventually, readableContent, run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-work-continue-');
const { recordPath, writeRecord, subject, configFile } = await seedSelectedIdentity(home, control);

const website = 'https://www.service.test';
const task = '6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b';
const caseId = '0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d';
const room = '1b2c3d4e-5f60-4172-a384-95a6b7c8d9e0';
const capsule = '2c3d4e5f-6071-4283-b495-a6b7c8d9e0f1';
const version = '3d4e5f60-7182-4394-85a6-b7c8d9e0f1a2';
const context = '4e5f6071-8293-44a5-96b7-c8d9e0f1a2b3';
const project = '5f607182-93a4-45b6-a7c8-d9e0f1a2b3c4';
const post = '60718293-a4b5-46c7-b8d9-e0f1a2b3c4d5';
const person = 'XQID1BBBBBBBBBBBBBBBBBBBBBBBBBBB';
const unavailable = '暂时无法接回这份内容。原页面和选择保留，恢复当前连接后可以继续同一链接。';

const ref = (kind, id, versionId) => (versionId ? { kind, id, versionId } : { kind, id });
const paths = { task: (r) => `/app/tasks/${r.id}`, project: (r) => `/app/projects/${r.id}` };

// The link the website makes for object and materials of this identity.
function link(object, materials = []) {
    const request = { version: 1, endpoint: 'https://service.test', subjectId: subject, object,
        purpose: ' 整理下一步 ', selectedMaterials: materials, returnTo: '/app/tasks' };
    return `${website}${paths[object.kind](object)}#nimbra-work=` +
        Buffer.from(JSON.stringify(request)).toString('base64url');
}

const seed = (method, path, json) => control('/control/answer', { method, path, json });
const seedPerson = (profile) => control('/control/state', { profiles: { [person]: profile } });
const seedTask = async () => {
    await seed('GET', `/v2/tasks/${task}`, { taskId: task, caseId,
        request: { title: '修复构建', summary: '构建失败', workContext: { goal: '恢复发布' } },
        participations: [{ participationId: 'p', deliveries: [{ summary: '补丁已合入', acceptance: { eventId: 'e' } },
            { summary: '测试已补充' }, { summary: ' ' }] }] });
    await seed('POST', `/v2/cases/${caseId}/read`, { caseId, version: 2, results: [
        { id: 'r1', reportedOutcome: 'succeeded', summary: '构建恢复' },
        { id: 'r2', reportedOutcome: 'partial', summary: '一半', limitations: '只在 Linux' },
        { id: 'r3', reportedOutcome: 'odd', summary: '其他' }], coverage: { complete: true, extra: 1 } });
};

async function connect() {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable } });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    const call = async (args) => {
        const result = await client.callTool({ name: 'nimbra_work_continue', arguments: args });
        const readable = readableContent(result);
        assert.equal(readable.length, 1);
        assert.equal(readable[0].type, 'text');
        return { error: result.isError === true, text: readable[0].text, value: result.structuredContent };
    };
    return { client, call };
}

const sourceOf = (got, i) => got.value.sources[i];

test('the tool is listed as its snapshot, read-only', async () => {
    const { client } = await connect();
    try {
        const { tools } = await client.listTools();
        const tool = tools.find((t) => t.name === 'nimbra_work_continue');
        const snapshot = JSON.parse(readFileSync(join(here, '..', 'toolsnaps', 'nimbra_work_continue.json'), 'utf8'));
        assert.deepEqual(tool, snapshot);
        assert.equal(tool.annotations.readOnlyHint, true);
    } finally {
        await client.close();
    }
});

test('a task with its case and a material of every kind answers the expected text and content', async () => {
    const { client, call } = await connect();
    try {
        await seedTask();
        await control('/control/chat/room', { roomId: room, title: '发布讨论',
            answer: { kind: 'group', messages: ['不读'] } });
        await seed('POST', '/v2/capsules/read', { capsuleId: capsule, versionId: version,
            version: { id: version, payload: { title: '构建修复法', version: 2, problemPattern: '构建失败' } },
            sourceReading: { case: { status: 'available', title: '原工作', ref: { id: 'c' } },
                result: { status: 'available', reportedOutcome: 'succeeded', summary: '有效' } } });
        await seed('GET', `/v2/context/${context}`, { metadata: { grantId: context }, contextAccessGranted: true,
            materials: [{ label: '日志', content: '第 3 行报错' }] });
        await seedPerson({ json: { subjectId: person, selfDeclared: { displayName: '安', about: '做构建' } } });
        await seed('GET', `/v2/projects/${project}`, { projectId: project,
            document: { title: '发布', summary: '每周发布' } });
        await seed('GET', `/v2/community/posts/${post}/versions/${version}`,
            { locator: { postId: post, versionId: version }, availability: 'available',
              payload: { title: '经验', body: '先看日志' } });

        const before = Math.floor(Date.now() / 1000);
        const got = await call({ link: link(ref('task', task), [ref('room', room), ref('capsule', capsule, version),
            ref('context', context), ref('person', person), ref('project', project), ref('post', post, version),
            ref('task', task)]) });
        const after = Math.ceil(Date.now() / 1000);
        assert.equal(got.error, false, JSON.stringify(got.value));
        // The identity and the instant of the check are this run's own.
        assert.equal(got.value.subjectId, subject);
        assert.ok(got.value.checkedAt >= before && got.value.checkedAt <= after, String(got.value.checkedAt));
        const value = { ...got.value, subjectId: '<subject>', checkedAt: 0 };
        if (process.env.NIMBRA_E2E_UPDATE_EXPECTED) {
            writeFileSync(join(expectedDir, 'result.txt'), got.text);
            writeFileSync(join(expectedDir, 'result.json'), JSON.stringify(value, null, 2) + '\n');
        }
        assert.equal(got.text, readFileSync(join(expectedDir, 'result.txt'), 'utf8'));
        assert.deepEqual(value, JSON.parse(readFileSync(join(expectedDir, 'result.json'), 'utf8')));
    } finally {
        await client.close();
    }
});

test('a result over a mebibyte reaches a client whose cut is not known shortened to its budget, every source there', async () => {
    const { client, call } = await connect();
    // Each project's summary is far past any host's budget; the answer keeps
    // every source, its reference and the start of its text, and says so.
    // Four-, three- and one-byte characters, so that no cut could split one.
    const projects = [project, '5f607182-93a4-45b6-a7c8-d9e0f1a2b3c5'];
    const summary = (i) => `${i}𝄞段落 one line of the summary\n`.repeat(20_000).trim();
    try {
        await seedTask();
        for (const [i, id] of projects.entries())
            await seed('GET', `/v2/projects/${id}`, { projectId: id, document: { title: `大项目${i}`, summary: summary(i) } });
        const got = await call({ link: link(ref('task', task), projects.map((id) => ref('project', id))) });
        assert.equal(got.error, false, JSON.stringify(got.value).slice(0, 400));
        // What the client's model reads: the readable lines and the JSON copy.
        const read = Buffer.byteLength(got.text) + Buffer.byteLength(JSON.stringify(got.value));
        assert.ok(read <= 11_264 + 64, String(read));
        assert.match(got.value.shortened, /截短/);
        assert.ok(got.text.startsWith(got.value.shortened));
        for (const [i] of projects.entries()) {
            const content = sourceOf(got, i + 1).content;
            assert.ok(content.endsWith('…'), content.slice(-20));
            assert.ok(summary(i).startsWith(content.slice(0, -1)), `the text of project ${i} is not its start`);
        }
    } finally {
        await client.close();
    }
});

test('an unreadable person or room becomes an item with its reason', async () => {
    const { client, call } = await connect();
    const cases = [
        { material: ref('person', person), profile: { status: 403, json: { error: 'forbidden' } }, reason: 'not-permitted' },
        { material: ref('person', person), profile: { status: 404, json: { error: 'subject_not_found' } },
          reason: 'source-unavailable' },
        { material: ref('person', person), profile: { status: 410, json: { error: 'gone' } }, reason: 'source-expired' },
        { material: ref('person', person), profile: { status: 500, json: { error: 'oops' } },
          reason: 'temporarily-unavailable' },
        { material: ref('person', person), fault: { path: '/v1/history/query', apply: true, drop: true },
          reason: 'temporarily-unavailable' },
        { material: ref('room', '7c2c3d4e-5f60-4172-a384-95a6b7c8d9e0'), reason: 'source-unavailable' },
    ];
    const texts = { 'not-permitted': '当前身份不能读取这份资料。', 'source-unavailable': '这份资料目前不可读。',
        'source-expired': '这份资料的可读期限已结束。',
        'temporarily-unavailable': '暂时无法核对这份资料，连接恢复后可以继续。' };
    try {
        await seedTask();
        for (const c of cases) {
            const label = JSON.stringify(c);
            await seedPerson(c.profile ?? { json: { subjectId: person, selfDeclared: { displayName: '安' } } });
            if (c.fault) await control('/control/fault', { method: 'POST', times: 1, ...c.fault });
            await control('/control/log/clear', {});
            const got = await call({ link: link(ref('task', task), [c.material]) });
            assert.equal(got.error, false, label);
            const item = sourceOf(got, 1);
            assert.equal(item.state, 'unavailable', label);
            assert.equal(item.reason, c.reason, label);
            assert.deepEqual(item.object, c.material, label);
            assert.ok(got.text.includes(`所选资料：${texts[c.reason]}`), label);
            // The read after the failed one still checks the connection: the
            // task's case was read before it, nothing after it.
            const log = (await control('/control/log')).log.map((e) => `${e.method} ${e.path}`);
            assert.equal(log.at(-1), c.material.kind === 'person' ? 'POST /v1/history/query'
                : `POST /v2/chat/rooms/${c.material.id}/read`, label);
        }
    } finally {
        await seedPerson({});
        await client.close();
    }
});

test('a dropped session or a selection rewritten during a read fails the whole call', async () => {
    const { client, call } = await connect();
    const selection = readFileSync(recordPath('native-selection:https://service.test'));
    const failure = (error) => ({ error, bodyDisclosed: false, permissionExpanded: false, businessMutation: false });
    try {
        await seedTask();
        await seedPerson({ status: 409, json: { error: 'binding_revoked' } });
        let got = await call({ link: link(ref('task', task), [ref('person', person)]) });
        assert.deepEqual(got, { error: true, text: unavailable, value: failure('work_continuation_connection_changed') });

        // The service answers the person read late; the selection moves meanwhile.
        await seedPerson({ delay: 1.5, json: { subjectId: person, selfDeclared: { displayName: '安' } } });
        await control('/control/log/clear', {});
        const pending = call({ link: link(ref('task', task), [ref('person', person), ref('project', project)]) });
        // The double logs the person read when it arrives and holds its answer after.
        await eventually(async () => (await control('/control/log')).log.some((e) => e.path === '/v1/history/query'),
                         'the person read reached the service');
        writeRecord('native-selection:https://service.test', { ...JSON.parse(selection), revision: 2 });
        got = await pending;
        assert.deepEqual(got, { error: true, text: unavailable, value: failure('work_continuation_unavailable') });
        writeFileSync(recordPath('native-selection:https://service.test'), selection, { mode: 0o600 });

        // Last: the expired session is dropped and stays so for this suite.
        await seedPerson({ status: 401, json: { error: 'session_expired' } });
        got = await call({ link: link(ref('task', task), [ref('person', person)]) });
        assert.deepEqual(got, { error: true, text: unavailable, value: failure('work_continuation_unavailable') });
        assert.ok(!JSON.stringify(got).includes('nimbra-work'));
    } finally {
        writeFileSync(recordPath('native-selection:https://service.test'), selection, { mode: 0o600 });
        await seedPerson({});
        await client.close();
    }
});

await run();
