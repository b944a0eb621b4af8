#!/usr/bin/python3
"""Network stand-in of the controller: its FTP server (port 21) and HTTP command endpoint (port 80)
on one loopback address. Run with Debian's /usr/bin/python3 (needs python3-pyftpdlib).

Prints "devicesim: ready <address>" on stdout once both ports listen, and one line per change of
the network ("devicesim: network down (...)", "devicesim: network up"). Stops on SIGTERM/SIGINT.
"""

import argparse
import errno
import gzip
import json
import logging
import multiprocessing
import os
import signal
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import BufferedIteratorProducer, FTPHandler
from pyftpdlib.servers import FTPServer

WIRE_ENCODING = "cp1251"
APPLY_SETTINGS = "0x2002_1=0x00060000"
REBOOT = "0x2002_1=0x746f6f62"


def log(msg):
    print("devicesim: " + msg, flush=True)


def bind_error_text(addr, port, err):
    where = "%s:%d" % (addr, port)
    code = err.errno
    if code is None and err.args and isinstance(err.args[0], OSError):
        code = err.args[0].errno  # pyftpdlib wraps the bind error
    if code in (errno.EACCES, errno.EPERM):
        return ("cannot bind %s: permission denied. Ports below 1024 need root, or a user and "
                "network namespace: run the test or this program under 'unshare -rn'" % where)
    if code == errno.EADDRINUSE:
        return "cannot bind %s: the port is already in use on this address" % where
    if code == errno.EADDRNOTAVAIL:
        return "cannot bind %s: the address is not on this machine (use 127.0.0.x)" % where
    return "cannot bind %s: %s" % (where, err)


# --- FTP -------------------------------------------------------------------------------------

class Cp1251FS(AbstractedFS):
    """Listings go out with the device's CP1251 names."""

    def format_list(self, basedir, listing, ignore_err=True):
        for line in super().format_list(basedir, listing, ignore_err):
            yield line.decode("utf8").encode(WIRE_ENCODING, "replace")

    def format_mlsx(self, basedir, listing, perms, facts, ignore_err=True):
        for line in super().format_mlsx(basedir, listing, perms, facts, ignore_err):
            yield line.decode("utf8").encode(WIRE_ENCODING, "replace")


class DeviceFTPHandler(FTPHandler):
    abstracted_fs = Cp1251FS
    banner = "Tovra controller FTP server ready."
    command_log = None  # path of the record of received commands
    pure_ftpd_listing = False  # read a LIST argument the way pure-ftpd does
    list_nothing = False

    def decode(self, bytes_):
        return bytes_.decode(WIRE_ENCODING, self.unicode_errors)

    def push(self, s):
        # Replies that name paths (PWD, MKD) use the same code page as the listings.
        super(FTPHandler, self).push(s.encode(WIRE_ENCODING, "replace"))

    def push_dtp_data(self, data, isproducer=False, file=None, cmd=None):
        if cmd == "NLST" and isinstance(data, bytes):
            data = data.decode("utf8").encode(WIRE_ENCODING, "replace")
        return super().push_dtp_data(data, isproducer, file, cmd)

    def pre_process_command(self, line, cmd, arg):
        if self.command_log:
            shown = "PASS ****" if cmd == "PASS" else line
            with open(self.command_log, "a", encoding="utf-8") as f:
                f.write(shown + "\n")
        if self.pure_ftpd_listing and cmd == "LIST" and arg:
            if arg.startswith("-"):
                arg = ""  # taken as options: the current folder is listed
            elif any(c in arg for c in " []"):
                self.list_nothing = True  # taken as a pattern that matches nothing
        return super().pre_process_command(line, cmd, arg)

    def ftp_LIST(self, path):
        if self.list_nothing:
            self.list_nothing = False
            self.push_dtp_data(BufferedIteratorProducer(iter([])), isproducer=True, cmd="LIST")
            return path
        return super().ftp_LIST(path)


def die_with_parent():
    """Linux: the kernel ends this process when its parent goes."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def run_ftp(addr, port, root, user, password, command_log, pure_ftpd_listing, conn):
    """Child process: serves FTP until it is terminated."""
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    die_with_parent()
    ftplog = logging.getLogger("pyftpdlib")
    ftplog.addHandler(logging.StreamHandler(sys.stderr))
    ftplog.setLevel(logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmwMT")
    handler = DeviceFTPHandler
    handler.authorizer = authorizer
    handler.command_log = command_log
    handler.pure_ftpd_listing = pure_ftpd_listing
    handler.passive_ports = None
    handler.permit_foreign_addresses = False
    try:
        server = FTPServer((addr, port), handler)
    except OSError as err:
        conn.send(bind_error_text(addr, port, err))
        return
    conn.send("ok")
    server.serve_forever(timeout=0.5, handle_exit=True)


# --- HTTP ------------------------------------------------------------------------------------

class CommandHandler(BaseHTTPRequestHandler):
    sim = None

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = url.query
        if url.path != "/set_od_data.form":
            self.sim.record({"path": url.path, "query": query, "result": "unknown path"})
            self.reply(404, "not found")
            return
        if query == APPLY_SETTINGS:
            taken = self.sim.take_over_settings()
            self.sim.record({"path": url.path, "query": query, "command": "apply_settings",
                             "taken": taken})
            self.reply(200, "OK")
        elif query == REBOOT:
            self.sim.record({"path": url.path, "query": query, "command": "reboot"})
            self.reply(200, "OK")
            self.sim.request_reboot()
        else:
            self.sim.record({"path": url.path, "query": query, "result": "unknown command"})
            self.reply(400, "unknown command")

    def reply(self, code, text):
        body = (text + "\n").encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        pass


# --- The device ------------------------------------------------------------------------------

class DeviceSim:
    def __init__(self, args):
        self.args = args
        self.ftp_proc = None
        self.http = None
        self.http_thread = None
        self.up = False
        self.reboot_until = 0.0
        self.lock = threading.Lock()
        self.wake = threading.Event()
        self.stop = False

    def record(self, entry):
        entry = dict(entry, time=round(time.time(), 3))
        with self.lock:
            if self.args.record:
                with open(self.args.record, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def take_over_settings(self):
        taken = []
        for name in ("settings1.bin", "settings2.bin"):
            src = os.path.join(self.args.root, "upload", name)
            if os.path.isfile(src):
                os.replace(src, os.path.join(self.args.root, name))
                taken.append(name)
        return taken

    def request_reboot(self):
        with self.lock:
            self.reboot_until = time.monotonic() + self.args.reboot_down_ms / 1000.0
        self.wake.set()

    def mode(self):
        try:
            with open(self.args.mode_file, encoding="ascii", errors="replace") as f:
                text = f.read().strip().lower()
        except (OSError, TypeError):
            return "application"
        return "bootloader" if text in ("bootloader", "dfu") else "application"

    def want_up(self):
        if self.args.mode_file and self.mode() == "bootloader":
            return False, "device in boot loader"
        with self.lock:
            if time.monotonic() < self.reboot_until:
                return False, "rebooting"
        return True, ""

    def bring_up(self):
        parent, child = multiprocessing.get_context("fork").Pipe()
        proc = multiprocessing.get_context("fork").Process(
            target=run_ftp,
            args=(self.args.address, self.args.ftp_port, self.args.root, self.args.user,
                  self.args.password, self.args.ftp_log, self.args.pure_ftpd_listing, child),
            daemon=True)
        proc.start()
        answer = parent.recv() if parent.poll(10) else "FTP server did not start"
        if answer != "ok":
            proc.terminate()
            proc.join()
            return answer
        try:
            CommandHandler.sim = self
            ThreadingHTTPServer.allow_reuse_address = True
            http = ThreadingHTTPServer((self.args.address, self.args.http_port), CommandHandler)
        except OSError as err:
            proc.terminate()
            proc.join()
            return bind_error_text(self.args.address, self.args.http_port, err)
        http.daemon_threads = True
        self.ftp_proc = proc
        self.http = http
        self.http_thread = threading.Thread(target=http.serve_forever, args=(0.1,), daemon=True)
        self.http_thread.start()
        self.up = True
        return None

    def bring_down(self):
        if self.ftp_proc:
            self.ftp_proc.terminate()
            self.ftp_proc.join()
            self.ftp_proc = None
        if self.http:
            self.http.shutdown()
            self.http.server_close()
            self.http = None
        self.up = False

    def run(self):
        first = True
        parent = os.getppid()
        while not self.stop:
            if os.getppid() != parent:
                break  # whoever started us is gone (a killed test): do not hold the ports
            ok, why = self.want_up()
            if ok and not self.up:
                err = self.bring_up()
                if err:
                    log(err)
                    return 1
                log(("ready " if first else "network up ") + self.args.address)
                first = False
            elif not ok and self.up:
                self.bring_down()
                log("network down (%s)" % why)
            elif not ok and first:
                log("ready %s (network down: %s)" % (self.args.address, why))
                first = False
            self.wake.wait(0.05)
            self.wake.clear()
        self.bring_down()
        return 0


# --- Seed tree -------------------------------------------------------------------------------

def seed_tree(root):
    """A controller's FTP root as the program meets it in the field."""
    def put(rel, data):
        path = os.path.join(root, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def eds(name, objects):
        text = "[FileInfo]\nFileName=%s\nFileVersion=1\n" % name
        for i in range(objects):
            text += "\n[%04X]\nParameterName=Object %d\nDataType=0x0007\nAccessType=rw\n" % (
                0x2000 + i, i)
        return gzip.compress(text.encode(), mtime=0)

    put("settings1.bin", bytes((i * 7 + 3) & 0xFF for i in range(4096)))
    put("settings2.bin", bytes((i * 13 + 1) & 0xFF for i in range(2048)))
    put("modbus_mappings.cfg", b"# register map\n40001=0x2002_1\n40002=0x2003_1\n")
    put("network.cfg", b"ip=169.254.241.1\nmask=255.255.0.0\n")
    put("events/events_2026_12.log", b"2026-12-01 10:00:00 power on\n")
    put("events/errors.log", b"")
    put("www/index.html", b"<html><body>Tovra</body></html>\n")
    put("www/system_od.eds.gz", eds("system_od.eds", 40))
    put("www/app_sw_od.eds.gz", eds("app_sw_od.eds", 25))
    put("www/css/main.css", b"body { font-family: sans-serif; }\n")
    put("boards/board_di16.xml", b"<board type=\"DI16\"/>\n")
    put("boards/board_ao4.xml", b"<board type=\"AO4\"/>\n")
    put("журнал событий.txt", "Пуск контроллера\n".encode("utf-8"))
    os.makedirs(os.path.join(root, "upload"), exist_ok=True)


def main():
    p = argparse.ArgumentParser(description="Network stand-in of the controller")
    p.add_argument("--address", default="127.0.0.2", help="loopback address to serve on")
    p.add_argument("--root", required=True, help="folder served as the FTP root")
    p.add_argument("--seed", action="store_true", help="fill the root with a controller tree")
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default=os.environ.get("DEVICESIM_PASSWORD", "4862"),
                   help="FTP password (or DEVICESIM_PASSWORD)")
    p.add_argument("--ftp-port", type=int, default=21)
    p.add_argument("--http-port", type=int, default=80)
    p.add_argument("--mode-file", help="device mode file of the USB stand-in")
    p.add_argument("--reboot-down-ms", type=int, default=3000,
                   help="how long the network stays down after a reboot command")
    p.add_argument("--record", help="file that gets one JSON line per HTTP command")
    p.add_argument("--ftp-log", help="file that gets every FTP command received (password hidden)")
    p.add_argument("--pure-ftpd-listing", action="store_true",
                   help="read a LIST argument as pure-ftpd does: '-...' as options (the current "
                        "folder), one with a space or [ ] as a pattern that matches nothing")
    args = p.parse_args()

    if not os.path.isdir(args.root):
        os.makedirs(args.root)
    if args.seed:
        seed_tree(args.root)

    sim = DeviceSim(args)

    def stop(*_):
        sim.stop = True
        sim.wake.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    return sim.run()


if __name__ == "__main__":
    sys.exit(main())
