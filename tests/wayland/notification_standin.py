#!/usr/bin/python3
"""A stand-in desktop notification server (org.freedesktop.Notifications, with actions and
activation tokens) on the session bus. Each call is written to LOG as a line: "notify ID
SUMMARY", "close ID". On SIGUSR1 it does what a server does when the user clicks the newest
notification: gets an xdg-activation token from the compositor with TOKEN_HELPER, emits
ActivationToken and ActionInvoked "default", and writes "invoked ID".

Usage: notification_standin.py LOG TOKEN_HELPER
"""

import subprocess
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

INTERFACE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, log, helper):
        super().__init__(bus, PATH)
        self.log = log
        self.helper = helper
        self.next_id = 100
        self.newest = None

    def write(self, line):
        with open(self.log, "a", encoding="utf-8") as out:
            out.write(line + "\n")

    @dbus.service.method(INTERFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.next_id += 1
        self.newest = self.next_id
        self.write(f"notify {self.next_id} {summary}")
        return self.next_id

    @dbus.service.method(INTERFACE, in_signature="u")
    def CloseNotification(self, notification):
        self.write(f"close {notification}")

    @dbus.service.method(INTERFACE, out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(INTERFACE, out_signature="ssss")
    def GetServerInformation(self):
        return ["stand-in", "vorda tests", "1", "1.2"]

    @dbus.service.signal(INTERFACE, signature="us")
    def ActivationToken(self, notification, token):
        pass

    @dbus.service.signal(INTERFACE, signature="us")
    def ActionInvoked(self, notification, key):
        pass

    def invoke_newest(self):
        if self.newest is None:
            self.write("invoked none")
            return True
        token = subprocess.run([self.helper, "com.norvik.VordaClient"], capture_output=True,
                               text=True, check=False).stdout.strip()
        if token:
            self.ActivationToken(dbus.UInt32(self.newest), token)
        self.ActionInvoked(dbus.UInt32(self.newest), "default")
        self.write(f"invoked {self.newest} {'with' if token else 'without'} token")
        return True


def main():
    log, helper = sys.argv[1], sys.argv[2]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus, log, helper)
    name = dbus.service.BusName(INTERFACE, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, server.invoke_newest)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    server.write("ready")
    loop.run()
    del name


if __name__ == "__main__":
    main()
