// A reviewed write called through nimbra_tools_call by the official MCP
// clients, against the service double inside a network namespace: the 1.x
// client answers the person's choice by form elicitation, the 2.x client
// pinned to 2026-07-28 by the input request it repeats the call with. Either
// way a yes creates the room once, a no creates nothing, the answer is the
// inner tool's own, and an answer given for one call is refused for another.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';

import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const { run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-tools-call-');
const { configFile } = await seedSelectedIdentity(home, control);
const { Client } = await import('@modelcontextprotocol/client');
const { StdioClientTransport } = await import('@modelcontextprotocol/client/stdio');

const MODERN = '2026-07-28';
const creates = async () => (await control('/control/log')).log
    .filter((e) => e.method === 'POST' && e.path === '/v2/chat/rooms/create').length;
const create = (title = 'Team', roomId = randomUUID()) => ({ name: 'nimbra_tools_call',
    arguments: { name: 'nimbra_chat_create', arguments: { roomId, operationId: randomUUID(), title } } });
const transport = (Transport) => new Transport({ command: nimbra, args: ['native', '--config', configFile], env,
    stderr: 'inherit' });

// A person who answers each question with person.answer.
function person() {
    const self = { answer: 'decline', asked: [] };
    self.reply = (params) => {
        self.asked.push(params.message);
        return self.answer === 'accept' ? { action: 'accept', content: { confirm: true } } : { action: self.answer };
    };
    return self;
}

test('the 1.x client: the form elicitation the inner tool asks decides its one write', async () => {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    // Claude Code's name: a host that lists the start set.
    const client = new sdk.Client({ name: 'claude-code', version: '2.1.358' }, { capabilities: { elicitation: {} } });
    const you = person();
    client.setRequestHandler(ElicitRequestSchema, async (request) => you.reply(request.params));
    await client.connect(transport(sdk.StdioClientTransport));
    try {
        await control('/control/log/clear', {});
        const no = await client.callTool(create());
        assert.deepEqual(no.structuredContent, { state: 'declined', sideEffect: false });
        assert.equal(await creates(), 0);
        you.answer = 'accept';
        const call = create('Launch');
        const yes = await client.callTool(call);
        assert.deepEqual(yes.structuredContent, { created: true, roomId: call.arguments.arguments.roomId, title: 'Launch' });
        assert.equal(await creates(), 1);
        assert.equal(you.asked.length, 2);
        assert.match(you.asked[1], /^创建对话\n对话：Launch/);
    } finally {
        await client.close();
    }
});

test('the 2.x client under 2026-07-28: the input request it answers on the repeated call reaches the inner tool', async () => {
    const you = person();
    const connect = async (inputRequired) => {
        const client = new Client({ name: 'codex-mcp-client', version: '0.177.3' }, {
            capabilities: { elicitation: { form: {} } }, versionNegotiation: { mode: { pin: MODERN } },
            ...(inputRequired ? { inputRequired } : {}) });
        client.setRequestHandler('elicitation/create', async (request) => you.reply(request.params));
        await client.connect(transport(StdioClientTransport));
        assert.equal(client.getNegotiatedProtocolVersion(), MODERN);
        return client;
    };
    const client = await connect();
    try {
        await control('/control/log/clear', {});
        const no = await client.callTool(create());
        assert.deepEqual(no.structuredContent, { state: 'declined', sideEffect: false });
        assert.equal(await creates(), 0);
        you.answer = 'accept';
        const call = create('Launch');
        const yes = await client.callTool(call);
        assert.deepEqual(yes.structuredContent, { created: true, roomId: call.arguments.arguments.roomId, title: 'Launch' });
        assert.equal(await creates(), 1);
        assert.equal(you.asked.length, 2);
    } finally {
        await client.close();
    }

    // By hand: the token of one call, with a yes, spent on another.
    const byHand = await connect({ autoFulfill: false });
    try {
        const asked = create('Asked');
        const first = await byHand.callTool(asked, { allowInputRequired: true });
        assert.equal(first.resultType, 'input_required');
        const yes = { choice: { action: 'accept', content: { confirm: true } } };
        const other = create('Other');
        for (const redirected of [other, { ...asked, arguments: { ...asked.arguments,
            arguments: { ...asked.arguments.arguments, title: 'Changed' } } },
        { name: 'nimbra_tools_call', arguments: { name: 'nimbra_local_archive_configure',
            arguments: { enabled: false, sessions: [] } } }]) {
            const refused = await byHand.callTool({ ...redirected, requestState: first.requestState, inputResponses: yes });
            assert.deepEqual(refused.structuredContent, { error: 'native_choice_changed_or_expired' },
                JSON.stringify(redirected));
        }
        assert.equal(await creates(), 1);
        const done = await byHand.callTool({ ...asked, requestState: first.requestState, inputResponses: yes });
        assert.equal(done.structuredContent.created, true, JSON.stringify(done));
        assert.equal(await creates(), 2);
    } finally {
        await byHand.close();
    }
});

await run();
