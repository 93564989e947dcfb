"""Browser sign-in: the code exchange and the revocation of a CLI session.

The sign-in page is the test's part: it hands the URL that molv printed to
`ManagementService.approve_login`, which checks the query the page would act on, keeps a pending
code and returns the callback URL with code and state for the test to call. For a real browser,
`ManagementService.serve_sign_in_page` serves GET /cli-login itself and redirects to the callback.

- POST /cli-login/exchange needs no credential. A code is good for one exchange (a failed one
  uses it up too); it must have been issued for this team and redirect URI, and the SHA-256 of
  the verifier must be its S256 challenge. Success is 201 {"expiresAt", "token"}: a 46-character
  session token behind `service.session_prefix`, valid for 24 hours. Any failure is 400.
- DELETE /cli-login/session revokes the calling session and answers 204; an API token calling it
  gets 403 (molv counts 401 and 403 as already gone).
"""

from __future__ import annotations

import base64
import hashlib
import urllib.parse
from dataclasses import dataclass

from peers.http import Reply
from peers.management.routing import ApiError, Call, Router, now_ms, ok
from peers.management.state import SESSION_LIFETIME_MS, Credential, PendingLogin, secret

routes = Router()

_QUERY_MEMBERS = ("code_challenge", "code_challenge_method", "redirect_uri", "state", "team")


def challenge_of(verifier: str) -> str:
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(
        b"=").decode()


@dataclass(frozen=True)
class Approval:
    """What the sign-in page would send the browser back with."""

    code: str
    state: str
    team: str
    redirect_uri: str

    @property
    def callback_url(self) -> str:
        query = urllib.parse.urlencode({"code": self.code, "state": self.state})
        return f"{self.redirect_uri}?{query}"


def approve(service, sign_in_url: str, *, email: str | None, name: str) -> Approval:
    parts = urllib.parse.urlsplit(sign_in_url)
    if parts.path != "/cli-login":
        raise ValueError(f"sign-in URL path is {parts.path!r}, not '/cli-login'")
    query = urllib.parse.parse_qs(parts.query, keep_blank_values=True, strict_parsing=True)
    if sorted(query) != sorted(_QUERY_MEMBERS) or any(len(v) != 1 for v in query.values()):
        raise ValueError(f"sign-in query members are {sorted(query)}")
    values = {k: v[0] for k, v in query.items()}
    if values["code_challenge_method"] != "S256":
        raise ValueError("sign-in code challenge method is not S256")
    pending = PendingLogin(secret(), values["team"], values["code_challenge"],
                           values["redirect_uri"], email, name)
    with service.lock:
        service.state.pending_logins[pending.code] = pending
    return Approval(pending.code, values["state"], pending.team, pending.redirect_uri)


def page(service, request, *, email: str | None, name: str) -> Reply:
    """The web origin's sign-in page as a browser meets it: it approves at once and sends the
    browser on to molv's callback."""
    approval = approve(service, request.target, email=email, name=name)
    with service.lock:
        service.approvals.append(approval)
    return Reply(302, [("Location", approval.callback_url), ("Cache-Control", "no-store")])


@routes.post("/cli-login/exchange", auth=False)
def exchange(call: Call):
    code = call.member("code", str)
    verifier = call.member("codeVerifier", str)
    redirect_uri = call.member("redirectUri", str)
    pending = call.state.pending_logins.pop(code, None)
    if (pending is None or pending.team != call.team_id or pending.redirect_uri != redirect_uri
            or challenge_of(verifier) != pending.challenge):
        raise ApiError(400, "invalid or expired login code")
    team = call.team
    session = team.add_token(secret(call.service.session_prefix), kind="session",
                             name=pending.name, email=pending.email, scopes=["session"],
                             expires_at=now_ms() + SESSION_LIFETIME_MS)
    return ok({"expiresAt": session.expires_at, "token": session.secret}, 201)


@routes.delete("/cli-login/session")
def revoke_session(call: Call):
    credential: Credential = call.credential
    if credential.kind != "session":
        raise ApiError(403, "credential is not a CLI session")
    credential.revoked = True
    return Reply.empty(204)
