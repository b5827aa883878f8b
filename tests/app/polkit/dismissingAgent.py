#!/usr/bin/python3
# A polkit authentication agent that dismisses every request, as a user who
# closes the desktop's authentication dialog. It registers on the system bus
# for one process (the one that runs pkexec):
#   dismissingAgent.py PID
# prints "registered" once it is in place and "dismissed ACTION" per request.
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PATH = "/org/pondrake/test/AuthenticationAgent"
AGENT = "org.freedesktop.PolicyKit1.AuthenticationAgent"


class Agent(dbus.service.Object):
    @dbus.service.method(AGENT, in_signature="sssa{ss}sa(sa{sv})", out_signature="")
    def BeginAuthentication(self, action_id, message, icon_name, details, cookie, identities):
        print("dismissed " + action_id, flush=True)
        raise dbus.exceptions.DBusException("dismissed", name="org.freedesktop.PolicyKit1.Error.Cancelled")

    @dbus.service.method(AGENT, in_signature="s", out_signature="")
    def CancelAuthentication(self, cookie):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    Agent(bus, PATH)
    pid = int(sys.argv[1])
    with open("/proc/%d/stat" % pid) as stat:
        # The process's start time: field 22, counted after the command's
        # closing parenthesis.
        start = int(stat.read().rsplit(")", 1)[1].split()[19])
    authority = dbus.Interface(
        bus.get_object("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority"),
        "org.freedesktop.PolicyKit1.Authority")
    subject = ("unix-process", {"pid": dbus.UInt32(pid), "start-time": dbus.UInt64(start)})
    authority.RegisterAuthenticationAgent(subject, "C", PATH)
    print("registered", flush=True)
    GLib.MainLoop().run()


main()
