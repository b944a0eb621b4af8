#!/usr/bin/python3
"""Where the time of an FTP session goes, seen on the loopback wire (the same for every client).

Captures the packets of this network namespace's loopback with the kernel's time stamps until
SIGTERM, then writes to OUT, per kind of step, how often it happened and its median and total:
  client <VERB>   from the server's last packet (reply, data, end of data) to the client's command
  server <code>   from the client's last packet to the server's reply
  client connect  from the 227 reply to the client's SYN of the data connection
  client after connect  from the server's SYN-ACK to the client's next command
  client first data / client end of data  (uploads) from 150 to the first data byte sent, and
                  from the last data byte to the client's FIN
  file RETR / file STOR  from one RETR (STOR) to the next: the whole cost of a file
Prints "ftp_wire: ready" once it captures. Needs CAP_NET_RAW in the namespace (tests/isolated-run).

Usage: ftp_wire.py OUT
"""

import signal
import socket
import statistics
import struct
import sys

ETH_P_IP = 0x0800
PACKET_OUTGOING = 4
SO_TIMESTAMPNS = 35
FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10


def capture():
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind(("lo", ETH_P_IP))
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    s.settimeout(0.1)
    print("ftp_wire: ready", flush=True)
    packets = []
    while True:
        try:
            data, anc, _, addr = s.recvmsg(512, 64)
        except (socket.timeout, BlockingIOError):
            if stop:
                break  # everything captured before the signal has been read
            continue
        if stop and s.gettimeout():
            s.setblocking(False)
        if addr[2] == PACKET_OUTGOING:  # a packet on lo may be seen going out and coming in
            continue
        t = None
        for level, kind, value in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", value[:16])
                t = sec + nsec / 1e9
        packets.append((t, data))
    return packets


def parse(packets):
    """(time, src, dst, sport, dport, flags, payload) of every TCP packet."""
    out = []
    for t, ip in packets:
        if len(ip) < 20 or ip[9] != 6:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack("!H", ip[2:4])[0]
        tcp = ip[ihl:]
        sport, dport = struct.unpack("!HH", tcp[:4])
        off = (tcp[12] >> 4) * 4
        flags = tcp[13]
        length = total - ihl - off
        payload = tcp[off:off + length] if dport == 21 or sport == 21 else b"x" * length
        out.append((t, ip[12:16], ip[16:20], sport, dport, flags, payload))
    return out


def analyse(tcp):
    steps = {}

    def note(name, dt):
        steps.setdefault(name, []).append(dt)

    last_server = None  # time of the server's last meaningful packet
    last_client = None
    after_227 = None
    syn_ack = None
    upload = {}  # data port -> [time of 150, first data, last data]
    last_150 = None
    last_transfer = {}  # RETR / STOR -> time of the last one
    for t, src, dst, sport, dport, flags, payload in tcp:
        meaningful = payload or flags & (SYN | FIN | RST)
        if not meaningful:
            continue
        if sport == 21:
            for line in payload.split(b"\r\n"):
                if len(line) >= 4 and line[:3].isdigit() and line[3:4] == b" ":
                    code = line[:3].decode()
                    if last_client is not None:
                        note("server " + code, t - last_client)
                    if code == "227":
                        after_227 = t
                    if code in ("150", "125"):
                        last_150 = t
            last_server = t
        elif dport == 21:
            verb = payload.split(b" ")[0].strip().decode("latin-1").upper()
            if verb:
                if syn_ack is not None:
                    note("client after connect", t - syn_ack)
                    syn_ack = None
                elif last_server is not None:
                    note("client " + verb, t - last_server)
                if verb in ("RETR", "STOR"):
                    if verb in last_transfer:
                        note("file " + verb, t - last_transfer[verb])
                    last_transfer[verb] = t
            last_client = t
        else:
            # A data connection: the server's side is the one that did not send the SYN.
            if flags & SYN and not flags & ACK:
                if after_227 is not None:
                    note("client connect", t - after_227)
                    after_227 = None
                last_client = t
                upload[sport] = [None, None, None]
            elif flags & SYN and flags & ACK:
                syn_ack = t
                last_server = t
            elif sport in upload:  # client -> server on a data connection
                u = upload[sport]
                if payload:
                    if u[1] is None:
                        u[1] = t
                        if last_150 is not None:
                            note("client first data", t - last_150)
                    u[2] = t
                if flags & FIN and u[2] is not None:
                    note("client end of data", t - u[2])
                if flags & (FIN | RST):
                    del upload[sport]
                last_client = t
            else:
                last_server = t
    return steps


def main():
    out = sys.argv[1]
    packets = capture()
    steps = analyse(parse(packets))
    with open(out, "w") as f:
        f.write("%-28s %7s %10s %10s\n" % ("step", "count", "median ms", "total ms"))
        for name in sorted(steps, key=lambda n: -sum(steps[n])):
            v = steps[name]
            f.write("%-28s %7d %10.3f %10.1f\n" % (name, len(v), statistics.median(v) * 1e3,
                                                  sum(v) * 1e3))


if __name__ == "__main__":
    main()
