"""The help sources in the service double: the six POST reads of search,
discovery and the participant directory.

Tests seed pages through /control/answer with the path and either `body`
(sent byte for byte) or `json`, optionally `status`, and optionally `match`:
an object whose members the request body must hold (nested objects match
by their own members), so one path can answer two requests differently.
The seed that names the most members wins; a seed without `match` matches
every body. Without a matching seed the answer is an empty page of the
read's shape.
"""

import json

SEARCH_V1 = "/v1/search/query"
DISCOVERY_V1 = "/v1/discovery/query"
SEARCH_V2 = "/v2/search/query"
DISCOVERY_V2 = "/v2/discovery/query"
PARTICIPANTS = "/v2/discovery/participants/query"
PARTICIPANT = "/v2/discovery/participants/detail"
PATHS = (SEARCH_V1, DISCOVERY_V1, SEARCH_V2, DISCOVERY_V2, PARTICIPANTS, PARTICIPANT)


def seed_key(request):
    """The key of a seed among double.answers: method, path and its match."""
    return (request.get("method", "POST"), request["path"], json.dumps(request.get("match"), sort_keys=True))


def contains(body, match):
    if isinstance(match, dict):
        return isinstance(body, dict) and all(name in body and contains(body[name], value)
                                              for name, value in match.items())
    return body == match and type(body) is type(match)


def size(match):
    if isinstance(match, dict):
        return sum(1 + size(value) for value in match.values())
    return 0


def empty_page(double, path, request):
    if path == SEARCH_V1:
        return {"version": 1, "type": request.get("type"), "endpoint": double.endpoint,
                "capabilityVerified": False, "nextCursor": None, "items": []}
    if path == DISCOVERY_V1:
        return {"items": [], "enabled": True, "method": "functional-tags-v1", "computedAt": int(double.now()),
                "windowLimited": False, "resultLimited": False, "capabilityVerified": False}
    if path == SEARCH_V2:
        return {"schemaVersion": 2, "capabilityVerified": False, "type": request.get("type"),
                "checkedAt": int(double.now()), "nextCursor": None, "endpoint": double.endpoint, "items": []}
    if path == DISCOVERY_V2:
        return {"schemaVersion": 2, "capabilityVerified": False, "computedAt": int(double.now()),
                "nextAfter": None, "endpoint": double.endpoint, "items": []}
    if path == PARTICIPANTS:
        return {"schemaVersion": 2, "capabilityVerified": False, "items": [], "nextAfter": None}
    return None


def route(double, path, body, raw):
    """(status, answer) of one read; raw wraps a seeded body text. Runs under double.lock."""
    try:
        request = json.loads(body) if body else None
    except ValueError:
        return 400, {"error": "invalid_json"}
    best, best_size = None, -1
    for key, seed in double.answers.items():
        if len(key) != 3 or key[0] != "POST" or key[1] != path:
            continue
        match = seed.get("match")
        if match is not None and not contains(request, match):
            continue
        if size(match) > best_size:
            best, best_size = seed, size(match)
    if best is None:
        best = double.answers.get(("POST", path))
    if best is not None:
        status = int(best.get("status", 200))
        return status, raw(best["body"]) if "body" in best else best.get("json", {})
    page = empty_page(double, path, request if isinstance(request, dict) else {})
    if page is None:
        return 404, {"error": "not_found"}
    return 200, page
