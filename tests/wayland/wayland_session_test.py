#!/usr/bin/python3
"""The agent and the browser in a headless Wayland session, as a user meets them: sway with
its bar as tray host, wtype as the keyboard, a stand-in notification server, a local web
server. Runs as an ordinary user (sway refuses root) inside `dbus-run-session`, with a private
XDG_RUNTIME_DIR and HOME (see run-wayland-session.sh, which sets that up).

Usage: wayland_session_test.py --agent VordaClient --request vorda-request
       --browser VordaWebAppBrowser --token-helper wayland-activation-token
"""

import argparse
import glob
import http.server
import json
import os
import pwd
import signal
import subprocess
import sys
import tempfile
import threading
import time

import dbus

WAIT_S = 60.0
AGENT_ID = "com.norvik.VordaClient"
BROWSER_ID = "com.norvik.VordaWebAppBrowser"
HERE = os.path.dirname(os.path.abspath(__file__))


def wait_for(predicate, what, timeout=WAIT_S):
    """Polls until predicate gives something true; fails with `what` after the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Session:
    """sway, its bar, and the processes each case starts; all stopped by stop()."""

    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.procs = []
        self.logs = {}
        self.env = dict(os.environ)
        self.env.update({"LANG": "C.UTF-8", "WLR_BACKENDS": "headless",
                         "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"})
        for name in ("LC_ALL", "LC_MESSAGES", "DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK"):
            self.env.pop(name, None)

    def start(self, name, argv, env=None, **kwargs):
        log = open(os.path.join(self.work, name + ".log"), "w", encoding="utf-8")
        self.logs[name] = log.name
        proc = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.DEVNULL,
                                stdout=kwargs.pop("stdout", log), stderr=log, **kwargs)
        self.procs.append(proc)
        return proc

    def log(self, name):
        with open(self.logs[name], encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def dump_logs(self):
        for name, path in self.logs.items():
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()[-25:]
            print(f"--- {name} (last lines)", file=sys.stderr)
            print("\n".join(lines), file=sys.stderr)

    # --- sway ------------------------------------------------------------------------------

    def start_sway(self):
        config = os.path.join(self.work, "sway.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write("xwayland disable\n"
                    "swaybg_command -\n"
                    "swaynag_command -\n"
                    # As GNOME does: a window activated with a valid token gets the focus.
                    "focus_on_window_activation focus\n"
                    "bar {\n  tray_output *\n}\n")
        runtime = self.env["XDG_RUNTIME_DIR"]
        self.start("sway", ["sway", "-c", config])
        wait_for(lambda: os.path.exists(os.path.join(runtime, "wayland-1")), "sway's socket")
        sock = wait_for(lambda: glob.glob(os.path.join(runtime, "sway-ipc.*.sock")),
                        "sway's IPC socket")[0]
        self.env.update({"WAYLAND_DISPLAY": "wayland-1", "SWAYSOCK": sock,
                         "QT_QPA_PLATFORM": "wayland"})
        wait_for(lambda: self.swaymsg("-t", "get_version", check_ok=False) is not None,
                 "sway to answer")

    def swaymsg(self, *args, check_ok=True):
        out = subprocess.run(["swaymsg", "-r", *args], env=self.env, capture_output=True,
                             text=True, check=False)
        if out.returncode != 0:
            if check_ok:
                raise AssertionError(f"swaymsg {args}: {out.stderr.strip()} {out.stdout}")
            return None
        return json.loads(out.stdout) if out.stdout.strip() else {}

    def windows(self):
        """Every window in sway's tree: app_id, name (title), focused, pid."""
        found = []

        def walk(node):
            if node.get("app_id") is not None:
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(self.swaymsg("-t", "get_tree"))
        return found

    def window(self, app_id=None, pid=None, title=None):
        for node in self.windows():
            if ((app_id is None or node["app_id"] == app_id)
                    and (pid is None or node.get("pid") == pid)
                    and (title is None or node.get("name") == title)):
                return node
        return None

    def type(self, *args):
        subprocess.run(["wtype", "-s", "200", *args], env=self.env, check=True)


# --- the session bus: the tray and the notification server -----------------------------------

def bus():
    return dbus.SessionBus()


def has_owner(name):
    return bool(bus().name_has_owner(name))


def tray_items():
    watcher = bus().get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
    return [str(item) for item in watcher.Get("org.kde.StatusNotifierWatcher",
                                              "RegisteredStatusNotifierItems",
                                              dbus_interface="org.freedesktop.DBus.Properties")]


def item_menu(item):
    """The dbusmenu object (service, path) of a registered StatusNotifierItem."""
    # "SERVICE/PATH", or "SERVICE@/PATH" as GNOME's appindicator extension lists them.
    service, _, path = item.partition("/")
    service = service.rstrip("@")
    path = "/" + path if path else "/StatusNotifierItem"
    props = bus().get_object(service, path)
    menu = props.Get("org.kde.StatusNotifierItem", "Menu",
                     dbus_interface="org.freedesktop.DBus.Properties")
    return service, str(menu)


def menu_entries(service, path):
    """Label and id of each entry of the menu, as a tray host reads them."""
    menu = dbus.Interface(bus().get_object(service, path), "com.canonical.dbusmenu")
    menu.AboutToShow(dbus.Int32(0))
    _, layout = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"))
    entries = {}

    def walk(node):
        node_id, props, children = node
        label = props.get("label")
        if label:
            entries[str(label).replace("_", "")] = int(node_id)
        for child in children:
            walk(child)
    walk(layout)
    return menu, entries


def click(menu, entry_id):
    menu.Event(dbus.Int32(entry_id), "clicked", dbus.Int32(0, variant_level=1),
               dbus.UInt32(0))


# --- a local web server -------------------------------------------------------------------------

PAGES = {
    "/type": ("<!doctype html><title>Type here</title>"
              "<body style='background:#2a6'><input id='field' autofocus "
              "onkeydown=\"if (document.title == 'Type here') document.title = 'Keys here'\" "
              "oninput=\"document.title = 'typed:' + this.value\"></body>"),
    # No click: the page asks for windows of its own as it loads.
    "/script-open": ("<!doctype html><title>Script open</title><body><script>"
                     "for (let i = 0; i < 3; ++i) window.open('/opened-by-script?' + i);"
                     "</script></body>"),
}


class Server(http.server.ThreadingHTTPServer):
    def __init__(self):
        self.seen = []
        super().__init__(("127.0.0.1", 0), Handler)

    def url(self, path):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.seen.append(self.path)
        body = PAGES.get(self.path.split("?")[0], "<!doctype html><title>Other</title>")
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


# --- the cases ------------------------------------------------------------------------------------

def request(session, socket_dir, kind, job):
    """Starts vorda-request in the background; its reply lands in a file."""
    out = os.path.join(session.work, f"reply-{job}.json")
    proc = session.start(f"request-{job}", [session.args.request, "--socket-dir", socket_dir,
                                            "--timeout", "120", "--type", kind, "--job-id", job],
                         stdout=open(out, "w", encoding="utf-8"))
    return proc, out


def reply_of(proc, out):
    check(proc.wait(timeout=WAIT_S) == 0, f"vorda-request exited {proc.returncode}")
    with open(out, encoding="utf-8") as f:
        return json.loads(f.read())


def notices(session):
    with open(session.notice_log, encoding="utf-8") as f:
        return [line.split() for line in f.read().splitlines()]


def credential_window(session):
    return session.window(app_id=AGENT_ID, title="Release Print Job")


def log_in(session, login, password):
    """Types into the focused credential window as the user does, and prints."""
    session.type(login)
    session.type("-k", "Tab")
    session.type(password)
    session.type("-k", "Return")


def case_credential_request(session, socket_dir, waiting_notices=None):
    """The window comes focused, takes typed credentials and Escape; a focused window needs
    no notification (waiting_notices: those shown, by default the stand-in server's)."""
    if waiting_notices is None:
        def waiting_notices():
            return [n for n in notices(session) if n[0] == "notify"]
    proc, out = request(session, socket_dir, "LoginAndPassword", "4711")
    wait_for(lambda: (credential_window(session) or {}).get("focused"),
             "the credential window to appear focused")
    log_in(session, "alice", "s3cret pw")
    reply = reply_of(proc, out)
    check(reply.get("messageType") == "Print", f"reply {reply}")
    check(reply.get("login") == "alice" and reply.get("password") == "s3cret pw",
          f"typed credentials not in the reply: {reply}")
    wait_for(lambda: credential_window(session) is None, "the window to go")

    proc, out = request(session, socket_dir, "Login", "4711-esc")
    wait_for(lambda: (credential_window(session) or {}).get("focused"),
             "the credential window to appear focused again")
    session.type("-k", "Escape")
    reply = reply_of(proc, out)
    check(reply.get("messageType") == "CancelPrint", f"Escape did not cancel: {reply}")
    check(not waiting_notices(), f"a focused window needs no notification: {waiting_notices()}")


def browser_title(session, proc):
    node = session.window(pid=proc.pid)
    return node.get("name") if node else None


def case_browser(session, server):
    page = server.url("/type")
    typer = session.start("browser-type", [session.args.browser, "-url", page],
                          stdout=subprocess.PIPE, text=True)
    wait_for(lambda: (session.window(pid=typer.pid) or {}).get("focused"),
             "the browser window to appear focused")
    wait_for(lambda: browser_title(session, typer) == "Type here", "the page to render")
    # The web engine drops keys until the page's field has the keyboard, later on a busy
    # machine: a key that types nothing goes first, again until the field has seen one.
    def field_takes_keys():
        session.type("-k", "Shift_L")
        return browser_title(session, typer) == "Keys here"
    wait_for(field_takes_keys, "the page's field to take keys")
    session.type("hello")
    wait_for(lambda: browser_title(session, typer) == "typed:hello",
             "the page to receive the typing")

    page = server.url("/script-open")
    opener = session.start("browser-open", [session.args.browser, "-url", page])
    wait_for(lambda: session.log("browser-open").count(
        "not opening a window the page opened by itself") == 3,
        "the page's three windows to be refused")
    check(browser_title(session, opener) == "Script open", "the page kept its window")
    own = [w for w in session.windows() if w.get("pid") == opener.pid]
    check(len(own) == 1, f"the browser has {len(own)} windows")
    check(not [p for p in server.seen if p.startswith("/opened-by-script")],
          f"a page's own window was fetched: {server.seen}")
    opener.terminate()
    opener.wait(timeout=WAIT_S)
    return typer


def case_unfocused_window_notifies(session, socket_dir, other):
    # The compositor keeps the focus with the program the user works in.
    session.swaymsg(f'no_focus [app_id="{AGENT_ID}"]')
    session.swaymsg(f"[pid={other.pid}] focus")
    wait_for(lambda: (session.window(pid=other.pid) or {}).get("focused"), "the other window")
    proc, out = request(session, socket_dir, "LoginAndPassword", "4712")
    wait_for(lambda: credential_window(session), "the credential window to appear")
    wait_for(lambda: [n for n in notices(session) if n[0] == "notify"], "a notification")
    shown = [n for n in notices(session) if n[0] == "notify"]
    check(len(shown) == 1, f"one notification, not {shown}")
    check(" ".join(shown[0][2:]) == "Print job 4712 is waiting for your login",
          f"summary {shown[0]}")
    check(not credential_window(session).get("focused"), "the window took the focus after all")

    # The user clicks the notification.
    session.notice_server.send_signal(signal.SIGUSR1)
    wait_for(lambda: [n for n in notices(session) if n[0] == "invoked"], "the click")
    check(notices(session)[-1][2] == "with", f"the server got no token: {notices(session)}")
    wait_for(lambda: (credential_window(session) or {}).get("focused"),
             "the notification's action to focus the window")
    log_in(session, "bob", "pw2")
    reply = reply_of(proc, out)
    check(reply.get("login") == "bob" and reply.get("password") == "pw2", f"reply {reply}")
    wait_for(lambda: [n for n in notices(session) if n[0] == "close"], "the withdrawal")
    check([n[1] for n in notices(session) if n[0] == "close"] == [shown[0][1]],
          f"withdrawn: {notices(session)}")
    check(len([n for n in notices(session) if n[0] == "notify"]) == 1,
          f"exactly one notification: {notices(session)}")


def case_tray_menu(session, agent, in_panel=None):
    """The item registers (and shows in the desktop's panel: in_panel), its menu's
    Preferences opens the window and Quit ends the agent."""
    items = wait_for(tray_items, "the agent's item at the StatusNotifierWatcher")
    check(len(items) == 1, f"one tray item, not {items}")
    if in_panel:
        wait_for(in_panel, "the tray item in the desktop's panel")
    service, path = item_menu(items[0])
    menu, entries = menu_entries(service, path)
    preferences = [i for label, i in entries.items() if label.startswith("Preferences")]
    quit_entry = entries.get("Quit")
    check(preferences and quit_entry is not None, f"menu entries {entries}")
    click(menu, preferences[0])
    wait_for(lambda: session.window(app_id=AGENT_ID, title="Vorda Printing Preferences"),
             "the preferences window")
    click(menu, quit_entry)
    check(agent.wait(timeout=WAIT_S) == 0, f"the agent exited {agent.returncode}")


def main():
    parser = argparse.ArgumentParser()
    for name in ("agent", "request", "browser", "token-helper"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vorda-wayland.")
    session = Session(args, work)
    server = Server()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    case = "setup"
    try:
        session.start_sway()
        # The bar is the tray host: it must be on the bus before the agent makes its icon.
        wait_for(lambda: has_owner("org.kde.StatusNotifierWatcher"), "swaybar's tray watcher")
        session.notice_log = os.path.join(work, "notices")
        session.notice_server = session.start(
            "notification-server", [os.path.join(HERE, "notification_standin.py"),
                                    session.notice_log, args.token_helper])
        wait_for(lambda: has_owner("org.freedesktop.Notifications"),
                 "the stand-in notification server")
        socket_dir = os.path.join(work, "sock")
        os.mkdir(socket_dir)
        agent = session.start("agent", [args.agent, "--socket-dir", socket_dir,
                                        "--request-pace-ms", "0", "--browser-path", "/bin/true"])
        login = pwd.getpwuid(os.getuid()).pw_name
        wait_for(lambda: os.path.exists(os.path.join(socket_dir, "vorda-" + login)),
                 "the agent's endpoint")
        for case, run in (
                ("credential request", lambda: case_credential_request(session, socket_dir)),
                ("browser", lambda: setattr(session, "other", case_browser(session, server))),
                ("unfocused window", lambda: case_unfocused_window_notifies(
                    session, socket_dir, session.other)),
                ("tray menu", lambda: case_tray_menu(session, agent))):
            run()
            print(f"ok: {case}", flush=True)
    except Exception as error:  # pylint: disable=broad-except
        print(f"FAIL ({case}): {error}", file=sys.stderr)
        session.dump_logs()
        return 1
    finally:
        session.stop()
        server.shutdown()
        subprocess.run(["rm", "-rf", work], check=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
