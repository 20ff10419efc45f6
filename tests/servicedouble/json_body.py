"""Reading a request body in the service double."""

import json


def json_object(body):
    """The body as a JSON object and None, or None and the 400 answer for a body that is not one."""
    try:
        request = json.loads(body)
    except ValueError:
        return None, (400, {"error": "invalid_json"})
    if not isinstance(request, dict):
        return None, (400, {"error": "invalid_json"})
    return request, None
