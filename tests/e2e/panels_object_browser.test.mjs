// A task's object panel with its help session in headless Chromium as an MCP
// Apps host shows it, used as a person would through a copy of `nimbra
// native` (the page directory beside it): the task's body; a draft typed and
// saved, found again by a second view of the task and refused when saved over
// a newer revision; current offers chosen and saved, a changed one refused;
// an invitation the agent prepared, previewed on the page with its recipients,
// declined in the host and then executed once the host's question is accepted; the hand-off at the end.
// A capsule's and a project's bodies show as plain text, texts the service
// left out are left out, and a body naming another object is not shown. No
// draft text appears in the text or structured content of any result the
// host saw. Runs in a network and mount namespace of its own where the double
// is the service (77 when one cannot be made).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const distSource = process.argv[3];
if (!distSource) {
    console.error(`usage: node ${process.argv[1]} <path of nimbra> <panel dist directory>`);
    process.exit(2);
}

const { browserParts, run, test } = await import('./harness.mjs');
const { browsePanel, installBesideDist, texts, waitText } = await import('./panel_support.mjs');
const { chromiumPath, puppeteer } = await browserParts();

const { control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-panels-object-browser-');
const { configFile, subject } = await seedSelectedIdentity(home, control);

// A copy of the executable with the page directory beside it serves the profile.
const executable = installBesideDist({ nimbra, home, env, distSource });

// The official client as the host: every question it is asked is kept and
// answered with client.answer ("accept" unless the test says otherwise).
async function connect() {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { elicitation: {} } });
    client.asked = [];
    client.answer = 'accept';
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        client.asked.push(request.params.message);
        return client.answer === 'accept' ? { action: 'accept', content: { confirm: true } } : { action: client.answer };
    });
    await client.connect(new sdk.StdioClientTransport({ command: executable, args: ['native', '--config', configFile],
        env, stderr: 'inherit' }));
    return client;
}

// Two capsules the help session's query finds; the second one's version can
// move on.
const capsule = (id, digest) => ({ type: 'capsule', id, ref: { id, version: digest }, sourceVersion: digest,
    capabilityVerified: false, source: { sourceKind: 'capsule', id, version: digest },
    record: { title: `Capsule ${id}`, authorId: subject } });
async function seedCapsules(secondDigest) {
    const page = { schemaVersion: 2, capabilityVerified: false, type: 'capsule', checkedAt: 1_700_000_000,
        nextCursor: null, endpoint: 'https://service.test',
        items: [capsule('cap-1', 'ab'.repeat(32)), capsule('cap-2', secondDigest)] };
    await control('/control/answer', { path: '/v2/search/query', match: { type: 'capsule' }, body: JSON.stringify(page) });
}

// The button of the frame whose text is label, within scope.
async function press(frame, label, scope = 'main') {
    for (const b of await frame.$$(`${scope} button`))
        if ((await b.evaluate((n) => n.textContent)) === label) return b.click();
    throw new Error(`no button ${label} in ${scope}`);
}
// Until the status line reads expected.
const statusReads = (frame, expected) => waitText(frame, '#status', expected);
// Replaces what the textarea holds by typed, as a person would.
async function retype(frame, selector, typed) {
    await frame.$eval(selector, (n) => { n.value = ''; });
    await frame.type(selector, typed);
}

test('a person works a task and its help session on the page, from its draft to the hand-off', async () => {
    await control('/control/state', { checkTaskConsents: true });
    await seedCapsules('cd'.repeat(32));
    const [ada, invitee] = ['XQID' + '0'.repeat(27) + '5', 'XQID' + '0'.repeat(27) + '9'];
    await control('/control/state', { profiles: { [ada]: { json: { selfDeclared: { displayName: ' Ada ' } } } } });
    const client = await connect();
    const help = async (name, args) => {
        const result = await client.callTool({ name, arguments: args });
        assert.notEqual(result.isError, true, `${name}: ${JSON.stringify(result.structuredContent)}`);
        return result.structuredContent;
    };
    try {
        // The agent's help session: two offers on the two capsules, then the
        // task published after the person's yes.
        const sessionId = (await help('nimbra_help_start', { localTaskRef: 'conversation 21' })).id;
        const queried = await help('nimbra_help_query', { sessionId, query: 'flaky runners' });
        const basis = queried.results[0].basis;
        assert.equal(basis.length, 2);
        const offer = (id, record, description) => ({ id, path: 'capsule-or-history', helpDescription: description,
            userFacingReason: 'It fixed the same runner', interventionKinds: ['advice'], basisKeys: [record.key],
            participants: [{ id: subject, kind: 'person', basisKey: record.key }], environmentDifferences: [],
            conditions: [] });
        const offers = [offer(randomUUID(), basis[0], 'Reuse the retry capsule'),
            offer(randomUUID(), basis[1], 'Pin the runner image')];
        const before = (await help('nimbra_help_get', { sessionId })).revision;
        await help('nimbra_help_compose', { sessionId, expectedRevision: before, offers });
        const request = { title: 'Flaky runner', summary: 'The runner dies', goal: 'Fix CI', currentSituation: 'Fails' };
        const prepared = await help('nimbra_help_prepare_action', { sessionId, kind: 'publish-task', request });
        const published = await help('nimbra_help_execute_action',
            { sessionId, operationId: prepared.operationId, payloadHash: prepared.payloadHash });
        assert.equal(published.operation.state, 'acknowledged', JSON.stringify(published));
        const taskId = published.operation.taskId;
        assert.equal(client.asked.length, 1);
        const participationId = randomUUID();
        await control('/control/answer', { method: 'GET', path: `/v2/tasks/${taskId}`,
            json: { schemaVersion: 2, taskId, version: 1, requesterId: ada, caseId: null, state: 'open',
                enrollmentOpen: true, request: { title: 'Flaky runner', summary: 'The CI runner dies after 40 minutes.' },
                participations: [{ participationId, subjectId: invitee, state: 'proposed', scopeVersion: 1 }] } });

        // Every result the host saw: the page's calls and the agent's.
        const seen = [];
        const callTool = async (params) => {
            const result = await client.callTool(params);
            seen.push({ name: params.name, result });
            return result;
        };
        const object = { kind: 'task', id: taskId };
        const first = await callTool({ name: 'nimbra_panel', arguments: { object, helpSessionId: sessionId } });
        assert.notEqual(first.isError, true, JSON.stringify(first));
        const [draft, newer, unsaved] = ['Ask Ada about runner 7 — 草稿', 'Runner 7 logs are attached', 'Also bay C'];
        const { uri } = JSON.parse(readFileSync(join(distSource, 'manifest.json'), 'utf8'));
        await browsePanel({ puppeteer, chromiumPath, env, home, client, uri, callTool }, async (page, frame) => {
            const deliver = (result) => page.evaluate((r) => window.sendToolResult(r), result);
            await deliver(first);
            await waitText(frame, 'h2.object-title', 'Flaky runner');
            const facts = await texts(frame, '.object-body dl > *');
            assert.deepEqual(facts, ['摘要', 'The CI runner dies after 40 minutes.', '状态', '进行中', '开放报名', '是']);
            assert.deepEqual(await texts(frame, 'ul.participations li'), [`${invitee} · proposed`]);
            assert.deepEqual(await texts(frame, '.toolbar button'),
                ['刷新', '在浏览器中打开', '主动匹配', '发布任务', '参与任务']);
            assert.deepEqual(await texts(frame, 'ul.paths li span.title'),
                ['继续当前 AI', 'Capsule／历史方案', '开放协助', '赏金／专家协助']);
            assert.deepEqual(await texts(frame, 'ul.paths li span.count'), ['帮助 0 项', '帮助 2 项', '帮助 0 项', '帮助 0 项']);
            assert.equal(await frame.$eval('.help-state', (n) => n.textContent), '状态：进行中');

            // The draft, saved on this device; a second view of the task finds it.
            await frame.type('#draft', draft);
            await press(frame, '保存草稿');
            await statusReads(frame, '草稿已保存在本机。');
            const second = await callTool({ name: 'nimbra_panel', arguments: { object, helpSessionId: sessionId } });
            const viewId = second.structuredContent.viewId;
            assert.notEqual(viewId, first.structuredContent.viewId);
            await deliver(second);
            await frame.waitForFunction((v) => document.querySelector('#draft')?.value === v, { timeout: 30_000 }, draft);
            // Saved meanwhile through the first view: the second's save is stale.
            const elsewhere = await callTool({ name: 'nimbra_panel_draft_save',
                arguments: { viewId: first.structuredContent.viewId, expectedRevision: 1, draft: newer } });
            assert.equal(elsewhere.structuredContent.draft.revision, 2, JSON.stringify(elsewhere));
            await retype(frame, '#draft', unsaved);
            await press(frame, '保存草稿');
            await statusReads(frame, '草稿已在别处更新，这次没有保存。点击“刷新”载入最新草稿。');
            assert.equal(await frame.$eval('#draft', (n) => n.value), unsaved);
            await press(frame, '刷新');
            await frame.waitForFunction((v) => document.querySelector('#draft')?.value === v, { timeout: 30_000 }, newer);
            assert.equal(await frame.$eval('pre.replaced', (n) => n.textContent), `未保存的内容：\n${unsaved}`);

            // Both offers are current: the first is chosen and saved.
            const ticks = await frame.$$eval('input.offer', (nodes) => nodes.map((n) => [n.value, n.checked]));
            assert.deepEqual(ticks, offers.map((o) => [o.id, false]));
            await frame.click(`input.offer[value="${offers[0].id}"]`);
            await press(frame, '保存选择');
            await statusReads(frame, '选择已保存。');
            assert.deepEqual((await help('nimbra_help_get', { sessionId })).selectedHelpIds, [offers[0].id]);
            assert.equal(await frame.$eval(`input.offer[value="${offers[0].id}"]`, (n) => n.checked), true);
            // The second capsule moves on before the person adds its offer.
            await seedCapsules('ef'.repeat(32));
            await frame.click(`input.offer[value="${offers[1].id}"]`);
            await press(frame, '保存选择');
            await statusReads(frame, '所选帮助的来源已有变化，未保存。请刷新后重新选择。');
            assert.deepEqual((await help('nimbra_help_get', { sessionId })).selectedHelpIds, [offers[0].id]);
            await press(frame, '刷新');
            await frame.waitForFunction((id) => document.querySelector(`li[data-offer="${id}"]`)?.dataset.state === 'changed',
                { timeout: 30_000 }, offers[1].id);
            assert.deepEqual(await frame.$$eval('input.offer', (nodes) => nodes.map((n) => n.value)), [offers[0].id]);

            // The agent prepares an invitation; the person previews it on the
            // page, sees who receives it and confirms it in the host.
            const eventId = randomUUID();
            const note = 'Could you look at runner 7?';
            const invitation = await callTool({ name: 'nimbra_panel_action_prepare', arguments: { viewId, action: {
                kind: 'task-event', payloadJson: JSON.stringify({ taskId, event: { eventId, expectedTaskVersion: 1,
                    kind: 'invite', recipientId: invitee, note, expiresAt: 4_102_444_800 } }) } } });
            assert.notEqual(invitation.isError, true, JSON.stringify(invitation));
            assert.equal(invitation.structuredContent.preview.exactContentInComponent, true);
            await press(frame, '刷新');
            await frame.waitForSelector(`li[data-operation="${eventId}"]`, { timeout: 30_000 });
            assert.equal(await frame.$eval(`li[data-operation="${eventId}"] .state`, (n) => n.textContent), '待确认');
            await press(frame, '预览', `li[data-operation="${eventId}"]`);
            await frame.waitForSelector('.preview ul.recipients', { timeout: 30_000 });
            assert.deepEqual(await texts(frame, '.preview ul.recipients li span.name'), ['Ada', '未公开名称的成员']);
            assert.deepEqual(await texts(frame, '.preview ul.recipients li span.id'), [ada, invitee]);
            const shown = JSON.parse(await frame.$eval('.preview pre.payload', (n) => n.textContent));
            assert.equal(shown.event.note, note);
            assert.equal(shown.event.recipientId, invitee);
            await control('/control/log/clear', {});
            // Declined in the host first: nothing is sent and the preview stays.
            client.answer = 'decline';
            await press(frame, '确认执行');
            await statusReads(frame, '你已取消，操作没有执行。');
            assert.equal(client.asked.length, 2);
            assert.match(client.asked[1], /确认下列操作内容和接收人。/);
            assert.match(client.asked[1], /Ada/);
            assert.equal(await frame.$eval('.action-result', (n) => n.textContent), '操作结果：已取消');
            assert.equal(await frame.$eval(`li[data-operation="${eventId}"] .state`, (n) => n.textContent), '待确认');
            assert.deepEqual(await texts(frame, '.preview ul.recipients li span.name'), ['Ada', '未公开名称的成员']);
            client.answer = 'accept';
            await press(frame, '确认执行');
            await statusReads(frame, '操作状态：已完成');
            assert.equal(client.asked.length, 3);
            assert.equal(await frame.$eval('.action-result', (n) => n.textContent), '操作结果：已完成');
            assert.equal(await frame.$eval(`li[data-operation="${eventId}"] .state`, (n) => n.textContent), '已完成');
            assert.equal(await frame.$('.preview'), null);
            const writes = (await control('/control/log')).log.filter((e) => e.path === `/v2/tasks/${taskId}/events`);
            assert.equal(writes.length, 1);

            await press(frame, '完成并交回');
            await statusReads(frame, '已交回原工作。');
            assert.equal(await frame.$eval('.help-state', (n) => n.textContent), '状态：已交回原工作');
            assert.equal(await frame.$eval('p.handoff', (n) => n.textContent), '已交回原工作。');
            assert.equal(await frame.$('#finish'), null);
        });

        const finished = seen.filter((s) => s.name === 'nimbra_panel_finish');
        assert.equal(finished.length, 1);
        assert.equal(finished[0].result.structuredContent.handoff.taskId, taskId);
        const executed = seen.filter((s) => s.name === 'nimbra_panel_action_execute');
        assert.deepEqual(executed.map((s) => s.result.structuredContent.actionResult.state), ['declined', 'acknowledged']);
        assert.equal(executed[0].result.structuredContent.choice.sideEffect, false);
        for (const { name, result } of seen) {
            for (const typed of [draft, 'Ask Ada about runner 7', newer, unsaved]) {
                for (const item of result.content ?? [])
                    assert.equal(JSON.stringify(item).includes(typed), false, `${name} text`);
                assert.equal(JSON.stringify(result.structuredContent ?? null).includes(typed), false, `${name} structured`);
            }
        }
    } finally {
        await client.close();
    }
}, { limitSeconds: 170 });

test('each kind of object shows its body as plain text, and a body of another object not at all', async () => {
    const [capsuleId, projectId, postId, versionId] = [randomUUID(), randomUUID(), randomUUID(), randomUUID()];
    const cases = [
        { object: { kind: 'capsule', id: capsuleId }, method: 'POST', path: '/v2/capsules/read',
            answer: { capsuleId, versionId, revision: 4, sourceStatus: 'active', deprecated: true, securityIssue: false,
                sourceNeedsReview: true, version: { title: '<b>Retry</b> flaky runners', summary: null,
                    problemPattern: 'Runners die mid-job', solutionStrategy: 'Retry twice, then pin the image',
                    applicableScope: null, verificationMethod: 'Ten green runs', license: 'MIT',
                    limitations: ['Linux only', 7], tools: ['bash'], skills: [], mcpRefs: [],
                    environment: { name: 'Debian', version: null } } },
            title: '<b>Retry</b> flaky runners',
            facts: ['状态', '进行中', '问题模式', 'Runners die mid-job', '解决思路', 'Retry twice, then pin the image',
                '验证方法', 'Ten green runs', '许可', 'MIT', '环境', 'Debian', '局限', 'Linux only', '工具', 'bash'],
            flags: ['已弃用', '来源需要复核'] },
        { object: { kind: 'project', id: projectId }, method: 'GET', path: `/v2/projects/${projectId}`,
            answer: { projectId, revision: 3, state: 'archived', classification: 'internal',
                document: { title: 'Depot audit', summary: 'Audit of depot 3' } },
            title: 'Depot audit', facts: ['摘要', 'Audit of depot 3', '状态', '已归档', '分类', 'internal'], flags: [] },
        { object: { kind: 'post', id: postId, versionId }, method: 'POST', path: '/v2/capsules/read',
            answer: { capsuleId: randomUUID(), versionId, version: { title: 'Someone else' } }, title: '' },
    ];
    const client = await connect();
    try {
        const { uri } = JSON.parse(readFileSync(join(distSource, 'manifest.json'), 'utf8'));
        await browsePanel({ puppeteer, chromiumPath, env, home, client, uri }, async (page, frame) => {
            for (const c of cases) {
                await control('/control/answer', { method: c.method, path: c.path, json: c.answer });
                const opened = await client.callTool({ name: 'nimbra_panel', arguments: { object: c.object } });
                assert.notEqual(opened.isError, true, JSON.stringify(opened));
                await page.evaluate((r) => window.sendToolResult(r), opened);
                await frame.waitForFunction((v) => window.document.querySelector('main')?.dataset.view === v,
                    { timeout: 30_000 }, opened.structuredContent.viewId);
                assert.equal(await frame.$eval('h2.object-title', (n) => n.textContent), c.title, c.object.kind);
                assert.equal(await frame.$('h2.object-title b'), null);
                if (!c.facts) {
                    assert.equal(await frame.$eval('p.source-error', (n) => n.textContent), '当前内容暂不可用。');
                    assert.equal(await frame.$('.object-body'), null);
                    continue;
                }
                assert.deepEqual(await texts(frame, '.object-body > dl > dt, .object-body > dl > dd'), c.facts, c.object.kind);
                assert.deepEqual(await texts(frame, '.object-body .flags span'), c.flags, c.object.kind);
                assert.equal(await frame.$('.help h3'), null);
            }
        });
    } finally {
        await client.close();
    }
}, { limitSeconds: 120 });

await run();
