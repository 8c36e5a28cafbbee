#!/usr/bin/python3
# What a screen reader user hears of the settings window: Debian's Orca in the X session of
# gui-session, on its private accessibility bus (VANTREL_GUI_ACCESSIBILITY=1), speaking through
# speech-dispatcher into an output module that writes down every text it is given (no sound
# card). The real program, driven with the keyboard (xdotool) and with the sign-in's callback as
# the site sends it. The tests wait on the written-down speech, never on the clock.
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accessibility_test import (REJECTION, answer_sign_in, program_environment, save_connection,  # noqa: E402
                                stop_group)

PROGRAM = os.environ.get("VANTREL_DESKTOP_EXE", "")
LIMIT_S = 20
CONNECTED = {"secret": "secret-2", "org_id": "acme-eng", "collector_id": "collector-2",
             "convex_url": "https://site.example.test", "expires_at": "4102444800000"}

# Speech-dispatcher's generic module runs this for each text; the sound device it insists on
# opening is ALSA's null device.
SPEECHD_CONF = """AddModule "recorder" "sd_generic" "recorder.conf"
DefaultModule recorder
DefaultLanguage "en"
AudioOutputMethod "alsa"
AudioALSADevice "null"
"""
RECORDER_CONF = """GenericExecuteSynth "printf '%s\\\\n' \\'$DATA\\' >> {spoken}"
AddVoice "en" "MALE1" "x"
GenericLanguage "en" "en"
"""

work = None
spoken_file = None
readers = []


def spoken():
    """Everything said so far, one space between words (the module is handed the texts in
    pieces), with what a synthesizer is given for an ellipsis."""
    try:
        with open(spoken_file, encoding="utf-8", errors="replace") as f:
            return " ".join(f.read().split())
    except FileNotFoundError:
        return ""


def said(text):
    return " ".join(text.replace("…", "...").split())


def wait_until(done, what, limit=LIMIT_S, alive=()):
    deadline = time.monotonic() + limit
    while not done():
        for process in alive:
            if process.poll() is not None:
                raise AssertionError(f"{what}: {process.args[0]} ended")
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {limit} s; said so far: ...{spoken()[-600:]!r}")
        time.sleep(0.05)


def start(args, **kwargs):
    # A group of its own, so that it and what it started go in one step.
    process = subprocess.Popen(args, start_new_session=True, **kwargs)
    readers.append(process)
    return process


def setUpModule():
    try:
        start_readers()
    except BaseException:
        tearDownModule()  # not called when this fails
        raise


def start_readers():
    global work, spoken_file
    if not os.environ.get("AT_SPI_BUS_ADDRESS") or "NO_AT_BRIDGE" in os.environ:
        raise RuntimeError("run under gui-session with VANTREL_GUI_ACCESSIBILITY=1")
    work = tempfile.mkdtemp(prefix="vantrel-orca-")
    spoken_file = os.path.join(work, "spoken")
    config = os.path.join(work, "speechd")
    os.makedirs(os.path.join(config, "modules"))
    with open(os.path.join(config, "speechd.conf"), "w") as f:
        f.write(SPEECHD_CONF)
    with open(os.path.join(config, "modules", "recorder.conf"), "w") as f:
        f.write(RECORDER_CONF.format(spoken=spoken_file))
    socket = os.path.join(work, "speechd.sock")
    log = open(os.path.join(work, "speechd.log"), "w")
    speechd = start(["speech-dispatcher", "--run-single", "--timeout", "0", "--config-dir", config,
                     "--socket-path", socket, "--log-dir", work, "--pid-file", os.path.join(work, "speechd.pid")],
                    stdout=log, stderr=log)
    wait_until(lambda: os.path.exists(socket), "speech-dispatcher listening", alive=[speechd])

    # Orca in a throw-away home with its own settings directory (its defaults: speech on,
    # through speech-dispatcher) and a D-Bus session of its own, so it switches no screen
    # reader on in the tests' session.
    home = os.path.join(work, "orca-home")
    os.makedirs(os.path.join(home, "bin"))
    # Orca will not start beside another Orca of the same user, found with pgrep; it looks
    # only in its own session here (a group of its own, below), not at other tests' readers.
    with open(os.path.join(home, "bin", "pgrep"), "w") as f:
        f.write('#!/bin/sh\nexec /usr/bin/pgrep --session 0 "$@"\n')
    os.chmod(os.path.join(home, "bin", "pgrep"), 0o755)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_DATA_HOME=os.path.join(home, "data"), SPEECHD_ADDRESS=f"unix_socket:{socket}",
               PATH=os.path.join(home, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    log = open(os.path.join(work, "orca.log"), "w")
    orca = start(["dbus-run-session", "--", "orca", "--user-prefs", os.path.join(home, "orca"),
                  "--debug-file", os.path.join(work, "orca.debug")], env=env, stdout=log, stderr=log)
    wait_until(lambda: "Screen reader on." in spoken(), "Orca speaking", alive=[orca])


def tearDownModule():
    for process in reversed(readers):
        stop_group(process)
    if work is not None:
        shutil.rmtree(work, True)


def active_window():
    shown = subprocess.run(["xdotool", "getactivewindow", "getwindowname"], capture_output=True, text=True)
    return shown.stdout.strip()


def shown(title):
    """Whether a window of that title is on the screen."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$"],
                           capture_output=True)
    return found.returncode == 0


def press(key):
    subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True)


LAST = "said last"
FRAME = "Vantrel Desktop frame."

FIRST_START = [("start", ["Vantrel Desktop frame.", "Connect… push button."]),
               ("Tab", ["Update to latest push button."])]

# Each case: steps, each with what Orca is to say after it, in that order (and, marked LAST, with
# the step's last text said last of all, up to what the next step makes it say); and what it is
# never to say in the case. Every case begins with the window the first start shows.
CASES = {
    "the first start's window speaks its first button, and Tab goes on from it": (FIRST_START, ["grayed"]),
    "a rejected sign-in": ([
        ("start", ["Connect… push button."]),
        ("Return", ["Opening your browser to sign in…"]),
        ("reject", [f"Login failed: login rejected: {REJECTION}"]),
        # The message line is the last stop: Tab goes round to the first button.
        ("Tab", ["Connect… push button."]),
    ], []),
    "a finished sign-in, then the renamed button": ([
        ("start", ["Connect… push button."]),
        ("Return", ["Opening your browser to sign in…"]),
        ("accept", ["Connected to acme-eng."]),
        ("Tab", ["Reconnect… push button."]),
    ], []),
    "a button renamed under the focus": ([
        ("start", ["Connect… push button."]),
        ("signed in elsewhere", ["Reconnect… push button."]),
    ], []),
    "the window given the focus back speaks the control that had it": ([
        ("start", ["Connect… push button."]),
        ("Tab", ["Update to latest push button."]),
        ("another window", []),
        ("back", ["Update to latest push button."], LAST),
        ("Tab", ["Connect… push button."]),
    ], ["grayed"]),
    "a second launch shows the closed window with its first button, and Tab goes on from it": ([
        ("start", ["Connect… push button."]),
        ("close", []),
        ("second launch", [FRAME, "Connect… push button."], LAST),
        ("Tab", ["Update to latest push button."]),
    ], ["grayed"]),
}


class ScreenReader(unittest.TestCase):
    def launch(self):
        program = subprocess.Popen([PROGRAM], env=self.env)
        self.addCleanup(self.stop, program)
        return program

    @staticmethod
    def stop(program):
        if program.poll() is None:
            program.send_signal(signal.SIGTERM)
            try:
                program.wait(10)
            except subprocess.TimeoutExpired:
                program.kill()
                program.wait()
        # Gone from the screen before the next window comes: the window manager gives the focus
        # to a new window only once the old one is gone.
        wait_until(lambda: not shown(program.args[0] == PROGRAM and "Vantrel Desktop" or "other"),
                   "the window gone")

    def act(self, step):
        if step == "start":
            self.program = self.launch()
        elif step in ("Tab", "Return"):
            press(step)
        elif step in ("reject", "accept"):
            self.wait(lambda: os.path.exists(self.url_file), "the browser opened")
            fields = {"error": REJECTION} if step == "reject" else CONNECTED
            self.assertEqual(answer_sign_in(self.url_file, fields), 400 if step == "reject" else 200)
        elif step == "signed in elsewhere":
            save_connection(self.home, "acme-eng")
        elif step == "another window":
            other = subprocess.Popen(["xmessage", "-title", "other", "another window"])
            self.addCleanup(self.stop, other)
            self.others.append(other)
            self.wait(lambda: active_window() == "other", "the other window active")
        elif step == "back":
            self.stop(self.others.pop())
        elif step == "close":
            press("alt+F4")
            self.wait(lambda: not shown("Vantrel Desktop"), "the window closed")
            # The window manager took the keys; Alt is let go of where it can be seen, or it
            # would still be held down for the next key.
            subprocess.run(["xdotool", "keyup", "Alt_L"], check=True)
        elif step == "second launch":
            second = subprocess.run([PROGRAM], env=self.env, timeout=LIMIT_S)
            self.assertEqual(second.returncode, 0)
        else:
            raise ValueError(step)

    def wait(self, done, what):
        wait_until(done, what, alive=[self.program] if self.program else [])

    def test_what_orca_says(self):
        self.assertTrue(PROGRAM, "VANTREL_DESKTOP_EXE names the program")
        for name, (steps, never) in CASES.items():
            with self.subTest(name):
                self.home = tempfile.mkdtemp(prefix="vantrel-orca-home-")
                self.addCleanup(shutil.rmtree, self.home, True)
                self.env, self.url_file = program_environment(self.home)
                self.program = None
                self.others = []
                begin = len(spoken())
                last = None
                try:
                    for step, expected, *marks in steps:
                        since = len(spoken())
                        self.act(step)
                        # Said in this order, after the step (keys Orca echoes, such as "tab",
                        # may come between).
                        pattern = ".*?".join(re.escape(said(text)) for text in expected)
                        self.wait(lambda: re.search(pattern, spoken()[since:]), f"{name}: after {step}, {expected}")
                        if last is not None:
                            # What the step before said after its last text, up to this step's
                            # first: the window said again there would have been its last word.
                            last_since, last_step, last_text = last
                            upto = since + re.search(pattern, spoken()[since:]).start()
                            before = spoken()[last_since:upto]
                            tail = before[before.rfind(said(last_text)) + len(said(last_text)):]
                            self.assertNotIn(said(FRAME), tail, f"{name}: after {last_step}, said last")
                        last = (since, step, expected[-1]) if LAST in marks else None
                    for text in never:
                        self.assertNotIn(text, spoken()[begin:])
                finally:
                    # The next case's program is a first start again, not a hand-over to this one.
                    self.doCleanups()


if __name__ == "__main__":
    unittest.main(verbosity=2)
