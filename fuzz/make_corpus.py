#!/usr/bin/env python3
"""Writes the seed corpora of the bus fuzzers into fuzz/corpus/<fuzzer>/.

Each seed is a short, mostly well-formed session in the fuzzer's own input format (see the
comment at the top of each fuzzer), so that fuzzing starts from messages the other end
accepts. Run it again after changing a format; the fuzzers also run without it."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

REGISTER, UNREGISTER, POST, SETVAR, GETVAR, SETSTR, GETSTR, QUERY = 1, 2, 3, 4, 5, 6, 7, 8
DELIVER, REPLY, INFO, ERROR, ANSWER = 16, 17, 18, 19, 20
MONITOR_POST, BRIDGE_DELIVERY = 0x20000412, 0x10000412
RECORD = bytes(range(16))


def wire(mtype, a=0, b=0, payload=b""):
    return struct.pack("<HBBIII", 0x6D70, 1, mtype, a, b, len(payload)) + payload


# ---- hub_protocol_fuzz: [setup] then records ----

def msg(slot, mtype, a=0, b=0, payload=b""):
    return bytes([1 | slot << 2, mtype]) + struct.pack("<IIH", a, b, len(payload)) + payload


def raw(slot, packet):
    return bytes([0 | slot << 2]) + struct.pack("<H", len(packet)) + packet


def host(code, block):
    return bytes([2]) + struct.pack("<IH", code, len(block)) + block


def event(slot, which):  # 0 oversized, 1 empty packet, 2 hang up
    return bytes([3 | slot << 2, which])


HUB_SEEDS = {
    # Two clients: one posts frames to the other, both use variables and strings.
    "routing_and_names": bytes([6]) + b"".join([
        msg(0, REGISTER, 0x400, 0, b"zelk_test"),
        msg(1, REGISTER, 0x400, 0, b"zelk_dump"),
        msg(0, POST, 0x10000412, 0, RECORD),
        msg(1, POST, 0x412, 0, RECORD * 2),
        msg(0, SETVAR, 1, 0xFFFFFFFB, b"speed"),
        msg(0, GETVAR, 2, 0, b"speed"),
        msg(1, SETSTR, 3, 4, b"portcan0"),
        msg(1, GETSTR, 4, 0, b"port"),
        msg(0, GETSTR, 5, 0, b"none"),
        msg(0, QUERY, 6, 0, b"zelk_tran.status"),
        msg(1, UNREGISTER),
    ]),
    # The companion's hub: a monitor's frames go to the host, its echo to every client.
    "bridge_host": bytes([1]) + b"".join([
        msg(0, REGISTER, 0x400, 0, b"zelk_test"),
        msg(1, REGISTER, 0xFFFF, 0, b"zelk_dump"),
        msg(0, POST, MONITOR_POST, 0, RECORD),
        host(BRIDGE_DELIVERY, RECORD),
        host(0x412, RECORD * 3),
    ]),
    # A one-block queue that overflows for a reader, then a re-registration.
    "small_queue": bytes([0]) + b"".join([
        msg(0, REGISTER, 0x100, 0, b"slow"),
        msg(1, REGISTER, 0x100, 0, b"fast"),
        msg(1, POST, 0x100, 0, RECORD),
        msg(1, POST, 0x100, 0, RECORD),
        msg(1, POST, 0x100, 0, RECORD),
        msg(0, UNREGISTER),
        msg(0, REGISTER, 0x200, 0, b""),
        host(0x300, b""),
    ]),
    # Messages a hub refuses, each closing its connection: a post before registering, a
    # second registration, a hub-only type, a bad length field, too large, too short.
    "refusals": bytes([8]) + b"".join([
        msg(0, POST, 0x400, 0, RECORD),
        msg(0, REGISTER, 1, 0, b"a"),
        msg(0, REGISTER, 1, 0, b"b"),
        msg(1, REPLY, 1, 1),
        raw(0, wire(GETVAR, 1, 0, b"x")[:-1] + b"xy"),
        event(1, 0),
        raw(0, b"pm"),
        msg(1, SETSTR, 9, 70, b"n" * 70),
    ]),
    # Connections that end: an empty packet, a hang-up after requests, then fresh ones.
    "hang_ups": bytes([4]) + b"".join([
        msg(0, REGISTER, 0x400, 0, b"one"),
        event(0, 1),
        msg(0, REGISTER, 0x400, 0, b"two"),
        msg(1, SETVAR, 1, 7, b"v"),
        event(1, 2),
        msg(1, GETVAR, 2, 0, b"v"),
        msg(0, UNREGISTER),
    ]),
}

# ---- pelmo_client_fuzz: see that fuzzer's comment ----

def packet(p):
    return bytes([0]) + struct.pack("<H", len(p)) + p


def shaped(mtype, a=0, b=0, payload=b""):
    return bytes([1, mtype]) + struct.pack("<IIH", a, b, len(payload)) + payload


def answer(b, payload=b""):
    return bytes([2]) + struct.pack("<IH", b, len(payload)) + payload


GETSTR_CALL, GETVAR_CALL, SETVAR_CALL, SETSTR_CALL = 1, 2, 3, 4
BUFFER_5 = 2 << 3

CLIENT_SEEDS = {
    "deliveries": bytes([0]) + b"".join([
        shaped(INFO, 2, 0),
        shaped(DELIVER, BRIDGE_DELIVERY, 0, RECORD),
        shaped(DELIVER, 0x412, 0, RECORD * 4),
        shaped(DELIVER, 0x400, 0, b""),
        shaped(INFO, 3, 5),
    ]),
    # A string longer than the caller's buffer.
    "get_string": bytes([GETSTR_CALL | BUFFER_5]) + b"".join([
        shaped(INFO, 1, 0),
        answer(1, b"can0 at 500k"),
    ]),
    "get_variable": bytes([GETVAR_CALL]) + b"".join([
        shaped(INFO, 1, 0),
        answer(1, struct.pack("<i", -5)),
    ]),
    "set_not_stored": bytes([SETVAR_CALL]) + b"".join([
        answer(0),
        shaped(DELIVER, 0x412, 0, RECORD),
    ]),
    "refused": bytes([SETSTR_CALL]) + b"".join([
        shaped(INFO, 1, 0),
        shaped(ERROR, 4, 0, b"peer of another user"),
    ]),
    # A client's message (ignored), then one cut short: the connection is dropped.
    "garbage": bytes([0]) + b"".join([
        shaped(DELIVER, 0x412, 0, RECORD),
        packet(wire(REGISTER, 0x400, 0, b"hub?")),
        packet(b"\x70\x6d\x01\x10"),
        shaped(DELIVER, 0x412, 0, RECORD),
    ]),
}

# ---- tran_settings_fuzz: a settings file ----

SETTINGS_SEEDS = {
    "every_setting": b"""# the companion's settings
bus = /tmp/pelmo-1000/bus
source = socketcand:192.168.1.20:29536:can0
listen 0.0.0.0:29536
listen-any-user = no
hardware-time
log = /var/tmp/bus.log
log-max-size = 100M
log-keep = 10
log-format = pcapng
log-errors = no
generate 1000
foreground = yes
idle-exit 5
""",
    "replay": b"replay = /var/tmp/bus.log\nloop\nspeed = 0.5\n",
    # Spacing, line ends and switch words the file takes.
    "forms": b"  source=socketcan:vcan0\r\n\t# x\n\nlisten\t[::1]:7\nloop off\nforeground 1\n",
    # Lines the file refuses: an action, a source beside a replay, an unknown key.
    "refused": b"status\n",
    "exclusive": b"replay a.log\nsource virtual\n",
    "unknown": b"bitrate = 500000\n",
    # Buses by section, one that shares a log, and a section that names a path.
    "sections": b"generate 5\n[can1]\nsource = socketcan:can1\nlog = /tmp/a.log\n"
                b"[body]\nlog = /tmp/a.log\n[../x]\n",
    "bus_name": b"bus = can1\n[can1]\nlisten 29536\n",
    # A path into the bus folder (root's, with no XDG_RUNTIME_DIR) whose last part is no name.
    "folder_path": b"bus = /tmp/pelmo-0/.\n",
}


# ---- tran_pcapng_fuzz and tran_asc_fuzz: [chunk size - 1] [buffer: 64 << n % 6] file ----

def pcapng_block(kind, body, big=False):
    order = ">" if big else "<"
    body += b"\0" * (-len(body) % 4)
    length = struct.pack(order + "I", len(body) + 12)
    return struct.pack(order + "I", kind) + length + body + length


def pcapng_option(code, value, big=False):
    return struct.pack((">" if big else "<") + "HH", code, len(value)) + value + \
        b"\0" * (-len(value) % 4)


def pcapng_file(big, packets, link=227, tsresol=6):
    o = ">" if big else "<"
    shb = pcapng_block(0x0A0D0D0A, struct.pack(o + "IHHq", 0x1A2B3C4D, 1, 0, -1) +
                       pcapng_option(4, b"zelk_tran", big) + bytes(4), big)
    idb = pcapng_block(1, struct.pack(o + "HHI", link, 0, 16) + pcapng_option(2, b"can0", big) +
                       pcapng_option(9, bytes([tsresol]), big) + bytes(4), big)
    return shb + idb + b"".join(packets)


def pcapng_packet(t, can_id, data, big=False, flags=None, comment=None):
    o = ">" if big else "<"
    frame = struct.pack(">IB3x", can_id, len(data)) + data
    options = b""
    if flags is not None:
        options += pcapng_option(2, struct.pack(o + "I", flags), big)
    if comment:
        options += pcapng_option(1, comment, big)
    if options:
        options += bytes(4)
    frame += b"\0" * (-len(frame) % 4)
    return pcapng_block(6, struct.pack(o + "IIIII", 0, t >> 32, t & 0xFFFFFFFF, len(frame),
                                       len(frame)) + frame + options, big)


T = 1700000000000100
PCAPNG_SEEDS = {
    "frames": bytes([15, 0]) + pcapng_file(False, [
        pcapng_packet(T, 0x123, b"\x11\x22", flags=1),
        pcapng_packet(T + 1, 0x8000ABCD, b"", flags=2),
        pcapng_packet(T + 2, 0x40000123, b"\x00\x00"),
        pcapng_packet(T + 3, 0x20000004, bytes([0, 0x20, 0, 0, 0, 0, 0x80, 0]), flags=1,
                      comment=b"can0 is error-passive"),
    ]),
    "big_endian_events": bytes([3, 2]) + pcapng_file(True, [
        pcapng_packet(T, 0x7FF, bytes(range(8)), big=True),
        pcapng_block(9, b"__REALTIME_TIMESTAMP=1700000000300000\nMESSAGE=can0 is down\n"
                        b"SYSLOG_IDENTIFIER=zelk_tran\nCAN_INTERFACE=can0\nCAN_STATE=bus-off\n",
                     True),
    ], tsresol=9),
    "other_link_type": bytes([255, 5]) + pcapng_file(False, [
        pcapng_packet(T, 0x123, b"\x01" * 64),
    ], link=1),
}

ASC_SEEDS = {
    "ours": bytes([31, 1]) + b"""date Tue Nov 14 10:13:20.123 pm 2023
base hex  timestamps absolute
internal events logged
// measurement start: 1700000000.123000 s since 1970-01-01 UTC
Begin Triggerblock Tue Nov 14 10:13:20.123 pm 2023
   0.000000 Start of measurement
// channel 1: can0
   0.000100 1  123             Rx   d 2 11 22
// channel 2: vcan1
   0.250100 2  ABCDx           Tx   d 0
   0.260100 1  123             Rx   r 2
   0.300100 1  ErrorFrame SocketCAN = 20000004#0004000000000000
   0.300100 CAN 1 Status:chip status warning level - can0 is error-warning
   1.000100 CAN 2 Status:vcan1 is down
End TriggerBlock
""",
    "log2asc": bytes([7, 0]) + b"date Tue Nov 14 22:13:20 2023\r\nbase hex  timestamps absolute\r\n"
               b"no internal events logged\r\n   0.000000 1  123             Rx   d 2 11 22\r\n"
               b"   0.500000 1  ErrorFrame\r\n   1.500000 2  7FF             Rx   r 0\r\n",
    "canoe_relative_decimal": bytes([0, 3]) + b"""date Di Nov 14 22:13:20.500 2023
base dec  timestamps relative
internal events logged
// version 9.0.0
Begin Triggerblock Di Nov 14 22:13:20.500 2023
   0.000000 Start of measurement
   0.015991 CAN 1 Status:chip status error passive - TxErr: 132 RxErr: 0
   1.000000 1  291             Rx   d 12 1 2 3 4 5 6 7 255  Length = 230000 BitCount = 119
   0.5 1  Statistic: D 0 R 0 XD 0 XR 0 E 0 O 0 B 0.00%
   0.500000 CANFD   1 Rx        300  0 0 8  8 11 22 33 44 55 66 77 88
   0.250000 1  ErrorFrame Flags = 0xe CodeExt = 0x20a2 Code = 0x82
End TriggerBlock
""",
}


def write(fuzzer, seeds):
    folder = os.path.join(HERE, "corpus", fuzzer)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("hub_protocol_fuzz", HUB_SEEDS)
write("pelmo_client_fuzz", CLIENT_SEEDS)
write("tran_settings_fuzz", SETTINGS_SEEDS)
write("tran_pcapng_fuzz", PCAPNG_SEEDS)
write("tran_asc_fuzz", ASC_SEEDS)


# rtnetlink link dumps (tran_link_dump_fuzz): netlink messages as one recv holds them.
NLMSG_DONE, RTM_NEWLINK, NLM_F_MULTI = 3, 16, 2
IFLA_IFNAME, IFLA_TXQLEN, IFLA_OPERSTATE, IFLA_LINKINFO = 3, 13, 16, 18
IFLA_INFO_KIND, IFLA_INFO_DATA = 1, 2
IFLA_CAN_BITTIMING, IFLA_CAN_STATE, IFLA_CAN_RESTART_MS, IFLA_CAN_BERR_COUNTER = 1, 4, 6, 12


def pad4(data):
    return data + bytes(-len(data) % 4)


def rta(kind, payload):
    return pad4(struct.pack("=HH", 4 + len(payload), kind) + payload)


def nlmsg(kind, body, flags=NLM_F_MULTI):
    return pad4(struct.pack("=IHHII", 16 + len(body), kind, flags, 1, 0) + body)


def link(index, flags, name, kind, operstate, txqlen, can_data=b""):
    info = rta(IFLA_INFO_KIND, kind.encode() + b"\0")
    if can_data:
        info += rta(IFLA_INFO_DATA, can_data)
    body = struct.pack("=BxHiII", 0, 280, index, flags, 0)
    body += rta(IFLA_IFNAME, name.encode() + b"\0") + rta(IFLA_TXQLEN, struct.pack("=I", txqlen))
    body += rta(IFLA_OPERSTATE, bytes([operstate])) + rta(IFLA_LINKINFO, info)
    return nlmsg(RTM_NEWLINK, body)


def bittiming(bitrate, sample_point):
    return struct.pack("=8I", bitrate, sample_point, 0, 0, 0, 0, 0, 0)


BUS_OFF = (rta(IFLA_CAN_BITTIMING, bittiming(500000, 875)) + rta(IFLA_CAN_STATE, struct.pack("=I", 3))
           + rta(IFLA_CAN_BERR_COUNTER, struct.pack("=HH", 248, 3))
           + rta(IFLA_CAN_RESTART_MS, struct.pack("=I", 0)))
STOPPED = (rta(IFLA_CAN_BITTIMING, bittiming(0, 0)) + rta(IFLA_CAN_STATE, struct.pack("=I", 4))
           + rta(IFLA_CAN_RESTART_MS, struct.pack("=I", 0)))
DONE = nlmsg(NLMSG_DONE, bytes(4))
write("tran_link_dump_fuzz", {
    "machine": link(2, 1, "vcan0", "vcan", 0, 1000) + link(3, 0, "vcan1", "vcan", 2, 1000)
    + link(4, 1, "can0", "can", 2, 10, BUS_OFF) + DONE,
    "serial_adapter": link(5, 0, "can1", "can", 2, 10, STOPPED) + link(6, 0, "vxcan0", "vxcan", 2, 1000)
    + DONE,
})
