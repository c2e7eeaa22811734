"""A compiler process that misbehaves, for test_compiler_faults.py.

Installed as kiv-jit in a test installation, beside the real compiler process
as kiv-jit.real. The first one started (the one that creates the file named by
KIV_STANDIN_MARKER) stands between the library and a real compiler process and
misbehaves as KIV_STANDIN_FAULT says, writing its pid and the real one's into
the marker; every later one is the real compiler process itself.
"""
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REAL = os.path.join(HERE, "kiv-jit.real")
MAGIC = 0x4A56494B
HEADER = struct.Struct("<IIQ")  # magic, kind, payload length; then the CRC-32
OBJECT = 3


def first():
    try:
        return os.open(os.environ["KIV_STANDIN_MARKER"], os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
    except FileExistsError:
        return None


def receive(sock, n):
    data = b""
    while len(data) < n:
        more = sock.recv(n - len(data))
        if not more:
            sys.exit(0)
        data += more
    return data


def frame(sock):
    header = receive(sock, HEADER.size + 4)
    _, kind, length = HEADER.unpack(header[:HEADER.size])
    return header, kind, receive(sock, length)


def checked(header, payload):
    """The frame with its checksum made right again."""
    crc = zlib.crc32(header[:HEADER.size] + payload)
    return header[:HEADER.size] + struct.pack("<I", crc) + payload


def damaged(fault, payload):
    """An object frame's payload (the report text, then the object) damaged inside the object."""
    report = struct.unpack_from("<Q", payload)[0]
    start = 8 + report
    data = bytearray(payload)
    rng = random.Random(os.getpid())
    if fault == "a damaged ELF header with a fresh checksum":
        data[start:start + 64] = bytes(64)
    elif fault == "64 zeroed bytes":
        at = rng.randrange(start, len(data) - 64)
        data[at:at + 64] = bytes(64)
    else:  # a few flipped bits
        for _ in range(3):
            at = rng.randrange(start, len(data))
            data[at] ^= 1 << rng.randrange(8)
    return bytes(data)


def stall():
    while True:
        time.sleep(60)


def main():
    marker = first()
    if marker is None:
        os.execv(REAL, [REAL] + sys.argv[1:])
    fault = os.environ["KIV_STANDIN_FAULT"]
    library = socket.socket(fileno=0)
    ours, theirs = socket.socketpair()
    real = subprocess.Popen([REAL, str(os.getpid())], stdin=theirs, stdout=subprocess.DEVNULL)
    theirs.close()
    os.write(marker, f"{os.getpid()} {real.pid}\n".encode())
    os.close(marker)

    header, _, hello = frame(ours)
    if fault == "never greets":
        stall()
    library.sendall(header + hello)
    header, _, request = frame(library)
    if fault == "greets and never answers":
        stall()
    ours.sendall(header + request)
    if fault == "stopped mid-compile":
        os.kill(os.getpid(), signal.SIGSTOP)
        stall()
    header, kind, answer = frame(ours)
    if fault == "sends a frame header, then nothing":
        library.sendall(header)
        stall()
    if kind == OBJECT:
        answer = damaged(fault, answer)
        if "fresh checksum" in fault:
            library.sendall(checked(header, answer))
        else:
            library.sendall(header + answer)  # as it came: the checksum no longer holds
    stall()


main()
