"""A second, independent implementation of the messages between the
system's programs, for the end-to-end tests: the text form, time value and
hash built here from the written rules, sent by the channel socket and by
the lock path, as the monitor or the worker would."""

import fcntl
import getpass
import hashlib
import os
import pwd
import socket
import time

SUICIDE = "KelvaneInstruction_Suicide"
GATEWAY_CHANNEL = "MZTKelvane.exe"


def time_value(moment=None):
    local = time.localtime(moment)
    year = local.tm_year - 1900
    leap = (year % 4 == 0 and year % 100 != 0) or year % 400 == 0
    length = 31622400 if leap else 31536000
    value = (year - 115) * length + ((local.tm_mday * 24 + local.tm_hour) * 60
                                     + local.tm_min) * 60 + local.tm_sec
    return value % 2 ** 64


def message_text(env, to, instruction, sender="KelvaneWorker", moment=None, secret=None):
    if secret is None:
        with open(os.path.join(env.env["XDG_CONFIG_HOME"], "MZTKelvane", "message.secret"),
                  "rb") as f:
            secret = f.read()
    value = "%x" % time_value(moment)
    parts = [value[0:3], value[3:7], value[7:11], value[11:16]]
    digest = hashlib.sha512(sender.encode() + to.encode() + "".join(parts).encode() + secret
                            + instruction.encode() + b"").hexdigest().upper()
    return ('{"From":"%s", "To":"%s", "Instruction":"%s", "Message":"%s", "TimeValue":"%s", '
            '"HashValue":"%s"}' % (sender, to, instruction, "", value, digest))


def send_by_channel(env, channel, text, timeout=15):
    """True when a receiver took the text and answered (after it acted)."""
    path = os.path.join(env.runtime_folder, channel + ".sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.connect(path)
        except OSError:
            return False
        s.sendall(text.encode() + b"\0")
        try:
            return len(s.recv(1)) == 1
        except OSError:
            return False


def signal_by_lock(env, channel, instruction, hold=0.3):
    """Holds the user mutex channel+instruction as a sender does."""
    name = "%s_%s%s" % (pwd.getpwuid(os.getuid()).pw_name, channel, instruction)
    path = os.path.join(env.runtime_folder, name.replace("/", "_").replace("\\", "_") + ".lock")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        time.sleep(hold)
        fcntl.flock(fd, fcntl.LOCK_UN)
    finally:
        os.close(fd)
