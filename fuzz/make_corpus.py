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
