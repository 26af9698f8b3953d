#!/usr/bin/env python3
"""Prints the messages python-can's can.LogReader reads from a capture file, one a line:

    1700000000.000100 can0 123 std data 2 1122 rx     a frame: time, channel, identifier,
    1700000001.000000 0 18DAF110 ext rtr 0  rx        kind, length, data, direction
    1700000002.000000 1 error                         an error frame

An ASC file is read with its times absolute (from its date line)."""
import sys

import can


def main(path):
    options = {"relative_timestamp": False} if path.endswith(".asc") else {}
    for msg in can.LogReader(path, **options):
        if msg.is_error_frame:
            print("%.6f %s error" % (msg.timestamp, msg.channel))
            continue
        print("%.6f %s %X %s %s %d %s %s" % (
            msg.timestamp, msg.channel, msg.arbitration_id,
            "ext" if msg.is_extended_id else "std",
            "rtr" if msg.is_remote_frame else "data", msg.dlc,
            msg.data.hex() if msg.data else "", "rx" if msg.is_rx else "tx"))


if __name__ == "__main__":
    main(sys.argv[1])
