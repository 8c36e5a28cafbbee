#!/usr/bin/python3
# The settings window as a screen reader and a keyboard user meet it: the real program in the
# X session of gui-session with its private accessibility bus (VANTREL_GUI_ACCESSIBILITY=1),
# its WebKitGTK window's accessibility tree walked and its events heard over AT-SPI (what a
# screen reader such as Orca acts on), keys pressed with xdotool. Debian's python3: its
# pyatspi is the one installed (scripts/setup).
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import pyatspi
from gi.repository import GLib

PROGRAM = os.environ.get("VANTREL_DESKTOP_EXE", "")
LONG_ORG = "northwind-traders-international-platform-engineering-europe-west-2026-q4"
# The site's reason for turning a sign-in down: long enough to take two lines.
REJECTION = "the organisation's administrators have not approved new collectors for this workspace"
# A refresh every 4 s: this leaves room for a few.
LIMIT_S = 20
# An element added to the event's source: what a reader announces in a live region.
ADDED = "object:children-changed:add"


def program_environment(home):
    """The program's environment in the throw-away `home`, and the file its browser writes the
    authorize URL to: the browser only notes it; the test answers the sign-in's callback."""
    for name in ("runtime", "state", "bin"):
        os.makedirs(os.path.join(home, name), mode=0o700)
    url_file = os.path.join(home, "authorize-url")
    opener = os.path.join(home, "bin", "xdg-open")
    with open(opener, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s' \"$1\" > '{url_file}.part'\n"
                f"mv '{url_file}.part' '{url_file}'\n")
    os.chmod(opener, 0o755)
    env = dict(os.environ)
    env.update(
        HOME=home,
        XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
        XDG_CONFIG_HOME=os.path.join(home, "config"),
        XDG_DATA_HOME=os.path.join(home, "data"),
        VANTREL_STATE_DIR=os.path.join(home, "state"),
        VANTREL_COLLECTOR_SECRET="secret-1",
        VANTREL_CONVEX_SITE_URL="https://site.example.test",
        PATH=os.path.join(home, "bin") + ":" + env.get("PATH", "/usr/bin:/bin"),
    )
    return env, url_file


def answer_sign_in(url_file, fields):
    """Answers the callback of the sign-in whose authorize URL is in `url_file`, as the site
    does, with `fields` beside the state; returns the HTTP status of the program's answer."""
    with open(url_file) as f:
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(f.read()).query)
    os.unlink(url_file)
    callback = query["redirect_uri"][0] + "?" + urllib.parse.urlencode({"state": query["state"][0], **fields})
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with direct.open(callback, timeout=LIMIT_S) as answer:
            return answer.status
    except urllib.error.HTTPError as answer:
        return answer.code


def save_connection(home, org_id):
    """The connection a sign-in elsewhere (the tray's) leaves behind."""
    record = {"org_id": org_id, "collector_id": "collector-1", "convex_url": "https://site.example.test",
              "ingest_url": "http://127.0.0.1:9", "expires_at": 4102444800000}
    path = os.path.join(home, "state", "connection.json")
    with open(path + ".part", "w") as f:
        json.dump(record, f)
    os.replace(path + ".part", path)


def attributes(acc):
    try:
        return dict(pair.split(":", 1) for pair in acc.getAttributes())
    except Exception:
        return {}


def text_of(acc):
    """What a reader says for the object: its text, embedded objects expanded, or its name."""
    try:
        text = acc.queryText().getText(0, -1)
    except Exception:  # no text interface
        return acc.name or ""
    if "\ufffc" not in text:
        return text.strip()
    children = iter(acc.getChildAtIndex(i) for i in range(acc.childCount))
    return "".join(text_of(next(children)) if c == "\ufffc" else c for c in text).strip()


def find(acc, want):
    if acc is None:
        return None
    if want(acc):
        return acc
    for i in range(acc.childCount):
        found = find(acc.getChildAtIndex(i), want)
        if found is not None:
            return found
    return None


def with_id(element_id):
    return lambda acc: attributes(acc).get("id") == element_id


def extents(acc):
    box = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


class Heard:
    """One event as it arrived: read at once, since its objects may be gone by the time a test looks."""

    def __init__(self, event, source_id):
        self.type = event.type
        self.source_id = source_id
        self.index = event.detail1
        self.gained = event.type.startswith("object:state-changed:focused") and event.detail1 == 1
        target = event.source if self.gained else event.any_data
        self.role = ""
        self.text = ""
        self.live = attributes(event.source).get("live", "")
        try:
            self.role = target.getRoleName()
            self.text = text_of(target)
        except Exception:
            pass

    def __repr__(self):
        return f"{self.type} {self.source_id or '-'} {self.role!r} {self.text!r} {self.live}"


class Listener:
    """Hands the events to the running test. Registered once, before any program starts: a
    program learns at its start which events anyone listens to."""

    test = None

    def __call__(self, event):
        if self.test is not None:
            self.test.hear(event)


listener = Listener()


def setUpModule():
    if not os.environ.get("AT_SPI_BUS_ADDRESS") or "NO_AT_BRIDGE" in os.environ:
        raise RuntimeError("run under gui-session with VANTREL_GUI_ACCESSIBILITY=1")
    pyatspi.Registry.registerEventListener(listener, ADDED, "object:state-changed:focused")
    # A round trip to the registry: it knows of the listener before the first program asks.
    pyatspi.Registry.getDesktop(0).childCount


class SettingsWindow(unittest.TestCase):
    def setUp(self):
        self.assertTrue(PROGRAM, "VANTREL_DESKTOP_EXE names the program")
        self.home = tempfile.mkdtemp(prefix="vantrel-a11y-")
        self.addCleanup(shutil.rmtree, self.home, True)
        env, self.url_file = program_environment(self.home)

        self.heard = []
        self.our_pids = {}
        listener.test = self
        self.addCleanup(setattr, listener, "test", None)

        self.program = subprocess.Popen([PROGRAM], env=env)
        self.addCleanup(self.stop_program)
        # The first run shows the window, with the focus; its script has run once the first
        # refresh is drawn.
        self.wait_for(lambda: self.active_window() == "Vantrel Desktop", "the window active")
        self.wait_for(lambda: self.status_text() == "Not connected", "the page's first refresh")
        # WebKit sends events only about objects a reader has looked at; a reader reads the
        # whole page when it opens, and so does the test.
        find(self.application(), lambda acc: False)

    def stop_program(self):
        if self.program.poll() is None:
            self.program.send_signal(signal.SIGTERM)
            try:
                self.program.wait(10)
            except subprocess.TimeoutExpired:
                self.program.kill()
                self.program.wait()

    # --- the program as AT-SPI shows it

    def ours(self, acc):
        # The page lives in WebKit's web process, a child of the program; the web process of
        # an earlier test's program may still be going away.
        pid = acc.get_process_id()
        if pid not in self.our_pids:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                parent = -1
            self.our_pids[pid] = self.program.pid in (pid, parent)
        return self.our_pids[pid]

    def hear(self, event):
        try:
            if not self.ours(event.source):
                return
            self.heard.append(Heard(event, attributes(event.source).get("id")))
        except Exception:
            pass  # an object that went away while the event travelled

    def application(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.get_process_id() == self.program.pid:
                return app
        return None

    def element(self, element_id):
        return find(self.application(), with_id(element_id))

    def status_text(self):
        try:
            status = self.element("status")
            return text_of(status) if status is not None else None
        except Exception:
            return None

    def wait_for(self, done, what, limit=LIMIT_S):
        context = GLib.MainContext.default()
        deadline = time.monotonic() + limit
        while not done():
            self.assertIsNone(self.program.poll(), "the program ended")
            if time.monotonic() > deadline:
                self.fail(f"{what}: not within {limit} s; heard {self.heard[-12:]}")
            if not context.iteration(False):
                time.sleep(0.01)

    # --- what a reader hears

    def announced(self, region_id, since=0):
        """(text, politeness) of each element added to the live region `region_id`."""
        added = [h for h in self.heard[since:] if h.type.startswith(ADDED)]
        return [(h.text, h.live) for h in added if h.source_id == region_id]

    def refreshes(self, since):
        # Every refresh refills the source list: its first row is added once per refresh.
        added = [h for h in self.heard[since:] if h.type.startswith(ADDED)]
        return sum(1 for h in added if h.source_id == "sources" and h.index == 0)

    def wait_for_refreshes(self, since, count):
        self.wait_for(lambda: self.refreshes(since) >= count, f"{count} refreshes")

    @staticmethod
    def active_window():
        shown = subprocess.run(["xdotool", "getactivewindow", "getwindowname"], capture_output=True,
                               text=True)
        return shown.stdout.strip()

    # Keys go to the active window: the program's, from the start on.
    @staticmethod
    def press(key):
        subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True)

    def wait_for_focus_on(self, element_id):
        """Until the last object heard to gain the focus is the element `element_id`."""
        def last():
            gained = [h for h in self.heard if h.gained]
            return gained[-1].source_id if gained else None
        self.wait_for(lambda: last() == element_id, f"the focus on {element_id}", limit=10)

    def gained_focus(self, since):
        """The first object that gained the focus since `since`, once one has."""
        self.wait_for(lambda: any(h.gained for h in self.heard[since:]), "an object with the focus", limit=10)
        return next(h for h in self.heard[since:] if h.gained)

    def focus_after(self, key):
        since = len(self.heard)
        self.press(key)
        return self.gained_focus(since)

    # --- the program's outside world

    def save_connection(self, org_id):
        save_connection(self.home, org_id)

    def reject_sign_in(self):
        """Answers the sign-in's callback as the site does when it turns the sign-in down."""
        self.wait_for(lambda: os.path.exists(self.url_file), "the browser opened")
        self.assertEqual(answer_sign_in(self.url_file, {"error": REJECTION}), 400)

    # --- the tests

    def test_a_change_is_announced_once_and_a_refresh_that_changes_nothing_not_at_all(self):
        since = len(self.heard)
        self.save_connection(LONG_ORG)
        line = f"Connected — {LONG_ORG} — paused"
        self.wait_for(lambda: self.announced("status", since), "the status announced")
        after_change = len(self.heard)
        self.wait_for_refreshes(after_change, 2)
        self.assertEqual(self.announced("status", since), [(line, "polite")])

        # Messages of a button pressed from the keyboard: the sign-in's, then its failure, each
        # said by the message line taking the focus; its live region stays quiet meanwhile, so
        # that a reader that follows it does not say them twice.
        since = len(self.heard)
        self.wait_for_focus_on("connect")
        self.assertEqual(self.focus_after("Return").text, "Opening your browser to sign in…")
        focus_since = len(self.heard)
        self.reject_sign_in()
        self.assertEqual(self.gained_focus(focus_since).text, f"Login failed: login rejected: {REJECTION}")
        self.wait_for_refreshes(len(self.heard), 2)
        self.assertEqual({live for _, live in self.announced("msg", since)} - {"off"}, set())
        self.assertEqual(self.announced("status", since), [])

        # The long name and the two-line message both fit the window: the document is no
        # larger than the view (WebKit gives it the size of its content), and a reader still
        # has the whole name.
        self.assertEqual(self.status_text(), line)
        _, _, _, message_height = extents(self.element("msg"))
        self.assertGreaterEqual(message_height, 36, "the message takes two lines")
        view = find(self.application(), lambda acc: acc.getRoleName() == "scroll pane")
        page = find(view, lambda acc: acc.getRoleName() == "document web")
        self.assertEqual(extents(view)[2:], (460, 620))
        self.assertEqual(extents(page), extents(view))

    def test_the_keyboard_keeps_its_place(self):
        # The window shown: its first button has the focus. Tab and Shift+Tab go round the
        # enabled buttons from there, never to a stop with nothing in it.
        self.wait_for_focus_on("connect")
        stops = [self.focus_after(key) for key in ["Tab"] * 4 + ["shift+Tab"] * 2]
        self.assertEqual([(s.role, s.text) for s in stops],
                         [("push button", name) for name in ["Update to latest", "Connect…"] * 3])

        # Enter on "Connect…", which turns itself off: the message line takes the focus (and a
        # reader says it), and keeps it for the outcome; Tab goes on from there, the last stop.
        focus = self.focus_after("Return")
        self.assertEqual((focus.source_id, focus.text), ("msg", "Opening your browser to sign in…"))
        since = len(self.heard)
        self.reject_sign_in()
        outcome = self.gained_focus(since)
        self.assertEqual((outcome.source_id, outcome.text), ("msg", f"Login failed: login rejected: {REJECTION}"))
        self.assertEqual(self.focus_after("Tab").text, "Connect…")

        # Disconnect turns itself off for good: the focus stays on the page.
        self.save_connection("org-1")
        self.wait_for(lambda: self.status_text() == "Connected — org-1 — paused", "the connection shown")
        self.assertEqual([self.focus_after("Tab").text for _ in range(3)],
                         ["Start syncing", "Sync now", "Disconnect"])
        focus = self.focus_after("Return")
        self.assertEqual((focus.source_id, focus.text), ("msg", "Disconnected. Local credential removed."))
        self.assertEqual(self.focus_after("Tab").text, "Connect…")


if __name__ == "__main__":
    unittest.main(verbosity=2)
