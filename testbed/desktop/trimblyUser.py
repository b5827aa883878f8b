"""The scripted user's steps on the Trimbly app (scriptedUser.py does the
finding and the real input). One step per run, so that the caller can show
what the daemon and the relay node did in between:

  trimblyUser.py shows [LABEL]                what the app's windows show (+ a picture)
  trimblyUser.py dismiss-update               "Later" on the update window, when it is open
  trimblyUser.py sign-in EMAIL PASSWORD       the service's sign-in page: type, press "Sign in"
  trimblyUser.py click NAME [ROLE]            a click on the widget of that accessible name
  trimblyUser.py wait NAME [SECONDS]          until a widget of that name is shown
  trimblyUser.py watch NAME [SECONDS]         as wait, saying "watching for" once it has looked
  trimblyUser.py wait-contains TEXT [SECONDS] until a shown text contains TEXT
  trimblyUser.py wait-gone NAME [SECONDS]     until no widget of that name is shown
  trimblyUser.py present NAME [SECONDS]       as wait, but silent: whether the app has it
  trimblyUser.py type TEXT | key KEY...       keyboard input to the focused widget
  trimblyUser.py picture LABEL                a picture of the screen only
  trimblyUser.py line                         the line quality the game page shows
  trimblyUser.py sign-out NAME                the member's NAME in the side bar, then "Sign out"

Pictures go to $TRIMBLY_PICTURES, numbered in the order they are taken.
Exit status 0 when the step worked, 1 when what it waited for did not come
(the message says what the screen showed), 2 on a usage error.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptedUser import DEFAULT_WAIT, Timeout, User  # noqa: E402

APP = "Trimbly"
PAGE = "trimbly-webpage"


def user():
    pictures = os.environ.get("TRIMBLY_PICTURES")
    u = User(pictures)
    if pictures:
        u.shots = len([f for f in os.listdir(pictures) if f.endswith(".png")])
    return u


def shown(u):
    """The texts every window of the app (and its page program) shows."""
    lines = []
    for a in u.applications():
        if a.name not in (APP, PAGE):
            continue
        texts = u.shown_texts(a)
        if texts:
            lines.append("%s: %s" % ("page" if a.name == PAGE else "app", " | ".join(texts)))
    return lines


def report(u, label=None):
    for line in shown(u):
        print("  window| " + line[:300])
    if label:
        path = u.shot(label)
        if path:
            print("  picture| " + path)


def roots(u):
    return [a for a in u.applications() if a.name in (APP, PAGE)]


def find_anywhere(u, name, role=None, contains=None):
    for a in roots(u):
        got = u.find(a, name, role, contains)
        if got is not None:
            return got
    return None


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    step, args = argv[1], argv[2:]
    u = user()
    try:
        if step == "shows":
            u.application(APP)
            report(u, args[0] if args else None)
        elif step == "picture":
            print("  picture| " + str(u.shot(args[0])))
        elif step == "dismiss-update":
            app = u.application(APP)
            # The update window comes with the version reply, a moment after the main
            # window (the service's feed always offers one; a slow machine takes long).
            try:
                later = u.wait_for(app, "Later", "push button", timeout=float(args[0]) if args else 8)
                u.click(later)
                u.wait(lambda: u.find(app, "Later", "push button") is None, "the update window to close")
                print("  user| pressed \"Later\" on the update window")
            except Timeout:
                print("  user| no update window")
        elif step == "sign-in":
            email, password = args[0], args[1]
            app = u.application(APP)
            u.click(u.wait_for(app, "Sign in / Register", "push button"))
            print("  user| pressed \"Sign in / Register\"")
            page = u.application(PAGE)
            field = u.wait(lambda: u.find(page, "E-mail", "text") or u.find(page, "E-mail", "entry"),
                           "the page's E-mail field")
            report(u, "sign-in page")
            u.click(field)
            u.type(email)
            password_field = u.wait(lambda: u.find(page, "Password", "password text"), "the Password field")
            u.click(password_field)
            u.type(password)
            print("  user| typed %s and the password" % email)
            u.click(u.wait_for(page, "Sign in", "push button"))
            print("  user| pressed \"Sign in\" on the page")
            # Signed in: the sign-in button gives way to the member's name.
            u.wait(lambda: u.find(app, "Sign in / Register", "push button") is None,
                   "the app to show the member signed in")
        elif step == "click":
            name, role = args[0], (args[1] if len(args) > 1 else None)
            target = u.wait(lambda: find_anywhere(u, name, role), "%s %r" % (role or "widget", name))
            x, y = u.click(target)
            print("  user| clicked %r at %d,%d" % (name, x, y))
        elif step == "present":
            seconds = float(args[1]) if len(args) > 1 else DEFAULT_WAIT
            try:
                u.wait(lambda: find_anywhere(u, args[0]), args[0], seconds)
            except Timeout:
                return 1
        elif step in ("wait", "watch", "wait-contains", "wait-gone"):
            text = args[0]
            seconds = float(args[1]) if len(args) > 1 else DEFAULT_WAIT
            start = time.monotonic()
            if step == "watch":
                # A wait started in the background for a text shown only for a moment: it says once it
                # has looked, so that the change that brings the text is made only after that.
                looked = []

                def look():
                    found = find_anywhere(u, text)
                    if not looked:
                        looked.append(True)
                        print("  user| watching for %r" % text, flush=True)
                    return found
                u.wait(look, "%r to be shown" % text, seconds)
            elif step == "wait":
                u.wait(lambda: find_anywhere(u, text), "%r to be shown" % text, seconds)
            elif step == "wait-contains":
                u.wait(lambda: find_anywhere(u, None, None, text), "a text with %r" % text, seconds)
            else:
                u.wait(lambda: find_anywhere(u, text) is None, "%r to go" % text, seconds)
            print("  user| %s %r after %.1f s" % (step, text, time.monotonic() - start))
        elif step == "line":
            app = u.application(APP)
            heads = ["Node delay", "Game delay", "Packet loss", "Delay spikes", "Network"]

            def line():
                texts = u.shown_texts(app)
                shown = [t for t in heads if t in texts]
                if "Network" not in texts:
                    return None
                values = texts[texts.index("Network") + 1:texts.index("Network") + 1 + len(shown)]
                return list(zip(shown, values)) if len(values) == len(shown) else None
            pairs = u.wait(line, "the game page's line quality")
            print("  window| line: " + ", ".join("%s %s" % p for p in pairs))
        elif step == "sign-out":
            app = u.application(APP)
            u.click(u.wait_for(app, args[0], "label"))
            # The account popover is a panel in the main window: its "Sign
            # out" is on the bus like every other button.
            sign_out = u.wait_for(app, "Sign out", "push button")
            u.shot("account popover")
            u.click(sign_out)
            print("  user| pressed \"Sign out\" in the account popover")
        elif step == "type":
            u.type(args[0])
        elif step == "key":
            u.key(*args)
        else:
            print("trimblyUser.py: unknown step %s" % step, file=sys.stderr)
            return 2
    except Timeout as e:
        print("  !! %s" % e)
        try:
            report(u, "failed %s" % step)
        except Exception:
            pass
        return 1
    except IndexError:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
