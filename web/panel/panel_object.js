// One remote object's view: its body as the service reports it now, the
// ways back to it in the browser, the device-local draft, and for a room its
// conversation window with the person's reply, sent under one client-made
// message id that is kept, with the exact text, until the room confirms it.
// Texts from the service are outside input: they only ever become text nodes.
let objectView = null;
let objectShown = false;
let outgoing = null;
// The tool the page last asked for, to word what its answer means.
let asked = "";
// Per view id: what the person typed, the revision it was loaded at, and
// whether it was changed since; the help selection and navigation alike.
const local = new Map();

function messageId() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return h.slice(0, 8) + "-" + h.slice(8, 12) + "-" + h.slice(12, 16) + "-" + h.slice(16, 20) + "-" + h.slice(20);
}

const objectErrors = {
  chat_message_conflict: "这条回复已改动，不能以原消息再次发送。",
  panel_message_pending: "上一条回复仍在确认中。",
  chat_agent_not_authorized: "当前没有回复这个房间的授权。",
  panel_view_expired: "此视图已过期，请重新打开。",
  panel_draft_conflict: "草稿已在别处更新，这次没有保存。点击“刷新”载入最新草稿。",
  panel_room_required: "只有房间可以保存回复草稿。",
  panel_object_required: "当前无法打开浏览器。",
  panel_navigation_mismatch: "这个浏览器页面不是从此视图打开的。",
  panel_identity_changed: "身份或连接已变化，请重新打开此视图。",
  panel_connection_changed: "身份或连接已变化，请重新打开此视图。",
  panel_closed: "面板已关闭，请重新打开。",
  panel_help_session_required: "此视图没有帮助会话。",
  help_selection_refresh_required: "所选帮助的来源已有变化，未保存。请刷新后重新选择。",
  help_session_changed: "帮助会话已有更新，未保存。请刷新后再试。",
  help_action_preview_changed: "操作内容已变化，请重新预览后再确认。",
  help_authorization_preview_changed: "操作的授权已变化，请重新预览后再确认。",
  help_reconcile_original_operation: "这项操作需要先核对回执。",
  panel_action_review_required: "当前无法请你确认，操作没有执行。",
  panel_action_review_failed: "确认没有完成，操作没有执行。",
};

const savedNotes = {
  nimbra_panel_draft_save: "草稿已保存在本机。",
  nimbra_panel_reply_draft_save: "回复草稿已保存在本机。",
  nimbra_panel_select: "选择已保存。",
};

function viewState(viewId) {
  if (!local.has(viewId)) {
    local.set(viewId, { draft: null, replyDraft: null, selection: null, navigationId: null, opened: null,
      preview: null, actionResult: null, choice: null, handoff: null });
  }
  return local.get(viewId);
}

// A draft as the service gave it: the text arrives only in the component's
// metadata. What the person changed since the revision it was loaded at is
// kept; a newer revision replaces it, and the replaced text stays visible.
function takeDraft(state, key, shown, hidden) {
  const summary = shown[key];
  const full = hidden && hidden[key];
  const current = state[key];
  if (!summary && !full) return;
  const revision = summary && Number.isInteger(summary.revision) ? summary.revision : full && full.revision;
  if (!full || typeof full.text !== "string") {
    // Without the text nothing the person typed is replaced; an unseen draft
    // with content is not overwritten by a save from an empty box.
    if (!current) state[key] = { text: "", revision, dirty: false, unknown: !!(summary && summary.hasContent) };
    return;
  }
  if (current && current.dirty && current.revision === revision) return;
  const replaced = current && current.dirty && current.text !== full.text ? current.text : null;
  state[key] = { text: full.text, revision, dirty: false, unknown: false, replaced };
}

function showObject(result) {
  const shown = result.structuredContent;
  const hidden = result._meta && result._meta.nimbraPanel;
  const tool = asked;
  asked = "";
  if (shown.error) {
    statusLine.textContent = objectErrors[shown.error] || "操作未完成。";
    for (const b of main.querySelectorAll("button")) if (!b.dataset.off) b.disabled = false;
    return;
  }
  const state = viewState(shown.viewId);
  takeDraft(state, "draft", shown, hidden);
  takeDraft(state, "replyDraft", shown, hidden);
  if (shown.navigationId && shown.viewId && shown.schemaVersion === undefined) {
    // An opened page: the view itself is unchanged.
    state.navigationId = shown.navigationId;
    state.opened = shown;
    statusLine.textContent = shown.launched ? "已请求在浏览器中打开。" : "无法打开浏览器，请手动访问下方地址。";
    if (objectView && objectView.viewId === shown.viewId) renderObject();
    return;
  }
  if (shown.schemaVersion === undefined) {
    // A draft saved: only its own member came back.
    statusLine.textContent = savedNotes[tool] || "";
    if (objectView && objectView.viewId === shown.viewId) renderObject();
    return;
  }
  if (objectView && objectView.viewId !== shown.viewId) outgoing = null;
  objectView = shown;
  takeHelp(state, shown, hidden);
  objectShown = true;
  renderObject();
  statusLine.textContent = shown.sourceError ? "当前内容暂不可用。" : savedNotes[tool] || helpNote(state, tool) || "";
  const messages = shown.messageResult;
  if (outgoing && messages && messages.clientMessageId === outgoing.clientMessageId) {
    if (messages.state === "accepted") {
      outgoing = null;
      statusLine.textContent = "回复已发送。";
      clearReplyDraft(state);
    } else {
      statusLine.textContent = "回复尚未确认，再次发送会沿用同一条消息。";
    }
  }
}

// The page's own calls; every button waits for its answer.
async function objectCall(name, args) {
  asked = name;
  for (const b of main.querySelectorAll("button")) b.disabled = true;
  statusLine.textContent = "处理中…";
  try {
    show(await app.callServerTool({ name, arguments: args }));
  } catch (e) {
    statusLine.textContent = "操作未完成。";
  }
  for (const b of main.querySelectorAll("button")) if (!b.dataset.off) b.disabled = false;
}

function renderObject() {
  for (const b of document.querySelectorAll("nav button")) b.setAttribute("aria-pressed", "false");
  main.replaceChildren();
  detail.textContent = "";
  const view = objectView;
  main.dataset.view = view.viewId;
  const state = viewState(view.viewId);
  const source = view.source || {};
  main.append(element("h2", text(source.title), { class: "object-title" }));
  main.append(navigation(view, state));
  if (view.sourceError) main.append(element("p", "当前内容暂不可用。", { class: "source-error" }));
  else if (view.source) main.append(objectBody(view.object ? view.object.kind : "", source));
  if (source.conversation) main.append(conversationView(source.conversation, state));
  main.append(helpSection(view, state));
  main.append(draftBox(view, state));
}

function navigation(view, state) {
  const bar = element("div", undefined, { class: "toolbar" });
  bar.append(button("刷新", () => objectCall("nimbra_panel_refresh", { viewId: view.viewId })));
  if (view.objectUrl) bar.append(button("在浏览器中打开", () => objectCall("nimbra_panel_open", { viewId: view.viewId })));
  for (const entry of view.activeEntries || [])
    bar.append(button(text(entry.label), () => objectCall("nimbra_panel_open", { viewId: view.viewId, entry: entry.id })));
  if (state.navigationId)
    bar.append(button("从浏览器返回", () => objectCall("nimbra_panel_return",
      { viewId: view.viewId, navigationId: state.navigationId })));
  const box = element("section", undefined, { class: "navigation" });
  box.append(bar);
  if (state.opened && !state.opened.launched && state.opened.url)
    box.append(element("p", text(state.opened.url), { class: "opened-url" }));
  const paths = element("ul", undefined, { class: "paths" });
  for (const path of view.paths || []) {
    const row = element("li");
    row.append(element("span", text(path.label), { class: "title" }),
      element("span", "帮助 " + text(path.selectedHelpCount) + " 项", { class: "count" }));
    paths.append(row);
  }
  box.append(paths);
  return box;
}

function rows(list, pairs) {
  for (const [label, value] of pairs) {
    if (value === null || value === undefined || value === "") continue;
    list.append(element("dt", label), element("dd", text(value)));
  }
  return list;
}

const states = { open: "进行中", closed: "已关闭", active: "进行中", archived: "已归档", draft: "草稿" };
function yesNo(value) { return value === true ? "是" : value === false ? "否" : null; }

function objectBody(kind, source) {
  const box = element("section", undefined, { class: "object-body" });
  const facts = element("dl");
  rows(facts, [["摘要", source.summary], ["状态", states[source.state] || source.state]]);
  if (kind === "task") {
    rows(facts, [["开放报名", yesNo(source.enrollmentOpen)]]);
    box.append(facts);
    const list = element("ul", undefined, { class: "participations" });
    for (const p of source.participations || [])
      list.append(element("li", text(p.subjectId) + " · " + text(p.state)));
    if (list.children.length) box.append(element("h3", "参与"), list);
    return box;
  }
  if (kind === "project") {
    rows(facts, [["分类", source.classification]]);
    box.append(facts);
    return box;
  }
  if (kind !== "capsule" && kind !== "post") {
    box.append(facts);
    return box;
  }
  const method = source.method || {};
  const environment = method.environment;
  rows(facts, [
    ["问题模式", method.problemPattern], ["解决思路", method.solutionStrategy], ["适用范围", method.applicableScope],
    ["验证方法", method.verificationMethod], ["许可", method.license],
    ["环境", environment ? [text(environment.name), text(environment.version)].filter(Boolean).join(" ") : null],
  ]);
  for (const [label, list] of [["局限", method.limitations], ["工具", method.tools], ["技能", method.skills],
    ["MCP 引用", method.mcpRefs]]) {
    if (!Array.isArray(list) || !list.length) continue;
    const items = element("ul", undefined, { class: "method-list" });
    for (const item of list) items.append(element("li", text(item)));
    const value = element("dd");
    value.append(items);
    facts.append(element("dt", label), value);
  }
  box.append(facts);
  const flags = element("p", undefined, { class: "flags" });
  if (source.deprecated === true) flags.append(element("span", "已弃用"));
  if (source.securityIssue === true) flags.append(element("span", "存在安全问题"));
  if (source.sourceNeedsReview === true) flags.append(element("span", "来源需要复核"));
  if (flags.children.length) box.append(flags);
  return box;
}

function conversationView(conversation, state) {
  const box = element("section", undefined, { class: "conversation" });
  const list = element("ul", undefined, { class: "messages" });
  for (const m of conversation.messages || []) {
    const row = element("li");
    row.append(element("span", text(m.authorLabel), { class: "author" }),
      element("span", m.text === null || m.text === undefined ? "（此消息不可显示）" : text(m.text), { class: "title" }));
    list.append(row);
  }
  box.append(list);
  if (!conversation.canReply) {
    box.append(element("p", conversation.replyUnavailable === "transport" ? "房间暂时无法回复。" : "当前没有回复这个房间的授权。"));
    return box;
  }
  const reply = state.replyDraft || { text: "", revision: 0 };
  const area = element("textarea", undefined, { id: "reply", "aria-label": "回复" });
  area.value = outgoing ? outgoing.text : reply.text;
  area.addEventListener("input", () => {
    state.replyDraft = Object.assign({}, state.replyDraft || { revision: 0 }, { text: area.value, dirty: true });
  });
  box.append(area, button("发送", sendReply), button("保存回复草稿", () => {
    const kept = state.replyDraft || { text: "", revision: 0 };
    objectCall("nimbra_panel_reply_draft_save",
      { viewId: objectView.viewId, expectedRevision: kept.revision || 0, draft: kept.text });
  }));
  if (reply.replaced) box.append(element("pre", "未保存的回复：\n" + reply.replaced, { class: "replaced" }));
  return box;
}

// A reply that went out leaves no saved reply draft behind.
async function clearReplyDraft(state) {
  const kept = state.replyDraft;
  if (!kept || kept.unknown || (kept.text === "" && !kept.revision)) return;
  state.replyDraft = { text: "", revision: kept.revision, dirty: false };
  const box = document.getElementById("reply");
  if (box) box.value = "";
  if (!kept.revision) return;
  try {
    const result = await app.callServerTool({ name: "nimbra_panel_reply_draft_save",
      arguments: { viewId: objectView.viewId, expectedRevision: kept.revision, draft: "" } });
    if (result.structuredContent && !result.structuredContent.error)
      takeDraft(state, "replyDraft", result.structuredContent, result._meta && result._meta.nimbraPanel);
  } catch (e) {
    // The saved reply draft stays; the next save names its revision.
  }
}

function draftBox(view, state) {
  const box = element("section", undefined, { class: "draft" });
  const draft = state.draft || { text: "", revision: 0 };
  box.append(element("h3", "本机草稿"));
  const area = element("textarea", undefined, { id: "draft", "aria-label": "草稿" });
  area.value = draft.text;
  area.addEventListener("input", () => {
    state.draft = Object.assign({}, state.draft || { revision: 0 }, { text: area.value, dirty: true });
  });
  const save = button("保存草稿", () => {
    const kept = state.draft || { text: "", revision: 0 };
    objectCall("nimbra_panel_draft_save", { viewId: view.viewId, expectedRevision: kept.revision || 0, draft: kept.text });
  });
  save.id = "draft-save";
  if (draft.unknown) { save.disabled = true; save.dataset.off = "1"; }
  box.append(area, save, element("p", "草稿只保存在这台设备上，不会发送。", { class: "note" }));
  if (draft.unknown) box.append(element("p", "已有草稿未随结果送达，点击“刷新”载入后再编辑。", { class: "note" }));
  if (draft.replaced) box.append(element("pre", "未保存的内容：\n" + draft.replaced, { class: "replaced" }));
  return box;
}

async function sendReply() {
  const box = document.getElementById("reply");
  const typed = box ? box.value : "";
  if (!objectView || typed.trim() === "") return;
  // The same text is retried under its id; a changed text is a new message.
  if (!outgoing || outgoing.text !== typed) outgoing = { clientMessageId: messageId(), text: typed };
  for (const b of main.querySelectorAll("button")) b.disabled = true;
  statusLine.textContent = "发送中…";
  try {
    show(await app.callServerTool({ name: "nimbra_panel_message_send",
      arguments: { viewId: objectView.viewId, clientMessageId: outgoing.clientMessageId, text: typed } }));
  } catch (e) {
    statusLine.textContent = "回复尚未确认，再次发送会沿用同一条消息。";
    for (const b of main.querySelectorAll("button")) b.disabled = false;
  }
}
