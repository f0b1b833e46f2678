#!/usr/bin/python3
"""Smoke test of an installed Tally: the page, the chart library, a login, a
completion and the history, and the household's calendar in a zone of the
system's zone files, over HTTP on 127.0.0.1:PORT.

    tools/package_smoke.py PORT ADMIN_NAME PASSWORD_FILE

Only Debian's python3 standard library. Exits non-zero, saying which step
failed, at the first wrong answer."""

import datetime
import http.client
import json
import sys


def call(port, method, path, body=None, cookie=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Sec-Fetch-Site": "same-origin"}
    if body is not None:
        headers["Content-Type"] = "application/json"
    if cookie:
        headers["Cookie"] = cookie
    connection.request(method, path, None if body is None else json.dumps(body), headers)
    reply = connection.getresponse()
    data = reply.read().decode("utf-8")
    result = (reply.status, data, reply.getheader("Set-Cookie") or "")
    connection.close()
    return result


def expect(step, status, wanted):
    if status != wanted:
        sys.exit(f"smoke: {step}: status {status}, wanted {wanted}")
    print(f"smoke: {step}: {status}")


def main():
    port, name, password_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    with open(password_file, encoding="utf-8") as f:
        password = f.readline().strip()

    status, page, _ = call(port, "GET", "/")
    expect("the page", status, 200)
    if "<html" not in page:
        sys.exit("smoke: the page is not HTML")
    status, _, _ = call(port, "GET", "/scripts/vendor/uPlot.esm.js")
    expect("the chart library", status, 200)

    status, body, set_cookie = call(port, "POST", "/login", {"name": name, "password": password})
    expect("login", status, 200)
    uid = json.loads(body)["uid"]
    cookie = set_cookie.split(";", 1)[0]
    if not cookie.startswith("tally_session="):
        sys.exit(f"smoke: login set no session cookie: {set_cookie!r}")

    status, _, _ = call(port, "POST", "/addTask", {"tid": 1, "name": "Water the plants", "points": 3}, cookie)
    expect("an activity", status, 200)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
    done = {"uid": uid, "tid": 1, "time": now, "pointsGained": 3}
    status, _, _ = call(port, "POST", "/completeTask", done, cookie)
    expect("a completion", status, 200)

    status, body, _ = call(port, "GET", "/getHistory", cookie=cookie)
    expect("the history", status, 200)
    rows = json.loads(body)["history"] or []
    if not any(r.get("uid") == uid and r.get("time") == now and r.get("pointsGained") == 3 for r in rows):
        sys.exit(f"smoke: the completion is not in the history: {body}")
    print("smoke: the completion is in the history")

    # The zone files (tzdata) are there and readable under the unit's limits:
    # Chatham is UTC+12:45 in June.
    status, _, _ = call(port, "POST", "/updateHousehold", {"timeZone": "Pacific/Chatham", "weekStart": "monday"},
                        cookie)
    expect("the household's zone", status, 200)
    status, body, _ = call(port, "GET", "/getPeriods?at=2024-06-02T12:00Z", cookie=cookie)
    expect("the household's periods", status, 200)
    if json.loads(body).get("dayFrom") != "2024-06-02T11:15:00.000Z":
        sys.exit(f"smoke: the day in Pacific/Chatham: {body}")
    print("smoke: the day in Pacific/Chatham starts at 11:15 UTC")


if __name__ == "__main__":
    main()
