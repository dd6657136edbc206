"""The kernel's view of the Glimmets on loopback: a tcpdump capture on `lo` and a reader of its file.

Used by tests/wire/kernel_check.py and bench/wire_rtt.py. Standard library only: the pcap format is a
24-byte file header and a 16-byte header per record, and a Glimmet is one IPv4 UDP datagram.
"""

import os
import signal
import struct
import subprocess
import threading
import time
from dataclasses import dataclass

GLIMMET_SIZE = 32

# File magic (as read little-endian) -> (byte order, nanoseconds per stamp fraction unit).
_MAGICS = {
    0xA1B2C3D4: ("<", 1000),
    0xA1B23C4D: ("<", 1),
    0xD4C3B2A1: (">", 1000),
    0x4D3CB2A1: (">", 1),
}
LINKTYPE_EN10MB = 1  # Linux gives lo this type, with both MAC addresses zero
LINKTYPE_LINUX_SLL = 113  # what "-i any" would give
ETHERTYPE_IPV4 = 0x0800
BLOCK_TIMEOUT_S = 1.0  # tcpdump's read time-out


@dataclass(frozen=True)
class Datagram:
    """One captured IPv4 UDP datagram carrying a Glimmet."""
    stamp_ns: int
    src: str
    sport: int
    dst: str
    dport: int
    tos: int
    sequence: int  # the Glimmet's first word

    @property
    def dscp(self):
        return self.tos >> 2


def read_pcap(path):
    """Every IPv4 UDP datagram with a Glimmet-sized payload in the capture file at `path`, in file
    order. Raises ValueError on a file that is not a pcap file of a link type handled here."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        raise ValueError(f"{path}: {len(data)} bytes, shorter than a pcap file header")
    magic = struct.unpack_from("<I", data, 0)[0]
    if magic not in _MAGICS:
        raise ValueError(f"{path}: not a pcap file (magic {magic:#010x})")
    order, frac_ns = _MAGICS[magic]
    linktype = struct.unpack_from(order + "I", data, 20)[0] & 0x0FFFFFFF
    if linktype == LINKTYPE_EN10MB:
        link_len, type_at = 14, 12
    elif linktype == LINKTYPE_LINUX_SLL:
        link_len, type_at = 16, 14
    else:
        raise ValueError(f"{path}: link type {linktype} is not handled")
    out = []
    at = 24
    record = struct.Struct(order + "IIII")
    while at + 16 <= len(data):
        sec, frac, incl, _orig = record.unpack_from(data, at)
        at += 16
        frame = data[at:at + incl]
        at += incl
        if len(frame) < incl:
            break  # a record cut short by the end of the file (tcpdump killed mid-write)
        if len(frame) < link_len + 20 or struct.unpack_from("!H", frame, type_at)[0] != ETHERTYPE_IPV4:
            continue
        ip = frame[link_len:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[0] >> 4 != 4 or ip[9] != 17 or len(ip) < ihl + 8:
            continue
        if struct.unpack_from("!H", ip, 6)[0] & 0x3FFF:
            continue  # a fragment: never a Glimmet
        udp = ip[ihl:]
        sport, dport, udp_len = struct.unpack_from("!HHH", udp, 0)
        if udp_len - 8 != GLIMMET_SIZE or len(udp) < 8 + 8:
            continue
        out.append(Datagram(stamp_ns=sec * 1_000_000_000 + frac * frac_ns,
                            src=".".join(str(b) for b in ip[12:16]), sport=sport,
                            dst=".".join(str(b) for b in ip[16:20]), dport=dport,
                            tos=ip[1], sequence=struct.unpack_from("!Q", udp, 8)[0]))
    return out


class Capture:
    """tcpdump on lo, nanosecond stamps, into `path`, for the UDP ports first..last; started by
    start() (which returns once tcpdump listens) and ended by stop() (which returns what tcpdump said
    it captured and dropped)."""

    def __init__(self, path, first_port, last_port, buffer_kib=32768):
        self.path = path
        self.argv = ["tcpdump", "-i", "lo", "-n", "-Z", "root", "--time-stamp-precision=nano",
                     "-B", str(buffer_kib), "-w", path,
                     "udp", "and", "portrange", f"{first_port}-{last_port}"]
        self.proc = None
        self._lines = []
        self._listening = threading.Event()

    def start(self, bound=10.0):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read_stderr, daemon=True).start()
        if not self._listening.wait(bound):
            self.stop()
            raise RuntimeError("tcpdump did not start listening: " + " | ".join(self._lines))

    def _read_stderr(self):
        for line in self.proc.stderr:
            self._lines.append(line.strip())
            if "listening on" in line:
                self._listening.set()

    def stop(self):
        """Ends tcpdump (SIGINT: it flushes its file) and returns its (captured, dropped by kernel)
        counts, None for one it did not print."""
        if self.proc is None:
            return None, None
        # tcpdump reads the kernel's ring a block at a time, and a block that is not full reaches it
        # only when its time-out (1 s, tcpdump's) runs out: a SIGINT before that loses the last packets.
        time.sleep(BLOCK_TIMEOUT_S + 0.5)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        deadline = time.time() + 2
        while time.time() < deadline and not any("dropped by kernel" in l for l in self._lines):
            time.sleep(0.05)
        self.proc = None
        return self._count("packets captured"), self._count("packets dropped by kernel")

    def _count(self, what):
        for line in self._lines:
            if line.endswith(what):
                return int(line.split()[0])
        return None

    def said(self):
        return " | ".join(self._lines)


def remove_quietly(path):
    try:
        os.remove(path)
    except OSError:
        pass
