#!/usr/bin/python3
"""A bad link in user space, for kernels without the netem queue discipline.

Runs inside one sandbox host's network namespace. The host's firewall hands
every IPv4 packet that enters or leaves its eth0 to netfilter queue 0; this
program gives each one its verdict: dropped (loss, each way), or let through,
a packet that comes in once the delay has passed. A dropped verdict is
silent, as a lost packet on a cable is, so TCP connections stall and
retransmit instead of being reset.

The whole round trip's delay is given to the packets that come in: a packet
going out still belongs to its sender's socket while it waits here, and
TCP's small-queue limit then lets a host send only a packet or two per
delay (0.15 Mbit/s measured at 150 ms). Packets coming in have crossed the
veth and belong to no socket. Rates are the job of tbf (links.sh).

    wire.py --delay-in-ms 300 --loss 0.02
"""
import argparse
import errno
import heapq
import random
import select
import signal
import socket
import struct
import sys
import time

NETLINK_NETFILTER = 12
SUBSYS_QUEUE = 3
MSG_PACKET, MSG_VERDICT, MSG_CONFIG = 0, 1, 2
CFG_CMD, CFG_PARAMS, CFG_QUEUE_MAXLEN = 1, 2, 3
ATTR_PACKET_HDR, ATTR_VERDICT_HDR = 1, 2
CMD_BIND = 1
COPY_META = 1
NF_DROP, NF_ACCEPT = 0, 1
NLM_F_REQUEST, NLM_F_ACK = 1, 4
NLMSG_ERROR = 2
HOOK_PRE_ROUTING = 0
QUEUE_LENGTH = 8192


def attribute(kind, payload):
    length = 4 + len(payload)
    return struct.pack("=HH", length, kind) + payload + b"\0" * (-length % 4)


def message(kind, attributes, flags=NLM_F_REQUEST, queue=0):
    body = struct.pack("!BBH", socket.AF_UNSPEC, 0, queue) + b"".join(attributes)
    return struct.pack("=IHHII", 16 + len(body), (SUBSYS_QUEUE << 8) | kind, flags, 0, 0) + body


def messages(data):
    """(type, payload after the netfilter header) of each netlink message."""
    at = 0
    while at + 16 <= len(data):
        length, kind = struct.unpack_from("=IH", data, at)
        if length < 16:
            return
        yield kind, data[at + 16:at + length]
        at += (length + 3) & ~3


def attributes(payload):
    at = 4  # past the netfilter generic header
    while at + 4 <= len(payload):
        length, kind = struct.unpack_from("=HH", payload, at)
        if length < 4:
            return
        yield kind & 0x3FFF, payload[at + 4:at + length]
        at += (length + 3) & ~3


def bind(sock):
    """Takes queue 0 of this namespace; exits with the kernel's refusal."""
    sock.send(message(MSG_CONFIG, [attribute(CFG_CMD, struct.pack("!BBH", CMD_BIND, 0, socket.AF_INET))],
                      NLM_F_REQUEST | NLM_F_ACK))
    sock.send(message(MSG_CONFIG, [attribute(CFG_PARAMS, struct.pack("!IB", 0, COPY_META)),
                                   attribute(CFG_QUEUE_MAXLEN, struct.pack("!I", QUEUE_LENGTH))],
                      NLM_F_REQUEST | NLM_F_ACK))
    acks, count = 0, 2
    while acks < count:
        data = sock.recv(65536)
        at = 0
        while at + 16 <= len(data):
            length, kind = struct.unpack_from("=IH", data, at)
            if kind == NLMSG_ERROR:
                code = struct.unpack_from("=i", data, at + 16)[0]
                if code != 0:
                    sys.exit(f"wire: the kernel refused the queue: {errno.errorcode.get(-code, code)}")
                acks += 1
            at += (length + 3) & ~3


class Wire:
    """The verdicts: a lost packet at once, a packet coming in after the
    delay, a packet going out at once."""

    def __init__(self, delay_in_s, loss):
        self.delay_in_s = delay_in_s
        self.loss = loss
        self.pending = []  # (release time, sequence, packet id)
        self.sequence = 0

    def arrived(self, packet_id, inbound, now):
        """The verdict due now, or None when the packet waits."""
        if self.loss > 0 and random.random() < self.loss:
            return NF_DROP
        if not inbound or self.delay_in_s <= 0:
            return NF_ACCEPT
        self.sequence += 1
        heapq.heappush(self.pending, (now + self.delay_in_s, self.sequence, packet_id))
        return None

    def due(self, now):
        while self.pending and self.pending[0][0] <= now:
            yield heapq.heappop(self.pending)[2]

    def wait_s(self, now):
        return max(0.0, self.pending[0][0] - now) if self.pending else None


def verdict(sock, packet_id, decision):
    sock.send(message(MSG_VERDICT, [attribute(ATTR_VERDICT_HDR, struct.pack("!II", decision, packet_id))]))


def packet_of(payload):
    """(packet id, inbound) of a queued packet."""
    for kind, value in attributes(payload):
        if kind == ATTR_PACKET_HDR:
            packet_id, _, hook = struct.unpack_from("!IHB", value, 0)
            return packet_id, hook == HOOK_PRE_ROUTING
    return None, False


def serve(sock, wire):
    sock.setblocking(False)
    while True:
        ready, _, _ = select.select([sock], [], [], wire.wait_s(time.monotonic()))
        if ready:
            while True:
                try:
                    data = sock.recv(262144)
                except BlockingIOError:
                    break
                except OSError as error:
                    if error.errno == errno.ENOBUFS:  # the kernel dropped some: lost packets
                        continue
                    raise
                now = time.monotonic()
                for kind, payload in messages(data):
                    if kind != (SUBSYS_QUEUE << 8) | MSG_PACKET:
                        continue
                    packet_id, inbound = packet_of(payload)
                    if packet_id is None:
                        continue
                    decision = wire.arrived(packet_id, inbound, now)
                    if decision is not None:
                        verdict(sock, packet_id, decision)
        for packet_id in wire.due(time.monotonic()):
            verdict(sock, packet_id, NF_ACCEPT)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-in-ms", type=float, default=0, help="for packets coming in")
    parser.add_argument("--loss", type=float, default=0, help="fraction of packets lost, 0 to 1")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind((0, 0))
    bind(sock)
    print(f"wire: bound (delay in {args.delay_in_ms} ms, loss {args.loss})", flush=True)
    serve(sock, Wire(args.delay_in_ms / 1000, args.loss))


if __name__ == "__main__":
    main()
