#!/usr/bin/python3
# Records what a real dbus-daemon sends one client connection, byte for byte, and prints it as the
# C++ header CapturedBusStream.h: the bus's answer that ends the authentication, then each message
# whole, in the order the bus sent them. Needs dbus-daemon, busctl and Python's GObject bindings:
#   /usr/bin/python3 capture-bus-stream.py > CapturedBusStream.h
import os, socket, subprocess, sys, tempfile, time
from gi.repository import Gio, GLib

root = tempfile.mkdtemp(); os.chmod(root, 0o755)
sock = root + "/system_bus_socket"; conf = root + "/bus.conf"
open(conf, "w").write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path={sock}</listen><auth>EXTERNAL</auth><policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>""")
daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nosyslog", "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
address = daemon.stdout.readline().decode().strip()
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); s.connect(sock)
received = bytearray()
def take(wait=0.3):
    s.settimeout(wait)
    try:
        while True:
            got = s.recv(65536)
            if not got: break
            received.extend(got)
    except socket.timeout:
        pass
s.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n"); take()
s.sendall(b"BEGIN\r\n")
serial = [0]
def call(member, signature=None, *args, destination="org.freedesktop.DBus"):
    m = Gio.DBusMessage.new_method_call(destination, "/org/freedesktop/DBus", "org.freedesktop.DBus", member)
    if signature: m.set_body(GLib.Variant(signature, args))
    serial[0] += 1; m.set_serial(serial[0])
    s.sendall(m.to_blob(Gio.DBusCapabilityFlags.NONE)); take()
call("Hello")
call("AddMatch", "(s)", "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='org.freedesktop.resolve1'")
call("AddMatch", "(s)", "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path='/org/freedesktop/resolve1'")
call("GetNameOwner", "(s)", "org.freedesktop.resolve1")      # an error: nobody holds it
call("RequestName", "(su)", "org.example.Held", 1)            # allows replacement
def connection():
    return Gio.DBusConnection.new_for_address_sync(address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
resolved = connection()
resolved.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName", GLib.Variant("(su)", ("org.freedesktop.resolve1", 0)), None, 0, 5000, None)
take()
call("GetNameOwner", "(s)", "org.freedesktop.resolve1")      # a reply
changed = GLib.Variant("(sa{sv}as)", ("org.freedesktop.resolve1.Manager",
    {"DNS": GLib.Variant("a(iiay)", [(0, 2, [10, 77, 0, 1]), (3, 10, [0xfd, 0x77] + [0] * 13 + [1])])}, []))
for order in (Gio.DBusMessageByteOrder.LITTLE_ENDIAN, Gio.DBusMessageByteOrder.BIG_ENDIAN):
    signal = Gio.DBusMessage.new_signal("/org/freedesktop/resolve1", "org.freedesktop.DBus.Properties", "PropertiesChanged")
    signal.set_body(changed); signal.set_byte_order(order)
    resolved.send_message(signal, Gio.DBusSendMessageFlags.NONE); resolved.flush_sync(None); take()
# As resolved itself marshals it, with sd-bus.
subprocess.run(["busctl", "--address=" + address, "emit", "/org/freedesktop/resolve1", "org.freedesktop.DBus.Properties", "PropertiesChanged",
                "sa{sv}as", "org.freedesktop.resolve1.Manager", "1", "DNS", "a(iiay)", "1", "0", "2", "4", "10", "77", "0", "1", "0"], check=True)
take()
other = connection()
other.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName", GLib.Variant("(su)", ("org.example.Held", 2)), None, 0, 5000, None)
take()
resolved.close_sync(None); take(0.5)
daemon.kill(); daemon.wait()
data = bytes(received)
line = data.index(b"\r\n") + 2
out = ["// Made by capture-bus-stream.py: what a real dbus-daemon (%s) sent one connection."
       % subprocess.run(["dbus-daemon", "--version"], capture_output=True, text=True).stdout.split("\n")[0].split()[-1],
       "#pragma once", "", "#include <string_view>", "", "namespace velora::netconfig::captured {", "",
       "using namespace std::string_view_literals;", "",
       "// The bus's answer that ends the authentication.",
       "inline constexpr auto authenticated = \"%s\"sv;" % data[:line].decode().replace("\r\n", "\\r\\n"), "",
       "// Each message as the bus sent it, in order.", "inline constexpr std::string_view messages[] = {"]
at = line
while at < len(data):
    n = Gio.DBusMessage.bytes_needed(data[at:at + 16])
    m = Gio.DBusMessage.new_from_blob(data[at:at + n], Gio.DBusCapabilityFlags.NONE)
    what = " ".join(x for x in (m.get_message_type().value_nick, m.get_member() or m.get_error_name() or "", "from " + m.get_sender(),
                               "big-endian" if data[at] == ord("B") else "") if x)
    out.append("    // " + what)
    chunk = data[at:at + n]
    for i in range(0, len(chunk), 24):
        out.append('    "' + "".join("\\x%02x" % b for b in chunk[i:i + 24]) + '"' + ("sv," if i + 24 >= len(chunk) else ""))
    at += n
out += ["};", "", "}  // namespace velora::netconfig::captured", ""]
print("\n".join(out))
