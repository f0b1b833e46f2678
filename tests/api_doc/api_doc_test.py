#!/usr/bin/env python3
"""Checks the API's description against the running service.

    api_doc_test.py --tally BIN --admin BIN --source DIR --document FILE

Starts the real service in debug mode, on a database made by
`tally-admin init --demo` in a temporary working directory, and then on a
hand-made file of schema version 0 whose loose columns let rows be
unreadable and tables vanish. It reads the router's routes from the lines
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

    def __init__(self, binary, workdir):
        self.out_path = os.path.join(workdir, "tally.out")
        self.err_path = os.path.join(workdir, "tally.err")
        env = dict(os.environ, TALLY_MODE="debug", TALLY_ADDR="127.0.0.1:0")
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

    def schema_validator(self, schema):
        # The document's components beside the schema, so that its references
        # resolve within the document, whichever jsonschema resolves them.
        wrapper = {"$defs": {"reply": schema}, "$ref": "#/$defs/reply",
                   "components": self.document.get("components", {})}
        return Draft202012Validator(wrapper)

    def check(self, method, route, reply, case):
        where = f"{method} {route} ({case}): {reply.status}"
        if (method, route) not in self.by_route:
            fail(f"{where}: no such operation in the document")
            return reply
        self.seen[(method, route)].add(reply.status)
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
            if header.get("required") and reply.header(name) is None:
                fail(f"{where}: the required header {name} is missing")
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

    def __call__(self, expected, method, route, target=None, body=None, headers=None, case=""):
        reply = request(self.port, method, target or route, body, headers)
        self.checker.check(method, route, reply, case)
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
    for expected, body, headers, case in [
        (409, key, member, "undone already"),
        (404, dict(key, time=now_iso(-2)), member, "no such completion"),
        (422, dict(key, time="2020-01-01T00:00:00.000Z"), member, "too old"),
        (422, dict(key, time="yesterday"), member, "not a date"),
        (403, dict(key, uid=admin_uid), member, "another's, from a member"),
        (400, {"uid": [1]}, member, "a uid that is a list"),
        (401, key, {}, "no session"),
    ]:
        call(expected, "POST", undo, body=body, headers=headers, case=case)

    call(403, "POST", "/logout", headers=dict(member, **{"Sec-Fetch-Site": "cross-site"}), case="another origin")
    call(204, "POST", "/logout", headers=member, case="the member")
    call(401, "GET", "/getSession", headers=member, case="after logout")
    call(204, "POST", "/logout", case="no session")


LOOSE_TABLES = """
CREATE TABLE activities (id INTEGER PRIMARY KEY, name TEXT, points INTEGER);
CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);
CREATE TABLE users (name TEXT UNIQUE, password TEXT, uid INTEGER PRIMARY KEY, role TEXT);
INSERT INTO activities VALUES (1, 'Dishes', 5);
INSERT INTO history VALUES (1, 1, '2026-12-01T08:00:00.000Z', 5);
INSERT INTO users VALUES ('ann', 'pw', 1, 'admin'), ('bo', 'pw', 2, 'member');
"""


def damaged_cases(call, database):
    """The statuses of rows that cannot be read, and of tables that are gone."""
    admin = {"Cookie": session_cookie(call(200, "POST", "/login", body={"name": "ann", "password": "pw"},
                                           case="a plain-text password")) or ""}

    def sql(text):
        with sqlite3.connect(database) as connection:
            connection.executescript(text)
        connection.close()

    sql("INSERT INTO activities (name, points) VALUES ('broken', 'x');"
        "INSERT INTO history VALUES (2, 1, '2026-12-02T08:00:00.000Z', 'x');"
        "INSERT INTO users VALUES ('cy', 'pw', 3, NULL);")
    for route, headers, listed in [("/getTasks", {}, 1), ("/getHistory", {}, 1), ("/getUsers", admin, 2),
                                   ("/getLeaderboard", admin, None)]:
        reply = call(404, "GET", route, headers=headers, case="an unreadable row")
        if listed is not None and reply.status == 404 and len(reply.json() or []) != listed:
            fail(f"GET {route}: the rows before the unreadable one: {reply.body!r}")
    call(404, "GET", "/getSeries", "/getSeries?step=day", headers=admin, case="an unreadable row")

    sql("DROP TABLE activities; DROP TABLE history;")
    recent = {"uid": 1, "tid": 1, "time": now_iso(), "pointsGained": 5}
    for expected, route, body, case in [
        (304, "/addTask", {"name": "x", "points": 1}, "no activities table"),
        (304, "/completeTask", recent, "no history table"),
        (304, "/undoCompletion", recent, "no history table"),
    ]:
        call(expected, "POST", route, body=body, headers=admin, case=case)
    for route in ("/getTasks", "/getHistory", "/getLeaderboard"):
        call(500, "GET", route, headers=admin, case="no table")
    call(500, "GET", "/getSeries", "/getSeries?step=day", headers=admin, case="no table")
    sql("DROP TABLE users;")
    call(500, "GET", "/getUsers", headers=admin, case="no users table")
    call(500, "POST", "/login", body={"name": "ann", "password": "pw"}, case="no users table")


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
        service = Service(args.tally, workdir)
        try:
            check_routes(service, document)
            served = request(service.port, "GET", "/openapi.json")
            if served.body != built:
                fail("GET /openapi.json is not the document the build wrote")
            demo_cases(Calls(checker, service.port), password, "kim's password")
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
    finally:
        shutil.rmtree(root, ignore_errors=True)

    for route in checker.unrequested():
        fail(f"{route} was never requested")
    for (method, route), statuses in sorted(checker.seen.items()):
        print(f"{method:5} {route:22} {' '.join(str(s) for s in sorted(statuses))}")
    if failures:
        print(f"{len(failures)} failures", flush=True)
        return 1
    print("every reply matches the document")
    return 0


if __name__ == "__main__":
    sys.exit(main())
