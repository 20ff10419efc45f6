"""The service's list routes in the double, each paged by `limit` and by the
cursor its own answer hands back:

  POST /v2/chat/rooms/query       the person's rooms       items, nextAfter (a room id)
  POST /v2/chat/export/owned      the person's messages    items, nextAfter (a decimal sequence)
  POST /v2/tasks/query            tasks of one view        items, nextAfter (a task id)
  POST /v2/contacts/query         contacts of a direction  items, nextAfter (a contact id)
  POST /v2/capsules/query         capsules                 items, nextAfter (a capsule id)
  POST /v2/community/posts/query  community posts          items, next (an opaque text)

A page holds the items after the cursor (from the first without one), at most
`limit` of them (the route's default when absent); the cursor names the page's
last item while more follow and is null on the last page. A limit that is no
integer within the route's bounds is 400 invalid_request, a cursor that names
no item 400 cursor_invalid. A room's history (POST /v2/chat/rooms/<id>/history
without an agent grant) pages the same way by sequence, `next` while more
follow (service_double.chat_route).

The lists live in double.state["lists"] ({name: [item, ...]}), seeded through
/control/state or, with realistic data, through /control/lists/realistic
(realistic below); the lists named in double.state["listsWithoutCursor"] page
without ever answering a cursor, as a service that does not page them would. A list that was never seeded, or a path with an answer
seeded through /control/answer, is answered as any other seeded path.
Every call here runs under double.lock.
"""

import base64
import datetime
import random
import uuid

# path: (list name, the item member a cursor names, the answer's cursor member, default limit, largest limit)
ROUTES = {
    "/v2/chat/rooms/query": ("rooms", "roomId", "nextAfter", 50, 100),
    "/v2/chat/export/owned": ("export", "sequence", "nextAfter", 50, 100),
    "/v2/tasks/query": ("tasks", "taskId", "nextAfter", 12, 40),
    "/v2/contacts/query": ("contacts", "contactId", "nextAfter", 20, 100),
    "/v2/capsules/query": ("capsules", "capsuleId", "nextAfter", 8, 20),
    "/v2/community/posts/query": ("posts", "postId", "next", 20, 50),
}


def handles(double, command, path):
    if command != "POST" or path not in ROUTES or ("POST", path) in double.answers:
        return False
    return ROUTES[path][0] in double.state.get("lists", {})


def page_limit(request, default, largest):
    """The request's limit, or None when it is no integer from 1 to largest."""
    limit = request.get("limit", default)
    if isinstance(limit, bool) or not isinstance(limit, int) or not 1 <= limit <= largest:
        return None
    return limit


def opaque(key):
    return "c1." + base64.urlsafe_b64encode(key.encode("utf-8")).decode("ascii").rstrip("=")


def route(double, path, request):
    name, key, cursor, default, largest = ROUTES[path]
    if not isinstance(request, dict):
        return 400, {"error": "invalid_request"}
    limit = page_limit(request, default, largest)
    if limit is None:
        return 400, {"error": "invalid_request"}
    items = double.state["lists"][name]
    if name == "tasks":
        items = [t for t in items if t.get("view", "open") == request.get("view", "open")]
    if name == "contacts" and request.get("direction", "both") != "both":
        items = [c for c in items if c.get("direction") == request["direction"]]
    start = 0
    after = request.get("after")
    if after is not None and after != "":
        keys = [opaque(str(i[key])) if cursor == "next" else str(i[key]) for i in items]
        if after not in keys:
            return 400, {"error": "cursor_invalid"}
        start = keys.index(after) + 1
    page = items[start:start + limit]
    more = start + limit < len(items)
    last = str(page[-1][key]) if page else ""
    if name in double.state.get("listsWithoutCursor", []):
        return 200, {"items": page}
    return 200, {"items": page, cursor: (opaque(last) if cursor == "next" else last) if more else None}


def history_page(room, request):
    """A room's messages after the decimal cursor `after` ("0" by default), at most `limit` (50 by
    default, 100 at most), with scannedThrough and `next` (the page's last sequence) while more follow;
    None for a request the route refuses."""
    after = request.get("after", "0")
    limit = page_limit(request, 50, 100)
    if limit is None or not isinstance(after, str) or not after.isdigit():
        return None
    newer = [m for m in room.get("history", []) if int(m["sequence"]) > int(after)]
    page = newer[:limit]
    more = len(newer) > limit
    return {"messages": page, "scannedThrough": page[-1]["sequence"] if page else after,
            "next": page[-1]["sequence"] if more else None, "complete": not more}


# ---- realistic data ---------------------------------------------------------

PHRASES = [
    "我们在周三的构建里又看到了同样的超时，", "日志显示连接池在第二轮重试时耗尽，", "建议先把缓存目录固定下来再比较，",
    "这个问题只在 ARM 机器上出现，", "我已经把复现步骤整理到任务说明里，", "请帮忙确认一下新的配置是否生效，",
    "上游的修复还没有发布，我们暂时用补丁绕过，", "测试在本地通过，但在持续集成里偶尔失败，",
    "如果把并发数降到四，失败率明显下降，", "下一步是对比两次运行的环境差异，", "相关的讨论记录在上周的会议纪要里，",
    "The flaky test is tests/net/retry_test.cc, ", "see the attached trace for the exact timings, ",
    "数据库迁移需要先在预发环境跑一遍，", "我会在今天下班前更新结果，", "这里的边界条件还需要再讨论，",
]


def text_of(rng, low, high):
    """A Chinese text of low to high characters, made of the phrases above."""
    size = rng.randint(low, high)
    out = ""
    while len(out) < size:
        out += rng.choice(PHRASES)
    return out[:size - 1] + "。"


def long_text(size):
    """A text of exactly size characters, the phrases above in turn, with an emoji past the basic plane
    and a combining mark in each round, so that a window that splits or skips a character shows."""
    out = ""
    n = 0
    while len(out) < size:
        out += PHRASES[n % len(PHRASES)] + "\U0001F600e\u0301"
        n += 1
    return out[:size]


def subject_of(rng):
    return "XQID1" + str(rng.randint(0, 5)) + "".join(rng.choice("0123456789ABCDEFGHJKMNPQRSTVWXYZ")
                                                      for _ in range(26))


def realistic(double, request):
    """Seeds a room of 60 messages of 300 to 800 characters (kept with the chat rooms, and the first of
    the 30 rooms listed), 40 own messages to export, 40 open tasks, 50 contacts, 25 capsules and 30
    community posts, made from `seed` (0 by default) alone; with `longMessage`, the room's 30th message
    holds that many characters (long_text); answers each list's cursor keys in order (the room's by
    message sequence) and the room's id."""
    rng = random.Random(int(request.get("seed", 0)))
    ids = lambda: str(uuid.UUID(int=rng.getrandbits(128), version=4))  # noqa: E731
    start = datetime.datetime(2025, 3, 1, 9, 0, 0, tzinfo=datetime.timezone.utc)
    stamp = lambda minutes: (start + datetime.timedelta(minutes=minutes)).strftime("%Y-%m-%dT%H:%M:%SZ")  # noqa: E731
    owner = request.get("ownerId") or subject_of(rng)
    members = [owner] + [subject_of(rng) for _ in range(4)]
    room_id = request.get("roomId") or ids()
    history = [{"messageId": ids(), "sequence": str(n), "authorId": rng.choice(members), "authorKind": "person",
                "text": text_of(rng, 300, 800), "createdAt": stamp(n * 7), "state": "accepted", "revision": 1,
                "replyTo": None, "attachments": []} for n in range(1, 61)]
    # One message as long as a send takes (`longMessage` characters), for the windows of a long record.
    if request.get("longMessage"):
        history[29]["text"] = long_text(int(request["longMessage"]))
    double.state["chat"]["rooms"][room_id] = {"title": "构建失败排查", "messages": {}, "grants": [],
                                              "history": history, "pageLimit": 50, "answer": {},
                                              "grantNext": None}
    rooms = [{"roomId": room_id if n == 0 else ids(), "title": "构建失败排查" if n == 0 else text_of(rng, 8, 20),
              "kind": "ordinary", "role": "owner" if n % 3 == 0 else "member", "memberCount": rng.randint(2, 12),
              "retentionDays": 90, "persistent": False, "lastSequence": str(60 if n == 0 else rng.randint(1, 400)),
              "lastMessageAt": stamp(500 - n), "unread": rng.randint(0, 9), "description": text_of(rng, 60, 120)}
             for n in range(30)]
    export = [{"sequence": str(n), "roomId": rng.choice(rooms)["roomId"], "messageId": ids(),
               "text": text_of(rng, 300, 800), "createdAt": stamp(n * 11), "revision": 1}
              for n in range(1, 41)]
    tasks = [{"taskId": ids(), "version": 1, "view": "open", "state": "open", "title": text_of(rng, 12, 30),
              "summary": text_of(rng, 250, 350), "currentSituation": text_of(rng, 150, 250),
              "requestedScope": text_of(rng, 100, 200), "capabilities": ["ci/flaky-tests", "build/cache"],
              "requesterId": subject_of(rng), "createdAt": stamp(n * 13), "updatedAt": stamp(n * 13 + 5)}
             for n in range(40)]
    contacts = [{"contactId": ids(), "direction": "incoming" if n % 2 else "outgoing", "state": "sent",
                 "revision": 1, "initiatorId": subject_of(rng), "recipientId": subject_of(rng),
                 "purpose": text_of(rng, 80, 160), "roomTitle": text_of(rng, 8, 20), "updatedAt": stamp(n * 3)}
                for n in range(50)]
    capsules = [{"capsuleId": ids(), "versionId": ids(), "title": text_of(rng, 12, 30),
                 "summary": text_of(rng, 300, 450), "problemPattern": text_of(rng, 150, 250),
                 "solutionStrategy": text_of(rng, 200, 350), "capabilityId": "ci/flaky-tests",
                 "authorId": subject_of(rng), "license": "CC-BY-4.0", "updatedAt": stamp(n * 17)}
                for n in range(25)]
    posts = [{"postId": ids(), "postVersionId": ids(), "topic": "unclassified", "sectionId": "general",
              "title": text_of(rng, 12, 30), "excerpt": text_of(rng, 350, 500), "authorId": subject_of(rng),
              "createdAt": stamp(n * 19), "replyCount": rng.randint(0, 30)} for n in range(30)]
    double.state["lists"] = {"rooms": rooms, "export": export, "tasks": tasks, "contacts": contacts,
                             "capsules": capsules, "posts": posts}
    return {"roomId": room_id, "ownerId": owner, "longMessage": history[29]["text"] if request.get("longMessage") else None,
            "history": [m["sequence"] for m in history],
            **{name: [item[ROUTES[path][1]] for item in double.state["lists"][name]]
               for path, (name, *_) in ROUTES.items()}}
