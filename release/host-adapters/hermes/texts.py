"""Texts and values as the work history takes them: lengths in UTF-16 code units, cuts that never
split a surrogate pair, bounded summaries of host values and strict UTF-8 JSON."""

import hashlib
import json

EXCERPT_UNITS = 4000
WALK_DEPTH = 8
WALK_ITEMS = 64


class Failure(Exception):
    """A step that could not be done; code says why (a service code or one of the plugin's own).
    answered: the request itself was refused (by the service, or as one that can never be sent),
    not the channel that carries it."""

    def __init__(self, code, answered=False):
        super().__init__(code)
        self.code = code
        self.answered = answered


def text(value):
    return value if isinstance(value, str) else ""


def units(value):
    """Length in UTF-16 code units, as the work history counts it."""
    return len(value.encode("utf-16-le", "surrogatepass")) // 2


def cut(value, limit):
    """The text cut to at most limit UTF-16 code units, never inside a surrogate pair."""
    if limit <= 0:
        return ""
    if len(value) <= limit // 2 or units(value) <= limit:
        return value
    head = value[:limit].encode("utf-16-le", "surrogatepass")[: 2 * limit]
    if 0xD8 <= head[-1] <= 0xDB:  # a high surrogate whose low half was cut off
        head = head[:-2]
    return head.decode("utf-16-le", "surrogatepass")


def digest(*parts):
    found = hashlib.sha256()
    for part in parts:
        found.update(part.encode("utf-8", "surrogatepass") + b"\0")
    return found.hexdigest()


def source_id(prefix, ident):
    """A stable source id: the host's own id when it is short, else its digest."""
    if ident and units(ident) <= 400:
        return prefix + ident
    return prefix + digest(ident)[:32]


def content(value):
    excerpt = cut(value, EXCERPT_UNITS)
    return {"excerpt": excerpt, "originalLength": units(value), "retained": "full" if excerpt == value else "excerpt",
            "availableFromHost": True}


def message_text(value):
    """(text, other parts) of a message's content: a text, or the text parts of a multimodal list."""
    if isinstance(value, str):
        return value, 0
    if not isinstance(value, list):
        return "", 0
    texts, others = [], 0
    for part in value[:1024]:
        if isinstance(part, dict) and part.get("type") == "text" and isinstance(part.get("text"), str):
            texts.append(part["text"])
        else:
            others += 1
    return "\n".join(texts), others


def brief(value, limit):
    """A JSON-like text of at most limit code units; nesting, items and length are bounded."""
    out, size = [], [0]

    def emit(piece):
        out.append(piece)
        size[0] += len(piece)

    def walk(item, depth):
        if size[0] > limit:
            return
        if isinstance(item, str):
            emit(json.dumps(item[:limit], ensure_ascii=False))
        elif item is None or isinstance(item, (bool, int, float)):
            try:
                emit(json.dumps(item))
            except ValueError:  # an integer of more digits than Python turns into text
                emit("…")
        elif depth >= WALK_DEPTH:
            emit("…")
        elif isinstance(item, (dict, list, tuple)):
            keyed = isinstance(item, dict)
            emit("{" if keyed else "[")
            for i, member in enumerate(item.items() if keyed else item):
                if i >= WALK_ITEMS or size[0] > limit:
                    emit("…")
                    break
                if i:
                    emit(", ")
                if keyed:
                    emit(json.dumps(str(member[0])[:limit], ensure_ascii=False) + ": ")
                walk(member[1] if keyed else member, depth + 1)
            emit("}" if keyed else "]")
        else:
            emit(json.dumps(type(item).__name__))

    walk(value, 0)
    return cut("".join(out), limit)


def encode(value):
    """Compact JSON as UTF-8; a text holding a lone surrogate is refused, never replaced."""
    try:
        return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    except UnicodeEncodeError:
        raise Failure("host_text_invalid") from None
