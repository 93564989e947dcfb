"""The fake management service: an `HTTPServer` whose default handler is the route table.

Every request is logged by the server. Each one is answered, in this order, by: the server's
own one-shot queue (`enqueue`) and exact routes (`server.route`); then the first scripted fault
that matches (`fault`); then the API. The API serves "/v1/organizations/" + team + a routed path:
the bearer token must belong to a valid credential (401 otherwise) of that team (403), a path that
no area routes is 404 and a routed path with another method 405, all with {"error": message}.
"""

from __future__ import annotations

import threading
from dataclasses import dataclass

from peers.ca import ServerCertificate
from peers.http import Handler, HTTPServer, Reply, Request, ServedPeer
from peers.management import fleets, localmode, provisioning, signin, team
from peers.management.routing import ApiError, Call, Route, Router, error_reply, now_ms
from peers.management.state import SESSION_PREFIX, Credential, State

PREFIX = "/v1/organizations/"

# Later areas (provisioning, registry grants, relay sessions, local mode) add their module here.
AREAS = (team.routes, fleets.routes, signin.routes, provisioning.routes, localmode.routes)


@dataclass
class Fault:
    """A scripted misbehaviour: `reply` answers matching requests, `times` of them (None: all).

    `path` is a full path ("/v1/..."), a route template below the team ("/fleets/{fleet}"), or a
    concrete path below the team ("/fleets/p1", matched raw, without the query).
    """

    method: str
    path: str
    reply: Handler
    times: int | None = None
    hits: int = 0


@dataclass(frozen=True)
class _Located:
    team: str | None
    relative: str | None
    route: Route | None
    params: dict
    path_known: bool


class ManagementService(ServedPeer):
    """Start with `start()` or as a context manager; `url` is its origin for molv's --url."""

    def __init__(self, tls: ServerCertificate | None = None, *, state: State | None = None,
                 areas=AREAS, session_prefix: str = SESSION_PREFIX, page_size: int = 50,
                 **server_options):
        self.state = state if state is not None else State()
        self.session_prefix = session_prefix
        self.page_size = page_size
        self.lock = threading.RLock()
        self.router = Router()
        for area in areas:
            self.router.include(area)
        self._faults: list[Fault] = []
        self.approvals: list[signin.Approval] = []  # made by the served sign-in page
        self.server = HTTPServer(tls, default=self._dispatch, **server_options)

    # Observation --------------------------------------------------------------------------

    @property
    def errors(self) -> list[str]:
        return self.server.errors

    def api_path(self, team: str, path: str = "") -> str:
        return PREFIX + team + path

    def env(self, credential: Credential, project: str | None = None) -> dict[str, str]:
        """The MOLVEX_* variables that point molv at this service with `credential`."""
        env = {"MOLVEX_URL": self.url, "MOLVEX_TEAM": credential.team,
               "MOLVEX_TOKEN": credential.secret}
        if project is not None:
            env["MOLVEX_PROJECT"] = project
        return env

    # Scripting ----------------------------------------------------------------------------

    def fault(self, method: str, path: str, reply: Handler, times: int | None = None) -> Fault:
        """Answer `method` ("*" for any) on `path` with `reply`; see `Fault` for `path`."""
        fault = Fault(method, path, reply, times)
        with self.lock:
            self._faults.append(fault)
        return fault

    def enqueue(self, *replies: Handler) -> None:
        """Answer the next requests, whatever they are, with these replies in order."""
        self.server.enqueue(*replies)

    def clear_faults(self) -> None:
        with self.lock:
            self._faults.clear()

    def approve_login(self, sign_in_url: str, *, email: str | None = "operator@example.test",
                      name: str = "Test Operator") -> signin.Approval:
        """Play the sign-in page for the URL molv printed; returns the code for the callback."""
        return signin.approve(self, sign_in_url, email=email, name=name)

    def serve_sign_in_page(self, *, email: str | None = "operator@example.test",
                           name: str = "Test Operator") -> None:
        """Serve GET /cli-login as the web origin's page, which approves every sign-in."""
        self.server.route("GET", "/cli-login",
                          lambda request: signin.page(self, request, email=email, name=name))

    # Serving ------------------------------------------------------------------------------

    def _dispatch(self, request: Request) -> Reply:
        with self.lock:
            fault = self._take_fault(request)
        if fault is not None:
            return fault(request) if callable(fault) else fault
        return self.handle(request)

    def handle(self, request: Request) -> Reply:
        """The API's own answer, without faults: a fault's callable may wrap it."""
        with self.lock:
            try:
                return self._serve(request)
            except ApiError as e:
                return error_reply(e.status, e.message)

    def _take_fault(self, request: Request) -> Handler | None:
        located = self._locate(request)
        for fault in self._faults:
            if fault.times is not None and fault.hits >= fault.times:
                continue
            if fault.method not in ("*", request.method):
                continue
            if fault.path.startswith("/v1/"):
                hit = fault.path == request.path
            elif "{" in fault.path:
                hit = located.route is not None and located.route.template == fault.path
            else:
                hit = located.relative == fault.path
            if hit:
                fault.hits += 1
                return fault.reply
        return None

    def _locate(self, request: Request) -> _Located:
        path = request.path
        if not path.startswith(PREFIX):
            return _Located(None, None, None, {}, False)
        team_id, slash, rest = path[len(PREFIX):].partition("/")
        relative = slash + rest
        route, params, known = self.router.match(request.method, relative)
        return _Located(team_id, relative, route, params, known)

    def _serve(self, request: Request) -> Reply:
        located = self._locate(request)
        if not located.team:
            raise ApiError(404, "not found")
        credential = None
        if located.route is None or located.route.auth:
            credential = self._authenticate(request, located.team)
        if located.route is None:
            if located.path_known:
                raise ApiError(405, "method not allowed")
            raise ApiError(404, "not found")
        call = Call(request, located.team, located.params, credential, self)
        return located.route.handler(call)

    def _authenticate(self, request: Request, team_id: str) -> Credential:
        values = request.header_values("Authorization")
        if len(values) != 1 or not values[0].startswith("Bearer ") or len(values[0]) == 7:
            raise ApiError(401, "missing bearer credential")
        credential = self.state.credentials.get(values[0][len("Bearer "):])
        if credential is None or not credential.valid(now_ms()):
            raise ApiError(401, "invalid or expired credential")
        if credential.team != team_id:
            raise ApiError(403, "credential is not valid for this organization")
        return credential
