"""The route registry shared by every area of the fake management service.

An area module owns a `Router` and decorates its handlers with the method and the path template
below the team ("/fleets/{fleet}/devices", or "" for the team itself). A "{name}" segment matches
one raw path segment and reaches the handler percent-decoded in `Call.params`. Handlers return a
`Reply` (usually from `ok`) or raise `ApiError`, which becomes the service's error body.
"""

from __future__ import annotations

import json
import time
import urllib.parse
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from peers.http import Reply, Request

if TYPE_CHECKING:
    from peers.management.service import ManagementService
    from peers.management.state import Credential, Fleet, State, Team


class ApiError(Exception):
    """Ends a handler with `status` and the body {"error": message}."""

    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
        self.message = message


class RawJSON(bytes):
    """JSON text that replies embed byte for byte (a document whose exact bytes are signed)."""


def encode(value: Any) -> bytes:
    """JSON in Python's default layout, with `RawJSON` members spliced in unchanged."""
    if isinstance(value, RawJSON):
        return bytes(value)
    if isinstance(value, dict):
        members = [json.dumps(str(k)).encode() + b": " + encode(v) for k, v in value.items()]
        return b"{" + b", ".join(members) + b"}"
    if isinstance(value, (list, tuple)):
        return b"[" + b", ".join(encode(v) for v in value) + b"]"
    return json.dumps(value).encode()


def ok(value: Any, status: int = 200) -> Reply:
    return Reply(status, [("Content-Type", "application/json")], encode(value))


def error_reply(status: int, message: str) -> Reply:
    return Reply.json({"error": message}, status)


def now_ms() -> int:
    return int(time.time() * 1000)


_MISSING = object()


@dataclass
class Call:
    """One routed request: who sent it, for which team, and the decoded path parameters."""

    request: Request
    team_id: str
    params: dict[str, str]
    credential: Credential | None
    service: ManagementService
    _body: Any = field(default=_MISSING, repr=False)

    @property
    def state(self) -> State:
        return self.service.state

    @property
    def team(self) -> Team:
        team = self.state.teams.get(self.team_id)
        if team is None:
            raise ApiError(404, "organization not found")
        return team

    def fleet(self) -> Fleet:
        fleet = self.team.fleets.get(self.params["fleet"])
        if fleet is None:
            raise ApiError(404, "project not found")
        return fleet

    def query(self, name: str) -> str | None:
        """The one value of query member `name`, or None; a repeated member is refused."""
        values = urllib.parse.parse_qs(self.request.query or "", keep_blank_values=True).get(name)
        if not values:
            return None
        if len(values) > 1:
            raise ApiError(400, f"repeated query parameter {name}")
        return values[0]

    def body(self) -> dict:
        """The request body as a JSON object; anything else is a 400."""
        if self._body is _MISSING:
            try:
                self._body = json.loads(self.request.body)
            except (ValueError, UnicodeDecodeError):
                raise ApiError(400, "invalid JSON body") from None
        if not isinstance(self._body, dict):
            raise ApiError(400, "invalid JSON body")
        return self._body

    def member(self, name: str, kind: type | tuple[type, ...], *, nullable: bool = False,
               required: bool = True) -> Any:
        """A body member of the given JSON type (a bool is never taken for an int)."""
        body = self.body()
        if name not in body:
            if required:
                raise ApiError(400, f"{name} is required")
            return None
        value = body[name]
        if value is None and nullable:
            return None
        kinds = kind if isinstance(kind, tuple) else (kind,)
        if not isinstance(value, kinds) or (isinstance(value, bool) and bool not in kinds):
            raise ApiError(400, f"invalid {name}")
        return value


Handler = Callable[[Call], Reply]


@dataclass(frozen=True)
class Route:
    method: str
    template: str
    handler: Handler
    auth: bool = True

    @property
    def segments(self) -> list[str]:
        return self.template.split("/")[1:] if self.template else []


class Router:
    """Routes of one area; `include` merges the routes of others into one table."""

    def __init__(self) -> None:
        self.routes: list[Route] = []

    def add(self, method: str, template: str, *, auth: bool = True) -> Callable[[Handler],
                                                                                Handler]:
        if template and not template.startswith("/"):
            raise ValueError(f"route template must be empty or begin with '/': {template!r}")

        def register(handler: Handler) -> Handler:
            self.routes.append(Route(method, template, handler, auth))
            return handler

        return register

    def get(self, template: str, **options) -> Callable[[Handler], Handler]:
        return self.add("GET", template, **options)

    def post(self, template: str, **options) -> Callable[[Handler], Handler]:
        return self.add("POST", template, **options)

    def put(self, template: str, **options) -> Callable[[Handler], Handler]:
        return self.add("PUT", template, **options)

    def delete(self, template: str, **options) -> Callable[[Handler], Handler]:
        return self.add("DELETE", template, **options)

    def include(self, other: Router) -> None:
        for route in other.routes:
            if any((r.method, r.template) == (route.method, route.template)
                   for r in self.routes):
                raise ValueError(f"route registered twice: {route.method} {route.template}")
            self.routes.append(route)

    def match(self, method: str, relative: str) -> tuple[Route | None, dict[str, str], bool]:
        """(route, params, path_known): path_known without a route means a wrong method."""
        parts = relative.split("/")[1:] if relative else []
        path_known = False
        for route in self.routes:
            params = _bind(route.segments, parts)
            if params is None:
                continue
            path_known = True
            if route.method == method:
                return route, params, True
        return None, {}, path_known


def _bind(template: list[str], parts: list[str]) -> dict[str, str] | None:
    if len(template) != len(parts):
        return None
    params = {}
    for want, got in zip(template, parts):
        if want.startswith("{") and want.endswith("}"):
            if not got:
                return None
            params[want[1:-1]] = urllib.parse.unquote(got)
        elif want != got:
            return None
    return params
