// An answer past the host's budget read to its end as a careful model reads
// it: every nextCall that names a window called exactly as named, the
// record rebuilt from its windows (long texts joined, or the JSON text joined
// and read back).

const ellipsis = '…';

// The arguments of a named call that hold the continuation, at any depth of
// nimbra_tools_call; null for a call that names no window.
export function windowArguments(call) {
    const args = call?.arguments;
    if (!args || typeof args !== 'object') return null;
    if (typeof args.textWindow === 'string') return args;
    const inner = args.arguments;
    return inner && typeof inner === 'object' && typeof inner.textWindow === 'string' ? inner : null;
}

function joined(value, at, texts) {
    if (typeof value === 'string') {
        if ([...value].length <= 160 && !texts.has(at) && !value.endsWith(ellipsis)) return value;
        const piece = value.endsWith(ellipsis) ? value.slice(0, -ellipsis.length) : value;
        texts.set(at, (texts.get(at) ?? '') + piece);
        return texts.get(at);
    }
    if (Array.isArray(value)) return value.map((v, i) => joined(v, `${at}/${i}`, texts));
    if (value && typeof value === 'object')
        return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, joined(v, `${at}/${k}`, texts)]));
    return value;
}

// Reads from the call first ({name, arguments}) with callTool (the client's
// callTool), or from its answer when given, to the last window. Answers the
// record, every answer, the call named after the last window (the next
// page's, or null) and the refusal met on the way (its code, or null).
export async function readWhole(callTool, first, answer = null, most = 400) {
    const texts = new Map();
    let json = null;
    let record = null;
    const answers = [];
    let call = first;
    for (let n = 0; n < most; n += 1) {
        const result = answer ?? await callTool(call);
        answer = null;
        answers.push(result);
        const content = result.structuredContent ?? {};
        if (result.isError) return { record, answers, next: null, refused: content.error ?? 'error' };
        if (typeof content.jsonText === 'string' && content.shortened !== undefined) json = (json ?? '') + content.jsonText;
        else record = joined(content, '', texts);
        const onward = content.nextCall;
        if (!windowArguments(onward)) {
            if (json !== null) record = JSON.parse(json);
            else if (record) {
                delete record.shortened;
                delete record.nextCall;
            }
            return { record, answers, next: onward ?? null, refused: null };
        }
        call = onward;
    }
    throw new Error(`${first.name}: no end of the windows in ${most} answers`);
}
