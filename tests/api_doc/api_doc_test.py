#!/usr/bin/env python3
"""Checks the API's description against the running service.

    api_doc_test.py --tally BIN --admin BIN --source DIR --document FILE

Starts the real service in debug mode, on a database made by
`tally-admin init --demo` in a temporary working directory, then on a
hand-made file of schema version 0 whose loose columns let rows be
unreadable and tables vanish (and the routes of newer tables answer 503),
and last on such a file after `tally-admin migrate`, for the management's
reads of rows and tables they cannot do without. It reads the router's routes from the lines
the service prints at start and checks both ways that they are the
document's operations; then it makes real requests that draw each status it
can provoke from each route, and checks every reply against the document:
the status must be documented for its route, a documented JSON body must
validate (JSON Schema 2020-12, references resolved in the document), a reply
documented without a body must have none, and required headers must be
there. At the end every operation must have been requested.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

try:
    from jsonschema import Draft202012Validator
except ImportError:
    sys.exit("api_doc_test: needs python3-jsonschema (tools/setup.sh installs it)")

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
ROUTE_LINE = re.compile(r"^\[TALLY-debug\] (\S+)\s+(\S+)\s+--> ")
LISTENING = re.compile(r"Listening and serving HTTP on (\S+):(\d+)")

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, flush=True)


# ------------------------------------------------------------------ the service

class Service:
    """The tally binary running in `workdir`, killed on close."""

    def __init__(self, binary, workdir, settings=None):
        self.out_path = os.path.join(workdir, "tally.out")
        self.err_path = os.path.join(workdir, "tally.err")
        env = dict(os.environ, TALLY_MODE="debug", TALLY_ADDR="127.0.0.1:0", **(settings or {}))
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen([binary], cwd=workdir, env=env, stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            match = LISTENING.search(self.output())
            if match:
                self.port = int(match.group(2))
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        self.close()
        raise RuntimeError("the service did not start:\n" + self.output() + self.errors())

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def errors(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def routes(self):
        """(METHOD, path) of every route line printed at start, router paths as they are."""
        found = []
        for line in self.output().splitlines():
            match = ROUTE_LINE.match(line)
            if match:
                found.append((match.group(1), match.group(2)))
        return found

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # [(name, value)], names as sent
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def all(self, name):
        return [value for key, value in self.headers if key.lower() == name.lower()]

    def json(self):
        return json.loads(self.body)


def request(port, method, target, body=None, headers=None):
    """One request on a connection of its own (a refused write closes it)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    sent = dict(headers or {})
    payload = None
    if body is not None:
        payload = body if isinstance(body, (bytes, str)) else json.dumps(body)
        if isinstance(payload, str):
            payload = payload.encode("utf-8")
        sent.setdefault("Content-Type", "application/json")
    try:
        connection.request(method, target, body=payload, headers=sent)
        response = connection.getresponse()
        data = response.read()
        return Reply(response.status, response.getheaders(), data)
    finally:
        connection.close()


# ------------------------------------------------------------------ the document

def pointer(document, ref):
    if not ref.startswith("#/"):
        raise KeyError(ref)
    node = document
    for part in ref[2:].split("/"):
        part = part.replace("~1", "/").replace("~0", "~")
        node = node[part]
    return node


def dangling_references(document):
    missing = []

    def walk(node, where):
        if isinstance(node, dict):
            ref = node.get("$ref")
            if isinstance(ref, str):
                try:
                    pointer(document, ref)
                except (KeyError, TypeError):
                    missing.append(f"{where}: {ref}")
            for key, value in node.items():
                walk(value, f"{where}/{key}")
        elif isinstance(node, list):
            for index, value in enumerate(node):
                walk(value, f"{where}/{index}")

    walk(document, "#")
    return missing


def router_path(document_path):
    """The router's form of a documented path: "/scripts/{filepath}" is "/scripts/*filepath"."""
    return re.sub(r"/\{([^}/]+)\}$", r"/*\1", document_path)


def operations(document):
    found = set()
    for path, item in document.get("paths", {}).items():
        for method in METHODS:
            if method in item:
                found.add((method.upper(), router_path(path)))
    return found


class Checker:
    """Checks replies against the document and notes what each operation answered."""

    def __init__(self, document):
        self.document = document
        self.by_route = {}
        for path, item in document.get("paths", {}).items():
            for method in METHODS:
                if method in item:
                    self.by_route[(method.upper(), router_path(path))] = (path, item[method])
        self.seen = {route: set() for route in self.by_route}
        # Statuses the server gave before the route's handler (another host, say):
        # checked like any other, but they do not make a route requested.
        self.early = {route: set() for route in self.by_route}

    def schema_validator(self, schema):
        # The document's components beside the schema, so that its references
        # resolve within the document, whichever jsonschema resolves them.
        wrapper = {"$defs": {"reply": schema}, "$ref": "#/$defs/reply",
                   "components": self.document.get("components", {})}
        return Draft202012Validator(wrapper)

    def check(self, method, route, reply, case, early=False):
        where = f"{method} {route} ({case}): {reply.status}"
        if (method, route) not in self.by_route:
            fail(f"{where}: no such operation in the document")
            return reply
        (self.early if early else self.seen)[(method, route)].add(reply.status)
        _, operation = self.by_route[(method, route)]
        documented = operation.get("responses", {}).get(str(reply.status))
        if documented is None:
            fail(f"{where}: status not documented (documented: {sorted(operation.get('responses', {}))})")
            return reply
        if "$ref" in documented:
            documented = pointer(self.document, documented["$ref"])
        for name, header in documented.get("headers", {}).items():
            if "$ref" in header:
                header = pointer(self.document, header["$ref"])
            value = reply.header(name)
            if value is None:
                if header.get("required"):
                    fail(f"{where}: the required header {name} is missing")
                continue
            if header.get("schema", {}).get("type") == "string":
                for error in self.schema_validator(header["schema"]).iter_errors(value):
                    fail(f"{where}: the header {name}: {error.message}")
        content = documented.get("content")
        if not content or method == "HEAD" or reply.status == 304:
            if reply.body:
                fail(f"{where}: documented without a body, got {reply.body[:80]!r}")
            return reply
        if not reply.body and "application/json" in content:
            fail(f"{where}: documented with a JSON body, got none")
            return reply
        sent_type = (reply.header("Content-Type") or "").split(";")[0].strip().lower()
        media = content.get(sent_type) or content.get(sent_type.split("/")[0] + "/*") or content.get("*/*")
        if media is None:
            if reply.body or sent_type:
                fail(f"{where}: content type {sent_type!r} not documented ({sorted(content)})")
            return reply
        if sent_type == "application/json":
            try:
                value = json.loads(reply.body)
            except ValueError as e:
                fail(f"{where}: the body is not JSON: {e}")
                return reply
            errors = sorted(self.schema_validator(media.get("schema", {})).iter_errors(value), key=str)
            for error in errors[:3]:
                fail(f"{where}: {error.message} at {list(error.absolute_path)}")
        return reply

    def unrequested(self):
        return sorted(f"{m} {p}" for (m, p), statuses in self.seen.items() if not statuses)


# ------------------------------------------------------------------ the cases

def now_iso(offset_minutes=0):
    moment = datetime.now(timezone.utc) + timedelta(minutes=offset_minutes)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


def session_cookie(reply):
    for value in reply.all("Set-Cookie"):
        if value.startswith("tally_session="):
            return value.split(";")[0]
    return None


class Calls:
    """Requests by route and case, each checked and its expected status asserted."""

    def __init__(self, checker, port):
        self.checker = checker
        self.port = port

    def __call__(self, expected, method, route, target=None, body=None, headers=None, case="", early=False):
        reply = request(self.port, method, target or route, body, headers)
        self.checker.check(method, route, reply, case, early)
        if expected is not None and reply.status != expected:
            fail(f"{method} {target or route} ({case}): expected {expected}, got {reply.status} {reply.body[:120]!r}")
        return reply


def admin_run(admin, workdir, args, stdin=""):
    done = subprocess.run([admin, "--database", os.path.join(workdir, "database", "data.db")] + args,
                          cwd=workdir, input=stdin.encode(), capture_output=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"tally-admin {' '.join(args)}: {done.stderr.decode(errors='replace')}")
    return done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")


def workdir_like_repository(source, root, name):
    workdir = os.path.join(root, name)
    os.makedirs(os.path.join(workdir, "database"))
    shutil.copytree(os.path.join(source, "html"), os.path.join(workdir, "html"))
    shutil.copytree(os.path.join(source, "scripts"), os.path.join(workdir, "scripts"))
    return workdir


def demo_cases(call, password, member_password):
    """Every status a route answers on a sound database, route by route."""
    doc = call(200, "GET", "/openapi.json", case="the document")
    tag = doc.header("ETag")
    call(304, "GET", "/openapi.json", headers={"If-None-Match": tag or ""}, case="the copy kept")
    call(200, "GET", "/openapi.json", headers={"If-None-Match": '"elsewhere"'}, case="another copy")
    call(200, "GET", "/", case="the page")

    script = "/scripts/*filepath"
    whole = call(200, "GET", script, "/scripts/tally.js", case="a script")
    modified = whole.header("Last-Modified") or ""
    call(200, "HEAD", script, "/scripts/tally.css", case="the head of a style")
    cases = [
        (206, {"Range": "bytes=0-9"}, "/scripts/tally.js", "one range"),
        (206, {"Range": "bytes=0-9,20-29"}, "/scripts/tally.js", "two ranges"),
        (304, {"If-Modified-Since": modified}, "/scripts/tally.js", "not modified"),
        (412, {"If-Match": '"x"'}, "/scripts/tally.js", "a failed precondition"),
        (416, {"Range": "bytes=99999999-"}, "/scripts/tally.js", "no range to serve"),
        (404, {}, "/scripts/none.js", "no such file"),
        (404, {}, "/scripts/", "a directory"),
    ]
    for expected, headers, target, case in cases:
        call(expected, "GET", script, target, headers=headers, case=case)
    call(404, "HEAD", script, "/scripts/none.js", case="the head of no file")

    # Sessions: the admin "demo" and the member "kim".
    login = "/login"
    admin_reply = call(200, "POST", login, body={"name": "demo", "password": password}, case="the admin")
    member_reply = call(200, "POST", login, body={"name": "kim", "password": member_password}, case="a member")
    admin = {"Cookie": session_cookie(admin_reply) or ""}
    member = {"Cookie": session_cookie(member_reply) or ""}
    admin_uid = admin_reply.json().get("uid")
    member_uid = member_reply.json().get("uid")
    for expected, body, headers, case in [
        (400, "[]", {}, "not an object"),
        (400, {"name": "n" * 65, "password": "x"}, {}, "a name too long"),
        (400, {"name": "demo", "password": 7}, {}, "a password that is a number"),
        (404, {"name": "demo", "password": "wrong"}, {}, "a wrong password"),
        (403, {"name": "demo", "password": password}, {"Sec-Fetch-Site": "cross-site"}, "another origin"),
    ]:
        call(expected, "POST", login, body=body, headers=headers, case=case)
    for attempt in range(10):
        call(404, "POST", login, body={"name": "stranger", "password": "guess"}, case=f"failure {attempt + 1}")
    call(429, "POST", login, body={"name": "stranger", "password": "guess"}, case="held off")

    call(200, "GET", "/getSession", headers=admin, case="the admin's")
    call(401, "GET", "/getSession", case="no session")
    call(401, "GET", "/getSession", headers=dict(admin, **{"Sec-Fetch-Site": "cross-site"}), case="another origin")
    call(200, "GET", "/getUsers", headers=member, case="signed in")
    call(401, "GET", "/getUsers", case="no session")

    tasks = call(200, "GET", "/getTasks", case="no session needed").json()["tasks"]
    task = tasks[0]
    add = "/addTask"
    call(200, "POST", add, body={"name": "Water the plants", "points": 3}, headers=admin, case="a new activity")
    for expected, body, headers, case in [
        (401, {"name": "x", "points": 1}, {}, "no session"),
        (403, {"name": "x", "points": 1}, member, "a member"),
        (400, {"name": "x", "points": 1000001}, admin, "too many points"),
        (400, {"name": "n" * 65, "points": 1}, admin, "a name too long"),
        (400, {"name": "x", "points": "one"}, admin, "points that are text"),
    ]:
        call(expected, "POST", add, body=body, headers=headers, case=case)

    complete = "/completeTask"
    done = {"uid": member_uid, "tid": task["tid"], "time": now_iso(), "pointsGained": task["points"]}
    call(200, "POST", complete, body=done, headers=member, case="a member's own")
    call(200, "POST", complete, body=dict(done, uid=member_uid, pointsGained=-4, time=now_iso(-1)),
         headers=admin, case="an admin's penalty for another")
    for expected, body, headers, case in [
        (401, done, {}, "no session"),
        (403, dict(done, uid=admin_uid), member, "a member for another"),
        (403, dict(done, pointsGained=task["points"] + 1), member, "a member's own points"),
        (403, dict(done, tid=987654), member, "no such activity"),
        (400, {"uid": "one"}, member, "a uid that is text"),
        (400, dict(done, time="t" * 65), member, "a time too long"),
        (400, dict(done, pointsGained=1000001), admin, "an admin's points out of bounds"),
    ]:
        call(expected, "POST", complete, body=body, headers=headers, case=case)
    run_table(call, "POST", complete, [
        (refused("time"), dict(done, time="garbage"), member, "a time that is not a date"),
        (refused("time"), dict(done, time="2020-01-01T00:00:00.000Z"), member, "one's own, long ago"),
        (refused("time"), dict(done, time="9999-12-31T23:59:59.999Z"), admin, "an admin's, far ahead"),
        (refused("uid"), dict(done, uid=424242), admin, "nobody with that uid"),
    ])

    history = call(200, "GET", "/getHistory", case="every completion").json()["history"]
    if not history or len(history) < 2:
        fail(f"the history should hold the two completions: {history!r}")
    for expected, target, case in [
        (200, f"/getHistory?uid={member_uid}", "one user"),
        (200, "/getHistory?from=2026-01-01&to=2999-01-01T00:00%2B01:00", "a period"),
        (200, "/getHistory?uid=424242", "nobody's: null"),
        (400, "/getHistory?uid=one", "a uid that is no number"),
        (400, "/getHistory?from=2026-01-01&from=2026-02-01", "a repeated from"),
        (400, "/getHistory?to=yesterday", "a to that is no time"),
    ]:
        call(expected, "GET", "/getHistory", target, case=case)
    for expected, target, headers, case in [
        (200, "/getLeaderboard", member, "all time"),
        (200, "/getLeaderboard?from=2026-01-01&uid=" + str(member_uid), member, "one user, a period"),
        (400, "/getLeaderboard?uid=1&uid=2", member, "a repeated uid"),
        (401, "/getLeaderboard", {}, "no session"),
    ]:
        call(expected, "GET", "/getLeaderboard", target, headers=headers, case=case)
    for expected, target, headers, case in [
        (200, "/getSeries?most=100", member, "all time, as many buckets as fit"),
        (200, "/getSeries?step=day&from=2026-01-01&uid=" + str(member_uid), member, "one user, a period, days"),
        (200, "/getSeries?step=hour&from=2999-01-01", member, "a period with no rows: null"),
        (400, "/getSeries?step=day&most=10", member, "both step and most"),
        (400, "/getSeries?step=hour&from=1000-01-01", member, "more buckets than allowed"),
        (401, "/getSeries?step=day", {}, "no session"),
    ]:
        call(expected, "GET", "/getSeries", target, headers=headers, case=case)

    undo = "/undoCompletion"
    key = {"uid": member_uid, "tid": task["tid"], "time": done["time"]}
    call(200, "POST", undo, body=key, headers=member, case="a member's own")
    run_table(call, "POST", undo, [
        (409, key, member, "undone already"),
        (404, dict(key, time=now_iso(-2)), member, "no such completion"),
        (422, dict(key, time="2020-01-01T00:00:00.000Z"), member, "too old"),
        (422, dict(key, time="yesterday"), member, "not a date"),
        (answered(403, "not-yours"), dict(key, uid=admin_uid), member, "another's, from a member"),
        (400, {"uid": [1]}, member, "a uid that is a list"),
        (401, key, {}, "no session"),
    ])

    ops_cases(call)
    people = People(admin, admin_uid, member, member_uid)
    activity_cases(call, people)
    suggestion_cases(call, people)
    person_cases(call, people)
    bonus_cases(call, people)
    own_account_cases(call, people)
    reward_cases(call, people)
    claim_cases(call, people)
    audit_cases(call, people)
    household_cases(call, people)
    export_cases(call, people)

    call(403, "POST", "/logout", headers=dict(member, **{"Sec-Fetch-Site": "cross-site"}), case="another origin")
    call(204, "POST", "/logout", headers=member, case="the member")
    call(401, "GET", "/getSession", headers=member, case="after logout")
    call(204, "POST", "/logout", case="no session")
    return people


def ops_cases(call):
    """The monitors' routes, on a service whose metrics the loopback may read."""
    health = call(200, "GET", "/healthz", case="a database that reads").json()
    if health != {"status": "ok"}:
        fail(f"GET /healthz: {health!r}")
    call(200, "GET", "/healthz", "/healthz?verbose=1", case="a parameter ignored")
    exposition = call(200, "GET", "/metrics", case="from the loopback")
    if not (exposition.header("Content-Type") or "").startswith("text/plain; version=0.0.4"):
        fail(f"GET /metrics: the exposition's type: {exposition.header('Content-Type')!r}")
    call(403, "GET", "/metrics", headers={"X-Forwarded-For": "192.0.2.7"}, case="a client the proxy forwards")


# ------------------------------------------------------------------ before any route

def concrete(route):
    """A target for a router path: its catch-all part names a file that is there."""
    return route.replace("*filepath", "tally.js")


def refusals_before_routing(call, routes, people):
    """What the server refuses on every route before its handler: another host, a head
    too large, a body too large (with the admin's session, so that writes are admitted)."""
    for method, route in sorted(routes):
        target = concrete(route)
        rows = [(421, {"Host": "elsewhere.example"}, None, "another host"),
                (431, {"X-Padding": "p" * 70000}, None, "a head too large")]
        if method == "POST":
            rows.append((413, dict(people.admin, **{"Content-Length": "2000000"}), b"{}", "a body too large"))
        for expected, headers, body, case in rows:
            call(expected, method, route, target, body=body, headers=headers, case=case, early=True)


# ------------------------------------------------------------------ the management routes

class People:
    """The two sessions the cases act with: the admin "demo" and the member "kim"."""

    def __init__(self, admin, admin_uid, member, member_uid):
        self.admin, self.admin_uid = admin, admin_uid
        self.member, self.member_uid = member, member_uid

    def elsewhere(self):
        """The admin's cookie on a request that a page of another origin made."""
        return dict(self.admin, **{"Sec-Fetch-Site": "cross-site"})

    def another_origin(self):
        """The admin's cookie on a request of an older browser, known to come from another origin by its Origin alone."""
        return dict(self.admin, **{"Origin": "null"})


def refused(field):
    """The expectation of a form's 400 whose body names `field`."""
    return (400, field)


def run_table(call, method, route, rows):
    """Each row (expected, body or query, headers, case): the status, or refused(field)
    for a 400 that must name that field, or answered(status, reason) for a refusal
    that must give that reason. A GET row's second item is its query."""
    replies = []
    for expected, given, headers, case in rows:
        named = None
        if isinstance(expected, tuple):
            expected, named = expected
        if method == "GET":
            reply = call(expected, method, route, route + (given or ""), headers=headers, case=case)
        else:
            reply = call(expected, method, route, body=given, headers=headers, case=case)
        if named is not None and reply.status == expected:
            key = "field" if expected == 400 else "reason"
            given_name = reply.json().get(key) if reply.body else None
            if given_name != named:
                fail(f"{method} {route} ({case}): the refusal's {key} is {given_name!r}, not {named!r}")
        replies.append(reply)
    return replies


def guard_rows(people, given, admin_only=True, by_origin=True):
    """What a caller without the right gets: no session, another origin, a member. A write
    whose 403 is documented with a reason in its body (by_origin False) leaves out the
    bodiless 403 of an Origin of another origin, which its description names."""
    rows = [(401, given, {}, "no session"), (401, given, people.elsewhere(), "another origin")]
    if by_origin and not isinstance(given, str):  # a write's body, not a read's query
        rows.append((403, given, people.another_origin(), "another origin, by its Origin"))
    if admin_only:
        rows.append((403, given, people.member, "a member"))
    return rows


def activity_cases(call, people):
    admin = people.admin
    created = call(200, "POST", "/createTask", body={"name": "Sweep the yard", "points": 4}, headers=admin,
                   case="a new activity").json()
    tid = created.get("tid")
    call(200, "POST", "/createTask", body={"name": "Fold the laundry", "points": -2}, headers=admin,
         case="negative points")
    run_table(call, "POST", "/createTask", guard_rows(people, {"name": "x", "points": 1}) + [
        (refused("name"), {"name": "  ", "points": 1}, admin, "a blank name"),
        (refused("name"), {"name": "n" * 65, "points": 1}, admin, "a name too long"),
        (refused("name"), {"name": "sweep the YARD", "points": 1}, admin, "a name taken, in other letters"),
        (refused("points"), {"name": "y", "points": 1000001}, admin, "too many points"),
        (refused("points"), {"name": "y", "points": "one"}, admin, "points that are text"),
        (refused("body"), "[]", admin, "not an object"),
    ])
    run_table(call, "POST", "/editTask", [
        (200, {"tid": tid, "name": "Sweep the porch", "points": 5}, admin, "a new name and points"),
        (200, {"tid": tid, "name": "Sweep the porch", "points": 5}, admin, "no change"),
        (refused("tid"), {"tid": 987654, "name": "z", "points": 1}, admin, "no such activity"),
        (refused("name"), {"tid": tid, "name": "Fold the laundry", "points": 1}, admin, "another's name"),
        (refused("points"), {"tid": tid, "name": "z", "points": -1000001}, admin, "too few points"),
    ] + guard_rows(people, {"tid": tid, "name": "z", "points": 1}))
    run_table(call, "POST", "/retireTask", [
        (200, {"tid": tid, "retired": 1}, admin, "retired"),
        (200, {"tid": tid, "retired": 0}, admin, "restored"),
        (refused("retired"), {"tid": tid, "retired": 2}, admin, "neither"),
        (refused("tid"), {"tid": 987654, "retired": 1}, admin, "no such activity"),
    ] + guard_rows(people, {"tid": tid, "retired": 1}))
    run_table(call, "POST", "/moveTask", [
        (200, {"tid": tid, "position": 0}, admin, "to the top"),
        (200, {"tid": tid, "position": 9999}, admin, "past the end"),
        (refused("position"), {"tid": tid, "position": -1}, admin, "a place below 0"),
        (refused("tid"), {"tid": 987654, "position": 0}, admin, "no such activity"),
    ] + guard_rows(people, {"tid": tid, "position": 0}))
    call(200, "POST", "/retireTask", body={"tid": tid, "retired": 1}, headers=admin, case="retired for the list")
    retired_done = {"uid": people.member_uid, "tid": tid, "time": now_iso(), "pointsGained": 5}
    run_table(call, "POST", "/completeTask", [
        (answered(409, "retired"), retired_done, people.member, "a member's Done of a retired activity"),
    ])
    run_table(call, "POST", "/claimTask", [
        (answered(409, "retired"), {"tid": tid}, people.member, "a claim of a retired activity"),
    ])
    offered = call(200, "GET", "/getActivities", case="what Done offers").json().get("activities") or []
    every = call(200, "GET", "/getActivities", "/getActivities?retired=include", case="the retired too").json()
    if any(a.get("tid") == tid for a in offered) or not any(a.get("tid") == tid for a in every.get("activities") or []):
        fail(f"GET /getActivities: the retired activity {tid} should show only with retired=include")
    run_table(call, "GET", "/getActivities", [
        (400, "?retired=yes", {}, "an unknown retired"),
        (400, "?retired=%zz", {}, "a malformed query"),
    ])


def suggestion_cases(call, people):
    admin, member = people.admin, people.member
    first = call(200, "POST", "/suggestTask", body={"name": "Wash the car", "points": 6}, headers=member,
                 case="a member's suggestion").json()
    second = call(200, "POST", "/suggestTask", body={"name": "Bake bread", "points": 3}, headers=admin,
                  case="an admin's suggestion").json()
    run_table(call, "POST", "/suggestTask", guard_rows(people, {"name": "x", "points": 1}, admin_only=False) + [
        (refused("name"), {"name": "wash the car", "points": 1}, member, "suggested already"),
        (refused("name"), {"name": "Sweep the porch", "points": 1}, member, "an activity's name"),
        (refused("name"), {"name": "", "points": 1}, member, "no name"),
        (refused("points"), {"name": "Tidy", "points": 2000000}, member, "too many points"),
    ])
    listed = call(200, "GET", "/getSuggestions", headers=admin, case="the open ones").json()
    if len(listed.get("suggestions") or []) != 2:
        fail(f"GET /getSuggestions: two open suggestions expected: {listed!r}")
    run_table(call, "GET", "/getSuggestions", guard_rows(people, "") + [
        (200, "?limit=1", admin, "a page of one"),
        (refused("limit"), "?limit=0", admin, "a page of none"),
    ])
    newest = call(200, "GET", "/getSuggestions", "/getSuggestions?limit=1", headers=admin, case="the newest")
    cursor = newest.header("Tally-Cursor")
    following = call(200, "GET", "/getSuggestions", f"/getSuggestions?limit=1&before={cursor}", headers=admin,
                     case="the next page").json()
    if not cursor or [s.get("id") for s in following.get("suggestions") or []] == \
            [s.get("id") for s in newest.json().get("suggestions") or []]:
        fail(f"GET /getSuggestions: the cursor {cursor!r} of the first page brings the next one: {following!r}")
    run_table(call, "POST", "/answerSuggestion", [
        (204, {"id": first.get("id"), "accept": 1}, admin, "accepted"),
        (204, {"id": second.get("id"), "accept": 0}, admin, "declined"),
        (refused("id"), {"id": first.get("id"), "accept": 1}, admin, "answered already"),
        (refused("accept"), {"id": first.get("id"), "accept": 2}, admin, "neither"),
    ] + guard_rows(people, {"id": first.get("id"), "accept": 0}))


def person_cases(call, people):
    admin = people.admin
    call(200, "GET", "/getPeople", headers=people.member, case="a member may look")
    run_table(call, "GET", "/getPeople", guard_rows(people, "", admin_only=False))
    ida = call(200, "POST", "/addPerson", body={"name": "Ida", "role": "member", "password": "ida's password"},
               headers=admin, case="with a password").json()
    joe = call(200, "POST", "/addPerson", body={"name": "Joe", "role": "member", "link": 1}, headers=admin,
               case="with a link").json()
    if not joe.get("link"):
        fail(f"POST /addPerson: a person added with a link gets its token: {joe!r}")
    run_table(call, "POST", "/addPerson", guard_rows(people, {"name": "x", "role": "member", "link": 1}) + [
        (refused("name"), {"name": "KIM", "role": "member", "link": 1}, admin, "a name taken"),
        (refused("name"), {"name": "a\tb", "role": "member", "link": 1}, admin, "a control character"),
        (refused("role"), {"name": "Max", "role": "owner", "link": 1}, admin, "no such role"),
        (refused("password"), {"name": "Max", "role": "member", "password": "short"}, admin, "a short password"),
        (refused("role"), {"name": "Max", "role": "r" * 17, "link": 1}, admin, "a role too long"),
    ])
    uid = ida.get("uid")
    run_table(call, "POST", "/renamePerson", [
        (200, {"uid": uid, "name": "Ida B"}, admin, "a new name"),
        (refused("name"), {"uid": uid, "name": "Joe"}, admin, "another's name"),
        (refused("uid"), {"uid": 987654, "name": "Nobody"}, admin, "nobody with that uid"),
    ] + guard_rows(people, {"uid": uid, "name": "Ida C"}))
    run_table(call, "POST", "/setRole", [
        (200, {"uid": uid, "role": "admin"}, admin, "made admin"),
        (200, {"uid": uid, "role": "member"}, admin, "made member again"),
        (refused("role"), {"uid": uid, "role": "boss"}, admin, "no such role"),
        (refused("uid"), {"uid": 987654, "role": "member"}, admin, "nobody with that uid"),
        (refused("role"), {"uid": people.admin_uid, "role": "member"}, admin, "the last admin who can sign in"),
    ] + guard_rows(people, {"uid": uid, "role": "admin"}))
    reset = run_table(call, "POST", "/resetPassword", [
        (200, {"uid": uid, "password": "ida's new password"}, admin, "a new password"),
        (200, {"uid": joe.get("uid"), "link": 1}, admin, "a new link"),
        (refused("password"), {"uid": uid, "password": "12345"}, admin, "a short password"),
        (refused("uid"), {"uid": 987654, "link": 1}, admin, "nobody with that uid"),
        (refused("link"), {"uid": people.admin_uid, "link": 1}, admin, "a link for the last admin who can sign in"),
    ] + guard_rows(people, {"uid": uid, "link": 1}))
    run_table(call, "POST", "/setPersonActive", [
        (200, {"uid": uid, "active": 0}, admin, "deactivated"),
        (200, {"uid": uid, "active": 1}, admin, "reactivated"),
        (refused("active"), {"uid": uid, "active": 5}, admin, "neither"),
        (refused("uid"), {"uid": people.admin_uid, "active": 0}, admin, "oneself"),
        (refused("uid"), {"uid": 987654, "active": 1}, admin, "nobody with that uid"),
    ] + guard_rows(people, {"uid": uid, "active": 0}))
    call(200, "POST", "/setPersonActive", body={"uid": uid, "active": 0}, headers=admin, case="before a login")
    call(403, "POST", "/login", body={"name": "Ida B", "password": "ida's new password"},
         case="a deactivated person's right password")
    redeem_cases(call, people, joe, reset[1].json().get("link", ""))
    run_table(call, "POST", "/removePerson", [
        (204, {"uid": uid}, admin, "a person with no history"),
        (refused("uid"), {"uid": uid}, admin, "removed already"),
        (refused("uid"), {"uid": people.member_uid}, admin, "a person with history"),
        (refused("uid"), {"uid": people.admin_uid}, admin, "oneself"),
    ] + guard_rows(people, {"uid": people.member_uid}))


def redeem_cases(call, people, person, token):
    """A sign-in link of `person` (whose first link `token` replaced): used once, then never again."""
    route = "/redeemSignInLink"
    chosen = {"token": token, "password": "joe's own password"}
    run_table(call, "POST", route, [
        (403, chosen, {"Sec-Fetch-Site": "cross-site"}, "another origin"),
        (refused("token"), dict(chosen, token=person.get("link")), {}, "a link replaced by a newer one"),
        (refused("token"), dict(chosen, token="not-hex"), {}, "a link cut short"),
        (refused("password"), dict(chosen, password="abc"), {}, "a short password"),
        (refused("body"), "7", {}, "not an object"),
    ])
    # Whose the link is, read before it is used, as often as asked.
    reading = {"token": token}
    run_table(call, "POST", "/readSignInLink", [
        (403, reading, {"Sec-Fetch-Site": "cross-site"}, "another origin"),
        (refused("token"), {"token": person.get("link")}, {}, "a link replaced by a newer one"),
        (refused("token"), {"token": "not-hex"}, {}, "a link cut short"),
        (refused("token"), {}, {}, "no token"),
        (refused("body"), "7", {}, "not an object"),
    ])
    owner = call(200, "POST", "/readSignInLink", body=reading, case="the newest link").json()
    if owner.get("name") != person.get("name"):
        fail(f"POST /readSignInLink: the link's person is {person.get('name')!r}, not {owner!r}")
    signed_in = call(200, "POST", route, body=chosen, case="the newest link")
    if not session_cookie(signed_in):
        fail("POST /redeemSignInLink: a redeemed link signs in with a session cookie")
    call(400, "POST", route, body=chosen, case="used already")
    # A link still open when its person is deactivated lets nobody in.
    admin = people.admin
    later = call(200, "POST", "/resetPassword", body={"uid": person.get("uid"), "link": 1}, headers=admin,
                 case="a link for the deactivated").json()
    call(200, "POST", "/setPersonActive", body={"uid": person.get("uid"), "active": 0}, headers=admin,
         case="the link's person")
    call(403, "POST", route, body=dict(chosen, token=later.get("link", "")), case="a deactivated person's link")
    call(403, "POST", "/readSignInLink", body={"token": later.get("link", "")}, case="a deactivated person's link")
    call(400, "POST", "/readSignInLink", body=reading, case="used already")


def bonus_cases(call, people):
    admin, uid = people.admin, people.member_uid
    given = call(200, "POST", "/giveBonus", body={"uid": uid, "points": 10, "reason": "Helped a neighbour"},
                 headers=admin, case="a bonus").json()
    penalty = call(200, "POST", "/giveBonus", body={"uid": uid, "points": -3, "reason": "Left the lights on"},
                   headers=admin, case="a penalty").json()
    run_table(call, "POST", "/undoCompletion", [
        (answered(403, "admin-only"), {"uid": uid, "tid": 0, "time": penalty.get("time")}, people.member,
         "a penalty, by the member it was given to"),
    ])
    run_table(call, "POST", "/giveBonus", guard_rows(people, {"uid": uid, "points": 1, "reason": "x"}) + [
        (refused("points"), {"uid": uid, "points": 0, "reason": "Nothing"}, admin, "no points"),
        (refused("points"), {"uid": uid, "points": 1000001, "reason": "Much"}, admin, "too many points"),
        (refused("reason"), {"uid": uid, "points": 1, "reason": " "}, admin, "no reason"),
        (refused("reason"), {"uid": uid, "points": 1, "reason": "a\nb"}, admin, "a line break"),
        (refused("uid"), {"uid": 987654, "points": 1, "reason": "Lost"}, admin, "nobody with that uid"),
        (refused("uid"), {"uid": "kim", "points": 1, "reason": "Text"}, admin, "a uid that is text"),
    ])
    reasons = call(200, "GET", "/getBonusReasons", headers=people.member, case="everyone's").json()
    if not any(r.get("time") == given.get("time") for r in reasons.get("reasons") or []):
        fail(f"GET /getBonusReasons: the bonus given is not listed: {reasons!r}")
    run_table(call, "GET", "/getBonusReasons", guard_rows(people, "", admin_only=False) + [
        (200, f"?uid={uid}&from=2026-01-01", people.member, "one user, a period"),
        (200, "?uid=424242", people.member, "nobody's"),
        (refused("from"), "?from=soon", people.member, "a from that is no time"),
        (refused("uid"), "?uid=1&uid=2", people.member, "a repeated uid"),
        (200, "?limit=1", people.member, "a page of one"),
        (refused("limit"), "?limit=501", people.member, "a page too long"),
        (refused("before"), "?before=soon", people.member, "a cursor no page gave"),
    ])


def own_account_cases(call, people):
    """One's own password and sessions, as Lee, whose sessions the cases end."""
    call(200, "POST", "/addPerson", body={"name": "Lee", "role": "member", "password": "lee's password"},
         headers=people.admin, case="for the account's cases")
    signed_in = [call(200, "POST", "/login", body={"name": "Lee", "password": "lee's password"},
                      headers={"User-Agent": agent}, case=f"Lee on {agent}")
                 for agent in ("Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0", "curl/8.0")]
    lee, other = ({"Cookie": session_cookie(reply) or ""} for reply in signed_in)
    listed = call(200, "GET", "/getMySessions", headers=lee, case="two browsers").json().get("sessions") or []
    other_id = next((s.get("id") for s in listed if not s.get("current")), "")
    if len(listed) != 2:
        fail(f"GET /getMySessions: Lee has two sessions: {listed!r}")
    run_table(call, "GET", "/getMySessions", guard_rows(people, "", admin_only=False))
    run_table(call, "POST", "/endSession", [
        (204, {"id": other_id}, lee, "the other browser's"),
        (refused("id"), {"id": other_id}, lee, "ended already"),
        (refused("id"), {"id": 7}, lee, "an id that is a number"),
    ] + guard_rows(people, {"id": other_id}, admin_only=False))
    call(401, "GET", "/getMySessions", headers=other, case="the ended session")

    route = "/changePassword"
    run_table(call, "POST", route, guard_rows(people, {"current": "x", "password": "y"}, admin_only=False) + [
        (refused("current"), {"current": "wrong", "password": "a new one"}, lee, "a wrong current password"),
        (refused("password"), {"current": "lee's password", "password": "short"}, lee, "a short new one"),
        (refused("current"), {"current": "c" * 1025, "password": "a new one"}, lee, "a current one too long"),
    ])
    changed = call(204, "POST", route, body={"current": "lee's password", "password": "lee's new password"},
                   headers=lee, case="changed")
    fresh = {"Cookie": session_cookie(changed) or ""}
    if not session_cookie(changed):
        fail("POST /changePassword: the reply brings a fresh session cookie")
    call(401, "GET", "/getMySessions", headers=lee, case="the session before the change")
    call(204, "POST", "/endAllSessions", headers=fresh, case="Lee everywhere")
    call(401, "GET", "/getMySessions", headers=fresh, case="after ending all")
    run_table(call, "POST", "/endAllSessions", guard_rows(people, None, admin_only=False))


def audit_cases(call, people):
    route = "/getAuditLog"
    first = call(200, "GET", route, route + "?limit=2", headers=people.admin, case="a page of two").json()
    after = first.get("next")
    if len(first.get("entries") or []) != 2 or not after:
        fail(f"GET /getAuditLog: two entries and the next page's id: {first!r}")
    run_table(call, "GET", route, guard_rows(people, "") + [
        (200, "", people.admin, "the newest page"),
        (200, f"?before={after}&limit=200", people.admin, "the next page"),
        (400, "?limit=0", people.admin, "an empty page"),
        (400, "?limit=201", people.admin, "too large a page"),
        (400, "?before=ten", people.admin, "a before that is no number"),
    ])


def household_cases(call, people):
    """The household's calendar: read by everyone, changed by admins, its periods."""
    admin, member = people.admin, people.member
    run_table(call, "GET", "/getHousehold", guard_rows(people, "", admin_only=False) + [
        (200, "", member, "the calendar in force"),
    ])
    route = "/updateHousehold"
    run_table(call, "POST", route, guard_rows(people, {"timeZone": "UTC", "weekStart": "monday"}) + [
        (refused("timeZone"), {"timeZone": "Europe/Berln", "weekStart": "monday"}, admin, "an unknown zone"),
        (refused("weekStart"), {"timeZone": "UTC", "weekStart": "funday"}, admin, "an unknown day"),
        (refused("weekStart"), {"timeZone": "UTC"}, admin, "no day"),
    ])
    stored = call(200, "POST", route, body={"timeZone": "Pacific/Tongatapu", "weekStart": "sunday"},
                  headers=admin, case="a zone of UTC+13").json()
    if stored != {"timeZone": "Pacific/Tongatapu", "weekStart": "sunday"}:
        fail(f"POST /updateHousehold: the settings as stored: {stored!r}")
    run_table(call, "GET", "/getPeriods", guard_rows(people, "", admin_only=False) + [
        (200, "", member, "now"),
        (200, "?at=2024-06-02T23:00%2B13:00", member, "a Sunday night"),
        (refused("at"), "?at=soon", member, "an at that is no time"),
        (refused("at"), "?at=2024-06-02&at=2024-06-03", member, "a repeated at"),
    ])
    week = call(200, "GET", "/getPeriods", "/getPeriods?at=2024-06-02T10:00Z", headers=member,
                case="the week from Sunday").json()
    if (week.get("weekFrom"), week.get("weekTo")) != ("2024-06-01T11:00:00.000Z", "2024-06-08T11:00:00.000Z"):
        fail(f"GET /getPeriods: the week from Sunday in Tongatapu: {week!r}")
    call(200, "POST", route, body={"timeZone": "UTC", "weekStart": "monday"}, headers=admin, case="back to UTC")


def export_cases(call, people):
    route = "/export"
    admin = people.admin
    whole = call(200, "GET", route, case="the history as CSV", headers=admin)
    if not (whole.header("Content-Disposition") or "").startswith("attachment"):
        fail(f"GET /export: the export is a file to save: {whole.header('Content-Disposition')!r}")
    run_table(call, "GET", route, guard_rows(people, "") + [
        (200, "?what=users", admin, "the users"),
        (200, "?format=csv&what=activities", admin, "the activities"),
        (200, "?format=json", admin, "all three as JSON"),
        (200, f"?format=json&uid={people.member_uid}&from=2026-01-01&to=2999-01-01", admin, "one user, a period"),
        (400, "?format=xml", admin, "an unknown format"),
        (400, "?what=users&what=history", admin, "a repeated what"),
        (400, "?uid=kim", admin, "a uid that is no number"),
        (400, "?from=2026-13-01", admin, "no such month"),
    ])


# Hand-made: a version-0 file as an older, hand-made one has it (no NOT NULL).
LOOSE_TABLES = """
CREATE TABLE activities (id INTEGER PRIMARY KEY, name TEXT, points INTEGER);
CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);
CREATE TABLE users (name TEXT UNIQUE, password TEXT, uid INTEGER PRIMARY KEY, role TEXT);
INSERT INTO activities VALUES (1, 'Dishes', 5);
INSERT INTO history VALUES (1, 1, '2026-12-01T08:00:00.000Z', 5);
INSERT INTO users VALUES ('ann', 'pw', 1, 'admin'), ('bo', 'pw', 2, 'member');
"""


# The routes of the newer tables, on a file without them: (method, route, body, the version they need).
GATED = [
    ("GET", "/getActivities", None, 3), ("POST", "/createTask", {"name": "x", "points": 1}, 3),
    ("POST", "/editTask", {"tid": 1, "name": "x", "points": 1}, 3), ("POST", "/retireTask", {"tid": 1, "retired": 1}, 3),
    ("POST", "/moveTask", {"tid": 1, "position": 0}, 3), ("POST", "/suggestTask", {"name": "x", "points": 1}, 3),
    ("GET", "/getSuggestions", None, 3), ("POST", "/answerSuggestion", {"id": 1, "accept": 1}, 3),
    ("GET", "/getPeople", None, 3), ("POST", "/addPerson", {"name": "x", "role": "member", "link": 1}, 3),
    ("POST", "/renamePerson", {"uid": 2, "name": "x"}, 3), ("POST", "/setRole", {"uid": 2, "role": "admin"}, 3),
    ("POST", "/resetPassword", {"uid": 2, "link": 1}, 3), ("POST", "/setPersonActive", {"uid": 2, "active": 0}, 3),
    ("POST", "/removePerson", {"uid": 2}, 3), ("POST", "/redeemSignInLink", {"token": "00", "password": "secret"}, 3),
    ("POST", "/readSignInLink", {"token": "00"}, 3),
    ("POST", "/giveBonus", {"uid": 2, "points": 1, "reason": "x"}, 3), ("GET", "/getBonusReasons", None, 3),
    ("POST", "/changePassword", {"current": "pw", "password": "another"}, 1), ("GET", "/getAuditLog", None, 1),
    ("GET", "/getRewards", None, 4), ("GET", "/getBalance", None, 4), ("GET", "/getRedemptions", None, 4),
    ("GET", "/getClaims", None, 4), ("GET", "/getApprovalActivities", None, 4),
    ("POST", "/addReward", {"name": "x", "cost": 1}, 4), ("POST", "/updateReward", {"id": 1, "name": "x", "cost": 1}, 4),
    ("POST", "/redeemReward", {"rewardId": 1}, 4), ("POST", "/undoRedemption", {"id": 1}, 4),
    ("POST", "/decideRedemption", {"id": 1, "decision": "approve"}, 4),
    ("POST", "/setActivityApproval", {"tid": 1, "needsApproval": 1}, 4), ("POST", "/claimTask", {"tid": 1}, 4),
    ("POST", "/decideClaim", {"id": 1, "decision": "approve"}, 4), ("POST", "/withdrawClaim", {"id": 1}, 4),
    ("POST", "/updateHousehold", {"timeZone": "UTC", "weekStart": "monday"}, 8),
]


def gated_cases(call, admin):
    """A version-0 file: each route of a newer table answers 503, even for an admin; the
    routes of one's own sessions keep working on the sessions kept in memory."""
    for method, route, body, version in GATED:
        call(503, method, route, body=body, headers=admin, case=f"a file below version {version}")
    sessions = call(200, "GET", "/getMySessions", headers=admin, case="sessions in memory").json()
    if len(sessions.get("sessions") or []) != 1:
        fail(f"GET /getMySessions on a version-0 file: the one session: {sessions!r}")


def damaged_cases(call, database):
    """The statuses of rows that cannot be read, and of tables that are gone."""
    admin = {"Cookie": session_cookie(call(200, "POST", "/login", body={"name": "ann", "password": "pw"},
                                           case="a plain-text password")) or ""}

    def sql(text):
        with sqlite3.connect(database) as connection:
            connection.executescript(text)
        connection.close()

    gated_cases(call, admin)

    sql("INSERT INTO activities (name, points) VALUES ('broken', 'x');"
        "INSERT INTO history VALUES (2, 1, '2026-12-02T08:00:00.000Z', 'x');"
        "INSERT INTO users VALUES ('cy', 'pw', 3, NULL);")
    for route, headers, listed in [("/getTasks", {}, 1), ("/getHistory", {}, 1), ("/getUsers", admin, 2),
                                   ("/getLeaderboard", admin, None)]:
        reply = call(404, "GET", route, headers=headers, case="an unreadable row")
        if listed is not None and reply.status == 404 and len(reply.json() or []) != listed:
            fail(f"GET {route}: the rows before the unreadable one: {reply.body!r}")
    call(404, "GET", "/getSeries", "/getSeries?step=day", headers=admin, case="an unreadable row")

    call(500, "GET", "/export", headers=admin, case="an unreadable row")

    sql("DROP TABLE activities; DROP TABLE history;")
    recent = {"uid": 1, "tid": 1, "time": now_iso(), "pointsGained": 5}
    for expected, route, body, case in [
        (304, "/addTask", {"name": "x", "points": 1}, "no activities table"),
        (304, "/completeTask", recent, "no history table"),
        (500, "/undoCompletion", recent, "no history table"),
    ]:
        call(expected, "POST", route, body=body, headers=admin, case=case)
    for route in ("/getTasks", "/getHistory", "/getLeaderboard"):
        call(500, "GET", route, headers=admin, case="no table")
    call(500, "GET", "/getSeries", "/getSeries?step=day", headers=admin, case="no table")
    call(503, "GET", "/healthz", case="no activities table")
    call(404, "GET", "/metrics", case="metrics off")
    sql("DROP TABLE users;")
    call(500, "GET", "/getUsers", headers=admin, case="no users table")
    call(500, "POST", "/login", body={"name": "ann", "password": "pw"}, case="no users table")


# ------------------------------------------------------------------ rewards and approvals

def answered(status, reason):
    """The expectation of a refusal whose RewardsRefusal body gives `reason`."""
    return (status, reason)


def reward_cases(call, people):
    admin, member = people.admin, people.member
    for uid in (people.member_uid, people.admin_uid):
        call(200, "POST", "/giveBonus", body={"uid": uid, "points": 100, "reason": "Points to spend"},
             headers=admin, case="points to spend")
    route = "/addReward"
    added = {}
    for name, extra, case in [
        ("Ice cream", {"cost": 5}, "no stock, no limit"),
        ("Movie night", {"cost": 1, "stock": 1, "needsApproval": 1}, "the last one, approved"),
        ("Ride", {"cost": 1, "limit": 1, "period": "week", "needsApproval": 1}, "once a week"),
        ("Pony", {"cost": 1000000}, "more than anyone has"),
        ("Old toy", {"cost": 1, "retired": 1}, "retired"),
    ]:
        added[name] = call(200, "POST", route, body=dict(extra, name=name), headers=admin, case=case).json()
    run_table(call, "POST", route, guard_rows(people, {"name": "x", "cost": 1}) + [
        (refused("name"), {"name": " ", "cost": 1}, admin, "a blank name"),
        (refused("name"), {"name": "ICE CREAM", "cost": 1}, admin, "a name taken"),
        (refused("cost"), {"name": "Kite", "cost": -1}, admin, "a cost below 0"),
        (refused("cost"), {"name": "Kite", "cost": 1000001}, admin, "too high a cost"),
        (refused("stock"), {"name": "Kite", "cost": 1, "stock": -2}, admin, "a stock below -1"),
        (refused("limit"), {"name": "Kite", "cost": 1, "limit": 1001, "period": "week"}, admin, "too high a limit"),
        (refused("period"), {"name": "Kite", "cost": 1, "limit": 1, "period": "day"}, admin, "no such period"),
        (refused("needsApproval"), {"name": "Kite", "cost": 1, "needsApproval": 2}, admin, "neither"),
        (refused("retired"), {"name": "Kite", "cost": 1, "retired": 2}, admin, "neither"),
        (refused("body"), "[]", admin, "not an object"),
    ])
    ice = added["Ice cream"]
    run_table(call, "POST", "/updateReward", [
        (200, dict(ice, name="Ice cream cone"), admin, "a new name"),
        (404, dict(ice, id=987654), admin, "no such reward"),
        (refused("name"), dict(ice, name="Ride"), admin, "another's name"),
        (refused("cost"), dict(ice, cost=-5), admin, "a cost below 0"),
    ] + guard_rows(people, ice))

    route = "/redeemReward"
    lines = run_table(call, "POST", route, [
        (200, {"rewardId": ice["id"]}, member, "spent at once"),
        (200, {"rewardId": added["Movie night"]["id"]}, member, "held until approved"),
        (200, {"rewardId": added["Ride"]["id"]}, member, "held, once a week"),
        (200, {"rewardId": ice["id"]}, admin, "the admin's own"),
        (answered(409, "stock"), {"rewardId": added["Movie night"]["id"]}, member, "none left"),
        (answered(409, "limit"), {"rewardId": added["Ride"]["id"]}, member, "the week's one taken"),
        (answered(409, "balance"), {"rewardId": added["Pony"]["id"]}, member, "too few points"),
        (answered(409, "retired"), {"rewardId": added["Old toy"]["id"]}, member, "not on offer"),
        (404, {"rewardId": 987654}, member, "no such reward"),
        (refused("rewardId"), {"rewardId": "ice"}, member, "an id that is text"),
    ] + guard_rows(people, {"rewardId": ice["id"]}, admin_only=False))
    spent, movie, ride, admins = (reply.json() for reply in lines[:4])

    run_table(call, "POST", "/decideRedemption", [
        (200, {"id": movie.get("id"), "decision": "approve"}, admin, "approved"),
        (200, {"id": ride.get("id"), "decision": "decline", "reason": "Not this week"}, admin, "declined"),
        (answered(409, "decided"), {"id": movie.get("id"), "decision": "decline"}, admin, "decided already"),
        (refused("decision"), {"id": movie.get("id"), "decision": "maybe"}, admin, "no such decision"),
        (refused("reason"), {"id": movie.get("id"), "decision": "decline", "reason": "a\nb"}, admin, "a line break"),
        (404, {"id": 987654, "decision": "approve"}, admin, "no such redemption"),
    ] + guard_rows(people, {"id": movie.get("id"), "decision": "approve"}))
    run_table(call, "POST", "/undoRedemption", [
        (200, {"id": spent.get("id")}, member, "one's own, at once"),
        (answered(409, "decided"), {"id": spent.get("id")}, member, "undone already"),
        (answered(409, "approved"), {"id": movie.get("id")}, member, "approved, for its owner"),
        (answered(403, "not-yours"), {"id": admins.get("id")}, member, "another's, for a member"),
        (200, {"id": movie.get("id")}, admin, "approved, by an admin"),
        (404, {"id": 987654}, member, "no such redemption"),
        (refused("id"), {"id": [1]}, member, "an id that is a list"),
    ] + guard_rows(people, {"id": admins.get("id")}, admin_only=False, by_origin=False))

    for route in ("/getRewards", "/getBalance", "/getRedemptions"):
        run_table(call, "GET", route, [(200, "", member, "a member's")] + guard_rows(people, "", admin_only=False))
    run_table(call, "GET", "/getRedemptions", [
        (200, f"?uid={people.member_uid}&state=spent&limit=2", member, "one's own spent ones, a page"),
        (refused("state"), "?state=gone", member, "no such state"),
        (refused("before"), "?before=1.4", member, "a cursor no page gave"),
        (refused("uid"), "?uid=kim", member, "a uid that is text"),
    ])
    balance = call(200, "GET", "/getBalance", headers=member, case="after the redemptions").json()
    if balance.get("balance") != balance.get("earned", 0) - balance.get("held", 0) - balance.get("spent", 0):
        fail(f"GET /getBalance: the balance is earned less held and spent: {balance!r}")


def claim_cases(call, people):
    admin, member = people.admin, people.member
    tasks = call(200, "GET", "/getTasks", case="the activities to mark").json()["tasks"]
    marked, plain = tasks[0]["tid"], tasks[1]["tid"]
    run_table(call, "POST", "/setActivityApproval", [
        (200, {"tid": marked, "needsApproval": 1}, admin, "marked"),
        (200, {"tid": plain, "needsApproval": 0}, admin, "left plain"),
        (refused("needsApproval"), {"tid": marked, "needsApproval": 2}, admin, "neither"),
        (404, {"tid": 987654, "needsApproval": 1}, admin, "no such activity"),
    ] + guard_rows(people, {"tid": marked, "needsApproval": 1}))
    flags = call(200, "GET", "/getApprovalActivities", headers=member, case="the marked").json()
    if [f.get("tid") for f in flags.get("activities") or []] != [marked]:
        fail(f"GET /getApprovalActivities: only activity {marked} is marked: {flags!r}")
    run_table(call, "GET", "/getApprovalActivities", guard_rows(people, "", admin_only=False))
    claims = run_table(call, "POST", "/claimTask", [
        (200, {"tid": marked}, member, "a marked activity"),
        (answered(409, "claimed"), {"tid": marked}, member, "again, while the first waits"),
        (200, {"tid": marked}, admin, "an admin's, as anyone's"),
        (answered(409, "no-approval"), {"tid": plain}, member, "an activity that needs no approval"),
        (404, {"tid": 987654}, member, "no such activity"),
        (refused("tid"), {"tid": "one"}, member, "a tid that is text"),
    ] + guard_rows(people, {"tid": marked}, admin_only=False))
    first, second = claims[0].json(), claims[2].json()
    run_table(call, "POST", "/decideClaim", [
        (200, {"id": first.get("id"), "decision": "approve"}, admin, "approved"),
        (200, {"id": second.get("id"), "decision": "decline", "reason": "Done twice"}, admin, "declined"),
        (answered(409, "decided"), {"id": first.get("id"), "decision": "approve"}, admin, "decided already"),
        (refused("decision"), {"id": first.get("id"), "decision": "yes"}, admin, "no such decision"),
        (refused("reason"), {"id": first.get("id"), "decision": "decline", "reason": "r" * 201}, admin,
         "a reason too long"),
        (404, {"id": 987654, "decision": "approve"}, admin, "no such claim"),
    ] + guard_rows(people, {"id": first.get("id"), "decision": "approve"}))
    # One claim of an activity waits at a time: the member's two are of two.
    call(200, "POST", "/setActivityApproval", body={"tid": plain, "needsApproval": 1}, headers=admin,
         case="a second marked")
    third, fourth = (call(200, "POST", "/claimTask", body={"tid": tid}, headers=member, case="to withdraw").json()
                     for tid in (marked, plain))
    run_table(call, "POST", "/withdrawClaim", [
        (200, {"id": third.get("id")}, member, "one's own, pending"),
        (answered(409, "decided"), {"id": third.get("id")}, member, "withdrawn already"),
        (answered(409, "decided"), {"id": first.get("id")}, member, "approved already"),
        (answered(403, "not-yours"), {"id": fourth.get("id")}, admin, "another's, for an admin"),
        (404, {"id": 987654}, member, "no such claim"),
        (refused("id"), {"id": "one"}, member, "an id that is text"),
    ] + guard_rows(people, {"id": fourth.get("id")}, admin_only=False, by_origin=False))
    call(200, "POST", "/decideClaim", body={"id": fourth.get("id"), "decision": "decline"}, headers=admin,
         case="the last one out of the queue")
    run_table(call, "GET", "/getClaims", [
        (200, "", member, "a member's"),
        (200, "?state=pending&limit=1", member, "one page of what waits"),
        (refused("state"), "?state=waiting", member, "no such state"),
        (refused("limit"), "?limit=ten", member, "a limit that is text"),
    ] + guard_rows(people, "", admin_only=False))
    for tid in (marked, plain):
        call(200, "POST", "/setActivityApproval", body={"tid": tid, "needsApproval": 0}, headers=admin,
             case="plain again")


# Rows the management reads cannot take, each in a loose column of a migrated version-0 file.
UNREADABLE_MANAGED = """
INSERT INTO activities VALUES (2, 'Broken', 'x');
INSERT INTO users VALUES ('dee', 'pw', 4, NULL);
INSERT INTO activity_suggestions (time, uid, name, points) VALUES ('2026-12-01T08:00:00.000Z', 2, 'Odd', 'x');
INSERT INTO history VALUES (2, 0, '2026-12-03T08:00:00.000Z', 'x');
INSERT INTO bonus_reasons VALUES (2, '2026-12-03T08:00:00.000Z', 'Odd', 1);
INSERT INTO audit_log (time, actor, action, subject) VALUES ('2026-12-01T08:00:00.000Z', 'x', 'odd', 'odd');
INSERT INTO rewards (name, cost) VALUES ('Odd', 'x');
INSERT INTO redemptions (uid, reward_id, reward_name, cost, time, state)
  VALUES (2, 1, 'Odd', 'x', '2026-12-01T08:00:00.000Z', 'spent');
INSERT INTO claims (uid, activity_id, points, time, state) VALUES (2, 1, 'x', '2026-12-01T08:00:00.000Z', 'pending');
"""

# Each list of the newer tables and the table whose loss it cannot do without.
MANAGED_READS = [("/getActivities", "activity_settings"), ("/getPeople", "person_settings"),
                 ("/getSuggestions", "activity_suggestions"), ("/getBonusReasons", "bonus_reasons"),
                 ("/getAuditLog", "audit_log"), ("/getRewards", "rewards"), ("/getRedemptions", "redemptions"),
                 ("/getClaims", "claims")]


def migrated_cases(call, database):
    """A version-0 file of loose columns brought to the newest schema: the management's
    reads of a row they cannot take, and of a table gone from under them."""
    admin = {"Cookie": session_cookie(call(200, "POST", "/login", body={"name": "ann", "password": "pw"},
                                           case="on a migrated file")) or ""}
    for route, _ in MANAGED_READS:
        call(200, "GET", route, headers=admin, case="a migrated file")

    def sql(text):
        with sqlite3.connect(database) as connection:
            connection.executescript(text)
        connection.close()

    sql(UNREADABLE_MANAGED)
    for route, _ in MANAGED_READS:
        reply = call(404, "GET", route, headers=admin, case="an unreadable row")
        if reply.status == 404 and not isinstance(reply.json(), (list, type(None))):
            fail(f"GET {route}: a 404 lists the rows before the unreadable one: {reply.body[:120]!r}")
    sql("".join(f"DROP TABLE {table};" for _, table in MANAGED_READS) + "DROP TABLE activity_approvals;")
    for route, table in MANAGED_READS + [("/getApprovalActivities", "activity_approvals"),
                                         ("/getBalance", "redemptions")]:
        call(500, "GET", route, headers=admin, case=f"no {table} table")
    for route, body in [("/createTask", {"name": "New", "points": 1}), ("/suggestTask", {"name": "New", "points": 1}),
                        ("/giveBonus", {"uid": 2, "points": 1, "reason": "x"}),
                        ("/setPersonActive", {"uid": 2, "active": 0}), ("/addReward", {"name": "New", "cost": 1}),
                        ("/claimTask", {"tid": 1}), ("/setActivityApproval", {"tid": 1, "needsApproval": 1})]:
        call(500, "POST", route, body=body, headers=admin, case="its table gone")


# ------------------------------------------------------------------ the test

def check_routes(service, document):
    printed = service.routes()
    routed = set(printed)
    if len(routed) != len(printed):
        fail(f"a route line repeats: {printed}")
    if not routed:
        fail("the service printed no route lines")
    documented = operations(document)
    for method, path in sorted(routed - documented):
        fail(f"the router's {method} {path} is not in the document")
    for method, path in sorted(documented - routed):
        fail(f"the document's {method} {path} has no route")
    print(f"routes: {len(routed)} in the router, {len(documented)} in the document", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tally", required=True)
    parser.add_argument("--admin", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--document", required=True, help="the merged document the build wrote")
    args = parser.parse_args()
    args.tally, args.admin = os.path.abspath(args.tally), os.path.abspath(args.admin)

    with open(args.document, "rb") as f:
        built = f.read()
    document = json.loads(built)
    if document.get("openapi") != "3.1.0":
        fail(f"openapi is {document.get('openapi')!r}, not 3.1.0")
    for missing in dangling_references(document):
        fail(f"a reference leads nowhere: {missing}")
    Draft202012Validator.check_schema({"$defs": document.get("components", {}).get("schemas", {})})
    checker = Checker(document)

    root = tempfile.mkdtemp(prefix="tally-api-doc-")
    try:
        workdir = workdir_like_repository(args.source, root, "demo")
        made = admin_run(args.admin, workdir, ["init", "--demo"])
        password = re.search(r'password: (\S+)', made).group(1)
        admin_run(args.admin, workdir, ["user", "add", "kim"], "kim's password\n")
        # Metrics for the loopback only, and this machine as a proxy, so that a
        # forwarded address is one of the others.
        service = Service(args.tally, workdir, {"TALLY_METRICS": "loopback", "TALLY_TRUSTED_PROXIES": "127.0.0.1"})
        try:
            check_routes(service, document)
            served = request(service.port, "GET", "/openapi.json")
            if served.body != built:
                fail("GET /openapi.json is not the document the build wrote")
            calls = Calls(checker, service.port)
            people = demo_cases(calls, password, "kim's password")
            refusals_before_routing(calls, service.routes(), people)
        finally:
            service.close()

        workdir = workdir_like_repository(args.source, root, "damaged")
        database = os.path.join(workdir, "database", "data.db")
        with sqlite3.connect(database) as connection:
            connection.executescript(LOOSE_TABLES)
        connection.close()
        service = Service(args.tally, workdir)
        try:
            damaged_cases(Calls(checker, service.port), database)
        finally:
            service.close()

        workdir = workdir_like_repository(args.source, root, "migrated")
        database = os.path.join(workdir, "database", "data.db")
        with sqlite3.connect(database) as connection:
            connection.executescript(LOOSE_TABLES)
        connection.close()
        admin_run(args.admin, workdir, ["migrate"])
        service = Service(args.tally, workdir)
        try:
            migrated_cases(Calls(checker, service.port), database)
        finally:
            service.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    for route in checker.unrequested():
        fail(f"{route} was never requested")
    for (method, route), statuses in sorted(checker.seen.items()):
        statuses = statuses | checker.early[(method, route)]
        print(f"{method:5} {route:22} {' '.join(str(s) for s in sorted(statuses))}")
    if failures:
        print(f"{len(failures)} failures", flush=True)
        return 1
    print("every reply matches the document")
    return 0


if __name__ == "__main__":
    sys.exit(main())
