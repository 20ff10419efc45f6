(function (boot) {
  "use strict";
  var popup = null;
  var lastApproval = null;
  var lastContext = null;
  var lastRevision = -1;
  var ended = false;
  var reading = false;
  var timer = null;
  var base = "/connect/" + boot.handoffId;
  var kinds = ["ready", "offer", "completed", "canceled"];
  var envelopeKeys = ["handoffId", "kind", "navigationId", "payload", "protocol", "version"];
  var progress = document.getElementById("progress");
  var offerSection = document.getElementById("offer");

  // The address bar keeps no one-time token once the page has it.
  if (window.location.search) window.history.replaceState(null, "", base);

  function say(text) { progress.textContent = text; }

  function send(kind, payload) {
    if (ended || !popup || popup.closed) return;
    popup.postMessage({
      protocol: boot.protocol, version: boot.version, handoffId: boot.handoffId,
      navigationId: boot.navigationId, kind: kind, payload: payload
    }, boot.website);
  }

  function request(path, body, mediaType) {
    var init = { method: "GET", credentials: "same-origin", cache: "no-store" };
    if (body !== undefined) {
      mediaType = mediaType || "application/json";
      init.method = "POST";
      init.headers = { "content-type": mediaType };
      init.body = mediaType === "application/json" ? JSON.stringify(body) : body;
    }
    return fetch(base + path, init).then(function (response) {
      return response.json().then(function (answer) {
        if (!response.ok) {
          send("error", { code: answer && answer.error });
          throw new Error(String(answer && answer.error));
        }
        return answer;
      });
    });
  }

  function end() {
    ended = true;
    offerSection.hidden = true;
    if (timer !== null) { clearInterval(timer); timer = null; }
    window.removeEventListener("message", onMessage);
  }

  function render(current) {
    if (ended || !current || !Number.isSafeInteger(current.revision) || current.revision < lastRevision) return;
    lastRevision = current.revision;
    if (current.context) {
      var contextText = JSON.stringify(current.context);
      if (contextText !== lastContext) { lastContext = contextText; send("context", current.context); }
    }
    if (current.offer) {
      offerSection.hidden = current.state !== "offered";
      document.getElementById("fingerprint").textContent = current.fingerprint || "";
      var list = document.getElementById("scopes");
      list.textContent = "";
      var asked = Array.isArray(current.offer.scopes) ? current.offer.scopes : [];
      boot.scopeGroups.forEach(function (group) {
        var labels = group.items.filter(function (item) { return asked.indexOf(item.key) >= 0; })
          .map(function (item) { return item.label; });
        if (labels.length === 0) return;
        var row = document.createElement("li");
        var title = document.createElement("strong");
        title.textContent = group.title + "：";
        row.appendChild(title);
        row.appendChild(document.createTextNode(labels.join("、")));
        list.appendChild(row);
      });
    }
    if (current.approval) {
      var approvalText = JSON.stringify(current.approval);
      if (approvalText !== lastApproval) { lastApproval = approvalText; send("approval", current.approval); }
    }
    var state = current.state;
    if (state === "completed") {
      end();
      say("同一身份的当前设备授权已核对。官网报告已连接并将返回原目标；请回原 Agent 刷新同一对象。");
    } else if (state === "stopped" || state === "canceled" || state === "expired") {
      send("stopped", { state: state });
      end();
      say("本次传输已停止。原设备操作仍需按原编号核对，关闭窗口不会撤销已完成授权。");
    } else if (current.error) {
      say("接续暂未完成。请保留原操作，回到 Agent 核对当前控制和原目标。");
    } else if (state === "approved") {
      say("公开批准已送回官网。官网正在核对自己的原申请与当前控制，尚不能把等待显示为已接续。");
    } else if (state === "offered") {
      say("请核对本次官网设备和权限，明确批准后才会继续。");
    } else {
      say("等待官网提出本次公开设备申请，或核对其已保存的同一身份。");
    }
  }

  function envelope(kind, payload) {
    return { protocol: boot.protocol, version: boot.version, handoffId: boot.handoffId,
             navigationId: boot.navigationId, kind: kind, payload: payload };
  }

  function onMessage(event) {
    if (ended || event.origin !== boot.website || !popup || event.source !== popup) return;
    var data = event.data;
    if (!data || typeof data !== "object" || Array.isArray(data)) return;
    if (Object.keys(data).sort().join(",") !== envelopeKeys.join(",")) return;
    if (data.protocol !== boot.protocol || data.version !== boot.version || data.handoffId !== boot.handoffId ||
        data.navigationId !== boot.navigationId || kinds.indexOf(data.kind) < 0) return;
    request("/message", data).then(render, function () {
      say("接续暂未完成。保留原操作，回到 Agent 核对；请勿新建替代身份。");
    });
  }

  document.getElementById("open").addEventListener("click", function () {
    if (ended) return;
    if (popup && !popup.closed) { popup.focus(); return; }
    popup = window.open(boot.targetUrl, "nimbra-identity-" + boot.handoffId);
    if (!popup) say("浏览器未打开接续页。允许本次弹出窗口后重试；不会创建新身份。");
  });

  ["approve", "decline"].forEach(function (action) {
    var button = document.getElementById(action);
    button.addEventListener("click", function () {
      button.disabled = true;
      request("/choice", "action=" + action, "application/x-www-form-urlencoded").then(render, function () {
        say("当前接续未取得确认结果。保留原申请，回原 Agent 核对。");
      }).then(function () { button.disabled = false; });
    });
  });

  function poll() {
    if (ended || reading) return;
    reading = true;
    var step = popup && popup.closed ? request("/message", envelope("canceled", null)) : request("/state");
    step.then(render, function () {
      end();
      say("本机接续窗口已停止或过期。原操作仍可在原设备查询，不能据此认定远端已取消。");
    }).then(function () {
      reading = false;
      if (ended) end();
    });
  }

  window.addEventListener("message", onMessage);
  window.addEventListener("pagehide", end);
  timer = setInterval(poll, 500);
})(
