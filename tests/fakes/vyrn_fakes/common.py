"""Requests, replies and routes: what the server and the service modules share."""

import json
import re


class BadRequest(Exception):
    """A request a route cannot read; answered with 400 and the message."""


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # list of [name, value] as received
        self.body = body  # bytes

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            raise BadRequest(f"body is not JSON: {error}") from None


class Reply:
    def __init__(self, status=200, body=b"", content_type="application/json", headers=None):
        self.status = status
        self.body = body
        self.headers = [["Content-Type", content_type]] if content_type else []
        self.headers += [list(h) for h in (headers or [])]


def json_reply(value, status=200):
    return Reply(status, json.dumps(value).encode("utf-8"))


class Route:
    """One endpoint: its name for rules, its method, a regular expression over the path,
    the function that builds the default reply, and the function that gives the text a
    rule's "text_contains" looks at."""

    def __init__(self, name, method, pattern, handler, text_of=None):
        self.name = name
        self.method = method
        self.pattern = re.compile(pattern)
        self.handler = handler
        self.text_of = text_of or (lambda request: request.body.decode("utf-8", "replace"))
