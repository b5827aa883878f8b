"""A scripted user for the app on a virtual display.

It finds widgets as a screen reader does (the accessibility bus: role, name,
place on the screen) and works them as a person does: real X pointer moves,
clicks and key presses through xdotool, so every event goes through the X
server and Qt's own input handling. Nothing calls into the app.

Every wait polls for the state it needs with a generous time-out; a time-out
raises `Timeout` naming what was awaited and what the screen showed.
"""

import os
import subprocess
import time

import pyatspi

DEFAULT_WAIT = float(os.environ.get("TRIMBLY_USER_WAIT", "30"))


class Timeout(Exception):
    pass


def _extents(acc):
    try:
        e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return (e.x, e.y, e.width, e.height)
    except Exception:
        return (0, 0, 0, 0)


def _shown(acc):
    x, y, w, h = _extents(acc)
    if w <= 0 or h <= 0:
        return False
    try:
        return acc.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def _walk(acc, depth=0, limit=4000):
    """Every accessible below acc that is on the screen (hidden branches are skipped)."""
    # Nothing here listens for the bus's events, so what the library keeps
    # of a tree is stale as soon as a page or a view changes: read it afresh.
    try:
        acc.clear_cache()
    except Exception:
        pass
    stack = [(acc, 0)]
    seen = 0
    while stack and seen < limit:
        node, d = stack.pop()
        seen += 1
        yield node
        try:
            n = node.childCount
        except Exception:
            continue
        for i in reversed(range(min(n, 500))):
            try:
                child = node.getChildAtIndex(i)
            except Exception:
                continue
            if child is None:
                continue
            x, y, w, h = _extents(child)
            # Zero-sized branches are pages or views not shown.
            if w <= 0 or h <= 0:
                try:
                    role = child.getRole()
                except Exception:
                    continue
                if role not in (pyatspi.ROLE_APPLICATION, pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW):
                    continue
            stack.append((child, d + 1))


class User:
    def __init__(self, pictures=None, log=print):
        self.pictures = pictures
        self.log = log
        self.shots = 0
        self.display = os.environ["DISPLAY"]

    # --- finding
    def applications(self):
        desktop = pyatspi.Registry.getDesktop(0)
        apps = []
        for i in range(desktop.childCount):
            try:
                a = desktop.getChildAtIndex(i)
            except Exception:
                continue
            if a is not None:
                # Nothing here listens for the bus's events, so whatever the
                # library kept of a tree would be stale at the next change.
                try:
                    a.set_cache_mask(0)
                except Exception:
                    pass
                apps.append(a)
        return apps

    def application(self, name, timeout=DEFAULT_WAIT):
        return self.wait(lambda: next((a for a in self.applications() if a.name == name), None),
                         "the application %s on the accessibility bus" % name, timeout)

    def find_all(self, root, name=None, role=None, contains=None):
        found = []
        for acc in _walk(root):
            try:
                if role is not None and acc.getRoleName() != role:
                    continue
                text = acc.name or ""
                if name is not None and text != name:
                    continue
                if contains is not None and contains not in text:
                    continue
            except Exception:
                continue
            if _shown(acc):
                found.append(acc)
        return found

    def find(self, root, name=None, role=None, contains=None):
        found = self.find_all(root, name, role, contains)
        return found[0] if found else None

    def wait_for(self, root, name=None, role=None, contains=None, timeout=DEFAULT_WAIT):
        what = "%s %r" % (role or "widget", name if name is not None else "*%s*" % contains)
        return self.wait(lambda: self.find(root, name, role, contains), what, timeout)

    def wait(self, probe, what, timeout=DEFAULT_WAIT, interval=0.2):
        end = time.monotonic() + timeout
        while True:
            try:
                got = probe()
            except Exception:
                got = None
            if got:
                return got
            if time.monotonic() > end:
                raise Timeout("waited %.0f s for %s" % (timeout, what))
            time.sleep(interval)

    def shown_texts(self, root, roles=("label", "push button", "list item", "page tab", "heading",
                                       "static", "text", "entry", "paragraph", "section")):
        texts = []
        for acc in _walk(root):
            try:
                if acc.getRoleName() not in roles or not _shown(acc):
                    continue
                text = (acc.name or "").strip()
            except Exception:
                continue
            if text and text not in texts:
                texts.append(text)
        return texts

    # --- acting, with real X input
    def xdotool(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], check=True, timeout=20)

    def click(self, acc, where="centre"):
        x, y, w, h = _extents(acc)
        if w <= 0 or h <= 0:
            raise Timeout("%r is not on the screen" % acc.name)
        cx, cy = x + w // 2, y + h // 2
        self.xdotool("mousemove", "--sync", cx, cy)
        # A hover first, as a hand does: some controls react to the pointer entering.
        time.sleep(0.05)
        self.xdotool("click", "1")
        return (cx, cy)

    def type(self, text):
        self.xdotool("type", "--delay", "40", "--", text)

    def key(self, *keys):
        self.xdotool("key", "--delay", "40", *keys)

    # --- pictures
    def shot(self, label):
        if not self.pictures:
            return None
        self.shots += 1
        safe = "".join(c if c.isalnum() else "-" for c in label.lower()).strip("-")
        path = os.path.join(self.pictures, "%02d-%s.png" % (self.shots, safe))
        cmd = 'xwd -root -silent -display "$DISPLAY" | xwdtopnm 2>/dev/null | pnmtopng > "$1"'
        subprocess.run(["sh", "-c", cmd, "shot", path], check=True, timeout=30)
        return path
