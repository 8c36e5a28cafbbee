#!/usr/bin/python3
# The tray item as Debian's own tray hosts show it, each started in the X session of
# gui-session as the session's StatusNotifierWatcher (no stand-in of ours), from a throw-away
# config of its own: xfce4-panel 4.18 (its status tray draws the menu with libdbusmenu-gtk3,
# and a screen reader reads the rows' names over the private accessibility bus,
# VANTREL_GUI_ACCESSIBILITY=1) and lxqt-panel 1.2 (a left click sends Activate; it draws the
# icon as the file has it, on its black panel). Clicks and keys go through xdotool; what the
# panels drew is read from screenshots, kept in VANTREL_ARTIFACTS_DIR.
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("GdkPixbuf", "2.0")
import pyatspi  # noqa: E402
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accessibility_test import stop_group  # noqa: E402

PROGRAM = os.environ.get("VANTREL_DESKTOP_EXE", "")
ARTIFACTS = os.environ.get("VANTREL_ARTIFACTS_DIR", "")
APP_IDENTIFIER = os.environ.get("VANTREL_APP_IDENTIFIER", "")
# A Claude Code transcript: a sync has something to upload.
TRANSCRIPT = os.environ.get("VANTREL_SAMPLE_TRANSCRIPT", "")
LIMIT_S = 20
# xfconfd lives in the architecture's library directory.
XFCONFD = next(iter(glob.glob("/usr/lib/*/xfce4/xfconf/xfconfd")), "xfconfd")
# The status row's glyphs: a reader would say their names ("white circle"), so the rows'
# accessible names leave them out.
GLYPHS = ("\u25cb ", "\u25cf ", "\u26a0 ")

XFCE_PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="28"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""

LXQT_PANEL_CONF = """panels=panel1

[panel1]
plugins=statusnotifier
position=Bottom
desktop=0

[statusnotifier]
alignment=Right
type=statusnotifier
"""


def spoken(label):
    """The name a reader should give a row showing `label`."""
    for glyph in GLYPHS:
        if label.startswith(glyph):
            return label[len(glyph):]
    return label


def luminance(rgb):
    def channel(v):
        c = v / 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = (channel(v) for v in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def hex_colour(rgb):
    return "#%02X%02X%02X" % tuple(rgb)


class Shot:
    """A screenshot of the whole screen, its pixels as (r, g, b)."""

    def __init__(self, path):
        subprocess.run(["import", "-window", "root", path], check=True)
        pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
        self.width, self.height = pixbuf.get_width(), pixbuf.get_height()
        self._stride, self._channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
        self._pixels = pixbuf.get_pixels()

    def at(self, x, y):
        i = y * self._stride + x * self._channels
        return tuple(self._pixels[i:i + 3])

    def changed_since(self, before, box):
        """The pixels inside `box` (x, y, w, h) that differ from `before`: {(x, y): rgb}."""
        x0, y0, w, h = box
        return {(x, y): self.at(x, y) for y in range(y0, y0 + h) for x in range(x0, x0 + w)
                if self.at(x, y) != before.at(x, y)}


def window_box(window):
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    field = {k.strip(): v.strip() for k, v in (line.split(":", 1) for line in info.splitlines() if ":" in line)}
    return (int(field["Absolute upper-left X"]), int(field["Absolute upper-left Y"]), int(field["Width"]),
            int(field["Height"]))


def showing(acc):
    return acc.getState().contains(pyatspi.STATE_SHOWING)


def settled_shot(test, name, box):
    """A shot of the screen once the panel inside `box` draws no more: two shots alike."""
    previous = Shot(test.shot_path(name))

    def settled():
        nonlocal previous
        shot = Shot(test.shot_path(name))
        same = not shot.changed_since(previous, box)
        previous = shot
        return shot if same else None

    return test.wait_for(settled, "the panel drawn")


def icon_drawn(test, before, box, name):
    """The pixels the item's icon changed in the panel inside `box`, once it is drawn."""
    changed = Shot(test.shot_path(name)).changed_since(before, box)
    # A 16 to 24 px icon, drawn whole: a ring and a dot.
    return changed if len(changed) > 40 else None


def centre_of(pixels):
    xs = [x for x, _ in pixels]
    ys = [y for _, y in pixels]
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


def most_common(pixels):
    """The colour most of `pixels` took: the icon's fill, not its anti-aliased edge."""
    colours = list(pixels.values())
    return max(set(colours), key=colours.count)


class TrayHost(unittest.TestCase):
    """One panel and the program, in a home of their own."""

    def setUp(self):
        self.assertTrue(PROGRAM, "VANTREL_DESKTOP_EXE names the program")
        self.home = tempfile.mkdtemp(prefix="vantrel-tray-")
        self.addCleanup(shutil.rmtree, self.home, True)
        for name in ("runtime", "state", "config", "cache"):
            os.makedirs(os.path.join(self.home, name), mode=0o700)
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.program = None
        self.heard = []  # the menu rows selected, in order
        # The pointer off the panels: an icon under it is drawn highlighted.
        subprocess.run(["xdotool", "mousemove", "400", "400"], check=True)
        listener.test = self
        self.addCleanup(setattr, listener, "test", None)

    def env(self, **extra):
        env = dict(os.environ)
        env.update(
            HOME=self.home,
            XDG_RUNTIME_DIR=os.path.join(self.home, "runtime"),
            XDG_CONFIG_HOME=os.path.join(self.home, "config"),
            XDG_CACHE_HOME=os.path.join(self.home, "cache"),
            XDG_DATA_HOME=os.path.join(self.home, "data"),
            VANTREL_STATE_DIR=os.path.join(self.home, "state"),
            VANTREL_COLLECTOR_SECRET="secret-1",
        )
        env.update(extra)
        return env

    def start(self, argv, **extra):
        """Starts a process of the test's own, in a process group of its own (a panel's
        plugins are its children), ended with the test."""
        process = subprocess.Popen(argv, env=self.env(**extra), start_new_session=True,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop_group, process)
        return process

    def wait_for(self, done, what, limit=LIMIT_S, seen=None):
        context = GLib.MainContext.default()
        deadline = time.monotonic() + limit
        while True:
            value = done()
            if value:
                return value
            if self.program is not None:
                self.assertIsNone(self.program.poll(), "the program ended")
            if time.monotonic() > deadline:
                self.fail(f"{what}: not within {limit} s" + (f"; last seen {seen}" if seen else ""))
            if not context.iteration(False):
                time.sleep(0.05)

    def has_owner(self, name):
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", GLib.Variant("(s)", (name,)), None,
                                   Gio.DBusCallFlags.NONE, 2000, None)
        return reply.unpack()[0]

    def registered(self):
        try:
            reply = self.bus.call_sync("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                       "org.freedesktop.DBus.Properties", "Get",
                                       GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher",
                                                             "RegisteredStatusNotifierItems")),
                                       None, Gio.DBusCallFlags.NONE, 2000, None)
        except GLib.Error:
            return []
        return reply.unpack()[0]

    @staticmethod
    def press(key):
        subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True)

    def shot_path(self, name):
        directory = ARTIFACTS or self.home
        os.makedirs(directory, exist_ok=True)
        return os.path.join(directory, name)

    # --- the program

    def start_program(self):
        """The program with a saved connection (syncing off), its ingest service refusing
        connections: a sync ends in an error."""
        record = {"org_id": "org-1", "collector_id": "collector-1", "convex_url": "https://site.example.test",
                  "ingest_url": "http://127.0.0.1:9", "expires_at": 4102444800000}
        with open(os.path.join(self.home, "state", "connection.json"), "w") as f:
            json.dump(record, f)
        projects = os.path.join(self.home, ".claude", "projects", "-src-app")
        os.makedirs(projects)
        shutil.copy(TRANSCRIPT, os.path.join(projects, "session.jsonl"))
        self.program = self.start([PROGRAM])
        self.item = f"org.kde.StatusNotifierItem-{self.program.pid}-1"
        self.wait_for(lambda: any(entry.split("/")[0] == self.item for entry in self.registered()),
                      "the item registered with the panel")
        self.wait_for(lambda: self.label("Start syncing"), "the first refresh of the menu")

    def rows(self):
        """The menu the item serves: (id, label) of each row that is not a separator."""
        reply = self.bus.call_sync(self.item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000,
                                   None)
        _, (_, _, children) = reply.unpack()
        return [(row[0], row[1]["label"]) for row in children if row[1].get("type") != "separator"]

    def label(self, start):
        """The first row's label that begins with `start`, once there is one."""
        return next((label for _, label in self.rows() if label.startswith(start)), None)

    def click_row(self, label):
        row = next(i for i, text in self.rows() if text == label)
        self.bus.call_sync(self.item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (row, "clicked", GLib.Variant("i", 0), 0)), None,
                           Gio.DBusCallFlags.NONE, 5000, None)

    # --- what a reader meets

    def selected_since(self, since):
        """The menu row that was last selected (highlighted) since event `since`, once one was."""
        return self.heard[-1] if len(self.heard) > since else None


class Listener:
    """Hands the events to the running test. Registered once, before any panel starts: a
    program learns at its start which events anyone listens to."""

    test = None

    def __call__(self, event):
        test = self.test
        if test is None or event.detail1 != 1:
            return
        try:
            if event.source.getRole() in (pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_CHECK_MENU_ITEM):
                test.heard.append(event.source)
        except Exception:
            pass  # an object that went away while the event travelled


listener = Listener()


def setUpModule():
    if not os.environ.get("AT_SPI_BUS_ADDRESS") or "NO_AT_BRIDGE" in os.environ:
        raise RuntimeError("run under gui-session with VANTREL_GUI_ACCESSIBILITY=1")
    # What a reader follows in a menu: the row the keys move to.
    pyatspi.Registry.registerEventListener(listener, "object:state-changed:selected",
                                           "object:state-changed:focused")
    pyatspi.Registry.getDesktop(0).childCount


class XfcePanel(TrayHost):
    def setUp(self):
        super().setUp()
        channel = os.path.join(self.home, "config", "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channel)
        with open(os.path.join(channel, "xfce4-panel.xml"), "w") as f:
            f.write(XFCE_PANEL_XML)
        # The settings daemon reads this home's config: started here, not by the bus, whose
        # activation would give it the bus's environment.
        self.start([XFCONFD])
        self.wait_for(lambda: self.has_owner("org.xfce.Xfconf"), "xfconfd on the bus")
        self.panel = self.start(["xfce4-panel", "--disable-wm-check"])
        self.wait_for(lambda: self.has_owner("org.kde.StatusNotifierWatcher"), "the panel's tray")
        self.panel_window = self.wait_for(
            lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "xfce4-panel"],
                                   capture_output=True, text=True).stdout.split(), "the panel shown")[0]

    def test_the_menu_rows_are_read_as_they_show_and_do_what_they_are_called(self):
        box = window_box(self.panel_window)
        empty = settled_shot(self, "xfce-panel-empty.png", box)
        self.start_program()
        icon = self.wait_for(lambda: icon_drawn(self, empty, box, "xfce-panel-icon.png"), "the icon drawn")
        centre = centre_of(icon)
        # A panel that recolours symbolic icons draws this one in its own text colour.
        background = empty.at(*centre)
        colour = most_common(icon)
        self.assertNotEqual(colour, (0x76, 0x76, 0x76), "recoloured by the panel")
        self.assertGreaterEqual(contrast(colour, background), 3.0,
                                f"icon {hex_colour(colour)} on {hex_colour(background)}")

        # The menu opens; Down selects its first row, as a reader announces it. The rows are
        # the menu's children.
        since = len(self.heard)
        subprocess.run(["xdotool", "mousemove", str(centre[0]), str(centre[1]), "click", "1"], check=True)
        self.press("Down")
        menu = self.wait_for(lambda: self.selected_since(since), "a row of the open menu selected").parent
        seen = {}

        def read_as_labelled():
            seen["labels"] = [spoken(label) for _, label in self.rows()]
            seen["names"] = [menu.getChildAtIndex(i).name for i in range(menu.childCount)
                             if menu.getChildAtIndex(i).getRole() != pyatspi.ROLE_SEPARATOR]
            return seen["names"] if seen["names"] == seen["labels"] else None

        self.wait_for(read_as_labelled, "the open menu's rows named as labelled", seen=seen)
        Shot(self.shot_path("xfce-menu-paused.png"))

        # A change while the menu is open: a sync, which fails.
        self.click_row("Sync now")
        self.wait_for(lambda: self.label("\u26a0 Error"), "the sync failed")
        self.assertEqual(self.label("Pause"), "Pause syncing")
        names = self.wait_for(read_as_labelled, "the open menu's rows renamed with their labels", seen=seen)
        self.assertTrue(any(name.startswith("Error \u00b7 ") for name in names), names)
        Shot(self.shot_path("xfce-menu-error.png"))

        # The row a reader calls "Pause syncing", chosen with the keys, pauses.
        for _ in range(len(names)):
            since = len(self.heard)
            self.press("Down")
            row = self.wait_for(lambda: self.selected_since(since), "the next row selected")
            if row.name == "Pause syncing":
                break
        self.assertEqual(row.name, "Pause syncing")
        self.press("Return")
        self.wait_for(lambda: self.label("\u25cb Connected \u00b7 paused"), "syncing paused")
        self.assertEqual(self.label("Start"), "Start syncing")
        with open(os.path.join(self.home, "data", APP_IDENTIFIER, "settings.json")) as f:
            self.assertFalse(json.load(f)["syncing"])


class LxqtPanel(TrayHost):
    def setUp(self):
        super().setUp()
        config = os.path.join(self.home, "config", "lxqt", "panel.conf")
        os.makedirs(os.path.dirname(config))
        with open(config, "w") as f:
            f.write(LXQT_PANEL_CONF)
        self.panel = self.start(["lxqt-panel", "--config", config])
        self.wait_for(lambda: self.has_owner("org.kde.StatusNotifierWatcher"), "the panel's tray")
        self.panel_window = self.wait_for(
            lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "lxqt-panel"],
                                   capture_output=True, text=True).stdout.split(), "the panel shown")[0]

    def test_the_icon_keeps_its_contrast_drawn_as_the_file_has_it(self):
        icon = self.icon_on_the_panel()
        # The panel draws the icon in the file's own colour: seen from a panel of either tone.
        colour = most_common(icon)
        for panel in ((0, 0, 0), (255, 255, 255)):
            self.assertGreaterEqual(contrast(colour, panel), 3.0,
                                    f"icon {hex_colour(colour)} on {hex_colour(panel)}")

    def test_a_left_click_opens_the_menu_whose_rows_do_what_the_menu_does(self):
        centre = centre_of(self.icon_on_the_panel())
        # The panel sends Activate, and the menu comes up with the item's rows.
        menu = self.open_menu(centre)
        Shot(self.shot_path("lxqt-menu.png"))
        names = [menu.getChildAtIndex(i).name for i in range(menu.childCount)
                 if menu.getChildAtIndex(i).getRole() != pyatspi.ROLE_SEPARATOR]
        self.assertEqual(names, [spoken(label) for _, label in self.rows()])
        self.press("Escape")
        self.wait_for(lambda: not showing(menu), "the menu closed by Escape")

        # A host that gives no point (0, 0) gets the menu at the pointer.
        subprocess.run(["xdotool", "mousemove", "300", "200"], check=True)
        self.bus.call_sync(self.item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           GLib.Variant("(ii)", (0, 0)), None, Gio.DBusCallFlags.NONE, 5000, None)
        self.wait_for(lambda: showing(menu), "the menu at the pointer")
        box = menu.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        self.assertLessEqual(abs(box.x - 300) + abs(box.y - 200), 8, (box.x, box.y))
        self.press("Escape")
        self.wait_for(lambda: not showing(menu), "the menu closed by Escape")

        # Again, and a row chosen there does what the served row does.
        menu = self.open_menu(centre)
        row = self.choose(menu, "Open Vantrel\u2026")
        self.assertEqual(row.name, "Open Vantrel\u2026")
        self.wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Vantrel Desktop$"],
                                             capture_output=True, text=True).stdout.strip(), "the window shown")
        self.assertFalse(showing(menu))

    def icon_on_the_panel(self):
        """Starts the program; the pixels its icon changed on the panel, once drawn."""
        box = window_box(self.panel_window)
        empty = settled_shot(self, "lxqt-panel-empty.png", box)
        self.start_program()
        icon = self.wait_for(lambda: icon_drawn(self, empty, box, "lxqt-panel-icon.png"), "the icon drawn")
        self.assertEqual(empty.at(*centre_of(icon)), (0, 0, 0), "lxqt-panel's own black panel")
        return icon

    def open_menu(self, at):
        """Clicks the icon at `at`; Down selects the menu's first row. The program's menu."""
        since = len(self.heard)
        subprocess.run(["xdotool", "mousemove", str(at[0]), str(at[1]), "click", "1"], check=True)
        self.press("Down")
        row = self.wait_for(lambda: self.selected_since(since), "a row of the open menu selected")
        self.assertEqual(row.get_process_id(), self.program.pid, "the program's own menu")
        menu = row.parent
        self.assertTrue(showing(menu))
        return menu

    def choose(self, menu, name):
        """Moves down to the row called `name` and presses Return; the row."""
        row = None
        for _ in range(menu.childCount):
            since = len(self.heard)
            self.press("Down")
            row = self.wait_for(lambda: self.selected_since(since), "the next row selected")
            if row.name == name:
                break
        self.press("Return")
        return row


if __name__ == "__main__":
    unittest.main(verbosity=2)
