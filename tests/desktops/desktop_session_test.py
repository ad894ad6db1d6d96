#!/usr/bin/python3
"""The agent and the browser in a real desktop, headless, as a user meets them: GNOME Shell
(its own notification server, a tray only with the appindicator extension) or KDE Plasma
(KWin, plasmashell's tray and notifications). Runs as an ordinary user inside
`dbus-run-session`, with a private HOME and XDG_RUNTIME_DIR (see run-desktop-session.sh).

The test reads windows, focus and notifications from the desktop itself: GNOME through the
shell's Eval (unsafe mode, turned on by a test extension), KDE through KWin scripts. It types
as a keyboard does: GNOME through a Mutter.RemoteDesktop session, KDE through KWin's fake
input (kwin-type).

Usage: desktop_session_test.py --desktop gnome|kde --agent VordaClient --request vorda-request
       --browser VordaWebAppBrowser [--kwin kwin_wayland --kwin-type kwin-type]
"""

import argparse
import json
import os
import pwd
import subprocess
import sys
import tempfile
import threading

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "wayland"))
# pylint: disable=wrong-import-position
from wayland_session_test import (BROWSER_ID, WAIT_S, Server, Session, bus, case_tray_menu,
                                  check, has_owner, wait_for)
from wayland_session_test import case_credential_request as credential_request

# Desktops start slowly on a busy machine (plasmashell took 9 s on an idle one).
START_S = 180.0
NO_TRAY_SUMMARY = "Printing works without the tray icon"


class Desktop(Session):
    """The parts every desktop needs: a stand-in system bus and the session environment."""

    def __init__(self, args, work):
        super().__init__(args, work)
        for name in ("WLR_BACKENDS", "WLR_LIBINPUT_NO_DEVICES", "WLR_RENDERER"):
            self.env.pop(name, None)
        self.env["XDG_SESSION_TYPE"] = "wayland"

    def start_system_bus(self):
        # The shells die without a system bus, and this machine may have none.
        address = os.path.join(self.work, "system-bus.address")
        with open(address, "w", encoding="utf-8") as out:
            self.start("system-bus", ["dbus-daemon", "--nofork", "--print-address",
                                      "--config-file", os.path.join(HERE, "sysbus.conf")],
                       stdout=out)
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = wait_for(
            lambda: open(address, encoding="utf-8").read().strip(), "the stand-in system bus")

    def window(self, app_id=None, pid=None, title=None):
        for node in self.windows():
            if ((app_id is None or node["app_id"] == app_id)
                    and (pid is None or node["pid"] == pid)
                    and (title is None or node["title"] == title)):
                return node
        return None


class Gnome(Desktop):
    """gnome-shell --headless, its notification helper, one remote-desktop keyboard."""

    def start_desktop(self, extensions):
        self.env["XDG_CURRENT_DESKTOP"] = "GNOME"
        self.start_system_bus()
        # The private bus starts nothing on demand: settings need their service.
        self.start("dconf", ["/usr/libexec/dconf-service"])
        wait_for(lambda: has_owner("ca.desrt.dconf"), "the settings service")
        self.gsettings("org.gnome.shell", "enabled-extensions", str(extensions))
        self.gsettings("org.gnome.desktop.interface", "enable-animations", "false")
        self.start("gnome-shell", ["gnome-shell", "--headless", "--wayland", "--no-x11",
                                   "--virtual-monitor", "1280x800"])
        wait_for(lambda: self.eval_quiet("Main.layoutManager._startingUp === false"),
                 "gnome-shell to start", START_S)
        self.env.update({"WAYLAND_DISPLAY": "wayland-0", "QT_QPA_PLATFORM": "wayland"})
        # The shell's notification server runs in a helper the bus would start on demand.
        self.start("notifications", ["gjs", "/usr/share/gnome-shell/org.gnome.Shell.Notifications"])
        wait_for(lambda: has_owner("org.freedesktop.Notifications"), "the notification helper")
        # A new session starts in the overview, where no window has the focus.
        self.eval("Main.overview.hide(); true")
        wait_for(lambda: self.eval("!Main.overview.visible"), "the overview to close")
        self.start_keyboard()

    def gsettings(self, schema, key, value):
        subprocess.run(["gsettings", "set", schema, key, value], env=self.env, check=True)

    def eval_quiet(self, script):
        try:
            return self.eval(script)
        except dbus.DBusException:
            return None

    def eval(self, script):
        shell = bus().get_object("org.gnome.Shell", "/org/gnome/Shell")
        ok, out = shell.Eval(script, dbus_interface="org.gnome.Shell", timeout=WAIT_S)
        check(ok, f"Eval failed: {script}: {out}")
        # The shell sends the value as JSON.
        return json.loads(out) if out else None

    def windows(self):
        return self.eval(
            "global.display.list_all_windows().map(w => ({title: w.get_title(),"
            " app_id: w.get_wm_class(), focused: w.has_focus(), pid: w.get_pid()}))")

    def notifications(self):
        """(source, title) of each notification in the shell's message tray."""
        sources = self.eval("Main.messageTray.getSources().map("
                            "s => [s.title, s.notifications.map(n => n.title)])")
        return [(source, title) for source, titles in sources for title in titles]

    def tray_in_panel(self):
        return [key for key in self.eval("Object.keys(Main.panel.statusArea)")
                if key.startswith("appindicator")]

    # --- typing: one remote-desktop session for the whole test --------------------------
    KEYSYMS = {"Tab": 0xff09, "Return": 0xff0d, "Escape": 0xff1b, "Shift_L": 0xffe1}

    def start_keyboard(self):
        desktop = dbus.Interface(bus().get_object("org.gnome.Mutter.RemoteDesktop",
                                                  "/org/gnome/Mutter/RemoteDesktop"),
                                 "org.gnome.Mutter.RemoteDesktop")
        path = desktop.CreateSession()
        self.keyboard = dbus.Interface(bus().get_object("org.gnome.Mutter.RemoteDesktop", path),
                                       "org.gnome.Mutter.RemoteDesktop.Session")
        self.keyboard.Start()
        # The headless seat has no keyboard until the first key, which it loses.
        self.key(self.KEYSYMS["Shift_L"])

    def key(self, keysym):
        for pressed in (True, False):
            self.keyboard.NotifyKeyboardKeysym(dbus.UInt32(keysym), pressed)

    def type(self, *args):
        args = list(args)
        while args:
            arg = args.pop(0)
            if arg == "-k":
                self.key(self.KEYSYMS[args.pop(0)])
            else:
                for char in arg:
                    self.key(ord(char))
            # A round trip to the shell: the keys before it have been handled.
            self.eval("true")


class Kde(Desktop):
    """KWin on its virtual backend, kded5's tray watcher, plasmashell."""

    def start_desktop(self):
        self.env.update({"XDG_CURRENT_DESKTOP": "KDE", "KDE_FULL_SESSION": "true",
                         "KDE_SESSION_VERSION": "5"})
        self.start_system_bus()
        # KWin checks the fake-input grant against the service cache: build it first.
        subprocess.run(["kbuildsycoca5"], env=self.env, capture_output=True, check=False)
        self.start("kwin", [self.args.kwin, "--virtual", "--width", "1280", "--height", "800",
                            "--no-lockscreen", "--socket", "wayland-0"])
        wait_for(lambda: has_owner("org.kde.KWin") and os.path.exists(
            os.path.join(self.env["XDG_RUNTIME_DIR"], "wayland-0")), "KWin to start", START_S)
        self.env.update({"WAYLAND_DISPLAY": "wayland-0", "QT_QPA_PLATFORM": "wayland"})
        self.start("kactivitymanagerd",
                   ["/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd"])
        self.start("kded5", ["kded5"])
        wait_for(lambda: has_owner("org.kde.kded5"), "kded5", START_S)
        kded = bus().get_object("org.kde.kded5", "/kded")
        kded.loadModule("statusnotifierwatcher", dbus_interface="org.kde.kded5")
        # plasmashell lets nobody read its notifications back: the test reads the calls.
        self.start("notify-calls", ["dbus-monitor", "--session",
                                    "type='method_call',interface='org.freedesktop.Notifications',"
                                    "member='Notify'",
                                    "type='signal',interface='org.freedesktop.Notifications'"])
        self.start("plasmashell", ["plasmashell", "--no-respawn"])
        wait_for(lambda: has_owner("org.freedesktop.Notifications"),
                 "plasmashell's notification server", START_S)
        wait_for(self.tray_host, "plasmashell's tray", START_S)
        self.queries = 0

    @staticmethod
    def tray_host():
        watcher = bus().get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
        return bool(watcher.Get("org.kde.StatusNotifierWatcher",
                                "IsStatusNotifierHostRegistered",
                                dbus_interface="org.freedesktop.DBus.Properties"))

    def notifications(self):
        """("", summary) of each notification sent so far (the summary is Notify's 4th
        argument, its 3rd string)."""
        found, strings = [], None
        for line in self.log("notify-calls").splitlines():
            if "member=Notify" in line:
                strings = []
            elif strings is not None and line.strip().startswith('string "'):
                strings.append(line.strip()[len('string "'):-1])
                if len(strings) == 3:
                    found.append(("", strings[2]))
                    strings = None
        return found

    def script(self, body, keep=False):
        """Runs a KWin script; what it prints is returned (KWin writes it to its log)."""
        self.queries += 1
        marker = f"vorda-query-{self.queries}"
        path = os.path.join(self.work, marker + ".js")
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"print({json.dumps(marker)} + ' ' + JSON.stringify((function () {{"
                    f"{body} }})()));\n")
        scripting = dbus.Interface(bus().get_object("org.kde.KWin", "/Scripting"),
                                   "org.kde.kwin.Scripting")
        number = scripting.loadScript(path, marker, signature="ss")
        bus().get_object("org.kde.KWin", f"/{number}").run(dbus_interface="org.kde.kwin.Script")
        prefix = f"js: {marker} "
        line = wait_for(lambda: next((line for line in self.log("kwin").splitlines()
                                      if line.startswith(prefix)), None), "a KWin script")
        if not keep:
            scripting.unloadScript(marker)
        return json.loads(line[len(prefix):])

    def windows(self):
        return self.script(
            "return workspace.clientList().filter(function (c) { return c.normalWindow ||"
            " c.dialog; }).map(function (c) { return {title: c.caption, app_id:"
            " c.desktopFileName, focused: c.active, pid: c.pid}; });")

    def type(self, *args):
        subprocess.run([self.args.kwin_type, *args], env=self.env, check=True)


# --- the cases ---------------------------------------------------------------------------------

def waiting_notices(session, job):
    summary = f"Print job {job} is waiting for your login"
    return [n for n in session.notifications() if n[1] == summary]


def case_no_tray(session):
    """GNOME without the extension: no tray, and the agent says so once."""
    check(not has_owner("org.kde.StatusNotifierWatcher"), "a tray watcher without the extension")
    wait_for(lambda: [n for n in session.notifications() if n[1] == NO_TRAY_SUMMARY],
             "the notification that there is no tray")


def case_browser_link(session, socket_dir, server):
    """The agent opens the browser for a BrowserLink; its window comes up with the page."""
    link = server.url("/type")
    proc = session.start("request-link", [session.args.request, "--socket-dir", socket_dir,
                                          "--timeout", "120", "--type", "BrowserLink",
                                          "--job-id", "link", "--browser-link", link])
    check(proc.wait(timeout=WAIT_S * 2) == 0, "the BrowserLink was not answered")
    wait_for(lambda: session.window(app_id=BROWSER_ID, title="Type here"),
             "the browser's window with the page", START_S)
    check("/type" in server.seen, f"the page was not fetched: {server.seen}")


def start_agent(session, socket_dir, name):
    agent = session.start(name, [session.args.agent, "--socket-dir", socket_dir,
                                 "--request-pace-ms", "0", "--browser-path",
                                 session.args.browser])
    login = pwd.getpwuid(os.getuid()).pw_name
    wait_for(lambda: os.path.exists(os.path.join(socket_dir, "vorda-" + login)),
             "the agent's endpoint")
    return agent


def cases(session, socket_dir, server):
    """(name, case) in their order; GNOME starts without the tray extension."""
    gnome = isinstance(session, Gnome)
    unsafe = "unsafe-mode@tests.vorda"
    if gnome:
        session.start_desktop([unsafe])
    else:
        session.start_desktop()
    agent = start_agent(session, socket_dir, "agent")
    if gnome:
        yield "no tray", lambda: case_no_tray(session)
    yield "credential request", lambda: credential_request(
        session, socket_dir,
        lambda: waiting_notices(session, "4711") + waiting_notices(session, "4711-esc"))
    if gnome:
        yield "no tray said once", lambda: check(
            len([n for n in session.notifications() if n[1] == NO_TRAY_SUMMARY]) == 1,
            f"the missing tray said more than once: {session.notifications()}")
    yield "browser link", lambda: case_browser_link(session, socket_dir, server)
    if gnome:
        # The user turns the appindicator extension on; the agent, started again, has its
        # icon in the top bar.
        agent.terminate()
        check(agent.wait(timeout=WAIT_S) == 0, f"the agent exited {agent.returncode}")
        session.gsettings("org.gnome.shell", "enabled-extensions",
                          str([unsafe, "ubuntu-appindicators@ubuntu.com"]))
        wait_for(lambda: has_owner("org.kde.StatusNotifierWatcher"), "the extension's tray")
        agent = start_agent(session, socket_dir, "agent-with-tray")
    yield "tray menu", lambda: case_tray_menu(
        session, agent, session.tray_in_panel if gnome else session.tray_host)


def report_failure(session, case, error):
    print(f"FAIL ({case}): {error}", file=sys.stderr)
    session.dump_logs()
    for what, read in (("windows", session.windows),
                       ("notifications", getattr(session, "notifications", list))):
        try:
            print(f"--- {what}: {read()}", file=sys.stderr)
        except Exception as problem:  # pylint: disable=broad-except
            print(f"--- {what}: unreadable ({problem})", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--desktop", choices=("gnome", "kde"), required=True)
    for name in ("agent", "request", "browser"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--kwin")
    parser.add_argument("--kwin-type")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vorda-desktop.")
    session = (Gnome if args.desktop == "gnome" else Kde)(args, work)
    server = Server()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    socket_dir = os.path.join(work, "sock")
    os.mkdir(socket_dir)
    case = "setup"
    try:
        failed = 0
        for case, run in cases(session, socket_dir, server):
            try:
                run()
                print(f"ok: {args.desktop}: {case}", flush=True)
            except (AssertionError, dbus.DBusException, subprocess.SubprocessError) as error:
                # The later cases stand on their own: they run and report too.
                failed += 1
                report_failure(session, f"{args.desktop}: {case}", error)
            case = "setup"
        return 1 if failed else 0
    except Exception as error:  # pylint: disable=broad-except
        report_failure(session, f"{args.desktop}: {case}", error)
        return 1
    finally:
        session.stop()
        server.shutdown()
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    sys.exit(main())
