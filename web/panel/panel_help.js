// A view's help session: its state, the offers the person can choose among
// (only current ones), its actions with their exact previews, which run only
// after the person confirms them in the host, and the hand-off back to the
// original work.
const helpStates = { active: "进行中", paused: "已暂停", returned: "已交回原工作" };
const actionKinds = {
  "publish-task": "发布任务", "task-event": "任务事件", "participation-propose": "参与提议",
  "participation-event": "参与事件", "context-grant": "资料授权", "context-event": "资料事件",
};
const actionStates = {
  prepared: "待确认", absent: "未送达", submitting: "提交中", unknown: "结果未知", acknowledged: "已完成",
  declined: "已取消", rejected: "已被拒绝", "user-choice-needs-browser": "待在浏览器中确认",
};
const visibilities = { Public: "公开", Private: "不公开" };

function actionState(value) { return actionStates[value] || text(value); }

// What a view document says about the session, kept beside what the person
// ticked: a tick survives renderings until the session's revision moves on.
function takeHelp(state, shown, hidden) {
  const help = shown.help;
  if (help) {
    const sel = state.selection;
    if (!sel || !sel.dirty || sel.revision !== help.revision)
      state.selection = { revision: help.revision, ids: new Set(help.selectedHelpIds || []), dirty: false };
  }
  if (hidden && hidden.preview) state.preview = hidden.preview;
  else if (shown.preview) state.preview = Object.assign({ exactMissing: true }, shown.preview);
  state.actionResult = shown.actionResult || null;
  state.choice = (hidden && hidden.choice) || shown.choice || null;
  if (shown.handoff) state.handoff = shown.handoff;
}

function helpNote(state, tool) {
  if (tool === "nimbra_panel_action_execute") {
    const choice = state.choice && state.choice.state;
    if (choice === "declined") return "你已取消，操作没有执行。";
    if (choice === "user-choice-needs-browser") return "请在浏览器的确认页面中完成选择。";
    return state.actionResult ? "操作状态：" + actionState(state.actionResult.state) : "";
  }
  if (tool === "nimbra_panel_action_reconcile" && state.actionResult)
    return "回执状态：" + actionState(state.actionResult.state);
  if (tool === "nimbra_panel_finish") return "已交回原工作。";
  return "";
}

function helpSection(view, state) {
  const box = element("section", undefined, { class: "help" });
  if (!view.help && !view.helpError) return box;
  box.append(element("h3", "帮助会话"));
  const help = view.help;
  if (!help) {
    box.append(element("p", "帮助会话暂时无法读取。", { class: "help-error" }));
    return box;
  }
  box.append(element("p", "状态：" + (helpStates[help.state] || text(help.state)), { class: "help-state" }));
  box.append(offerList(view, state, help), actionList(view, help));
  const preview = shownPreview(state, help);
  if (preview) box.append(previewBox(view, preview));
  if (state.actionResult)
    box.append(element("p", "操作结果：" + actionState(state.actionResult.state), { class: "action-result" }));
  if (state.choice && state.choice.state === "declined")
    box.append(element("p", "你已取消，操作没有执行。", { class: "choice" }));
  if (state.handoff || help.state === "returned") {
    box.append(element("p", "已交回原工作。", { class: "handoff" }));
    if (state.handoff) box.append(rows(element("dl", undefined, { class: "handoff-refs" }),
      [["任务", state.handoff.taskId], ["案例", state.handoff.caseId], ["会话", state.handoff.sessionId]]));
  } else {
    const finish = button("完成并交回", () => objectCall("nimbra_panel_finish",
      { viewId: view.viewId, expectedRevision: help.revision }));
    finish.id = "finish";
    box.append(finish);
  }
  return box;
}

function offerList(view, state, help) {
  const box = element("div", undefined, { class: "offers" });
  const offers = help.offers || [];
  if (!offers.length) return box;
  const labels = Object.fromEntries((view.paths || []).map((p) => [p.id, p.label]));
  const list = element("ul");
  for (const offer of offers) {
    const row = element("li", undefined, { "data-offer": text(offer.id), "data-state": text(offer.state) });
    if (offer.state === "current") {
      const tick = element("input", undefined, { type: "checkbox", class: "offer", value: text(offer.id) });
      tick.checked = state.selection.ids.has(offer.id);
      tick.addEventListener("change", () => {
        if (tick.checked) state.selection.ids.add(offer.id);
        else state.selection.ids.delete(offer.id);
        state.selection.dirty = true;
      });
      const label = element("label");
      label.append(tick, element("span", text(offer.helpDescription), { class: "title" }));
      row.append(label, element("span", text(offer.userFacingReason), { class: "reason" }),
        element("span", text(labels[offer.path] || offer.path), { class: "path" }));
    } else {
      row.append(element("span", offer.state === "changed" ? "这项帮助的来源已变化，需要重新查看。" : "这项帮助的来源暂不可用。",
        { class: "title" }));
    }
    list.append(row);
  }
  const save = button("保存选择", () => objectCall("nimbra_panel_select",
    { viewId: view.viewId, expectedRevision: help.revision, offerIds: [...state.selection.ids] }));
  save.id = "select-save";
  box.append(element("h3", "可选的帮助"), list, save);
  return box;
}

function actionList(view, help) {
  const box = element("div", undefined, { class: "actions" });
  const actions = help.actionOperations || [];
  if (!actions.length) return box;
  const list = element("ul");
  for (const action of actions) {
    const row = element("li", undefined, { "data-operation": text(action.operationId) });
    const args = { viewId: view.viewId, operationId: action.operationId };
    row.append(element("span", text(actionKinds[action.kind] || action.kind), { class: "title" }),
      element("span", actionState(action.state), { class: "state" }),
      button("预览", () => objectCall("nimbra_panel_action_preview", args)),
      button("核对回执", () => objectCall("nimbra_panel_action_reconcile", args)));
    list.append(row);
  }
  box.append(element("h3", "操作"), list);
  return box;
}

// A preview stays up while its action still waits for the person.
function shownPreview(state, help) {
  const preview = state.preview;
  if (!preview) return null;
  const listed = (help.actionOperations || []).find((a) => a.operationId === preview.operationId);
  if (listed && listed.state !== "prepared" && listed.state !== "absent") return null;
  return preview;
}

function previewBox(view, preview) {
  const box = element("section", undefined, { class: "preview" });
  box.append(element("h3", "待确认的操作"));
  if (preview.exactMissing) {
    box.append(element("p", "操作内容未随结果送达，请点击“预览”重新读取。", { class: "note" }));
    return box;
  }
  box.append(rows(element("dl"), [["类型", actionKinds[preview.kind] || preview.kind],
    ["可见范围", visibilities[preview.visibility] || preview.visibility]]));
  const names = preview.recipientNames || [];
  const ids = preview.recipientIds || [];
  box.append(element("h3", "接收人"));
  const recipients = element("ul", undefined, { class: "recipients" });
  names.forEach((name, i) => {
    const row = element("li");
    row.append(element("span", text(name), { class: "name" }), element("span", text(ids[i]), { class: "id note" }));
    recipients.append(row);
  });
  if (!names.length) recipients.append(element("li", "（没有指定接收人）"));
  box.append(recipients, element("h3", "内容"),
    element("pre", JSON.stringify(preview.payload === undefined ? null : preview.payload, null, 2), { class: "payload" }));
  const args = { viewId: view.viewId, operationId: preview.operationId, payloadHash: preview.payloadHash, confirmed: true };
  if (typeof preview.authorizationRequestId === "string") args.authorizationRequestId = preview.authorizationRequestId;
  const run = button("确认执行", () => {
    objectCall("nimbra_panel_action_execute", args);
    statusLine.textContent = "请在主机的确认提示中作出选择。";
  });
  run.id = "execute";
  box.append(run);
  return box;
}
